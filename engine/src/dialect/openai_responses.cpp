/*
 * Reads and writes the JSON bodies of the OpenAI responses dialect, for requests and replies, with
 * ir::Request and ir::Response in between. Reading walks a flat list of items and turns them into
 * messages or reply parts; writing splits messages and replies into such items again. Freeform
 * tools and namespaces are folded into plain function tools when a request is read, and
 * build_response restores them with the client's tool table. Tool kinds and input items without a
 * counterpart are noted in the request's `ignored` list instead of failing it. No state is kept
 * between calls.
 */
#include "dialect/openai_responses.hpp"

#include "common/clock.hpp"
#include "common/json.hpp"
#include "dialect/freeform.hpp"
#include "dialect/json_build.hpp"
#include "dialect/openai_chat.hpp"
#include "dialect/openai_shared.hpp"
#include "ir/scan.hpp"
#include "util/random.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <span>

namespace dialect::openai_responses {

namespace json = boost::json;
using ir::Part;

namespace {

// The "text" strings of the objects in the "summary" array joined with "\n"; none without any.
std::optional<std::string> summary_text(const json::value& item) {
  // The optional tells "no text" from an empty one: a lone "" gives "", for which the callers
  // still add a Thinking part, while a summary without text strings adds nothing.
  std::optional<std::string> text;
  for (const auto& s : ir::arr_of(item, "summary")) {
    const auto t = ir::str_of(s, "text");
    if (!t) continue;
    if (text)
      text->push_back('\n');
    else
      text.emplace();
    text->append(*t);
  }
  return text;
}

// A "function_call" item, in requests' input and replies' output alike.
Part::ToolCall function_call_of(const json::value& item) {
  Part::ToolCall call;
  // "call_id" is what the matching output item refers to; the item's own "id" stands in only when
  // "call_id" is missing.
  call.id = std::string(ir::str_of(item, "call_id").value_or(ir::str_of(item, "id").value_or("")));
  call.name = std::string(ir::str_of(item, "name").value_or(""));
  call.arguments = ir::args_text(ir::member(item, "arguments"));
  return call;
}

// A "custom_tool_call" item: a call of the function form of its freeform tool.
Part::ToolCall custom_call_of(const json::value& item) {
  Part::ToolCall call;
  call.id = std::string(ir::str_of(item, "call_id").value_or(ir::str_of(item, "id").value_or("")));
  call.name = std::string(ir::str_of(item, "name").value_or(""));
  // The raw input is put into the arguments of the function form; build_response goes the other
  // way with freeform::input_of.
  call.arguments = freeform::arguments_of(ir::str_of(item, "input").value_or(""));
  return call;
}

// A "function_call_output" or "custom_tool_call_output" item.
Part::ToolResult tool_output_of(const json::value& item, std::vector<std::string>& notes) {
  Part::ToolResult result;
  result.tool_call_id = std::string(ir::str_of(item, "call_id").value_or(""));
  // A string becomes one text part and an array is read like message content. Other kinds are kept
  // as their JSON text, so 42 becomes "42"; null or a missing output leaves the content empty.
  if (const auto* out = ir::member(item, "output"); out && !out->is_null()) {
    if (const auto* s = out->if_string())
      result.content.push_back(Part::Text{std::string(*s)});
    else if (out->is_array())
      result.content = read_part(out, notes);
    else
      result.content.push_back(Part::Text{common::json::write(*out)});
  }
  return result;
}

// Function tools join `req.tools`, freeform tools in their function form; every other kind is
// dropped with a note. A namespace (itself a member of a top-level list) groups tools that the
// client calls by their own names, so they join as ordinary tools that remember the namespace for
// the way back.
void read_tools(std::span<const json::value> tools, std::string_view space, ir::Request& req) {
  for (const auto& t : tools) {
    const auto type = ir::str_of(t, "type");
    if (type == "custom") {
      const auto name = ir::str_of(t, "name");
      // A tool without a name cannot be called, so it is skipped, here without a note.
      if (!name) continue;
      auto tool = freeform::function_of(*name, ir::str_of(t, "description").value_or(""),
                                        ir::member(t, "format"));
      tool.space = std::string(space);
      req.tools.push_back(std::move(tool));
      continue;
    }
    if (type == "function") {
      const auto name = ir::str_of(t, "name");
      if (!name) continue;
      ir::Tool tool;
      tool.name = std::string(*name);
      tool.description = std::string(ir::str_of(t, "description").value_or(""));
      const auto* params = ir::member(t, "parameters");
      tool.parameters = params ? *params : json::value(openai::empty_parameters());
      tool.space = std::string(space);
      req.tools.push_back(std::move(tool));
      continue;
    }
    // Only one level is opened: the nested call gets a non-empty `space`, so a namespace inside a
    // namespace ends in the note below. The name must not be empty, or the nested call would look
    // like a top-level one.
    if (type == "namespace" && space.empty()) {
      if (const auto name = ir::str_of(t, "name"); name && !name->empty()) {
        read_tools(ir::arr_of(t, "tools"), *name, req);
        continue;
      }
    }
    req.ignored.push_back(fmt::format("工具类型 {}", type.value_or("?")));
  }
}

json::object usage_object(const ir::Usage& u) {
  json::object o;
  o["input_tokens"] = u.input;
  json::object itd;
  itd["cached_tokens"] = u.cached;
  o["input_tokens_details"] = std::move(itd);
  o["output_tokens"] = u.output;
  json::object otd;
  otd["reasoning_tokens"] = u.reasoning;
  o["output_tokens_details"] = std::move(otd);
  // The total is input plus output only: input 100 with 80 cached and output 20 with 5 reasoning
  // gives 120, since the details are written as shares of their counts.
  o["total_tokens"] = u.input + u.output;
  return o;
}

}  // namespace

// ---- Requests ---------------------------------------------------------------------------------

std::vector<Part> read_part(const json::value* content, std::vector<std::string>& notes) {
  // The content reader is shared; these words give it this dialect's type name for images and the
  // wording of its notes.
  static constexpr openai::ContentWords kWords{"input_image", "内容类型 ", "按 file_id 引用的图片"};
  return openai::read_content(content, kWords, notes);
}

// Fails only for a body that is not an object or that names a previous response. The rest is read
// leniently: settings first, then tools, then the input items, which can add to the system text,
// the tools and the notes.
common::Result<ir::Request> parse_request(const json::value& body) {
  const auto* obj = body.if_object();
  if (!obj) return common::err(std::string(kNotAnObject));
  // The earlier turns would have to come from stored state, and an answer without them would
  // ignore half the conversation, so the request is refused. An explicit null counts as absent.
  if (const auto* prev = obj->if_contains("previous_response_id"); prev && !prev->is_null())
    return common::err("网关不保存会话状态,不支持 previous_response_id,请在 input 里带上完整历史");

  ir::Request req;
  openai::read_common_settings(body, req);
  req.max_tokens = openai::read_count(obj->if_contains("max_output_tokens"));
  // Placed before the input is read, so the instructions precede the text of any system or
  // developer message there.
  if (const auto ins = ir::str_of(body, "instructions"); ins && !ins->empty())
    req.system.emplace_back(*ins);
  if (const auto* r = obj->if_contains("reasoning")) {
    if (const auto effort = ir::str_of(*r, "effort"))
      req.reasoning = ir::Reasoning{std::string(*effort), std::nullopt};
  }
  if (const auto* text = obj->if_contains("text")) {
    // Other format types, such as "text", leave `response_format` unset. For "json_schema" a
    // missing name becomes "response" and a missing schema a plain object schema.
    if (const auto* format = ir::member(*text, "format"); format && format->is_object()) {
      const auto type = ir::str_of(*format, "type");
      if (type == "json_object") {
        req.response_format = ir::ResponseFormat{ir::ResponseFormat::Kind::JsonObject, {}, {}};
      } else if (type == "json_schema") {
        ir::ResponseFormat f{ir::ResponseFormat::Kind::JsonSchema, {}, {}};
        f.name = std::string(ir::str_of(*format, "name").value_or("response"));
        const auto* schema = ir::member(*format, "schema");
        f.schema = schema ? *schema : json::value(openai::object_type_schema());
        req.response_format = std::move(f);
      }
    }
  }
  // Set for every request: replies in this dialect have a usage member without the client asking
  // for it.
  req.include_usage = true;

  // Read before the input, so these tools come ahead of those in "additional_tools" items.
  read_tools(ir::arr_of(body, "tools"), {}, req);

  // "auto" and unknown words keep the default kind. An object selects a tool by "name" alone; its
  // "type" is not looked at.
  if (const auto* tc = obj->if_contains("tool_choice")) {
    if (const auto* s = tc->if_string()) {
      if (*s == "none")
        req.tool_choice.kind = ir::ToolChoice::Kind::None;
      else if (*s == "required")
        req.tool_choice.kind = ir::ToolChoice::Kind::Required;
    } else if (const auto name = ir::str_of(*tc, "name")) {
      req.tool_choice = ir::ToolChoice{ir::ToolChoice::Kind::Named, std::string(*name)};
    }
  }

  std::vector<ir::Message> messages;
  if (const auto* input = obj->if_contains("input")) {
    // A bare string is short for a single user message.
    if (const auto* s = input->if_string()) {
      messages.push_back({ir::Role::User, {Part::Text{std::string(*s)}}});
    } else if (const auto* items = input->if_array()) {
      messages.reserve(items->size());
      for (const auto& item : *items) {
        if (!item.is_object()) continue;
        // An item may leave out "type" when it has a "role": {"role": "user", "content": "hi"} is
        // a message. With neither, it is skipped without a note.
        std::string_view kind;
        if (const auto t = ir::str_of(item, "type"))
          kind = *t;
        else if (item.get_object().contains("role"))
          kind = "message";
        if (kind.empty()) continue;

        if (kind == "message") {
          const std::string_view role = ir::str_of(item, "role").value_or("user");
          auto parts = read_part(ir::member(item, "content"), req.ignored);
          // System and developer messages leave the turn list and join the system text, so their
          // place between the turns is lost.
          if (role == "system" || role == "developer") {
            auto text = ir::plain_text(parts);
            if (!text.empty()) req.system.push_back(std::move(text));
          } else {
            // Any role other than "assistant" that gets here counts as the user's.
            messages.push_back(
                {role == "assistant" ? ir::Role::Assistant : ir::Role::User, std::move(parts)});
          }
        } else if (kind == "function_call") {
          // Each call and each output is a message of its own at this point: two calls and their
          // two outputs make four one-part messages until merge_adjacent gets the list below.
          messages.push_back({ir::Role::Assistant, {function_call_of(item)}});
        } else if (kind == "custom_tool_call") {
          messages.push_back({ir::Role::Assistant, {custom_call_of(item)}});
        } else if (kind == "function_call_output" || kind == "custom_tool_call_output") {
          messages.push_back({ir::Role::User, {tool_output_of(item, req.ignored)}});
        } else if (kind == "reasoning") {
          // Only the summary text is kept, without a signature; an item with no such text adds
          // nothing.
          if (auto text = summary_text(item))
            messages.push_back(
                {ir::Role::Assistant, {Part::Thinking{std::move(*text), std::nullopt}}});
        } else if (kind == "additional_tools") {
          // Some clients offer their tools here instead of in "tools".
          read_tools(ir::arr_of(item, "tools"), {}, req);
        } else {
          req.ignored.push_back(fmt::format("输入项 {}", kind));
        }
      }
    }
  }
  req.messages = merge_adjacent(std::move(messages));
  return req;
}

json::value build_request(const ir::Request& req, const Target& target) {
  return build_request(req, target, new_body_storage());
}

json::value build_request(const ir::Request& req, const Target& target, json::storage_ptr sp) {
  using namespace json_build;
  // At most 14 members are written below, so room for 16 spares the object from growing.
  json::object body(16, sp);
  body.emplace("model", target.model);

  // One message can become several items, so `input` may outgrow the size given here. Growth moves
  // the items, so a reference to one is used only until the next push.
  auto& input = put_array(body, "input", req.messages.size());
  const auto assistant_text = [&input](std::string_view text) {
    auto& item = push_object(input, 3);
    item.emplace("type", "message");
    item.emplace("role", "assistant");
    auto& part = push_object(put_array(item, "content", 1), 2);
    part.emplace("type", "output_text");
    part.emplace("text", text);
  };
  for (const auto& m : req.messages) {
    if (m.role == ir::Role::Assistant) {
      // Text gathers here until a call or the end of the message, which keeps text and calls in
      // their order: texts A and B, a call, then text C give a message "A\n\nB", the call and a
      // message "C". Other parts, Thinking among them, are not written.
      std::string pending;
      for (const auto& p : m.parts) {
        if (const auto* t = p.as<Part::Text>()) {
          if (t->text.empty()) continue;
          if (!pending.empty()) pending += "\n\n";
          pending += t->text;
        } else if (const auto* c = p.as<Part::ToolCall>()) {
          if (!pending.empty()) assistant_text(pending);
          pending.clear();
          auto& call = push_object(input, 4);
          call.emplace("type", "function_call");
          call.emplace("call_id", c->id);
          call.emplace("name", c->name);
          call.emplace("arguments", c->arguments);
        }
      }
      if (!pending.empty()) assistant_text(pending);
      continue;
    }
    // Tool results are written first as items of their own, and the remaining text and images
    // follow in one user message. A message of text and then a result therefore goes out as the
    // result, then the text.
    bool has_content = false;
    for (const auto& p : m.parts) {
      if (const auto* r = p.as<Part::ToolResult>()) {
        auto text = ir::plain_text(r->content);
        // The item written here has no error flag, so the text has to say it: "not found" becomes
        // "Error: not found", while text that already starts with "Error" stays as it is.
        if (r->is_error && !text.starts_with("Error")) text = "Error: " + text;
        auto& out = push_object(input, 3);
        out.emplace("type", "function_call_output");
        out.emplace("call_id", r->tool_call_id);
        out.emplace("output", text);
      } else if (p.is<Part::Text>() || p.is<Part::Image>()) {
        has_content = true;
      }
    }
    // A message of tool results alone must not leave an empty user message behind.
    if (!has_content) continue;
    auto& msg = push_object(input, 3);
    msg.emplace("type", "message");
    msg.emplace("role", "user");
    auto& content = put_array(msg, "content", m.parts.size());
    for (const auto& p : m.parts) {
      if (const auto* t = p.as<Part::Text>()) {
        auto& o = push_object(content, 2);
        o.emplace("type", "input_text");
        o.emplace("text", t->text);
      } else if (const auto* img = p.as<Part::Image>()) {
        // With neither inline data nor a URL there is nothing to put into "image_url".
        if (!img->data && !img->url) continue;
        auto& o = push_object(content, 2);
        o.emplace("type", "input_image");
        o.emplace("image_url", openai::image_address(*img));
      }
    }
  }
  body["stream"] = req.stream;
  // Each request has the full history in "input", so the upstream has no need to keep the response
  // for a later one.
  body["store"] = false;
  if (!req.system.empty()) body["instructions"] = fmt::format("{}", fmt::join(req.system, "\n\n"));
  // Raised to at least 16: a limit of 5 goes out as 16, one of 100 stays 100. The reply can thus
  // be longer than a very small limit asked for.
  if (req.max_tokens) body["max_output_tokens"] = std::max<std::uint32_t>(*req.max_tokens, 16);
  if (req.temperature) body["temperature"] = *req.temperature;
  if (req.top_p) body["top_p"] = *req.top_p;
  // The effort wins when both are set; a budget is turned into an effort word only without one.
  // The condition guarantees that one of the two is there to dereference.
  if (req.reasoning && (req.reasoning->effort || req.reasoning->budget)) {
    json::object r(sp);
    r["effort"] = req.reasoning->effort ? *req.reasoning->effort
                                        : openai::effort_for_budget(*req.reasoning->budget);
    body["reasoning"] = std::move(r);
  }
  if (req.response_format) {
    // Built on the body's own storage, as the other temporaries here are: Boost.JSON moves a value
    // between containers cheaply only when their storage is the same, and copies it otherwise.
    json::object format(sp);
    if (req.response_format->kind == ir::ResponseFormat::Kind::JsonObject) {
      format["type"] = "json_object";
    } else {
      format["type"] = "json_schema";
      format["name"] = req.response_format->name;
      format["schema"] = req.response_format->schema;
    }
    json::object text(sp);
    text["format"] = std::move(format);
    body["text"] = std::move(text);
  }
  // The tool choice and the parallel flag are written only along with tools, since they mean
  // nothing without any.
  if (!req.tools.empty()) {
    json::array tools(sp);
    tools.reserve(req.tools.size());
    // Every tool goes out as a function under its own name, freeform ones included; the namespace
    // in `space` is left out and matters only for the reply to the client.
    for (const auto& t : req.tools) {
      json::object tool(sp);
      tool["type"] = "function";
      tool["name"] = t.name;
      tool["description"] = t.description;
      tool["parameters"] = t.parameters;
      // Stated outright, because client schemas need not meet the rules of strict mode.
      tool["strict"] = false;
      tools.push_back(std::move(tool));
    }
    body["tools"] = std::move(tools);
    switch (req.tool_choice.kind) {
      // Auto is what the API does without the member, so nothing is written.
      case ir::ToolChoice::Kind::Auto:
        break;
      case ir::ToolChoice::Kind::None:
        body["tool_choice"] = "none";
        break;
      case ir::ToolChoice::Kind::Required:
        body["tool_choice"] = "required";
        break;
      case ir::ToolChoice::Kind::Named: {
        json::object tc(sp);
        tc["type"] = "function";
        tc["name"] = req.tool_choice.name;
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

ir::FinishReason incomplete_reason(const json::value& body, bool saw_function_call) {
  // An incomplete status outweighs any calls: a reply cut off by the token limit is Length even if
  // it has a function call. Any other status, or none, is judged by the calls alone.
  if (ir::str_of(body, "status") == "incomplete") {
    std::optional<std::string_view> reason;
    if (const auto* d = ir::member(body, "incomplete_details")) reason = ir::str_of(*d, "reason");
    if (reason == "max_output_tokens") return ir::FinishReason::Length;
    if (reason == "content_filter") return ir::FinishReason::ContentFilter;
    return ir::FinishReason::Other;
  }
  return saw_function_call ? ir::FinishReason::ToolCalls : ir::FinishReason::Stop;
}

// parse_response's twin: reply_scan_test holds the two to the same verdicts and messages.
std::optional<json::object> scan_reply(std::string_view text, json::storage_ptr storage) {
  // "id" and "model" are left out since no verdict depends on them, so the result does not replace
  // the full body.
  static constexpr std::string_view whole[] = {"error", "status", "usage"};
  static constexpr std::string_view outline[] = {"output"};
  return ir::scan_members(text, whole, outline, {}, std::move(storage));
}

common::Result<ir::Response> parse_response(const json::value& body) {
  ir::Response resp;
  // A body that is not an object gives an empty reply, not an error.
  if (!body.is_object()) return resp;
  // Checked before the status, so that a failed reply with an error message reports that message
  // and not the general one below.
  if (auto msg = openai::error_message(body)) return common::err(std::move(*msg));
  if (ir::str_of(body, "status") == "failed") return common::err("上游生成失败");

  // Remembered during the walk, because without an incomplete status the finish reason depends on
  // whether there was a call.
  bool saw_call = false;
  for (const auto& item : ir::arr_of(body, "output")) {
    const auto type = ir::str_of(item, "type");
    if (!type) continue;
    if (*type == "reasoning") {
      // Reasoning leads the reply however the items were ordered.
      if (auto text = summary_text(item))
        resp.parts.insert(resp.parts.begin(), Part::Thinking{std::move(*text), std::nullopt});
    } else if (*type == "function_call") {
      resp.parts.push_back(function_call_of(item));
      saw_call = true;
    } else if (*type == "message") {
      for (const auto& c : ir::arr_of(item, "content")) {
        auto text = ir::str_of(c, "text");
        // A refusal is shown to the client as ordinary text; it is read only when the part has no
        // "text" string.
        if (!text) text = ir::str_of(c, "refusal");
        if (text && !text->empty()) resp.parts.push_back(Part::Text{std::string(*text)});
      }
    }
  }
  resp.id = std::string(ir::str_of(body, "id").value_or(""));
  resp.model = std::string(ir::str_of(body, "model").value_or(""));
  resp.finish = incomplete_reason(body, saw_call);
  // The chat dialect's reader is used here too, as it knows the usage member names of both
  // dialects.
  if (const auto* u = ir::member(body, "usage")) resp.usage = openai_chat::usage_of(*u);
  return resp;
}

// The members come out in the order they are set. "tools", "tool_choice" and "parallel_tool_calls"
// are fixed values, not an echo of the request, and `finish` counts only when the status is
// "incomplete".
json::value response_object(std::string_view id, std::string_view model, std::int64_t created_at,
                            std::string_view status, ir::FinishReason finish, json::array output,
                            const std::optional<ir::Usage>& usage) {
  json::object o;
  o["id"] = id;
  o["object"] = "response";
  o["created_at"] = created_at;
  o["status"] = status;
  o["model"] = model;
  o["output"] = std::move(output);
  o["parallel_tool_calls"] = true;
  o["tool_choice"] = "auto";
  o["tools"] = json::array();
  o["error"] = nullptr;
  if (status == "incomplete") {
    json::object d;
    // Every reason but ContentFilter is reported as the token limit, so a caller that passes
    // "incomplete" should have one of these two reasons.
    d["reason"] =
        finish == ir::FinishReason::ContentFilter ? "content_filter" : "max_output_tokens";
    o["incomplete_details"] = std::move(d);
  } else {
    o["incomplete_details"] = nullptr;
  }
  if (usage)
    o["usage"] = usage_object(*usage);
  else
    o["usage"] = nullptr;
  return o;
}

// Sorts the parts in one pass, then writes reasoning, message and calls in that order, wherever
// they stood in the reply: a call followed by text comes out as the message, then the call.
json::value build_response(const ir::Response& resp, std::string_view model,
                           const ClientTools& tools) {
  std::optional<std::string> thinking;
  json::array calls;
  for (const auto& p : resp.parts) {
    if (const auto* th = p.as<Part::Thinking>()) {
      if (thinking)
        thinking->push_back('\n');
      else
        thinking.emplace();
      thinking->append(th->text);
    } else if (const auto* c = p.as<Part::ToolCall>()) {
      // The upstream saw only plain functions, so the client's table tells by name which calls
      // were freeform or in a namespace. A name it does not have is written as an ordinary
      // function call.
      const auto tool = tools.find(c->name);
      const bool freeform = tool != tools.end() && tool->second.freeform;
      json::object item;
      item["type"] = freeform ? "custom_tool_call" : "function_call";
      // The item gets a fresh id of its own; "call_id" keeps the upstream's value, which the
      // client sends back with the tool's output.
      item["id"] = (freeform ? "ctc_" : "fc_") + util::random_alnum(24);
      item["call_id"] = c->id;
      item["name"] = c->name;
      if (tool != tools.end() && !tool->second.space.empty())
        item["namespace"] = tool->second.space;
      if (freeform)
        item["input"] = freeform::input_of(c->arguments);
      else
        item["arguments"] = c->arguments;
      item["status"] = "completed";
      calls.push_back(std::move(item));
    }
  }
  json::array output;
  // Besides the calls there is at most one reasoning item and one message, so 3 calls need room
  // for 5.
  output.reserve(calls.size() + 2);
  if (thinking) {
    json::object summary;
    summary["type"] = "summary_text";
    summary["text"] = std::move(*thinking);
    json::array summaries;
    summaries.push_back(std::move(summary));
    json::object item;
    item["type"] = "reasoning";
    item["id"] = "rs_" + util::random_alnum(24);
    item["summary"] = std::move(summaries);
    output.push_back(std::move(item));
  }
  // All text goes into a single message with one part; a reply without text gets no message item.
  if (auto text = ir::plain_text(resp.parts); !text.empty()) {
    json::object part;
    part["type"] = "output_text";
    part["text"] = std::move(text);
    part["annotations"] = json::array();
    json::array content;
    content.push_back(std::move(part));
    json::object item;
    item["type"] = "message";
    item["id"] = "msg_" + util::random_alnum(24);
    item["status"] = "completed";
    item["role"] = "assistant";
    item["content"] = std::move(content);
    output.push_back(std::move(item));
  }
  for (auto& c : calls) output.push_back(std::move(c));

  // Only these two reasons have a word in "incomplete_details"; a reply with any other reason
  // counts as completed.
  const bool incomplete =
      resp.finish == ir::FinishReason::Length || resp.finish == ir::FinishReason::ContentFilter;
  // The upstream's id is kept when there is one; the creation time is the moment this body is
  // built.
  return response_object(resp.id.empty() ? "resp_" + util::random_alnum(24) : resp.id, model,
                         common::now_secs(), incomplete ? "incomplete" : "completed", resp.finish,
                         std::move(output), resp.usage);
}

}  // namespace dialect::openai_responses
