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

// The latest stamp of a mark of an item: its members', or its removal's.
std::int64_t latest_mark(const Marks& marks, const replica::Entry& e) {
  std::int64_t out = marks.removal ? e.edited_at : kNever;
  for (const auto& [name, m] : marks.members) out = std::max(out, e.stamp(name));
  return out;
}

// An entry that holds the whole of `item`, every member it reads (absent or not) stamped `at`.
replica::Entry whole_entry(const boost::json::value& item, std::int64_t at) {
  replica::Entry e{at, false, item, {}};
  for (const auto& name : understood_members(item_kind(item))) e.stamps[name] = at;
  e.fill_stamps();
  return e;
}

// Writes edits into a ledger: into the account's items once met, else into its own entries.
struct Recorder {
  Ledger& ledger;
  bool met;
  const Stamping& at;
  const std::map<std::string, Ledger>* parked;
  const std::map<std::string, std::int64_t>* known;
  bool any = false;

  // The latest stamps of the key on this device: its entry's (the account's items once met, this
  // device's edits before), and the edits kept for accounts not signed in; and the latest of them
  // that no first reply will move, which a provisional stamp may not be re-based below. A removal
  // the service holds stamped far ahead is another device's broken clock, not an edit this one
  // must follow (members stamped so were taken in as never edited); nor is one this device set
  // above such a copy and parked: the item's own time alone goes above it, so that an edit made
  // since still beats that removal without every later stamp of the item following it days ahead.
  struct Last {
    std::int64_t all = kNever;
    std::int64_t fixed = kNever;
    std::int64_t removed_ahead = kNever;
    void take(std::int64_t t, const Provisional* provisional) {
      all = std::max(all, t);
      if (!provisional) {
        fixed = std::max(fixed, t);
      } else if (provisional->floor > kNever) {
        // A provisional stamp that replaced a fixed one keeps that one's floor: an edit over it
        // is later than the stamp it replaced, whatever the first reply moves.
        fixed = std::max(fixed, provisional->floor - 1);
      }
    }
  };
  static void take_ledger(Last& last, const Ledger& l, const std::string& key, bool far) {
    const auto e = l.replica.entries.find(key);
    if (e == l.replica.entries.end()) return;
    const auto j = l.journal.find(key);
    const auto provisional = [&](const std::string& name) -> const Provisional* {
      const Mark* m = j == l.journal.end() ? nullptr : j->second.find(name);
      return m && m->provisional ? &*m->provisional : nullptr;
    };
    const replica::Entry& entry = e->second;
    if (entry.live() && !entry.stamps.empty()) {
      for (const auto& [name, t] : entry.stamps) last.take(t, provisional(name));
    } else if (!far) {
      last.take(entry.edited_at, entry.deleted ? provisional({}) : nullptr);
    } else {
      last.removed_ahead = std::max(last.removed_ahead, entry.edited_at);
    }
  }
  bool far_ahead(const Ledger& l, const std::string& key, bool removals_only) const {
    const auto e = l.replica.entries.find(key);
    return e != l.replica.entries.end() && (!removals_only || e->second.deleted) &&
           at.now <= kLatest - kFarAheadMs && e->second.edited_at > at.now + kFarAheadMs;
  }
  Last last_for(const std::string& key) const {
    Last last;
    take_ledger(last, ledger, key, far_ahead(ledger, key, false));
    // What this device edited of the item for an account not signed in meets this edit when that
    // account is signed in again.
    if (parked)
      for (const auto& [account, p] : *parked) take_ledger(last, p, key, far_ahead(p, key, true));
    // What this device held of the item from an account it left: an edit made since replaces it.
    if (known)
      if (const auto k = known->find(key); k != known->end()) last.take(k->second, nullptr);
    return last;
  }
  // The account's clock, and always above every earlier stamp of the key on this device.
  std::int64_t stamp_over(std::int64_t last) const {
    return last == kNever ? std::max<std::int64_t>(at.now, 0) : std::max(at.now, stamp_after(last));
  }
  // The time of an item edited at `t`: above a removal of it stamped far ahead as well.
  static std::int64_t item_time(std::int64_t t, const Last& last) {
    return last.removed_ahead == kNever ? t : std::max(t, stamp_after(last.removed_ahead));
  }
  // A mark taken at `stamp`: unsent, and provisional while the run has not heard the service's
  // time.
  Mark taken(std::int64_t stamp, const Last& last) const {
    Mark m;
    if (!at.provisional) return m;
    // Earlier stamps of the key that are themselves provisional move too, so they are no floor.
    const std::int64_t floor = last.fixed == kNever ? std::int64_t{0} : stamp_after(last.fixed);
    m.provisional = Provisional{std::min(floor, stamp), at.mono, at.boot, std::nullopt};
    if (stamp > at.now) m.provisional->wall = at.now;
    return m;
  }

  // `members` of `item` changed; `whole`: the item is new where this ledger stands.
  void edit(const std::string& key, const boost::json::value& item,
            const std::vector<std::string>& members, bool whole) {
    const Last last = last_for(key);
    const std::int64_t stamp = stamp_over(last.all);
    Marks& j = ledger.journal[key];
    j.removal.reset();
    any = true;
    auto it = ledger.replica.entries.find(key);
    if (!whole && it != ledger.replica.entries.end() && it->second.live()) {
      replica::Entry& e = it->second;
      e.fill_stamps();
      for (const auto& m : members) {
        replica::set_member(*e.data, m, replica::member_of(item, m));
        e.stamps[m] = stamp;
        j.members[m] = taken(stamp, last);
      }
      // Later than the copy it replaces, even one a broken clock stamped ahead.
      e.edited_at = item_time(std::max(stamp, stamp_after(e.edited_at)), last);
      return;
    }
    if (!whole && !met) {
      // The first edit of the item here: the other members are as the configuration holds them,
      // at no time at all.
      replica::Entry e = whole_entry(item, 0);
      for (const auto& m : members) {
        e.stamps[m] = stamp;
        j.members[m] = taken(stamp, last);
      }
      e.edited_at = item_time(stamp, last);
      ledger.replica.entries.insert_or_assign(key, std::move(e));
      return;
    }
    // The whole item is this edit, the members it leaves absent too.
    replica::Entry e = whole_entry(item, stamp);
    if (it != ledger.replica.entries.end())
      e.edited_at = std::max(stamp, stamp_after(it->second.edited_at));
    e.edited_at = item_time(e.edited_at, last);
    j.members.clear();
    for (const auto& [name, t] : e.stamps) j.members[name] = taken(stamp, last);
    ledger.replica.entries.insert_or_assign(key, std::move(e));
  }

  void remove(const std::string& key) {
    const Last last = last_for(key);
    const std::int64_t stamp = stamp_over(last.all);
    any = true;
    auto it = ledger.replica.entries.find(key);
    if (met && (it == ledger.replica.entries.end() || it->second.deleted)) {
      // Never synced (too large), or removed already: the account has nothing to learn.
      ledger.journal.erase(key);
      return;
    }
    const std::int64_t when = it == ledger.replica.entries.end()
                                  ? stamp
                                  : std::max(stamp, stamp_after(it->second.edited_at));
    ledger.replica.entries.insert_or_assign(key, replica::Entry{when, true, std::nullopt, {}});
    ledger.journal[key] = Marks{{}, taken(stamp, last)};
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

// What becomes of a mark the account holds exactly, the reply's service time being `time`.
bool confirmed(const Mark& m, std::int64_t time, std::int64_t confirm_ms) {
  // A write of another device that read the account before this one's went in may still undo it.
  return m.sent && time >= *m.sent && time - *m.sent >= confirm_ms;
}

}  // namespace

bool record_edits(Ledger& ledger, bool met, std::string_view email, const model::Config& before,
                  const model::Config& after_config, const Stamping& at,
                  const std::map<std::string, Ledger>* parked,
                  const std::map<std::string, std::int64_t>* known) {
  Recorder rec{ledger, met, at, parked, known};
  record_list(rec, before.providers, after_config.providers,
              "provider:", [&](const model::Provider& p) { return provider_item(p, email); });
  record_list(rec, before.routes, after_config.routes,
              "route:", [](const model::Route& r) { return route_item(r); });

  const bool settings_moved = model::SyncedSettings::of(before.settings) !=
                                  model::SyncedSettings::of(after_config.settings) ||
                              id_list(before.providers) != id_list(after_config.providers) ||
                              id_list(before.routes) != id_list(after_config.routes);
  if (settings_moved) {
    boost::json::value previous = settings_item(before, email);
    boost::json::value item = settings_item(after_config, email);
    const auto members = changed_members(previous, item);
    if (met) {
      if (auto synced = synced_settings(ledger.replica)) {
        const boost::json::value providers = codec::to_value(merged_order(
            id_list(after_config.providers), synced->provider_order, ledger.replica, "provider:"));
        const boost::json::value routes = codec::to_value(merged_order(
            id_list(after_config.routes), synced->route_order, ledger.replica, "route:"));
        replica::set_member(item, "provider_order", &providers);
        replica::set_member(item, "route_order", &routes);
      }
    }
    if (!members.empty()) rec.edit(settings_key(), item, members, false);
  }

  if (before.policies != after_config.policies) {
    const boost::json::value previous = policies_item(before.policies, email);
    const boost::json::value item = policies_item(after_config.policies, email);
    if (auto members = changed_members(previous, item); !members.empty())
      rec.edit(policies_key(), item, members, false);
  }
  return rec.any;
}

void mark_sent(Journal& journal, const std::vector<replica::WireItem>& items, std::int64_t at) {
  for (const auto& item : items) {
    const auto it = journal.find(item.key);
    if (it == journal.end()) continue;
    // The write carries the ledger's entry as it is: every mark on it.
    if (it->second.removal && !it->second.removal->sent) it->second.removal->sent = at;
    for (auto& [name, m] : it->second.members)
      if (!m.sent) m.sent = at;
  }
}

Before before_absorb(const Ledger& ledger) {
  Before out;
  for (const auto& [key, marks] : ledger.journal) {
    const auto e = ledger.replica.entries.find(key);
    if (e == ledger.replica.entries.end()) continue;
    auto& held = out.marks[key];
    for (const auto& [name, m] : marks.members) {
      const auto* v = e->second.data ? replica::member_of(*e->second.data, name) : nullptr;
      held[name] = Before::Held{e->second.stamp(name),
                                v ? std::optional<boost::json::value>(*v) : std::nullopt};
    }
    if (marks.removal) held[{}] = Before::Held{e->second.edited_at, std::nullopt};
  }
  return out;
}

void absorbed(Ledger& ledger, const Before& before, const std::vector<std::string>& keys,
              const replica::KeptByKey& kept, std::int64_t time, std::int64_t confirm_ms) {
  const std::set<std::string> received(keys.begin(), keys.end());
  Journal& journal = ledger.journal;
  // What won needs no mark to go up: a device's own value the account lost to a late write of
  // another device, say, which only the account's older copy shows.
  for (const auto& [key, k] : kept)
    if (received.contains(key)) journal[key];
  for (auto it = journal.begin(); it != journal.end();) {
    const std::string& key = it->first;
    Marks& marks = it->second;
    const auto e = ledger.replica.entries.find(key);
    if (!received.contains(key)) {
      // The account does not hold the item: whatever was sent of it did not stay.
      for (auto& [name, m] : marks.members) m.sent.reset();
      if (marks.removal) marks.removal->sent.reset();
      ++it;
      continue;
    }
    if (e == ledger.replica.entries.end()) {
      it = journal.erase(it);
      continue;
    }
    const replica::Entry& entry = e->second;
    const auto k = kept.find(key);
    if (k != kept.end() && k->second.removal) {
      // This device's removal stands against the account's item: it goes up again.
      marks.members.clear();
      if (!marks.removal) marks.removal = Mark{};
      marks.removal->sent.reset();
      ++it;
      continue;
    }
    const auto held = before.marks.find(key);
    const auto was = [&](const std::string& name) -> const Before::Held* {
      if (held == before.marks.end()) return nullptr;
      const auto h = held->second.find(name);
      return h == held->second.end() ? nullptr : &h->second;
    };
    std::set<std::string> ours;
    if (k != kept.end()) ours.insert(k->second.members.begin(), k->second.members.end());
    for (const auto& name : ours) marks.members[name].sent.reset();
    for (auto m = marks.members.begin(); m != marks.members.end();) {
      const Before::Held* h = was(m->first);
      if (ours.contains(m->first) || !h) {
        ++m;
        continue;
      }
      // The account holds another value for it (a later edit, or one of the same moment that
      // won): nothing of this mark is left to send.
      const auto* theirs = entry.live() ? replica::member_of(*entry.data, m->first) : nullptr;
      const bool same = entry.live() && entry.stamp(m->first) == h->at &&
                        same_value(theirs, h->value ? &*h->value : nullptr);
      m = !same || confirmed(m->second, time, confirm_ms) ? marks.members.erase(m) : std::next(m);
    }
    if (marks.removal) {
      const Before::Held* h = was({});
      const bool same = !h || (entry.deleted && entry.edited_at == h->at);
      if (!same || (h && confirmed(*marks.removal, time, confirm_ms))) marks.removal.reset();
    }
    it = marks.empty() ? journal.erase(it) : std::next(it);
  }
}

void settle(Ledger& ledger) {
  auto& entries = ledger.replica.entries;
  for (auto it = ledger.journal.begin(); it != ledger.journal.end();) {
    const auto e = entries.find(it->first);
    if (e == entries.end()) {
      it = ledger.journal.erase(it);
      continue;
    }
    Marks& marks = it->second;
    // A member's edit needs the value it made, a removal its tombstone: an entry a damaged file
    // left with no value at all holds neither.
    if (!e->second.live()) marks.members.clear();
    if (!e->second.deleted) marks.removal.reset();
    std::erase_if(marks.members,
                  [&](const auto& kv) { return e->second.stamp(kv.first) == kNever; });
    it = marks.empty() ? ledger.journal.erase(it) : std::next(it);
  }
}

void join(Ledger& into, const Ledger& from) {
  auto& entries = into.replica.entries;
  for (const auto& [key, fm] : from.journal) {
    const auto fe = from.replica.entries.find(key);
    if (fe == from.replica.entries.end()) continue;
    const replica::Entry& theirs = fe->second;
    const bool fresh = !into.journal.contains(key);
    Marks& im = into.journal[key];
    auto ie = entries.find(key);
    const std::int64_t latest = fresh || ie == entries.end() ? kNever : latest_mark(im, ie->second);
    if (fm.removal) {
      if (theirs.deleted && theirs.edited_at > latest) {
        entries.insert_or_assign(key, theirs);
        im = Marks{{}, fm.removal};
      }
    } else if (theirs.live()) {
      for (const auto& [name, mark] : fm.members) {
        const std::int64_t at = theirs.stamp(name);
        ie = entries.find(key);
        if (!fresh && ie != entries.end()) {
          // The item against a removal: by its own time, which an edit set above a removal
          // stamped far ahead where its members' stamps could not go.
          if (im.removal && ie->second.edited_at >= theirs.edited_at) continue;
          if (im.members.contains(name) && ie->second.stamp(name) >= at) continue;
        }
        if (ie == entries.end() || !ie->second.live()) {
          entries.insert_or_assign(key, theirs);
          im.removal.reset();
          im.members.clear();
        } else {
          replica::Entry& e = ie->second;
          e.fill_stamps();
          replica::set_member(*e.data, name, replica::member_of(*theirs.data, name));
          e.stamps[name] = at;
          e.edited_at = std::max(e.edited_at, at);
        }
        im.members[name] = mark;
      }
    }
    if (im.empty()) {
      into.journal.erase(key);
      if (fresh) entries.erase(key);
    }
  }
}

Ledger edits_of(const Ledger& met) {
  Ledger out;
  for (const auto& [key, marks] : met.journal) {
    const auto e = met.replica.entries.find(key);
    if (e == met.replica.entries.end()) continue;
    out.replica.entries.emplace(key, e->second);
    out.journal.emplace(key, marks);
  }
  return out;
}

Ledger sealed(const Ledger& plain, std::string_view email) {
  Ledger out;
  for (const auto& [key, marks] : plain.journal) {
    const auto e = plain.replica.entries.find(key);
    if (e == plain.replica.entries.end()) continue;
    replica::Entry entry = e->second;
    if (entry.live()) {
      auto item = sealed_item(*entry.data, email);
      if (!item) continue;
      entry.data = std::move(*item);
    }
    out.replica.entries.emplace(key, std::move(entry));
    out.journal.emplace(key, marks);
  }
  return out;
}

replica::Meeting meet(Ledger& own, replica::Replica rep, const Snapshot& local, std::int64_t now,
                      std::int64_t time, std::int64_t confirm_ms,
                      const std::map<std::string, std::int64_t>& known) {
  Journal out;
  // An item this device removed (signed in to the account before, or since) does not come back
  // from what the configuration still holds.
  replica::Items offered = local.items;
  for (const auto& [key, marks] : own.journal)
    if (marks.removal) offered.erase(key);
  // Nor does a copy the account removed later than this device's latest edit of it, or, with no
  // edit of it here, later than the latest of it this device knew: the removal replaced it. A copy
  // this device knows nothing of the age of (it never held it from an account, or lost its sync
  // file) comes back.
  for (auto it = offered.begin(); it != offered.end();) {
    const auto e = rep.entries.find(it->first);
    bool stale = false;
    if (e != rep.entries.end() && e->second.deleted) {
      const std::int64_t removed = e->second.edited_at;
      const auto marks = own.journal.find(it->first);
      const auto mine = own.replica.entries.find(it->first);
      const auto k = known.find(it->first);
      if (marks != own.journal.end() && mine != own.replica.entries.end())
        stale = latest_mark(marks->second, mine->second) < removed;
      else if (k != known.end())
        stale = k->second < removed;
    }
    it = stale ? offered.erase(it) : std::next(it);
  }
  std::set<std::string> written;
  std::map<std::string, std::int64_t> tombstones;
  for (const auto& [key, value] : offered) {
    const auto it = rep.entries.find(key);
    if (it == rep.entries.end() || !it->second.live()) written.insert(key);
    if (it != rep.entries.end() && it->second.deleted) tombstones[key] = it->second.edited_at;
  }
  replica::Meeting meeting = rep.meet(offered, now).second;

  const auto own_entry = [&](const std::string& key) -> const replica::Entry* {
    const auto e = own.replica.entries.find(key);
    return e == own.replica.entries.end() ? nullptr : &e->second;
  };

  // This device's items the account lacked: they go up whole.
  for (const auto& key : written) {
    auto e = rep.entries.find(key);
    if (e == rep.entries.end() || !e->second.live()) continue;
    replica::Entry& entry = e->second;
    const auto marked = own.journal.find(key);
    const replica::Entry* mine = own_entry(key);
    entry.stamps.clear();
    // Members this device knows no edit of carry no time: any edit made anywhere beats them.
    for (const auto& name : understood_members(item_kind(*entry.data))) entry.stamps[name] = 0;
    for (const auto& [name, v] : replica::members_of(*entry.data))
      entry.stamps.try_emplace(name, 0);
    std::int64_t top = 0;
    Marks& j = out[key];
    if (marked != own.journal.end() && mine && mine->live())
      for (const auto& [m, mark] : marked->second.members) {
        if (!entry.stamps.contains(m)) continue;
        // The value the edit was made with.
        replica::set_member(*entry.data, m, replica::member_of(*mine->data, m));
        const std::int64_t at = mine->stamp(m);
        entry.stamps[m] = at;
        top = std::max(top, at);
        j.members[m].provisional = mark.provisional;
      }
    // Later than the removal it undoes, which a service that keeps the later item holds.
    entry.edited_at = top;
    if (auto t = tombstones.find(key); t != tombstones.end())
      entry.edited_at = std::max(top, stamp_after(t->second));
    for (const auto& [m, at] : entry.stamps) j.members.try_emplace(m);
  }

  for (const auto& [key, marks] : own.journal) {
    if (written.contains(key)) continue;
    const replica::Entry* mine = own_entry(key);
    if (!mine) continue;
    auto e = rep.entries.find(key);
    const bool live = e != rep.entries.end() && e->second.live();
    Marks j;
    if (live) {
      replica::Entry& entry = e->second;
      entry.fill_stamps();
      if (marks.removal) {
        // A removal later than every member of the account's item removes it.
        std::int64_t theirs = kNever;
        for (const auto& [m, at] : entry.stamps) theirs = std::max(theirs, at);
        if (mine->edited_at > theirs) {
          entry = replica::Entry{
              std::max(mine->edited_at, stamp_after(entry.edited_at)), true, std::nullopt, {}};
          j.removal = Mark{std::nullopt, marks.removal->provisional};
        }
      } else if (mine->live()) {
        const std::int64_t theirs = entry.edited_at;
        std::int64_t top = kNever;
        for (const auto& [m, mark] : marks.members) {
          const std::int64_t held = entry.stamp(m);
          const std::int64_t at = mine->stamp(m);
          if (at < held) continue;
          const auto* value = replica::member_of(*mine->data, m);
          const auto* account = replica::member_of(*entry.data, m);
          if (at == held) {
            if (same_value(value, account)) {
              // The account holds exactly this mark: it went up before a sign-out.
              if (!confirmed(mark, time, confirm_ms)) j.members[m] = Mark{mark.sent, std::nullopt};
              continue;
            }
            // Another device's edit of the same moment: the larger value wins, as every device
            // decides.
            if (!replica::larger(value, account)) continue;
          }
          replica::set_member(*entry.data, m, value);
          entry.stamps[m] = at;
          j.members[m] = Mark{std::nullopt, mark.provisional};
          top = std::max(top, at);
        }
        // No later than its latest member, but later than the account's copy it must replace.
        if (top != kNever) entry.edited_at = std::max(stamp_after(theirs), top);
      }
    } else if (marks.removal) {
      // Removed here, and not held by the account; or removed there too, earlier: this removal
      // is then the later one and goes up, as it may be all that stands above an edit another
      // device made between the two.
      const replica::Entry removal{mine->edited_at, true, std::nullopt, {}};
      if (e == rep.entries.end())
        e = rep.entries.emplace(key, removal).first;
      else if (e->second.deleted && e->second.edited_at < mine->edited_at)
        e->second = removal;
      if (e->second.edited_at >= mine->edited_at)
        j.removal = Mark{std::nullopt, marks.removal->provisional};
    } else if (!local.items.contains(key) && mine->live()) {
      // An item this device edited for the account that the account lacks comes back, as the
      // edit had it, when later than its removal there: the configuration may have lost it
      // meanwhile (another account's removal, a file that could not be read).
      std::int64_t top = kNever;
      for (const auto& [m, mark] : marks.members) top = std::max(top, mine->stamp(m));
      const bool later = e == rep.entries.end() || top > e->second.edited_at;
      if (later) {
        replica::Entry back = *mine;
        back.edited_at = top;
        rep.entries.insert_or_assign(key, std::move(back));
        for (const auto& [m, mark] : marks.members)
          j.members[m] = Mark{std::nullopt, mark.provisional};
      }
    }
    if (!j.empty()) out[key] = std::move(j);
  }
  own = Ledger{std::move(rep), std::move(out)};
  return meeting;
}

bool keep_their_order(Ledger& ledger, const boost::json::value& theirs, const replica::Kept& kept) {
  auto mine = synced_settings(ledger.replica);
  auto account = SettingsItem::from_value(theirs);
  if (!mine || !account) return false;
  replica::Entry& entry = ledger.replica.entries.at(settings_key());
  entry.fill_stamps();
  bool changed = false;
  const auto keep = [&](const char* member, const std::vector<std::string>& ours,
                        const std::vector<std::string>& others, std::string_view prefix) {
    if (std::find(kept.members.begin(), kept.members.end(), member) == kept.members.end()) return;
    const auto merged = merged_order(ours, others, ledger.replica, prefix);
    if (merged == ours) return;
    const boost::json::value v = codec::to_value(merged);
    replica::set_member(*entry.data, member, &v);
    // The order that won, completed: no new edit, so it keeps the stamp it won with.
    ledger.journal[settings_key()].members[member].sent.reset();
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

bool apply_met(replica::Replica& rep, model::Config& config, std::string_view email) {
  const Snapshot before = snapshot(config, email);
  // A provider or route of the file that the account's items lack never went up from here: what
  // a crash or a hand left in it goes too (one too large to sync excepted, which only this device
  // has).
  replica::Replica whole = rep;
  for (const auto& [key, ref] : before.refs)
    if (!rep.entries.contains(key) && !before.oversize.contains(key))
      whole.entries.emplace(key, replica::Entry{0, true, std::nullopt, {}});
  bool changed = apply_replica(whole, config, before, email).changes > 0;
  // Items that could not be used at all left the replica.
  std::erase_if(rep.entries, [&](const auto& kv) { return !whole.entries.contains(kv.first); });
  return complete_orders(rep, config) || changed;
}

bool restore_edits(const Ledger& own, model::Config& config, std::string_view email) {
  const Snapshot local = snapshot(config, email);
  replica::Replica kept;
  for (const auto& [key, marks] : own.journal) {
    const auto e = own.replica.entries.find(key);
    if (e == own.replica.entries.end()) continue;
    if (marks.removal) {
      if (local.refs.contains(key)) kept.entries[key] = replica::Entry{0, true, std::nullopt, {}};
      continue;
    }
    if (!e->second.live()) continue;
    const auto mine = local.items.find(key);
    boost::json::value item = mine == local.items.end() ? *e->second.data : mine->second;
    for (const auto& [m, mark] : marks.members)
      replica::set_member(item, m, replica::member_of(*e->second.data, m));
    if (mine != local.items.end() && item == mine->second) continue;
    kept.entries[key] = replica::Entry{0, false, std::move(item), {}};
  }
  if (kept.entries.empty()) return false;
  return apply_replica(kept, config, local, email).changes > 0;
}

namespace {

// What the replica makes of this configuration, as a round's apply would.
model::Config expected_of(const replica::Replica& rep, std::string_view email,
                          const model::Config& config) {
  model::Config expected = config;
  replica::Replica copy = rep;
  (void)apply_met(copy, expected, email);
  return expected;
}

}  // namespace

bool record_outside_edits(Ledger& ledger, std::string_view email, const model::Config& config,
                          const Stamping& at, const std::map<std::string, Ledger>* parked,
                          const std::map<std::string, std::int64_t>* known) {
  // The difference from what the replica gives is what was changed outside. Like an edit made in
  // the window, it goes above every stamp this device holds of the item in any account: a stamp
  // taken with the clock behind would otherwise keep its place below them when it is re-based.
  const model::Config expected = expected_of(ledger.replica, email, config);
  return record_edits(ledger, true, email, expected, config, at, parked, known);
}

bool record_outline_edits(Ledger& ledger, std::string_view email, const Outline& was,
                          const model::Config& config, const Stamping& at,
                          const std::map<std::string, Ledger>* parked,
                          const std::map<std::string, std::int64_t>* known) {
  Recorder rec{ledger, false, at, parked, known};
  const Outline is = outline(config);
  const Snapshot sealed_now = snapshot(config, email);
  for (const auto& [key, members] : was)
    if (!is.contains(key) && key != settings_key() && key != policies_key()) rec.remove(key);
  for (const auto& [key, item] : sealed_now.items) {
    const auto before = was.find(key);
    // New, or too large to sync when written: the whole item is this edit.
    if (before == was.end() || before->second.empty()) {
      rec.edit(key, item, {}, true);
      continue;
    }
    const auto& now_members = is.at(key);
    std::set<std::string> names;
    for (const auto& [name, d] : before->second) names.insert(name);
    for (const auto& [name, d] : now_members) names.insert(name);
    std::vector<std::string> changed;
    for (const auto& name : names) {
      const auto a = before->second.find(name);
      const auto b = now_members.find(name);
      if (a == before->second.end() || b == now_members.end() || a->second != b->second)
        changed.push_back(name);
    }
    if (!changed.empty()) rec.edit(key, item, changed, false);
  }
  return rec.any;
}

std::vector<std::string> changed_items(const model::Config& config, const model::Config& expected) {
  std::vector<std::string> out;
  const auto named = [](std::string_view kind, const std::string& name, const std::string& id) {
    return std::string(kind) + "「" + (name.empty() ? id : name) + "」";
  };
  // Changed or added in the file, then missing from it.
  const auto differing = [&](const auto& held, const auto& wanted, std::string_view kind) {
    for (const auto& x : held)
      if (std::find(wanted.begin(), wanted.end(), x) == wanted.end())
        out.push_back(named(kind, x.name, x.id));
    for (const auto& x : wanted)
      if (std::none_of(held.begin(), held.end(), [&](const auto& h) { return h.id == x.id; }))
        out.push_back(named(kind, x.name, x.id));
  };
  differing(config.providers, expected.providers, "服务商");
  differing(config.routes, expected.routes, "路由");
  if (model::SyncedSettings::of(config.settings) != model::SyncedSettings::of(expected.settings))
    out.emplace_back("设置");
  if (config.policies != expected.policies) out.emplace_back("隐私规则");
  return out;
}

bool upgrade(replica::Replica& rep) {
  bool any = false;
  for (auto& [key, e] : rep.entries) {
    if (!e.live() || !e.stamps.empty()) continue;
    const auto& names = understood_members(item_kind(*e.data));
    if (names.empty()) {
      // A kind this version does not know, or an item a damaged file left without its type: its
      // members are what it holds, so that an edit of it later cannot take a stamp away from a
      // member it lacks.
      e.fill_stamps();
      continue;
    }
    for (const auto& name : names) e.stamps[name] = e.edited_at;
    e.fill_stamps();
    any = true;
  }
  return any;
}

void take_over(Ledger& ledger, const std::map<std::string, OldEntry>& old,
               const replica::Replica* kept_apart, bool met, std::string_view email,
               const Snapshot& local) {
  ledger = Ledger{};
  const auto mark_of = [](const OldEntry& e, const std::string& name) {
    Mark m;
    if (auto it = e.sent.find(name); it != e.sent.end()) m.sent = it->second;
    if (auto it = e.provisional.find(name); it != e.provisional.end()) m.provisional = it->second;
    return m;
  };
  if (met) {
    if (kept_apart) ledger.replica = *kept_apart;
    for (const auto& [key, e] : old) {
      const auto entry = ledger.replica.entries.find(key);
      if (entry == ledger.replica.entries.end()) continue;
      Marks marks;
      // Only what the replica holds as the journal says: a replica a crash left behind holds no
      // value for the rest.
      if (e.removed && entry->second.deleted && entry->second.edited_at >= *e.removed)
        marks.removal = mark_of(e, {});
      if (entry->second.live())
        for (const auto& [name, at] : e.members)
          if (entry->second.stamp(name) >= at) marks.members[name] = mark_of(e, name);
      if (!marks.empty()) ledger.journal.emplace(key, std::move(marks));
    }
    hold_floors(ledger);
    return;
  }
  for (const auto& [key, e] : old) {
    if (e.removed && e.members.empty()) {
      ledger.replica.entries.emplace(key, replica::Entry{*e.removed, true, std::nullopt, {}});
      ledger.journal[key].removal = mark_of(e, {});
      continue;
    }
    if (e.members.empty()) continue;
    std::optional<boost::json::value> item;
    if (!e.value) {
      if (auto it = local.items.find(key); it != local.items.end()) item = it->second;
    } else {
      item = email.empty() ? std::optional(replica::canonical(*e.value))
                           : sealed_item(*e.value, email);
    }
    if (!item) continue;
    replica::Entry entry = whole_entry(*item, 0);
    Marks& marks = ledger.journal[key];
    for (const auto& [name, at] : e.members) {
      entry.stamps[name] = at;
      entry.edited_at = std::max(entry.edited_at, at);
      marks.members[name] = mark_of(e, name);
    }
    ledger.replica.entries.emplace(key, std::move(entry));
  }
  hold_floors(ledger);
}

namespace {

// Moves the stamp of `name` ("" the removal) of an entry from `from` to `to`, and the entry's own
// time when that was the stamp or is now below it.
void move_stamp(replica::Entry& entry, const std::string& name, std::int64_t from,
                std::int64_t to) {
  if (name.empty()) {
    // A tombstone set above another copy stays there, and no lower than its removal.
    if (entry.deleted)
      entry.edited_at = entry.edited_at == from ? to : std::max(entry.edited_at, to);
    return;
  }
  if (!entry.live()) return;
  entry.fill_stamps();
  const auto m = entry.stamps.find(name);
  if (m == entry.stamps.end() || m->second != from) return;
  m->second = to;
  std::int64_t top = kNever;
  for (const auto& [n, at] : entry.stamps) top = std::max(top, at);
  if (entry.edited_at == from || entry.edited_at < top) entry.edited_at = top;
}

}  // namespace

void rebase(Ledger& ledger, bool met, std::map<std::string, Ledger>& parked, std::int64_t service,
            std::int64_t mono, const std::string& boot) {
  // Every mark of every ledger, by item key: the provisional ones move, the others hold, and all
  // keep the order they were taken in, which their stamps tell (this device's stamps of an item
  // only grow): a later edit stays later than an earlier one wherever either moves.
  struct Moving {
    Mark* mark;
    replica::Entry* entry;
    std::string name;
    std::int64_t from;
    std::int64_t to;
    std::int64_t floor;
    bool moves;
    bool guessed = false;  // from the clock's reading after a restart, which may have been behind
  };
  std::map<std::string, std::vector<Moving>> by_key;
  const auto collect = [&](Ledger& l) {
    for (auto& [key, marks] : l.journal) {
      const auto e = l.replica.entries.find(key);
      if (e == l.replica.entries.end()) continue;
      replica::Entry* entry = &e->second;
      const auto add = [&, &item = key](const std::string& name, Mark& m, std::int64_t at) {
        if (!m.provisional) {
          by_key[item].push_back(Moving{&m, entry, name, at, at, at, false});
          return;
        }
        // Taken on this boot's clock: exactly when; else when the clock said, but no later than
        // now, which a clock that was ahead overshot.
        const Provisional& p = *m.provisional;
        const bool exact = !boot.empty() && p.boot == boot && p.mono <= mono;
        const bool guessed = !exact && p.wall && *p.wall < at;
        std::int64_t to =
            exact ? service - (mono - p.mono) : std::min(guessed ? *p.wall : at, service);
        to = std::max(to, p.floor);
        by_key[item].push_back(Moving{&m, entry, name, at, to, p.floor, true, guessed});
      };
      for (auto& [name, m] : marks.members) add(name, m, entry->stamp(name));
      if (marks.removal) add({}, *marks.removal, entry->edited_at);
    }
  };
  collect(ledger);
  for (auto& [account, p] : parked) collect(p);

  for (auto& kv : by_key) {
    std::vector<Moving>& marks = kv.second;
    std::stable_sort(marks.begin(), marks.end(),
                     [](const Moving& a, const Moving& b) { return a.from < b.from; });
    // Marks of one edit (one stamp) move together, to the latest any of them would.
    std::vector<std::pair<std::size_t, std::size_t>> edits;  // [first, last) of each stamp
    for (std::size_t i = 0; i < marks.size();) {
      std::size_t k = i;
      std::int64_t to = marks[i].to;
      while (k < marks.size() && marks[k].from == marks[i].from) to = std::max(to, marks[k++].to);
      for (std::size_t n = i; n < k; ++n) marks[n].to = marks[n].moves ? to : marks[n].from;
      edits.emplace_back(i, k);
      i = k;
    }
    const auto moves = [&](const std::pair<std::size_t, std::size_t>& e) {
      return marks[e.first].moves;
    };
    const auto set = [&](const std::pair<std::size_t, std::size_t>& e, std::int64_t to) {
      for (std::size_t n = e.first; n < e.second; ++n) marks[n].to = to;
    };
    // A later edit whose time is only the clock's reading, below an earlier edit's that may be
    // right (not ahead of the service's present), had a clock set back: it goes above that edit
    // where there is room, rather than dragging it down. An earlier stamp ahead of the present
    // was a clock ahead, and goes below the reading.
    std::int64_t top = kNever;
    for (const auto& e : edits) {
      if (marks[e.first].guessed && top != kNever && marks[e.first].to <= top)
        set(e, std::max(marks[e.first].to, std::min(stamp_after(top), service)));
      if (marks[e.first].from <= service) top = std::max(top, marks[e.first].to);
    }
    // An earlier edit that moved past a later one goes back below it, no lower than its floor;
    // then a later one still below an earlier one goes above it.
    for (std::size_t i = edits.size(); i-- > 1;) {
      const auto& earlier = edits[i - 1];
      const std::int64_t next = marks[edits[i].first].to;
      if (moves(earlier) && marks[earlier.first].to >= next)
        set(earlier, std::max(marks[earlier.first].floor, next - 1));
    }
    for (std::size_t i = 1; i < edits.size(); ++i) {
      const std::int64_t previous = marks[edits[i - 1].first].to;
      if (moves(edits[i]) && marks[edits[i].first].to <= previous) set(edits[i], previous + 1);
    }
    for (auto& m : marks)
      if (m.moves && m.to != m.from) move_stamp(*m.entry, m.name, m.from, m.to);
  }
  const auto settled = [](Ledger& l) {
    for (auto& [key, marks] : l.journal) {
      for (auto& [name, m] : marks.members) m.provisional.reset();
      if (marks.removal) marks.removal->provisional.reset();
    }
  };
  settled(ledger);
  for (auto& [account, p] : parked) settled(p);
  if (!met) return;

  // No device stamps ahead of the service: a stamp of this device's that is ahead of the account's
  // present can only be this one's clock, and comes back to now.
  for (auto& [key, e] : ledger.replica.entries) {
    if (!e.live()) continue;
    bool moved = false;
    for (auto& [m, at] : e.stamps)
      if (at > service) {
        at = service;
        moved = true;
      }
    if (!moved || e.edited_at - service > kFarAheadMs) continue;
    std::int64_t top = kNever;
    for (const auto& [m, at] : e.stamps) top = std::max(top, at);
    e.edited_at = std::max(top, std::min(e.edited_at, service));
  }
}

void prune(Ledger& ledger, bool met, std::int64_t now) {
  if (met) {
    if (ledger.replica.prune(now)) settle(ledger);
    return;
  }
  const std::int64_t cutoff =
      now < std::numeric_limits<std::int64_t>::min() + replica::kTombstoneLifeMs
          ? std::numeric_limits<std::int64_t>::min()
          : now - replica::kTombstoneLifeMs;
  for (auto it = ledger.replica.entries.begin(); it != ledger.replica.entries.end();) {
    if (it->second.deleted && it->second.edited_at < cutoff) {
      ledger.journal.erase(it->first);
      it = ledger.replica.entries.erase(it);
      continue;
    }
    ++it;
  }
}

std::optional<std::string> check(const Ledger& ledger, bool met) {
  const auto& entries = ledger.replica.entries;
  for (const auto& [key, marks] : ledger.journal) {
    const auto e = entries.find(key);
    if (e == entries.end()) return "a mark of " + key + " on no entry";
    if (marks.empty()) return "an empty journal entry of " + key;
    if (marks.removal && !marks.members.empty()) return "both a removal and member marks of " + key;
    if (marks.removal && !e->second.deleted)
      return "a removal mark of " + key + " on an entry that is not a tombstone";
    if (marks.removal && marks.removal->provisional &&
        marks.removal->provisional->floor > e->second.edited_at)
      return "a provisional removal of " + key + " below its floor";
    for (const auto& [name, m] : marks.members) {
      if (!e->second.live()) return "a mark of member " + name + " of " + key + " on no live entry";
      const std::int64_t at = e->second.stamp(name);
      if (at == kNever) return "a mark of member " + name + " of " + key + " the entry lacks";
      if (m.provisional && m.provisional->floor > at)
        return "a provisional mark " + name + " of " + key + " below its floor";
    }
  }
  // What goes up must replace the account's copy at a service that keeps the later item.
  for (const auto& [key, e] : entries)
    for (const auto& [m, at] : e.stamps)
      if (at > e.edited_at) return "the member " + m + " of " + key + " is later than its entry";
  if (!met)
    for (const auto& [key, e] : entries)
      if (!ledger.journal.contains(key)) return "an entry of " + key + " no edit marks";
  return std::nullopt;
}

}  // namespace engine::account
