#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>

#include <concepts>
#include <cstddef>

namespace net {

// The socket under a stream: the stream itself when it is one, else its `socket()`.
inline boost::asio::ip::tcp::socket& socket_of(boost::asio::ip::tcp::socket& s) { return s; }
template <class AsyncStream>
requires requires(AsyncStream& s) {
  { s.socket() } -> std::same_as<boost::asio::ip::tcp::socket&>;
}
boost::asio::ip::tcp::socket& socket_of(AsyncStream& s) { return s.socket(); }

// Writes all of `buffers` to `stream`: first what its socket (put in non-blocking mode on first
// use) takes at once, then the rest, if any, by an asynchronous write. A piece that fits the
// socket's send buffer, as nearly every answer and stream event does, then never waits for the
// event loop: no queued completion, no extra turn of the reactor.
// `before_wait` runs only when the rest must wait (to arm a time-out for it, say).
// Batched with other files, GCC 12 reports this coroutine's frame when the caller's callable is a
// type local to the caller's file (a lambda); nothing outside that file ever sees the frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
template <class AsyncStream, class Buffers, class BeforeWait>
boost::asio::awaitable<boost::system::error_code> write_all(AsyncStream& stream,
                                                            const Buffers& buffers,
                                                            BeforeWait before_wait) {
  auto& socket = socket_of(stream);
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  const std::size_t total = boost::asio::buffer_size(buffers);
  std::size_t written = socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec = {};
    written = 0;
  }
  if (ec || written == total) co_return ec;
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  before_wait();
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [wec, n] = co_await boost::asio::async_write(stream, rest, tuple);
  (void)n;
  co_return wec;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <class AsyncStream, class Buffers>
boost::asio::awaitable<boost::system::error_code> write_all(AsyncStream& stream,
                                                            const Buffers& buffers) {
  return write_all(stream, buffers, [] {});
}

}  // namespace net
