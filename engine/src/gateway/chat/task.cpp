#include "gateway/chat/task.hpp"

#include "common/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gateway::chat {

namespace asio = boost::asio;

asio::awaitable<std::optional<Response>> run_as_task(asio::any_io_executor ex,
                                                     asio::awaitable<Response> work) {
  // The task's completion holds the waiter, not the other way round; and a cancellation of the
  // waiter does not reach the task (the empty slot), so the task always runs to its end.
  try {
    co_return co_await asio::co_spawn(
        ex, std::move(work),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  } catch (const std::exception& e) {
    common::logger_for("zirozuru_engine::gateway::chat")->error("请求任务异常结束: {}", e.what());
  }
  co_return std::nullopt;
}

}  // namespace gateway::chat
