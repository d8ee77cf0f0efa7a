#include "usage/inbox.hpp"

#include <algorithm>

namespace usage {

namespace {

std::size_t bucket_of_this_thread(std::size_t buckets) {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % buckets;
}

}  // namespace

std::uint64_t Inbox::put(gateway::RequestRecord record, bool logged) {
  Bucket& b = buckets_[bucket_of_this_thread(kBuckets)];
  {
    std::lock_guard lock(b.mu);
    // Numbered under the bucket's lock: a taker that finds a number has every smaller one of this
    // bucket too.
    const std::uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
    b.items.push_back(Arrival{std::move(record), logged, {}, seq});
  }
  return waiting_.fetch_add(1) + 1;
}

std::vector<Arrival> Inbox::take() {
  std::vector<Arrival> out;
  std::vector<Arrival> part;
  for (Bucket& b : buckets_) {
    {
      std::lock_guard lock(b.mu);
      if (b.items.empty()) continue;
      part.swap(b.items);
    }
    if (out.empty()) {
      out.swap(part);
    } else {
      std::move(part.begin(), part.end(), std::back_inserter(out));
      part.clear();
    }
  }
  if (out.empty()) return out;
  waiting_.fetch_sub(out.size());
  std::sort(out.begin(), out.end(), [](const Arrival& a, const Arrival& b) { return a.seq < b.seq; });
  for (Arrival& a : out) {
    if (!a.logged) continue;
    a.line = a.record.serialize();
    a.line.push_back('\n');
  }
  return out;
}

}  // namespace usage
