#pragma once

// The attempt loop of one chat request: one snapshot of the settings and the route table, the
// model resolved to a route, the route expanded into attempts, and each attempt built, sent and
// judged until one succeeds or the failures say to stop. The request record is handed to the sink
// exactly once: by the reply, by the stream relay, or by the error answer.

#include "gateway/chat/context.hpp"

#include <boost/asio/awaitable.hpp>

namespace gateway::chat {

boost::asio::awaitable<Response> run(ChatCtx ctx);

}  // namespace gateway::chat
