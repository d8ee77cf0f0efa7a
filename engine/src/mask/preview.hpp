#pragma once

// What the privacy try-out shows: a sample as it would leave after masking, with its findings.
// A plain record, apart from the masker, so that the window can hold one without the masker.

#include "model/request_record.hpp"

#include <string>
#include <vector>

namespace mask {

struct Preview {
  std::string text;  // the sample after masking, or unchanged
  std::vector<gateway::MaskNote> notes;
  std::vector<std::string> blocked;
};

}  // namespace mask
