#pragma once

// The ways the client tests read a response body, shared by the library-driven and the direct
// client so that both are held to the same reading behaviour.

#include "net/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>

namespace net_test {

// Sends a GET and reads the whole body like a reader that falls behind now and then: it stops for
// 2 ms every sixteenth piece. A piece larger than `max_piece` ends the read with "piece too large".
inline boost::asio::awaitable<std::string> read_slowly(
    net::ClientHandle client, std::string url,
    std::size_t max_piece = std::numeric_limits<std::size_t>::max()) {
  using namespace std::chrono_literals;
  net::Request req;
  req.url = std::move(url);
  auto res = co_await client->send(std::move(req));
  std::string out;
  if (!res) co_return out;
  for (int n = 0;; ++n) {
    auto chunk = co_await res->body.next();
    if (!chunk || !*chunk) break;
    if ((*chunk)->size() > max_piece) co_return "piece too large";
    out += **chunk;
    if (n % 16 == 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 2ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  }
  co_return out;
}

// Sends a GET and reads with one 100 ms wait per piece. The result lists the pieces, then
// "|deadline" (or "|other") for a wait that failed or "|end" for the end, then "|finished" when a
// further read reports the end: after a deadline the body reads as ended, never as more data.
inline boost::asio::awaitable<std::string> read_with_waits(net::ClientHandle client, std::string url) {
  using namespace std::chrono_literals;
  net::Request req;
  req.url = std::move(url);
  auto res = co_await client->send(std::move(req));
  if (!res) co_return "send failed";
  std::string seen;
  for (;;) {
    auto chunk = co_await res->body.next_for(100ms);
    if (!chunk) {
      seen += chunk.error().kind == net::ErrorKind::deadline ? "|deadline" : "|other";
      break;
    }
    if (!*chunk) {
      seen += "|end";
      break;
    }
    seen += **chunk;
  }
  auto again = co_await res->body.next();
  if (again && !*again) seen += "|finished";
  co_return seen;
}

}  // namespace net_test
