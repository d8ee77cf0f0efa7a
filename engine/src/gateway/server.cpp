#include "gateway/server.hpp"

#include "gateway/handler.hpp"
#include "net/h1_codec.hpp"
#include "net/write.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class ServerImpl;

struct Session {
  explicit Session(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool busy = false;  // between a request's first byte and the end of its response
  // Read by the acceptor when the connections are at their cap: a connection still waiting for a
  // whole request head may give its place to a new one.
  std::atomic<bool> waiting{true};
  std::atomic<bool> evicted{false};
};

using Parser = http::request_parser<http::string_body>;

// Parse errors of the head that deserve an answer; the end of the connection or a time-out do not.
bool malformed_head(const boost::system::error_code& ec) {
  if (ec.category() != make_error_code(http::error::end_of_stream).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more;
}

bool expects_continue(const Parser& parser) {
  const auto& head = parser.get();
  if (head.version() < 11) return false;
  auto it = head.find(http::field::expect);
  return it != head.end() && beast::iequals(it->value(), "100-continue");
}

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
        s_.stream.expires_after(options_.write_timeout);
        auto [wec, wn] = co_await asio::async_write(s_.stream, asio::buffer(kContinue), kTuple);
        (void)wn;
        if (wec) {
          req.body_failed = true;
          co_return;
        }
      }
      s_.stream.expires_after(options_.read_timeout);
      auto [ec, n] = co_await http::async_read(s_.stream, buffer_, parser_, kTuple);
      (void)n;
      s_.stream.expires_never();
      if (ec) {
        req.body_failed = true;
        co_return;
      }
    }
    req.body = std::move(parser_.get().body());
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
    auto closed = std::make_shared<std::atomic<std::size_t>>(0);
    for (auto& acc : acceptors_) {
      asio::post(acc->get_executor(), [acc, closed] {
        boost::system::error_code ec;
        acc->close(ec);
        ++*closed;
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The listeners are closed before this returns: a restart on the same port (LAN access
    // switched, the gateway switched off and on) binds right after.
    while (closed->load() < acceptors_.size() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(kTuple);
    }
    close_sessions(/*only_idle=*/true);
    while (live_sessions() > 0 && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(kTuple);
      close_sessions(true);
    }
    close_sessions(false);
  }

 private:
  void close_sessions(bool only_idle) {
    std::lock_guard lock(mu_);
    for (auto& [id, weak] : sessions_) {
      auto s = weak.lock();
      if (!s) continue;
      auto ex = s->stream.get_executor();
      asio::post(ex, [s, only_idle] {
        if (only_idle && s->busy) return;
        boost::system::error_code ec;
        s->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        s->stream.close();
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
      auto ex = session->stream.get_executor();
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
    asio::post(victim->stream.get_executor(), [victim] {
      // It may have received a whole head meanwhile; it then goes on, a little over the cap.
      if (!victim->waiting) {
        victim->evicted = false;
        return;
      }
      boost::system::error_code ec;
      victim->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      victim->stream.close();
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
    boost::system::error_code ec;
    session->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    session->stream.close();
    std::lock_guard lock(self->mu_);
    self->sessions_.erase(id);
  }

  asio::awaitable<void> serve_connection(Session& s) {
    beast::flat_buffer buffer;
    bool first = true;
    while (!stopping_) {
      Parser parser;
      parser.header_limit(
          static_cast<std::uint32_t>(std::min<std::size_t>(options_.header_limit, 60 * 1024)));
      parser.body_limit(options_.body_limit);
      s.waiting = true;
      // Wait for the first byte of the next request (a new connection's under the head time-out,
      // a kept-alive one's under the idle time-out), then for the whole head.
      if (buffer.size() == 0) {
        s.stream.expires_after(first ? options_.head_timeout : options_.idle_timeout);
        auto [fec, fn] = co_await s.stream.async_read_some(buffer.prepare(8192), kTuple);
        if (fec) co_return;
        buffer.commit(fn);
      }
      first = false;
      s.busy = true;
      s.stream.expires_after(options_.head_timeout);
      auto [hec, hn] = co_await http::async_read_header(s.stream, buffer, parser, kTuple);
      (void)hn;
      // A declared length over the limit is refused as soon as the head is read.
      const bool too_large = hec == http::error::body_limit;
      const bool malformed = hec && !too_large && malformed_head(hec);
      if (hec && !too_large && !malformed) co_return;
      s.waiting = false;
      s.stream.expires_never();
      Request req;
      const auto& head = parser.get();
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      for (const auto& f : head) req.headers.add(f.name_string(), f.value());
      const unsigned version = head.version() == 10 ? 10 : 11;
      const bool head_only = head.method() == http::verb::head;
      bool keep_alive = !hec && head.keep_alive();
      std::shared_ptr<SessionReader> reader;
      if (malformed) {
        req.malformed = true;
      } else if (too_large) {
        req.body_failed = true;
      } else if (!parser.is_done()) {
        reader = std::make_shared<SessionReader>(s, buffer, parser, options_);
        req.reader = reader;
      }
      Response res = co_await handler_(std::move(req));
      if (reader) reader->detach();
      // A body the handler did not take in, or could not, leaves the connection out of step.
      const bool unread_body = !parser.is_done();
      if (unread_body) keep_alive = false;
      bool ok = co_await write_response(s, res, keep_alive && !stopping_, version, head_only);
      s.busy = false;
      if (ok && unread_body) co_await drain(s);
      if (!ok || !keep_alive || stopping_) co_return;
    }
  }

  // After refusing a request whose body was not read, take in (and drop) what the client is
  // still sending, within bounds, so that closing does not reset the connection before the client
  // has read the answer.
  asio::awaitable<void> drain(Session& s) {
    boost::system::error_code ec;
    s.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::size_t total = 0;
    const std::size_t cap = options_.body_limit * 2 + (1 << 20);
    std::vector<char> buf(64 * 1024);
    s.stream.expires_after(std::chrono::seconds(5));
    while (total < cap) {
      auto [rec, n] = co_await s.stream.async_read_some(asio::buffer(buf), kTuple);
      if (rec) break;
      total += n;
    }
  }

  // Writes the answer; false when the connection is to be closed after it (a write failed, or the
  // body ran until the close).
  asio::awaitable<bool> write_response(Session& s, Response& res, bool keep_alive,
                                       unsigned version, bool head_only) {
    // The write time-out matters only to a write that has to wait for the client.
    const auto arm = [&] { s.stream.expires_after(options_.write_timeout); };
    if (!res.stream) {
      const std::string head =
          net::h1::answer_head(res.status, version, res.headers, keep_alive, res.body.size(), false);
      // The answer to HEAD says how long the body would be, and never carries it: a kept-alive
      // client would read it as its next answer.
      const std::array<asio::const_buffer, 2> whole{asio::buffer(head), asio::buffer(res.body)};
      const auto ec = head_only ? co_await net::write_all(s.stream, asio::buffer(head), arm)
                                : co_await net::write_all(s.stream, whole, arm);
      co_return !ec;
    }
    // HTTP/1.0 has no chunked coding: the stream's end is the connection's close.
    const bool chunked = version == 11;
    auto stream = std::move(res.stream);
    if (head_only) stream.reset();
    const std::string head = net::h1::answer_head(res.status, version, res.headers, keep_alive && chunked,
                                                  std::nullopt, stream && chunked);
    if (co_await net::write_all(s.stream, asio::buffer(head), arm)) co_return false;
    if (!stream) co_return chunked;
    while (true) {
      auto chunk = co_await stream->next();
      if (!chunk) break;
      if (chunk->empty()) continue;
      boost::system::error_code ec;
      if (chunked) {
        const net::h1::ChunkSize size(chunk->size());
        const std::array<asio::const_buffer, 3> parts{asio::buffer(size.text()), asio::buffer(*chunk),
                                                      asio::buffer(net::h1::kChunkEnd)};
        ec = co_await net::write_all(s.stream, parts, arm);
      } else {
        ec = co_await net::write_all(s.stream, asio::buffer(*chunk), arm);
      }
      if (ec) co_return false;  // the client went away; dropping the stream tells the producer
    }
    if (!chunked) co_return false;
    co_return !co_await net::write_all(s.stream, asio::buffer(net::h1::kLastChunk), arm);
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
  return static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max()));
}

std::shared_ptr<Server> Server::start(asio::any_io_executor ex,
                                      const std::vector<std::string>& addresses,
                                      std::uint16_t port, Handler handler, ServerOptions options,
                                      BindError* error) {
  auto server = std::make_shared<ServerImpl>(std::move(ex), std::move(handler), options);
  if (addresses.empty() || !server->bind(addresses, port, error)) return nullptr;
  server->run();
  return server;
}

}  // namespace gateway
