#pragma once

// The display labels of the configuration's enumerations and the select options built from them.
// Every page that shows a kind, strategy, period or think setting takes its text from here, so a
// label reads the same on every page and reads back into the same value.

#include "model/enums.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirozuru::labels {

using Options = std::vector<std::pair<std::string, std::string>>;  // (value text, label)

std::string_view kind_short(model::Kind kind);     // "Chat", "Responses", "Anthropic", "Gemini"
std::string_view protocol_name(model::Kind kind);  // "OpenAI 兼容 (Chat)" …
std::string_view strategy_name(model::Strategy strategy);
std::string_view strategy_short(model::Strategy strategy);
std::string_view period_name(model::Period period);

// Value texts: the short kind label; the decimal index for period and think.
Options kind_options();
Options period_options();
Options think_options();
// The route form's strategy select: decimal index, long label.
Options strategy_options();

// Reading a chosen value text back. A text that names no value (or no choice) gives the default:
// OpenAI chat, month, keep.
model::Kind read_kind(const std::optional<std::string>& value);
model::Period read_period(const std::optional<std::string>& value);
model::Think read_think(const std::optional<std::string>& value);

// An unsigned decimal number with an optional leading "+", at most `max`; none otherwise.
std::optional<unsigned> read_index(const std::optional<std::string>& value, unsigned max);

}  // namespace zirozuru::labels
