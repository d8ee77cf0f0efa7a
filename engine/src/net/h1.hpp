#pragma once

// The direct HTTP/1.1 path of a client run by one thread: plain-http requests that need no proxy,
// no redirects and no pinned addresses go over a keep-alive pool of the client's own sockets,
// read on the caller's thread only when the reader asks. Everything else takes the library's path.
// Internal to the client; included by its sources only.

#include "net/client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace net::detail {

struct H1Pool;
struct H1Exchange;

// Where a request goes on the direct path.
struct H1Target {
  std::string host;  // name or address to dial (an IPv6 address without brackets)
  std::string port;
  std::uint16_t port_number = 80;
  std::string host_header;  // the Host header's value
  std::string target;       // path and query
  std::string key;          // connections to the same key are shared
};

// The direct path's target for this request, or null when the library must carry it: another
// scheme, a proxy (the client's own, or one the process environment names for this host),
// redirects to follow, pinned addresses, or a URL the direct path does not take as it is.
// (Shared, not copied: a shard sends to the same few targets over and over.)
std::shared_ptr<const H1Target> h1_target(const Request& request, const ClientOptions& options);

// Whether a proxy from the process environment applies to a plain-http request to `host`.
bool environment_proxy_applies(std::string_view host);

std::shared_ptr<H1Pool> make_h1_pool(boost::asio::any_io_executor executor,
                                     const ClientOptions& options);
std::uint64_t h1_pauses(const H1Pool& pool);
// Connections currently idle in the pool (for diagnostics and tests).
std::size_t h1_idle(const H1Pool& pool);

boost::asio::awaitable<Expected<Response, Error>> h1_send(std::shared_ptr<H1Pool> pool,
                                                          Request request,
                                                          std::shared_ptr<const H1Target> target);
// The next decoded piece of the body, none at its end; `wait` bounds the wait for the socket.
boost::asio::awaitable<Expected<std::optional<std::string>, Error>> h1_next(
    H1Exchange& exchange, std::optional<std::chrono::steady_clock::duration> wait);
// As h1_next, the piece swapped into `into` (whose storage the exchange reuses); false at the end.
boost::asio::awaitable<Expected<bool, Error>> h1_next_into(
    H1Exchange& exchange, std::string& into,
    std::optional<std::chrono::steady_clock::duration> wait);
// When the whole body has already arrived and been handed out, ends the exchange so its
// connection goes back to the pool; never waits. False when anything is still to come.
bool h1_settle(H1Exchange& exchange);

}  // namespace net::detail
