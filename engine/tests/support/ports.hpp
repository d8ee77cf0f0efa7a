#pragma once

// Loopback ports for tests that need one to be free now and still free a moment later.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <fstream>
#include <random>

namespace fake {

// A loopback port that was free when picked, from below the range the kernel hands out by itself.
// A port taken from a port-0 bind is one of those: a test running beside this one may be given it
// for a listener or an outgoing connection between the pick and the bind that wanted it (a gateway
// starting there, a connection meant to be refused). Below that range only another explicit pick
// can land on it, and picks are spread over some twenty thousand ports.
inline std::uint16_t free_port() {
  int low = 32768;  // Linux's default start; other systems start higher
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  if (low <= 11000) low = 32768;
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> in(10000, low - 1);
  boost::asio::io_context io;
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(in(pick));
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor a(io);
    // No address reuse: a port with connections still winding down is passed over, not handed on.
    if (a.open(boost::asio::ip::tcp::v4(), ec); ec) continue;
    if (a.bind({loopback, port}, ec); !ec) return port;
  }
  boost::asio::ip::tcp::acceptor a(io, {loopback, 0});
  return a.local_endpoint().port();
}

}  // namespace fake
