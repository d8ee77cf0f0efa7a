#pragma once

// Streamed replies of providers whose output overlaps, as their server-sent events on the wire:
// blocks or items that begin before earlier ones ended, text between one call's fragments,
// interleaved fragments of parallel calls. Each reply holds the same answer, which every client
// must get whole: the text "Reading both. Done." and two calls, "call_first" of "first" with the
// arguments {"a":1} and "call_second" of "second" with {"b":2}, finished for tool use.

#include "model/enums.hpp"
#include "sse/sse.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace overlapping {

struct Stream {
  model::Kind upstream;
  std::string sse;
};

inline std::string frame(const std::string& name, const std::string& data) {
  return (name.empty() ? std::string() : "event: " + name + "\n") + "data: " + data + "\n\n";
}

// An Anthropic provider that begins its second tool_use block, and a text block, before the first
// block's fragments end; each block stops in the end.
inline std::string anthropic() {
  const auto start = [](int index, const std::string& id, const std::string& name) {
    return frame("content_block_start", R"({"type":"content_block_start","index":)" +
                                            std::to_string(index) +
                                            R"(,"content_block":{"type":"tool_use","id":")" + id +
                                            R"(","name":")" + name + R"(","input":{}}})");
  };
  const auto delta = [](int index, const std::string& delta_json) {
    return frame("content_block_delta", R"({"type":"content_block_delta","index":)" +
                                            std::to_string(index) + R"(,"delta":)" + delta_json +
                                            "}");
  };
  const auto piece = [&](int index, const std::string& escaped) {
    return delta(index, R"({"type":"input_json_delta","partial_json":")" + escaped + R"("})");
  };
  const auto text = [&](const std::string& words) {
    return delta(2, R"({"type":"text_delta","text":")" + words + R"("})");
  };
  const auto stop = [](int index) {
    return frame("content_block_stop",
                 R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
  };
  return frame("message_start", R"({"type":"message_start","message":{"id":"m1","model":"c",)"
                                R"("usage":{"input_tokens":5,"output_tokens":1}}})") +
         start(0, "call_first", "first") + piece(0, R"({\"a\":)") +
         start(1, "call_second", "second") + piece(1, R"({\"b\":)") +
         frame("content_block_start", R"({"type":"content_block_start","index":2,)"
                                      R"("content_block":{"type":"text","text":""}})") +
         text("Reading both.") + piece(0, "1}") + stop(0) + piece(1, "2}") + text(" Done.") +
         stop(1) + stop(2) +
         frame("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},)"
                                R"("usage":{"output_tokens":9}})") +
         frame("message_stop", R"({"type":"message_stop"})");
}

// A responses provider that adds both function calls first, interleaves their fragments, and
// sends the text of a third item between them.
inline std::string responses() {
  const auto call = [](const std::string& type, int at, const std::string& id,
                       const std::string& name, const std::string& args) {
    const std::string i = std::to_string(at);
    return frame(type, R"({"type":")" + type + R"(","output_index":)" + i +
                           R"(,"item":{"type":"function_call","id":"fc_)" + i + R"(","call_id":")" +
                           id + R"(","name":")" + name + R"(","arguments":")" + args + R"("}})");
  };
  const auto piece = [](int at, const std::string& escaped) {
    const std::string i = std::to_string(at);
    return frame("response.function_call_arguments.delta",
                 R"({"type":"response.function_call_arguments.delta","output_index":)" + i +
                     R"(,"item_id":"fc_)" + i + R"(","delta":")" + escaped + R"("})");
  };
  const auto text = [](const std::string& words) {
    return frame("response.output_text.delta",
                 R"({"type":"response.output_text.delta","output_index":2,"item_id":"msg_2",)"
                 R"("content_index":0,"delta":")" +
                     words + R"("})");
  };
  const std::string message = R"({"type":"message","id":"msg_2","role":"assistant","content":[]})";
  return frame("response.created", R"({"type":"response.created","response":)"
                                   R"({"id":"r1","model":"c","status":"in_progress"}})") +
         call("response.output_item.added", 0, "call_first", "first", "") +
         call("response.output_item.added", 1, "call_second", "second", "") +
         piece(0, R"({\"a\":)") + piece(1, R"({\"b\":)") +
         frame("response.output_item.added",
               R"({"type":"response.output_item.added","output_index":2,"item":)" + message + "}") +
         text("Reading both.") + piece(0, "1}") + piece(1, "2}") +
         call("response.output_item.done", 0, "call_first", "first", R"({\"a\":1})") +
         text(" Done.") +
         call("response.output_item.done", 1, "call_second", "second", R"({\"b\":2})") +
         frame("response.output_item.done",
               R"({"type":"response.output_item.done","output_index":2,"item":)" + message + "}") +
         frame("response.completed",
               R"({"type":"response.completed","response":{"id":"r1","status":"completed",)"
               R"("output":[{"type":"function_call"}],)"
               R"("usage":{"input_tokens":5,"output_tokens":9}}})");
}

// An OpenAI chat provider that sends text between one call's fragments, and a second call whose
// fragments interleave with the first's.
inline std::string chat() {
  const auto chunk = [](const std::string& delta, const std::string& finish = "null") {
    return frame("", R"({"id":"c1","model":"c","choices":[{"index":0,"delta":)" + delta +
                         R"(,"finish_reason":)" + finish + "}]}");
  };
  const auto call = [&](int index, const std::string& id, const std::string& name) {
    return chunk(R"({"tool_calls":[{"index":)" + std::to_string(index) + R"(,"id":")" + id +
                 R"(","type":"function","function":{"name":")" + name + R"(","arguments":""}}]})");
  };
  const auto piece = [&](int index, const std::string& escaped) {
    return chunk(R"({"tool_calls":[{"index":)" + std::to_string(index) +
                 R"(,"function":{"arguments":")" + escaped + R"("}}]})");
  };
  return call(0, "call_first", "first") + piece(0, R"({\"a\":)") +
         chunk(R"({"content":"Reading both."})") + call(1, "call_second", "second") +
         piece(1, R"({\"b\":)") + piece(0, "1}") + chunk(R"({"content":" Done."})") +
         piece(1, "2}") + chunk("{}", R"("tool_calls")") +
         frame("",
               R"({"id":"c1","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":9}})") +
         frame("", "[DONE]");
}

// The first place where a client's stream breaks what its client takes: one content block
// (Anthropic) or output item (OpenAI responses) at a time, each begun with the next index, given
// its deltas and ended before the next begins. Empty when there is none (and for other dialects).
inline std::string order_fault(model::Kind client, const std::string& body) {
  const bool blocks = client == model::Kind::anthropic;
  if (!blocks && client != model::Kind::openai_responses) return {};
  sse::SseParser parser;
  auto frames = parser.push(body);
  if (!frames) return "not an event stream";
  std::uint64_t next = 0;
  // The one open now is next - 1.
  bool open = false;
  for (const auto& f : frames.value()) {
    boost::json::error_code ec;
    const auto v = boost::json::parse(f.data, ec);
    if (ec || !v.is_object()) continue;
    const std::string type =
        v.as_object().contains("type") ? std::string(v.at("type").as_string()) : std::string();
    const auto* at = v.as_object().if_contains(blocks ? "index" : "output_index");
    if (!at) {
      const bool ends = type == "message_delta" || type == "response.completed";
      if (open && ends) return type + " while " + std::to_string(next - 1) + " is open";
      continue;
    }
    const auto index = at->to_number<std::uint64_t>();
    if (type == (blocks ? "content_block_start" : "response.output_item.added")) {
      if (open) return f.data + " while " + std::to_string(next - 1) + " is open";
      if (index != next) return f.data + " skips " + std::to_string(next);
      open = true;
      ++next;
      continue;
    }
    if (!open || index != next - 1) return f.data + " for one that is not open";
    if (type == (blocks ? "content_block_stop" : "response.output_item.done")) open = false;
  }
  return {};
}

// Where a responses client reads each call's arguments, by call id: its
// "response.function_call_arguments.done" frame, its "response.output_item.done" frame, and the
// final response.
struct ResponsesCalls {
  std::map<std::string, std::string> args_done, item_done, completed;
};

inline ResponsesCalls responses_calls(const std::string& body) {
  ResponsesCalls calls;
  sse::SseParser parser;
  auto frames = parser.push(body);
  if (!frames) return calls;
  std::map<std::string, std::string> call_of_item;
  const auto text = [](const boost::json::value& v) { return std::string(v.as_string()); };
  for (const auto& f : frames.value()) {
    const auto v = boost::json::parse(f.data);
    const std::string type = text(v.at("type"));
    if (type == "response.output_item.added" || type == "response.output_item.done") {
      const auto& item = v.at("item");
      if (item.at("type") != "function_call") continue;
      const std::string call = text(item.at("call_id"));
      call_of_item[text(item.at("id"))] = call;
      if (type == "response.output_item.done") calls.item_done[call] = text(item.at("arguments"));
    } else if (type == "response.function_call_arguments.done") {
      calls.args_done[call_of_item[text(v.at("item_id"))]] = text(v.at("arguments"));
    } else if (type == "response.completed") {
      for (const auto& item : v.at("response").at("output").as_array())
        if (item.at("type") == "function_call")
          calls.completed[text(item.at("call_id"))] = text(item.at("arguments"));
    }
  }
  return calls;
}

inline std::vector<Stream> all() {
  return {{model::Kind::anthropic, anthropic()},
          {model::Kind::openai_responses, responses()},
          {model::Kind::openai_chat, chat()}};
}

}  // namespace overlapping
