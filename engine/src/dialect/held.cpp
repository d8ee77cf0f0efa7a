/*
 * Orders a stream's events by queueing those that may not go out yet. BlockOrder keeps one lane
 * per block and lets the front lane flow; CallOrder lets the first call flow and queues other
 * events behind it until release. Both add to held_bytes_ when an event is queued, and lower or
 * reset it when the event goes out. Nothing here locks, so the calls for one stream must come one
 * at a time.
 */
#include "dialect/held.hpp"

#include <type_traits>
#include <utility>

namespace dialect {

// Texts count by length, not capacity. BlockOrder::end measures an event again to subtract it, so
// a held event must not change. A ToolArgs event with a 10-byte delta costs sizeof(ir::Event) +
// 10. An alternative not named below must have a `text` member to compile.
std::size_t held_size(const ir::Event& event) {
  return sizeof(ir::Event) + std::visit(
                                 [](const auto& e) -> std::size_t {
                                   using T = std::decay_t<decltype(e)>;
                                   if constexpr (std::is_same_v<T, ir::Event::Start>)
                                     return e.id.size() + e.model.size();
                                   else if constexpr (std::is_same_v<T, ir::Event::ToolCall>)
                                     return e.id.size() + e.name.size() +
                                            (e.signature ? e.signature->size() : 0);
                                   else if constexpr (std::is_same_v<T, ir::Event::ToolArgs>)
                                     return e.delta.size();
                                   else if constexpr (std::is_same_v<T, ir::Event::Error>)
                                     return e.message.size();
                                   else if constexpr (std::is_same_v<T, ir::Event::Usage> ||
                                                      std::is_same_v<T, ir::Event::Finish>)
                                     return 0;
                                   else
                                     return e.text.size();
                                 },
                                 event.v);
}

namespace {

// What a waiting block or call costs besides its events: an empty one still takes room.
constexpr std::size_t kPlaceCost = 128;

}  // namespace

// With front_number_ at 3, a key numbered 5 is lanes_[2]. Popping the front and raising
// front_number_ together keeps the other numbers right without rewriting them.
BlockOrder::Lane* BlockOrder::find(std::uint64_t key) {
  const auto it = number_.find(key);
  if (it == number_.end()) return nullptr;
  return &lanes_[it->second - front_number_];
}

void BlockOrder::begin(std::uint64_t key) {
  if (!on_ || number_.contains(key)) return;
  number_.emplace(key, front_number_ + lanes_.size());
  lanes_.push_back(Lane{key, false, {}});
  if (!top_ || key > *top_) top_ = key;
  // Only a lane behind another one pays for its place; end takes the cost off when the lane
  // reaches the front.
  if (lanes_.size() > 1) held_bytes_ += kPlaceCost;
}

void BlockOrder::put(std::uint64_t key, ir::Event event, std::vector<ir::Event>& out) {
  if (!on_) {
    out.push_back(std::move(event));
    return;
  }
  // With 2 the highest key begun, an event for key 4 opens a lane, while one for an ended block 1
  // finds none and goes straight out.
  if (!top_ || key > *top_) begin(key);
  Lane* lane = find(key);
  if (!lane || lane == &lanes_.front()) {
    out.push_back(std::move(event));
    return;
  }
  held_bytes_ += held_size(event);
  lane->held.push_back(std::move(event));
}

void BlockOrder::end(std::uint64_t key, std::vector<ir::Event>& out) {
  Lane* lane = on_ ? find(key) : nullptr;
  if (!lane) return;
  lane->ended = true;
  while (!lanes_.empty() && lanes_.front().ended) {
    number_.erase(lanes_.front().key);
    lanes_.pop_front();
    ++front_number_;
    if (lanes_.empty()) break;
    // The next block flows from now on: what it kept goes out first.
    held_bytes_ -= kPlaceCost;
    for (auto& e : lanes_.front().held) {
      // Measured before the move, which may empty the texts and make the count too small.
      held_bytes_ -= held_size(e);
      out.push_back(std::move(e));
    }
    lanes_.front().held.clear();
  }
}

void BlockOrder::release(std::vector<ir::Event>& out) {
  for (auto& lane : lanes_)
    for (auto& e : lane.held) out.push_back(std::move(e));
  // top_ stays as it is, so late events of released blocks find no lane and flow instead of
  // beginning again.
  front_number_ += lanes_.size();
  lanes_.clear();
  number_.clear();
  held_bytes_ = 0;
}

void CallOrder::pass(std::vector<ir::Event>& events, std::vector<ir::Event>& out) {
  if (!on_) {
    for (auto& e : events) out.push_back(std::move(e));
    return;
  }
  for (auto& e : events) {
    const auto* call = e.as<ir::Event::ToolCall>();
    const auto* args = e.as<ir::Event::ToolArgs>();
    if (e.is<ir::Event::Start>() || e.is<ir::Event::Usage>()) {
      out.push_back(std::move(e));
    } else if (e.is<ir::Event::Finish>() || e.is<ir::Event::Error>()) {
      // Nothing follows: every call is done.
      release(out);
      out.push_back(std::move(e));
    } else if (args) {
      const auto it = waiting_call_.find(args->index);
      if (it == waiting_call_.end()) {
        // Of the call that flows, or of one already passed on: it waits behind nothing.
        out.push_back(std::move(e));
      } else {
        held_bytes_ += held_size(e);
        waiting_[it->second].args.push_back(std::move(e));
      }
    } else if (!open_) {
      if (call) open_ = call->index;
      out.push_back(std::move(e));
    } else {
      // waiting_.size() is the place the push_back below fills, so later fragments with this index
      // find their call.
      if (call) waiting_call_.emplace(call->index, waiting_.size());
      held_bytes_ += held_size(e) + kPlaceCost;
      waiting_.push_back(Waiting{std::move(e), {}});
    }
  }
}

void CallOrder::release(std::vector<ir::Event>& out) {
  for (auto& w : waiting_) {
    out.push_back(std::move(w.event));
    for (auto& a : w.args) out.push_back(std::move(a));
  }
  waiting_.clear();
  waiting_call_.clear();
  open_.reset();
  held_bytes_ = 0;
}

}  // namespace dialect
