#pragma once

// The engine's change signal: every change the views show sends one empty message. Each receiving
// end holds at most one pending message (further ones before it is taken coalesce), so a slow
// reader never falls behind. Sending never blocks and works without any receiver. The feed closes
// when the engine is freed; a closed receiver reports it once its last message is taken.
//
// Thread safety: every operation may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace engine {

class ChangeReceiver {
 public:
  // Takes the pending message, if there is one.
  bool try_receive();
  // Waits for a message (taking it) or for the feed to close; false when closed or timed out.
  bool wait_for(std::chrono::steady_clock::duration d);
  bool closed() const;
  // Messages sent to this receiver so far (coalesced or not).
  std::uint64_t sent() const;
  // Called on the sender's thread after every message, outside every engine lock; the user
  // interface posts its queued wake-up from here. Replaces an earlier callback.
  void on_message(std::function<void()> fn);

 private:
  friend class ChangeFeed;
  void deliver();
  void close();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
  std::uint64_t sent_ = 0;
  std::shared_ptr<std::function<void()>> callback_;
};

class ChangeFeed {
 public:
  ChangeFeed() = default;
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;
  ~ChangeFeed() { close(); }

  void send();
  std::shared_ptr<ChangeReceiver> subscribe();
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<ChangeReceiver>> receivers_;
  // Whether receivers_ may hold a receiver (written under mu_). Every recorded request sends, and
  // without a window nobody listens: such a send leaves without the lock the gateway's threads
  // would take in turn.
  std::atomic<bool> listened_{false};
};

}  // namespace engine
