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
  const Stamping& at;
  const std::map<std::string, Parked>* parked;
  bool any = false;

  // The latest stamps of the key on this device: its members', its removal's, and this device's
  // own edits of it, parked ones too; and the latest of them that no first reply will move, which
  // a provisional stamp may not be re-based below. A removal the service holds stamped far ahead
  // is another device's broken clock, not an edit this one must follow (members stamped so were
  // taken in as never edited).
  struct Last {
    std::int64_t all = kNever;
    std::int64_t fixed = kNever;
    void take(std::int64_t t, bool provisional) {
      all = std::max(all, t);
      if (!provisional) fixed = std::max(fixed, t);
    }
  };
  static void take_marks(Last& last, const JournalEntry& j) {
    for (const auto& [m, t] : j.members) last.take(t, j.provisional.contains(m));
    if (j.removed) last.take(*j.removed, j.provisional.contains(std::string()));
  }
  Last last_for(const std::string& key) const {
    Last last;
    const auto own = journal.find(key);
    const auto provisional = [&](const std::string& m, std::int64_t t) {
      return own != journal.end() && own->second.provisional.contains(m) &&
             own->second.mark(m) == t;
    };
    if (auto it = rep.entries.find(key); met && it != rep.entries.end()) {
      const replica::Entry& e = it->second;
      if (e.live() && !e.stamps.empty()) {
        for (const auto& [name, t] : e.stamps) last.take(t, provisional(name, t));
      } else if (at.now > kLatest - kFarAheadMs || e.edited_at <= at.now + kFarAheadMs) {
        last.take(e.edited_at, e.deleted && provisional({}, e.edited_at));
      }
    }
    if (own != journal.end()) take_marks(last, own->second);
    // What this device edited of the item for an account not signed in meets this edit when that
    // account is signed in again.
    if (parked)
      for (const auto& [account, p] : *parked)
        if (auto it = p.edits.find(key); it != p.edits.end()) take_marks(last, it->second);
    return last;
  }
  // The account's clock, and always above every earlier stamp of the key on this device.
  std::int64_t stamp_over(std::int64_t last) const {
    return last == kNever ? std::max<std::int64_t>(at.now, 0) : std::max(at.now, stamp_after(last));
  }
  // A mark of `name` taken at `stamp`: unsent, and provisional while the run has not heard the
  // service's time.
  void taken(JournalEntry& j, const std::string& name, std::int64_t stamp, const Last& last) {
    j.sent.erase(name);
    if (!at.provisional) {
      j.provisional.erase(name);
      return;
    }
    // Earlier stamps of the key that are themselves provisional move too, so they are no floor.
    const std::int64_t floor = last.fixed == kNever ? std::int64_t{0} : stamp_after(last.fixed);
    j.provisional[name] = Provisional{std::min(floor, stamp), at.mono, at.boot};
  }

  // `members` of `item` changed; `whole`: the item is new to the account as it stands here.
  void edit(const std::string& key, const boost::json::value& item,
            const std::vector<std::string>& members, bool whole) {
    const Last last = last_for(key);
    const std::int64_t stamp = stamp_over(last.all);
    JournalEntry& j = journal[key];
    if (j.removed) {
      j.removed.reset();
      j.tidy();
    }
    any = true;
    auto it = rep.entries.find(key);
    if (met && !whole && it != rep.entries.end() && it->second.live()) {
      replica::Entry& e = it->second;
      e.fill_stamps();
      for (const auto& m : members) {
        replica::set_member(*e.data, m, replica::member_of(item, m));
        e.stamps[m] = stamp;
        j.members[m] = stamp;
        taken(j, m, stamp, last);
      }
      // Later than the copy it replaces, even one a broken clock stamped ahead.
      e.edited_at = std::max(stamp, stamp_after(e.edited_at));
      return;
    }
    if (!met && !whole) {
      for (const auto& m : members) {
        j.members[m] = stamp;
        taken(j, m, stamp, last);
      }
      j.value = item;
      return;
    }
    // The whole item is this edit, the members it leaves absent too.
    replica::Entry e{stamp, false, item, {}};
    for (const auto& name : understood_members(item_kind(item))) e.stamps[name] = stamp;
    e.fill_stamps();
    if (met && it != rep.entries.end())
      e.edited_at = std::max(stamp, stamp_after(it->second.edited_at));
    for (const auto& [name, t] : e.stamps) {
      j.members[name] = stamp;
      taken(j, name, stamp, last);
    }
    if (met)
      rep.entries.insert_or_assign(key, std::move(e));
    else
      j.value = item;
  }

  void remove(const std::string& key) {
    const Last last = last_for(key);
    const std::int64_t stamp = stamp_over(last.all);
    any = true;
    if (met) {
      auto it = rep.entries.find(key);
      // Never synced (too large), or removed already: the account has nothing to learn.
      if (it == rep.entries.end() || it->second.deleted) {
        journal.erase(key);
        return;
      }
      it->second = replica::Entry{
          std::max(stamp, stamp_after(it->second.edited_at)), true, std::nullopt, {}};
    }
    journal[key] = JournalEntry{{}, stamp};
    taken(journal[key], {}, stamp, last);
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
                  const model::Config& before, const model::Config& after_config,
                  const Stamping& at, const std::map<std::string, Parked>* parked) {
  Recorder rec{journal, rep, met, at, parked};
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

void mark_sent(Journal& journal, const std::vector<replica::WireItem>& items, std::int64_t at) {
  for (const auto& item : items) {
    const auto it = journal.find(item.key);
    if (it == journal.end()) continue;
    JournalEntry& j = it->second;
    if (item.deleted) {
      if (j.removed && item.edited_at >= *j.removed) j.sent.try_emplace(std::string(), at);
      continue;
    }
    if (!item.data) continue;
    const replica::Entry carried{item.edited_at, false, item.data, item.stamps};
    for (const auto& [m, stamp] : j.members)
      if (carried.stamp(m) >= stamp) j.sent.try_emplace(m, at);
  }
}

namespace {

// What becomes of one mark once the account's item is known, the account holding `theirs` for it
// (kNever: nothing), the reply's service time being `time`.
enum class Fate : std::uint8_t { done, keep, unsend };

Fate fate_of(const JournalEntry& j, const std::string& name, std::int64_t mine, std::int64_t theirs,
             std::int64_t time, std::int64_t confirm_ms) {
  // Another device's later edit, or the account holds the same value stamped earlier: nothing of
  // this mark is left to send.
  if (theirs != mine) return Fate::done;
  const auto sent = j.sent.find(name);
  if (sent == j.sent.end()) return Fate::keep;
  // A write of another device that read the account before this one's went in may still undo it.
  return time >= sent->second && time - sent->second >= confirm_ms ? Fate::done : Fate::keep;
}

}  // namespace

void absorbed(Journal& journal, const std::vector<std::string>& keys,
              const replica::KeptByKey& kept, const replica::Replica& rep, std::int64_t time,
              std::int64_t confirm_ms) {
  const std::set<std::string> received(keys.begin(), keys.end());
  // What won may have no entry yet: a replica a crash left ahead of its journal holds this
  // device's edits, which only the account's older copies show.
  for (const auto& [key, k] : kept)
    if (received.contains(key)) journal[key];
  for (auto it = journal.begin(); it != journal.end();) {
    const std::string& key = it->first;
    JournalEntry& j = it->second;
    const auto e = rep.entries.find(key);
    if (!received.contains(key)) {
      // The account does not hold the item: whatever was sent of it did not stay.
      j.sent.clear();
      ++it;
      continue;
    }
    if (e == rep.entries.end()) {
      it = journal.erase(it);
      continue;
    }
    const replica::Entry& entry = e->second;
    const auto k = kept.find(key);
    if (k != kept.end() && k->second.removal) {
      // This device's removal stands against the account's item: it goes up again.
      j.members.clear();
      if (!j.removed) j.removed = entry.edited_at;
      j.sent.clear();
      j.tidy();
      ++it;
      continue;
    }
    std::set<std::string> ours;
    if (k != kept.end()) ours.insert(k->second.members.begin(), k->second.members.end());
    for (const auto& m : ours) {
      j.members[m] = entry.stamp(m);
      j.sent.erase(m);
    }
    for (auto m = j.members.begin(); m != j.members.end();) {
      if (ours.contains(m->first)) {
        ++m;
        continue;
      }
      const std::int64_t theirs = entry.live() ? entry.stamp(m->first) : kNever;
      const Fate f = fate_of(j, m->first, m->second, theirs, time, confirm_ms);
      m = f == Fate::done ? j.members.erase(m) : std::next(m);
    }
    if (j.removed) {
      const std::int64_t theirs = entry.deleted ? entry.edited_at : kNever;
      if (fate_of(j, {}, *j.removed, theirs, time, confirm_ms) == Fate::done) j.removed.reset();
    }
    j.tidy();
    it = j.empty() ? journal.erase(it) : std::next(it);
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
    it->second.tidy();
    it = it->second.empty() ? journal.erase(it) : std::next(it);
  }
}

Offered offer(const Journal& own, const Parked* parked) {
  Offered out;
  out.journal = own;
  if (!parked) return out;
  for (const auto& [key, theirs] : parked->edits) {
    JournalEntry& j = out.journal[key];
    std::set<std::string>& from_parked = out.from_parked[key];
    // Each member goes to the later mark; a tie to this device's own.
    for (const auto& [m, at] : theirs.members) {
      if (auto mine = j.members.find(m); mine != j.members.end() && mine->second >= at) continue;
      j.members[m] = at;
      j.sent.erase(m);
      j.provisional.erase(m);
      if (auto sent = theirs.sent.find(m); sent != theirs.sent.end()) j.sent[m] = sent->second;
      if (auto p = theirs.provisional.find(m); p != theirs.provisional.end())
        j.provisional[m] = p->second;
      from_parked.insert(m);
    }
    if (theirs.removed && (!j.removed || *theirs.removed > *j.removed)) {
      j.removed = theirs.removed;
      j.sent.erase(std::string());
      j.provisional.erase(std::string());
      if (auto sent = theirs.sent.find({}); sent != theirs.sent.end()) j.sent[{}] = sent->second;
      if (auto p = theirs.provisional.find({}); p != theirs.provisional.end())
        j.provisional[{}] = p->second;
    }
    if (from_parked.empty()) out.from_parked.erase(key);
  }
  // A removal later than every member mark removes the item; an earlier one was undone by them.
  for (auto& [key, j] : out.journal) {
    if (!j.removed) continue;
    const std::int64_t removed = *j.removed;
    if (std::all_of(j.members.begin(), j.members.end(),
                    [&](const auto& kv) { return removed > kv.second; })) {
      j.members.clear();
      out.from_parked.erase(key);
    } else {
      j.removed.reset();
    }
    j.tidy();
  }
  std::erase_if(out.journal, [](const auto& kv) { return kv.second.empty(); });
  return out;
}

void meet(Journal& journal, replica::Replica& rep, const Snapshot& local,
          const std::set<std::string>& written,
          const std::map<std::string, std::int64_t>& tombstones, const Offered& offered,
          const Parked* parked, std::string_view email, std::int64_t time,
          std::int64_t confirm_ms) {
  journal.clear();
  // This device's own value of an item: the one its journal kept, else the configuration's.
  std::map<std::string, std::optional<boost::json::value>> kept_values;
  const auto own_value = [&](const std::string& key) -> const boost::json::value* {
    if (const auto o = offered.journal.find(key); o != offered.journal.end() && o->second.value) {
      auto [it, fresh] = kept_values.try_emplace(key);
      if (fresh) it->second = sealed_item(*o->second.value, email);
      if (it->second) return &*it->second;
    }
    const auto mine = local.items.find(key);
    return mine == local.items.end() ? nullptr : &mine->second;
  };
  // The item a member's offered value comes from: the parked value, or this device's own.
  const auto source_of = [&](const std::string& key,
                             const std::string& m) -> const boost::json::value* {
    const auto from = offered.from_parked.find(key);
    if (from != offered.from_parked.end() && from->second.contains(m)) {
      if (!parked) return nullptr;
      const auto v = parked->values.find(key);
      return v == parked->values.end() || !v->second.live() ? nullptr : &*v->second.data;
    }
    return own_value(key);
  };

  // This device's items the account lacked: they go up whole.
  for (const auto& key : written) {
    auto e = rep.entries.find(key);
    if (e == rep.entries.end() || !e->second.live()) continue;
    replica::Entry& entry = e->second;
    const auto o = offered.journal.find(key);
    const JournalEntry* marks = o == offered.journal.end() ? nullptr : &o->second;
    entry.stamps.clear();
    // Members this device knows no edit of carry no time: any edit made anywhere beats them.
    for (const auto& name : understood_members(item_kind(*entry.data))) entry.stamps[name] = 0;
    for (const auto& [name, v] : replica::members_of(*entry.data))
      entry.stamps.try_emplace(name, 0);
    std::int64_t top = 0;
    JournalEntry& j = journal[key];
    if (marks)
      for (const auto& [m, at] : marks->members) {
        if (!entry.stamps.contains(m)) continue;
        // The value the edit was made with: parked, or kept by the journal.
        if (const auto* item = source_of(key, m))
          replica::set_member(*entry.data, m, replica::member_of(*item, m));
        entry.stamps[m] = at;
        top = std::max(top, at);
        if (auto p = marks->provisional.find(m); p != marks->provisional.end())
          j.provisional[m] = p->second;
      }
    // Later than the removal it undoes, which a service that keeps the later item holds.
    entry.edited_at = top;
    if (auto t = tombstones.find(key); t != tombstones.end())
      entry.edited_at = std::max(top, stamp_after(t->second));
    for (const auto& [m, at] : entry.stamps) j.members[m] = at;
  }

  for (const auto& [key, marks] : offered.journal) {
    if (written.contains(key)) continue;
    auto e = rep.entries.find(key);
    const bool live = e != rep.entries.end() && e->second.live();
    JournalEntry j;
    if (live) {
      replica::Entry& entry = e->second;
      entry.fill_stamps();
      if (marks.removed) {
        // A removal later than every member of the account's item removes it.
        std::int64_t theirs = kNever;
        for (const auto& [m, at] : entry.stamps) theirs = std::max(theirs, at);
        if (*marks.removed > theirs) {
          entry = replica::Entry{
              std::max(*marks.removed, stamp_after(entry.edited_at)), true, std::nullopt, {}};
          j.removed = marks.removed;
          if (auto p = marks.provisional.find({}); p != marks.provisional.end())
            j.provisional[{}] = p->second;
        }
      } else {
        const std::int64_t theirs = entry.edited_at;
        std::int64_t top = kNever;
        for (const auto& [m, at] : marks.members) {
          const std::int64_t held = entry.stamp(m);
          if (at < held) continue;
          // A value nobody holds any more has nothing to offer.
          const boost::json::value* item = source_of(key, m);
          if (!item) continue;
          if (at == held) {
            const auto* mine = replica::member_of(*item, m);
            const auto* account = replica::member_of(*entry.data, m);
            if (same_value(mine, account)) {
              // The account holds exactly this mark: it went up before the sign-out.
              if (fate_of(marks, m, at, held, time, confirm_ms) == Fate::keep) {
                j.members[m] = at;
                if (auto sent = marks.sent.find(m); sent != marks.sent.end())
                  j.sent[m] = sent->second;
              }
              continue;
            }
            // Another device's edit of the same moment: the larger value wins, as every device
            // decides.
            if (!replica::larger(mine, account)) continue;
          }
          replica::set_member(*entry.data, m, replica::member_of(*item, m));
          entry.stamps[m] = at;
          j.members[m] = at;
          if (auto p = marks.provisional.find(m); p != marks.provisional.end())
            j.provisional[m] = p->second;
          top = std::max(top, at);
        }
        // No later than its latest member, but later than the account's copy it must replace.
        if (top != kNever) entry.edited_at = std::max(stamp_after(theirs), top);
      }
    } else if (marks.removed) {
      // Removed here, and not held by the account: a configuration left behind by a crash may
      // still hold the item, which the removal takes out of it too.
      if (e == rep.entries.end())
        rep.entries.emplace(key, replica::Entry{*marks.removed, true, std::nullopt, {}});
      if (rep.entries.at(key).edited_at >= *marks.removed) {
        j.removed = marks.removed;
        if (auto p = marks.provisional.find({}); p != marks.provisional.end())
          j.provisional[{}] = p->second;
      }
    } else if (!local.items.contains(key)) {
      // An item this device added whole (parked, or kept by its journal) that the account lacks
      // comes back, when later than its removal there.
      const auto from = offered.from_parked.find(key);
      const bool parked_whole = from != offered.from_parked.end();
      const boost::json::value* value = nullptr;
      if (parked_whole && parked) {
        if (auto v = parked->values.find(key); v != parked->values.end() && v->second.live())
          value = &*v->second.data;
      } else if (marks.value) {
        value = own_value(key);
      }
      if (value) {
        const auto& names = understood_members(item_kind(*value));
        const auto& marked = marks.members;
        const bool whole = !names.empty() && std::all_of(names.begin(), names.end(), [&](auto& n) {
          return marked.contains(n);
        });
        replica::Entry back{kNever, false, *value, {}};
        for (const auto& [m, at] : marks.members) {
          back.stamps[m] = at;
          back.edited_at = std::max(back.edited_at, at);
        }
        back.fill_stamps();
        const bool later = e == rep.entries.end() || back.edited_at > e->second.edited_at;
        if (whole && later) {
          rep.entries.insert_or_assign(key, std::move(back));
          j.members = marks.members;
          j.provisional = marks.provisional;
        }
      }
    }
    j.tidy();
    if (!j.empty()) journal[key] = std::move(j);
  }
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
    JournalEntry& j = journal[settings_key()];
    j.members[member] = entry.stamp(member);
    j.sent.erase(member);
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

void restore(Journal& journal, replica::Replica& rep, const model::Config* config,
             std::string_view email) {
  if (journal.empty()) return;
  // Without a configuration to vouch for them, a removal stands on its own and no member has a
  // value.
  const Snapshot local = config ? snapshot(*config, email) : Snapshot{};
  for (auto it = journal.begin(); it != journal.end();) {
    JournalEntry& j = it->second;
    auto e = rep.entries.find(it->first);
    const auto mine = local.items.find(it->first);
    const bool live = e != rep.entries.end() && e->second.live();
    if (j.removed) {
      // A removal of an item the replica never held tells the account nothing; one of an item it
      // holds removed already makes sure the removal is as late; one of a live item stands when
      // the configuration does not hold the item after all.
      if (e == rep.entries.end())
        j.removed.reset();
      else if (e->second.deleted)
        e->second.edited_at = std::max(e->second.edited_at, *j.removed);
      else if (e->second.edited_at < *j.removed && mine == local.items.end())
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
    j.tidy();
    it = j.empty() ? journal.erase(it) : std::next(it);
  }
}

bool restore_unmet(const Journal& journal, model::Config& config) {
  const Snapshot local = snapshot(config, {});
  replica::Replica kept;
  for (const auto& [key, j] : journal) {
    if (j.removed) {
      if (local.refs.contains(key)) kept.entries[key] = replica::Entry{0, true, std::nullopt, {}};
      continue;
    }
    if (!j.value) continue;
    const auto mine = local.items.find(key);
    boost::json::value item = mine == local.items.end() ? *j.value : mine->second;
    for (const auto& [m, at] : j.members)
      replica::set_member(item, m, replica::member_of(*j.value, m));
    if (mine != local.items.end() && item == mine->second) continue;
    kept.entries[key] = replica::Entry{0, false, std::move(item), {}};
  }
  if (kept.entries.empty()) return false;
  return apply_replica(kept, config, local, {}).changes > 0;
}

bool record_outside_edits(Journal& journal, replica::Replica& rep, std::string_view email,
                          const model::Config& config, const Stamping& at) {
  // What the replica makes of this configuration, as a round's apply would: the difference from
  // it is what was changed outside.
  model::Config expected = config;
  replica::Replica copy = rep;
  (void)apply_replica(copy, expected, snapshot(expected, email), email);
  (void)complete_orders(copy, expected);
  return record_edits(journal, rep, true, email, expected, config, at, nullptr);
}

namespace {

// Moves a stamp of `key` from `from` to `to` in an entry: the member's (or, for "", the
// tombstone's), and the entry's own time when that was the stamp or is now below it.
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

void rebase(Journal& journal, replica::Replica& rep, std::map<std::string, Parked>& parked,
            std::int64_t service, std::int64_t mono, const std::string& boot) {
  // Every mark of every journal, by item key: the provisional ones move, the others hold, and all
  // keep the order they were taken in, which their stamps tell (this device's stamps of an item
  // only grow): a later edit stays later than an earlier one wherever either moves.
  struct Mark {
    JournalEntry* entry;
    std::string name;
    std::int64_t from;
    std::int64_t to;
    std::int64_t floor;
    bool moves;
    replica::Entry* value;  // the live replica's entry it stands in; none for a parked mark
  };
  // A mark the replica holds a later stamp of lost to that value already, which the configuration
  // shows: it has nothing left to move or to send (moved, it could come out above the value it
  // lost to).
  for (auto it = journal.begin(); it != journal.end();) {
    JournalEntry& e = it->second;
    if (const auto r = rep.entries.find(it->first); r != rep.entries.end()) {
      const replica::Entry& held = r->second;
      std::erase_if(e.members, [&](const auto& m) { return held.stamp(m.first) > m.second; });
      if (e.removed && (held.live() || held.edited_at > *e.removed)) e.removed.reset();
      e.tidy();
    }
    it = e.empty() ? journal.erase(it) : std::next(it);
  }
  std::map<std::string, std::vector<Mark>> by_key;
  const auto collect = [&](Journal& j, bool live) {
    for (auto& kv : j) {
      const std::string& key = kv.first;
      JournalEntry& e = kv.second;
      replica::Entry* value = nullptr;
      if (live)
        if (auto it = rep.entries.find(key); it != rep.entries.end()) value = &it->second;
      const auto add = [&](const std::string& name, std::int64_t at) {
        const auto p = e.provisional.find(name);
        if (p == e.provisional.end()) {
          by_key[key].push_back(Mark{&e, name, at, at, at, false, value});
          return;
        }
        // Taken on this boot's clock: exactly when; else no later than now, which a clock that
        // was ahead overshot.
        const bool exact = !boot.empty() && p->second.boot == boot && p->second.mono <= mono;
        std::int64_t to = exact ? service - (mono - p->second.mono) : std::min(at, service);
        to = std::max(to, p->second.floor);
        by_key[key].push_back(Mark{&e, name, at, to, p->second.floor, true, value});
      };
      for (const auto& [m, at] : e.members) add(m, at);
      if (e.removed) add({}, *e.removed);
    }
  };
  collect(journal, true);
  for (auto& [account, p] : parked) collect(p.edits, false);

  for (auto& kv : by_key) {
    std::vector<Mark>& marks = kv.second;
    std::stable_sort(marks.begin(), marks.end(),
                     [](const Mark& a, const Mark& b) { return a.from < b.from; });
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
    for (auto& m : marks) {
      if (m.moves && m.to != m.from) {
        if (m.value) move_stamp(*m.value, m.name, m.from, m.to);
        if (m.name.empty())
          m.entry->removed = m.to;
        else
          m.entry->members[m.name] = m.to;
      }
    }
  }
  for (auto& [key, e] : journal) e.provisional.clear();
  for (auto& [account, p] : parked)
    for (auto& [key, e] : p.edits) e.provisional.clear();

  // A stamp of this device's ahead of the account's present whose mark a crash took with it (the
  // journal was written after an edit whose value the replica's file never got, say): no device
  // stamps ahead of the service, so it can only be this one's clock, and comes back to now.
  for (auto& [key, e] : rep.entries) {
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
  for (auto& [key, j] : journal)
    for (auto& [m, at] : j.members) at = std::min(at, service);
  // A parked value carries its members at their edits' stamps, wherever those moved.
  for (auto& [account, p] : parked)
    for (auto& [key, v] : p.values) {
      const auto j = p.edits.find(key);
      if (j == p.edits.end() || !v.live()) continue;
      v.fill_stamps();
      for (const auto& [m, at] : j->second.members) v.stamps[m] = at;
      std::int64_t top = kNever;
      for (const auto& [m, at] : v.stamps) top = std::max(top, at);
      v.edited_at = top;
    }
}

void park(Parked& into, const Journal& journal, const replica::Replica& rep, bool met,
          const model::Config& config, std::string_view email) {
  const Snapshot local = met ? Snapshot{} : snapshot(config, email);
  for (const auto& kv : journal) {
    const std::string& key = kv.first;
    const JournalEntry& edits = kv.second;
    // The values the edits were made with: the replica's entry once met, else the journal's
    // (sealed now), else the configuration's item as it stands (a removal has none).
    std::optional<replica::Entry> value;
    if (met) {
      if (auto e = rep.entries.find(key); e != rep.entries.end()) value = e->second;
    } else if (auto kept = edits.value ? sealed_item(*edits.value, email) : std::nullopt) {
      value = replica::Entry{edits.last(), false, std::move(*kept), {}};
    } else if (auto item = local.items.find(key); item != local.items.end()) {
      value = replica::Entry{edits.last(), false, item->second, {}};
    }
    JournalEntry& j = into.edits[key];
    const auto carry = [&](const std::string& name) {
      if (auto sent = edits.sent.find(name); sent != edits.sent.end())
        j.sent[name] = sent->second;
      else
        j.sent.erase(name);
      if (auto p = edits.provisional.find(name); p != edits.provisional.end())
        j.provisional[name] = p->second;
      else
        j.provisional.erase(name);
    };
    if (edits.removed && *edits.removed > j.last()) {
      j.members.clear();
      j.removed = edits.removed;
      carry({});
      j.tidy();
      into.values.erase(key);
      continue;
    }
    if (edits.members.empty() || !value || !value->live()) continue;
    replica::Entry& kept = into.values.try_emplace(key, *value).first->second;
    if (!kept.live()) kept = *value;
    kept.fill_stamps();
    for (const auto& [m, at] : edits.members) {
      if (auto old = j.members.find(m); old != j.members.end() && old->second >= at) continue;
      replica::set_member(*kept.data, m, replica::member_of(*value->data, m));
      kept.stamps[m] = std::max(value->stamp(m), at);
      kept.edited_at = std::max(kept.edited_at, kept.stamps[m]);
      j.members[m] = at;
      j.removed.reset();
      carry(m);
    }
    j.tidy();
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
  }
  // What goes up must replace the account's copy at a service that keeps the later item.
  for (const auto& [key, e] : rep.entries)
    for (const auto& [m, at] : e.stamps)
      if (at > e.edited_at) return "the member " + m + " of " + key + " is later than its entry";
  return std::nullopt;
}

std::optional<std::string> check_marks(const Journal& journal) {
  for (const auto& [key, j] : journal) {
    for (const auto& [name, at] : j.sent)
      if (!j.mark(name)) return "a sent mark " + name + " of " + key + " without its edit";
    for (const auto& [name, p] : j.provisional) {
      const auto mark = j.mark(name);
      if (!mark) return "a provisional mark " + name + " of " + key + " without its edit";
      if (p.floor > *mark) return "a provisional mark " + name + " of " + key + " below its floor";
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_parked(const Parked& parked) {
  if (auto broken = check_marks(parked.edits)) return "parked: " + *broken;
  for (const auto& [key, j] : parked.edits) {
    const auto v = parked.values.find(key);
    if (j.removed && v != parked.values.end())
      return "a parked removal of " + key + " keeps a value";
    for (const auto& [m, at] : j.members) {
      if (v == parked.values.end() || !v->second.live())
        return "a parked member " + m + " of " + key + " has no value";
      if (v->second.stamp(m) < at)
        return "the parked value of " + key + " holds " + m + " earlier than its edit";
    }
  }
  for (const auto& [key, v] : parked.values)
    if (!parked.edits.contains(key)) return "a parked value of " + key + " without an edit";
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
