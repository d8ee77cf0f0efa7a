/*
 * Translates one responses stream in either direction. On the way in, feed cuts an SSE event down
 * to the members that matter, decode turns them into ir events, and those tied to an output item
 * pass through order_, which may hold them until earlier items are done. On the way out, encode
 * turns ir events into frames around at most one open item, current_; close_items writes its done
 * frames and files it in output_, which finish puts into the closing response. Both classes carry
 * state from call to call, so events must come in stream order, with finish last and once.
 */
#include "dialect/openai_responses.hpp"

#include "common/clock.hpp"
#include "common/json.hpp"
#include "dialect/detail.hpp"
#include "dialect/openai_shared.hpp"
#include "ir/scan.hpp"
#include "util/random.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace dialect::openai_responses {

namespace json = boost::json;

// ---- Decoder ----------------------------------------------------------------------------------

namespace {

// Two-level lookup, such as "error" then "message"; a missing member at either level gives
// nullopt, so callers can fall back with value_or. The view points into `v`.
std::optional<std::string_view> pointer_str(const json::value& v, std::string_view outer,
                                            std::string_view inner) {
  const auto* o = ir::member(v, outer);
  if (!o) return std::nullopt;
  return ir::str_of(*o, inner);
}

}  // namespace

// A member that decode starts to read must be added to kRead too: left out, it would be seen
// through feed_whole but count as absent here.
std::vector<ir::Event> ResponsesDecoder::feed(const sse::SseEvent& event) {
  // The members decode reads. The events that repeat what was written so far (a finished text,
  // a finished content part) carry it in members read by no one, and they are the longest.
  static constexpr std::string_view kRead[] = {"type",     "delta",   "output_index", "item",
                                               "response", "message", "error"};
  // Scratch memory for the scanned members; Boost.JSON takes more from the heap when the buffer
  // runs out. It must outlive the value handed to decode, and it does, since decode copies what it
  // keeps into std::string.
  alignas(std::max_align_t) unsigned char buffer[4096];
  json::monotonic_resource scratch(buffer, sizeof buffer);
  if (auto members = ir::scan_members(event.data, kRead, {}, {}, &scratch))
    return decode(json::value(std::move(*members)), event);
  // Not a JSON object (its type may still be in the event name), or one parsing has to mend.
  return feed_whole(event);
}

std::vector<ir::Event> ResponsesDecoder::feed_whole(const sse::SseEvent& event) {
  const openai::EventJson parsed(event.data);
  // Data that cannot be parsed yields no events and leaves the decoder's state as it was.
  if (!parsed.get()) return {};
  return decode(*parsed.get(), event);
}

// Handles one event according to its type; a type without a branch gives nothing. Events of an
// output item go through order_ with the item's index, while those about the whole response are
// pushed straight to `out`.
std::vector<ir::Event> ResponsesDecoder::decode(const json::value& v, const sse::SseEvent& event) {
  std::vector<ir::Event> out;

  // Some upstreams put the type only in the event name.
  std::string_view type;
  if (const auto t = ir::str_of(v, "type"))
    type = *t;
  else if (event.event)
    type = *event.event;
  else
    return out;

  // An empty delta counts as absent. This matters for calls: with only "" as a fragment, args_seen
  // stays false, and the arguments are still taken from the finished item.
  const auto delta = [&]() -> std::optional<std::string> {
    const auto d = ir::str_of(v, "delta");
    if (!d || d->empty()) return std::nullopt;
    return std::string(*d);
  };
  // An event without an index is filed under item 0.
  const auto output_index = [&] { return ir::u64_of(v, "output_index").value_or(0); };

  if (type == "response.created") {
    const auto* r = ir::member(v, "response");
    // A null to look members up in, so that a missing "response" still gives a Start, with empty
    // id and model.
    const json::value empty;
    const json::value& resp = r ? *r : empty;
    out.push_back(ir::Event::Start{std::string(ir::str_of(resp, "id").value_or("")),
                                   std::string(ir::str_of(resp, "model").value_or("")),
                                   std::nullopt});
  } else if (type == "response.output_text.delta" || type == "response.refusal.delta") {
    // A refusal is passed on as ordinary text.
    if (auto d = delta()) order_.put(output_index(), ir::Event::Text{std::move(*d)}, out);
  } else if (type == "response.reasoning_text.delta" ||
             type == "response.reasoning_summary_text.delta") {
    if (auto d = delta()) order_.put(output_index(), ir::Event::Thinking{std::move(*d)}, out);
  } else if (type == "response.output_item.added") {
    const auto* item = ir::member(v, "item");
    const auto item_type = item ? ir::str_of(*item, "type") : std::nullopt;
    const auto at = output_index();
    // Items of other kinds give no events: nothing needs to wait behind them.
    if (item_type == "message" || item_type == "reasoning" || item_type == "function_call")
      order_.begin(at);
    if (item_type != "function_call") return out;
    // The call's own number, separate from its output index: after a message at index 0, calls at
    // indexes 1 and 2 get the numbers 0 and 1.
    const auto index = calls_++;
    calls_by_item_.put(at, Call{index, false});
    ir::Event::ToolCall call;
    call.index = index;
    // The client answers a call by its "call_id"; the item's own "id" stands in only when that is
    // missing.
    call.id =
        std::string(ir::str_of(*item, "call_id").value_or(ir::str_of(*item, "id").value_or("")));
    call.name = std::string(ir::str_of(*item, "name").value_or(""));
    order_.put(at, std::move(call), out);
    // Arguments may already be complete in the announcement. Setting args_seen keeps the finished
    // item from sending them a second time. The find is dereferenced unchecked because the entry
    // was stored just above.
    if (const auto args = ir::str_of(*item, "arguments"); args && !args->empty()) {
      calls_by_item_.find(at)->args_seen = true;
      order_.put(at, ir::Event::ToolArgs{index, std::string(*args)}, out);
    }
  } else if (type == "response.function_call_arguments.delta") {
    const auto at = output_index();
    auto* call = calls_by_item_.find(at);
    // Without an announced call at this index there is no number to give the fragment, so it is
    // dropped.
    if (!call) return out;
    if (auto d = delta()) {
      call->args_seen = true;
      order_.put(at, ir::Event::ToolArgs{call->number, std::move(*d)}, out);
    }
  } else if (type == "response.output_item.done") {
    const auto* item = ir::member(v, "item");
    const auto at = output_index();
    auto* call = calls_by_item_.find(at);
    // Arguments that never came in fragments arrive whole with the finished item.
    if (item && ir::str_of(*item, "type") == "function_call" && call && !call->args_seen) {
      if (const auto args = ir::str_of(*item, "arguments"); args && !args->empty()) {
        call->args_seen = true;
        order_.put(at, ir::Event::ToolArgs{call->number, std::string(*args)}, out);
      }
    }
    // Comes after the arguments above: they belong to this item and have to be queued before it is
    // marked as done.
    order_.end(at, out);
  } else if (type == "response.completed" || type == "response.incomplete") {
    // The response ends: no item waits any longer.
    order_.release(out);
    const auto* r = ir::member(v, "response");
    // An empty object takes the place of a missing or malformed "response", so usage, output and
    // reason are all read as absent and a Finish still goes out.
    const json::value empty = json::object();
    const json::value& resp = r && r->is_object() ? *r : empty;
    openai::push_usage(resp, out);
    const auto items = ir::arr_of(resp, "output");
    // Judged by the final response's own output list, not by the calls counted while streaming.
    const bool saw_call = std::any_of(items.begin(), items.end(), [](const json::value& item) {
      return ir::str_of(item, "type") == "function_call";
    });
    auto reason = incomplete_reason(resp, saw_call);
    // The event name says the response was cut short even where the body lacks "status":
    // "incomplete". Stop would then report a normal end, so it becomes Length; ToolCalls is left
    // alone.
    if (type == "response.incomplete" && reason == ir::FinishReason::Stop)
      reason = ir::FinishReason::Length;
    out.push_back(ir::Event::Finish{reason});
  } else if (type == "response.failed") {
    // Whatever was held goes out ahead of the error, so the text received before the failure is
    // not lost. No Finish follows.
    order_.release(out);
    const auto* r = ir::member(v, "response");
    std::optional<std::string_view> msg;
    if (r) msg = pointer_str(*r, "error", "message");
    out.push_back(ir::Event::Error{502, std::string(msg.value_or("上游生成失败"))});
  } else if (type == "error") {
    order_.release(out);
    // The message may stand at the top level or inside an "error" object; the top level wins.
    auto msg = ir::str_of(v, "message");
    if (!msg) msg = pointer_str(v, "error", "message");
    out.push_back(ir::Event::Error{502, std::string(msg.value_or("上游返回了错误"))});
  }
  return out;
}

// For a stream that stops without a closing event: hands out what is still held, and makes up no
// Finish.
std::vector<ir::Event> ResponsesDecoder::finish() {
  std::vector<ir::Event> out;
  order_.release(out);
  return out;
}

// ---- Encoder ----------------------------------------------------------------------------------

namespace {

// The key is written without escaping, so it must be plain text, as the literals passed here are.
void add_key(std::string& s, std::string_view key) {
  s.push_back('"');
  s += key;
  s += "\":";
}

void add_str(std::string& s, std::string_view key, std::string_view value) {
  add_key(s, key);
  common::json::append_string(s, value);
}

// The members of the "response.output_item.added" and "response.output_item.done" frames.
std::string item_members(std::uint64_t output_index, const json::object& item) {
  std::string s = "\"output_index\":";
  common::json::append_uint(s, output_index);
  s += ",\"item\":";
  common::json::write_to(s, item);
  return s;
}

// While open, the item has an empty "content", since its text follows in deltas; once done it
// holds one part with the kept text. Boost.JSON keeps insertion order, so the order of these
// assignments is the order on the wire.
json::object message_item(const OpenItem::Message& m, bool done) {
  json::object o;
  o["id"] = m.id;
  o["type"] = "message";
  o["status"] = done ? "completed" : "in_progress";
  o["role"] = "assistant";
  json::array content;
  if (done) {
    json::object part;
    part["type"] = "output_text";
    part["text"] = m.text;
    part["annotations"] = json::array();
    content.push_back(std::move(part));
  }
  o["content"] = std::move(content);
  return o;
}

// Same scheme as message_item: an empty "summary" while open, one part with the kept text when
// done.
json::object reasoning_item(const OpenItem::Reasoning& r, bool done) {
  json::object o;
  o["id"] = r.id;
  o["type"] = "reasoning";
  json::array summary;
  if (done) {
    json::object part;
    part["type"] = "summary_text";
    part["text"] = r.text;
    summary.push_back(std::move(part));
  }
  o["summary"] = std::move(summary);
  return o;
}

// `input`: a finished freeform call's text.
json::object call_item(const OpenItem::FunctionCall& c, bool done, std::string_view input = {}) {
  json::object o;
  o["id"] = c.id;
  // The freeform shape carries "input" in place of "arguments", hence the early return. An open
  // call passes no input and so shows an empty one.
  if (c.freeform) {
    o["type"] = "custom_tool_call";
    o["status"] = done ? "completed" : "in_progress";
    o["call_id"] = c.call_id;
    o["name"] = c.name;
    if (!c.space.empty()) o["namespace"] = c.space;
    o["input"] = input;
    return o;
  }
  o["type"] = "function_call";
  o["status"] = done ? "completed" : "in_progress";
  o["arguments"] = done ? c.arguments : std::string();
  o["call_id"] = c.call_id;
  o["name"] = c.name;
  if (!c.space.empty()) o["namespace"] = c.space;
  return o;
}

}  // namespace

ResponsesEncoder::ResponsesEncoder(std::string model)
    : ResponsesEncoder(std::move(model), "resp_" + util::random_alnum(24), common::now_secs()) {}

ResponsesEncoder::ResponsesEncoder(std::string model, std::string id, std::int64_t created_at)
    : id_(std::move(id)), model_(std::move(model)), created_at_(created_at) {}

namespace {

// About what one kept item costs besides its text: the values of its members.
constexpr std::size_t kItemCost = 256;

}  // namespace

void ResponsesEncoder::keep(std::string& text, std::string_view piece) {
  // Also guards the subtraction below: past this point the room left is at least 1 byte.
  if (text.size() >= kItemBytes) return;
  // Example: with 2 bytes of room and a 3-byte character as the piece, n starts at 2; piece[2] and
  // piece[1] are continuation bytes, so n falls to 0 and nothing is added. Reading piece[n] is in
  // range because the loop runs only when n is below the piece's size.
  std::size_t n = std::min(piece.size(), kItemBytes - text.size());
  // Cut before a character that does not fit whole: the text stays UTF-8.
  if (n < piece.size())
    while (n > 0 && (static_cast<unsigned char>(piece[n]) & 0xC0) == 0x80) --n;
  text.append(piece.substr(0, n));
}

// Counts only an open call, whose size has no limit here; messages and reasoning are capped by
// keep and show up in kept_bytes. A freeform call counts twice over, as its raw arguments and its
// decoded text are both stored.
std::size_t ResponsesEncoder::held_bytes() const {
  if (!current_) return 0;
  const auto* c = std::get_if<OpenItem::FunctionCall>(&current_->item);
  return c ? c->arguments.size() + c->input.text().size() : 0;
}

std::size_t ResponsesEncoder::kept_bytes() const {
  std::size_t open = 0;
  if (current_) {
    if (const auto* m = std::get_if<OpenItem::Message>(&current_->item)) open = m->text.size();
    if (const auto* r = std::get_if<OpenItem::Reasoning>(&current_->item)) open = r->text.size();
  }
  return output_bytes_ + open;
}

void ResponsesEncoder::event(std::vector<sse::SseOut>& out, std::string_view name,
                             std::string_view members) {
  std::string data;
  // The fixed punctuation and keys take 31 bytes, which leaves 17 of the 48 for the digits of the
  // sequence number.
  data.reserve(members.size() + name.size() + 48);
  data.push_back('{');
  data += members;
  if (!members.empty()) data.push_back(',');
  add_str(data, "type", name);
  data.push_back(',');
  add_key(data, "sequence_number");
  // Frames are numbered from 0 without gaps because this is the one place that writes them; a
  // frame pushed to `out` directly would break the count.
  common::json::append_uint(data, sequence_number_++);
  data.push_back('}');
  out.push_back(sse::SseOut{std::string(name), std::move(data)});
}

// Needs an open item: callers append a comma and more members, which after an empty head would not
// be valid JSON.
std::string ResponsesEncoder::item_head() const {
  std::string s;
  if (!current_) return s;
  std::visit([&s](const auto& item) { add_str(s, "item_id", item.id); }, current_->item);
  s.push_back(',');
  add_key(s, "output_index");
  common::json::append_uint(s, current_->output_index);
  return s;
}

// Does nothing after the first time, so each branch that may write the first frame can call it. A
// stream whose Start never came is thus still opened properly. Both frames share the same members
// and differ in type and sequence number.
void ResponsesEncoder::open(std::vector<sse::SseOut>& out) {
  if (started_) return;
  started_ = true;
  std::string members = "\"response\":";
  common::json::write_to(members, response_object(id_, model_, created_at_, "in_progress",
                                                  ir::FinishReason::Stop, {}, std::nullopt));
  event(out, "response.created", members);
  event(out, "response.in_progress", members);
}

// Writes the done frames from the inside out: text, then part where there is one, then the item.
// They repeat the text as kept, which may be shorter than the deltas sent. Without an open item it
// does nothing.
void ResponsesEncoder::close_items(std::vector<sse::SseOut>& out) {
  if (!current_) return;
  const auto head = item_head();
  json::object finished;
  std::string s;
  if (const auto* m = std::get_if<OpenItem::Message>(&current_->item)) {
    s = head + ",\"content_index\":0,";
    add_str(s, "text", m->text);
    event(out, "response.output_text.done", s);
    s = head + ",\"content_index\":0,\"part\":{\"type\":\"output_text\",";
    add_str(s, "text", m->text);
    s += ",\"annotations\":[]}";
    event(out, "response.content_part.done", s);
    finished = message_item(*m, true);
  } else if (const auto* r = std::get_if<OpenItem::Reasoning>(&current_->item)) {
    s = head + ",\"summary_index\":0,";
    add_str(s, "text", r->text);
    event(out, "response.reasoning_summary_text.done", s);
    s = head + ",\"summary_index\":0,\"part\":{\"type\":\"summary_text\",";
    add_str(s, "text", r->text);
    s += "}";
    event(out, "response.reasoning_summary_part.done", s);
    finished = reasoning_item(*r, true);
  } else if (const auto* c = std::get_if<OpenItem::FunctionCall>(&current_->item);
             c && c->freeform) {
    const std::string input = freeform::input_of(c->arguments);
    // Arguments of another shape than the function form's, or ending before their string did,
    // leave text the fragments did not give; it goes out before the done frame that repeats it.
    const std::string& given = c->input.text();
    // Example: the fragments gave "ab" and the whole arguments give "abcd", so a last delta "cd"
    // goes out. If the input does not begin with what was given, no delta can mend it, and only
    // the done frame carries the full input.
    if (input.size() > given.size() && input.starts_with(given)) {
      s = head + ",";
      add_str(s, "delta", std::string_view(input).substr(given.size()));
      event(out, "response.custom_tool_call_input.delta", s);
    }
    s = head + ",";
    add_str(s, "input", input);
    event(out, "response.custom_tool_call_input.done", s);
    finished = call_item(*c, true, input);
  } else if (c) {
    s = head + ",";
    add_str(s, "arguments", c->arguments);
    event(out, "response.function_call_arguments.done", s);
    finished = call_item(*c, true);
  }
  const auto members = item_members(current_->output_index, finished);
  event(out, "response.output_item.done", members);
  // The final response lists the items in order as far as they fit: an item left out is not
  // followed by a later one, so that each listed item stays at its output index.
  const std::size_t cost = members.size() + kItemCost;
  // Example: two messages kept at the full 2 MiB cost over 2 × (2097152 + 256) = 4194816, above
  // the limit of 4194304, so the second is left out. The flag then stays set, and even a short
  // third item is skipped.
  if (!output_full_ && output_bytes_ + cost <= kOutputBytes) {
    output_bytes_ += cost;
    output_.push_back(std::move(finished));
  } else {
    output_full_ = true;
  }
  // Last, since m, r and c point into current_ and its output index is read above.
  current_.reset();
}

std::vector<sse::SseOut> ResponsesEncoder::encode(const ir::Event& ev) {
  std::vector<sse::SseOut> out;
  // Reads the index from current_, so the new item must be stored there first.
  const auto added = [&](const json::object& item) {
    event(out, "response.output_item.added", item_members(current_->output_index, item));
  };
  // A `return` inside the lambda ends only the handling of this event; the frames gathered so far
  // are still returned.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ir::Event::Start>) {
          // The id and model of the Start are not used: frames carry the encoder's own id_ and
          // model_.
          open(out);
        } else if constexpr (std::is_same_v<T, ir::Event::Text>) {
          open(out);
          // Consecutive texts share one message; any other open item is closed first, so its done
          // frames precede the new item's. Thinking, Text, Thinking therefore makes three items,
          // with reasoning at output indexes 0 and 2.
          if (!current_ || !std::holds_alternative<OpenItem::Message>(current_->item)) {
            close_items(out);
            current_ = OpenItem{items_++, OpenItem::Message{"msg_" + util::random_alnum(24), {}}};
            added(message_item(std::get<OpenItem::Message>(current_->item), false));
            event(out, "response.content_part.added",
                  item_head() +
                      ",\"content_index\":0,\"part\":{\"type\":\"output_text\",\"text\":\"\","
                      "\"annotations\":[]}");
          }
          // Only the kept copy is capped; the delta below carries the whole piece.
          keep(std::get<OpenItem::Message>(current_->item).text, e.text);
          std::string s = item_head() + ",\"content_index\":0,";
          add_str(s, "delta", e.text);
          s += ",\"logprobs\":[]";
          event(out, "response.output_text.delta", s);
        } else if constexpr (std::is_same_v<T, ir::Event::Thinking>) {
          open(out);
          if (!current_ || !std::holds_alternative<OpenItem::Reasoning>(current_->item)) {
            close_items(out);
            current_ = OpenItem{items_++, OpenItem::Reasoning{"rs_" + util::random_alnum(24), {}}};
            added(reasoning_item(std::get<OpenItem::Reasoning>(current_->item), false));
            event(out, "response.reasoning_summary_part.added",
                  item_head() +
                      ",\"summary_index\":0,\"part\":{\"type\":\"summary_text\",\"text\":\"\"}");
          }
          keep(std::get<OpenItem::Reasoning>(current_->item).text, e.text);
          std::string s = item_head() + ",\"summary_index\":0,";
          add_str(s, "delta", e.text);
          event(out, "response.reasoning_summary_text.delta", s);
        } else if constexpr (std::is_same_v<T, ir::Event::ToolCall>) {
          open(out);
          // Unconditional, unlike for text: each ToolCall starts an item of its own, even right
          // after another call.
          close_items(out);
          // The values are positional and follow the field order of OpenItem::FunctionCall. The id
          // stays empty until the lookup below has settled which prefix it gets.
          OpenItem::FunctionCall call{{}, e.id, e.name, {}, e.index, {}, false, {}};
          if (const auto tool = tools_.find(e.name); tool != tools_.end()) {
            call.space = tool->second.space;
            call.freeform = tool->second.freeform;
          }
          call.id = (call.freeform ? "ctc_" : "fc_") + util::random_alnum(24);
          current_ = OpenItem{items_++, std::move(call)};
          added(call_item(std::get<OpenItem::FunctionCall>(current_->item), false));
        } else if constexpr (std::is_same_v<T, ir::Event::ToolArgs>) {
          if (!current_) return;
          auto* call = std::get_if<OpenItem::FunctionCall>(&current_->item);
          // Compares call numbers, not output indexes: the first call after a message has number 0
          // but output index 1.
          if (!call || call->index != e.index) return;
          // Kept raw for freeform calls as well, because close_items works out the full input from
          // them.
          call->arguments += e.delta;
          if (call->freeform) {
            // A fragment may add no text of its own; then no frame is written, though its bytes
            // are already kept.
            const std::string piece = call->input.feed(e.delta);
            if (piece.empty()) return;
            std::string s = item_head() + ",";
            add_str(s, "delta", piece);
            event(out, "response.custom_tool_call_input.delta", s);
            return;
          }
          std::string s = item_head() + ",";
          add_str(s, "delta", e.delta);
          event(out, "response.function_call_arguments.delta", s);
        } else if constexpr (std::is_same_v<T, ir::Event::Usage>) {
          detail::keep_max(usage_, e.usage);
        } else if constexpr (std::is_same_v<T, ir::Event::Finish>) {
          // Only noted here: the closing frame is left to finish, so usage that comes after the
          // reason still counts. A later Finish replaces an earlier one.
          finish_ = e.reason;
        }
        // Signature has no place in this dialect; Error is ended by the caller's stream error.
      },
      ev.v);
  return out;
}

// Opens the stream if nothing has yet, so even an empty reply gets its opening frames before the
// closing one.
std::vector<sse::SseOut> ResponsesEncoder::finish() {
  std::vector<sse::SseOut> out;
  open(out);
  close_items(out);
  const auto reason = finish_.value_or(ir::FinishReason::Stop);
  // Only these two reasons count as cut short. Without a Finish event the reason is Stop, and
  // that, like ToolCalls and Other, is reported as "completed".
  const bool incomplete =
      reason == ir::FinishReason::Length || reason == ir::FinishReason::ContentFilter;
  const std::string_view status = incomplete ? "incomplete" : "completed";
  std::string members = "\"response\":";
  // usage_ is a plain value, so the closing response has a filled "usage" even when no Usage event
  // came.
  common::json::write_to(members, response_object(id_, model_, created_at_, status, reason,
                                                  std::move(output_), usage_));
  // The array was moved from; it and its byte count are reset together so that kept_bytes stays
  // true.
  output_ = json::array();
  output_bytes_ = 0;
  event(out, incomplete ? "response.incomplete" : "response.completed", members);
  return out;
}

}  // namespace dialect::openai_responses
