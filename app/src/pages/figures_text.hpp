#pragma once

// What the overview and the usage tab both show of the usage figures.
//
// Thread safety: any thread.

#include "kit/tones.hpp"

#include <cstdint>
#include <string>

namespace zirozuru::pages {

using zirozuru_ui::kit::Tone;

// A badge's text and tone.
struct Badge {
  std::string text;
  Tone tone = Tone::muted;
  friend bool operator==(const Badge&, const Badge&) = default;
};

// "{n}%": the share of requests that did not fail, rounded half away from zero and capped at 100;
// 100 without requests, and "99%" while any request failed even when it rounds to 100.
std::string success_rate(std::uint64_t requests, std::uint64_t errors);

// The money text of an estimate, with "+" when some successful requests had no price.
std::string money_plus(std::uint64_t micro, std::uint64_t unpriced);

}  // namespace zirozuru::pages
