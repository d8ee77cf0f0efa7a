/*
 * Translates OpenAI chat completions JSON to and from the neutral ir types, for requests and for
 * whole replies. parse_request and parse_response read a JSON tree into ir values, mostly skipping
 * or defaulting members of the wrong type; build_request and build_response make a tree from ir
 * values. write_response appends the same reply as build_response directly as text, so a change to
 * one needs the same change in the other. Token counts pass through usage_of on the way in and
 * write_usage on the way out, except that write_response spells them out itself. No state is kept
 * between calls.
 */
#include "dialect/openai_chat.hpp"

#include "common/clock.hpp"
#include "common/json.hpp"
#include "dialect/json_build.hpp"
#include "dialect/openai_shared.hpp"
#include "ir/scan.hpp"
#include "util/random.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>

namespace dialect::openai_chat {

namespace json = boost::json;
using namespace std::string_view_literals;
using ir::Part;

namespace {

// The most a reply's arena takes up front; a longer reply's text gets a block of its own size.
constexpr std::size_t kReplyArenaFirstBlock = 64 * 1024;

// All members live in the memory of `sp`. Boost.JSON moves a value without copying only between
// equal resources, which is why build_response passes the storage of the list that receives the
// call.
json::object call_object(const Part::ToolCall& c, json::storage_ptr sp = {}) {
  json::object call(std::move(sp));
  call.reserve(3);
  call.emplace("id", c.id);
  call.emplace("type", "function");
  auto& fn = json_build::put_object(call, "function", 2);
  fn.emplace("name", c.name);
  fn.emplace("arguments", c.arguments);
  return call;
}

// Reads calls of both requests and replies. Without a "function" member the element itself is
// taken as the function, so {"id":"a","name":"f","arguments":"{}"} still gives the name "f". A
// missing id or name becomes an empty string rather than an error.
Part tool_call_of(const json::value& element) {
  Part::ToolCall call;
  call.id = std::string(ir::str_of(element, "id").value_or(""));
  const json::value* fn = ir::member(element, "function");
  if (!fn) fn = &element;
  call.name = std::string(ir::str_of(*fn, "name").value_or(""));
  call.arguments = ir::args_text(ir::member(*fn, "arguments"));
  return call;
}

// A non-negative JSON integer at a two-step path; `exists` tells whether the path is there.
std::optional<std::uint64_t> path_count(const json::value& usage, std::string_view outer,
                                        std::string_view inner, bool& exists) {
  // Cleared first because usage_of passes the same flag to several lookups, and an old true would
  // stop it from trying the next spelling.
  exists = false;
  const auto* o = ir::member(usage, outer);
  if (!o) return std::nullopt;
  const auto* v = ir::member(*o, inner);
  if (!v) return std::nullopt;
  // Set before the type is checked: a count of -1 or "5" gives no value but still exists, so the
  // caller does not go on to the other details object.
  exists = true;
  if (v->is_uint64()) return v->get_uint64();
  // Boost.JSON parses an integer that fits into int64 as int64, even a positive one, and uses
  // uint64 only above that, so both kinds have to be accepted.
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::uint64_t member_count(const json::value& usage, std::string_view key) {
  return ir::u64_of(usage, key).value_or(0);
}

}  // namespace

// ---- Requests ---------------------------------------------------------------------------------

std::vector<Part> read_content(const json::value* content, std::vector<std::string>& notes) {
  static constexpr openai::ContentWords kWords{"image_url", "消息内容类型 ", std::nullopt};
  return openai::read_content(content, kWords, notes);
}

// The only error returned here is for a body that is not an object. Tools of another type and
// unknown roles are noted in req.ignored and left out, while a malformed optional setting is
// passed over without a note.
common::Result<ir::Request> parse_request(const json::value& body) {
  if (!body.is_object()) return common::err(std::string(kNotAnObject));
  ir::Request req;
  openai::read_common_settings(body, req);
  if (const auto* so = ir::member(body, "stream_options")) {
    if (const auto* v = ir::member(*so, "include_usage"); v && v->is_bool())
      req.include_usage = v->get_bool();
  }
  {
    // The newer name wins when both are numbers: 200 in max_completion_tokens beats 100 in
    // max_tokens. A null or a string under the newer name does not hide a number under the older
    // one.
    const json::value* mct = ir::member(body, "max_completion_tokens");
    const json::value* mt = ir::member(body, "max_tokens");
    if (mct && mct->is_number())
      req.max_tokens = openai::read_count(mct);
    else if (mt && mt->is_number())
      req.max_tokens = openai::read_count(mt);
  }
  if (const auto* v = ir::member(body, "stop")) {
    if (const auto* s = v->if_string()) {
      req.stop.emplace_back(*s);
    } else if (const auto* a = v->if_array()) {
      for (const auto& e : *a)
        if (const auto* s2 = e.if_string()) req.stop.emplace_back(*s2);
    }
  }
  if (const auto effort = ir::str_of(body, "reasoning_effort"))
    req.reasoning = ir::Reasoning{std::string(*effort), std::nullopt};
  // A "json_schema" format whose json_schema member is missing leaves response_format unset, as
  // does any other type. If only the name or the schema is missing, a default fills it in.
  if (const auto* rf = ir::member(body, "response_format")) {
    const auto type = ir::str_of(*rf, "type");
    if (type == "json_object") {
      req.response_format = ir::ResponseFormat{ir::ResponseFormat::Kind::JsonObject, {}, {}};
    } else if (type == "json_schema") {
      if (const auto* js = ir::member(*rf, "json_schema")) {
        ir::ResponseFormat f{ir::ResponseFormat::Kind::JsonSchema, {}, {}};
        f.name = std::string(ir::str_of(*js, "name").value_or("response"));
        const auto* schema = ir::member(*js, "schema");
        f.schema = schema ? *schema : json::value(openai::object_type_schema());
        req.response_format = std::move(f);
      }
    }
  }

  // A tool without a type counts as a function. One whose function object or name is missing is
  // dropped without a note, since it could not be called.
  for (const auto& t : ir::arr_of(body, "tools")) {
    if (!t.is_object()) continue;
    const std::string_view type = ir::str_of(t, "type").value_or("function");
    if (type != "function") {
      req.ignored.push_back(fmt::format("工具类型 {}", type));
      continue;
    }
    const auto* fn = ir::member(t, "function");
    if (!fn || !fn->is_object()) continue;
    const auto name = ir::str_of(*fn, "name");
    if (!name) continue;
    ir::Tool tool;
    tool.name = std::string(*name);
    tool.description = std::string(ir::str_of(*fn, "description").value_or(""));
    const auto* params = ir::member(*fn, "parameters");
    tool.parameters = params ? *params : json::value(openai::empty_parameters());
    req.tools.push_back(std::move(tool));
  }

  // A string other than "none" or "required", such as "auto", leaves the kind that req started
  // with. For an object only function.name is looked at; its type is not checked.
  if (const auto* tc = ir::member(body, "tool_choice")) {
    if (const auto* s = tc->if_string()) {
      if (*s == "none")
        req.tool_choice.kind = ir::ToolChoice::Kind::None;
      else if (*s == "required")
        req.tool_choice.kind = ir::ToolChoice::Kind::Required;
    } else if (const auto* fn = ir::member(*tc, "function")) {
      if (const auto name = ir::str_of(*fn, "name"))
        req.tool_choice = ir::ToolChoice{ir::ToolChoice::Kind::Named, std::string(*name)};
    }
  }

  // System and developer messages leave the conversation here: they collect in req.system wherever
  // they stood. The roles system, user, system give two system entries and one message.
  std::vector<ir::Message> messages;
  const auto in = ir::arr_of(body, "messages");
  messages.reserve(in.size());
  for (const auto& m : in) {
    const std::string_view role = ir::str_of(m, "role").value_or("user");
    const auto* content = ir::member(m, "content");
    if (role == "system" || role == "developer") {
      // A system message of one string, as nearly every one is, is taken as it is.
      if (const auto* s = content ? content->if_string() : nullptr) {
        if (!s->empty()) req.system.emplace_back(*s);
        continue;
      }
      auto parts = read_content(content, req.ignored);
      // A list of one text moves over as it is rather than copied.
      auto* only = parts.size() == 1 ? parts.front().as<Part::Text>() : nullptr;
      auto text = only ? std::move(only->text) : ir::plain_text(parts);
      if (!text.empty()) req.system.push_back(std::move(text));
    } else if (role == "user") {
      messages.push_back({ir::Role::User, read_content(content, req.ignored)});
    } else if (role == "assistant") {
      ir::Message msg{ir::Role::Assistant, {}};
      // The reasoning goes in first, so that in the parts it precedes the text and the calls of
      // the same message.
      if (const auto rc = ir::str_of(m, "reasoning_content"); rc && !rc->empty())
        msg.parts.push_back(Part::Thinking{std::string(*rc), std::nullopt});
      auto parts = read_content(content, req.ignored);
      std::move(parts.begin(), parts.end(), std::back_inserter(msg.parts));
      for (const auto& call : ir::arr_of(m, "tool_calls")) msg.parts.push_back(tool_call_of(call));
      // The older function_call form has no id, so the name doubles as one. A message of role
      // "function" without a tool_call_id falls back to its name below, and the two still match:
      // both sides get "get_time" for a function of that name.
      if (const auto* fc = ir::member(m, "function_call"); fc && fc->is_object()) {
        Part::ToolCall call;
        call.name = std::string(ir::str_of(*fc, "name").value_or(""));
        call.id = call.name;
        call.arguments = ir::args_text(ir::member(*fc, "arguments"));
        msg.parts.push_back(std::move(call));
      }
      messages.push_back(std::move(msg));
    } else if (role == "tool" || role == "function") {
      // Tool results become user-role messages in the ir; build_request turns them back into
      // messages of role "tool".
      Part::ToolResult result;
      const auto name = ir::str_of(m, "name");
      result.tool_call_id = std::string(ir::str_of(m, "tool_call_id").value_or(name.value_or("")));
      result.content = read_content(content, req.ignored);
      if (name) result.name = std::string(*name);
      messages.push_back({ir::Role::User, {std::move(result)}});
    } else {
      req.ignored.push_back(fmt::format("角色 {}", role));
    }
  }
  req.messages = merge_adjacent(std::move(messages));
  return req;
}

json::value build_request(const ir::Request& req, const Target& target) {
  return build_request(req, target, new_body_storage());
}

// Every container made here uses `sp`, so finished pieces move into the body instead of being
// copied. One ir message can give no chat message, one, or several: each tool result needs its
// own.
json::value build_request(const ir::Request& req, const Target& target, json::storage_ptr sp) {
  using namespace json_build;
  json::object body(16, sp);
  body.emplace("model", target.model);

  // The reserved size is an estimate: one message with three tool results writes three entries.
  // Growth moves the elements, so a reference from push_object(messages, ...) must not be used
  // after the next push into messages.
  auto& messages = put_array(body, "messages", req.messages.size() + 1);
  if (!req.system.empty()) {
    auto& sys = push_object(messages, 2);
    sys.emplace("role", "system");
    sys.emplace("content", fmt::format("{}", fmt::join(req.system, "\n\n")));
  }
  for (const auto& m : req.messages) {
    if (m.role == ir::Role::Assistant) {
      const auto text = ir::plain_text(m.parts);
      const bool has_calls = std::any_of(m.parts.begin(), m.parts.end(),
                                         [](const Part& p) { return p.is<Part::ToolCall>(); });
      // With neither text nor calls the message is left out whole instead of being sent empty.
      // With calls but no text, the content is an explicit null.
      if (text.empty() && !has_calls) continue;
      auto& out = push_object(messages, 3);
      out.emplace("role", "assistant");
      if (text.empty())
        out.emplace("content", nullptr);
      else
        out.emplace("content", text);
      if (!has_calls) continue;
      auto& calls = put_array(out, "tool_calls", m.parts.size());
      for (const auto& p : m.parts) {
        const auto* c = p.as<Part::ToolCall>();
        if (!c) continue;
        auto& call = push_object(calls, 3);
        call.emplace("id", c->id);
        call.emplace("type", "function");
        auto& fn = put_object(call, "function", 2);
        fn.emplace("name", c->name);
        fn.emplace("arguments", c->arguments);
      }
      continue;
    }
    // The first pass writes the tool results at once and only notes whether there is user content,
    // which follows in one message. The API expects tool messages right after the assistant
    // message that made the calls, so a text standing before a result in the parts is still sent
    // after it.
    bool has_content = false;
    bool all_text = true;
    for (const auto& p : m.parts) {
      if (const auto* r = p.as<Part::ToolResult>()) {
        auto text = ir::plain_text(r->content);
        // The images of a result are not sent on; a result of nothing but images gets a
        // placeholder so that its content is not empty.
        if (text.empty() && std::any_of(r->content.begin(), r->content.end(),
                                        [](const Part& q) { return q.is<Part::Image>(); }))
          text = "[图片]";
        // A chat tool message has no error flag, so the text carries it: "disk full" becomes
        // "Error: disk full". A text that already starts with "Error" is left alone, to avoid a
        // doubled prefix.
        if (r->is_error && !text.starts_with("Error")) text = "Error: " + text;
        auto& out = push_object(messages, 3);
        out.emplace("role", "tool");
        out.emplace("tool_call_id", r->tool_call_id);
        out.emplace("content", text);
      } else if (p.is<Part::Text>()) {
        has_content = true;
      } else if (p.is<Part::Image>()) {
        has_content = true;
        all_text = false;
      }
    }
    if (!has_content) continue;
    auto& out = push_object(messages, 2);
    out.emplace("role", "user");
    // Text alone goes out as one plain string; the list form is used only when an image is among
    // the parts.
    if (all_text) {
      out.emplace("content", ir::plain_text(m.parts));
      continue;
    }
    auto& content = put_array(out, "content", m.parts.size());
    for (const auto& p : m.parts) {
      if (const auto* t = p.as<Part::Text>()) {
        auto& o = push_object(content, 2);
        o.emplace("type", "text");
        o.emplace("text", t->text);
      } else if (const auto* img = p.as<Part::Image>()) {
        // An image with neither data nor an address has nothing to put in the url, so it is
        // skipped.
        if (!img->data && !img->url) continue;
        auto& o = push_object(content, 2);
        o.emplace("type", "image_url");
        put_object(o, "image_url", 1).emplace("url", openai::image_address(*img));
      }
    }
  }
  body["stream"] = req.stream;
  if (req.stream) {
    // Usage is asked for in every stream, whatever req.include_usage says. The counts then arrive
    // in an extra chunk with empty choices, the kind is_usage_only_chunk recognises.
    json::object so(sp);
    so["include_usage"] = true;
    body["stream_options"] = std::move(so);
  }
  if (req.max_tokens)
    body[target.official ? "max_completion_tokens" : "max_tokens"] = *req.max_tokens;
  if (req.temperature) body["temperature"] = *req.temperature;
  if (req.top_p) body["top_p"] = *req.top_p;
  if (!req.stop.empty()) {
    json::array stop(sp);
    // The API takes at most four stop sequences; of six, the first four are sent and the rest
    // dropped.
    for (std::size_t i = 0; i < req.stop.size() && i < 4; ++i) stop.emplace_back(req.stop[i]);
    body["stop"] = std::move(stop);
  }
  if (req.reasoning) {
    // An effort word wins over a token budget, which is turned into a word only when there is
    // none. The word "none" is expressed by leaving the member out.
    std::optional<std::string> word = req.reasoning->effort;
    if (!word && req.reasoning->budget) {
      word = openai::effort_for_budget(*req.reasoning->budget);
    }
    if (word && *word != "none") body["reasoning_effort"] = *word;
  }
  if (req.response_format) {
    json::object rf(sp);
    if (req.response_format->kind == ir::ResponseFormat::Kind::JsonObject) {
      rf["type"] = "json_object";
    } else {
      rf["type"] = "json_schema";
      json::object js(sp);
      js["name"] = req.response_format->name;
      js["schema"] = req.response_format->schema;
      rf["json_schema"] = std::move(js);
    }
    body["response_format"] = std::move(rf);
  }
  // The choice and the parallel setting are written only along with tools, because the API refuses
  // a tool_choice in a request without them.
  if (!req.tools.empty()) {
    json::array tools(sp);
    tools.reserve(req.tools.size());
    for (const auto& t : req.tools) {
      json::object fn(sp);
      fn["name"] = t.name;
      fn["description"] = t.description;
      fn["parameters"] = t.parameters;
      json::object tool(sp);
      tool["type"] = "function";
      tool["function"] = std::move(fn);
      tools.push_back(std::move(tool));
    }
    body["tools"] = std::move(tools);
    switch (req.tool_choice.kind) {
      // Nothing is sent, since "auto" is what the API assumes when tools are present.
      case ir::ToolChoice::Kind::Auto:
        break;
      case ir::ToolChoice::Kind::None:
        body["tool_choice"] = "none";
        break;
      case ir::ToolChoice::Kind::Required:
        body["tool_choice"] = "required";
        break;
      case ir::ToolChoice::Kind::Named: {
        json::object fn(sp);
        fn["name"] = req.tool_choice.name;
        json::object tc(sp);
        tc["type"] = "function";
        tc["function"] = std::move(fn);
        body["tool_choice"] = std::move(tc);
        break;
      }
    }
    if (req.parallel_tool_calls) body["parallel_tool_calls"] = *req.parallel_tool_calls;
  }
  if (req.user) body["user"] = *req.user;
  return body;
}

// ---- Replies ----------------------------------------------------------------------------------

ir::FinishReason finish_reason_of(std::string_view word) {
  if (word == "stop") return ir::FinishReason::Stop;
  if (word == "length") return ir::FinishReason::Length;
  if (word == "tool_calls" || word == "function_call") return ir::FinishReason::ToolCalls;
  if (word == "content_filter") return ir::FinishReason::ContentFilter;
  return ir::FinishReason::Other;
}

// Not an exact inverse of finish_reason_of: "function_call" comes back as "tool_calls", and an
// unknown word, read as Other, comes back as "stop".
std::string_view finish_word(ir::FinishReason reason) {
  switch (reason) {
    case ir::FinishReason::Length:
      return "length";
    case ir::FinishReason::ToolCalls:
      return "tool_calls";
    case ir::FinishReason::ContentFilter:
      return "content_filter";
    case ir::FinishReason::Stop:
    case ir::FinishReason::StopSequence:
    case ir::FinishReason::Other:
      break;
  }
  return "stop";
}

// parse_response's twin: reply_scan_test holds the two to the same verdicts and messages.
std::optional<json::object> scan_reply(std::string_view text, json::storage_ptr storage) {
  static constexpr std::string_view whole[] = {"error", "usage"};
  static constexpr std::string_view outline[] = {"choices"};
  return ir::scan_members(text, whole, outline, {}, std::move(storage));
}

// An error message in the body is reported before the missing choices are, so the upstream's own
// words win. Only the first choice is read.
common::Result<ir::Response> parse_response(const json::value& body) {
  if (auto msg = openai::error_message(body)) return common::err(std::move(*msg));
  const auto choices = ir::arr_of(body, "choices");
  if (choices.empty()) return common::err("响应里没有 choices");
  ir::Response resp;
  const auto& choice = choices.front();
  bool had_calls = false;
  if (const auto* msg = ir::member(choice, "message"); msg && msg->is_object()) {
    // "reasoning" is tried only when "reasoning_content" is not a string. An empty
    // reasoning_content therefore gives no Thinking part, even if "reasoning" has text.
    if (const auto rc = ir::str_of(*msg, "reasoning_content")) {
      if (!rc->empty()) resp.parts.push_back(Part::Thinking{std::string(*rc), std::nullopt});
    } else if (const auto r = ir::str_of(*msg, "reasoning"); r && !r->empty()) {
      resp.parts.push_back(Part::Thinking{std::string(*r), std::nullopt});
    }
    if (const auto* content = ir::member(*msg, "content")) {
      if (const auto* s = content->if_string()) {
        if (!s->empty()) resp.parts.push_back(Part::Text{std::string(*s)});
      } else if (const auto* a = content->if_array()) {
        for (const auto& el : *a)
          if (const auto t = ir::str_of(el, "text"); t && !t->empty())
            resp.parts.push_back(Part::Text{std::string(*t)});
      }
    }
    const auto calls = ir::arr_of(*msg, "tool_calls");
    had_calls = !calls.empty();
    for (const auto& c : calls) resp.parts.push_back(tool_call_of(c));
  }
  const auto fr = ir::str_of(choice, "finish_reason");
  resp.finish = fr ? finish_reason_of(*fr) : ir::FinishReason::Stop;
  // Some upstreams end a reply that has calls with "stop", or give no reason, which reads as Stop
  // too. Either becomes ToolCalls so that the client knows to run them; "length" and the other
  // reasons are kept.
  if (had_calls && resp.finish == ir::FinishReason::Stop) resp.finish = ir::FinishReason::ToolCalls;
  resp.id = std::string(ir::str_of(body, "id").value_or(""));
  resp.model = std::string(ir::str_of(body, "model").value_or(""));
  if (const auto* u = ir::member(body, "usage")) resp.usage = usage_of(*u);
  return resp;
}

// When `arena` is given, the returned value lives in it without owning it, so the arena must
// outlive the value. When it is null, the value gets an arena of its own.
json::value build_response(const ir::Response& resp, std::string_view model,
                           json::memory_resource* arena) {
  std::string thinking;
  bool first_thought = true;
  std::size_t calls = 0;
  for (const auto& p : resp.parts) {
    if (const auto* th = p.as<Part::Thinking>()) {
      // The flag, not an empty `thinking`, decides on the separator, so an empty first thought
      // still counts: "" and "b" give "\nb". write_response joins them the same way.
      if (!first_thought) thinking.push_back('\n');
      first_thought = false;
      thinking += th->text;
    } else if (p.as<Part::ToolCall>()) {
      ++calls;
    }
  }
  // The text's size also sets the arena's first block: 200 bytes of text and no thinking ask for
  // 1224 bytes, while 100000 bytes are capped at 65536.
  auto text = ir::plain_text(resp.parts);
  // The reply's values in one arena: it is written out once and dropped, and its many small
  // objects would each cost an allocation and a free.
  json::object body(arena ? json::storage_ptr(arena)
                          : common::json::make_arena(std::min<std::size_t>(
                                text.size() + thinking.size() + 1024, kReplyArenaFirstBlock)));
  body.reserve(6);
  body.emplace("id", resp.id.empty() ? "chatcmpl-" + util::random_alnum(24) : resp.id);
  body.emplace("object", "chat.completion");
  body.emplace("created", common::now_secs());
  body.emplace("model", model);
  auto& choice = json_build::push_object(json_build::put_array(body, "choices", 1), 3);
  choice.emplace("index", 0);
  auto& message = json_build::put_object(choice, "message", 4);
  message.emplace("role", "assistant");
  // Clients expect null for a reply of calls alone; an empty reply without calls keeps an empty
  // string.
  if (text.empty() && calls != 0)
    message.emplace("content", nullptr);
  else
    message.emplace("content", std::move(text));
  if (!thinking.empty()) message.emplace("reasoning_content", std::move(thinking));
  if (calls != 0) {
    auto& list = json_build::put_array(message, "tool_calls", calls);
    for (const auto& p : resp.parts)
      if (const auto* c = p.as<Part::ToolCall>())
        list.emplace_back(call_object(*c, list.storage()));
  }
  choice.emplace("finish_reason", finish_word(resp.finish));
  body.emplace("usage", write_usage(resp.usage, body.storage()));
  return body;
}

// Appends to `out` without clearing it. Members and their order follow build_response.
void write_response(const ir::Response& resp, std::string_view model, std::string& out) {
  // One text and one thought, as nearly every reply has, are written straight from their parts;
  // only several are joined first, as build_response joins them.
  const std::string* text = nullptr;
  const std::string* thought = nullptr;
  std::size_t texts = 0;
  std::size_t thoughts = 0;
  std::size_t calls = 0;
  for (const auto& p : resp.parts) {
    if (const auto* t = p.as<Part::Text>()) {
      text = &t->text;
      ++texts;
    } else if (const auto* th = p.as<Part::Thinking>()) {
      thought = &th->text;
      ++thoughts;
    } else if (p.as<Part::ToolCall>()) {
      ++calls;
    }
  }
  // Declared outside the branch because `text` may point to it until the content is written;
  // joined_thoughts below is outside for the same reason.
  std::string joined_text;
  if (texts > 1) {
    joined_text = ir::plain_text(resp.parts);
    text = &joined_text;
  }
  std::string joined_thoughts;
  if (thoughts > 1) {
    bool first = true;
    for (const auto& p : resp.parts) {
      if (const auto* th = p.as<Part::Thinking>()) {
        if (!first) joined_thoughts.push_back('\n');
        first = false;
        joined_thoughts += th->text;
      }
    }
    thought = &joined_thoughts;
  }
  const std::string_view content = text ? std::string_view(*text) : std::string_view("");

  out += R"({"id":)"sv;
  if (resp.id.empty())
    common::json::append_string(out, "chatcmpl-" + util::random_alnum(24));
  else
    common::json::append_string(out, resp.id);
  out += R"(,"object":"chat.completion","created":)"sv;
  common::json::append_int(out, common::now_secs());
  out += R"(,"model":)"sv;
  common::json::append_string(out, model);
  out += R"(,"choices":[{"index":0,"message":{"role":"assistant","content":)"sv;
  if (content.empty() && calls != 0)
    out += "null"sv;
  else
    common::json::append_string(out, content);
  if (thought && !thought->empty()) {
    out += R"(,"reasoning_content":)"sv;
    common::json::append_string(out, *thought);
  }
  if (calls != 0) {
    out += R"(,"tool_calls":[)"sv;
    bool first = true;
    for (const auto& p : resp.parts) {
      const auto* c = p.as<Part::ToolCall>();
      if (!c) continue;
      if (!first) out.push_back(',');
      first = false;
      // A monotonic resource gives nothing back until it is destroyed, so each call gets a fresh
      // one. Small calls fit into the 1024 bytes on the stack; longer arguments spill to the heap.
      // The temporary value is gone before the arena is.
      alignas(std::max_align_t) unsigned char scratch[1024];
      json::monotonic_resource arena(scratch, sizeof scratch);
      common::json::write_to(out, json::value(call_object(*c, &arena)));
    }
    out.push_back(']');
  }
  out += R"(},"finish_reason":)"sv;
  common::json::append_string(out, finish_word(resp.finish));
  const auto& u = resp.usage;
  out += R"(}],"usage":{"prompt_tokens":)"sv;
  common::json::append_uint(out, u.input);
  out += R"(,"completion_tokens":)"sv;
  common::json::append_uint(out, u.output);
  out += R"(,"total_tokens":)"sv;
  // Cached tokens are part of the input and reasoning tokens part of the output, so neither is
  // added again: 100 in with 40 cached and 20 out make 120.
  common::json::append_uint(out, u.input + u.output);
  out += R"(,"prompt_tokens_details":{"cached_tokens":)"sv;
  common::json::append_uint(out, u.cached);
  out += R"(},"completion_tokens_details":{"reasoning_tokens":)"sv;
  common::json::append_uint(out, u.reasoning);
  // Closes the completion details, the usage and the reply itself.
  out += "}}}"sv;
}

// Takes the chat names first and the names of the responses API second, so
// {"input_tokens":12,"output_tokens":3} gives 12 and 3. A usage that is not an object gives the
// defaults, and a count found under neither name is 0.
ir::Usage usage_of(const json::value& usage) {
  ir::Usage u;
  if (!usage.is_object()) return u;
  const auto* pt = ir::member(usage, "prompt_tokens");
  u.input = pt && pt->is_number() ? *ir::number_to_u64(*pt) : member_count(usage, "input_tokens");
  const auto* ct = ir::member(usage, "completion_tokens");
  u.output = ct && ct->is_number() ? *ir::number_to_u64(*ct) : member_count(usage, "output_tokens");

  bool exists = false;
  // The first path that exists decides, so a cached_tokens of 0 in prompt_tokens_details is final.
  // The flat prompt_cache_hit_tokens is read only when the lookups gave no usable number.
  auto cached = path_count(usage, "prompt_tokens_details", "cached_tokens", exists);
  if (!exists) cached = path_count(usage, "input_tokens_details", "cached_tokens", exists);
  u.cached = cached ? *cached : member_count(usage, "prompt_cache_hit_tokens");

  auto reasoning = path_count(usage, "completion_tokens_details", "reasoning_tokens", exists);
  if (!exists) reasoning = path_count(usage, "output_tokens_details", "reasoning_tokens", exists);
  u.reasoning = reasoning.value_or(0);

  // Kept for the ir only; write_usage and write_response do not send it to chat clients.
  u.cache_write =
      path_count(usage, "prompt_tokens_details", "cache_write_tokens", exists).value_or(0);
  return u;
}

json::value write_usage(const ir::Usage& usage, json::storage_ptr sp) {
  json::object o(std::move(sp));
  o.reserve(5);
  o.emplace("prompt_tokens", usage.input);
  o.emplace("completion_tokens", usage.output);
  o.emplace("total_tokens", usage.input + usage.output);
  json_build::put_object(o, "prompt_tokens_details", 1).emplace("cached_tokens", usage.cached);
  json_build::put_object(o, "completion_tokens_details", 1)
      .emplace("reasoning_tokens", usage.reasoning);
  return o;
}

// True for {"choices":[],"usage":{...}} and also when choices is missing or not an array. False
// for "usage":null, for a chunk that still carries a choice, and for data that does not parse,
// such as [DONE].
bool is_usage_only_chunk(std::string_view data) {
  // Asked of every streamed chunk: without the word "usage" and without a "\u" escape (the only
  // one that can spell a letter of a member name) the chunk has no usage member, and is not read.
  if (data.find("usage") == std::string_view::npos && data.find("\\u") == std::string_view::npos)
    return false;
  // Must be declared before the parsed value, which points into it and is destroyed first. A chunk
  // that needs more than 4096 bytes continues on the heap.
  unsigned char arena[4096];
  json::monotonic_resource scratch(arena, sizeof arena);
  const auto v = ir::parse_json(data, &scratch);
  if (!v || !v->is_object()) return false;
  const auto* usage = ir::member(*v, "usage");
  if (!usage || !usage->is_object()) return false;
  const auto* choices = ir::member(*v, "choices");
  return !choices || !choices->is_array() || choices->get_array().empty();
}

}  // namespace dialect::openai_chat
