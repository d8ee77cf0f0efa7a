#pragma once

// Two small asynchronous primitives the engine's tasks need and Asio lacks: a single-permit wake-up
// and a mutex whose waiters suspend instead of blocking a worker thread. Both are built on a
// channel holding one value.
//
// Thread safety: every operation may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <utility>

namespace engine {

// A wake-up with one permit: notifications before the waiter takes the permit collapse into one.
class Wake {
 public:
  explicit Wake(boost::asio::any_io_executor ex) : ch_(std::move(ex), 1) {}

  void notify();
  // Returns when notified (taking the permit) or after `timeout`, whichever comes first; at once
  // when the wake-up was closed.
  boost::asio::awaitable<void> wait(std::chrono::milliseconds timeout);
  // Ends a wait in progress and every later one.
  void close();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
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

}  // namespace engine
