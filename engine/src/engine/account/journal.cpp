#include "engine/account/journal.hpp"

#include "codec/codec.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace engine::account {

namespace {

using replica::kNever;

constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();

std::int64_t stamp_after(std::int64_t t) { return t == kLatest ? kLatest : t + 1; }

std::string_view item_kind(const boost::json::value& item) {
  const auto* o = item.if_object();
  const auto* t = o ? o->if_contains("type") : nullptr;
  return t && t->is_string() ? std::string_view(t->get_string()) : std::string_view();
}

bool same_value(const boost::json::value* a, const boost::json::value* b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

// The members in which two versions of an item differ, absent ones included.
std::vector<std::string> changed_members(const boost::json::value& before,
                                         const boost::json::value& after_item) {
  std::set<std::string> names;
  for (const auto& [name, v] : replica::members_of(before)) names.insert(name);
  for (const auto& [name, v] : replica::members_of(after_item)) names.insert(name);
  std::vector<std::string> out;
  for (const auto& name : names)
    if (!same_value(replica::member_of(before, name), replica::member_of(after_item, name)))
      out.push_back(name);
  return out;
}

// Writes edits into the journal, and into the replica once the device has met its account.
struct Recorder {
  Journal& journal;
  replica::Replica& rep;
  bool met;
  std::int64_t now;
  std::vector<Provisional>* provisional = nullptr;
  bool any = false;

  // The latest stamp of the key on this device.
  std::int64_t last_for(const std::string& key) const {
    std::int64_t last = kNever;
    if (auto it = rep.entries.find(key); met && it != rep.entries.end())
      last = it->second.edited_at;
    if (auto it = journal.find(key); it != journal.end()) last = std::max(last, it->second.last());
    return last;
  }
  // The account's clock, and always above every earlier stamp of the key on this device.
  static std::int64_t stamp_over(std::int64_t last, std::int64_t now) {
    return last == kNever ? std::max<std::int64_t>(now, 0) : std::max(now, stamp_after(last));
  }
  void taken(const std::string& key, const std::string& member, std::int64_t stamp,
             std::int64_t last) {
    if (!provisional) return;
    std::int64_t floor = last == kNever ? std::int64_t{0} : stamp_after(last);
    // An earlier stamp of the key that is itself still provisional moves too, so it is no floor:
    // what the key held before the first of them is.
    for (const auto& p : *provisional)
      if (p.key == key) floor = std::min(floor, p.floor);
    provisional->push_back(Provisional{key, member, stamp, floor, 0});
  }

  // `members` of `item` changed; `whole`: the item is new to the account as it stands here.
  void edit(const std::string& key, const boost::json::value& item,
            const std::vector<std::string>& members, bool whole) {
    const std::int64_t last = last_for(key);
    const std::int64_t stamp = stamp_over(last, now);
    JournalEntry& j = journal[key];
    j.removed.reset();
    any = true;
    auto it = rep.entries.find(key);
    if (met && !whole && it != rep.entries.end() && it->second.live()) {
      replica::Entry& e = it->second;
      e.fill_stamps();
      for (const auto& m : members) {
        replica::set_member(*e.data, m, replica::member_of(item, m));
        e.stamps[m] = stamp;
        j.members[m] = stamp;
        taken(key, m, stamp, last);
      }
      e.edited_at = std::max(e.edited_at, stamp);
      return;
    }
    if (!met && !whole) {
      for (const auto& m : members) {
        j.members[m] = stamp;
        taken(key, m, stamp, last);
      }
      return;
    }
    // The whole item is this edit, the members it leaves absent too.
    replica::Entry e{stamp, false, item, {}};
    for (const auto& name : understood_members(item_kind(item))) e.stamps[name] = stamp;
    e.fill_stamps();
    for (const auto& [name, at] : e.stamps) {
      j.members[name] = stamp;
      taken(key, name, stamp, last);
    }
    if (met) rep.entries.insert_or_assign(key, std::move(e));
  }

  void remove(const std::string& key) {
    const std::int64_t last = last_for(key);
    const std::int64_t stamp = stamp_over(last, now);
    any = true;
    if (met) {
      auto it = rep.entries.find(key);
      // Never synced (too large), or removed already: the account has nothing to learn.
      if (it == rep.entries.end() || it->second.deleted) {
        journal.erase(key);
        return;
      }
      it->second = replica::Entry{stamp, true, std::nullopt, {}};
    }
    journal[key] = JournalEntry{{}, stamp};
    taken(key, {}, stamp, last);
  }
};

template <class T>
std::map<std::string_view, const T*> by_id(const std::vector<T>& list) {
  // The last one of an id is the one that syncs, as in the snapshot.
  std::map<std::string_view, const T*> out;
  for (const auto& x : list) out[x.id] = &x;
  return out;
}

template <class T, class ItemOf>
void record_list(Recorder& rec, const std::vector<T>& before, const std::vector<T>& after_list,
                 std::string_view prefix, ItemOf item_of) {
  const auto was = by_id(before);
  const auto now = by_id(after_list);
  std::set<std::string_view> ids;
  for (const auto& [id, x] : was) ids.insert(id);
  for (const auto& [id, x] : now) ids.insert(id);
  for (const auto id : ids) {
    const auto b = was.find(id);
    const auto a = now.find(id);
    const T* old = b == was.end() ? nullptr : b->second;
    const T* fresh = a == now.end() ? nullptr : a->second;
    if (old && fresh && *old == *fresh) continue;
    const std::string key = item_key(std::string(prefix) + std::string(id));
    if (!fresh) {
      rec.remove(key);
      continue;
    }
    const boost::json::value item = item_of(*fresh);
    if (oversize(item)) continue;
    const boost::json::value previous = old ? item_of(*old) : boost::json::value();
    if (!old || oversize(previous)) {
      rec.edit(key, item, {}, true);
      continue;
    }
    if (auto members = changed_members(previous, item); !members.empty())
      rec.edit(key, item, members, false);
  }
}

template <class T>
std::vector<std::string> id_list(const std::vector<T>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& x : list) out.push_back(x.id);
  return out;
}

// The orders of the replica's settings item, when it has a readable one.
std::optional<SettingsItem> synced_settings(const replica::Replica& rep) {
  const auto it = rep.entries.find(settings_key());
  if (it == rep.entries.end() || !it->second.live()) return std::nullopt;
  auto item = SettingsItem::from_value(*it->second.data);
  if (!item) return std::nullopt;
  return std::move(item).value();
}

}  // namespace

bool record_edits(Journal& journal, replica::Replica& rep, bool met, std::string_view email,
                  const model::Config& before, const model::Config& after_config, std::int64_t now,
                  std::vector<Provisional>* provisional) {
  Recorder rec{journal, rep, met, now, provisional};
  // Before the device has met its account only the names of the changed members are kept, so
  // the secrets need no sealing to be compared.
  const std::string_view seal = met ? email : std::string_view();
  record_list(rec, before.providers, after_config.providers,
              "provider:", [&](const model::Provider& p) { return provider_item(p, seal); });
  record_list(rec, before.routes, after_config.routes,
              "route:", [](const model::Route& r) { return route_item(r); });

  const bool settings_moved = model::SyncedSettings::of(before.settings) !=
                                  model::SyncedSettings::of(after_config.settings) ||
                              id_list(before.providers) != id_list(after_config.providers) ||
                              id_list(before.routes) != id_list(after_config.routes);
  if (settings_moved) {
    boost::json::value previous = settings_item(before, seal);
    boost::json::value item = settings_item(after_config, seal);
    const auto members = changed_members(previous, item);
    if (met) {
      if (auto synced = synced_settings(rep)) {
        const boost::json::value providers = codec::to_value(merged_order(
            id_list(after_config.providers), synced->provider_order, rep, "provider:"));
        const boost::json::value routes = codec::to_value(
            merged_order(id_list(after_config.routes), synced->route_order, rep, "route:"));
        replica::set_member(item, "provider_order", &providers);
        replica::set_member(item, "route_order", &routes);
      }
    }
    if (!members.empty()) rec.edit(settings_key(), item, members, false);
  }

  if (before.policies != after_config.policies) {
    const boost::json::value previous = policies_item(before.policies, seal);
    const boost::json::value item = policies_item(after_config.policies, seal);
    if (auto members = changed_members(previous, item); !members.empty())
      rec.edit(policies_key(), item, members, false);
  }
  return rec.any;
}

void acknowledge(Journal& journal, const std::vector<replica::WireItem>& sent) {
  for (const auto& item : sent) {
    const auto it = journal.find(item.key);
    if (it == journal.end()) continue;
    JournalEntry& j = it->second;
    if (item.deleted) {
      if (j.removed && item.edited_at >= *j.removed) j.removed.reset();
    } else if (item.data) {
      const replica::Entry carried{item.edited_at, false, item.data, item.stamps};
      std::erase_if(j.members,
                    [&](const auto& kv) { return carried.stamp(kv.first) >= kv.second; });
    }
    if (j.empty()) journal.erase(it);
  }
}

void absorbed(Journal& journal, const std::vector<std::string>& keys,
              const replica::KeptByKey& kept, const replica::Replica& rep) {
  for (const auto& key : keys) {
    const auto k = kept.find(key);
    const auto e = rep.entries.find(key);
    if (k == kept.end() || e == rep.entries.end()) {
      journal.erase(key);
      continue;
    }
    if (k->second.removal) {
      journal[key] = JournalEntry{{}, e->second.edited_at};
      continue;
    }
    JournalEntry fresh;
    for (const auto& m : k->second.members) fresh.members[m] = e->second.stamp(m);
    journal[key] = std::move(fresh);
  }
}

void settle(Journal& journal, const replica::Replica& rep) {
  for (auto it = journal.begin(); it != journal.end();) {
    const auto e = rep.entries.find(it->first);
    if (e == rep.entries.end()) {
      it = journal.erase(it);
      continue;
    }
    if (e->second.deleted) it->second.members.clear();
    if (e->second.live()) it->second.removed.reset();
    it = it->second.empty() ? journal.erase(it) : std::next(it);
  }
}

namespace {

// A parked journal's edits of an item the account holds live after the meeting: each member
// later than the account's and than this device's own journal takes its parked value, a removal
// later than the whole item removes it; an item the parked journal added whole and nobody holds
// comes back.
void unpark(Journal& journal, replica::Replica& rep, const Snapshot& local,
            const std::set<std::string>& written, const Parked& parked) {
  for (const auto& [key, edits] : parked.edits) {
    if (written.contains(key)) continue;  // this device's own item goes up as it stands
    const auto v = parked.values.find(key);
    const replica::Entry* value = v == parked.values.end() ? nullptr : &v->second;
    auto e = rep.entries.find(key);
    JournalEntry& j = journal[key];
    const std::int64_t mine = j.last();
    if (e != rep.entries.end() && e->second.live()) {
      replica::Entry& entry = e->second;
      entry.fill_stamps();
      if (edits.removed && *edits.removed > entry.edited_at && *edits.removed > mine) {
        entry = replica::Entry{*edits.removed, true, std::nullopt, {}};
        j = JournalEntry{{}, *edits.removed};
        continue;
      }
      if (!value || !value->live()) continue;
      const std::int64_t theirs = entry.edited_at;
      std::int64_t top = kNever;
      for (const auto& [m, at] : edits.members) {
        if (at <= entry.stamp(m)) continue;
        if (auto own = j.members.find(m); own != j.members.end() && own->second >= at) continue;
        replica::set_member(*entry.data, m, replica::member_of(*value->data, m));
        entry.stamps[m] = at;
        j.members[m] = at;
        top = std::max(top, at);
      }
      if (top != kNever) entry.edited_at = std::max(stamp_after(theirs), top);
    } else if (!local.items.contains(key) && value && value->live() && !edits.removed) {
      const auto& names = understood_members(item_kind(*value->data));
      const bool whole = !names.empty() && std::all_of(names.begin(), names.end(), [&](auto& n) {
        return edits.members.contains(n);
      });
      const bool later = e == rep.entries.end() || value->edited_at > e->second.edited_at;
      if (whole && later) {
        rep.entries.insert_or_assign(key, *value);
        j = JournalEntry{edits.members, std::nullopt};
      }
    }
    if (j.empty()) journal.erase(key);
  }
}

}  // namespace

void meet(Journal& journal, replica::Replica& rep, const Snapshot& local,
          const std::set<std::string>& written, const Parked* parked) {
  for (const auto& key : written) {
    auto e = rep.entries.find(key);
    if (e == rep.entries.end() || !e->second.live()) continue;
    replica::Entry& entry = e->second;
    entry.stamps.clear();
    for (const auto& name : understood_members(item_kind(*entry.data)))
      entry.stamps[name] = entry.edited_at;
    entry.fill_stamps();
    JournalEntry& j = journal[key];
    for (const auto& [m, at] : j.members) {
      if (!entry.stamps.contains(m)) continue;
      entry.stamps[m] = at;
      entry.edited_at = std::max(entry.edited_at, at);
    }
    j = JournalEntry{entry.stamps, std::nullopt};
  }
  for (auto it = journal.begin(); it != journal.end();) {
    const std::string& key = it->first;
    JournalEntry& j = it->second;
    if (written.contains(key)) {
      ++it;
      continue;
    }
    auto e = rep.entries.find(key);
    const auto mine = local.items.find(key);
    if (mine == local.items.end()) {
      // Not on this device: a removal later than the account's item keeps it removed.
      j.members.clear();
      if (j.removed && e != rep.entries.end() && e->second.live() &&
          *j.removed > e->second.edited_at) {
        e->second = replica::Entry{*j.removed, true, std::nullopt, {}};
      } else {
        j.removed.reset();
      }
    } else if (e != rep.entries.end() && e->second.live()) {
      replica::Entry& entry = e->second;
      entry.fill_stamps();
      j.removed.reset();
      const std::int64_t theirs = entry.edited_at;
      std::int64_t top = kNever;
      for (auto m = j.members.begin(); m != j.members.end();) {
        if (m->second <= entry.stamp(m->first)) {
          m = j.members.erase(m);
          continue;
        }
        replica::set_member(*entry.data, m->first, replica::member_of(mine->second, m->first));
        entry.stamps[m->first] = m->second;
        top = std::max(top, m->second);
        ++m;
      }
      // No later than its latest member, but later than the account's copy it must replace.
      if (top != kNever) entry.edited_at = std::max(stamp_after(theirs), top);
    } else {
      j = JournalEntry{};
    }
    it = j.empty() ? journal.erase(it) : std::next(it);
  }
  if (parked) unpark(journal, rep, local, written, *parked);
}

bool keep_their_order(Journal& journal, replica::Replica& rep, const boost::json::value& theirs,
                      const replica::Kept& kept) {
  auto mine = synced_settings(rep);
  auto account = SettingsItem::from_value(theirs);
  if (!mine || !account) return false;
  replica::Entry& entry = rep.entries.at(settings_key());
  entry.fill_stamps();
  bool changed = false;
  const auto keep = [&](const char* member, const std::vector<std::string>& ours,
                        const std::vector<std::string>& others, std::string_view prefix) {
    if (std::find(kept.members.begin(), kept.members.end(), member) == kept.members.end()) return;
    const auto merged = merged_order(ours, others, rep, prefix);
    if (merged == ours) return;
    const boost::json::value v = codec::to_value(merged);
    replica::set_member(*entry.data, member, &v);
    // The order that won, completed: no new edit, so it keeps the stamp it won with.
    journal[settings_key()].members[member] = entry.stamp(member);
    changed = true;
  };
  keep("provider_order", mine->provider_order, account->provider_order, "provider:");
  keep("route_order", mine->route_order, account->route_order, "route:");
  return changed;
}

bool complete_orders(const replica::Replica& rep, model::Config& config) {
  auto synced = synced_settings(rep);
  if (!synced) return false;
  // Ids missing from the order take their places after every listed one, in the order they were
  // created (the stamp of their id), which every device sees alike; then those that do not sync.
  const auto completed = [&](const std::vector<std::string>& ids,
                             const std::vector<std::string>& order,
                             std::string_view prefix) -> std::optional<std::vector<std::string>> {
    const std::set<std::string_view> listed(order.begin(), order.end());
    const auto created = [&](const std::string& id) {
      const auto e = rep.entries.find(item_key(std::string(prefix) + id));
      return e == rep.entries.end() || !e->second.live() ? kNever : e->second.stamp("id");
    };
    bool missing = false;
    std::vector<std::string> local;
    std::vector<std::string> unlisted;
    for (const auto& id : ids) {
      if (listed.contains(id)) {
        local.push_back(id);
        continue;
      }
      unlisted.push_back(id);
      missing = missing || created(id) != kNever;
    }
    if (!missing) return std::nullopt;
    const auto key = [&](const std::string& id) {
      const std::int64_t at = created(id);
      return at == kNever ? std::numeric_limits<std::int64_t>::max() : at;
    };
    std::stable_sort(unlisted.begin(), unlisted.end(), [&](const auto& x, const auto& y) {
      // Created together (one import): by id, so that every device puts them alike.
      return key(x) < key(y) ||
             (key(x) == key(y) && key(x) != std::numeric_limits<std::int64_t>::max() && x < y);
    });
    local.insert(local.end(), unlisted.begin(), unlisted.end());
    return local;
  };
  bool changed = false;
  if (auto order = completed(id_list(config.providers), synced->provider_order, "provider:")) {
    const auto was = id_list(config.providers);
    apply_order(config.providers, *order);
    changed = changed || id_list(config.providers) != was;
  }
  if (auto order = completed(id_list(config.routes), synced->route_order, "route:")) {
    const auto was = id_list(config.routes);
    apply_order(config.routes, *order);
    changed = changed || id_list(config.routes) != was;
  }
  return changed;
}

void restore(Journal& journal, replica::Replica& rep, const model::Config& config,
             std::string_view email) {
  if (journal.empty()) return;
  const Snapshot local = snapshot(config, email);
  for (auto it = journal.begin(); it != journal.end();) {
    JournalEntry& j = it->second;
    auto e = rep.entries.find(it->first);
    const auto mine = local.items.find(it->first);
    const bool live = e != rep.entries.end() && e->second.live();
    if (j.removed && live && e->second.edited_at < *j.removed) {
      if (mine == local.items.end())
        e->second = replica::Entry{*j.removed, true, std::nullopt, {}};
      else
        j.removed.reset();
    }
    for (auto m = j.members.begin(); m != j.members.end();) {
      if (live && e->second.live() && e->second.stamp(m->first) >= m->second) {
        ++m;
        continue;
      }
      const auto* value =
          mine == local.items.end() ? nullptr : replica::member_of(mine->second, m->first);
      if (!live || !e->second.live() || mine == local.items.end() ||
          same_value(value, replica::member_of(*e->second.data, m->first))) {
        m = j.members.erase(m);
        continue;
      }
      replica::Entry& entry = e->second;
      entry.fill_stamps();
      replica::set_member(*entry.data, m->first, value);
      entry.stamps[m->first] = m->second;
      entry.edited_at = std::max(entry.edited_at, m->second);
      ++m;
    }
    it = j.empty() ? journal.erase(it) : std::next(it);
  }
}

bool record_outside_edits(Journal& journal, replica::Replica& rep, std::string_view email,
                          const model::Config& config, std::int64_t now,
                          std::vector<Provisional>* provisional) {
  // What the replica makes of this configuration, as a round's apply would: the difference from
  // it is what was changed outside.
  model::Config expected = config;
  replica::Replica copy = rep;
  (void)apply_replica(copy, expected, snapshot(expected, email), email);
  (void)complete_orders(copy, expected);
  return record_edits(journal, rep, true, email, expected, config, now, provisional);
}

void rebase(std::vector<Provisional>& provisional, Journal& journal, replica::Replica& rep,
            std::map<std::string, Parked>& parked, std::int64_t service, std::int64_t mono) {
  const auto move = [](std::int64_t& at, std::int64_t from, std::int64_t to) {
    if (at != from) return false;
    at = to;
    return true;
  };
  for (const auto& p : provisional) {
    std::int64_t to = p.mono <= mono ? service - (mono - p.mono) : service;
    to = std::max(to, p.floor);
    if (to == p.stamp) continue;
    const auto in_journal = [&](Journal& j) {
      const auto it = j.find(p.key);
      if (it == j.end()) return;
      if (p.member.empty()) {
        if (it->second.removed) move(*it->second.removed, p.stamp, to);
      } else if (auto m = it->second.members.find(p.member); m != it->second.members.end()) {
        move(m->second, p.stamp, to);
      }
    };
    in_journal(journal);
    for (auto& [email, other] : parked) in_journal(other.edits);
    const auto e = rep.entries.find(p.key);
    if (e == rep.entries.end()) continue;
    replica::Entry& entry = e->second;
    if (p.member.empty()) {
      if (entry.deleted) move(entry.edited_at, p.stamp, to);
      continue;
    }
    const auto m = entry.stamps.find(p.member);
    if (m == entry.stamps.end() || !move(m->second, p.stamp, to)) continue;
    if (entry.edited_at == p.stamp || entry.edited_at < to) {
      std::int64_t top = to;
      for (const auto& [name, at] : entry.stamps) top = std::max(top, at);
      entry.edited_at = top;
    }
  }
  provisional.clear();
}

void park(Parked& into, const Journal& journal, const replica::Replica& rep, bool met,
          const model::Config& config, std::string_view email) {
  const Snapshot local = met ? Snapshot{} : snapshot(config, email);
  for (const auto& [key, edits] : journal) {
    // The values the edits were made with: the replica's entry once met, else the configuration's
    // item as it stands (a removal has none).
    std::optional<replica::Entry> value;
    if (met) {
      if (auto e = rep.entries.find(key); e != rep.entries.end()) value = e->second;
    } else if (auto item = local.items.find(key); item != local.items.end()) {
      value = replica::Entry{edits.last(), false, item->second, {}};
    }
    JournalEntry& j = into.edits[key];
    if (edits.removed && *edits.removed > j.last()) {
      j = JournalEntry{{}, edits.removed};
      into.values.erase(key);
      continue;
    }
    if (edits.members.empty() || !value || !value->live()) continue;
    replica::Entry& kept = into.values.try_emplace(key, *value).first->second;
    if (!kept.live()) kept = *value;
    for (const auto& [m, at] : edits.members) {
      if (auto old = j.members.find(m); old != j.members.end() && old->second >= at) continue;
      replica::set_member(*kept.data, m, replica::member_of(*value->data, m));
      j.members[m] = at;
      j.removed.reset();
    }
  }
  std::erase_if(into.edits, [](const auto& kv) { return kv.second.empty(); });
  std::erase_if(into.values, [&](const auto& kv) { return !into.edits.contains(kv.first); });
}

std::optional<std::string> check(const Journal& journal, const replica::Replica& rep) {
  for (const auto& [key, j] : journal) {
    const auto e = rep.entries.find(key);
    if (j.removed &&
        (e == rep.entries.end() || !e->second.deleted || e->second.edited_at < *j.removed))
      return "a journaled removal of " + key + " is not a tombstone as late in the replica";
    for (const auto& [m, at] : j.members) {
      if (e == rep.entries.end() || !e->second.live())
        return "a journaled member " + m + " of " + key + " has no live entry in the replica";
      if (e->second.stamp(m) < at)
        return "the replica holds the member " + m + " of " + key + " earlier than the journal";
    }
    // What goes up must replace the account's copy at a service that keeps the later item.
    if (e != rep.entries.end())
      for (const auto& [m, at] : e->second.stamps)
        if (at > e->second.edited_at)
          return "the member " + m + " of " + key + " is later than its entry";
  }
  return std::nullopt;
}

bool upgrade(replica::Replica& rep) {
  bool any = false;
  for (auto& [key, e] : rep.entries) {
    if (!e.live() || !e.stamps.empty()) continue;
    const auto& names = understood_members(item_kind(*e.data));
    if (names.empty()) continue;
    for (const auto& name : names) e.stamps[name] = e.edited_at;
    e.fill_stamps();
    any = true;
  }
  return any;
}

void prune(Journal& journal, std::int64_t now) {
  const std::int64_t cutoff =
      now < std::numeric_limits<std::int64_t>::min() + replica::kTombstoneLifeMs
          ? std::numeric_limits<std::int64_t>::min()
          : now - replica::kTombstoneLifeMs;
  std::erase_if(journal, [&](const auto& kv) {
    return kv.second.members.empty() && kv.second.removed && *kv.second.removed < cutoff;
  });
}

}  // namespace engine::account
