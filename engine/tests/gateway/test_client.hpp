#pragma once

// A small blocking HTTP/1.1 client for tests against servers on 127.0.0.1.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testing_http {

struct Reply {
  int status = 0;  // 0 when the connection failed or closed without an answer
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}

  Reply request(const std::string& method, const std::string& target, const std::string& body = {},
                const std::vector<std::pair<std::string, std::string>>& headers = {},
                bool set_host = true) {
    namespace http = boost::beast::http;
    Reply r;
    boost::system::error_code ec;
    if (!stream_) connect(ec);
    if (ec) return r;
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    if (req.method() == http::verb::unknown) req.method_string(method);
    if (set_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    if (!body.empty() || method == "POST") req.prepare_payload();
    http::write(*stream_, req, ec);
    if (ec) return reset(r);
    http::response_parser<http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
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
  void connect(boost::system::error_code& ec) {
    stream_.emplace(io_);
    stream_->socket().connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (ec) stream_.reset();
  }
  Reply reset(Reply r) {
    stream_.reset();
    return r;
  }

  boost::asio::io_context io_;
  std::optional<boost::beast::tcp_stream> stream_;
  boost::beast::flat_buffer buffer_;
  std::uint16_t port_;
};

}  // namespace testing_http
