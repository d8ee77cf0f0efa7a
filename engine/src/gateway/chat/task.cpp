#include "gateway/chat/task.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace gateway::chat {

namespace asio = boost::asio;

asio::awaitable<std::optional<Response>> run_as_task(asio::any_io_executor ex,
                                                     asio::awaitable<Response> work) {
  using Slot =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Response>)>;
  auto slot = std::make_shared<Slot>(ex, 1);
  asio::co_spawn(ex, std::move(work), [slot](std::exception_ptr e, Response res) {
    std::optional<Response> out;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        common::logger_for("zirozuru_engine::gateway::chat")->error("请求任务异常结束: {}", ex.what());
      }
    } else {
      out = std::move(res);
    }
    // The waiter may be gone; the slot then simply drops the response.
    (void)slot->try_send(boost::system::error_code{}, std::move(out));
  });
  auto [ec, res] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(res);
}

}  // namespace gateway::chat
