#include "engine/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace engine {

namespace asio = boost::asio;

void Wake::notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  if (waiting_) waiting_->cancel();
}

template <class Handler>
void Wake::Begin::operator()(Handler handler) const {
  // Under the lock, so that a notification is either seen here or cancels this wait.
  std::lock_guard lock(w.mu_);
  if (w.pending_ || w.closed_) timer.expires_at(asio::steady_timer::time_point::min());
  w.waiting_ = &timer;
  timer.async_wait(std::move(handler));
}

asio::awaitable<void> Wake::wait(std::chrono::milliseconds timeout) {
  // No channel raced against a timer with `||`: the timer's completion would cancel the receive
  // through its cancellation slot on one thread while a notify() on another completes it (Asio's
  // slots are not safe across threads), and a receive cancelled so leaves the channel refusing
  // the next notification until a wait starts again, so a change made during the pass after a
  // timed-out wait would wait a whole period. One lock orders all of it instead.
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return;
    taken = std::exchange(pending_, false);
  }
  if (taken) {
    // A wake-up that came while the caller was busy is taken at once (under steady gateway
    // traffic, most saves); the caller still gives the other tasks their turn first.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // However the wait ends (also when its frame is dropped unresumed) its timer is forgotten. The
  // notifications that came meanwhile are taken with it: the caller's work that follows the wait
  // starts after this, so it sees every change they tell of.
  const Forget forget{*this};
  const auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      Begin{*this, timer}, token);
}

Wake::Forget::~Forget() {
  std::lock_guard lock(w.mu_);
  w.waiting_ = nullptr;
  w.pending_ = false;
}

void Wake::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (waiting_) waiting_->cancel();
}

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  // The one buffered value is the lock: a second sender waits until the holder takes it out.
  auto [ec] =
      co_await ch_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  co_return Guard(this);
}

void AsyncLock::unlock() {
  (void)ch_.try_receive([](boost::system::error_code) {});
}

void TaskCount::begin() {
  std::lock_guard lock(mu_);
  ++running_;
}

void TaskCount::end() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

bool TaskCount::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace engine
