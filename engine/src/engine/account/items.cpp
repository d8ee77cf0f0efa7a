#include "engine/account/items.hpp"

#include "codec/codec.hpp"
#include "common/json.hpp"
#include "engine/account/secrets.hpp"
#include "engine/account/state.hpp"
#include "model/config_json.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <unordered_map>

namespace engine::account {

namespace {

const std::string& settings_key() {
  static const std::string key = item_key("settings");
  return key;
}

const std::string& policies_key() {
  static const std::string key = item_key("policies");
  return key;
}

// The secrets of a provider: every API key (an empty one too, so the list keeps its length and
// positions), every header value, and the proxy address, which may carry a user name and password.
template <class Fn>
bool each_secret(model::Provider& p, Fn&& fn) {
  for (auto& k : p.api_keys)
    if (!fn(k)) return false;
  for (auto& [name, value] : p.headers)
    if (!fn(value)) return false;
  if (!p.proxy.empty() && !fn(p.proxy)) return false;
  return true;
}

// The user texts of the policies; empty ones say nothing and stay as they are.
template <class Fn>
bool each_secret(model::Policies& p, Fn&& fn) {
  auto one = [&](std::string& s) { return s.empty() || fn(s); };
  for (auto& w : p.mask.words)
    if (!one(w)) return false;
  for (auto& a : p.mask.allow)
    if (!one(a)) return false;
  for (auto& r : p.mask.rules)
    if (!one(r.name) || !one(r.pattern)) return false;
  return one(p.system.text);
}

template <class T>
void seal_all(T& record, std::string_view email) {
  each_secret(record, [&](std::string& s) {
    s = seal_secret(email, s);
    return true;
  });
}

template <class T>
bool open_all(T& record, std::string_view email) {
  return each_secret(record, [&](std::string& s) {
    auto plain = open_secret(email, s);
    if (!plain) return false;
    s = std::move(*plain);
    return true;
  });
}

// The record an item holds when it is usable under `key`: it reads, its id is not blank and the
// key was made from that id.
template <class T>
std::optional<T> read_entity(const boost::json::value& data, std::string_view prefix,
                             const std::string& key) {
  auto record = codec::from_value<T>(data);
  if (!record) return std::nullopt;
  if (util::trim(record->id).empty()) return std::nullopt;
  if (item_key(std::string(prefix) + record->id) != key) return std::nullopt;
  return std::move(record).value();
}

template <class T>
void order_by(std::vector<T>& list, const std::vector<std::string>& order) {
  if (list.size() < 2) return;
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < order.size(); ++i) position.try_emplace(order[i], i);
  auto pos = [&](const T& item) {
    auto it = position.find(item.id);
    return it == position.end() ? order.size() : it->second;
  };
  std::stable_sort(list.begin(), list.end(),
                   [&](const T& a, const T& b) { return pos(a) < pos(b); });
}

// Replaces the first entity with the same id in place, or appends.
template <class T>
void put_entity(std::vector<T>& list, T record) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& x) { return x.id == record.id; });
  if (it != list.end())
    *it = std::move(record);
  else
    list.push_back(std::move(record));
}

template <class T>
std::uint64_t remove_entities(std::vector<T>& list, const std::string& id) {
  return std::erase_if(list, [&](const T& x) { return x.id == id; });
}

}  // namespace

std::string item_key(std::string_view text) { return util::sha256_hex(text, 16); }

boost::json::value with_type(boost::json::value v, std::string_view kind) {
  if (auto* o = v.if_object()) (*o)["type"] = kind;
  return v;
}

void add_item(Snapshot& snap, const std::string& key, boost::json::value value,
              std::optional<ItemRef> ref) {
  if (ref) snap.refs.insert_or_assign(key, std::move(*ref));
  boost::json::value canon = replica::canonical(std::move(value));
  // The last item filed under a key is the one that counts, whether it fits or not.
  if (common::json::write(canon).size() > kMaxItemBytes) {
    snap.items.erase(key);
    snap.oversize.insert(key);
    return;
  }
  snap.oversize.erase(key);
  snap.items.insert_or_assign(key, std::move(canon));
}

Snapshot snapshot(const model::Config& config, std::string_view email) {
  Snapshot snap;
  for (const auto& p : config.providers) {
    model::Provider copy = p;
    seal_all(copy, email);
    add_item(snap, item_key("provider:" + p.id), with_type(codec::to_value(copy), "provider"),
             ItemRef::provider(p.id));
  }
  for (const auto& r : config.routes) {
    add_item(snap, item_key("route:" + r.id), with_type(codec::to_value(r), "route"),
             ItemRef::route(r.id));
  }

  SettingsItem settings{model::SyncedSettings::of(config.settings), {}, {}};
  if (!settings.settings.upstream_proxy.empty())
    settings.settings.upstream_proxy = seal_secret(email, settings.settings.upstream_proxy);
  for (const auto& p : config.providers) settings.provider_order.push_back(p.id);
  for (const auto& r : config.routes) settings.route_order.push_back(r.id);
  add_item(snap, settings_key(), with_type(settings.serialize(), "settings"), std::nullopt);

  model::Policies policies = config.policies;
  seal_all(policies, email);
  add_item(snap, policies_key(), with_type(codec::to_value(policies), "policies"), std::nullopt);
  return snap;
}

std::optional<model::Policies> open_policies(const boost::json::value& v, std::string_view email) {
  auto policies = codec::from_value<model::Policies>(v);
  if (!policies) return std::nullopt;
  if (!open_all(*policies, email)) return std::nullopt;
  return std::move(policies).value();
}

void apply_order(std::vector<model::Provider>& providers, const std::vector<std::string>& order) {
  order_by(providers, order);
}

void apply_order(std::vector<model::Route>& routes, const std::vector<std::string>& order) {
  order_by(routes, order);
}

Applied apply_replica(replica::Replica& rep, model::Config& config, const Snapshot& snap,
                      std::string_view email) {
  std::vector<ItemRef> removals;
  std::vector<model::Provider> providers;
  std::vector<model::Route> routes;
  std::optional<SettingsItem> settings;
  std::optional<model::Policies> policies;
  std::vector<std::string> unusable;

  for (const auto& [key, entry] : rep.entries) {
    if (entry.deleted) {
      if (auto it = snap.refs.find(key); it != snap.refs.end()) removals.push_back(it->second);
      continue;
    }
    if (!entry.data) continue;
    const boost::json::value& data = *entry.data;
    if (auto it = snap.items.find(key); it != snap.items.end() && it->second == data) continue;
    if (snap.oversize.contains(key)) continue;

    bool usable = false;
    const auto* obj = data.if_object();
    const auto* type = obj ? obj->if_contains("type") : nullptr;
    const auto* kind = type ? type->if_string() : nullptr;
    if (kind && *kind == "route") {
      if (auto r = read_entity<model::Route>(data, "route:", key)) {
        routes.push_back(std::move(*r));
        usable = true;
      }
    } else if (kind && *kind == "provider") {
      if (auto p = read_entity<model::Provider>(data, "provider:", key);
          p && open_all(*p, email)) {
        providers.push_back(std::move(*p));
        usable = true;
      }
    } else if (kind && *kind == "settings") {
      if (key == settings_key()) {
        if (auto s = SettingsItem::from_value(data)) {
          auto proxy = open_secret(email, s->settings.upstream_proxy);
          if (proxy) {
            s->settings.upstream_proxy = std::move(*proxy);
            settings = std::move(s).value();
            usable = true;
          }
        }
      }
    } else if (kind && *kind == "policies") {
      if (key == policies_key()) {
        policies = open_policies(data, email);
        usable = policies.has_value();
      }
    }
    if (!usable) unusable.push_back(key);
  }

  Applied out;
  for (const auto& ref : removals) {
    out.changes += ref.kind == ItemRef::Kind::provider ? remove_entities(config.providers, ref.id)
                                                       : remove_entities(config.routes, ref.id);
  }
  for (auto& p : providers) {
    put_entity(config.providers, std::move(p));
    ++out.changes;
  }
  for (auto& r : routes) {
    put_entity(config.routes, std::move(r));
    ++out.changes;
  }
  if (settings) {
    settings->settings.apply(config.settings);
    apply_order(config.providers, settings->provider_order);
    apply_order(config.routes, settings->route_order);
    ++out.changes;
  }
  if (policies) {
    config.policies = std::move(*policies);
    ++out.changes;
  }
  for (const auto& key : unusable) out.removed += rep.entries.erase(key);
  return out;
}

}  // namespace engine::account
