#pragma once

// The gateway's view of one HTTP exchange, independent of the server library: the request handler
// is a plain function of a Request, and the transport only reads and writes.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// Header list with lower-case names, in arrival order. Lookups are by lower-case name.
class Headers {
 public:
  struct Entry {
    std::string name;
    std::string value;
  };

  // Appends; the name is lower-cased (ASCII).
  void add(std::string_view name, std::string_view value);
  // Replaces every earlier value of the name with one entry.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // First value of a name given in lower case.
  const std::string* find(std::string_view lower_name) const;
  bool has(std::string_view lower_name) const { return find(lower_name) != nullptr; }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

struct Request;

// Takes a request's body in on demand, so that a request refused for its head (host, path, key) is
// answered without its body ever being read.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads the whole body into `req.body`, or sets `req.body_failed`.
  virtual boost::asio::awaitable<void> read(Request& req) = 0;
};

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // path and query as received
  Headers headers;
  std::string body;
  // Set when the body was larger than the limit or could not be read; the body is then empty.
  bool body_failed = false;
  // Set when the head broke the HTTP framing rules (its length, its transfer coding, its size):
  // the head fields are then whatever could be read, and the request must be refused.
  bool malformed = false;
  // Present while the body is still unread; read_body() takes it in.
  std::shared_ptr<BodyReader> reader;

  // Reads the body when it has not been read yet.
  boost::asio::awaitable<void> read_body();

  // The path without the query, "/" when empty.
  std::string_view path() const;
  // The text after the first "?", none when there is no "?".
  std::optional<std::string_view> query() const;
};

// A response body produced piece by piece (server-sent events). next() yields the next chunk, or
// null at the end; a chunk is shared, not copied, on its way from the producer to the socket.
// Dropping the stream tells its producer that the client has gone.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::shared_ptr<const std::string>> next() = 0;
  // The next chunk only when it is already there (null at the end), without waiting; false when
  // none is.
  virtual bool try_next(std::shared_ptr<const std::string>& chunk) {
    (void)chunk;
    return false;
  }
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<BodyStream> stream;  // when set, the body is streamed (chunked) instead
};

}  // namespace gateway
