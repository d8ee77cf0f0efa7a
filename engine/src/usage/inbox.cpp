#include "usage/inbox.hpp"

#include <algorithm>
#include <array>

namespace usage {

namespace {

std::size_t bucket_of_this_thread(std::size_t buckets) {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % buckets;
}

}  // namespace

std::uint64_t Inbox::put(gateway::RequestRecord&& record, bool logged) {
  Bucket& b = buckets_[bucket_of_this_thread(kBuckets)];
  {
    std::lock_guard lock(b.mu);
    // Numbered under the bucket's lock: a taker that finds a number has every smaller one of this
    // bucket too.
    const std::uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
    // Made in place and filled: moved in once (an aggregate's parenthesised form is not there in
    // every compiler this builds with).
    Arrival& a = b.items.emplace_back();
    a.record = std::move(record);
    a.logged = logged;
    a.seq = seq;
  }
  return waiting_.fetch_add(1) + 1;
}

std::vector<Arrival> Inbox::take() {
  std::array<std::vector<Arrival>, kBuckets> parts;
  std::size_t total = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    std::lock_guard lock(buckets_[i].mu);
    parts[i].swap(buckets_[i].items);
    total += parts[i].size();
  }
  std::vector<Arrival> out;
  if (total == 0) return out;
  waiting_.fetch_sub(total);
  // Each bucket is in order already: merged, every record is moved once (a sort would move the
  // large records about many times).
  out.reserve(total);
  std::array<std::size_t, kBuckets> next{};
  while (out.size() < total) {
    std::size_t pick = kBuckets;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      if (next[i] == parts[i].size()) continue;
      if (pick == kBuckets || parts[i][next[i]].seq < parts[pick][next[pick]].seq) pick = i;
    }
    out.push_back(std::move(parts[pick][next[pick]++]));
  }
  // The emptied lists go back with their room, so that a busy bucket does not grow from nothing
  // again on every pass; one a burst made large is let go.
  for (std::size_t i = 0; i < kBuckets; ++i) {
    if (parts[i].capacity() == 0 || parts[i].capacity() > kKeptRoom) continue;
    parts[i].clear();
    std::lock_guard lock(buckets_[i].mu);
    if (buckets_[i].items.empty()) buckets_[i].items.swap(parts[i]);
  }
  for (Arrival& a : out) {
    if (!a.logged) continue;
    a.line = a.record.serialize();
    a.line.push_back('\n');
  }
  return out;
}

}  // namespace usage
