#pragma once

// The engine's access-key listing: each key with its spending in its limit period and the time
// until that period resets.

#include "model/config.hpp"
#include "usage/ledger.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace engine {

struct KeyView {
  std::optional<std::uint64_t> reset_secs;  // absent for a total period
  model::ClientKey key;
  usage::Totals spent;
  model::Period period = model::Period::month;
};

}  // namespace engine

namespace usage {

// The period a key's spending is shown for: its limit's period when it has a token allowance or a
// finite positive cost allowance, otherwise the month.
model::Period view_period(const model::KeyLimit& limit);

engine::KeyView key_view(const model::ClientKey& key, const KeyUsage& usage, const Pricing& pricing,
                         std::int64_t now_ms);

// One view per key, in the order given.
std::vector<engine::KeyView> key_views(const std::vector<model::ClientKey>& keys,
                                       const KeyUsage& usage, const Pricing& pricing,
                                       std::int64_t now_ms);

}  // namespace usage
