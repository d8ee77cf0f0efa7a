/*
 * Turns the share form's typed values into settings to send, and into the hints and previews shown
 * while the user types. read_share is the strict path: it lays the fields over an existing
 * ShareConfig and stops at the first check that fails. preview_models and too_large_text lay only
 * the provider choice, and the former also the two filters, over a copy, so they work while the
 * quota or the day is still unreadable. Nothing is kept between calls.
 */
#include "forms/share_text.hpp"

#include "engine/engine.hpp"
#include "labels/labels.hpp"
#include "text/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace zirozuru::forms::access_code {
namespace {

using share::bundle::ShareConfig;

}  // namespace

std::optional<engine::shares::ShareView> find_row(
    const std::vector<engine::shares::ShareView>& rows, std::string_view id) {
  for (const auto& row : rows)
    if (row.id == id) return row;
  return std::nullopt;
}

std::string quota_hint(std::string_view text) {
  if (text.empty()) return "不填就是不限额度。";
  auto amount = zirozuru_ui::text::parse_amount(text);
  if (!amount) return "看不懂这个数字,可以写 5000000、500万、5M。";
  if (*amount == 0) return "0 就是不限额度。";
  return fmt::format("= {} token", zirozuru_ui::text::exact(*amount));
}

std::vector<std::string> expiry_labels(bool editing, std::int64_t current_expiry) {
  std::vector<std::string> out;
  // This extra segment takes index 0 and moves the choices up by one; read_share undoes the shift,
  // so the two must change together.
  if (editing)
    out.push_back(fmt::format("保持不变({})", current_expiry > 0
                                                  ? zirozuru_ui::text::date(current_expiry)
                                                  : std::string("永不")));
  for (const auto& c : EXPIRY_CHOICES) out.emplace_back(c.label);
  return out;
}

common::Result<ShareConfig> read_share(const ShareFields& f, ShareConfig config, std::int64_t now,
                                       std::int32_t tz) {
  config.name = f.name;
  config.note = f.note;
  config.message = f.message;
  config.include = f.include;
  config.exclude = f.exclude;
  config.all = f.all;
  config.providers.assign(f.chosen.begin(), f.chosen.end());
  // An empty selection passes when `all` is on.
  if (!f.all && f.chosen.empty()) return common::err(std::string(kNoProvider));

  if (f.quota.empty()) {
    config.quota = 0;
  } else {
    auto amount = zirozuru_ui::text::parse_amount(f.quota);
    if (!amount) return common::err(std::string(kQuotaBad));
    config.quota = *amount;
  }

  config.monthly = f.monthly;
  // The day is checked even while the monthly switch hides it: it keeps its text.
  unsigned day = 1;
  // An empty day means 1. The limit of 255 only separates two messages: 29 to 255 reach the range
  // check below, while 256 or "x" are refused here as not a whole number.
  if (!f.day.empty()) {
    auto n = labels::read_index(f.day, 255);
    if (!n) return common::err("重置日要填整数");
    day = *n;
  }
  if (day < 1 || day > 28) return common::err(std::string(kDayRange));
  config.day = static_cast<std::uint8_t>(day);

  // An empty field gives 2 devices, but a typed 0 is refused below.
  unsigned devices = 2;
  if (!f.devices.empty()) {
    auto n = labels::read_index(f.devices, std::numeric_limits<std::uint32_t>::max());
    if (!n) return common::err("设备数要填整数");
    devices = *n;
  }
  if (devices == 0) return common::err(std::string(kNoDevice));
  config.max_devices = devices;

  config.tz = tz;

  // Editing puts "keep as it is" in front of the choices.
  if (!(f.editing && f.expiry == 0)) {
    // While editing, segment 3 becomes row 2, "30 天", so the expiry is now + 30 * 86400 = now +
    // 2592000 seconds. A row past the table counts as 0 days, which is stored as 0, never.
    const unsigned row = f.editing ? f.expiry - 1 : f.expiry;
    const unsigned days = row < EXPIRY_CHOICES.size() ? EXPIRY_CHOICES[row].days : 0;
    config.expires_at = days == 0 ? 0 : now + static_cast<std::int64_t>(days) * 86400;
  }
  return config;
}

std::int32_t local_offset_minutes(std::int64_t now) {
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  // tm_gmtoff is in seconds and includes daylight saving in force at `now`: 19800 gives 330.
  return static_cast<std::int32_t>(tm.tm_gmtoff / 60);
}

common::Result<std::vector<std::string>> preview_models(ShareConfig config,
                                                        const std::set<std::string>& chosen,
                                                        std::string include, std::string exclude,
                                                        bool all, const model::Config& owner) {
  config.providers.assign(chosen.begin(), chosen.end());
  config.include = std::move(include);
  config.exclude = std::move(exclude);
  config.all = all;
  auto cleaned = ShareConfig::cleaned(std::move(config));
  // A refused configuration ends the preview with the cleaning's own message.
  if (!cleaned) return std::move(cleaned).error();
  const auto bundle = cleaned->bundle(owner);
  auto names = engine::Engine::route_model_names(bundle.providers, bundle.routes, bundle.fallback);
  std::sort(names.begin(), names.end());
  return names;
}

std::string too_large_text(ShareConfig base, const std::set<std::string>& chosen, bool all,
                           const std::vector<engine::shares::TooLarge>& too_large) {
  base.all = all;
  base.providers.assign(chosen.begin(), chosen.end());
  std::string out;
  for (const auto& line :
       engine::shares::too_large_notes(engine::shares::too_large_for(base, too_large)))
    out += (out.empty() ? "" : "\n") + line;
  return out;
}

}  // namespace zirozuru::forms::access_code
