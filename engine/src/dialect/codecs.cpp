/*
 * Picks the dialect module for a model::Kind and forwards the call to it, so callers need not know
 * the concrete codecs. In the switches gemini breaks out to the return after them, which also
 * gives any value outside the enumerators a result. With no default label, a compiler that checks
 * switches can point out a newly added kind. The functions differ mainly in which options they
 * pass on, since some dialects take no storage, tools or usage flag.
 */
#include "dialect/codecs.hpp"

#include "dialect/anthropic.hpp"
#include "dialect/gemini.hpp"
#include "dialect/openai_chat.hpp"
#include "dialect/openai_responses.hpp"

namespace dialect {

// kind is the upstream's dialect, but whole_calls depends on the client's: takes_calls_whole gives
// the value for it. The two dialects need not be the same.
std::unique_ptr<Decoder> decoder(model::Kind kind, bool whole_calls) {
  switch (kind) {
    case model::Kind::openai_chat:
      return std::make_unique<openai_chat::ChatDecoder>(whole_calls);
    case model::Kind::openai_responses:
      return std::make_unique<openai_responses::ResponsesDecoder>(whole_calls);
    case model::Kind::anthropic:
      return std::make_unique<anthropic::AnthropicDecoder>(whole_calls);
    case model::Kind::gemini:
      break;
  }
  return std::make_unique<gemini::GeminiDecoder>();
}

bool takes_calls_whole(model::Kind client) { return client != model::Kind::openai_chat; }

std::unique_ptr<Encoder> encoder(model::Kind kind, std::string model, bool include_usage,
                                 ClientTools tools) {
  switch (kind) {
    case model::Kind::openai_chat:
      return std::make_unique<openai_chat::ChatEncoder>(std::move(model), include_usage);
    case model::Kind::openai_responses: {
      // Kept as the concrete type until the tools are set, because the Encoder interface has no
      // set_client_tools. The return then converts it to the base pointer.
      auto e = std::make_unique<openai_responses::ResponsesEncoder>(std::move(model));
      e->set_client_tools(std::move(tools));
      return e;
    }
    case model::Kind::anthropic:
      return std::make_unique<anthropic::AnthropicEncoder>(std::move(model));
    case model::Kind::gemini:
      break;
  }
  return std::make_unique<gemini::GeminiEncoder>(std::move(model));
}

common::Result<ir::Request> parse_request(model::Kind kind, const boost::json::value& body) {
  switch (kind) {
    case model::Kind::openai_chat:
      return openai_chat::parse_request(body);
    case model::Kind::openai_responses:
      return openai_responses::parse_request(body);
    case model::Kind::anthropic:
      return anthropic::parse_request(body);
    case model::Kind::gemini:
      break;
  }
  return gemini::parse_request(body);
}

boost::json::value build_request(model::Kind kind, const ir::Request& req, const Target& target,
                                 boost::json::monotonic_resource* arena) {
  // A caller's arena is let go whole: its values are never freed one by one.
  const auto storage = [arena] {
    // A storage_ptr made from a raw pointer does not own the resource, so the caller's arena must
    // outlive the returned body. The storage made without one is reference counted and lives as
    // long as the values using it. As this is a lambda, nothing is allocated for a kind that does
    // not ask for storage.
    return arena ? boost::json::storage_ptr(arena) : new_body_storage();
  };
  switch (kind) {
    case model::Kind::openai_chat:
      return openai_chat::build_request(req, target, storage());
    case model::Kind::openai_responses:
      return openai_responses::build_request(req, target, storage());
    case model::Kind::anthropic:
      return anthropic::build_request(req, target, storage());
    case model::Kind::gemini:
      break;
  }
  // Takes no storage, so a caller's arena stays unused for this dialect.
  return gemini::build_request(req, target);
}

common::Result<ir::Response> parse_response(model::Kind kind, const boost::json::value& body) {
  switch (kind) {
    case model::Kind::openai_chat:
      return openai_chat::parse_response(body);
    case model::Kind::openai_responses:
      return openai_responses::parse_response(body);
    case model::Kind::anthropic:
      return anthropic::parse_response(body);
    case model::Kind::gemini:
      break;
  }
  return gemini::parse_response(body);
}

std::optional<ir::Response> read_response(model::Kind kind, std::string_view text) {
  // An empty result for the other kinds is not a failure; it sends the caller to parse_response.
  if (kind == model::Kind::anthropic) return anthropic::read_response(text);
  return std::nullopt;
}

std::optional<boost::json::object> scan_reply(model::Kind kind, std::string_view text,
                                              boost::json::storage_ptr storage) {
  // Only one path runs, so storage is moved from once.
  switch (kind) {
    case model::Kind::openai_chat:
      return openai_chat::scan_reply(text, std::move(storage));
    case model::Kind::openai_responses:
      return openai_responses::scan_reply(text, std::move(storage));
    case model::Kind::anthropic:
      return anthropic::scan_reply(text, std::move(storage));
    case model::Kind::gemini:
      break;
  }
  return gemini::scan_reply(text, std::move(storage));
}

boost::json::value build_response(model::Kind kind, const ir::Response& resp,
                                  std::string_view model, const ClientTools& tools,
                                  boost::json::memory_resource* arena) {
  // tools and arena each reach a single dialect: an arena passed with the anthropic kind, for
  // instance, has no effect on the result.
  switch (kind) {
    case model::Kind::openai_chat:
      return openai_chat::build_response(resp, model, arena);
    case model::Kind::openai_responses:
      return openai_responses::build_response(resp, model, tools);
    case model::Kind::anthropic:
      return anthropic::build_response(resp, model);
    case model::Kind::gemini:
      break;
  }
  return gemini::build_response(resp, model);
}

}  // namespace dialect
