#include "gateway/embeddings.hpp"

#include "dialect/dialect.hpp"
#include "gateway/front.hpp"

#include <boost/json.hpp>

namespace gateway {

boost::asio::awaitable<Response> embeddings_entry(std::shared_ptr<Shared>, Caller, Headers,
                                                  std::string) {
  co_return json_response(501, dialect::error_body(model::Kind::openai_chat, 501, "not implemented yet"));
}

}  // namespace gateway
