#pragma once

#include "gateway/http.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>

namespace gateway::chat {

// Runs `work` as a task of its own on `ex` and waits for its response. The task does not depend on
// the waiter: when the waiter is dropped (the client went away) the task still runs to its end.
// None when the task ended without a response (an exception).
boost::asio::awaitable<std::optional<Response>> run_as_task(boost::asio::any_io_executor ex,
                                                            boost::asio::awaitable<Response> work);

}  // namespace gateway::chat
