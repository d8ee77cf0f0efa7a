#pragma once

// The road of one generation request in any client dialect: admission, masking, routing with
// fail-over, translation, the reply (streamed or whole) and its request record.

#include "gateway/auth.hpp"
#include "gateway/http.hpp"
#include "model/enums.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {
class Shared;
}

namespace ir {
struct JsonRead;
}

namespace gateway::chat {

inline constexpr std::string_view kInexactNumber =
    "请求里有超出范围的数字(超过 64 位的整数或超出浮点范围的数),转发时会被改变,已拒绝";

// The answer to a body whose read flagged an inexact number: kInexactNumber, or, for a number the
// reader could not read at all, "请求里有指数超出范围的数字 0e400,读不出准确的值,已拒绝" with
// that number's text.
std::string inexact_number_message(const ir::JsonRead& read);

// Answers one chat request of the `client` dialect. `path_model` and `path_stream` come from the
// Gemini model path (none for the other endpoints). The run behind it is a task of its own: when
// the caller stops awaiting, the attempts and the request record still complete.
boost::asio::awaitable<Response> entry(std::shared_ptr<Shared> shared, model::Kind client,
                                       Caller caller, Headers headers, std::string body,
                                       std::optional<std::string> path_model,
                                       std::optional<bool> path_stream);

}  // namespace gateway::chat
