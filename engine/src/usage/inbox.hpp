#pragma once

// Finished requests on their way into the usage stores. The gateway's threads put each record here
// without touching the engine's state lock; whoever next reads or saves the stores takes them all,
// in the order they were put, and applies them in one go under that lock. A logged record's line
// is written while taking, outside every engine lock, and only once; a record that newer ones of
// the same batch push out of the request log gets none.
//
// The inbox itself has no bound: whoever puts reads the count it returns and, past kHighMark,
// takes the records in itself (the engine's sink does).
//
// Thread safety: put may be called from any number of threads at once; take_batch and recycle are
// serialised by the caller (two takers applying out of order would reorder the request log).

#include "model/request_record.hpp"
#include "usage/request_log.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace usage {

// One record as the stores apply it.
struct Arrival {
  gateway::RequestRecord record;
  bool logged = false;  // request logging was on when it finished
  // The request log's line (with its '\n'); filled by take_batch for the logged ones the log keeps.
  std::string line;
  std::uint64_t seq = 0;
};

class Inbox {
  static constexpr std::size_t kBuckets = 8;

 public:
  // Past this many waiting records the saver has fallen behind; the request log keeps no more
  // than this many, so a batch this size holds every line that the log can still use.
  static constexpr std::uint64_t kHighMark = kLogCapacity;
  // Past this many, a putter waits its turn to take even when another taker is at work.
  static constexpr std::uint64_t kHardMark = 2 * kHighMark;

  // Waiting records as taken: left where they were put, in order through a list of their places.
  class Batch {
   public:
    std::size_t size() const { return order_.size(); }
    // Oldest first.
    std::span<Arrival* const> arrivals() { return order_; }

   private:
    friend class Inbox;
    std::array<std::vector<Arrival>, kBuckets> parts_;
    std::vector<Arrival*> order_;
  };

  // Adds one record; returns how many are waiting now. The record is taken from the caller's
  // hands (a record is a dozen strings, and every move copies each short one).
  std::uint64_t put(gateway::RequestRecord&& record, bool logged);
  // Every waiting record, oldest first, logged ones with their lines, left where they were put;
  // `recycle` gives the batch's room back to the buckets once it has been applied.
  Batch take_batch();
  void recycle(Batch&& batch);
  std::uint64_t waiting() const { return waiting_.load(); }
  // For diagnostics and tests: the most records that ever waited at once.
  std::uint64_t peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  // A thread keeps to one bucket, so the gateway's few I/O threads rarely share a lock.
  struct alignas(64) Bucket {
    std::mutex mu;
    std::vector<Arrival> items;
    // The room of a batch applied, which the next take hands to the puts that follow it.
    std::vector<Arrival> spare;
  };
  // Records' room a bucket keeps between passes at most.
  static constexpr std::size_t kKeptRoom = 256;
  std::array<Bucket, kBuckets> buckets_;
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::uint64_t> waiting_{0};
  std::atomic<std::uint64_t> peak_{0};
};

}  // namespace usage
