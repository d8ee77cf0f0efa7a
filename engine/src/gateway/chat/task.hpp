#pragma once

#include "gateway/chat/context.hpp"
#include "gateway/http.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <optional>
#include <type_traits>

namespace gateway::chat {

// Runs `work` as a task of its own on `ex` and waits for its response. The task does not depend on
// the waiter: nothing the waiter's side does (the client going away, a cancellation) stops it, and
// it runs to its end. None when the task ended without a response (an exception).
boost::asio::awaitable<std::optional<Response>> run_as_task(boost::asio::any_io_executor ex,
                                                            boost::asio::awaitable<Response> work);

// Client bodies above this size are parsed, masked and translated on the runtime's workers: a
// connection shares its one I/O thread with many others, and a few such bodies there would hold
// every stream on that thread still for seconds. Smaller ones stay where they are, as the hop
// costs two wake-ups.
inline constexpr std::size_t kHeavyBody = std::size_t{1} << 20;
// The first block of a request's or a reply's value arena at most.
inline constexpr std::size_t kArenaFirstBlock = 64 * 1024;

// Runs `work` on `workers` and resumes the caller on its own executor with the result (which must
// be default-constructible). An exception of `work` reaches the caller.
// Batched with other files, GCC 12 reports this coroutine's frame when the caller's callable is a
// type local to the caller's file (a lambda); nothing outside that file ever sees the frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_workers(boost::asio::any_io_executor workers,
                                                            F work) {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      workers,
      [&work]() -> boost::asio::awaitable<R> {
        if (const auto& seen = current_tuning()->heavy_work) seen();
        co_return work();
      },
      boost::asio::use_awaitable);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace gateway::chat
