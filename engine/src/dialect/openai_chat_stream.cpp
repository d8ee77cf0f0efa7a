/*
 * Translates a chat-completions stream into ir::Event values and back, with one codec object per
 * stream. On the way in, each SSE event is decoded into events that leave at once or pass through
 * the call order, so finish() must follow the last feed() to release what is still held. On the
 * way out, encode() writes role, text, reasoning and tool frames as they come but only remembers
 * usage and the finish reason; finish() writes those, then "[DONE]". Both directions keep a table
 * from the other side's tool index to consecutive numbers of their own.
 */
#include "dialect/openai_chat.hpp"

#include "common/clock.hpp"
#include "common/json.hpp"
#include "dialect/detail.hpp"
#include "dialect/openai_shared.hpp"
#include "util/random.hpp"

#include <boost/json/object.hpp>

namespace dialect::openai_chat {

namespace json = boost::json;

// ---- Decoder ----------------------------------------------------------------------------------

std::vector<ir::Event> ChatDecoder::feed(const sse::SseEvent& event) {
  std::vector<ir::Event> out;
  if (!order_.on()) {
    decode(event, out);
    return out;
  }
  std::vector<ir::Event> got;
  decode(event, got);
  order_.pass(got, out);
  return out;
}

std::vector<ir::Event> ChatDecoder::finish() {
  std::vector<ir::Event> out;
  order_.release(out);
  return out;
}

void ChatDecoder::decode(const sse::SseEvent& event, std::vector<ir::Event>& out) {
  const openai::EventJson parsed(event.data);
  // Data without a parsed value yields nothing and leaves the state alone, so Start still waits
  // for the first chunk that parses.
  if (!parsed.get()) return;
  const json::value& v = *parsed.get();
  // An error takes the whole chunk: no Start is sent for it, and choices or usage beside it are
  // not read. "error": null counts as no error.
  if (const auto* err = ir::member(v, "error"); err && !err->is_null()) {
    const auto msg = ir::str_of(*err, "message");
    out.push_back(ir::Event::Error{502, msg ? std::string(*msg) : std::string("上游返回了错误")});
    return;
  }
  if (!started_) {
    started_ = true;
    out.push_back(ir::Event::Start{std::string(ir::str_of(v, "id").value_or("")),
                                   std::string(ir::str_of(v, "model").value_or("")), std::nullopt});
  }
  if (!v.is_object()) return;

  const auto choices = ir::arr_of(v, "choices");
  // Only the first choice is read; a usage-only chunk with an empty array goes on to push_usage.
  if (!choices.empty()) {
    const auto& choice = choices.front();
    const auto* delta = ir::member(choice, "delta");
    if (delta && delta->is_object()) {
      // A "reasoning_content" string, even an empty one, shuts out "reasoning", so a chunk that
      // carries both is not told twice.
      if (const auto rc = ir::str_of(*delta, "reasoning_content")) {
        if (!rc->empty()) out.push_back(ir::Event::Thinking{std::string(*rc)});
      } else if (const auto r = ir::str_of(*delta, "reasoning"); r && !r->empty()) {
        out.push_back(ir::Event::Thinking{std::string(*r)});
      }
      if (const auto c = ir::str_of(*delta, "content"); c && !c->empty())
        out.push_back(ir::Event::Text{std::string(*c)});
      for (const auto& element : ir::arr_of(*delta, "tool_calls")) tool_fragment(element, out);
    }
    if (const auto fr = ir::str_of(choice, "finish_reason")) {
      auto reason = finish_reason_of(*fr);
      // The flag lasts across chunks: a call in one chunk turns a "stop" several chunks later into
      // ToolCalls, while "length" stays Length.
      if (saw_tool_calls_ && reason == ir::FinishReason::Stop) reason = ir::FinishReason::ToolCalls;
      out.push_back(ir::Event::Finish{reason});
    }
  }
  openai::push_usage(v, out);
}

// The first fragment under a new key opens a call, and its arguments follow as ToolArgs: keys 5,
// 7, 5 give call 0, call 1 and more arguments for call 0.
void ChatDecoder::tool_fragment(const json::value& element, std::vector<ir::Event>& out) {
  // Upstreams number parallel calls by "index"; some send only ids, or neither on continuation
  // fragments, so the key falls back to the call that is being written.
  std::int64_t key = 0;
  const auto* index = ir::member(element, "index");
  const auto id = ir::str_of(element, "id");
  // An id without an index is keyed by next_index_, so after calls 0 and 1 it gets key 2. The last
  // fallback uses our own number as the key, which fits because calls keyed by id have key and
  // number equal.
  if (index && index->is_int64())
    key = index->get_int64();
  else if (index && index->is_uint64())
    key = static_cast<std::int64_t>(index->get_uint64());
  else if (id && !id->empty())
    key = next_index_;
  else
    key = last_index_.value_or(0);

  const auto* fn = ir::member(element, "function");
  std::uint32_t number = 0;
  if (const auto* known = calls_.find(key)) {
    number = *known;
  } else if (forgotten_ && key <= *forgotten_) {
    // Dropped whole, arguments included; last_index_ stays with the call being written.
    return;
  } else {
    number = next_index_++;
    // The mark only rises: pushing out key 3 after key 8 leaves it at 8.
    if (const auto gone = calls_.put(key, number); gone && (!forgotten_ || *gone > *forgotten_))
      forgotten_ = gone;
    saw_tool_calls_ = true;
    ir::Event::ToolCall call;
    call.index = number;
    // Without an id from upstream one is made up, so that a tool result has something to refer to.
    call.id = id && !id->empty() ? std::string(*id) : "call_" + util::random_alnum(16);
    call.name = fn ? std::string(ir::str_of(*fn, "name").value_or("")) : std::string();
    out.push_back(std::move(call));
  }
  last_index_ = number;
  if (fn) {
    if (const auto args = ir::str_of(*fn, "arguments"); args && !args->empty())
      out.push_back(ir::Event::ToolArgs{number, std::string(*args)});
  }
}

// ---- Encoder ----------------------------------------------------------------------------------

ChatEncoder::ChatEncoder(std::string model, bool include_usage)
    : ChatEncoder(std::move(model), include_usage, "chatcmpl-" + util::random_alnum(24),
                  common::now_secs()) {}

ChatEncoder::ChatEncoder(std::string model, bool include_usage, std::string id,
                         std::int64_t created)
    : id_(std::move(id)),
      model_(std::move(model)),
      created_(created),
      include_usage_(include_usage) {
  // Must come after id_, model_ and created_ are set; none of them changes later, so one copy
  // serves all frames.
  head_ = head();
}

std::string ChatEncoder::head() const {
  std::string h = "{\"id\":";
  common::json::append_string(h, id_);
  h += ",\"object\":\"chat.completion.chunk\",\"created\":";
  common::json::append_int(h, created_);
  h += ",\"model\":";
  common::json::append_string(h, model_);
  h += ",\"choices\":";
  return h;
}

void ChatEncoder::chunk(std::vector<sse::SseOut>& out, std::string_view delta_json,
                        std::optional<std::string_view> finish) {
  std::string data;
  // The fixed text added below is 40 bytes, which leaves 24 of the 64 for the finish word or null.
  // `delta_json` goes in unescaped and must already be valid JSON.
  data.reserve(head_.size() + delta_json.size() + 64);
  data += head_;
  data += "[{\"index\":0,\"delta\":";
  data += delta_json;
  data += ",\"finish_reason\":";
  if (finish)
    common::json::append_string(data, *finish);
  else
    data += "null";
  data += "}]}";
  out.push_back(sse::SseOut{std::nullopt, std::move(data)});
}

void ChatEncoder::role_chunk(std::vector<sse::SseOut>& out) {
  // Each content branch and finish() call this, so the role comes first even in a stream without a
  // Start event.
  if (role_sent_) return;
  role_sent_ = true;
  chunk(out, R"({"role":"assistant","content":""})", std::nullopt);
}

std::vector<sse::SseOut> ChatEncoder::encode(const ir::Event& event) {
  std::vector<sse::SseOut> out;
  std::string delta;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ir::Event::Start>) {
          role_chunk(out);
        } else if constexpr (std::is_same_v<T, ir::Event::Text>) {
          role_chunk(out);
          delta = "{\"content\":";
          common::json::append_string(delta, e.text);
          delta += "}";
          chunk(out, delta, std::nullopt);
        } else if constexpr (std::is_same_v<T, ir::Event::Thinking>) {
          role_chunk(out);
          delta = "{\"reasoning_content\":";
          common::json::append_string(delta, e.text);
          delta += "}";
          chunk(out, delta, std::nullopt);
        } else if constexpr (std::is_same_v<T, ir::Event::ToolCall>) {
          role_chunk(out);
          // Chat indexes have no gaps: events numbered 1 and 4 are written as 0 and 1.
          const auto chat_index = calls_++;
          tool_indexes_.put(e.index, chat_index);
          delta = "{\"tool_calls\":[{\"index\":";
          common::json::append_uint(delta, chat_index);
          delta += ",\"id\":";
          common::json::append_string(delta, e.id);
          delta += ",\"type\":\"function\",\"function\":{\"name\":";
          common::json::append_string(delta, e.name);
          delta += ",\"arguments\":\"\"}}]}";
          chunk(out, delta, std::nullopt);
        } else if constexpr (std::is_same_v<T, ir::Event::ToolArgs>) {
          const auto* chat_index = tool_indexes_.find(e.index);
          // Arguments whose call is not in the table have no chat index to go under, so they give
          // no frame.
          if (!chat_index) return;
          delta = "{\"tool_calls\":[{\"index\":";
          common::json::append_uint(delta, *chat_index);
          delta += ",\"function\":{\"arguments\":";
          common::json::append_string(delta, e.delta);
          delta += "}}]}";
          chunk(out, delta, std::nullopt);
        } else if constexpr (std::is_same_v<T, ir::Event::Usage>) {
          detail::keep_max(usage_, e.usage);
        } else if constexpr (std::is_same_v<T, ir::Event::Finish>) {
          // Held back until finish(), so that the finish chunk comes after all content; a later
          // Finish replaces an earlier one.
          finish_reason_ = e.reason;
        }
        // Signature has no place in this dialect; Error is ended by the caller's stream error.
      },
      event.v);
  return out;
}

std::vector<sse::SseOut> ChatEncoder::finish() {
  std::vector<sse::SseOut> out;
  role_chunk(out);
  // Without a Finish event the reason follows from the calls written: none means Stop, one or more
  // means ToolCalls.
  const auto reason =
      finish_reason_.value_or(calls_ == 0 ? ir::FinishReason::Stop : ir::FinishReason::ToolCalls);
  chunk(out, "{}", finish_word(reason));
  if (include_usage_) {
    // The usage chunk reuses the cached head with an empty "choices" array and stands between the
    // finish chunk and "[DONE]".
    std::string data = head_;
    data += "[],\"usage\":";
    common::json::write_to(data, write_usage(usage_));
    data += "}";
    out.push_back(sse::SseOut{std::nullopt, std::move(data)});
  }
  out.push_back(sse::SseOut{std::nullopt, "[DONE]"});
  return out;
}

}  // namespace dialect::openai_chat
