#pragma once

// The OpenAI responses dialect: requests, replies and the stream decoder and encoder.
//
// The gateway keeps no conversation state, so a request that points to a stored response is
// refused and clients send the whole history in "input". Readers are lenient (a member of another
// JSON kind counts as absent; what has no place in the internal form is dropped with a note);
// writers never fail and write members in wire order. The stream codecs belong to one stream each.

#include "common/result.hpp"
#include "dialect/dialect.hpp"
#include "dialect/freeform.hpp"
#include "dialect/held.hpp"
#include "ir/ir.hpp"
#include "sse/sse.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace dialect::openai_responses {

// ---- Requests ---------------------------------------------------------------------------------

// A client body as an ir::Request. Fails for a body that is not a JSON object and for a
// "previous_response_id" that is present and not null.
common::Result<ir::Request> parse_request(const boost::json::value& body);

// The upstream body, its values in an arena of its own or in `sp`; of the target only the model is
// used. Always "store": false.
boost::json::value build_request(const ir::Request& req, const Target& target);
boost::json::value build_request(const ir::Request& req, const Target& target,
                                 boost::json::storage_ptr sp);

// The parts of a message content or tool output (string or array of content parts); dropped
// parts add notes to `notes`.
std::vector<ir::Part> read_part(const boost::json::value* content, std::vector<std::string>& notes);

// ---- Replies ----------------------------------------------------------------------------------

// An upstream response object. Fails with the upstream's error message (or "上游返回了错误") and,
// for "status": "failed", with "上游生成失败".
common::Result<ir::Response> parse_response(const boost::json::value& body);
// The reply read only for the members that parse_response judges it by (see dialect::scan_reply).
std::optional<boost::json::object> scan_reply(std::string_view text,
                                              boost::json::storage_ptr storage = {});

// The response object for a client; `model` is the name reported to it. A call of a tool named
// in `tools` carries that tool's namespace, and a call of a freeform tool is a "custom_tool_call"
// with the call's text.
boost::json::value build_response(const ir::Response& resp, std::string_view model,
                                  const ClientTools& tools = {});

// The response object shared by replies and the stream's opening and closing frames.
// "incomplete_details" is filled only for the status "incomplete"; "usage" is null without usage.
boost::json::value response_object(std::string_view id, std::string_view model,
                                   std::int64_t created_at, std::string_view status,
                                   ir::FinishReason finish, boost::json::array output,
                                   const std::optional<ir::Usage>& usage);

// Why a response ended: for "status": "incomplete" by "/incomplete_details/reason"
// (max_output_tokens → Length, content_filter → ContentFilter, else Other); otherwise ToolCalls
// when a function call was seen, else Stop.
ir::FinishReason incomplete_reason(const boost::json::value& body, bool saw_function_call);

// ---- Streams ----------------------------------------------------------------------------------

// Responses stream events to ir::Event values. Function calls are numbered from 0 in order of
// announcement, whatever their output index. With `whole_calls` (see dialect::decoder) the output
// items come out one after the other: the events of an item added while an earlier one is not done
// yet wait until every item before it is done (or the response ends).
class ResponsesDecoder final : public Decoder {
 public:
  explicit ResponsesDecoder(bool whole_calls = true) : order_(whole_calls) {}

  // Reads only the event's members that decoding needs.
  std::vector<ir::Event> feed(const sse::SseEvent& event) override;
  // The same events, from the event's whole document.
  std::vector<ir::Event> feed_whole(const sse::SseEvent& event);
  std::vector<ir::Event> finish() override;
  std::size_t held_bytes() const override { return order_.held_bytes(); }

 private:
  std::vector<ir::Event> decode(const boost::json::value& v, const sse::SseEvent& event);

  struct Call {
    std::uint32_t number = 0;
    bool args_seen = false;  // its arguments were passed on
  };
  Recent<std::uint64_t, Call> calls_by_item_;  // output index -> call
  std::uint32_t calls_ = 0;
  BlockOrder order_;
};

// The output item that is being written.
struct OpenItem {
  struct Reasoning {
    std::string id;
    std::string text;
  };
  struct Message {
    std::string id;
    std::string text;
  };
  struct FunctionCall {
    std::string id;
    std::string call_id;
    std::string name;
    std::string arguments;
    std::uint32_t index = 0;
    std::string space;  // the tool's namespace, when the client offered it in one
    // A call of a freeform tool goes out as a "custom_tool_call" with the text of its arguments.
    bool freeform = false;
    freeform::InputStream input;
  };
  std::uint64_t output_index = 0;
  std::variant<Reasoning, Message, FunctionCall> item;
};

// ir::Event values to the responses stream: "response.created" and "response.in_progress", output
// items opened, filled with deltas and closed with done frames one at a time, and a final
// "response.completed" or "response.incomplete" with every finished item and the usage. Every
// frame carries the next sequence number and is named after its "type".
//
// An open item closes when an event of another item comes (a later call, text after a call): the
// events must come with every call whole, as a decoder made with `whole_calls` gives them (see
// dialect::decoder). Arguments of a call already closed are dropped.
//
// A call of a freeform tool is a "custom_tool_call" item: its text goes out in
// "response.custom_tool_call_input.delta" frames as far as the fragments of the function form's
// arguments spell it, and whole in its done frames.
//
// What the done frames and the final response repeat is kept within bounds, so that an endless
// reply does not grow it without end: the text of a message or reasoning item is kept up to
// kItemBytes (its deltas all go out; the done frames carry the text cut there at a character's
// start), and the final response's "output" lists the finished items in order as far as they fit
// in kOutputBytes (every item's own done frames still carry it). A call's arguments are kept whole
// (cut arguments would be another call), and they count as held (held_bytes) so that the caller
// can bound them.
class ResponsesEncoder final : public Encoder {
 public:
  // Both far above what a model writes in one reply.
  static constexpr std::size_t kItemBytes = 2u << 20;
  static constexpr std::size_t kOutputBytes = 4u << 20;

  // A fresh "resp_" id and the current time.
  explicit ResponsesEncoder(std::string model);
  // Fixed id and creation time, for replays and tests.
  ResponsesEncoder(std::string model, std::string id, std::int64_t created_at);

  std::vector<sse::SseOut> encode(const ir::Event& event) override;
  std::vector<sse::SseOut> finish() override;

  const std::string& id() const { return id_; }

  // The open call's arguments (and a freeform call's text).
  std::size_t held_bytes() const override;
  Holding holding() const override { return Holding::one_call; }
  // About how many bytes of what it already wrote it keeps to repeat in later frames (the open
  // message's or reasoning's text, the items kept for the final response); bounded by the limits
  // above.
  std::size_t kept_bytes() const;

  // How the client offered its namespaced and freeform tools; their calls go back in that form
  // (default: none).
  void set_client_tools(ClientTools tools) { tools_ = std::move(tools); }

 private:
  // One frame: the payload's own members, then "type" and "sequence_number". `members` is the
  // compact JSON text of the payload's members without braces.
  void event(std::vector<sse::SseOut>& out, std::string_view name, std::string_view members);
  void open(std::vector<sse::SseOut>& out);
  void close_items(std::vector<sse::SseOut>& out);
  // The common head of item frames: "item_id":...,"output_index":N
  std::string item_head() const;
  // Appends a piece of the open item's text to what is kept of it.
  static void keep(std::string& text, std::string_view piece);

  std::string id_;
  std::string model_;
  boost::json::array output_;
  std::size_t output_bytes_ = 0;  // about what `output_` takes
  bool output_full_ = false;      // an item did not fit in the final response: none after it does
  std::uint64_t items_ = 0;       // items opened: the next one's output index
  std::optional<OpenItem> current_;
  ClientTools tools_;
  std::int64_t created_at_ = 0;
  std::uint64_t sequence_number_ = 0;
  ir::Usage usage_;
  bool started_ = false;
  std::optional<ir::FinishReason> finish_;
};

}  // namespace dialect::openai_responses
