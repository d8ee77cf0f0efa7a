#pragma once

// The cloud tests' harness: a fake cloud, a client pool on a small thread pool, and a runner.

#include "cloud/client.hpp"
#include "support/fake_cloud.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

namespace cloud_test {

using namespace std::chrono_literals;

// A loopback port with nothing listening on it.
inline std::uint16_t refused_port() {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct CloudTest : ::testing::Test {
  CloudTest() { fake::clear_proxy_environment(); }

  fake::Cloud cloud;
  boost::asio::thread_pool threads{2};
  net::ClientPool pool{threads.get_executor()};

  cloud::Site site() const { return cloud::Site{cloud.base(), 5s}; }
  net::ClientHandle direct() { return pool.get("").value(); }

  // As fake::run, for results without a default value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      fake::run(threads, std::move(task));
    } else {
      auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
      };
      return std::move(*fake::run(threads, wrapped(std::move(task))));
    }
  }
  cloud::Outcome<boost::json::value> post(std::string path, std::optional<std::string> token = {},
                                          cloud::Site s = {}) {
    if (s.base == cloud::kBase) s = site();
    return run(cloud::post(direct(), s, std::move(path), std::move(token), {}));
  }
};

}  // namespace cloud_test
