// A chat run is a task of its own: whatever happens to the side waiting for it, it runs to its end.

#include "gateway/chat/task.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace {

namespace asio = boost::asio;
using gateway::Response;
using namespace std::chrono_literals;

// The flag is set only once the wait has completed. A cancelled wait throws out of `co_await` and
// leaves it false, so a true flag proves the body ran past the timer. The pointer must stay valid
// until the coroutine ends.
asio::awaitable<Response> task_answer_after(std::chrono::milliseconds wait, bool* finished) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
  *finished = true;
  Response res;
  res.status = 201;
  res.body = "done";
  co_return res;
}

asio::awaitable<Response> task_failing() {
  // The `co_return` below is never reached, but it makes this function a coroutine, so the throw
  // happens when the task runs and not at the call.
  throw std::runtime_error("boom");
  co_return Response{};
}

TEST(ChatTask, TheWaiterGetsTheAnswerOrNoneWhenTheTaskThrew) {
  asio::io_context io;
  bool finished = false;
  // The outer optional tells whether the completion handler ran, the inner one whether there was
  // an answer. A throwing task must give a set outer and an empty inner value, with no exception
  // passed to the waiter.
  std::optional<std::optional<Response>> got, thrown;
  asio::co_spawn(io,
                 gateway::chat::run_as_task(io.get_executor(), task_answer_after(1ms, &finished)),
                 [&](std::exception_ptr e, std::optional<Response> r) {
                   EXPECT_FALSE(e);
                   got = std::move(r);
                 });
  asio::co_spawn(io, gateway::chat::run_as_task(io.get_executor(), task_failing()),
                 [&](std::exception_ptr e, std::optional<Response> r) {
                   EXPECT_FALSE(e);
                   thrown = std::move(r);
                 });
  io.run();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->status, 201);
  EXPECT_EQ((*got)->body, "done");
  EXPECT_TRUE(finished);
  ASSERT_TRUE(thrown);
  EXPECT_FALSE(*thrown);
}

TEST(ChatTask, CancellingTheWaiterDoesNotStopTheTask) {
  asio::io_context io;
  bool finished = false;
  bool waiter_done = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(
      io, gateway::chat::run_as_task(io.get_executor(), task_answer_after(30ms, &finished)),
      asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr, std::optional<Response>) { waiter_done = true; }));
  // The cancel fires after 1 ms, while the task still waits on its 30 ms timer.
  asio::steady_timer soon(io, 1ms);
  soon.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::all); });
  // `run` returns only when no work is left, so it also waits for the task whose waiter has gone.
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(waiter_done);
}

}  // namespace
