#include "gateway/server.hpp"

#include "common/spare_buffer.hpp"
#include "gateway/handler.hpp"
#include "net/h1_codec.hpp"
#include "net/h1_lines.hpp"
#include "net/write.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>

namespace gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class ServerImpl;

using Drained = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Clock = std::chrono::steady_clock;

// One connection and the one timer that bounds its waits. A wait's time limit is a deadline the
// timer checks when it fires: moving the deadline later (every request on a kept-alive connection
// does) costs nothing, and the timer is armed again only when the deadline comes before it, or
// when it fires and finds the deadline moved on. Past the deadline the connection is closed, which
// ends the wait in progress, unless the wait asked only to be stopped (a body that stopped
// arriving still gets its answer). Used on the connection's executor only.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point due = Clock::time_point::max();  // when the timer fires; max: not armed

  // The waits from now on must end within `limit`: past it the connection is closed, or with
  // `stop_only` the wait in progress is cancelled and `expired` set, the connection left open.
  void expires_after(Clock::duration limit, bool stop_only = false) {
    deadline = Clock::now() + limit;
    cancel_only = stop_only;
    expired = false;
    if (deadline < due) watch();
  }
  void expires_never() { deadline = Clock::time_point::max(); }

  void close() {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    timer.cancel();
  }

  // Every answer's head is written here, in storage the connection keeps.
  std::string head;
  bool busy = false;  // between a request's first byte and the end of its response
  // Read by the acceptor when the connections are at their cap: a connection still waiting for a
  // whole request head may give its place to a new one.
  std::atomic<bool> waiting{true};
  std::atomic<bool> evicted{false};
  bool cancel_only = false;
  bool expired = false;

 private:
  void watch() {
    due = deadline;
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // Cancelled: armed again for an earlier deadline, or the connection is over.
      if (ec) return;
      self->due = Clock::time_point::max();
      if (!self->socket.is_open()) return;
      if (Clock::now() >= self->deadline) {
        if (!self->cancel_only) {
          self->close();
          return;
        }
        self->expired = true;
        boost::system::error_code ignored;
        self->socket.cancel(ignored);
        return;
      }
      if (self->deadline != Clock::time_point::max()) self->watch();
    });
  }
};

// How much to ask the socket for at a time.
constexpr std::size_t kReadSize = 16 * 1024;
// At most this many pieces of a streamed body, or about this many bytes, go out in one write.
constexpr std::size_t kMaxBatch = 32;
constexpr std::size_t kMaxBatchBytes = 64 * 1024;

// The error for a line of a body's framing that outgrew its bound.
constexpr auto kLineTooLong = http::error::buffer_overflow;

// Reads a request's head straight into the gateway's own fields (Beast's field list would cost an
// allocation per field, only to be copied from), and its body into a string.
class Parser final : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  unsigned version = 11;
  http::verb verb = http::verb::unknown;
  // The first Expect field asks for "100-continue".
  bool expect_continue = false;
  // The request line was read: a head refused for its size after this is refused for its fields.
  bool started = false;

  // Bounds the head (and the trailer after it) to `bytes` in all. Beast counts its own limit from
  // the first field it could not take whole, past the fields it already handed over.
  void limit_head(std::size_t bytes) {
    header_limit(static_cast<std::uint32_t>(bytes));
    head_left_ = bytes;
  }

 private:
  // Takes `bytes` of a head line from what the head may still take.
  bool take(std::size_t bytes) {
    if (bytes > head_left_) return false;
    head_left_ -= bytes;
    return true;
  }

  void on_request_impl(http::verb v, beast::string_view method_text, beast::string_view target_text,
                       int http_version, boost::system::error_code& ec) override {
    const std::size_t line = method_text.size() + target_text.size();
    if (line > net::h1::kMaxLineBytes) {
      ec = http::error::bad_target;
      return;
    }
    // With its spaces, version and line end.
    if (!take(line + 12)) {
      ec = http::error::header_limit;
      return;
    }
    started = true;
    verb = v;
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = http_version == 10 ? 10 : 11;
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                     boost::system::error_code& ec) override {
    // With its colon, a blank and its line end.
    const std::size_t line = name.size() + value.size();
    if (line > net::h1::kMaxLineBytes || !take(line + 4)) {
      ec = http::error::header_limit;
      return;
    }
    if (f == http::field::expect && !seen_expect_) {
      seen_expect_ = true;
      expect_continue = beast::iequals(value, "100-continue");
    }
    if (f == http::field::transfer_encoding) transfer_coded_ = true;
    headers.add(std::string_view(name.data(), name.size()),
                std::string_view(value.data(), value.size()));
  }
  // Beast reads a request whose transfer coding does not end in chunked as having no body (or, with
  // a length beside it, by that length), so the body would be served as the next request: such a
  // request has no length anyone can agree on, and the connection ends after its refusal. HTTP/1.0
  // has no transfer codings: a peer of that version reads such a body by other rules than ours.
  void on_header_impl(boost::system::error_code& ec) override {
    if (transfer_coded_ && (!chunked() || version < 11)) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code&) override {
    // The length is within the body limit by now.
    if (length) body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view piece, boost::system::error_code&) override {
    body.append(piece.data(), piece.size());
    return piece.size();
  }
  // A size line that came whole is held to the same bound as one still arriving.
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                            boost::system::error_code& ec) override {
    if (extensions.size() > net::h1::kMaxLineBytes) ec = kLineTooLong;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece,
                                 boost::system::error_code& ec) override {
    return on_body_impl(piece, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  bool seen_expect_ = false;
  bool transfer_coded_ = false;
  std::size_t head_left_ = 0;
};

// The bound on a request's head, and on its trailer: the options' own, never past what a field can
// take (see ServerOptions::header_limit).
std::size_t head_limit(const ServerOptions& o) {
  return std::min<std::size_t>(o.header_limit, 60 * 1024);
}

// Parse errors of the head that deserve an answer; the end of the connection or a time-out do not.
bool malformed_head(const boost::system::error_code& ec) {
  if (ec.category() != make_error_code(http::error::end_of_stream).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more;
}

bool expects_continue(const Parser& parser) {
  return parser.version >= 11 && parser.expect_continue;
}

// What a body may take of the connection: its bytes as sent (chunk sizes, extensions and the
// trailer as much as its data) count against the body limit, and no line of its framing is kept
// past its bound while the rest of it is awaited.
struct BodyWatch {
  BodyWatch(std::size_t limit, std::size_t trailer_limit) : left(limit), lines(trailer_limit) {}
  std::size_t left;
  net::h1::HeldLines lines;
};

// Parses what `buffer` holds into `parser` (the head alone, or the body) and reads more only while
// that is not enough; `limit` bounds the whole wait. A request that arrived whole is parsed without
// a turn of the event loop. The error is the parser's, or the socket's when it failed first. Past
// the limit the connection is closed, or with `stop_only` left open for an answer and the error is
// `timed_out`. With a `watch` (reading a body), the body's bytes past its limit are refused as
// `body_limit` and a held line past its bound as kLineTooLong.
// Batched with its module's other files, GCC 12 reports this coroutine's frame for holding types
// local to this file (its session types, its callers' lambdas); nothing outside the file ever sees
// the frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
template <class Done>
asio::awaitable<boost::system::error_code> parse_buffered(Session& s, beast::flat_buffer& buffer,
                                                          Parser& parser, Clock::duration limit,
                                                          Done done, bool stop_only = false,
                                                          BodyWatch* watch = nullptr) {
  bool armed = false;
  bool moved = false;
  boost::system::error_code ec;
  while (!done()) {
    if (buffer.size() != 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (watch && used != 0) {
        if (used > watch->left) {
          ec = http::error::body_limit;
          break;
        }
        watch->left -= used;
        moved = true;
      }
      if (ec && ec != http::error::need_more) break;
      ec = {};
      if (used != 0) continue;
    }
    if (watch) {
      const auto held = buffer.cdata();
      if (!watch->lines.fit({static_cast<const char*>(held.data()), held.size()}, moved)) {
        ec = kLineTooLong;
        break;
      }
      moved = false;
    }
    if (!armed) {
      s.expires_after(limit, stop_only);
      armed = true;
    }
    auto [rec, n] = co_await s.socket.async_read_some(buffer.prepare(kReadSize), kTuple);
    // Bytes that came as the time ran out do not extend it: the timer is not armed any more.
    if (s.expired) {
      ec = asio::error::timed_out;
      break;
    }
    if (rec) {
      ec = rec;
      if (rec == asio::error::eof) {
        boost::system::error_code eof_ec;
        parser.put_eof(eof_ec);
        if (eof_ec) ec = eof_ec;
      }
      break;
    }
    buffer.commit(n);
  }
  if (armed) s.expires_never();
  co_return ec;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The body of one request on one connection, read when the handler asks for it.
class SessionReader : public BodyReader {
 public:
  SessionReader(Session& s, beast::flat_buffer& buffer, Parser& parser, const ServerOptions& o)
      : s_(s), buffer_(buffer), parser_(parser), options_(o) {}

  asio::awaitable<void> read(Request& req) override {
    if (detached_) {
      req.body_failed = true;
      co_return;
    }
    if (!parser_.is_done()) {
      // The client waits for this before it sends the body; it comes only now that the request
      // passed its checks, so a refused client never sends it.
      if (expects_continue(parser_)) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        const auto wec = co_await net::write_all(s_.socket, asio::buffer(kContinue),
                                                 [&] { s_.expires_after(options_.write_timeout); });
        s_.expires_never();
        if (wec) {
          req.body_failed = true;
          co_return;
        }
      }
      BodyWatch watch(options_.body_limit, head_limit(options_));
      const auto ec = co_await parse_buffered(
          s_, buffer_, parser_, options_.read_timeout, [this] { return parser_.is_done(); },
          /*stop_only=*/true, &watch);
      if (ec) {
        req.body_failed = true;
        req.body_timed_out = ec == asio::error::timed_out;
        // A trailer field is held to a header field's bound.
        req.malformed = ec == kLineTooLong || ec == http::error::header_limit;
        co_return;
      }
    }
    req.body = std::move(parser_.body);
  }

  // The request is over: the references above are about to die.
  void detach() { detached_ = true; }

 private:
  Session& s_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const ServerOptions& options_;
  bool detached_ = false;
};

// The answer to a connection past the cap, written before the connection is closed.
const std::string& busy_reply() {
  static const std::string text = [] {
    auto res = error_response(model::Kind::openai_chat, 503, kTooManyConnections);
    return fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\n"
        "retry-after: 1\r\nconnection: close\r\ncontent-length: {}\r\n\r\n{}",
        res.body.size(), res.body);
  }();
  return text;
}

class ServerImpl : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::any_io_executor ex, Handler handler, ServerOptions options)
      : ex_(std::move(ex)),
        handler_(std::move(handler)),
        options_(options),
        cap_(options.max_connections ? options.max_connections
                                     : connection_cap(raise_descriptor_limit())) {}

  bool bind(const std::vector<std::string>& addresses, std::uint16_t port, BindError* error) {
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(addresses[i], ec);
      tcp::acceptor acc(asio::make_strand(ex_));
      tcp::endpoint ep(addr, i == 0 ? port : port_);
      if (!ec) acc.open(ep.protocol(), ec);
      if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec && addr.is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
      if (!ec) acc.bind(ep, ec);
      if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        if (i == 0) {
          if (error) {
            error->in_use = ec == asio::error::address_in_use;
            error->text = ec.message();
          }
          return false;
        }
        continue;
      }
      if (i == 0) port_ = acc.local_endpoint().port();
      acceptors_.push_back(std::make_shared<tcp::acceptor>(std::move(acc)));
    }
    return true;
  }

  void run() {
    for (auto& acc : acceptors_) {
      asio::co_spawn(acc->get_executor(), accept_loop(shared_from_this(), acc), asio::detached);
    }
  }

  std::uint16_t port() const override { return port_; }
  std::size_t listeners() const override { return acceptors_.size(); }

  std::size_t live_sessions() const override {
    std::lock_guard lock(mu_);
    return sessions_.size();
  }

  asio::awaitable<void> stop(std::chrono::milliseconds grace) override {
    stopping_ = true;
    // Each listener is closed on its own strand, which ends its accept loop; the listeners are
    // closed before this returns: a restart on the same port (LAN access switched, the gateway
    // switched off and on) binds right after. No connection is added after that.
    for (auto& acc : acceptors_)
      co_await asio::co_spawn(acc->get_executor(), close_listener(acc), kTuple);
    close_sessions(/*only_idle=*/true);
    bool open = false;
    {
      std::lock_guard lock(mu_);
      open = !sessions_.empty();
    }
    if (open) {
      // The last connection to end says so through `drained_`; the grace ends the wait before.
      asio::steady_timer timer(co_await asio::this_coro::executor, grace);
      timer.async_wait([drained = drained_](const boost::system::error_code& ec) {
        if (!ec) drained->cancel();
      });
      co_await drained_->async_receive(kTuple);
      timer.cancel();
    }
    close_sessions(false);
  }

 private:
  static asio::awaitable<void> close_listener(std::shared_ptr<tcp::acceptor> acc) {
    boost::system::error_code ec;
    acc->close(ec);
    co_return;
  }

  // Idle connections (waiting for a request) are closed; one serving a request ends by itself
  // after its answer, as the server is stopping.
  void close_sessions(bool only_idle) {
    std::lock_guard lock(mu_);
    for (auto& [id, weak] : sessions_) {
      auto s = weak.lock();
      if (!s) continue;
      auto ex = s->socket.get_executor();
      asio::post(ex, [s, only_idle] {
        if (only_idle && s->busy) return;
        s->close();
      });
    }
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<ServerImpl> self,
                                           std::shared_ptr<tcp::acceptor> acc) {
    while (!self->stopping_) {
      auto [ec, sock] = co_await acc->async_accept(self->connection_executor(), kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || self->stopping_) break;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          // Out of file descriptors: back off instead of spinning.
          asio::steady_timer t(acc->get_executor(), std::chrono::milliseconds(50));
          co_await t.async_wait(kTuple);
          continue;
        }
        spdlog::warn("网关监听结束: {}", ec.message());
        break;
      }
      if (!self->make_room()) {
        refuse(sock);
        continue;
      }
      // Replies go out in small writes (one per stream event); waiting to coalesce them would
      // hold every event back by a round trip.
      boost::system::error_code nodelay_ec;
      sock.set_option(tcp::no_delay(true), nodelay_ec);
      auto session = std::make_shared<Session>(std::move(sock));
      auto id = self->next_id_++;
      {
        std::lock_guard lock(self->mu_);
        self->sessions_.emplace(id, session);
      }
      auto ex = session->socket.get_executor();
      asio::co_spawn(ex, serve(self, session, id), asio::detached);
    }
  }

  // At the cap, closes the connection that has waited longest for a request head (slow or idle
  // clients must not lock out new ones); false when every connection is serving a request.
  bool make_room() {
    std::shared_ptr<Session> victim;
    {
      std::lock_guard lock(mu_);
      std::size_t open = 0;
      for (auto& [id, weak] : sessions_) {
        auto s = weak.lock();
        if (!s || s->evicted) continue;
        ++open;
        if (!victim && s->waiting) victim = std::move(s);
      }
      if (open < cap_) return true;
      if (!victim) return false;
      victim->evicted = true;
    }
    asio::post(victim->socket.get_executor(), [victim] {
      // It may have received a whole head meanwhile; it then goes on, a little over the cap.
      if (!victim->waiting) {
        victim->evicted = false;
        return;
      }
      victim->close();
    });
    return true;
  }

  static void refuse(tcp::socket& sock) {
    boost::system::error_code ec;
    // A fresh socket's send buffer takes the short answer at once; never wait on it here.
    sock.non_blocking(true, ec);
    sock.write_some(asio::buffer(busy_reply()), ec);
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
  }

  static asio::awaitable<void> serve(std::shared_ptr<ServerImpl> self,
                                     std::shared_ptr<Session> session, std::uint64_t id) {
    try {
      co_await self->serve_connection(*session);
    } catch (const std::exception& e) {
      spdlog::debug("gateway connection ended: {}", e.what());
    }
    session->close();
    std::lock_guard lock(self->mu_);
    self->sessions_.erase(id);
    if (self->stopping_ && self->sessions_.empty())
      self->drained_->try_send(boost::system::error_code{});
  }

  asio::awaitable<void> serve_connection(Session& s) {
    beast::flat_buffer buffer;
    bool first = true;
    while (!stopping_) {
      Parser parser;
      parser.limit_head(head_limit(options_));
      parser.body_limit(options_.body_limit);
      s.waiting = true;
      // Wait for the first byte of the next request (a new connection's under the head time-out,
      // a kept-alive one's under the idle time-out), then for the whole head.
      if (buffer.size() == 0) {
        s.expires_after(first ? options_.head_timeout : options_.idle_timeout);
        auto [fec, fn] = co_await s.socket.async_read_some(buffer.prepare(kReadSize), kTuple);
        if (fec) co_return;
        buffer.commit(fn);
        s.expires_never();
      }
      first = false;
      s.busy = true;
      const auto hec = co_await parse_buffered(s, buffer, parser, options_.head_timeout,
                                               [&] { return parser.is_header_done(); });
      // A declared length over the limit is refused as soon as the head is read.
      const bool too_large = hec == http::error::body_limit;
      const bool malformed = hec && !too_large && malformed_head(hec);
      // Past the request line, a head over its bounds is too large rather than malformed.
      const bool head_too_large = hec == http::error::header_limit && parser.started;
      if (hec && !too_large && !malformed) co_return;
      s.waiting = false;
      Request req;
      req.method = std::move(parser.method);
      req.target = std::move(parser.target);
      req.headers = std::move(parser.headers);
      const unsigned version = parser.version;
      const bool head_only = parser.verb == http::verb::head;
      bool keep_alive = !hec && parser.keep_alive();
      std::optional<SessionReader> reader;
      if (malformed) {
        req.malformed = true;
        req.head_too_large = head_too_large;
      } else if (too_large) {
        req.body_failed = true;
      } else if (!parser.is_done()) {
        // The reader lives here, for this request only: no allocation per request. Nothing keeps
        // a request past its handler.
        reader.emplace(s, buffer, parser, options_);
        req.reader = &*reader;
      }
      Response res = co_await handler_(std::move(req));
      if (reader) reader->detach();
      // A body the handler did not take in, or could not, leaves the connection out of step.
      const bool unread_body = !parser.is_done();
      if (unread_body) keep_alive = false;
      bool ok = co_await write_response(s, res, keep_alive && !stopping_, version, head_only);
      // Most often the reply body read from upstream: its memory serves the next one.
      common::spare_buffer::give(std::move(res.body));
      s.busy = false;
      // Stopping closes only idle connections: one that was busy until now ends here.
      if (!ok || stopping_) co_return;
      if (unread_body) co_await drain(s);
      if (!ok || !keep_alive || stopping_) co_return;
    }
  }

  // After refusing a request whose body was not read, take in (and drop) what the client is
  // still sending, within bounds, so that closing does not reset the connection before the client
  // has read the answer.
  asio::awaitable<void> drain(Session& s) {
    boost::system::error_code ec;
    s.socket.shutdown(tcp::socket::shutdown_send, ec);
    std::size_t total = 0;
    const std::size_t cap = options_.body_limit * 2 + (1 << 20);
    std::vector<char> buf(64 * 1024);
    s.expires_after(std::chrono::seconds(5));
    while (total < cap) {
      auto [rec, n] = co_await s.socket.async_read_some(asio::buffer(buf), kTuple);
      if (rec) break;
      total += n;
    }
  }

  // Writes the answer; false when the connection is to be closed after it (a write failed, or the
  // body ran until the close).
  asio::awaitable<bool> write_response(Session& s, Response& res, bool keep_alive, unsigned version,
                                       bool head_only) {
    // The write time-out matters only to a write that has to wait for the client.
    bool armed = false;
    const auto arm = [&] {
      s.expires_after(options_.write_timeout);
      armed = true;
    };
    // Between writes (while the producer of a stream takes its time) nothing is timed.
    const auto written = [&](boost::system::error_code ec) {
      if (armed) {
        s.expires_never();
        armed = false;
      }
      return ec;
    };
    std::string& head = s.head;
    if (!res.stream) {
      net::h1::write_answer_head(head, res.status, version, res.headers, keep_alive,
                                 res.body.size(), false);
      // The answer to HEAD says how long the body would be, and never carries it: a kept-alive
      // client would read it as its next answer.
      const std::array<asio::const_buffer, 2> whole{asio::buffer(head), asio::buffer(res.body)};
      const auto ec = head_only
                          ? written(co_await net::write_all(s.socket, asio::buffer(head), arm))
                          : written(co_await net::write_all(s.socket, whole, arm));
      co_return !ec;
    }
    // HTTP/1.0 has no chunked coding: the stream's end is the connection's close.
    const bool chunked = version == 11;
    auto stream = std::move(res.stream);
    if (head_only) stream.reset();
    net::h1::write_answer_head(head, res.status, version, res.headers, keep_alive && chunked,
                               std::nullopt, stream && chunked);
    if (written(co_await net::write_all(s.socket, asio::buffer(head), arm))) co_return false;
    if (!stream) co_return chunked;
    // Pieces that are already waiting when one is taken go out with it in one write (as one chunk):
    // none is held back for another, so the client sees each as soon as before.
    std::array<std::shared_ptr<const std::string>, kMaxBatch> batch;
    std::array<asio::const_buffer, kMaxBatch + 2> parts;
    bool ended = false;
    while (!ended) {
      auto first = co_await stream->next();
      if (!first) break;
      std::size_t n = 0;
      std::size_t bytes = 0;
      if (!first->empty()) {
        bytes += first->size();
        batch[n++] = std::move(first);
      }
      while (n < kMaxBatch && bytes < kMaxBatchBytes) {
        std::shared_ptr<const std::string> more;
        if (!stream->try_next(more)) break;
        if (!more) {
          ended = true;
          break;
        }
        if (more->empty()) continue;
        bytes += more->size();
        batch[n++] = std::move(more);
      }
      if (n == 0) continue;
      std::size_t k = 0;
      const net::h1::ChunkSize size(bytes);
      if (chunked) parts[k++] = asio::buffer(size.text());
      for (std::size_t i = 0; i < n; ++i) parts[k++] = asio::buffer(*batch[i]);
      if (chunked) parts[k++] = asio::buffer(net::h1::kChunkEnd);
      const auto ec = written(co_await net::write_all(
          s.socket, std::span<const asio::const_buffer>(parts.data(), k), arm));
      for (std::size_t i = 0; i < n; ++i) batch[i].reset();
      if (ec) co_return false;  // the client went away; dropping the stream tells the producer
    }
    if (!chunked) co_return false;
    co_return !written(co_await net::write_all(s.socket, asio::buffer(net::h1::kLastChunk), arm));
  }

  // A connection's handlers must never run at the same time: on the server's own (possibly
  // multi-threaded) executor that takes a strand; a connection executor is run by one thread,
  // which already serialises them without a strand's queue and locking.
  asio::any_io_executor connection_executor() {
    const auto& spread = options_.connection_executors;
    if (spread.empty()) return asio::make_strand(ex_);
    return spread[next_executor_++ % spread.size()];
  }

  asio::any_io_executor ex_;
  std::atomic<std::size_t> next_executor_{0};
  Handler handler_;
  ServerOptions options_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::uint16_t port_ = 0;
  std::size_t cap_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> next_id_{0};
  mutable std::mutex mu_;
  // Ordered by id, so the oldest connection comes first.
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions_;
  // Takes one value once the server is stopping and its last connection has ended.
  std::shared_ptr<Drained> drained_ = std::make_shared<Drained>(ex_, 1);
};

}  // namespace

std::uint64_t raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 256;
  rlim_t want = rl.rlim_max;
#ifdef __APPLE__
  // macOS refuses a soft limit above OPEN_MAX even when the hard limit is unlimited.
  want = std::min<rlim_t>(want, OPEN_MAX);
#endif
  if (want != RLIM_INFINITY && want > rl.rlim_cur) {
    rlimit raised = rl;
    raised.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl.rlim_cur = want;
  }
  if (rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

std::size_t connection_cap(std::uint64_t descriptor_limit) {
  // Listeners, the log, the state files and the upstream client's own descriptors.
  constexpr std::uint64_t kReserve = 64;
  constexpr std::uint64_t kFloor = 8;
  const std::uint64_t left = descriptor_limit > kReserve ? descriptor_limit - kReserve : 0;
  const std::uint64_t cap = std::max(kFloor, left / 2);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max()));
}

std::shared_ptr<Server> Server::start(asio::any_io_executor ex,
                                      const std::vector<std::string>& addresses, std::uint16_t port,
                                      Handler handler, ServerOptions options, BindError* error) {
  auto server = std::make_shared<ServerImpl>(std::move(ex), std::move(handler), options);
  if (addresses.empty() || !server->bind(addresses, port, error)) return nullptr;
  server->run();
  return server;
}

}  // namespace gateway
