#include "gateway/server.hpp"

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
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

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
};

class ServerImpl : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::any_io_executor ex, Handler handler, ServerOptions options)
      : ex_(std::move(ex)), handler_(std::move(handler)), options_(options) {}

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
    for (auto& acc : acceptors_) {
      asio::post(acc->get_executor(), [acc] {
        boost::system::error_code ec;
        acc->close(ec);
      });
    }
    close_sessions(/*only_idle=*/true);
    auto deadline = std::chrono::steady_clock::now() + grace;
    asio::steady_timer timer(co_await asio::this_coro::executor);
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
    while (!stopping_) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options_.header_limit, 60 * 1024)));
      parser.body_limit(options_.body_limit);
      // Wait for the first byte of the next request under the idle time-out, then the whole
      // request under the read time-out.
      s.stream.expires_after(options_.idle_timeout);
      auto [hec, hn] = co_await http::async_read_header(s.stream, buffer, parser, kTuple);
      (void)hn;
      // A declared length over the limit is refused as soon as the head is read.
      const bool too_large = hec == http::error::body_limit;
      if (hec && !too_large) co_return;
      s.busy = true;
      Request req;
      const auto& head = parser.get();
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      for (const auto& f : head) req.headers.add(f.name_string(), f.value());
      bool keep_alive = head.keep_alive();
      if (too_large) {
        req.body_failed = true;
        keep_alive = false;
      } else {
        s.stream.expires_after(options_.read_timeout);
        auto [bec, bn] = co_await http::async_read(s.stream, buffer, parser, kTuple);
        (void)bn;
        if (bec == http::error::body_limit) {
          req.body_failed = true;
          keep_alive = false;
        } else if (bec) {
          co_return;
        } else {
          req.body = std::move(parser.get().body());
        }
      }
      s.stream.expires_never();
      const bool unread_body = req.body_failed;
      Response res = co_await handler_(std::move(req));
      bool ok = co_await write_response(s, res, keep_alive && !stopping_);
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

  asio::awaitable<bool> write_response(Session& s, Response& res, bool keep_alive) {
    if (!res.stream) {
      http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
      for (const auto& h : res.headers) out.insert(h.name, h.value);
      out.body() = std::move(res.body);
      out.keep_alive(keep_alive);
      out.prepare_payload();
      s.stream.expires_after(options_.write_timeout);
      auto [ec, n] = co_await http::async_write(s.stream, out, kTuple);
      (void)n;
      co_return !ec;
    }
    http::response<http::empty_body> out{static_cast<http::status>(res.status), 11};
    for (const auto& h : res.headers) out.insert(h.name, h.value);
    out.keep_alive(keep_alive);
    out.chunked(true);
    http::response_serializer<http::empty_body> sr{out};
    s.stream.expires_after(options_.write_timeout);
    auto [hec, hn] = co_await http::async_write_header(s.stream, sr, kTuple);
    (void)hn;
    if (hec) co_return false;
    auto stream = std::move(res.stream);
    while (true) {
      auto chunk = co_await stream->next();
      if (!chunk) break;
      if (chunk->empty()) continue;
      s.stream.expires_after(options_.write_timeout);
      auto [ec, n] = co_await asio::async_write(s.stream, http::make_chunk(asio::buffer(*chunk)),
                                                kTuple);
      (void)n;
      if (ec) co_return false;  // the client went away; dropping the stream tells the producer
    }
    s.stream.expires_after(options_.write_timeout);
    auto [lec, ln] = co_await asio::async_write(s.stream, http::make_chunk_last(), kTuple);
    (void)ln;
    co_return !lec;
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
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> next_id_{0};
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions_;
};

}  // namespace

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
