#pragma once

// The request and reply readers and writers of the four dialects, chosen by model::Kind.

#include "common/result.hpp"
#include "dialect/dialect.hpp"
#include "ir/ir.hpp"
#include "model/enums.hpp"

#include <boost/json/value.hpp>

#include <string_view>

namespace gateway::chat {

common::Result<ir::Request> parse_request(model::Kind kind, const boost::json::value& body);
boost::json::value build_request(model::Kind kind, const ir::Request& req,
                                 const dialect::Target& target);
common::Result<ir::Response> parse_response(model::Kind kind, const boost::json::value& body);
boost::json::value build_response(model::Kind kind, const ir::Response& resp,
                                  std::string_view model);

}  // namespace gateway::chat
