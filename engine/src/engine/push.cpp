/*
 * Turns the configuration in the engine's state into the forms that requests read: the gateway's
 * route table, settings and keys, and the engine's own quota map, price table and logging flag.
 * Each form is built in full and then handed over whole, so the locks here cover only a pointer's
 * exchange.
 */
#include "engine/inner.hpp"
#include "engine/sink.hpp"

#include "gateway/route/table.hpp"
#include "gateway/shared.hpp"

namespace engine {

void Inner::push_config(State& s) {
  const model::Config& c = s.config;
  auto table = gateway::route::RouteTable::build(c.providers, c.routes, c.settings.fallback_model);
  gateway->health().retain(c.providers);
  gateway->set_table(std::move(table));

  gateway::GatewaySettings settings;
  settings.local_key = c.settings.local_key;
  settings.upstream_proxy = c.settings.upstream_proxy;
  settings.first_byte_timeout = std::chrono::seconds(c.settings.first_byte_timeout_secs);
  settings.stream_idle_timeout = std::chrono::seconds(c.settings.stream_idle_timeout_secs);
  // The policies are copied into a shared constant object, so later edits to the configuration do
  // not reach settings already handed over.
  settings.policies = std::make_shared<const model::Policies>(c.policies);
  settings.max_attempts = c.settings.max_attempts;
  gateway->set_settings(std::move(settings));

  // The limit stays behind: admission reads it from the configuration by the key's id.
  std::vector<gateway::KeyAuth> keys;
  keys.reserve(c.keys.size());
  for (const auto& k : c.keys)
    keys.push_back(gateway::KeyAuth{k.id, k.name, k.key, k.models, k.expires_at, k.enabled});
  gateway->set_keys(std::move(keys));
  auto quotas = std::make_shared<KeyQuotas>();
  quotas->reserve(c.keys.size());
  // A key without a limit still gets an entry, with false.
  for (const auto& k : c.keys) (*quotas)[k.id] = has_quota(k.limit);
  {
    std::lock_guard lock(quotas_mu);
    key_quotas = std::move(quotas);
  }

  rebuild_pricing(c.providers);
  // Relaxed is enough, as the flag publishes no other data.
  log_requests.store(c.settings.log_requests, std::memory_order_relaxed);
}

void Inner::rebuild_pricing(const std::vector<model::Provider>& providers) {
  auto fresh = std::make_shared<const usage::Pricing>(usage::Pricing::of(providers));
  std::unique_lock lock(pricing_mu);
  pricing.swap(fresh);
  // The old table is freed after the lock, when the last reader lets go of it.
  lock.unlock();
}

// The returned pointer keeps its table alive and unchanged even if rebuild_pricing swaps in
// another meanwhile.
std::shared_ptr<const usage::Pricing> Inner::prices() const {
  std::shared_lock lock(pricing_mu);
  return pricing;
}

}  // namespace engine
