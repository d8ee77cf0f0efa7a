/*
 * A send travels from the feed to every live receiver, which marks itself pending, wakes its
 * waiters and runs its callback. The feed keeps only weak pointers, so a subscription ends when
 * its last shared pointer goes. Feed and receiver each have their own mutex, released before
 * waking or calling anyone.
 */
#include "engine/changes.hpp"

#include <algorithm>
#include <utility>

namespace engine {

bool ChangeReceiver::try_receive() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

bool ChangeReceiver::wait_for(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return pending_ || closed_; });
  // A message still pending at close is returned as true first; the next call gives false.
  return std::exchange(pending_, false);
}

bool ChangeReceiver::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::uint64_t ChangeReceiver::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void ChangeReceiver::on_message(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Shared ownership lets deliver() run its copy unlocked even if the callback is replaced
  // meanwhile.
  callback_ = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
}

void ChangeReceiver::deliver() {
  std::shared_ptr<std::function<void()>> cb;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pending_ = true;
    ++sent_;
    cb = callback_;
  }
  cv_.notify_all();
  if (cb) (*cb)();
}

void ChangeReceiver::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void ChangeFeed::send() {
  if (!listened_.load(std::memory_order_acquire)) return;
  std::vector<std::shared_ptr<ChangeReceiver>> live;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    std::erase_if(receivers_, [](const auto& w) { return w.expired(); });
    for (const auto& w : receivers_)
      if (auto r = w.lock()) live.push_back(std::move(r));
    // Lowered under the same lock subscribe() raises it under, so a new receiver's flag cannot be
    // overwritten.
    if (receivers_.empty()) listened_.store(false, std::memory_order_release);
  }
  // Delivered outside the feed's lock: a callback may subscribe or send again.
  for (const auto& r : live) r->deliver();
}

std::shared_ptr<ChangeReceiver> ChangeFeed::subscribe() {
  auto r = std::make_shared<ChangeReceiver>();
  std::lock_guard lock(mu_);
  if (closed_) {
    // A late subscriber gets a closed receiver, so its wait_for() returns at once.
    r->close();
  } else {
    receivers_.push_back(r);
    listened_.store(true, std::memory_order_release);
  }
  return r;
}

void ChangeFeed::close() {
  std::vector<std::weak_ptr<ChangeReceiver>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(receivers_);
    listened_.store(false, std::memory_order_release);
  }
  for (const auto& w : all)
    if (auto r = w.lock()) r->close();
}

}  // namespace engine
