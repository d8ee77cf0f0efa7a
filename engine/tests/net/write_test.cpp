// Writing what the socket takes at once and the rest asynchronously: every byte arrives in order,
// whether the socket took all, part or none of it at first.
#include "net/write.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Pair {
  asio::io_context ctx;
  tcp::socket writer{ctx};
  tcp::socket reader{ctx};
  Pair() {
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    writer.connect(acceptor.local_endpoint());
    reader = acceptor.accept();
    // A small send buffer makes a large piece go out in several writes.
    writer.set_option(asio::socket_base::send_buffer_size(8192));
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(WriteAll, ASmallPieceIsWrittenBeforeTheLoopRuns) {
  Pair p;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string body = "{\"ok\":true}";
  std::optional<boost::system::error_code> result;
  asio::co_spawn(
      p.ctx,
      [&]() -> asio::awaitable<void> {
        const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
        result = co_await net::write_all(p.writer, parts);
      },
      asio::detached);
  // One turn starts the coroutine; a write that had to wait would need the reactor's report.
  p.ctx.poll_one();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_TRUE(p.writer.non_blocking());
  std::string got(head.size() + body.size(), '\0');
  asio::read(p.reader, asio::buffer(got));
  EXPECT_EQ(got, head + body);
}

TEST(WriteAll, WhatTheSocketCannotTakeAtOnceFollowsInOrder) {
  Pair p;
  const std::string big = pattern(1u << 20);
  const std::string tail = "end";
  std::optional<boost::system::error_code> first, second;
  asio::co_spawn(
      p.ctx,
      [&]() -> asio::awaitable<void> {
        const std::array<asio::const_buffer, 2> parts{asio::buffer(big), asio::buffer(tail)};
        first = co_await net::write_all(p.writer, parts);
        second = co_await net::write_all(p.writer, asio::buffer(tail));
      },
      asio::detached);
  std::string got;
  got.reserve(big.size() + 2 * tail.size());
  asio::co_spawn(
      p.ctx,
      [&]() -> asio::awaitable<void> {
        std::array<char, 65536> buf;
        while (got.size() < big.size() + 2 * tail.size()) {
          auto [ec, n] = co_await p.reader.async_read_some(asio::buffer(buf),
                                                           asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          got.append(buf.data(), n);
        }
      },
      asio::detached);
  p.ctx.run();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(*first);
  EXPECT_FALSE(*second);
  ASSERT_EQ(got.size(), big.size() + 2 * tail.size());
  EXPECT_TRUE(got == big + tail + tail);
}

TEST(WriteAll, AClosedPeerIsAnError) {
  Pair p;
  p.reader.close();
  const std::string big = pattern(1u << 20);
  boost::system::error_code ec;
  asio::co_spawn(
      p.ctx,
      [&]() -> asio::awaitable<void> {
        // The first write may still be taken by the kernel; one of these fails.
        for (int i = 0; i < 8 && !ec; ++i)
          ec = co_await net::write_all(p.writer, asio::buffer(big));
      },
      asio::detached);
  p.ctx.run();
  EXPECT_TRUE(ec);
}

}  // namespace
