#include "replica/replica.hpp"

#include "common/json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace replica {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t after(std::int64_t t) { return t == kMax ? kMax : t + 1; }

// A key's stamp only grows on this device, even when the clock runs backwards.
std::int64_t next_stamp(const Entry* existing, std::int64_t now) {
  if (!existing) return std::max<std::int64_t>(now, 0);
  return std::max(now, after(existing->edited_at));
}

bool same_data(const std::optional<boost::json::value>& a,
               const std::optional<boost::json::value>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

std::uint64_t count_live(const std::map<std::string, Entry>& entries) {
  std::uint64_t n = 0;
  for (const auto& [key, e] : entries) n += e.live() ? 1 : 0;
  return n;
}

}  // namespace

boost::json::value canonical(boost::json::value v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      for (auto& kv : v.get_object()) kv.value() = canonical(std::move(kv.value()));
      break;
    case boost::json::kind::array:
      for (auto& e : v.get_array()) e = canonical(std::move(e));
      break;
    case boost::json::kind::double_: {
      const double d = v.get_double();
      if (std::trunc(d) == d && std::fabs(d) < 9e15) {
        if (d < 0) return boost::json::value(static_cast<std::int64_t>(d));
        return boost::json::value(static_cast<std::uint64_t>(d));
      }
      break;
    }
    default:
      break;
  }
  return v;
}

bool Replica::reconcile(const Items& local, const std::set<std::string>& oversize,
                        std::int64_t now) {
  bool changed = false;
  for (const auto& [key, value] : local) {
    auto it = entries.find(key);
    if (it != entries.end() && it->second.live() && *it->second.data == value) continue;
    const Entry* existing = it == entries.end() ? nullptr : &it->second;
    Entry fresh{next_stamp(existing, now), false, value};
    entries.insert_or_assign(key, std::move(fresh));
    changed = true;
  }
  for (auto& [key, e] : entries) {
    if (e.deleted || local.contains(key) || oversize.contains(key)) continue;
    e = Entry{next_stamp(&e, now), true, std::nullopt};
    changed = true;
  }
  return changed;
}

namespace {

bool is_group(const boost::json::object& item, std::string_view name) {
  if (name != "mask" && name != "system") return false;
  const auto* type = item.if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "policies") return false;
  const auto* group = item.if_contains(name);
  return group && group->is_object();
}

// Where a member lives: its group's name ("" when none) and its own name.
std::pair<std::string_view, std::string_view> member_path(const boost::json::object& item,
                                                          std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return {{}, name};
  const std::string_view group = name.substr(0, dot);
  if (group != "mask" && group != "system") return {{}, name};
  const auto* type = item.if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "policies") return {{}, name};
  return {group, name.substr(dot + 1)};
}

bool same_member(const boost::json::value* a, const boost::json::value* b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

std::string_view type_of(const boost::json::value& v) {
  const auto* o = v.if_object();
  const auto* t = o ? o->if_contains("type") : nullptr;
  return t && t->is_string() ? std::string_view(t->get_string()) : std::string_view();
}

// Both live objects of one kind: they merge by member.
bool mergeable(const Entry& a, const Entry& b) {
  return a.live() && b.live() && a.data->is_object() && b.data->is_object() &&
         type_of(*a.data) == type_of(*b.data);
}

struct Merged {
  boost::json::value data;
  Stamps stamps;
  std::vector<std::string> ours;  // members whose value came from `stored` and differs
  // Members both hold alike, `stored` at a later stamp: an edit back to the account's value is an
  // edit still, which must beat what another device edited in between.
  std::vector<std::string> later;
};

// `own`: the members this device has edits of; null when all of its members count as such.
Merged merge_members(const Entry& stored, const Entry& incoming, const std::set<std::string>* own) {
  Merged out{*incoming.data, {}, {}, {}};
  const auto mine = members_of(*stored.data);
  const auto theirs = members_of(*incoming.data);
  std::set<std::string> names;
  for (const auto& [name, v] : mine) names.insert(name);
  for (const auto& [name, v] : theirs) names.insert(name);
  for (const auto& [name, t] : stored.stamps) names.insert(name);
  for (const auto& [name, t] : incoming.stamps) names.insert(name);
  for (const auto& name : names) {
    const auto m = mine.find(name);
    const auto t = theirs.find(name);
    const boost::json::value* a = m == mine.end() ? nullptr : m->second;
    const boost::json::value* b = t == theirs.end() ? nullptr : t->second;
    const std::int64_t sa = stored.stamp(name);
    const std::int64_t sb = incoming.stamp(name);
    std::int64_t stamp = std::max(sa, sb);
    if (same_member(a, b) && a && sa > sb) out.later.push_back(name);
    if (!same_member(a, b)) {
      // Members stamped far ahead were all taken in at one time; of them, the one a later item
      // carried is the later.
      const bool far_tie = sa == kEarliestEdit && stored.edited_at != incoming.edited_at;
      // A stamp lost far ahead is later than any copy of the account's this device held before
      // that item: the account replaced that copy's value.
      const bool copy_gives_way = sb == kEarliestEdit && own && !own->contains(name) &&
                                  stored.edited_at < incoming.edited_at;
      const bool mine_wins =
          !copy_gives_way &&
          (sa > sb ||
           (sa == sb && (far_tie ? stored.edited_at > incoming.edited_at : larger(a, b))));
      if (mine_wins) {
        set_member(out.data, name, a);
        out.ours.push_back(name);
      }
      stamp = mine_wins ? sa : sb;
    }
    if (stamp != kNever) out.stamps[name] = stamp;
  }
  return out;
}

// The whole-item rule: a later stamp wins; at the same stamp any difference wins (both devices
// then hold the service's copy); an older equal item only moves the stamp back, so devices agree
// on it. A removal is the exception: one made here after the account's is a removal still, which
// must beat what another device edited in between, so it keeps its stamp and goes up.
bool whole_item_takes(const Entry& stored, const Entry& incoming) {
  const bool equal = stored.deleted == incoming.deleted && same_data(stored.data, incoming.data);
  if (equal && stored.deleted) return incoming.edited_at > stored.edited_at;
  return incoming.edited_at > stored.edited_at ||
         (incoming.edited_at == stored.edited_at && !equal) ||
         (incoming.edited_at < stored.edited_at && equal);
}

// The latest stamp of any member of a live entry.
std::int64_t latest(const Entry& e) {
  std::int64_t out = kMin;
  for (const auto& [name, at] : e.stamps) out = std::max(out, at);
  return e.stamps.empty() ? e.edited_at : out;
}

std::vector<std::string> member_names(const Entry& e) {
  std::set<std::string> names;
  if (e.data)
    for (const auto& [name, v] : members_of(*e.data)) names.insert(name);
  for (const auto& [name, t] : e.stamps) names.insert(name);
  return {names.begin(), names.end()};
}

}  // namespace

bool larger(const boost::json::value* a, const boost::json::value* b) {
  if (!a) return false;
  if (!b) return true;
  return common::json::write(*a) > common::json::write(*b);
}

void hold_stamps(Stamps& stamps, std::int64_t edited_at) {
  for (auto& [name, at] : stamps) at = std::min(at, edited_at);
}

std::int64_t Entry::stamp(const std::string& member) const {
  if (stamps.empty()) return edited_at;
  if (auto it = stamps.find(member); it != stamps.end()) return it->second;
  return data && member_of(*data, member) ? edited_at : kNever;
}

void Entry::fill_stamps() {
  if (!data) return;
  for (const auto& [name, v] : members_of(*data)) stamps.try_emplace(name, edited_at);
}

std::map<std::string, const boost::json::value*> members_of(const boost::json::value& item) {
  std::map<std::string, const boost::json::value*> out;
  const auto* o = item.if_object();
  if (!o) return out;
  for (const auto& kv : *o) {
    if (kv.key() == "type") continue;
    if (!is_group(*o, kv.key())) {
      out.emplace(std::string(kv.key()), &kv.value());
      continue;
    }
    for (const auto& sub : kv.value().get_object())
      out.emplace(std::string(kv.key()) + "." + std::string(sub.key()), &sub.value());
  }
  return out;
}

const boost::json::value* member_of(const boost::json::value& item, const std::string& name) {
  const auto* o = item.if_object();
  if (!o) return nullptr;
  const auto [group, own] = member_path(*o, name);
  if (group.empty()) return own == "type" ? nullptr : o->if_contains(own);
  const auto* g = o->if_contains(group);
  return g && g->is_object() ? g->get_object().if_contains(own) : nullptr;
}

void set_member(boost::json::value& item, const std::string& name, const boost::json::value* v) {
  auto* o = item.if_object();
  if (!o) return;
  const auto [group, own] = member_path(*o, name);
  boost::json::object* target = o;
  if (!group.empty()) {
    auto* g = o->if_contains(group);
    if (!g || !g->is_object()) {
      if (!v) return;
      (*o)[group] = boost::json::object();
      g = o->if_contains(group);
    }
    target = &g->get_object();
  }
  if (v) {
    (*target)[own] = *v;
  } else if (auto it = target->find(own); it != target->end()) {
    target->stable_erase(it);
  }
}

bool Replica::absorb(std::vector<WireItem> items, KeptByKey* kept, const OwnEdits* own) {
  static const std::set<std::string> kNone;
  bool changed = false;
  for (auto& item : items) {
    if (!item.deleted && !item.data) continue;
    if (item.deleted) {
      item.data.reset();
      item.stamps.clear();
    }
    Entry incoming{item.edited_at, item.deleted, std::move(item.data), std::move(item.stamps)};
    auto it = entries.find(item.key);
    if (it == entries.end()) {
      entries.emplace(std::move(item.key), std::move(incoming));
      changed = true;
      continue;
    }
    Entry& stored = it->second;
    if (!mergeable(stored, incoming)) {
      if (whole_item_takes(stored, incoming)) {
        changed = changed || stored != incoming;
        stored = std::move(incoming);
        continue;
      }
      // This device's entry stands against a different item: the account still lacks it.
      const bool differs = stored.deleted != incoming.deleted ||
                           !same_data(stored.data, incoming.data) ||
                           (stored.deleted && stored.edited_at > incoming.edited_at);
      if (kept && differs && (stored.deleted || stored.live()))
        (*kept)[item.key] = stored.deleted ? Kept{{}, true} : Kept{member_names(stored), false};
      continue;
    }
    const std::set<std::string>* own_members = nullptr;
    if (own) {
      const auto o = own->find(item.key);
      own_members = o == own->end() ? &kNone : &o->second;
    }
    Merged m = merge_members(stored, incoming, own_members);
    if (m.ours.empty() && m.later.empty()) {
      // The account's item holds everything this device's does.
      changed = changed || stored != incoming;
      stored = std::move(incoming);
      continue;
    }
    // The merge is no edit of its own: it is as late as the latest member it holds. It differs
    // from the account's copy, though, and a service keeps the copy with the later stamp (the one
    // it has on a tie), so it is also just later than that copy.
    Entry next = stored;
    const bool restamped = std::any_of(m.stamps.begin(), m.stamps.end(), [&](const auto& kv) {
      return stored.stamp(kv.first) != kv.second;
    });
    if (m.data != *stored.data || stored.edited_at <= incoming.edited_at || restamped) {
      next.data = std::move(m.data);
      next.stamps = std::move(m.stamps);
      next.edited_at = std::max({latest(next), stored.edited_at, after(incoming.edited_at)});
    }
    changed = changed || next != stored;
    stored = std::move(next);
    if (kept) {
      std::vector<std::string> members = std::move(m.ours);
      members.insert(members.end(), m.later.begin(), m.later.end());
      std::sort(members.begin(), members.end());
      (*kept)[item.key] = Kept{std::move(members), false};
    }
  }
  return changed;
}

bool Replica::prune(std::int64_t now) {
  const std::int64_t cutoff = now < kMin + kTombstoneLifeMs ? kMin : now - kTombstoneLifeMs;
  const std::size_t before = entries.size();
  std::erase_if(entries,
                [&](const auto& kv) { return kv.second.deleted && kv.second.edited_at < cutoff; });
  return entries.size() < before;
}

std::pair<bool, Meeting> Replica::meet(const Items& local, std::int64_t now) {
  Meeting m;
  m.account_had = count_live(entries);
  m.device_had = local.size();
  bool changed = false;
  for (const auto& [key, value] : local) {
    auto it = entries.find(key);
    if (it != entries.end() && it->second.live()) {
      ++m.same;
      continue;
    }
    const Entry* existing = it == entries.end() ? nullptr : &it->second;
    if (existing && existing->deleted) ++m.restored;
    Entry fresh{next_stamp(existing, now), false, value};
    entries.insert_or_assign(key, std::move(fresh));
    ++m.uploaded;
    changed = true;
  }
  m.downloaded = m.account_had > m.same ? m.account_had - m.same : 0;
  m.total = count_live(entries);
  return {changed, m};
}

std::string Meeting::describe() const {
  const std::string a = std::to_string(account_had);
  const std::string d = std::to_string(device_had);
  if (account_had == 0 && device_had == 0) return "账号和本机都还没有配置。";
  if (account_had == 0) return "账号里原来没有配置,已上传本机的 " + d + " 项。";
  if (device_had == 0) return "本机原来没有配置,已从账号取回 " + a + " 项。";

  std::string clauses =
      same > 0 ? std::to_string(same) + " 项相同的合并为一项" : std::string("没有相同的");
  if (downloaded > 0) clauses += ",从账号取回 " + std::to_string(downloaded) + " 项";
  if (uploaded > 0) {
    clauses += ",上传本机独有的 " + std::to_string(uploaded) + " 项";
    if (restored > 0)
      clauses += "(其中 " + std::to_string(restored) + " 项曾在其他设备上删除,因为本机还有,已恢复)";
  }
  clauses += ",合并后共 " + std::to_string(total) + " 项";
  return "账号里原有 " + a + " 项,本机原有 " + d + " 项;" + clauses + "。";
}

}  // namespace replica
