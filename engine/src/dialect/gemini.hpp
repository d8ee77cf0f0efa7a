#pragma once

// The Gemini generateContent dialect: requests, replies and streams in both directions.
//
// The model name and the stream wish travel in the URL, not in the body: the gateway sets them on
// a parsed request and puts them into the upstream address. Readers accept the camelCase and the
// snake_case spelling of each member (camelCase wins when both are present); writers use
// camelCase. Thought signatures of function calls go through the process-wide store of
// dialect/gemini_signatures.hpp.

#include "common/result.hpp"
#include "dialect/dialect.hpp"
#include "dialect/gemini_signatures.hpp"
#include "ir/ir.hpp"
#include "sse/sse.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dialect::gemini {

// ---- Requests ---------------------------------------------------------------------------------

// A client body as an ir::Request; fails only for a body that is not a JSON object.
common::Result<ir::Request> parse_request(const boost::json::value& body);

// The upstream body for `req`; the target is not read (the model goes into the URL).
boost::json::value build_request(const ir::Request& req, const Target& target);

// ---- Replies ----------------------------------------------------------------------------------

// An upstream reply; fails on an error object and on a reply without candidates.
common::Result<ir::Response> parse_response(const boost::json::value& body);
// The reply read only for the members that parse_response judges it by (see dialect::scan_reply).
std::optional<boost::json::object> scan_reply(std::string_view text,
                                              boost::json::storage_ptr storage = {});

// The reply for a client; `model` is written as "modelVersion".
boost::json::value build_response(const ir::Response& resp, std::string_view model);

// A "finishReason" word; a function call in the reply turns STOP and unknown words into ToolCalls.
ir::FinishReason finish_reason_of(std::string_view word, bool has_call);
// "STOP" for Stop, ToolCalls and StopSequence; "MAX_TOKENS"; "SAFETY"; "OTHER".
std::string_view finish_reason_word(ir::FinishReason reason);

// A "usageMetadata" object: tool-use prompt tokens count as input, thought tokens as output.
ir::Usage read_usage(const boost::json::value& usage);
// "promptTokenCount", "candidatesTokenCount" (without thoughts), "totalTokenCount", then
// "cachedContentTokenCount" and "thoughtsTokenCount" when not 0.
boost::json::object write_usage(const ir::Usage& usage);

// One output part of a reply, or nothing for a part a reply does not carry.
std::optional<boost::json::object> write_part(const ir::Part& part);

// ---- Streams ----------------------------------------------------------------------------------

// Upstream chunks to ir::Event values; every function call arrives whole in one chunk.
class GeminiDecoder final : public Decoder {
 public:
  std::vector<ir::Event> feed(const sse::SseEvent& event) override;

 private:
  std::uint32_t next_index_ = 0;
  bool started_ = false;
  bool has_call_ = false;
};

// ir::Event values to Gemini chunks. Function calls are held until their arguments are complete
// (the next text, thinking or the end), since a Gemini chunk carries a call with parsed "args".
class GeminiEncoder final : public Encoder {
 public:
  struct PendingCall {
    std::string name;
    std::string arguments;
    std::optional<std::string> signature;
  };

  explicit GeminiEncoder(std::string model);

  std::vector<sse::SseOut> encode(const ir::Event& event) override;
  std::vector<sse::SseOut> finish() override;
  // The calls waiting for their arguments to end.
  std::size_t held_bytes() const override { return held_bytes_; }
  Holding holding() const override {
    return pending_.size() > 1 ? Holding::calls : Holding::one_call;
  }

  const std::string& response_id() const { return response_id_; }

 private:
  sse::SseOut chunk(boost::json::array parts, std::optional<std::string_view> finish_word,
                    const ir::Usage* usage) const;
  boost::json::array flush_calls();

  std::string model_;
  std::string response_id_;
  std::vector<std::pair<std::uint32_t, PendingCall>> pending_;
  std::size_t held_bytes_ = 0;
  ir::Usage usage_;
  std::optional<ir::FinishReason> finish_reason_;
};

}  // namespace dialect::gemini
