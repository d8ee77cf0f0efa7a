/*
 * Routes each reading or writing call to the dialect named by a model::Kind. The readers turn a
 * dialect's JSON into the common ir form and the writers turn that form back into JSON, so a
 * translation is a read with one kind followed by a write with another. No state is kept between
 * calls.
 */
#include "gateway/chat/dialects.hpp"

#include "dialect/anthropic.hpp"
#include "dialect/gemini.hpp"
#include "dialect/openai_chat.hpp"
#include "dialect/openai_responses.hpp"

namespace gateway::chat {

common::Result<ir::Request> parse_request(model::Kind kind, const boost::json::value& body) {
  switch (kind) {
    case model::Kind::openai_chat: return dialect::openai_chat::parse_request(body);
    case model::Kind::openai_responses: return dialect::openai_responses::parse_request(body);
    case model::Kind::anthropic: return dialect::anthropic::parse_request(body);
    // Gemini is served by the return after the switch, which gives every path a result. With no
    // default label, the compiler can still warn when a new kind has no case here.
    case model::Kind::gemini: break;
  }
  return dialect::gemini::parse_request(body);
}

boost::json::value build_request(model::Kind kind, const ir::Request& req,
                                 const dialect::Target& target) {
  switch (kind) {
    case model::Kind::openai_chat: return dialect::openai_chat::build_request(req, target);
    case model::Kind::openai_responses: return dialect::openai_responses::build_request(req, target);
    case model::Kind::anthropic: return dialect::anthropic::build_request(req, target);
    case model::Kind::gemini: break;
  }
  return dialect::gemini::build_request(req, target);
}

// A failed read is passed on as the dialect's own Result, with nothing added.
common::Result<ir::Response> parse_response(model::Kind kind, const boost::json::value& body) {
  switch (kind) {
    case model::Kind::openai_chat: return dialect::openai_chat::parse_response(body);
    case model::Kind::openai_responses: return dialect::openai_responses::parse_response(body);
    case model::Kind::anthropic: return dialect::anthropic::parse_response(body);
    case model::Kind::gemini: break;
  }
  return dialect::gemini::parse_response(body);
}

// The model name comes from the caller, apart from the reply itself.
boost::json::value build_response(model::Kind kind, const ir::Response& resp,
                                  std::string_view model) {
  switch (kind) {
    case model::Kind::openai_chat: return dialect::openai_chat::build_response(resp, model);
    case model::Kind::openai_responses: return dialect::openai_responses::build_response(resp, model);
    case model::Kind::anthropic: return dialect::anthropic::build_response(resp, model);
    case model::Kind::gemini: break;
  }
  return dialect::gemini::build_response(resp, model);
}

}  // namespace gateway::chat
