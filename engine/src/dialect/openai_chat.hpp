#pragma once

// The OpenAI chat-completions dialect: requests, replies, the usage object it shares with the
// responses dialect, and the stream decoder and encoder.
//
// Readers are lenient: a member that is missing or of another JSON kind counts as absent, and what
// has no place in the internal form is dropped with a note in ir::Request::ignored. Writers never
// fail and write members in the dialect's wire order. All functions are pure; the stream codecs
// belong to one stream each.

#include "common/result.hpp"
#include "dialect/dialect.hpp"
#include "dialect/held.hpp"
#include "ir/ir.hpp"
#include "sse/sse.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dialect::openai_chat {

// ---- Requests ---------------------------------------------------------------------------------

// A client body as an ir::Request; fails only for a body that is not a JSON object.
common::Result<ir::Request> parse_request(const boost::json::value& body);

// The upstream body, its values in an arena of its own or in `sp`. An official target gets
// "max_completion_tokens" instead of "max_tokens".
boost::json::value build_request(const ir::Request& req, const Target& target);
boost::json::value build_request(const ir::Request& req, const Target& target,
                                 boost::json::storage_ptr sp);

// The parts of one message's "content" (string or array of parts); parts of unknown types add a
// note to `notes`.
std::vector<ir::Part> read_content(const boost::json::value* content,
                                   std::vector<std::string>& notes);

// ---- Replies ----------------------------------------------------------------------------------

// An upstream chat.completion body. Fails with the upstream's error message (or "上游返回了错误")
// when it carries an error, and with "响应里没有 choices" when it has no choice.
common::Result<ir::Response> parse_response(const boost::json::value& body);
// The reply read only for the members that parse_response judges it by (see dialect::scan_reply).
std::optional<boost::json::object> scan_reply(std::string_view text,
                                              boost::json::storage_ptr storage = {});

// The chat.completion body for a client; `model` is the name reported to it. Its values go to
// `arena` when the caller has one that outlives the body, else to an arena the body owns.
boost::json::value build_response(const ir::Response& resp, std::string_view model,
                                  boost::json::memory_resource* arena = nullptr);

// The text of build_response's body written out (common::json::write), appended to `out` without
// the values in between: the same bytes, for a reply that goes to the client as it is built.
void write_response(const ir::Response& resp, std::string_view model, std::string& out);

// "stop", "length", "tool_calls"/"function_call", "content_filter"; anything else is Other.
ir::FinishReason finish_reason_of(std::string_view word);
// The chat word for a finish reason (StopSequence and Other are written "stop").
std::string_view finish_word(ir::FinishReason reason);

// The OpenAI usage object under every member name providers use; not an object gives zeros.
ir::Usage usage_of(const boost::json::value& usage);
// {"prompt_tokens", "completion_tokens", "total_tokens", "prompt_tokens_details":
// {"cached_tokens"}, "completion_tokens_details": {"reasoning_tokens"}}.
boost::json::value write_usage(const ir::Usage& usage, boost::json::storage_ptr sp = {});

// True for the data of a final usage-only chunk: a JSON object with a "usage" object and no
// (or an empty) "choices" array.
bool is_usage_only_chunk(std::string_view data);

// ---- Streams ----------------------------------------------------------------------------------

// chat.completion.chunk events (then "[DONE]") to ir::Event values. Tool calls are numbered from
// 0 in order of appearance, whatever "index" the upstream gives them. `whole_calls`: see
// dialect::decoder.
class ChatDecoder final : public Decoder {
 public:
  explicit ChatDecoder(bool whole_calls = true) : order_(whole_calls) {}

  std::vector<ir::Event> feed(const sse::SseEvent& event) override;
  std::vector<ir::Event> finish() override;
  std::size_t held_bytes() const override { return order_.held_bytes(); }
  Holding holding() const override { return Holding::after_call; }

 private:
  // The events of one chunk, in the upstream's order.
  void decode(const sse::SseEvent& event, std::vector<ir::Event>& out);
  void tool_fragment(const boost::json::value& element, std::vector<ir::Event>& out);

  CallOrder order_;

  bool started_ = false;
  Recent<std::int64_t, std::uint32_t> calls_;  // upstream key -> our index
  // The highest key pushed out of `calls_`: upstreams number their calls upwards, so a fragment
  // with a key up to it belongs to a call long past, not to a new one.
  std::optional<std::int64_t> forgotten_;
  std::uint32_t next_index_ = 0;
  std::optional<std::uint32_t> last_index_;
  bool saw_tool_calls_ = false;
};

// ir::Event values to chat.completion.chunk frames, closed by a finish chunk, an optional usage
// chunk and "[DONE]".
class ChatEncoder final : public Encoder {
 public:
  // A fresh "chatcmpl-" id and the current time.
  ChatEncoder(std::string model, bool include_usage);
  // Fixed id and creation time, for replays and tests.
  ChatEncoder(std::string model, bool include_usage, std::string id, std::int64_t created);

  std::vector<sse::SseOut> encode(const ir::Event& event) override;
  std::vector<sse::SseOut> finish() override;

  const std::string& id() const { return id_; }

 private:
  void role_chunk(std::vector<sse::SseOut>& out);
  // One chunk frame; `delta_json` is the compact JSON text of the delta object.
  void chunk(std::vector<sse::SseOut>& out, std::string_view delta_json,
             std::optional<std::string_view> finish);
  // The chunk text up to and including `"choices":`.
  std::string head() const;

  std::string id_;
  std::string model_;
  std::int64_t created_ = 0;
  std::string head_;                                   // cached head()
  Recent<std::uint32_t, std::uint32_t> tool_indexes_;  // event index -> chat index
  std::uint32_t calls_ = 0;                            // calls written
  ir::Usage usage_;
  bool include_usage_ = false;
  bool role_sent_ = false;
  std::optional<ir::FinishReason> finish_reason_;
};

}  // namespace dialect::openai_chat
