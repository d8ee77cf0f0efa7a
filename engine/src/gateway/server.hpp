#pragma once

// The local HTTP listener: accepts connections on one or two addresses and hands every request,
// whatever its method and path, to one handler. One coroutine per connection with keep-alive; every
// read has a time-out and a size limit. Stopping closes the listeners, closes idle connections at
// once, lets requests in progress finish within a grace period and then cuts off the rest.
//
// Thread safety: start, stop and live_sessions may be called from any thread.

#include "common/result.hpp"
#include "gateway/http.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gateway {

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

struct ServerOptions {
  // Requests with a larger body reach the handler with body_failed set.
  std::size_t body_limit = 33'554'432;
  // Beast stores a field in at most 65,535 bytes and throws past that from inside the parser, so
  // the whole head stays below it.
  std::size_t header_limit = 60 * 1024;
  // Time allowed to receive a request's body once the handler asks for it, and to wait for the
  // next request on a kept-alive connection.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Time allowed for a new connection's first request head, and for a head once its first byte
  // came: a client sends its head at once, and a slow one only holds a descriptor.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
  // Connections served at once; 0: derived from the descriptor limit (connection_cap). Past it a
  // new connection takes the place of the one waiting longest for a request head, or, when every
  // connection is serving a request, is answered 503 at once.
  std::size_t max_connections = 0;
  // Time allowed for one write to the client before it counts as gone.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(300)};
  // Connections are spread over these in turn; none: each connection on a strand of the server's
  // own executor. Each must be run by exactly one thread (a connection's handlers rely on that
  // instead of a strand), which also keeps a connection's work on one thread.
  std::vector<boost::asio::any_io_executor> connection_executors;
};

// Raises the process's soft limit on open descriptors to its hard limit (once per process) and
// returns the soft limit then in force.
std::uint64_t raise_descriptor_limit();

// Connections served at once under a descriptor limit: about half of what is left after a reserve,
// so every client connection can have an upstream connection and state files still open.
std::size_t connection_cap(std::uint64_t descriptor_limit);

class Server {
 public:
  // Binds every address (host texts such as "127.0.0.1", "::1") on the port (0 picks a free one; the
  // later addresses then use the port the first got). A failure on the first address fails the
  // start with the system error; later addresses are optional and skipped when they fail.
  struct BindError {
    bool in_use = false;
    std::string text;
  };
  static std::shared_ptr<Server> start(boost::asio::any_io_executor ex,
                                       const std::vector<std::string>& addresses,
                                       std::uint16_t port, Handler handler, ServerOptions options,
                                       BindError* error);

  virtual ~Server() = default;

  virtual std::uint16_t port() const = 0;
  // Number of addresses actually listening.
  virtual std::size_t listeners() const = 0;
  // Stops accepting and ends every connection; waits at most `grace` for requests in progress.
  virtual boost::asio::awaitable<void> stop(std::chrono::milliseconds grace) = 0;
  // Connections currently open.
  virtual std::size_t live_sessions() const = 0;
};

}  // namespace gateway
