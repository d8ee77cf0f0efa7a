#pragma once

// The stateless pieces of the request handler in front of the chat pipeline: endpoint recognition,
// the Host check of the loopback listener, CORS and JSON replies, client labels.

#include "gateway/http.hpp"
#include "model/enums.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace gateway {

namespace ep {
struct Chat {
  model::Kind dialect;
};
struct CountTokens {};
struct Embeddings {};
struct Models {};
struct ModelOne {
  std::string id;
};
struct GeminiModels {};
struct GeminiGenerate {
  std::string model;
  bool stream = false;
};
struct Health {};
}  // namespace ep

using Endpoint = std::variant<ep::Chat, ep::CountTokens, ep::Embeddings, ep::Models, ep::ModelOne,
                              ep::GeminiModels, ep::GeminiGenerate, ep::Health>;

// The endpoint of a method and a path (without query); none for anything not served.
std::optional<Endpoint> endpoint(std::string_view method, std::string_view path);

// Whether the Host header is acceptable while LAN access is off.
bool host_ok(const Headers& headers);

// The dialect in which to word an error when the endpoint does not fix it.
model::Kind dialect_of_headers(const Headers& headers, std::string_view path);

Response with_cors(Response res);
void add_cors(Headers& headers);

// A compact JSON reply; a status outside 100..999 becomes 500. `size_hint`: about how long the text
// will be, when the caller knows (room for it is made at once).
Response json_response(unsigned status, const boost::json::value& body, std::size_t size_hint = 0);

// The calling tool's short name from the User-Agent (empty without one).
std::string tool_label(const Headers& headers);

inline constexpr std::string_view kHostRefused =
    "没有开启「允许局域网访问」时,网关只接受用 localhost 或 127.0.0.1 访问的请求。";

}  // namespace gateway
