#pragma once

// What the pages say about masking: the one-line state of the three categories with its tone,
// the names of the masker's finding kinds, and a request's findings in one line; and how the
// privacy page reads its rule lines back.

#include "common/result.hpp"
#include "kit/tones.hpp"
#include "model/config.hpp"
#include "model/request_record.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirozuru::pages::privacy {

using zirozuru_ui::kit::Tone;

struct Status {
  std::string text;
  // success: something masks or blocks, accent: only warnings, muted: all off
  Tone tone = Tone::muted;
};
Status status_text(const model::MaskCfg& mask);

// The finding kind's display name; a code the table does not know (a custom rule's) as it is.
std::string kind_label(std::string_view code);
std::vector<std::string> kind_labels(const std::vector<std::string>& codes);

// The tint of a finding's badge: red when it stops the request, amber when it is only reported,
// the accent when the value was replaced.
Tone finding_tone(const gateway::MaskNote& note);

// "{label}" for one finding of a kind, "{label} ×{n}" for more.
std::vector<std::string> hit_labels(const std::vector<std::pair<std::string, std::size_t>>& counts);

// The record's findings counted by kind in the order each kind first appears, joined with "、";
// empty when it has none.
std::string hit_summary(const gateway::RequestRecord& record);

// The stored rules as the page's text: one "name = pattern" line each.
std::string rule_lines(const std::vector<model::MaskRule>& rules);

// The rule lines read back: each non-empty line split at its first "=" into a name and a pattern
// (both trimmed), every pattern checked as the masker would compile it. The first bad line's
// message (counted over the non-empty lines) otherwise.
common::Result<std::vector<model::MaskRule>> read_rules(std::string_view text);

// The page's masking settings: the three modes as chosen, the words and allow list one per
// non-empty line, the rules as read_rules reads them.
struct MaskInput {
  model::MaskMode secrets = model::MaskMode::off;
  model::MaskMode personal = model::MaskMode::off;
  model::MaskMode custom = model::MaskMode::off;
  std::string words;
  std::string rules;
  std::string allow;
};
common::Result<model::MaskCfg> read_mask(const MaskInput& input);

}  // namespace zirozuru::pages::privacy
