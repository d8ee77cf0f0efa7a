#include "engine/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace engine {

namespace asio = boost::asio;

void Wake::notify() { (void)ch_.try_send(boost::system::error_code{}); }

asio::awaitable<void> Wake::wait(std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (!ch_.is_open()) co_return;
  // A wake-up that came while the caller was busy is taken at once. Under steady gateway traffic
  // that is most saves, and they then need no timer and no racing pair of waits; the caller still
  // gives the other tasks their turn first.
  if (ch_.try_receive([](boost::system::error_code) {})) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  co_await (ch_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

void Wake::close() { ch_.close(); }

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
