#include "replica/replica.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace replica {
namespace {

// Tombstones are kept this long so that a device offline for months still learns of a deletion.
constexpr std::int64_t kTombstoneLifeMs = 170LL * 24 * 3600 * 1000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A key's stamp only grows on this device, even when the clock runs backwards.
std::int64_t next_stamp(const Entry* existing, std::int64_t now) {
  if (!existing) return std::max<std::int64_t>(now, 0);
  const std::int64_t after = existing->edited_at == kMax ? kMax : existing->edited_at + 1;
  return std::max(now, after);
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

bool Replica::absorb(std::vector<WireItem> items) {
  bool changed = false;
  for (auto& item : items) {
    if (!item.deleted && !item.data) continue;
    if (item.deleted) item.data.reset();
    Entry incoming{item.edited_at, item.deleted, std::move(item.data)};
    auto it = entries.find(item.key);
    if (it == entries.end()) {
      entries.emplace(std::move(item.key), std::move(incoming));
      changed = true;
      continue;
    }
    Entry& stored = it->second;
    const bool equal = stored.deleted == incoming.deleted && same_data(stored.data, incoming.data);
    // A later stamp wins; at the same stamp any difference wins (both devices then hold the
    // service's copy); an older equal item only moves the stamp back, so devices agree on it.
    const bool take = incoming.edited_at > stored.edited_at ||
                      (incoming.edited_at == stored.edited_at && !equal) ||
                      (incoming.edited_at < stored.edited_at && equal);
    if (!take) continue;
    stored = std::move(incoming);
    changed = true;
  }
  return changed;
}

bool Replica::prune(std::int64_t now) {
  const std::int64_t cutoff = now < kMin + kTombstoneLifeMs ? kMin : now - kTombstoneLifeMs;
  const std::size_t before = entries.size();
  std::erase_if(entries, [&](const auto& kv) {
    return kv.second.deleted && kv.second.edited_at < cutoff;
  });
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
      clauses += "(其中 " + std::to_string(restored) +
                 " 项曾在其他设备上删除,因为本机还有,已恢复)";
  }
  clauses += ",合并后共 " + std::to_string(total) + " 项";
  return "账号里原有 " + a + " 项,本机原有 " + d + " 项;" + clauses + "。";
}

}  // namespace replica
