#pragma once

// Reading the share form back and what it shows while the user types: the quota hint, the
// expiry choices, the model preview and the settings to send. Pure functions of plain values.

#include "common/result.hpp"
#include "engine/shares/views.hpp"
#include "model/config.hpp"
#include "share/share_config.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zirozuru::forms::access_code {

struct ExpiryChoice {
  std::string_view label;
  unsigned days = 0;  // 0: never
};
inline constexpr std::array<ExpiryChoice, 5> EXPIRY_CHOICES{
    {{"永不", 0}, {"7 天", 7}, {"30 天", 30}, {"90 天", 90}, {"1 年", 365}}};

inline constexpr std::string_view kUnreadable = "这个访问码的设置读不出来,不能修改";
inline constexpr std::string_view kNoProvider = "至少要选一个服务商,或者打开「分享全部服务商」";
inline constexpr std::string_view kQuotaBad = "额度看不懂,可以写 5000000、500万、5M 这样的数";
inline constexpr std::string_view kDayRange = "重置日要在 1 到 28 之间";
inline constexpr std::string_view kNoDevice = "至少允许 1 台设备";
inline constexpr std::string_view kNoModels = "按现在的选择,对方没有任何可用的模型。";
// Badges the preview draws at most.
inline constexpr std::size_t kPreviewBadges = 12;

// The first row with exactly this id (byte for byte), none when no row has it.
std::optional<engine::shares::ShareView> find_row(
    const std::vector<engine::shares::ShareView>& rows, std::string_view id);

// The hint under the quota field, from its trimmed text.
std::string quota_hint(std::string_view text);

// The expiry control's segments: a new code's five choices; an edit's "保持不变(…)" before them.
std::vector<std::string> expiry_labels(bool editing, std::int64_t current_expiry);

// The fields as the form read them (texts trimmed) and its own choices.
struct ShareFields {
  std::string name, note, message, include, exclude, quota, day, devices;
  bool all = true;
  bool monthly = true;
  std::set<std::string> chosen;
  unsigned expiry = 0;  // segment index
  bool editing = false;
};

// The settings to send: `base` with the fields put in; the first failing check's message.
// `now` and `tz` (minutes east of UTC) set the expiry and the owner's reset clock.
common::Result<share::bundle::ShareConfig> read_share(const ShareFields& fields,
                                                      share::bundle::ShareConfig base,
                                                      std::int64_t now, std::int32_t tz);

// This machine's offset from UTC at `now`, in minutes.
std::int32_t local_offset_minutes(std::int64_t now);

// The model names a holder would be served under these choices, sorted; or the cleaning's
// message.
common::Result<std::vector<std::string>> preview_models(share::bundle::ShareConfig base,
                                                        const std::set<std::string>& chosen,
                                                        std::string include, std::string exclude,
                                                        bool all, const model::Config& config);

// What the preview says of the providers too large to sync that these choices would share: one
// line each for those shared as the account's copy and those left out; empty when none.
std::string too_large_text(share::bundle::ShareConfig base, const std::set<std::string>& chosen,
                           bool all, const std::vector<engine::shares::TooLarge>& too_large);

}  // namespace zirozuru::forms::access_code
