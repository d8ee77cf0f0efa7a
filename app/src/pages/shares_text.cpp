/*
 * Turns the fields of a share into the texts and badge shown by both the list and the detail page.
 * The functions keep no state; where a text depends on the time, the caller passes now in.
 */
#include "pages/shares_text.hpp"

#include "text/text.hpp"
#include "util/money.hpp"

#include <fmt/format.h>

namespace zirozuru::pages::shares {

Badge state_badge(std::string_view state) {
  if (state == "active") return {"使用中", Tone::success};
  if (state == "paused") return {"已暂停", Tone::warning};
  if (state == "revoked") return {"已撤销", Tone::danger};
  if (state == "expired") return {"已过期", Tone::muted};
  // A state not known here gets a neutral badge instead of failing.
  return {"未知", Tone::muted};
}

std::string display_name(const engine::shares::ShareView& view) {
  if (!view.readable) return "(读不出来的访问码)";
  return view.config.name.empty() ? std::string("未命名") : view.config.name;
}

std::string quota_text(const engine::shares::ShareView& view, std::int64_t now) {
  const std::string used = util::compact_number(view.spent);
  if (view.config.quota == 0) return fmt::format("已用 {}(不限额度)", used);
  std::string period;
  // A monthly quota with a known cycle end tells the time left; without one it falls back to the
  // configured day, so day 5 reads 每月 5 日重置.
  if (view.config.monthly && view.cycle_end > 0)
    period = zirozuru_ui::text::until(view.cycle_end, now) + " 重置";
  else if (view.config.monthly)
    period = fmt::format("每月 {} 日重置", view.config.day);
  else
    period = "总量";
  return fmt::format("已用 {} / {}({})", used, util::compact_number(view.config.quota), period);
}

std::string expiry_text(const engine::shares::ShareView& view, std::int64_t now) {
  // Zero or less stands for no expiry and must be caught before it is formatted as a date.
  if (view.expires_at <= 0) return "永不过期";
  const std::string date = zirozuru_ui::text::date(view.expires_at);
  if (view.state == "expired") return date + " 已过期";
  return fmt::format("{} 到期({})", date, zirozuru_ui::text::until(view.expires_at, now));
}

std::string holders_note(const engine::shares::ShareView& view,
                         const engine::shares::Shareable& shareable) {
  // An empty result means there is nothing to tell, and the detail page hides the note.
  if (!view.readable || view.state == "revoked") return {};
  auto lines = engine::shares::too_large_notes(
      engine::shares::too_large_for(view.config, shareable.too_large));
  // Nothing is published then: what they hold stays theirs until the code shares something again.
  if (view.state == "active" && view.config.bundle(shareable.config).providers.empty())
    lines.emplace_back(
        "按现在的设置,这个访问码没有可以分享的服务商和模型:对方还在用上次发布的内容,"
        "要让对方停用,请暂停或撤销这个访问码");
  std::string out;
  // Puts the line break between lines, so there is none at either end.
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

}  // namespace zirozuru::pages::shares
