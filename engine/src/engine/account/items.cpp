#include "engine/account/items.hpp"

#include "codec/codec.hpp"
#include "common/json.hpp"
#include "engine/account/secrets.hpp"
#include "engine/account/state.hpp"
#include "engine/config/validate.hpp"
#include "model/config_json.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

namespace engine::account {

// The keys and member lists below are never destroyed: an engine that a program leaves running
// to its end may still be saving while the program's statics are torn down.
const std::string& settings_key() {
  static const std::string& key = *new const std::string(item_key("settings"));
  return key;
}

const std::string& policies_key() {
  static const std::string& key = *new const std::string(item_key("policies"));
  return key;
}

namespace {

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

template <class T>
std::vector<std::string> ids_of(const std::vector<T>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& x : list) out.push_back(x.id);
  return out;
}

SettingsItem local_settings(const model::Config& config, std::string_view email) {
  SettingsItem item{model::SyncedSettings::of(config.settings), ids_of(config.providers),
                    ids_of(config.routes)};
  if (!item.settings.upstream_proxy.empty() && !email.empty())
    item.settings.upstream_proxy = seal_secret(email, item.settings.upstream_proxy);
  return item;
}

// How far an item of the account can be taken in: as it is, not (a member does not read or does
// not pass the checks), or not at all (it is not this device's to read: another key's, or sealed
// for another account).
enum class Take : std::uint8_t { ok, refused, foreign };

template <class T>
struct Taking {
  Take how = Take::refused;
  std::optional<T> record;
};

template <class T>
Taking<T> taken(T record) {
  return {Take::ok, std::move(record)};
}

// Whether an item names an entity whose key it is filed under: its id is a text, not blank, and
// the key was made from it.
bool names_key(const boost::json::value& item, std::string_view prefix, const std::string& key) {
  const auto* id = replica::member_of(item, "id");
  if (!id || !id->is_string()) return false;
  const std::string_view text = id->get_string();
  if (util::trim(std::string(text)).empty()) return false;
  return item_key(std::string(prefix) + std::string(text)) == key;
}

// An item of the right kind and key that does not pass as a whole is taken member by member on
// top of `base` (this device's item, or a new entity's default): a member whose value cannot be
// used keeps the base's and counts in `skipped`. A new entity whose base does not pass alone is
// taken with one member put back to the base's when that is enough. None when nothing passes, or
// when a member is not this device's to read.
template <class T, class TakeFn>
std::optional<T> take_members(const boost::json::value& theirs, const boost::json::value& base,
                              TakeFn take, std::uint64_t& skipped) {
  std::set<std::string> names;
  for (const auto& [name, v] : replica::members_of(theirs)) names.insert(name);
  for (const auto& [name, v] : replica::members_of(base)) names.insert(name);
  std::vector<std::string> differ;
  for (const auto& name : names) {
    const auto* a = replica::member_of(theirs, name);
    const auto* b = replica::member_of(base, name);
    if (!a || !b || *a != *b) differ.push_back(name);
  }

  boost::json::value candidate = base;
  std::uint64_t refused = 0;
  for (const auto& name : differ) {
    boost::json::value trial = candidate;
    replica::set_member(trial, name, replica::member_of(theirs, name));
    const Taking<T> t = take(trial);
    if (t.how == Take::foreign) return std::nullopt;
    if (t.how == Take::ok)
      candidate = std::move(trial);
    else
      ++refused;
  }
  if (Taking<T> t = take(candidate); t.how == Take::ok) {
    skipped += refused;
    return std::move(t.record);
  }
  for (const auto& name : differ) {
    boost::json::value trial = theirs;
    replica::set_member(trial, name, replica::member_of(base, name));
    if (Taking<T> t = take(trial); t.how == Take::ok) {
      ++skipped;
      return std::move(t.record);
    }
  }
  return std::nullopt;
}

template <class T, class TakeFn>
std::optional<T> take_item(const boost::json::value& theirs, const boost::json::value& base,
                           TakeFn take, std::uint64_t& skipped) {
  Taking<T> whole = take(theirs);
  if (whole.how == Take::ok) return std::move(whole.record);
  if (whole.how == Take::foreign) return std::nullopt;
  return take_members<T>(theirs, base, take, skipped);
}

// A new entity's base: its default record under the item's id.
template <class T>
boost::json::value default_item(const boost::json::value& theirs, std::string_view kind) {
  T record{};
  if (const auto* id = replica::member_of(theirs, "id"); id && id->is_string())
    record.id = std::string(id->get_string());
  return replica::canonical(with_type(codec::to_value(record), kind));
}

template <class T>
std::optional<T> record_from(const boost::json::value& v) {
  auto r = codec::from_value<T>(v);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

}  // namespace

std::string item_key(std::string_view text) { return util::sha256_hex(text, 16); }

namespace {
constexpr std::string_view kDigestMember = "synced_digest";
}  // namespace

std::string synced_digest(const model::Config& config) {
  // Plain: the digest is the same whichever account, if any, is signed in.
  std::string text;
  for (const auto& [key, value] : snapshot(config, {}).items) {
    text += key;
    text += common::json::write(value);
    text += '\n';
  }
  return util::sha256_hex(text, 16);
}

Outline outline(const model::Config& config) {
  // Plain, as the digest.
  const Snapshot snap = snapshot(config, {});
  Outline out;
  for (const auto& [key, value] : snap.items) {
    auto& members = out[key];
    for (const auto& [name, v] : replica::members_of(value))
      members[name] = util::sha256_hex(common::json::write(*v), 8);
  }
  for (const auto& key : snap.oversize) out[key];
  return out;
}

std::string config_text(const model::Config& config) {
  boost::json::value v = codec::to_value(config);
  if (auto* o = v.if_object()) (*o)[kDigestMember] = synced_digest(config);
  std::string out;
  codec::append_pretty(out, v);
  return out;
}

std::optional<std::string> digest_member(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  const auto* o = ec ? nullptr : v.if_object();
  const auto* d = o ? o->if_contains(kDigestMember) : nullptr;
  if (!d || !d->is_string()) return std::nullopt;
  return std::string(d->get_string());
}

boost::json::value with_type(boost::json::value v, std::string_view kind) {
  if (auto* o = v.if_object()) (*o)["type"] = kind;
  return v;
}

boost::json::value provider_item(const model::Provider& p, std::string_view email) {
  model::Provider copy = p;
  if (!email.empty()) seal_all(copy, email);
  return replica::canonical(with_type(codec::to_value(copy), "provider"));
}

boost::json::value route_item(const model::Route& r) {
  return replica::canonical(with_type(codec::to_value(r), "route"));
}

boost::json::value settings_item(const model::Config& config, std::string_view email) {
  return replica::canonical(with_type(local_settings(config, email).serialize(), "settings"));
}

boost::json::value policies_item(const model::Policies& policies, std::string_view email) {
  model::Policies copy = policies;
  if (!email.empty()) seal_all(copy, email);
  return replica::canonical(with_type(codec::to_value(copy), "policies"));
}

std::optional<boost::json::value> sealed_item(const boost::json::value& plain,
                                              std::string_view email) {
  const auto* o = plain.if_object();
  const auto* type = o ? o->if_contains("type") : nullptr;
  const std::string_view kind =
      type && type->is_string() ? std::string_view(type->get_string()) : std::string_view();
  if (kind == "route") return plain;
  if (kind == "provider") {
    auto p = codec::from_value<model::Provider>(plain);
    if (!p) return std::nullopt;
    return provider_item(*p, email);
  }
  if (kind == "policies") {
    auto p = codec::from_value<model::Policies>(plain);
    if (!p) return std::nullopt;
    return policies_item(*p, email);
  }
  if (kind == "settings") {
    auto item = SettingsItem::from_value(plain);
    if (!item) return std::nullopt;
    if (!item->settings.upstream_proxy.empty() && !email.empty())
      item->settings.upstream_proxy = seal_secret(email, item->settings.upstream_proxy);
    return replica::canonical(with_type(item->serialize(), "settings"));
  }
  return std::nullopt;
}

bool oversize(const boost::json::value& item) {
  return common::json::write(item).size() > kMaxItemBytes;
}

void add_item(Snapshot& snap, const std::string& key, boost::json::value value,
              std::optional<ItemRef> ref) {
  if (ref) snap.refs.insert_or_assign(key, std::move(*ref));
  boost::json::value canon = replica::canonical(std::move(value));
  // The last item filed under a key is the one that counts, whether it fits or not.
  if (oversize(canon)) {
    snap.items.erase(key);
    snap.oversize.insert(key);
    return;
  }
  snap.oversize.erase(key);
  snap.items.insert_or_assign(key, std::move(canon));
}

Snapshot snapshot(const model::Config& config, std::string_view email) {
  Snapshot snap;
  for (const auto& p : config.providers)
    add_item(snap, item_key("provider:" + p.id), provider_item(p, email), ItemRef::provider(p.id));
  for (const auto& r : config.routes)
    add_item(snap, item_key("route:" + r.id), route_item(r), ItemRef::route(r.id));
  add_item(snap, settings_key(), settings_item(config, email), std::nullopt);
  add_item(snap, policies_key(), policies_item(config.policies, email), std::nullopt);
  return snap;
}

model::Config synced_only(const model::Config& config, std::string_view email) {
  model::Config out = config;
  std::erase_if(out.providers,
                [&](const model::Provider& p) { return oversize(provider_item(p, email)); });
  std::erase_if(out.routes, [](const model::Route& r) { return oversize(route_item(r)); });
  return out;
}

const std::vector<std::string>& understood_members(std::string_view kind) {
  static const auto& provider = *new const std::vector<std::string>{
      "id",   "name",   "kind",        "base_url", "api_keys", "headers",   "proxy", "enabled",
      "note", "models", "price_ratio", "budget",   "body_set", "body_drop", "think", "balance"};
  static const auto& route = *new const std::vector<std::string>{
      "id", "name", "strategy", "enabled", "targets", "sticky_minutes"};
  static const auto& settings = *new const std::vector<std::string>{
      "max_attempts",   "first_byte_timeout_secs", "stream_idle_timeout_secs",
      "upstream_proxy", "fallback_model",          "provider_order",
      "route_order"};
  static const auto& policies = *new const std::vector<std::string>{
      "mask.secrets", "mask.personal", "mask.custom", "mask.words",    "mask.rules",
      "mask.allow",   "system.on",     "system.text", "system.append", "clamp_output"};
  static const auto& none = *new const std::vector<std::string>;
  if (kind == "provider") return provider;
  if (kind == "route") return route;
  if (kind == "settings") return settings;
  if (kind == "policies") return policies;
  return none;
}

namespace {

// Drops what this version does not read from an item of a kind it knows, and gives every member
// a stamp no later than the item's.
void understand_members(replica::WireItem& item) {
  if (!item.data || !item.data->is_object()) return;
  const auto* type = item.data->get_object().if_contains("type");
  if (!type || !type->is_string()) return;
  // A copy: taking members out moves the ones after them.
  const std::string kind(type->get_string());
  const auto& names = understood_members(kind);
  if (names.empty()) return;
  const auto known = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  std::vector<std::string> unknown;
  for (const auto& [name, v] : replica::members_of(*item.data))
    if (!known(name)) unknown.push_back(name);
  for (const auto& name : unknown) replica::set_member(*item.data, name, nullptr);
  // A group that is not an object is no member this version reads either.
  if (kind == "policies") {
    auto& o = item.data->get_object();
    for (std::string_view group : {"mask", "system"})
      if (auto it = o.find(group); it != o.end() && !it->value().is_object()) o.stable_erase(it);
  }

  if (item.stamps.empty()) {
    for (const auto& name : names) item.stamps.emplace(name, item.edited_at);
    return;
  }
  std::erase_if(item.stamps, [&](const auto& kv) { return !known(kv.first); });
  replica::hold_stamps(item.stamps, item.edited_at);
  for (const auto& [name, v] : replica::members_of(*item.data))
    item.stamps.try_emplace(name, item.edited_at);
}

}  // namespace

bool understand(replica::WireItem& item, std::optional<std::int64_t> now) {
  understand_members(item);
  if (!now) return false;
  const std::int64_t cap = *now > std::numeric_limits<std::int64_t>::max() - kFarAheadMs
                               ? std::numeric_limits<std::int64_t>::max()
                               : *now + kFarAheadMs;
  // The item keeps its own time, so that this device's copy goes up above it.
  for (auto& [name, at] : item.stamps)
    if (at > cap) at = kEarliestEdit;
  return item.edited_at > cap;
}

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
  Applied out;

  const auto take_provider = [&](const std::string& key) {
    return [&, key](const boost::json::value& v) -> Taking<model::Provider> {
      if (!names_key(v, "provider:", key)) return {Take::foreign, {}};
      auto p = record_from<model::Provider>(v);
      if (!p) return {};
      if (!open_all(*p, email)) return {Take::foreign, {}};
      // What comes from the account passes the checks of an edit or an import, as any
      // configuration the device stores does.
      auto cleaned = engine::config::clean_provider(std::move(*p));
      if (!cleaned) return {};
      return taken(std::move(cleaned).value());
    };
  };
  const auto take_route = [&](const std::string& key) {
    return [&, key](const boost::json::value& v) -> Taking<model::Route> {
      if (!names_key(v, "route:", key)) return {Take::foreign, {}};
      auto r = record_from<model::Route>(v);
      if (!r) return {};
      // Cleaned again against the routes as they stand once the providers are in (below).
      if (!engine::config::clean_route(*r, config.routes)) return {};
      return taken(std::move(*r));
    };
  };
  const auto take_settings = [&](const boost::json::value* base) {
    return [&, base](const boost::json::value& v) -> Taking<SettingsItem> {
      auto s = record_from<SettingsItem>(v);
      if (!s) return {};
      auto proxy = open_secret(email, s->settings.upstream_proxy);
      if (!proxy) return {Take::foreign, {}};
      // This device's own proxy was accepted when it was set.
      const auto* mine = replica::member_of(*base, "upstream_proxy");
      const auto* theirs = replica::member_of(v, "upstream_proxy");
      const bool own = mine && theirs && *mine == *theirs;
      if (!own && !util::trim(*proxy).empty() && !engine::config::valid_proxy(*proxy)) return {};
      s->settings.upstream_proxy = std::move(*proxy);
      return taken(std::move(*s));
    };
  };
  const auto take_policies = [&](const boost::json::value& v) -> Taking<model::Policies> {
    auto p = record_from<model::Policies>(v);
    if (!p) return {};
    if (!open_all(*p, email)) return {Take::foreign, {}};
    auto cleaned = engine::config::clean_policies(std::move(*p));
    if (!cleaned) return {};
    return taken(std::move(cleaned).value());
  };

  for (const auto& [key, entry] : rep.entries) {
    if (entry.deleted) {
      if (auto it = snap.refs.find(key); it != snap.refs.end()) removals.push_back(it->second);
      continue;
    }
    if (!entry.data) continue;
    const boost::json::value& data = *entry.data;
    // The settings item is applied even when this device holds it already: ids of the order
    // that arrived in this round still have to take their places.
    const auto mine = snap.items.find(key);
    const boost::json::value* local = mine == snap.items.end() ? nullptr : &mine->second;
    const bool held = local && *local == data;
    if (held && key != settings_key()) continue;
    if (snap.oversize.contains(key)) continue;

    bool usable = false;
    const auto* obj = data.if_object();
    const auto* type = obj ? obj->if_contains("type") : nullptr;
    const auto* kind = type ? type->if_string() : nullptr;
    if (kind && *kind == "route") {
      const auto base = local ? *local : default_item<model::Route>(data, "route");
      if (auto r = take_item<model::Route>(data, base, take_route(key), out.skipped)) {
        routes.emplace_back(key, std::move(*r));
        usable = true;
      }
    } else if (kind && *kind == "provider") {
      const auto base = local ? *local : default_item<model::Provider>(data, "provider");
      if (auto p = take_item<model::Provider>(data, base, take_provider(key), out.skipped)) {
        providers.emplace_back(key, std::move(*p));
        usable = true;
      }
    } else if (kind && *kind == "settings") {
      if (key == settings_key() && local) {
        if (auto s = take_item<SettingsItem>(data, *local, take_settings(local), out.skipped)) {
          settings = std::move(*s);
          usable = true;
        }
      }
    } else if (kind && *kind == "policies") {
      if (key == policies_key() && local) {
        if (auto p = take_item<model::Policies>(data, *local, take_policies, out.skipped)) {
          policies = std::move(*p);
          usable = true;
        }
      }
    }
    if (!usable) unusable.push_back(key);
  }

  for (const auto& ref : removals) {
    out.changes += ref.kind == ItemRef::Kind::provider ? remove_entities(config.providers, ref.id)
                                                       : remove_entities(config.routes, ref.id);
  }
  // A provider or route beyond the limits stays out, as an unusable item does: stored, it would
  // refuse every later edit of the list. One taken in with a member left out may equal what the
  // device holds already.
  for (auto& [key, p] : providers) {
    auto it = std::find_if(config.providers.begin(), config.providers.end(),
                           [&id = p.id](const auto& x) { return x.id == id; });
    if (it != config.providers.end() && *it == p) continue;
    if (it == config.providers.end() && config.providers.size() >= model::kMaxProviders) {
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
    auto it = std::find_if(config.routes.begin(), config.routes.end(),
                           [&](const auto& x) { return x.id == cleaned->id; });
    if (it != config.routes.end() && *it == *cleaned) continue;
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
  if (policies && *policies != config.policies) {
    config.policies = std::move(*policies);
    ++out.changes;
  }
  for (const auto& key : unusable) out.removed += rep.entries.erase(key);
  return out;
}

}  // namespace engine::account
