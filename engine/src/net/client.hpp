#pragma once

// The upstream HTTP client: one libcurl multi handle driven by the Asio runtime (socket readiness
// and timers through Asio; no thread per request). Connections are pooled per client and reused,
// HTTP/2 is used where a TLS server offers it, certificates are checked against the system's trust
// store. A response arrives as its head first; its body is then read chunk by chunk, and a
// consumer that reads slowly pauses the transfer instead of letting chunks pile up.
//
// A client run by one thread (ClientOptions::one_thread) carries plain-http requests that need no
// proxy, no redirects and no pinned addresses itself, over HTTP/1.1 on a keep-alive pool of its
// own connections: the body is read from the socket on that thread when its reader asks, so
// nothing crosses threads and nothing is buffered ahead of the reader. The library carries the
// rest (TLS, proxies, redirects). Both ways answer with the same kinds of errors.
//
// Thread safety: a Client may be shared by any number of tasks on any threads; every use of the
// multi handle runs on the client's own strand. A client made for an executor that exactly one
// thread runs (ClientOptions::one_thread) needs no strand: it and its bodies are then used from
// that thread only. A Body belongs to one task at a time.

#include "common/field.hpp"
#include "net/expected.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// Header list; the names of response headers are lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Value of the first header with this name, compared ignoring ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

enum class ErrorKind : std::uint8_t {
  timeout,    // the client library's own time-out (connect, total)
  deadline,   // a wait the caller set ran out (response head, one body read)
  connect,    // name resolution, TCP connect, proxy or TLS set-up failed
  decode,     // the response body could not be decoded
  cancelled,  // the waiting task was cancelled
  other,
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  int code = 0;      // the client library's code; 0 for failures of our own
  std::string text;  // one line, as the client library words it
  std::string url;   // the request's URL, so that texts can hide it

  bool is_timeout() const { return kind == ErrorKind::timeout || kind == ErrorKind::deadline; }
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent after `headers`, without a copy: the caller keeps their text alive until send() has
  // answered (the request has gone out, or been handed to the library, by then).
  std::span<const common::Field> fields;
  std::string body;
  // Redirects are followed only for requests without a body; a POST never follows one, so its
  // credentials cannot reach the redirect target.
  bool follow_redirects = false;
  // The response head must arrive within this time (measured from the call).
  std::optional<std::chrono::milliseconds> head_timeout;
  // The whole exchange, body included, must end within this time.
  std::optional<std::chrono::milliseconds> total_timeout;
  // "+host:port:address" entries that pin a host name to addresses already checked.
  std::vector<std::string> resolve;
};

namespace detail {
struct Transfer;
struct Chunk;
struct H1Exchange;
}  // namespace detail

// The body of a response. Destroying it before the end stops the transfer.
class Body {
 public:
  Body() = default;
  explicit Body(std::shared_ptr<detail::Transfer> transfer);
  explicit Body(std::shared_ptr<detail::H1Exchange> exchange);
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body();

  // The next chunk, none at the end of the body; after the end or a failure, none again.
  boost::asio::awaitable<Expected<std::optional<std::string>, Error>> next();
  // As next(), but fails with ErrorKind::deadline when nothing arrives within `wait`.
  boost::asio::awaitable<Expected<std::optional<std::string>, Error>> next_for(
      std::chrono::steady_clock::duration wait);

  // As next_for(), with the chunk put into `into` in place of what it held (its storage is kept
  // for the next read); false at the end of the body.
  boost::asio::awaitable<Expected<bool, Error>> next_into(std::string& into,
                                                          std::chrono::steady_clock::duration wait);

  // A reader that stops before the end calls this: when the rest of the body has already
  // arrived, the body finishes and its connection stays open for the next request. Never waits;
  // true when the body is finished.
  bool settle();

  bool finished() const { return finished_; }

 private:
  void release();
  // No more chunks: the body is finished and its transfer or connection let go.
  void end();
  // The reader's answer to one receive from the transfer; a cancelled receive ends the body.
  Expected<std::optional<std::string>, Error> received(bool cancelled, detail::Chunk chunk);
  // The direct path's answer: an end or a failure finishes the body.
  Expected<std::optional<std::string>, Error> direct(
      Expected<std::optional<std::string>, Error> got);

  std::shared_ptr<detail::Transfer> transfer_;
  // A body read straight from a pooled connection of a one-thread client instead.
  std::shared_ptr<detail::H1Exchange> exchange_;
  bool finished_ = false;
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;
  Body body;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::seconds idle_timeout{60};  // pooled connections unused this long are closed
  std::chrono::seconds keepalive{30};     // TCP keep-alive probes
  std::string user_agent = "Zirozuru/" ZZ_VERSION;
  // Proxy address for every scheme; empty: the process's proxy environment applies.
  std::string proxy;
  // Chunks (up to 16 KiB each) a body may hold ahead of its reader before the transfer pauses.
  std::size_t max_buffered_chunks = 16;
  // Idle connections kept for reuse. The library's own default follows the number of transfers
  // in flight, which under steady load closes and reopens connections all the time.
  std::size_t max_connections = 256;
  // The executor is run by exactly one thread, and the client is used from that thread only.
  bool one_thread = false;
};

class Client {
 public:
  struct Impl;

  // Fails when the client library cannot create its handles.
  static Expected<std::shared_ptr<Client>, Error> create(boost::asio::any_io_executor executor,
                                                         ClientOptions options);
  ~Client();

  // Sends the request and waits for the response head (any status). Failures of the exchange
  // itself (connection, time-outs, cancellation) are errors.
  boost::asio::awaitable<Expected<Response, Error>> send(Request request);

  const ClientOptions& options() const;
  boost::asio::any_io_executor executor() const;
  // How often a transfer was paused because its reader was behind (for diagnostics); on the
  // direct path, how often a read left data waiting in the socket for the reader.
  std::uint64_t pauses() const;
  // Connections of the direct path kept idle for reuse (for diagnostics).
  std::size_t idle_connections() const;

  explicit Client(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

using ClientHandle = std::shared_ptr<Client>;

}  // namespace net
