#pragma once

// The serving loop the benchmark's own servers share: one I/O context and one listening socket per
// thread, all on one port of 127.0.0.1 (SO_REUSEPORT). The kernel spreads the connections, and no
// connection's work ever crosses threads. Prints the port on the first line of standard output
// and runs until SIGINT or SIGTERM.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace bench {

// `session(acceptor, thread)` gives the awaitable that accepts and serves on that thread's
// listener. 0 after a signal; 1 when the port cannot be had.
template <class Session>
int serve_on_threads(const char* program, std::uint16_t port, unsigned threads, Session session) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    auto acc = std::make_unique<tcp::acceptor>(*contexts.back());
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acc->open(ep.protocol());
    acc->set_option(tcp::acceptor::reuse_address(true));
    int one = 1;
    ::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    boost::system::error_code ec;
    acc->bind(ep, ec);
    if (ec) {
      std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%u: %s\n", program, port,
                   ec.message().c_str());
      return 1;
    }
    acc->listen(4096);
    port = acc->local_endpoint().port();
    asio::co_spawn(*contexts.back(), session(*acc, i), asio::detached);
    acceptors.push_back(std::move(acc));
  }
  std::printf("%u\n", port);
  std::fflush(stdout);

  asio::signal_set signals(*contexts.front(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    for (auto& c : contexts) c->stop();
  });
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < contexts.size(); ++i)
    workers.emplace_back([&, i] { contexts[i]->run(); });
  contexts.front()->run();
  for (auto& t : workers) t.join();
  return 0;
}

}  // namespace bench
