/*
 * Turns one key's engine view into the strings, tones and bar fractions that its card shows. The
 * two limit tests and used_tokens are the common base: the badge and the quota bars decide from
 * them, so they agree on whether a limit exists and how much of it is spent. Nothing is kept
 * between calls, so the order of calls is free, and the caller passes in the time.
 */
#include "pages/keys_text.hpp"

#include "labels/labels.hpp"
#include "text/text.hpp"
#include "util/money.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace zirozuru::pages::keys {
namespace {

// Indexed by the numeric value of model::Period, so the entries must stay in that enum's order.
constexpr std::array<std::string_view, 4> kUsageLabel{"今天", "本周", "本月", "累计"};

// A value outside the table reads as "本月" instead of reaching past the array.
std::string_view usage_label(model::Period period) {
  const auto i = static_cast<std::size_t>(period);
  return i < kUsageLabel.size() ? kUsageLabel[i] : kUsageLabel[2];
}

// The test subtracts instead of adding, so it cannot wrap itself: for a = max - 1 and b = 5, a is
// above max - 5 and the result stays at max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The engine counts cost in millionths: 2500000 becomes 2.5, the unit of limit.cost.
double spent_dollars(const engine::KeyView& view) {
  return static_cast<double>(view.spent.cost) / 1e6;
}

}  // namespace

std::uint64_t used_tokens(const engine::KeyView& view) {
  return add_saturating(view.spent.cell.input, view.spent.cell.output);
}

bool has_token_limit(const model::KeyLimit& limit) { return limit.tokens > 0; }

bool has_cost_limit(const model::KeyLimit& limit) {
  return std::isfinite(limit.cost) && limit.cost > 0;
}

bool expired(const model::ClientKey& key, std::int64_t now) {
  return key.expires_at > 0 && key.expires_at <= now;
}

// Either limit is enough, and reaching it counts: 1000 tokens used of 1000 is used up. A limit of
// 0 is no limit.
bool used_up(const engine::KeyView& view) {
  const auto& limit = view.key.limit;
  return (has_token_limit(limit) && used_tokens(view) >= limit.tokens) ||
         (has_cost_limit(limit) && spent_dollars(view) >= limit.cost);
}

Status status(const engine::KeyView& view, std::int64_t now) {
  if (!view.key.enabled) return {"已停用", Tone::muted};
  if (expired(view.key, now)) return {"已过期", Tone::danger};
  if (used_up(view)) return {"额度用完", Tone::warning};
  return {"正常", Tone::success};
}

std::string usage_line(const engine::KeyView& view) {
  return fmt::format("{}用了 {} tokens · 约 {}{} · {} 次请求", usage_label(view.period),
                     util::compact_number(used_tokens(view)), util::money(view.spent.cost),
                     view.spent.unpriced > 0 ? "+" : "",
                     util::compact_number(view.spent.cell.requests));
}

std::optional<Quota> token_quota(const engine::KeyView& view) {
  const auto& limit = view.key.limit;
  if (!has_token_limit(limit)) return std::nullopt;
  const std::uint64_t used = used_tokens(view);
  // The limit is above 0 here, so the division is defined. Only the bar is capped: 1500 of 1000
  // fills it to 1.0 while the text still shows both real amounts.
  const double fraction =
      std::min(static_cast<double>(used) / static_cast<double>(limit.tokens), 1.0);
  return Quota{fraction,
               fmt::format("{}额度:{} / {} tokens", labels::period_name(limit.period),
                           util::compact_number(used), util::compact_number(limit.tokens))};
}

std::optional<Quota> cost_quota(const engine::KeyView& view) {
  const auto& limit = view.key.limit;
  if (!has_cost_limit(limit)) return std::nullopt;
  const double fraction = std::min(spent_dollars(view) / limit.cost, 1.0);
  return Quota{fraction, fmt::format("{}费用额度:{} / {}", labels::period_name(limit.period),
                                     util::money(view.spent.cost),
                                     util::money(zirozuru_ui::text::millionths(limit.cost)))};
}

std::optional<std::string> reset_line(const engine::KeyView& view, std::int64_t now) {
  const auto& limit = view.key.limit;
  if (!(has_token_limit(limit) || has_cost_limit(limit)) || !view.reset_secs) return std::nullopt;
  // The cap keeps the cast from turning negative and leaves room for adding now below.
  const auto reset = static_cast<std::int64_t>(
      std::min<std::uint64_t>(*view.reset_secs, std::numeric_limits<std::int64_t>::max() / 2));
  return fmt::format("额度 {} 重置", zirozuru_ui::text::until(now + reset, now));
}

std::string models_line(const model::ClientKey& key) {
  if (key.models.empty()) return "可以用全部模型";
  return fmt::format("只能用:{}", fmt::join(key.models, "、"));
}

std::optional<std::string> expiry_line(const model::ClientKey& key, std::int64_t now) {
  // The same rule as in expired(): zero or less means no expiry date.
  if (key.expires_at <= 0) return std::nullopt;
  return fmt::format("有效期至 {}({})", zirozuru_ui::text::date(key.expires_at),
                     zirozuru_ui::text::until(key.expires_at, now));
}

}  // namespace zirozuru::pages::keys
