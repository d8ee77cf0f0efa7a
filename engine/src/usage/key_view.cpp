/*
 * Pairs each configured access key with its tallied spending and the time left in its period. The
 * chosen period drives both the ledger query and the reset time, so the two describe the same
 * span.
 */
#include "usage/key_view.hpp"

#include "util/clock.hpp"

#include <cmath>

namespace usage {

model::Period view_period(const model::KeyLimit& limit) {
  const bool has_cost = std::isfinite(limit.cost) && limit.cost > 0.0;
  // Parsed as (tokens or cost) ? period : month, so either allowance alone is enough to select the
  // limit's own period.
  return limit.tokens != 0 || has_cost ? limit.period : model::Period::month;
}

engine::KeyView key_view(const model::ClientKey& key, const KeyUsage& usage, const Pricing& pricing,
                         std::int64_t now_ms) {
  engine::KeyView v;
  v.period = view_period(key.limit);
  // A key with no recorded requests has no ledger and keeps the zero totals.
  if (auto it = usage.ledgers.find(key.id); it != usage.ledgers.end())
    v.spent = it->second.spent(v.period, std::nullopt, pricing, now_ms);
  if (auto secs = util::period_reset_secs(v.period, now_ms))
    v.reset_secs = static_cast<std::uint64_t>(*secs);
  v.key = key;
  return v;
}

std::vector<engine::KeyView> key_views(const std::vector<model::ClientKey>& keys,
                                       const KeyUsage& usage, const Pricing& pricing,
                                       std::int64_t now_ms) {
  std::vector<engine::KeyView> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(key_view(k, usage, pricing, now_ms));
  return out;
}

}  // namespace usage
