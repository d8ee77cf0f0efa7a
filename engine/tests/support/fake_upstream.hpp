#pragma once

// Fake upstream servers for tests: a scriptable HTTP/1.1 server and a SOCKS5 proxy, both on
// 127.0.0.1 with a port chosen by the system, each running its own I/O thread. They connect
// nowhere but 127.0.0.1.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fake {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return true;
    return false;
  }
};

struct Piece {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

// Holds the requests that pass it until `want` of them wait together, then lets them all through
// and every later one at once. Should that never happen within `patience`, it gives up: the
// requests waiting then, and all later ones, are answered 503. Used on the server's thread only.
class Gate {
 public:
  Gate(std::size_t want, std::chrono::milliseconds patience) : want_(want), patience_(patience) {}

  // False when the gate gave up.
  asio::awaitable<bool> pass() {
    if (open_) co_return !gave_up_;
    auto timer =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, patience_);
    waiting_.push_back(timer);
    if (waiting_.size() >= want_) {
      open(false);
      co_return true;
    }
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec && !open_) open(true);
    co_return !gave_up_;
  }

 private:
  void open(bool gave_up) {
    open_ = true;
    gave_up_ = gave_up;
    for (auto& t : waiting_) t->cancel();
    waiting_.clear();
  }

  std::size_t want_;
  std::chrono::milliseconds patience_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting_;
  bool open_ = false;
  bool gave_up_ = false;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;           // sent at once (with Content-Length unless chunked)
  std::vector<Piece> pieces;  // sent as chunks after `body`, each after its delay
  bool chunked = false;       // chunked transfer encoding (implied by pieces/trickle)
  std::chrono::milliseconds head_delay{0};
  bool hold = false;            // never answer
  bool trickle = false;         // after the head, one byte every 10 ms without end
  std::string declared_length;  // a Content-Length to state instead of the real one
  bool close_after = false;
  bool reset = false;          // after body and pieces: a TCP reset instead of the last chunk
  bool end_with_last = false;  // the last piece goes out in one write with the body's end
  std::shared_ptr<Gate> gate;  // the head waits until the gate lets the request through
  bool drop = false;           // the connection closes without any answer
};

// A listening socket on 127.0.0.1 (a port the system picks) whose connections are served on one
// thread of its own. An owner calls `stop` in its destructor, before the members its sessions use
// go away.
class Listener {
 public:
  using Session = std::function<asio::awaitable<void>(tcp::socket)>;

  Listener() : acceptor_(ctx_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }
  ~Listener() { stop(); }

  void start(Session session) {
    asio::co_spawn(ctx_, accept_loop(std::move(session)), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  void stop() {
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  asio::io_context& context() { return ctx_; }

 private:
  asio::awaitable<void> accept_loop(Session session) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ctx_, session(std::move(socket)), asio::detached);
    }
  }

  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class Server {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  explicit Server(Handler handler) : handler_(std::move(handler)) {
    net_.start([this](tcp::socket socket) {
      ++connections_;
      return session(std::move(socket));
    });
  }

  ~Server() { net_.stop(); }

  std::uint16_t port() const { return net_.port(); }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int connections() const { return connections_.load(); }
  // The most requests that were read and not yet answered at one time.
  int most_in_flight() const { return most_in_flight_.load(); }

 private:
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  static std::string reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 404:
        return "Not Found";
      case 429:
        return "Too Many Requests";
      default:
        return "Status";
    }
  }

  asio::awaitable<bool> send(tcp::socket& s, const std::string& bytes) {
    auto [ec, n] =
        co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  asio::awaitable<void> wait(std::chrono::milliseconds d) {
    asio::steady_timer t(net_.context(), d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> session(tcp::socket socket) {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string head = buf.substr(0, n);
      buf.erase(0, n);
      Seen seen;
      std::size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      seen.method = request_line.substr(0, sp1);
      seen.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = line_end + 2;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == pos || e == std::string::npos) break;
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        seen.headers.emplace_back(lower(line.substr(0, colon)), value);
      }
      std::size_t length = 0;
      if (auto cl = seen.header("content-length"); !cl.empty()) length = std::stoul(cl);
      if (buf.size() < length) {
        std::size_t have = buf.size();
        buf.resize(length);
        auto [ec2, m] =
            co_await asio::async_read(socket, asio::buffer(buf.data() + have, length - have),
                                      asio::as_tuple(asio::use_awaitable));
        (void)m;
        if (ec2) co_return;
      }
      seen.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
      }
      // Counted from the request's arrival until its answer is written (or the session ends).
      struct InFlight {
        Server& server;
        explicit InFlight(Server& s) : server(s) {
          const int now = ++server.in_flight_;
          int most = server.most_in_flight_.load();
          while (now > most && !server.most_in_flight_.compare_exchange_weak(most, now)) {
          }
        }
        ~InFlight() { --server.in_flight_; }
      } in_flight(*this);
      Reply r = handler_(seen);
      if (r.drop) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
      if (r.gate && !co_await r.gate->pass()) {
        r.status = 503;
        r.body = "the gate gave up";
        r.pieces.clear();
      }
      if (r.hold) {
        co_await wait(24h);
        co_return;
      }
      if (r.head_delay.count() > 0) co_await wait(r.head_delay);
      const bool chunked = r.chunked || !r.pieces.empty() || r.trickle;
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
      for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
      if (chunked)
        out += "Transfer-Encoding: chunked\r\n";
      else
        out += "Content-Length: " +
               (r.declared_length.empty() ? std::to_string(r.body.size()) : r.declared_length) +
               "\r\n";
      if (r.close_after) out += "Connection: close\r\n";
      out += "\r\n";
      if (!chunked) {
        out += r.body;
        if (!co_await send(socket, out)) co_return;
      } else {
        auto chunk = [](const std::string& b) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", b.size());
          return std::string(size) + b + "\r\n";
        };
        if (!co_await send(socket, out)) co_return;
        if (!r.body.empty() && !co_await send(socket, chunk(r.body))) co_return;
        bool ended = false;
        for (std::size_t i = 0; i < r.pieces.size(); ++i) {
          const auto& p = r.pieces[i];
          if (p.delay.count() > 0) co_await wait(p.delay);
          ended = r.end_with_last && i + 1 == r.pieces.size();
          if (!co_await send(socket, chunk(p.bytes) + (ended ? "0\r\n\r\n" : ""))) co_return;
        }
        while (r.trickle) {
          co_await wait(10ms);
          if (!co_await send(socket, chunk("x"))) co_return;
        }
        if (r.reset) {
          // A reset makes the receiving kernel drop whatever the client has not read yet; give it
          // time to take what was sent so the test sees a reset after those bytes, not instead.
          if (!r.body.empty() || !r.pieces.empty()) co_await wait(200ms);
          boost::system::error_code ignored;
          socket.set_option(asio::socket_base::linger(true, 0), ignored);
          socket.close(ignored);
          co_return;
        }
        if (!ended && !co_await send(socket, "0\r\n\r\n")) co_return;
      }
      if (r.close_after) co_return;
    }
  }

  Handler handler_;
  Listener net_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<int> connections_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_in_flight_{0};
};

// A SOCKS5 proxy without authentication that connects only to 127.0.0.1 ("localhost" by name).
// `ports` sends a requested port elsewhere, so that a test can refuse the direct address while the
// proxy still reaches the server behind it.
class Socks5 {
 public:
  explicit Socks5(std::map<std::uint16_t, std::uint16_t> ports = {}) : ports_(std::move(ports)) {
    net_.start([this](tcp::socket socket) {
      return session(std::make_shared<tcp::socket>(std::move(socket)));
    });
  }
  ~Socks5() { net_.stop(); }

  std::uint16_t port() const { return net_.port(); }
  int tunnels() const { return tunnels_.load(); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] =
          co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [ec2, m] = co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      (void)m;
      if (ec2) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> session(std::shared_ptr<tcp::socket> client) {
    auto rd = [&](std::size_t n) -> asio::awaitable<std::string> {
      std::string b(n, '\0');
      auto [ec, m] =
          co_await asio::async_read(*client, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      (void)m;
      if (ec) b.clear();
      co_return b;
    };
    std::string greet = co_await rd(2);
    if (greet.size() != 2 || greet[0] != 5) co_return;
    std::string methods = co_await rd(static_cast<unsigned char>(greet[1]));
    (void)methods;
    co_await asio::async_write(*client, asio::buffer(std::string("\x05\x00", 2)),
                               asio::as_tuple(asio::use_awaitable));
    std::string req = co_await rd(4);
    if (req.size() != 4 || req[1] != 1) co_return;
    std::string host;
    if (req[3] == 1) {
      std::string a = co_await rd(4);
      if (a.size() != 4) co_return;
      host = std::to_string(static_cast<unsigned char>(a[0])) + "." +
             std::to_string(static_cast<unsigned char>(a[1])) + "." +
             std::to_string(static_cast<unsigned char>(a[2])) + "." +
             std::to_string(static_cast<unsigned char>(a[3]));
    } else if (req[3] == 3) {
      std::string len = co_await rd(1);
      if (len.size() != 1) co_return;
      host = co_await rd(static_cast<unsigned char>(len[0]));
    } else {
      co_return;
    }
    std::string p = co_await rd(2);
    if (p.size() != 2) co_return;
    unsigned port = (static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(host + ":" + std::to_string(port));
    }
    if (host != "127.0.0.1" && host != "localhost") co_return;
    if (auto it = ports_.find(static_cast<std::uint16_t>(port)); it != ports_.end())
      port = it->second;
    auto upstream = std::make_shared<tcp::socket>(net_.context());
    auto [ec] = co_await upstream->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)),
        asio::as_tuple(asio::use_awaitable));
    std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    if (ec) reply[1] = 5;
    co_await asio::async_write(*client, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++tunnels_;
    asio::co_spawn(net_.context(), pump(client, upstream), asio::detached);
    co_await pump(upstream, client);
  }

  std::map<std::uint16_t, std::uint16_t> ports_;
  Listener net_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::atomic<int> tunnels_{0};
};

}  // namespace fake
