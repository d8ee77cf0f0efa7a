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
  std::uint64_t waiting = 0;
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
    // Counted before a taker can see the record: counted after, a take in between would count it
    // off first and the count would wrap below zero.
    waiting = waiting_.fetch_add(1) + 1;
  }
  std::uint64_t peak = peak_.load(std::memory_order_relaxed);
  while (waiting > peak && !peak_.compare_exchange_weak(peak, waiting, std::memory_order_relaxed)) {
  }
  return waiting;
}

Inbox::Batch Inbox::take_batch() {
  Batch batch;
  std::size_t total = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    std::lock_guard lock(buckets_[i].mu);
    batch.parts_[i].swap(buckets_[i].items);
    buckets_[i].items.swap(buckets_[i].spare);
    total += batch.parts_[i].size();
  }
  if (total == 0) return batch;
  waiting_.fetch_sub(total);
  // Each bucket is in order already: merged by their places, no record is moved.
  batch.order_.reserve(total);
  std::array<std::size_t, kBuckets> next{};
  while (batch.order_.size() < total) {
    std::size_t pick = kBuckets;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      if (next[i] == batch.parts_[i].size()) continue;
      if (pick == kBuckets || batch.parts_[i][next[i]].seq < batch.parts_[pick][next[pick]].seq)
        pick = i;
    }
    batch.order_.push_back(&batch.parts_[pick][next[pick]++]);
  }
  // Only the newest logged records stay in the request log once the batch is applied: the older
  // ones are pushed out by newer ones of the same batch, and so many pushes ask for a whole rewrite
  // of the file, which drops the pending lines. Their lines would be written only to be thrown away.
  std::size_t keep = kLogCapacity;
  for (auto it = batch.order_.rbegin(); it != batch.order_.rend() && keep > 0; ++it) {
    Arrival* a = *it;
    if (!a->logged) continue;
    --keep;
    a->line = a->record.serialize();
    a->line.push_back('\n');
  }
  return batch;
}

void Inbox::recycle(Batch&& batch) {
  batch.order_.clear();
  // The emptied lists go back with their room, so that a busy bucket does not grow from nothing
  // again on every pass; one a burst made large is let go.
  for (std::size_t i = 0; i < kBuckets; ++i) {
    auto& part = batch.parts_[i];
    if (part.capacity() == 0 || part.capacity() > kKeptRoom) continue;
    part.clear();
    std::lock_guard lock(buckets_[i].mu);
    if (buckets_[i].spare.capacity() == 0) buckets_[i].spare.swap(part);
  }
}

}  // namespace usage
