/*
 * Gives tests two ways to talk to a local server. One client builds well-formed requests, keeps
 * its connection open between them and reports any failure as status 0 instead of throwing. The
 * other is a bare socket that sends arbitrary bytes and collects what comes back under a deadline.
 * Both block the calling thread, so the server has to run on another one.
 */
#pragma once

// A small blocking HTTP/1.1 client for tests against servers on 127.0.0.1.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testing_http {

struct Reply {
  int status = 0;  // 0 when the connection failed or closed without an answer
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Takes the name in lower case, as the map stores it. A missing header and an empty one both
  // give an empty string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}

  // Connects only when no connection is open, so consecutive calls share one. A failed write or
  // read drops it and returns status 0, and the next call connects afresh.
  Reply request(const std::string& method, const std::string& target, const std::string& body = {},
                const std::vector<std::pair<std::string, std::string>>& headers = {},
                bool set_host = true) {
    namespace http = boost::beast::http;
    Reply r;
    boost::system::error_code ec;
    if (!stream_) connect(ec);
    if (ec) return r;
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    // A method Beast has no verb for is sent as the text given.
    if (req.method() == http::verb::unknown) req.method_string(method);
    if (set_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    // Setting replaces, so a caller's own host header wins over the one above.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // A POST without a body still needs its content-length of 0.
    if (!body.empty() || method == "POST") req.prepare_payload();
    http::write(*stream_, req, ec);
    if (ec) return reset(r);
    http::response_parser<http::string_body> parser;
    // Raises Beast's default limit, which would fail large answers.
    parser.body_limit(256 * 1024 * 1024);
    // The answer to HEAD announces a length it never sends.
    if (req.method() == http::verb::head) parser.skip(true);
    http::read(*stream_, buffer_, parser, ec);
    if (ec) return reset(r);
    const auto& res = parser.get();
    r.status = res.result_int();
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    r.body = res.body();
    if (!res.keep_alive()) stream_.reset();
    return r;
  }

  Reply get(const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return request("GET", target, {}, headers);
  }
  Reply post(const std::string& target, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return request("POST", target, body, headers);
  }

  // Raw bytes in, whatever comes back until the peer closes or `max` bytes arrive.
  std::string raw(const std::string& bytes, std::size_t max = 1 << 20) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket s(io_);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (ec) return {};
    boost::asio::write(s, boost::asio::buffer(bytes), ec);
    // Closes only the sending half: the server sees the end of input while its answer can still be
    // read.
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    std::string out;
    char buf[4096];
    while (out.size() < max) {
      auto n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  void close() { stream_.reset(); }

 private:
  // Leaves the stream empty on failure, since request() takes a filled one as connected.
  void connect(boost::system::error_code& ec) {
    stream_.emplace(io_);
    stream_->socket().connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (ec) stream_.reset();
  }
  Reply reset(Reply r) {
    stream_.reset();
    return r;
  }

  // Declared before the stream, so it is destroyed after the socket that uses it.
  boost::asio::io_context io_;
  std::optional<boost::beast::tcp_stream> stream_;
  boost::beast::flat_buffer buffer_;
  std::uint16_t port_;
};

// A plain socket whose reads give up after a time-out, for bytes a normal client never sends and
// for answers that must come before the request is complete.
class RawConn {
 public:
  // Never throws on failure: the descriptor stays -1, which ok() reports.
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // A copy would close the same descriptor twice.
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // May take only part of the bytes, hence the loop. The flag turns a write to a closed peer
      // into an error instead of a SIGPIPE that would end the test process.
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything read until `until` has arrived (empty: until the peer closes), the peer closed, or
  // `timeout` passed; `closed` tells whether the peer closed.
  std::string read(std::string_view until = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Bytes from earlier calls count too: a marker already received returns at once, until clear()
    // is called.
    while (until.empty() || got_.find(until) == std::string::npos) {
      // Worked out anew on each round, so many small reads share one time-out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }

  // Forgets what was read so far.
  void clear() { got_.clear(); }

  // Once set it stays set; clear() does not touch it.
  bool closed = false;

 private:
  int fd_ = -1;
  std::string got_;
};

}  // namespace testing_http
