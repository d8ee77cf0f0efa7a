#pragma once

// Small asynchronous primitives the engine's tasks need and Asio lacks: a single-permit wake-up (a
// timer its notifications cancel); a mutex whose waiters suspend instead of blocking a worker
// thread, built on a channel holding one value; and a count of running tasks that a thread outside
// the runtime can wait on.
//
// Thread safety: every operation may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace engine {

// A wake-up with one permit: notifications before the waiter takes the permit collapse into one.
// One waiter at a time.
class Wake {
 public:
  void notify();
  // Returns when notified (taking the permit) or after `timeout`, whichever comes first; at once
  // when the wake-up was closed.
  boost::asio::awaitable<void> wait(std::chrono::milliseconds timeout);
  // Ends a wait in progress and every later one.
  void close();

 private:
  // Ends a wait: forgets its timer and takes the notifications that came meanwhile.
  struct Forget {
    Wake& w;
    ~Forget();
  };
  // Starts a wait's timer.
  struct Begin {
    Wake& w;
    boost::asio::steady_timer& timer;
    template <class Handler>
    void operator()(Handler handler) const;
  };

  std::mutex mu_;
  bool pending_ = false;
  bool closed_ = false;
  // The timer of the wait in progress, which a notification or close() cancels.
  boost::asio::steady_timer* waiting_ = nullptr;
};

// A mutex for coroutines: lock() suspends until the holder unlocks; waiters are served in turn.
class AsyncLock {
 public:
  explicit AsyncLock(boost::asio::any_io_executor ex) : ch_(std::move(ex), 1) {}

  class Guard {
   public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    AsyncLock* lock_;
  };

  boost::asio::awaitable<Guard> lock();

 private:
  void unlock();
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// How many detached tasks are running. The engine's shutdown waits on it: a task still holding the
// engine when its owner lets go would free the engine on one of the runtime's own threads, which
// cannot join the others, while the owner's process may already be ending.
class TaskCount {
 public:
  void begin();
  // Called once the task has let go of everything it held.
  void end();
  // True once no task runs; false when some still run after `limit`.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace engine
