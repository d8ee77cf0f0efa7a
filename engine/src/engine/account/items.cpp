#include "engine/account/items.hpp"

#include "codec/codec.hpp"
#include "common/json.hpp"
#include "engine/account/secrets.hpp"
#include "engine/account/state.hpp"
#include "engine/config/validate.hpp"
#include "model/config_json.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <unordered_map>

namespace engine::account {

const std::string& settings_key() {
  static const std::string key = item_key("settings");
  return key;
}

namespace {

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
bool has_entity(const std::vector<T>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const T& x) { return x.id == id; });
}

template <class T>
std::uint64_t remove_entities(std::vector<T>& list, const std::string& id) {
  return std::erase_if(list, [&](const T& x) { return x.id == id; });
}

struct IdOf {
  std::string id;
};

template <class T>
std::vector<std::string> ids_of(const std::vector<T>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& x : list) out.push_back(x.id);
  return out;
}

// Whether applying the account's `order` to this device's ids would leave them as they are: then
// this device did not move anything, whatever ids the order names that it does not have.
bool keeps_order(const std::vector<std::string>& local, const std::vector<std::string>& order) {
  std::vector<IdOf> list;
  list.reserve(local.size());
  for (const auto& id : local) list.push_back(IdOf{id});
  order_by(list, order);
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].id != local[i]) return false;
  return true;
}

// This device's order with the ids of the account's order that it does not have (a provider too
// large to sync on another device, one not yet arrived) kept right after the id they followed
// there; ids the replica holds as deleted are left out.
std::vector<std::string> merged_order(const std::vector<std::string>& local,
                                      const std::vector<std::string>& account,
                                      const replica::Replica& rep, std::string_view prefix) {
  const std::set<std::string_view> have(local.begin(), local.end());
  std::set<std::string_view> placed;
  std::map<std::string_view, std::vector<std::string_view>> after;  // "" for the start
  std::string_view last;
  for (const auto& id : account) {
    if (have.contains(id)) {
      last = id;
      continue;
    }
    if (!placed.insert(id).second) continue;
    const auto it = rep.entries.find(item_key(std::string(prefix) + id));
    if (it != rep.entries.end() && it->second.deleted) continue;
    after[last].push_back(id);
  }
  std::vector<std::string> out;
  out.reserve(local.size() + placed.size());
  auto follow = [&](std::string_view id) {
    auto it = after.find(id);
    if (it == after.end()) return;
    for (auto u : it->second) out.emplace_back(u);
    after.erase(it);
  };
  follow("");
  for (const auto& id : local) {
    out.push_back(id);
    follow(id);
  }
  return out;
}

SettingsItem local_settings(const model::Config& config, std::string_view email) {
  SettingsItem item{model::SyncedSettings::of(config.settings), ids_of(config.providers),
                    ids_of(config.routes)};
  if (!item.settings.upstream_proxy.empty())
    item.settings.upstream_proxy = seal_secret(email, item.settings.upstream_proxy);
  return item;
}

// The settings item as this device would send it: the account's item with what this device
// changed, so that a device that did not touch a value never sends an older one over another
// device's edit of it.
boost::json::value settings_value(const model::Config& config, std::string_view email,
                                  const replica::Replica* rep) {
  const auto full = [&] {
    return with_type(local_settings(config, email).serialize(), "settings");
  };
  if (!rep) return full();
  const auto found = rep->entries.find(settings_key());
  if (found == rep->entries.end() || found->second.deleted || !found->second.data) return full();
  const boost::json::value& data = *found->second.data;
  auto theirs = SettingsItem::from_value(data);
  if (!theirs) return full();
  auto proxy = open_secret(email, theirs->settings.upstream_proxy);
  if (!proxy) return full();

  model::SyncedSettings opened = theirs->settings;
  opened.upstream_proxy = std::move(*proxy);
  model::Settings applied = config.settings;
  opened.apply(applied);
  const model::SyncedSettings mine = model::SyncedSettings::of(config.settings);
  const model::SyncedSettings would = model::SyncedSettings::of(applied);

  SettingsItem out = std::move(theirs).value();
  bool changed = false;
  auto take = [&](auto& field, const auto& local, const auto& expected) {
    if (local == expected) return;
    field = local;
    changed = true;
  };
  take(out.settings.max_attempts, mine.max_attempts, would.max_attempts);
  take(out.settings.first_byte_timeout_secs, mine.first_byte_timeout_secs,
       would.first_byte_timeout_secs);
  take(out.settings.stream_idle_timeout_secs, mine.stream_idle_timeout_secs,
       would.stream_idle_timeout_secs);
  take(out.settings.fallback_model, mine.fallback_model, would.fallback_model);
  if (mine.upstream_proxy != would.upstream_proxy) {
    out.settings.upstream_proxy =
        mine.upstream_proxy.empty() ? std::string() : seal_secret(email, mine.upstream_proxy);
    changed = true;
  }
  const auto providers = ids_of(config.providers);
  if (!keeps_order(providers, out.provider_order)) {
    out.provider_order = merged_order(providers, out.provider_order, *rep, "provider:");
    changed = true;
  }
  const auto routes = ids_of(config.routes);
  if (!keeps_order(routes, out.route_order)) {
    out.route_order = merged_order(routes, out.route_order, *rep, "route:");
    changed = true;
  }
  if (!changed) return data;
  return with_type(out.serialize(), "settings");
}

Snapshot make_snapshot(const model::Config& config, std::string_view email,
                       const replica::Replica* rep) {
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
  add_item(snap, settings_key(), settings_value(config, email, rep), std::nullopt);

  model::Policies policies = config.policies;
  seal_all(policies, email);
  add_item(snap, policies_key(), with_type(codec::to_value(policies), "policies"), std::nullopt);
  return snap;
}

const boost::json::value& member_or_null(const boost::json::value* v, std::string_view name) {
  static const boost::json::value null;
  const auto* o = v ? v->if_object() : nullptr;
  const auto* m = o ? o->if_contains(name) : nullptr;
  return m ? *m : null;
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
  return make_snapshot(config, email, nullptr);
}

Snapshot snapshot(const model::Config& config, std::string_view email,
                  const replica::Replica& rep) {
  return make_snapshot(config, email, &rep);
}

void note_settings_edits(SettingsEdits& edits, const boost::json::value* before,
                         const boost::json::value& after) {
  const auto* now = after.if_object();
  if (!now) return;
  for (const auto& m : *now) {
    if (m.key() == "type") continue;
    const boost::json::value& was = member_or_null(before, m.key());
    if (was == m.value()) continue;
    const std::string name(m.key());
    auto it = edits.find(name);
    if (it == edits.end()) {
      edits.emplace(name, SettingsEdit{{was}, m.value()});
      continue;
    }
    // A device that saw the earlier edit but not this one still sends that earlier value.
    auto& before = it->second.before;
    if (std::find(before.begin(), before.end(), it->second.mine) == before.end())
      before.push_back(it->second.mine);
    std::erase(before, m.value());
    it->second.mine = m.value();
  }
}

std::optional<boost::json::value> settings_merge(SettingsEdits& edits,
                                                 const boost::json::value& theirs) {
  const auto* obj = theirs.if_object();
  if (!obj) {
    edits.clear();
    return std::nullopt;
  }
  boost::json::object merged = *obj;
  bool kept = false;
  for (auto it = edits.begin(); it != edits.end();) {
    const boost::json::value& value = member_or_null(&theirs, it->first);
    const auto& before = it->second.before;
    const bool stale = std::find(before.begin(), before.end(), value) != before.end();
    if (value == it->second.mine || !stale) {
      // Taken in, or replaced by another device's own later edit.
      it = edits.erase(it);
      continue;
    }
    merged[it->first] = it->second.mine;
    kept = true;
    ++it;
  }
  if (!kept) return std::nullopt;
  return replica::canonical(boost::json::value(std::move(merged)));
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
  std::vector<std::pair<std::string, model::Provider>> providers;  // with their keys
  std::vector<std::pair<std::string, model::Route>> routes;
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
    // The settings item is applied even when this device sends it unchanged: ids of the order
    // that arrived in this round still have to take their places.
    const auto mine = snap.items.find(key);
    const bool held = mine != snap.items.end() && mine->second == data;
    if (held && key != settings_key()) continue;
    if (snap.oversize.contains(key)) continue;

    bool usable = false;
    const auto* obj = data.if_object();
    const auto* type = obj ? obj->if_contains("type") : nullptr;
    const auto* kind = type ? type->if_string() : nullptr;
    if (kind && *kind == "route") {
      // Cleaned against the routes as they stand once the providers are in (below).
      if (auto r = read_entity<model::Route>(data, "route:", key)) {
        routes.emplace_back(key, std::move(*r));
        usable = true;
      }
    } else if (kind && *kind == "provider") {
      // What comes from the account passes the checks of an edit or an import, as any
      // configuration the device stores does.
      if (auto p = read_entity<model::Provider>(data, "provider:", key);
          p && open_all(*p, email)) {
        if (auto cleaned = engine::config::clean_provider(std::move(*p))) {
          providers.emplace_back(key, std::move(cleaned).value());
          usable = true;
        }
      }
    } else if (kind && *kind == "settings") {
      if (key == settings_key()) {
        if (auto s = SettingsItem::from_value(data)) {
          auto proxy = open_secret(email, s->settings.upstream_proxy);
          // This device's own proxy was accepted when it was set.
          if (proxy && (held || util::trim(*proxy).empty() ||
                        engine::config::valid_proxy(*proxy))) {
            s->settings.upstream_proxy = std::move(*proxy);
            settings = std::move(s).value();
            usable = true;
          }
        }
      }
    } else if (kind && *kind == "policies") {
      if (key == policies_key()) {
        if (auto opened = open_policies(data, email)) {
          if (auto cleaned = engine::config::clean_policies(std::move(*opened))) {
            policies = std::move(cleaned).value();
            usable = true;
          }
        }
      }
    }
    if (!usable) unusable.push_back(key);
  }

  Applied out;
  for (const auto& ref : removals) {
    out.changes += ref.kind == ItemRef::Kind::provider ? remove_entities(config.providers, ref.id)
                                                       : remove_entities(config.routes, ref.id);
  }
  // A provider or route beyond the limits stays out, as an unusable item does: stored, it would
  // refuse every later edit of the list.
  for (auto& [key, p] : providers) {
    if (!has_entity(config.providers, p.id) && config.providers.size() >= model::kMaxProviders) {
      unusable.push_back(key);
      continue;
    }
    put_entity(config.providers, std::move(p));
    ++out.changes;
  }
  for (auto& [key, r] : routes) {
    auto cleaned = engine::config::clean_route(std::move(r), config.routes);
    if (!cleaned ||
        (!has_entity(config.routes, cleaned->id) && config.routes.size() >= model::kMaxRoutes)) {
      unusable.push_back(key);
      continue;
    }
    put_entity(config.routes, std::move(cleaned).value());
    ++out.changes;
  }
  if (settings) {
    const model::Settings was = config.settings;
    const auto providers_were = ids_of(config.providers);
    const auto routes_were = ids_of(config.routes);
    settings->settings.apply(config.settings);
    apply_order(config.providers, settings->provider_order);
    apply_order(config.routes, settings->route_order);
    if (config.settings != was || ids_of(config.providers) != providers_were ||
        ids_of(config.routes) != routes_were)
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
