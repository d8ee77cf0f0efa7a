#pragma once

// What the settings tab says and how it reads what is typed there: plain functions of plain
// values, without widgets, so each text and check is tested as a table.

#include "common/events.hpp"
#include "common/result.hpp"
#include "engine/account/views.hpp"
#include "engine/config/import.hpp"
#include "kit/tones.hpp"
#include "model/config.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zirozuru::pages::me {

using zirozuru_ui::kit::Tone;

// A badge: its text and tone.
struct Badge {
  std::string text;
  Tone tone = Tone::muted;
  friend bool operator==(const Badge&, const Badge&) = default;
};

// "已导入:" and the parts of the summary joined by ";", or "里面没有可以导入的内容".
std::string import_result_text(const engine::config::ImportSummary& summary);

// A whole number typed in a field (already trimmed): digits, optionally after one "+", that fit
// in 64 bits; else `label` followed by "要填整数".
common::Result<std::uint64_t> parse_count(std::string_view text, std::string_view label);

// A port typed in "me-port" (trimmed): digits, optionally after one "+", from 1024 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);
inline constexpr std::string_view kPortMessage = "端口要填 1024 到 65535 之间的整数";

// The address a login code is asked for: trimmed and lower-cased; none when it cannot be one
// (no "@", or at most 4 bytes long).
std::optional<std::string> login_email(std::string_view typed);

// The sync state of a signed-in account at `now_secs`.
Badge sync_badge(const engine::account::AccountView& account, std::int64_t now_secs);
// The red notice under it: while an edit is not on the disk, that (and that the rounds fail
// meanwhile, when they do), and why; else the last round's failure; none when there is neither or
// the sign-in expired (its own notice says so).
std::optional<std::string> sync_notice(const engine::account::AccountView& account);

// The label of "me-send-code". `left`: what remains of the resend wait, none when it does not
// run; it counts the seconds left, rounded up.
std::string send_code_label(bool sending, std::optional<std::chrono::milliseconds> left,
                            bool code_sent);

// The status hints of the feature links.
std::string rewrite_status(const model::Policies& policies);
std::string keys_status(std::size_t keys);
std::string prices_status(std::size_t unpriced, std::size_t builtin, std::size_t overlay);

// The hint under "me-awake": what the keep-awake child does now, not what the switch says; when
// it does not hold although wanted, why (the engine's `keep_awake_problem`).
std::string awake_hint(bool keeping_awake, std::string_view problem);

// The coding agents in the order the tools card lists them (the engine's numbering).
inline constexpr std::array<std::string_view, 4> kAgentNames{"Claude Code", "Codex", "OpenCode",
                                                             "Gemini CLI"};
// An agent's state: "已接入" green, "未接入" muted, "没找到" muted; "读取中…" muted until its files
// have been read once.
Badge tool_badge(bool read, bool found, bool applied);

// The theme values of "me-theme" in item order, and the items' labels.
inline constexpr std::array<model::Theme, 3> kThemes{model::Theme::system, model::Theme::light,
                                                     model::Theme::dark};
std::string_view theme_label(model::Theme theme);
// The theme at a picked position; past the end: system.
model::Theme theme_at(int position);
// The position showing `theme`.
int theme_position(model::Theme theme);

// The tone of an event's category badge: info muted, warning amber, error red.
Tone event_tone(common::EventLevel level);

}  // namespace zirozuru::pages::me
