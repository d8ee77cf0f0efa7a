#pragma once

// The gateway's view of one HTTP exchange, independent of the server library: the request handler
// is a plain function of a Request, and the transport only reads and writes.

#include "common/field.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace gateway {

// Header list with lower-case names, in arrival order. Lookups are by lower-case name.
//
// The names and values are kept in one text buffer and the entries beside it, in a block the list
// owns; only a list with more text or more fields than a request or an answer usually carries
// spills onto the heap. Entries are views into that buffer, valid until the list is next changed
// (a move hands the block over, views and all).
class Headers {
 public:
  using Entry = common::Field;

  Headers() = default;
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&& other) noexcept : b_(other.b_) { other.b_ = nullptr; }
  Headers& operator=(Headers&& other) noexcept {
    if (this != &other) {
      release();
      b_ = other.b_;
      other.b_ = nullptr;
    }
    return *this;
  }
  ~Headers() { release(); }

  // Appends; the name is lower-cased (ASCII).
  void add(std::string_view name, std::string_view value);
  // Replaces every earlier value of the name with one entry.
  void set(std::string_view name, std::string_view value);
  // `set` for each field in turn, in one pass over the list. The names are distinct and lower case
  // already, and no text is the list's own (checked in debug builds).
  void set_lower(std::span<const Entry> fields);
  void remove(std::string_view name);
  // First value of a name given in lower case.
  const std::string_view* find(std::string_view lower_name) const;
  bool has(std::string_view lower_name) const { return find(lower_name) != nullptr; }

  const Entry* begin() const { return b_ ? b_->entries() : nullptr; }
  const Entry* end() const { return b_ ? b_->entries() + b_->count : nullptr; }
  std::size_t size() const { return b_ ? b_->count : 0; }
  bool empty() const { return size() == 0; }

 private:
  static constexpr std::size_t kInline = 16;
  static constexpr std::size_t kInlineText = 448;
  static_assert(std::is_trivially_copyable_v<Entry>);

  // The fields, in a block from the thread's block pool, where coroutine frames come from
  // (common/block_pool.hpp): a request's list passes through half a dozen hands and an answer's
  // through a dozen, and each move hands the block over instead of copying the fields and pointing
  // every entry at the copy.
  struct Block {
    const Entry* in_place() const { return reinterpret_cast<const Entry*>(inline_entries); }
    Entry* in_place() { return reinterpret_cast<Entry*>(inline_entries); }
    const Entry* entries() const {
      return count <= kInline && more.empty() ? in_place() : more.data();
    }
    Entry* entries() { return count <= kInline && more.empty() ? in_place() : more.data(); }
    char* text() { return heap ? heap.get() : inline_text; }
    const char* text() const { return heap ? heap.get() : inline_text; }

    std::unique_ptr<char[]> heap;  // the text, once it outgrew inline_text
    std::size_t used = 0;
    std::size_t capacity = kInlineText;
    std::size_t count = 0;
    // All entries, once there are more than fit in place.
    std::vector<Entry> more;
    // Room for the entries in place, left unset: only the entries in use are ever written, copied
    // or read.
    alignas(Entry) unsigned char inline_entries[kInline * sizeof(Entry)];
    char inline_text[kInlineText];
  };

  // The block, made on the first field.
  Block& block();
  void release() noexcept;
  // Copies `name` (lower-cased) and `value` into the buffer, moving the entries along when it
  // has to grow; returns the new entry's views.
  Entry store(std::string_view name, std::string_view value);
  // Moves the text into a buffer of `need` bytes or more; returns the buffer it outgrew (none when
  // that was the one in place), which the views of a field being copied may still point into.
  std::unique_ptr<char[]> grow(std::size_t need);
  // Appends an entry whose text is stored already.
  void append(const Entry& e);
  // Points every entry at the block's text after its bytes moved from `old_base`.
  void rebase(const char* old_base);
  // Whether `fields` meet set_lower's terms: distinct lower-case names, and neither the fields nor
  // their text in this list's own storage.
  bool set_lower_takes(std::span<const Entry> fields) const;

  Block* b_ = nullptr;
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
  // Set with body_failed when the body stopped arriving before the read time-out; the connection
  // is still open for the answer.
  bool body_timed_out = false;
  // Set when the head broke the HTTP framing rules (its length, its transfer coding, its size):
  // the head fields are then whatever could be read, and the request must be refused. Set with
  // body_failed when the body's framing did (a line of it past its bound).
  bool malformed = false;
  // Set with malformed when a header field, or the head as a whole, was over its bound.
  bool head_too_large = false;
  // Present while the body is still unread; read_body() takes it in. It belongs to the connection
  // and is usable only while the handler given this request runs.
  BodyReader* reader = nullptr;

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
