/*
 * Translates Anthropic's event stream in both directions: the decoder turns upstream server-sent
 * events into ir::Event values, and the encoder turns such values into named frames for a client.
 * On the way in, block content passes through order_ under its block index and may be held there;
 * message_delta, error and finish release what is left. On the way out only one content block is
 * open at a time, so opening another closes it first. The encoder merely gathers usage and the
 * finish reason during encode; its finish writes them and has to come last.
 */
#include "dialect/anthropic.hpp"

#include "common/json.hpp"
#include "dialect/detail.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <utility>

namespace dialect::anthropic {

namespace json = boost::json;
using detail::str_or_empty;
using detail::type_only;

// ---- Streams ----------------------------------------------------------------------------------

sse::SseOut sse_event(std::string_view name, const json::value& data) {
  return sse::SseOut{std::string(name), common::json::write(data)};
}

namespace {

// A missing type compares unequal to every string, so it ends at 502 like any type not listed. For
// example, "overloaded_error" gives 529, while "api_error" gives 502.
std::uint16_t error_status(std::optional<std::string_view> type) {
  if (type == "invalid_request_error") return 400;
  if (type == "authentication_error") return 401;
  if (type == "rate_limit_error") return 429;
  if (type == "overloaded_error") return 529;
  return 502;
}

// Only input and output are looked at: a report where both are zero makes no Usage event, whatever
// its other counts say.
bool counts_anything(const ir::Usage& u) { return u.input > 0 || u.output > 0; }

}  // namespace

std::vector<ir::Event> AnthropicDecoder::feed(const sse::SseEvent& event) {
  std::vector<ir::Event> out;
  const std::string_view text = util::trim(event.data);
  // Blank data and text that does not parse are skipped without an event, since feed has no way to
  // fail.
  if (text.empty()) return out;
  auto doc = ir::parse_json(text);
  if (!doc) return out;
  std::string_view type;
  // The type inside the data wins over the event's own name, which serves only when the data has
  // no string under "type".
  if (auto t = ir::str_of(*doc, "type"))
    type = *t;
  else if (event.event)
    type = *event.event;
  else
    return out;

  if (type == "message_start") {
    // A null value stands in for a missing message, so a start still goes out, with an empty id
    // and model and no usage.
    static const json::value empty;
    const json::value* msg = ir::member(*doc, "message");
    const json::value& m = msg ? *msg : empty;
    const json::value* u = ir::member(m, "usage");
    const ir::Usage usage = u ? read_usage(*u) : ir::Usage{};
    ir::Event::Start start{str_or_empty(m, "id"), str_or_empty(m, "model"), std::nullopt};
    // A zero count stays unset rather than being passed on as a known number of tokens.
    if (usage.input > 0) start.input_tokens = usage.input;
    out.emplace_back(std::move(start));
    if (counts_anything(usage)) out.emplace_back(ir::Event::Usage{usage});
  } else if (type == "content_block_start") {
    // A start without a usable index counts as block 0; the delta and stop branches use the same
    // default, so the three still agree.
    const std::uint64_t index = ir::u64_of(*doc, "index").value_or(0);
    const json::value* block = ir::member(*doc, "content_block");
    const auto btype = block ? ir::str_of(*block, "type") : std::nullopt;
    BlockKind kind;
    if (btype == "text")
      kind.kind = BlockKind::Kind::Text;
    else if (btype == "thinking")
      kind.kind = BlockKind::Kind::Thinking;
    else if (btype == "tool_use")
      kind.kind = BlockKind::Kind::Tool;
    // A block of another kind gives no events: nothing needs to wait behind it.
    if (kind.kind != BlockKind::Kind::Other) order_.begin(index);
    // Content that already comes with the start is passed on like a first delta; the empty string
    // a block may open with gives no event.
    if (btype == "text") {
      if (auto t = ir::str_of(*block, "text"); t && !t->empty())
        order_.put(index, ir::Event::Text{std::string(*t)}, out);
    } else if (btype == "thinking") {
      if (auto t = ir::str_of(*block, "thinking"); t && !t->empty())
        order_.put(index, ir::Event::Thinking{std::string(*t)}, out);
    } else if (btype == "tool_use") {
      // Calls have their own running number, apart from the block index. With text in block 0 and
      // tools in blocks 1 and 2, the two calls get consecutive numbers, while order_ still goes by
      // 1 and 2.
      kind.tool = tool_count_++;
      order_.put(index,
                 ir::Event::ToolCall{kind.tool, str_or_empty(*block, "id"),
                                     str_or_empty(*block, "name"), std::nullopt},
                 out);
    }
    // Stored after the tool number is set, because input_json_delta later reads that number from
    // this entry.
    blocks_.put(index, kind);
  } else if (type == "content_block_delta") {
    const std::uint64_t index = ir::u64_of(*doc, "index").value_or(0);
    const json::value* delta = ir::member(*doc, "delta");
    const auto dtype = delta ? ir::str_of(*delta, "type") : std::nullopt;
    // Dereferences delta unchecked, so it may be called only inside the branches below: a matching
    // dtype implies that delta is there.
    auto non_empty = [&](std::string_view key) -> std::optional<std::string> {
      auto s = ir::str_of(*delta, key);
      if (!s || s->empty()) return std::nullopt;
      return std::string(*s);
    };
    if (dtype == "text_delta") {
      if (auto s = non_empty("text")) order_.put(index, ir::Event::Text{std::move(*s)}, out);
    } else if (dtype == "thinking_delta") {
      if (auto s = non_empty("thinking"))
        order_.put(index, ir::Event::Thinking{std::move(*s)}, out);
    } else if (dtype == "signature_delta") {
      if (auto s = non_empty("signature"))
        order_.put(index, ir::Event::Signature{std::move(*s)}, out);
    } else if (dtype == "input_json_delta") {
      // A fragment names only its block, so the call number comes from the entry its start left.
      // Fragments for an unknown block or one that is not a tool are dropped.
      const auto* block = blocks_.find(index);
      if (block && block->kind == BlockKind::Kind::Tool) {
        if (auto s = non_empty("partial_json"))
          order_.put(index, ir::Event::ToolArgs{block->tool, std::move(*s)}, out);
      }
    }
  } else if (type == "content_block_stop") {
    // Ending a block can also let out events of later blocks that waited behind it, hence the out
    // argument.
    order_.end(ir::u64_of(*doc, "index").value_or(0), out);
  } else if (type == "message_delta") {
    // The message ends: no block waits any longer.
    order_.release(out);
    // Usage and finish bypass order_, so they must be added after the release above to come behind
    // the content.
    if (const json::value* u = ir::member(*doc, "usage")) {
      const ir::Usage usage = read_usage(*u);
      if (counts_anything(usage)) out.emplace_back(ir::Event::Usage{usage});
    }
    if (const json::value* delta = ir::member(*doc, "delta")) {
      if (auto word = ir::str_of(*delta, "stop_reason"))
        out.emplace_back(ir::Event::Finish{stop_reason_of(*word)});
    }
  } else if (type == "error") {
    // Content received before the error goes out ahead of it instead of being lost.
    order_.release(out);
    const json::value* err = ir::member(*doc, "error");
    auto message = err ? ir::str_of(*err, "message") : std::nullopt;
    out.emplace_back(ir::Event::Error{error_status(err ? ir::str_of(*err, "type") : std::nullopt),
                                      message ? std::string(*message) : "上游返回了错误"});
  }
  return out;
}

// Matters for a stream that breaks off without message_delta or error, when blocks may still be
// waiting.
std::vector<ir::Event> AnthropicDecoder::finish() {
  std::vector<ir::Event> out;
  order_.release(out);
  return out;
}

// The id is made here once and the model is the caller's; the id and model in a Start event are
// not used.
AnthropicEncoder::AnthropicEncoder(std::string model)
    : id_("msg_" + util::random_alnum(24)), model_(std::move(model)) {}

// Each content branch of encode calls this first, and started_ makes repeats harmless, so the
// stream opens properly even if no Start event came.
void AnthropicEncoder::message_start(std::vector<sse::SseOut>& out) {
  if (started_) return;
  started_ = true;
  // These counts are provisional: input is 0 when none is known yet. The gathered usage follows in
  // the message_delta that finish writes.
  json::object usage;
  usage.emplace("input_tokens", input_tokens_.value_or(0));
  usage.emplace("output_tokens", 1);
  usage.emplace("cache_creation_input_tokens", 0);
  usage.emplace("cache_read_input_tokens", 0);
  json::object message;
  message.emplace("id", id_);
  message.emplace("type", "message");
  message.emplace("role", "assistant");
  message.emplace("model", model_);
  message.emplace("content", json::array());
  message.emplace("stop_reason", nullptr);
  message.emplace("stop_sequence", nullptr);
  message.emplace("usage", std::move(usage));
  json::object frame;
  frame.emplace("type", "message_start");
  frame.emplace("message", std::move(message));
  out.push_back(sse_event("message_start", frame));
}

void AnthropicEncoder::block_stop(std::vector<sse::SseOut>& out) {
  if (!open_) return;
  json::object frame;
  frame.emplace("type", "content_block_stop");
  frame.emplace("index", open_->index);
  out.push_back(sse_event("content_block_stop", frame));
  open_.reset();
}

// Closes the open block before taking the next index, so starts and stops never nest. The index
// counts the blocks written here and owes nothing to the upstream's numbering.
std::uint64_t AnthropicEncoder::block_start(std::vector<sse::SseOut>& out, BlockKind kind,
                                            json::object block) {
  block_stop(out);
  const std::uint64_t index = next_index_++;
  open_ = Open{index, kind};
  json::object frame;
  frame.emplace("type", "content_block_start");
  frame.emplace("index", index);
  frame.emplace("content_block", std::move(block));
  out.push_back(sse_event("content_block_start", frame));
  return index;
}

// The index is not compared with open_. A call's fragments must therefore arrive before any event
// that closes its block, which is the order a decoder made with whole_calls keeps.
void AnthropicEncoder::delta(std::vector<sse::SseOut>& out, std::uint64_t index,
                             json::object delta) {
  json::object frame;
  frame.emplace("type", "content_block_delta");
  frame.emplace("index", index);
  frame.emplace("delta", std::move(delta));
  out.push_back(sse_event("content_block_delta", frame));
}

// For text and thinking only: any kind but Text opens a thinking block. Two texts in a row share
// one block, while text, thinking, text makes three.
std::uint64_t AnthropicEncoder::ensure_open(std::vector<sse::SseOut>& out, BlockKind::Kind kind) {
  if (open_ && open_->kind.kind == kind) return open_->index;
  json::object block;
  if (kind == BlockKind::Kind::Text) {
    block.emplace("type", "text");
    block.emplace("text", "");
  } else {
    block.emplace("type", "thinking");
    block.emplace("thinking", "");
    block.emplace("signature", "");
  }
  return block_start(out, BlockKind{kind, 0}, std::move(block));
}

std::vector<sse::SseOut> AnthropicEncoder::encode(const ir::Event& event) {
  std::vector<sse::SseOut> out;
  if (const auto* s = event.as<ir::Event::Start>()) {
    // Must be set before message_start, which writes it; a count already known is kept.
    if (!input_tokens_) input_tokens_ = s->input_tokens;
    message_start(out);
  } else if (const auto* t = event.as<ir::Event::Text>()) {
    message_start(out);
    const auto index = ensure_open(out, BlockKind::Kind::Text);
    json::object d;
    d.emplace("type", "text_delta");
    d.emplace("text", t->text);
    delta(out, index, std::move(d));
  } else if (const auto* th = event.as<ir::Event::Thinking>()) {
    message_start(out);
    const auto index = ensure_open(out, BlockKind::Kind::Thinking);
    json::object d;
    d.emplace("type", "thinking_delta");
    d.emplace("thinking", th->text);
    delta(out, index, std::move(d));
  } else if (const auto* sig = event.as<ir::Event::Signature>()) {
    message_start(out);
    // A signature joins the thinking block if that is still open; otherwise a new one with empty
    // thinking is opened to carry it.
    const auto index = ensure_open(out, BlockKind::Kind::Thinking);
    json::object d;
    d.emplace("type", "signature_delta");
    d.emplace("signature", sig->text);
    delta(out, index, std::move(d));
  } else if (const auto* call = event.as<ir::Event::ToolCall>()) {
    message_start(out);
    json::object block;
    block.emplace("type", "tool_use");
    block.emplace("id", clean_id(call->id));
    block.emplace("name", call->name);
    block.emplace("input", json::object());
    // Goes straight to block_start rather than ensure_open: two calls in a row need a block each,
    // though their kind is the same.
    const auto index =
        block_start(out, BlockKind{BlockKind::Kind::Tool, call->index}, std::move(block));
    // ToolArgs events carry only the call's number, so this entry is what leads them to their
    // block. Without it their fragments are dropped.
    tool_blocks_.put(call->index, index);
    called_ = true;
  } else if (const auto* args = event.as<ir::Event::ToolArgs>()) {
    if (const auto* block = tool_blocks_.find(args->index)) {
      json::object d;
      d.emplace("type", "input_json_delta");
      d.emplace("partial_json", args->delta);
      delta(out, *block, std::move(d));
    }
  } else if (const auto* u = event.as<ir::Event::Usage>()) {
    // Reports are running totals, so they are not added up: output 5 and then 12 gives 12, not 17.
    detail::keep_max(usage_, u->usage);
  } else if (const auto* f = event.as<ir::Event::Finish>()) {
    finish_reason_ = f->reason;
  }
  return out;
}

std::vector<sse::SseOut> AnthropicEncoder::finish() {
  std::vector<sse::SseOut> out;
  message_start(out);
  block_stop(out);
  // Without a Finish event the reason is inferred: tool calls if any call was written, otherwise a
  // plain stop.
  const ir::FinishReason reason =
      finish_reason_.value_or(called_ ? ir::FinishReason::ToolCalls : ir::FinishReason::Stop);
  json::object d;
  d.emplace("stop_reason", stop_reason_word(reason));
  d.emplace("stop_sequence", nullptr);
  json::object frame;
  frame.emplace("type", "message_delta");
  frame.emplace("delta", std::move(d));
  frame.emplace("usage", write_usage(usage_));
  out.push_back(sse_event("message_delta", frame));
  out.push_back(sse_event("message_stop", type_only("message_stop")));
  return out;
}

}  // namespace dialect::anthropic
