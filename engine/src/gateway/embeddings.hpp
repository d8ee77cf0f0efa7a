#pragma once

// The OpenAI embeddings relay: the request goes unchanged (apart from its model and the
// provider's body edits) to the first OpenAI-dialect provider of the route that answers.

#include "gateway/auth.hpp"
#include "gateway/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace gateway {

class Shared;

// Reads, admits and masks the body, then relays it as a task of its own; the request record is
// written even when the client goes away.
boost::asio::awaitable<Response> embeddings_entry(std::shared_ptr<Shared> shared, Caller caller,
                                                  Headers headers, std::string body);

}  // namespace gateway
