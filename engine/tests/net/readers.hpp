#pragma once

// How the client tests exchange requests and read response bodies, shared by the library-driven and
// the direct client so that both are held to the same behaviour.

#include "net/client.hpp"
#include "net/read.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace net_test {

// A whole exchange: the head, then the body read to its end (or the failure that ended it).
struct Done {
  int status = 0;
  net::Headers headers;
  std::string body;
  std::optional<net::Error> error;
};

inline boost::asio::awaitable<Done> exchange(net::ClientHandle client, net::Request req) {
  Done d;
  auto res = co_await client->send(std::move(req));
  if (!res) {
    d.error = res.error();
    co_return d;
  }
  d.status = res->status;
  d.headers = res->headers;
  auto all = co_await net::collect(res->body, 1u << 30);
  d.body = all.data;
  d.error = all.error;
  co_return d;
}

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

// Sends a GET, waits for the first piece as long as it takes, then reads on with one 100 ms wait per
// piece. The result lists the pieces, then "|deadline" (or "|other") for a wait that failed or
// "|end" for the end, then "|finished" when a further read reports the end: after a deadline the
// body reads as ended, never as more data.
inline boost::asio::awaitable<std::string> read_with_waits(net::ClientHandle client,
                                                           std::string url) {
  using namespace std::chrono_literals;
  net::Request req;
  req.url = std::move(url);
  auto res = co_await client->send(std::move(req));
  if (!res) co_return "send failed";
  std::string seen;
  for (bool first = true;; first = false) {
    net::Expected<std::optional<std::string>, net::Error> chunk = std::optional<std::string>{};
    if (first)
      chunk = co_await res->body.next();
    else
      chunk = co_await res->body.next_for(100ms);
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
