#include "engine/account/shareable.hpp"

#include "engine/account/items.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

namespace engine::account {

model::Config with_account_copies(const model::Config& config, const replica::Replica& account,
                                  std::string_view email,
                                  std::vector<shares::TooLarge>* too_large) {
  model::Config out = config;
  std::set<std::string> big;
  replica::Replica copies;
  const auto file = [&](const std::string& key, bool item_too_large) {
    if (!item_too_large) return;
    big.insert(key);
    const auto e = account.entries.find(key);
    if (e != account.entries.end() && e->second.live() &&
        e->second.edited_at != std::numeric_limits<std::int64_t>::max())
      copies.entries.emplace(key, e->second);
  };
  for (const auto& p : config.providers)
    file(item_key("provider:" + p.id), oversize(provider_item(p, email)));
  for (const auto& r : config.routes) file(item_key("route:" + r.id), oversize(route_item(r)));
  if (big.empty()) return out;

  // Taken in as every other device took it in, each in this device's place for it; a copy that
  // cannot be taken in leaves the set, and its provider or route stays out as it does there.
  (void)apply_replica(copies, out, Snapshot{}, email);
  const auto copied = [&](const std::string& key) { return copies.entries.contains(key); };
  std::erase_if(out.providers, [&](const model::Provider& p) {
    const std::string key = item_key("provider:" + p.id);
    return big.contains(key) && !copied(key);
  });
  std::erase_if(out.routes, [&](const model::Route& r) {
    const std::string key = item_key("route:" + r.id);
    return big.contains(key) && !copied(key);
  });

  if (too_large) {
    for (const auto& p : config.providers) {
      const std::string key = item_key("provider:" + p.id);
      if (!big.contains(key)) continue;
      shares::TooLarge t{p.id, p.name, p.enabled, copied(key)};
      // Its switch as the codes share it: the account's.
      for (const auto& q : out.providers)
        if (q.id == p.id) t.enabled = q.enabled;
      too_large->push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace engine::account
