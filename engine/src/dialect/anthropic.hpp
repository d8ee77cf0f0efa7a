#pragma once

// The Anthropic Messages dialect: requests, replies and streams in both directions.
//
// Readers are lenient: a member of the wrong JSON kind counts as absent, and what has no place in
// the internal form is dropped with a note in ir::Request::ignored. Writers never fail. Everything
// here is a plain function of its arguments except the stream codecs, which belong to one stream.

#include "common/result.hpp"
#include "dialect/dialect.hpp"
#include "dialect/held.hpp"
#include "ir/ir.hpp"
#include "sse/sse.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dialect::anthropic {

// ---- Requests ---------------------------------------------------------------------------------

// A client body as an ir::Request; fails only for a body that is not a JSON object.
common::Result<ir::Request> parse_request(const boost::json::value& body);

// The upstream body for `req`, its values in an arena of its own or in `sp`; of the target only the
// model is used.
boost::json::value build_request(const ir::Request& req, const Target& target);
boost::json::value build_request(const ir::Request& req, const Target& target,
                                 boost::json::storage_ptr sp);
// The text of build_request's body written out (common::json::write), appended to `out` without
// making most of its values: the same bytes, for a body that goes upstream as it is built.
void write_request(const ir::Request& req, const Target& target, std::string& out);

// The parts of one message's "content" (a string or an array of blocks); dropped blocks add
// notes to `notes`.
std::vector<ir::Part> read_block(const boost::json::value* content,
                                 std::vector<std::string>& notes);

// An image block, base64 when the image has data, else by URL; nothing with neither.
std::optional<boost::json::object> image_block(const ir::Part::Image& image,
                                               boost::json::storage_ptr sp = {});

// A tool-call id Anthropic accepts: every character outside [A-Za-z0-9_-] becomes one "_"; an
// empty id becomes "toolu_" and 12 random characters.
std::string clean_id(std::string_view id);

// ---- Replies ----------------------------------------------------------------------------------

// An upstream reply; an upstream error object gives its message as the error text.
common::Result<ir::Response> parse_response(const boost::json::value& body);
// The reply read only for the members that parse_response judges it by (see dialect::scan_reply).
std::optional<boost::json::object> scan_reply(std::string_view text,
                                              boost::json::storage_ptr storage = {});
// A reply's text read straight into what parse_response gives for its document, without making
// the document: replies are many and most are an answer of text blocks. None when the text is not
// a JSON object as ir::parse_json reads it (a lone surrogate included), is an error, or holds a
// thinking or tool-use block: the caller parses it whole then.
std::optional<ir::Response> read_response(std::string_view text);

// The reply for a client; `model` is written as "model".
boost::json::value build_response(const ir::Response& resp, std::string_view model);

// "end_turn" Stop, "max_tokens" Length, "tool_use" ToolCalls, "stop_sequence" StopSequence,
// "refusal" ContentFilter, anything else Other.
ir::FinishReason stop_reason_of(std::string_view word);
// The word written for a finish reason (Other is written "end_turn").
std::string_view stop_reason_word(ir::FinishReason reason);

// A "usage" object: input counts cache reads and writes in; absent or odd counts read 0.
ir::Usage read_usage(const boost::json::value& usage);
// The same from the object's "input_tokens", "cache_read_input_tokens",
// "cache_creation_input_tokens" and "output_tokens".
ir::Usage usage_of_counts(std::uint64_t input, std::uint64_t cache_read, std::uint64_t cache_write,
                          std::uint64_t output);
// "input_tokens" (without the cached parts), "output_tokens", "cache_creation_input_tokens",
// "cache_read_input_tokens".
boost::json::object write_usage(const ir::Usage& usage);

// ---- Streams ----------------------------------------------------------------------------------

// One outgoing frame: event name and compact JSON data.
sse::SseOut sse_event(std::string_view name, const boost::json::value& data);

struct BlockKind {
  enum class Kind : std::uint8_t { Text, Thinking, Tool, Other };
  Kind kind = Kind::Other;
  std::uint32_t tool = 0;  // Tool only: the tool-call number
  friend bool operator==(const BlockKind&, const BlockKind&) = default;
};

// Upstream server-sent events to ir::Event values. With `whole_calls` (see dialect::decoder) the
// blocks come out one after the other: a block that begins while an earlier one has not stopped
// yet waits until every block before it stopped (or the message ends), and the first block's
// events keep flowing as they come. Blocks that do not overlap wait for nothing.
class AnthropicDecoder final : public Decoder {
 public:
  explicit AnthropicDecoder(bool whole_calls = true) : order_(whole_calls) {}

  std::vector<ir::Event> feed(const sse::SseEvent& event) override;
  std::vector<ir::Event> finish() override;
  std::size_t held_bytes() const override { return order_.held_bytes(); }

 private:
  Recent<std::uint64_t, BlockKind> blocks_;
  std::uint32_t tool_count_ = 0;
  BlockOrder order_;
};

// ir::Event values to the frames an Anthropic client expects. A block stops when an event of
// another block comes, so the events must come with every call whole (see dialect::decoder).
class AnthropicEncoder final : public Encoder {
 public:
  explicit AnthropicEncoder(std::string model);

  std::vector<sse::SseOut> encode(const ir::Event& event) override;
  std::vector<sse::SseOut> finish() override;

 private:
  struct Open {
    std::uint64_t index = 0;
    BlockKind kind;
  };

  void message_start(std::vector<sse::SseOut>& out);
  std::uint64_t block_start(std::vector<sse::SseOut>& out, BlockKind kind,
                            boost::json::object block);
  void block_stop(std::vector<sse::SseOut>& out);
  void delta(std::vector<sse::SseOut>& out, std::uint64_t index, boost::json::object delta);
  // Opens a block of `kind` unless one is open; returns the open block's index.
  std::uint64_t ensure_open(std::vector<sse::SseOut>& out, BlockKind::Kind kind);

  std::optional<std::uint64_t> input_tokens_;
  std::optional<Open> open_;
  std::string id_;
  std::string model_;
  Recent<std::uint32_t, std::uint64_t> tool_blocks_;  // call number -> its block's index
  bool called_ = false;                               // a call was written
  std::uint64_t next_index_ = 0;
  ir::Usage usage_;
  bool started_ = false;
  std::optional<ir::FinishReason> finish_reason_;
};

}  // namespace dialect::anthropic
