#include "dialect/codecs.hpp"

#include "dialect/anthropic.hpp"
#include "dialect/gemini.hpp"
#include "dialect/openai_chat.hpp"
#include "dialect/openai_responses.hpp"

namespace dialect {

std::unique_ptr<Decoder> decoder(model::Kind kind) {
  switch (kind) {
    case model::Kind::openai_chat:
      return std::make_unique<openai_chat::ChatDecoder>();
    case model::Kind::openai_responses:
      return std::make_unique<openai_responses::ResponsesDecoder>();
    case model::Kind::anthropic:
      return std::make_unique<anthropic::AnthropicDecoder>();
    case model::Kind::gemini:
      break;
  }
  return std::make_unique<gemini::GeminiDecoder>();
}

std::unique_ptr<Encoder> encoder(model::Kind kind, std::string model, bool include_usage) {
  switch (kind) {
    case model::Kind::openai_chat:
      return std::make_unique<openai_chat::ChatEncoder>(std::move(model), include_usage);
    case model::Kind::openai_responses:
      return std::make_unique<openai_responses::ResponsesEncoder>(std::move(model));
    case model::Kind::anthropic:
      return std::make_unique<anthropic::AnthropicEncoder>(std::move(model));
    case model::Kind::gemini:
      break;
  }
  return std::make_unique<gemini::GeminiEncoder>(std::move(model));
}

}  // namespace dialect
