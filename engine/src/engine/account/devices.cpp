/*
 * Turns device rows into display views, with their times moved to the local clock, and sorts them.
 */
#include "engine/account/views.hpp"

#include "cloud/records.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace engine::account {

namespace {

// ⌊(t − offset) / 1000⌋, never below 0.
std::int64_t local_secs(std::int64_t t, std::int64_t offset) {
  const std::int64_t ms = t - offset;
  std::int64_t s = ms / 1000;
  if (ms % 1000 != 0 && ms < 0) --s;
  return std::max<std::int64_t>(s, 0);
}

}  // namespace

std::vector<DeviceView> device_views(std::int64_t time, std::int64_t now_ms,
                                     const std::vector<cloud::Row>& rows) {
  // How far time runs ahead of the local clock: with time 5000 and now_ms 3000 the offset is 2000,
  // so a row stamped 4500 shows as second 2. A time of 0 or less means no correction.
  const std::int64_t offset = time > 0 ? time - std::max<std::int64_t>(now_ms, 0) : 0;
  std::vector<DeviceView> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    DeviceView v;
    v.id = r.id;
    v.name = util::trim(r.name).empty() ? std::string("未命名设备") : r.name;
    v.created_at = local_secs(r.created_at, offset);
    v.last_seen_at = local_secs(r.last_seen_at, offset);
    v.current = r.current;
    out.push_back(std::move(v));
  }
  // The current device leads, then the latest seen; ties within one second keep the row order.
  std::stable_sort(out.begin(), out.end(), [](const DeviceView& a, const DeviceView& b) {
    if (a.current != b.current) return a.current;
    return a.last_seen_at > b.last_seen_at;
  });
  return out;
}

}  // namespace engine::account
