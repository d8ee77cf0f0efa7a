#include "gateway/chat/entry.hpp"

#include "dialect/dialect.hpp"
#include "gateway/front.hpp"

#include <boost/json.hpp>

namespace gateway::chat {

boost::asio::awaitable<Response> entry(std::shared_ptr<Shared>, model::Kind client, Caller,
                                       Headers, std::string, std::optional<std::string>,
                                       std::optional<bool>) {
  co_return json_response(501, dialect::error_body(client, 501, "not implemented yet"));
}

}  // namespace gateway::chat
