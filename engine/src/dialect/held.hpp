#pragma once

// What a stream decoder holds back so that every tool call comes out whole: a call's announcement
// and all its argument fragments before anything else (a later call, text, reasoning). Encoders
// whose clients take one block or item at a time take the next other event as the end of the
// open call, and upstreams may still send fragments of a call after that.
//
// Each helper is off for a stream that needs no order (its events are passed on as they come and
// nothing is held) and counts what it holds, so that the caller can bound it.

#include "ir/ir.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace dialect {

// A map that remembers only the `capacity` keys added last: a stream's bookkeeping of its blocks or
// calls, which an endless reply must not grow without bound. A key pushed out reads as never seen;
// only an event of a block or call that many others ago would miss it.
template <class K, class V>
class Recent {
 public:
  static constexpr std::size_t kCapacity = 1024;

  explicit Recent(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  V* find(const K& key) {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  // A known key takes the new value and keeps its place; a new one goes last, and the key it
  // pushes out, if any, is returned.
  std::optional<K> put(const K& key, V value) {
    if (auto* v = find(key)) {
      *v = std::move(value);
      return std::nullopt;
    }
    map_.emplace(key, std::move(value));
    order_.push_back(key);
    if (order_.size() <= capacity_) return std::nullopt;
    K gone = order_.front();
    order_.pop_front();
    map_.erase(gone);
    return gone;
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::size_t capacity_;
  std::unordered_map<K, V> map_;
  std::deque<K> order_;  // the keys of `map_`, oldest first
};

// About what one held event costs: its own size and its texts.
std::size_t held_size(const ir::Event& event);

// For dialects whose reply is made of blocks or items that begin and end (Anthropic content
// blocks, OpenAI responses output items), keyed by their upstream index: the blocks come out one
// after the other. The first block that has not ended flows; a block that begins while an earlier
// one has not ended waits, its events kept until every block before it ended, or `release`.
class BlockOrder {
 public:
  explicit BlockOrder(bool on) : on_(on) {}

  // Block `key` began. A key that already waits or flows keeps its place.
  void begin(std::uint64_t key);
  // An event of block `key`: into `out`, or behind the blocks before it. The first event of a
  // block whose beginning never came (a key above every one begun so far) begins it; one of a
  // block that is gone already flows.
  void put(std::uint64_t key, ir::Event event, std::vector<ir::Event>& out);
  // Block `key` ended: the next blocks' events go out as far as nothing before them is open.
  void end(std::uint64_t key, std::vector<ir::Event>& out);
  // Every waiting event, in the order its block began (the reply ends, or fails).
  void release(std::vector<ir::Event>& out);

  std::size_t held_bytes() const { return held_bytes_; }

 private:
  struct Lane {
    std::uint64_t key = 0;
    bool ended = false;
    std::vector<ir::Event> held;
  };
  Lane* find(std::uint64_t key);

  bool on_;
  // In the order the blocks began; the first flows. `number_` gives a key's place: the front's is
  // `front_number_`, and each later lane's one more.
  std::deque<Lane> lanes_;
  std::unordered_map<std::uint64_t, std::uint64_t> number_;
  std::uint64_t front_number_ = 0;
  std::optional<std::uint64_t> top_;  // the highest key begun
  std::size_t held_bytes_ = 0;
};

// For OpenAI chat, whose calls never say they are done and whose parallel calls may interleave
// their fragments: once a call began, it flows and everything else waits (other calls with their
// fragments, text, reasoning) until the reply finishes or fails, or `release`. Then the waiting
// events go out in arrival order, each call followed at once by all its fragments.
class CallOrder {
 public:
  explicit CallOrder(bool on) : on_(on) {}

  bool on() const { return on_; }

  // The events a chunk decoded into, in order.
  void pass(std::vector<ir::Event>& events, std::vector<ir::Event>& out);
  void release(std::vector<ir::Event>& out);

  std::size_t held_bytes() const { return held_bytes_; }

 private:
  struct Waiting {
    ir::Event event;
    std::vector<ir::Event> args;  // a call's fragments
  };

  bool on_;
  std::optional<std::uint32_t> open_;  // the call that flows
  std::vector<Waiting> waiting_;
  std::map<std::uint32_t, std::size_t> waiting_call_;  // call number -> its place in `waiting_`
  std::size_t held_bytes_ = 0;
};

}  // namespace dialect
