#pragma once

// What the share pages say about one access code: its name, its state badge, its quota line and
// its expiry line. Pure functions of the engine's row and "now".

#include "engine/shares/views.hpp"
#include "kit/tones.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace zirozuru::pages::shares {

using zirozuru_ui::kit::Tone;

struct Badge {
  std::string_view text;  // "使用中", "已暂停", "已撤销", "已过期", "未知"
  Tone tone = Tone::muted;
};

Badge state_badge(std::string_view state);

// "(读不出来的访问码)" when the settings did not open, "未命名" for an empty name, else the name.
std::string display_name(const engine::shares::ShareView& view);

// "已用 1.2M / 5.0M(3 天后 重置)", "已用 12(不限额度)" …
std::string quota_text(const engine::shares::ShareView& view, std::int64_t now);

// "永不过期", "2027-01-31 已过期", "2027-01-31 到期(30 天后)".
std::string expiry_text(const engine::shares::ShareView& view, std::int64_t now);

// What the code's page says when its holders do not get what this device shows: the providers
// too large to sync it would share, and, for a code in use that has nothing to share now, that its
// holders keep what was last published. Empty when there is nothing to say.
std::string holders_note(const engine::shares::ShareView& view,
                         const engine::shares::Shareable& shareable);

}  // namespace zirozuru::pages::shares
