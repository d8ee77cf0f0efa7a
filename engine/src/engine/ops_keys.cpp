// Access keys, policies, model prices and the figures the key, price, provider and request pages
// show.

#include "engine/config/validate.hpp"
#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "usage/key_view.hpp"
#include "usage/ledger.hpp"
#include "usage/pricing.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace engine {

namespace {

using Change = std::optional<std::string>;

// Rejects NaN, infinities and negative numbers. Negative zero passes, because it compares equal to
// 0.
bool usable(double v) { return std::isfinite(v) && v >= 0.0; }

// One bad rate makes the whole price unusable; the other three are not kept on their own.
bool usable(const model::Price& p) {
  return usable(p.input) && usable(p.output) && usable(p.cache_read) && usable(p.cache_write);
}

// Adding 0 turns -0 into 0, so the file never shows "-0".
model::Price positive_zeros(model::Price p) {
  p.input += 0.0;
  p.output += 0.0;
  p.cache_read += 0.0;
  p.cache_write += 0.0;
  return p;
}

// Gives end() when no key has the id. The iterator holds only until the list is changed.
std::vector<model::ClientKey>::iterator find_key(std::vector<model::ClientKey>& keys,
                                                 std::string_view id) {
  return std::find_if(keys.begin(), keys.end(),
                      [&](const model::ClientKey& k) { return k.id == id; });
}

}  // namespace

// Updates the stored key when the id matches one and creates a key otherwise. An id that matches
// nothing is treated like an empty one: the key is added under a fresh id.
common::Result<std::string> Engine::save_key(model::ClientKey key) const {
  const std::int64_t now_secs = std::max<std::int64_t>(inner_->now_ms(), 0) / 1000;
  std::string id;
  auto refused = inner_->commit([&](model::Config& c) -> Change {
    auto cleaned = config::clean_key(std::move(key));
    if (!cleaned) return cleaned.message();
    model::ClientKey k = std::move(cleaned).value();
    // Names clash regardless of ASCII case, so "Work" is refused beside "work". The entry with the
    // same id is skipped, which lets a key be saved again under its own name.
    for (const auto& other : c.keys)
      if (other.id != k.id && util::ascii_iequals(other.name, k.name))
        return fmt::format("已经有一个叫「{}」的访问密钥了", k.name);
    if (auto it = k.id.empty() ? c.keys.end() : find_key(c.keys, k.id); it != c.keys.end()) {
      // The secret and the creation time belong to the stored key, whatever the form sent back.
      k.key = it->key;
      k.created_at = it->created_at;
      // The id is copied out first, because the next line moves the whole key into the list.
      id = k.id;
      *it = std::move(k);
      return std::nullopt;
    }
    // The limit applies only to additions; a stored key can still be edited when the list is full.
    if (c.keys.size() >= model::kMaxKeys) return fmt::format("访问密钥最多 {} 个", model::kMaxKeys);
    k.id = util::new_id();
    k.key = util::new_local_key();
    k.created_at = now_secs;
    id = k.id;
    c.keys.push_back(std::move(k));
    return std::nullopt;
  });
  if (refused) return common::err(std::move(*refused));
  return id;
}

// The key leaves the configuration first and its usage ledger goes second, under the usage lock.
void Engine::delete_key(std::string_view id) const {
  inner_->commit([&](model::Config& c) -> Change {
    std::erase_if(c.keys, [&](const model::ClientKey& k) { return k.id == id; });
    return std::nullopt;
  });
  // A request of the key may have been recorded since the commit; this removes that too.
  auto lock = inner_->lock_usage();
  auto& stores = inner_->state.stores;
  // The ledgers are marked dirty only when one was really removed.
  if (stores.keys.ledgers.erase(std::string(id)) > 0) stores.keys_dirty.mark();
}

// Only the secret changes. The id stays, and since usage ledgers are filed by id, the key keeps
// its recorded usage. The secret is copied into the configuration so that it can still be returned
// afterwards.
common::Result<std::string> Engine::regenerate_key(std::string_view id) const {
  std::string secret = util::new_local_key();
  auto refused = inner_->commit([&](model::Config& c) -> Change {
    auto it = find_key(c.keys, id);
    if (it == c.keys.end()) return std::string("这个访问密钥已经不存在了");
    it->key = secret;
    return std::nullopt;
  });
  if (refused) return common::err(std::move(*refused));
  return secret;
}

std::vector<KeyView> Engine::keys() const {
  const auto pricing = inner_->prices();
  // Held until the views are built, because key_views is given the engine's own key list and
  // stores, not copies.
  auto lock = inner_->lock_usage();
  const std::int64_t now = std::max<std::int64_t>(inner_->now_ms(), 0);
  return usage::key_views(inner_->state.config.keys, inner_->state.stores.keys, *pricing, now);
}

// Answers with none on success and with the refusal's message otherwise, whether the cleaner or
// the commit refused.
std::optional<std::string> Engine::set_policies(model::Policies policies) const {
  // Compiling the rules' patterns is the slow part; it stays outside the engine's lock.
  auto cleaned = config::clean_policies(std::move(policies));
  if (!cleaned) return cleaned.message();
  return inner_->commit([&](model::Config& c) -> Change {
    c.policies = std::move(cleaned).value();
    return std::nullopt;
  });
}

model::Policies Engine::policies() const {
  std::lock_guard lock(inner_->state_mu);
  return inner_->state.config.policies;
}

// Passing no price clears the model's own price, while the two limits are still stored. The
// provider id must match exactly; the model name matches regardless of ASCII case.
std::optional<std::string> Engine::set_model_price(std::string_view provider_id,
                                                   std::string_view model,
                                                   std::optional<model::Price> price,
                                                   std::uint32_t context,
                                                   std::uint32_t max_output) const {
  if (price) {
    if (!config::usable_price(*price)) return "价格要是不小于 0 的数";
    price = positive_zeros(*price);
  }
  return inner_->commit([&](model::Config& c) -> Change {
    auto p = std::find_if(c.providers.begin(), c.providers.end(),
                          [&](const model::Provider& x) { return x.id == provider_id; });
    if (p == c.providers.end()) return std::string("这个服务商已经不存在了");
    auto m = std::find_if(p->models.begin(), p->models.end(), [&](const model::ModelCfg& x) {
      return util::ascii_iequals(x.id, model);
    });
    if (m == p->models.end()) return std::string("这个模型已经不存在了");
    m->price = price;
    // Limits that are too large are cut to the maximum without a message, unlike a bad price,
    // which refuses the whole edit.
    m->context = std::min(context, config::kMaxContext);
    m->max_output = std::min(max_output, config::kMaxOutput);
    return std::nullopt;
  });
}

std::vector<extras::PriceRow> Engine::price_rows() const {
  std::lock_guard lock(inner_->state_mu);
  std::vector<extras::PriceRow> rows;
  for (const auto& p : inner_->state.config.providers) {
    // A ratio that is negative or not finite counts as 1.0, so a stored -1 or NaN does not reach
    // the price calculation.
    const double ratio = usable(p.price_ratio) ? p.price_ratio : 1.0;
    for (const auto& m : p.models) {
      extras::PriceRow row;
      row.provider_id = p.id;
      row.provider_name = p.name;
      row.model = m.id;
      row.price = model::effective_price(p.models, m.id, ratio);
      const auto limits = model::effective_limits(p.models, m.id);
      row.context = limits.context;
      row.max_output = limits.max_output;
      // The row is marked as own only if the model carries a usable price. If it does not, yet
      // effective_price found one, the row is marked as catalog; with neither it is none.
      row.price_state = m.price && usable(*m.price) ? extras::PriceState::own
                        : row.price                 ? extras::PriceState::catalog
                                                    : extras::PriceState::none;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// None means that no cost can be given, because the status is outside 200 to 299 or the model has
// no price. That differs from a cost of 0.
std::optional<std::uint64_t> Engine::request_cost(const gateway::RequestRecord& record) const {
  if (record.status < 200 || record.status > 299) return std::nullopt;
  const auto price = inner_->prices()->price(record.provider_id, record.upstream_model);
  if (!price) return std::nullopt;
  // The record's token counts fill a single ledger cell, so one request is priced by the function
  // that prices cells.
  usage::Cell cell;
  cell.input = record.input;
  cell.output = record.output;
  cell.cached = record.cached;
  cell.cache_write = record.cache_write;
  return usage::cell_cost(cell, *price);
}

CostSummary Engine::spent(model::Period period, std::string_view provider_id) const {
  const auto pricing = inner_->prices();
  auto lock = inner_->lock_usage();
  // The ledger gets the clock's reading, raised to 0 if negative, along with the period. The
  // unpriced figure travels beside the cost, so the caller can tell when the sum is incomplete.
  const auto t = inner_->state.stores.ledger.spent(period, provider_id, *pricing,
                                                   std::max<std::int64_t>(inner_->now_ms(), 0));
  return CostSummary{t.cost, t.unpriced};
}

// Returns a copy made under the lock, so the caller can read it while later queries store new
// entries.
std::unordered_map<std::string, extras::BalanceEntry> Engine::balances() const {
  std::lock_guard lock(inner_->state_mu);
  return inner_->state.balances;
}

}  // namespace engine
