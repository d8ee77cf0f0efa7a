// The floor for the gateway's cost per request: an HTTP/1.1 proxy on the gateway's shard model that
// does nothing but pass requests through. One I/O context and one listening socket per thread
// (the kernel spreads the connections); each thread keeps its own keep-alive connections to the
// one upstream. Requests are read whole, sent on, and the whole answer is sent back (a chunked one,
// a stream, piece by piece as it arrives): no checks, no records, no time-outs. What the gateway
// costs beyond this is its own work.
//
//   lean_proxy --upstream-port N [--threads N] [--port N]
//
// Listens on 127.0.0.1 only; prints the port it got on the first line of standard output.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "listen.hpp"

#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::uint16_t port = 0;
  std::uint16_t upstream_port = 0;
  unsigned threads = 4;
};

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i], s = argv[i + 1];
    long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < 0) return false;
    if (a == "--port")
      o.port = static_cast<std::uint16_t>(v);
    else if (a == "--upstream-port")
      o.upstream_port = static_cast<std::uint16_t>(v);
    else if (a == "--threads")
      o.threads = static_cast<unsigned>(v < 1 ? 1 : v);
    else
      return false;
  }
  return (argc % 2) == 1 && o.upstream_port != 0;
}

struct Upstream {
  explicit Upstream(asio::io_context& ctx) : socket(ctx) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
};

// One thread's kept connections to the upstream.
struct Pool {
  tcp::endpoint upstream;
  std::vector<std::unique_ptr<Upstream>> idle;
};

asio::awaitable<void> serve(tcp::socket client, Pool& pool) {
  auto& ctx = static_cast<asio::io_context&>(client.get_executor().context());
  client.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  // Beast reads as much as the buffer has room for: a buffer left at the size of a request head
  // takes a 100 KB body a few KB per read.
  buffer.reserve(64 * 1024);
  for (;;) {
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(client, buffer, req, kTuple);
    if (rec) co_return;
    const bool keep = req.keep_alive();
    req.keep_alive(true);

    std::unique_ptr<Upstream> up;
    if (!pool.idle.empty()) {
      up = std::move(pool.idle.back());
      pool.idle.pop_back();
    } else {
      up = std::make_unique<Upstream>(ctx);
      auto [cec] = co_await up->socket.async_connect(pool.upstream, kTuple);
      if (cec) co_return;
      up->socket.set_option(tcp::no_delay(true));
    }
    auto [wec, wn] = co_await http::async_write(up->socket, req, kTuple);
    if (wec) co_return;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(up->socket, up->buffer, parser, kTuple);
    if (hec) co_return;
    if (!parser.chunked()) {
      auto [uec, un] = co_await http::async_read(up->socket, up->buffer, parser, kTuple);
      if (uec) co_return;
      if (parser.keep_alive()) pool.idle.push_back(std::move(up));
      auto res = parser.release();
      res.keep_alive(keep);
      auto [cec, cn] = co_await http::async_write(client, res, kTuple);
      if (cec || !keep) co_return;
      continue;
    }
    // A stream: every piece of the body goes on as a chunk of its own as soon as it arrives.
    http::response<http::empty_body> head{parser.get().result(), parser.get().version()};
    for (const auto& f : parser.get()) head.insert(f.name(), f.name_string(), f.value());
    head.keep_alive(keep);
    head.chunked(true);
    http::response_serializer<http::empty_body> sr{head};
    auto [shec, shn] = co_await http::async_write_header(client, sr, kTuple);
    if (shec) co_return;
    while (!parser.is_done()) {
      auto [rec2, rn2] = co_await http::async_read_some(up->socket, up->buffer, parser, kTuple);
      if (rec2) co_return;
      auto& piece = parser.get().body();
      if (piece.empty()) continue;
      auto [pec, pn] =
          co_await asio::async_write(client, http::make_chunk(asio::buffer(piece)), kTuple);
      if (pec) co_return;
      // The body's reader appends at its current end: taken pieces are dropped.
      piece.clear();
    }
    if (parser.keep_alive()) pool.idle.push_back(std::move(up));
    auto [lec, ln] = co_await asio::async_write(client, http::make_chunk_last(), kTuple);
    if (lec || !keep) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Pool& pool) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), pool), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_options(argc, argv, opt)) {
    std::fputs("usage: lean_proxy --upstream-port N [--threads N] [--port N]\n", stderr);
    return 2;
  }
  const tcp::endpoint upstream(asio::ip::make_address("127.0.0.1"), opt.upstream_port);
  std::vector<std::unique_ptr<Pool>> pools;
  for (unsigned i = 0; i < opt.threads; ++i)
    pools.push_back(std::make_unique<Pool>(Pool{upstream, {}}));
  return bench::serve_on_threads(
      "lean_proxy", opt.port, opt.threads,
      [&](tcp::acceptor& acc, unsigned i) { return accept_loop(acc, *pools[i]); });
}
