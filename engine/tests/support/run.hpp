#pragma once

// Runs coroutines to completion from a test body, on a small thread pool so that the code under
// test meets real concurrency.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <utility>

namespace fake {

// Tests talk to 127.0.0.1 only; a proxy from the environment must not step in between.
inline void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
}

// On a thread pool, or on an io_context that threads run.
template <class Context, class T>
T run(Context& where, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(where, std::move(task), boost::asio::use_future).get();
}

}  // namespace fake
