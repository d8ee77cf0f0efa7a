#include "engine/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  co_await (ch_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

void Wake::close() { ch_.close(); }

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  // The one buffered value is the lock: a second sender waits until the holder takes it out.
  auto [ec] = co_await ch_.async_send(boost::system::error_code{},
                                      asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  co_return Guard(this);
}

void AsyncLock::unlock() { (void)ch_.try_receive([](boost::system::error_code) {}); }

}  // namespace engine
