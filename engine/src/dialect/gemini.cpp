/*
 * Translates between Gemini's JSON and the common ir form, in both directions, for requests, whole
 * replies and streams. parse_request and build_response face a client that speaks Gemini;
 * build_request, parse_response and GeminiDecoder face a Gemini provider, and GeminiEncoder
 * streams to a client. Calls written here carry no id, so results are paired with calls by
 * function name, and ids are made up where ir needs them. Thought signatures are remembered by
 * call id when a call is read, and build_request looks them up when the history comes back without
 * them.
 */
#include "dialect/gemini.hpp"

#include "common/json.hpp"
#include "dialect/detail.hpp"
#include "dialect/gemini_schema.hpp"
#include "dialect/held.hpp"
#include "ir/scan.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace dialect::gemini {

namespace json = boost::json;
using detail::add_sat;
using detail::ascii_lower;
using detail::join;
using detail::str_or_empty;

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The member under the camelCase key, or under the snake_case key when the camelCase one is
// absent; a camelCase member wins whatever its value.
const json::value* get(const json::value& v, std::string_view camel, std::string_view snake) {
  // A value that is not an object has no members, so callers may pass any JSON value without
  // checking it first.
  const json::object* o = v.if_object();
  if (o == nullptr) return nullptr;
  if (const json::value* m = o->if_contains(camel)) return m;
  return o->if_contains(snake);
}

// Makes an explicit null count as absent. get returns a null camelCase member as found, so callers
// for which null means "not given" wrap it in this.
const json::value* not_null(const json::value* v) {
  return v != nullptr && !v->is_null() ? v : nullptr;
}

std::optional<std::string_view> text_of(const json::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

bool is_true(const json::value* v) { return v != nullptr && v->is_bool() && v->get_bool(); }

// An integer of the signed 64-bit range (values built in code may be held as unsigned).
std::optional<std::int64_t> int64_of(const json::value* v) {
  // An unsigned value above the signed maximum gives nothing here; it is neither wrapped nor
  // clamped.
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() &&
      v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

// A non-negative integer, clamped to 32 bits; floats and negative numbers count as absent.
std::optional<std::uint32_t> whole_count(const json::value* v) {
  // Unsigned values are taken before int64_of, which would report one above the signed maximum as
  // absent instead of clamping it. 5000000000 becomes 4294967295 in either branch.
  if (v != nullptr && v->is_uint64()) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v->get_uint64(), kU32Max));
  }
  auto i = int64_of(v);
  if (!i || *i < 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(*i, kU32Max));
}

json::object text_part(std::string_view text) {
  json::object o;
  o.emplace("text", text);
  return o;
}

// ---- Reading a request ----

std::optional<ir::Reasoning> read_thinking(const json::value* config) {
  if (config == nullptr || !config->is_object()) return std::nullopt;
  // A whole-number budget wins over a level, and a negative one ends the function, so a level
  // beside it is not read. Zero is kept as an explicit budget of 0, which is different from
  // returning nothing.
  if (auto budget = int64_of(get(*config, "thinkingBudget", "thinking_budget"))) {
    const std::int64_t b = *budget;
    // A negative budget asks for the model's own choice: no explicit reasoning.
    if (b < 0) return std::nullopt;
    // Budgets beyond 32 bits are clamped: keeping the low bits would wrap 4294967296 to 0 and
    // silently turn thinking off.
    ir::Reasoning r;
    r.budget = static_cast<std::uint32_t>(std::min<std::int64_t>(b, kU32Max));
    return r;
  }
  if (auto level = text_of(get(*config, "thinkingLevel", "thinking_level"))) {
    ir::Reasoning r;
    r.effort = ascii_lower(*level);
    return r;
  }
  return std::nullopt;
}

void read_generation_config(const json::value& gc, ir::Request& req) {
  if (const json::value* t = ir::member(gc, "temperature"))
    req.temperature = ir::number_to_double(*t);
  if (const json::value* t = get(gc, "topP", "top_p")) req.top_p = ir::number_to_double(*t);
  req.top_k = whole_count(get(gc, "topK", "top_k"));
  req.max_tokens = whole_count(get(gc, "maxOutputTokens", "max_output_tokens"));
  if (const json::value* stop = get(gc, "stopSequences", "stop_sequences");
      stop && stop->is_array())
    for (const auto& s : stop->get_array())
      if (s.is_string()) req.stop.emplace_back(s.get_string());
  // The schema is read only when the reply is asked for as JSON. Without a schema the format keeps
  // its default kind, but is still set.
  if (text_of(get(gc, "responseMimeType", "response_mime_type")) == "application/json") {
    const json::value* schema = not_null(get(gc, "responseSchema", "response_schema"));
    // Tried when responseSchema is missing or null; if both hold a value, responseSchema is used.
    if (schema == nullptr) schema = not_null(get(gc, "responseJsonSchema", "response_json_schema"));
    ir::ResponseFormat format;
    if (schema != nullptr) {
      format.kind = ir::ResponseFormat::Kind::JsonSchema;
      format.name = "response";
      format.schema = *schema;
    }
    req.response_format = std::move(format);
  }
  req.reasoning = read_thinking(get(gc, "thinkingConfig", "thinking_config"));
}

void read_tools(const json::value& body, ir::Request& req) {
  for (const auto& t : ir::arr_of(body, "tools")) {
    const json::value* decls = get(t, "functionDeclarations", "function_declarations");
    // An entry without a list of declarations is one of Gemini's built-in tools. It is noted in
    // req.ignored and skipped, and the remaining entries are still read.
    if (decls == nullptr || !decls->is_array()) {
      req.ignored.emplace_back("Gemini 内置工具");
      continue;
    }
    for (const auto& d : decls->get_array()) {
      auto name = ir::str_of(d, "name");
      // A declaration without a name could not be called, so it is dropped without a note.
      if (!name) continue;
      ir::Tool tool;
      tool.name = std::string(*name);
      tool.description = str_or_empty(d, "description");
      if (const json::value* p =
              not_null(get(d, "parametersJsonSchema", "parameters_json_schema"))) {
        tool.parameters = *p;
      } else if (const json::value* p2 = ir::member(d, "parameters")) {
        tool.parameters = *p2;
      } else {
        // A function declared without parameters gets an empty object schema, so each tool read
        // here has a schema that describes an object.
        json::object schema;
        schema.emplace("type", "object");
        schema.emplace("properties", json::object());
        tool.parameters = std::move(schema);
      }
      req.tools.push_back(std::move(tool));
    }
  }
}

void read_tool_config(const json::value& body, ir::Request& req) {
  const json::value* tc = get(body, "toolConfig", "tool_config");
  if (tc == nullptr) return;
  const json::value* fcc = not_null(get(*tc, "functionCallingConfig", "function_calling_config"));
  if (fcc == nullptr) return;
  std::vector<std::string> allowed;
  if (const json::value* names = get(*fcc, "allowedFunctionNames", "allowed_function_names");
      names && names->is_array())
    for (const auto& n : names->get_array())
      if (n.is_string()) allowed.emplace_back(n.get_string());
  const auto mode = ir::str_of(*fcc, "mode");
  if (mode == "ANY" || mode == "VALIDATED") {
    // One allowed name becomes a Named choice; with none or several the choice is Required,
    // without a name. Another mode, or none, leaves req.tool_choice as it was.
    if (allowed.size() == 1)
      req.tool_choice = {ir::ToolChoice::Kind::Named, allowed.front()};
    else
      req.tool_choice = {ir::ToolChoice::Kind::Required, ""};
  } else if (mode == "NONE") {
    req.tool_choice = {ir::ToolChoice::Kind::None, ""};
  }
}

// A call read from the history that no response has been paired with by name. The list keeps the
// order of the calls and is shared by all contents of a request, because a call and its response
// come in different contents.
struct Unanswered {
  std::string id;
  std::string name;
};

ir::Part read_function_response(const json::value& fr, std::vector<Unanswered>& calls) {
  ir::Part::ToolResult result;
  const std::string name = str_or_empty(fr, "name");
  if (auto id = ir::str_of(fr, "id")) {
    result.tool_call_id = std::string(*id);
  } else {
    // Without an id, the response goes to the earliest listed call of the same name, which then
    // leaves the list. Two calls of "search" followed by two responses named "search" are thus
    // paired in order, not both with the first call.
    auto it = std::find_if(calls.begin(), calls.end(),
                           [&](const Unanswered& c) { return c.name == name; });
    if (it != calls.end()) {
      result.tool_call_id = std::move(it->id);
      calls.erase(it);
    } else {
      // No listed call has this name; the result still needs an id, so it gets a new one that
      // matches no call.
      result.tool_call_id = new_call_id();
    }
  }
  // A missing response is read as null and ends up as the text "null". The value is static because
  // a reference to it is taken below.
  static const json::value null_value;
  const json::value* response = ir::member(fr, "response");
  const json::value& value = response != nullptr ? *response : null_value;
  // An object counts as a failure if it has "error" and no "output": {"error":"x"} does,
  // {"output":"y","error":""} does not.
  if (const json::object* o = value.if_object())
    result.is_error = o->contains("error") && !o->contains("output");

  std::string text;
  if (value.is_string()) {
    text = std::string(value.get_string());
  } else {
    const json::value* only = nullptr;
    // A lone "result" or "output" is only a wrapper and is taken off: {"result":"ok"} gives ok,
    // and {"output":{"a":1}} gives {"a":1}. With a second member the whole object is written out,
    // so nothing is lost. This undoes the wrapping that function_response_part does.
    if (const json::object* o = value.if_object(); o && o->size() == 1) {
      only = o->if_contains("result");
      if (only == nullptr) only = o->if_contains("output");
    }
    if (only != nullptr)
      text = only->is_string() ? std::string(only->get_string()) : common::json::write(*only);
    else
      text = common::json::write(value);
  }
  result.content.push_back(ir::Part::Text{std::move(text)});
  result.name = name;
  return result;
}

// Turns one content's parts into ir parts. Each part is tested for one kind after another and the
// first match wins, so a part with "text" is read as text whatever else it holds. Calls are added
// to the shared list, and read_function_response takes them off again.
std::vector<ir::Part> read_parts(const json::value& content, std::vector<Unanswered>& calls,
                                 std::vector<std::string>& notes) {
  std::vector<ir::Part> parts;
  for (const auto& p : ir::arr_of(content, "parts")) {
    const bool thought = is_true(ir::member(p, "thought"));
    const auto signature = text_of(get(p, "thoughtSignature", "thought_signature"));
    if (auto text = ir::str_of(p, "text")) {
      // A thought is kept even when its text is empty; empty ordinary text is dropped.
      if (thought)
        parts.push_back(ir::Part::Thinking{std::string(*text), std::nullopt});
      else if (!text->empty())
        parts.push_back(ir::Part::Text{std::string(*text)});
      continue;
    }
    if (const json::value* inline_data = not_null(get(p, "inlineData", "inline_data"))) {
      ir::Part::Image img;
      if (auto mt = text_of(get(*inline_data, "mimeType", "mime_type")))
        img.media_type = std::string(*mt);
      if (auto d = ir::str_of(*inline_data, "data")) img.data = std::string(*d);
      parts.push_back(std::move(img));
      continue;
    }
    // A file reference becomes an image with a url and no data, the reverse of inlineData above.
    if (const json::value* file = not_null(get(p, "fileData", "file_data"))) {
      ir::Part::Image img;
      if (auto mt = text_of(get(*file, "mimeType", "mime_type"))) img.media_type = std::string(*mt);
      if (auto u = text_of(get(*file, "fileUri", "file_uri"))) img.url = std::string(*u);
      parts.push_back(std::move(img));
      continue;
    }
    if (const json::value* fc = not_null(get(p, "functionCall", "function_call"))) {
      ir::Part::ToolCall call;
      call.name = str_or_empty(*fc, "name");
      if (auto id = ir::str_of(*fc, "id"))
        call.id = std::string(*id);
      else
        call.id = new_call_id();
      call.arguments = ir::args_text(ir::member(*fc, "args"));
      // The signature is stored twice: on the call itself, and under its id for a later request
      // that brings back the id alone.
      if (signature) {
        call.signature = std::string(*signature);
        remember_signature(call.id, *signature);
      }
      // The id and name are copied here, before the call is moved into parts.
      calls.push_back(Unanswered{call.id, call.name});
      parts.push_back(std::move(call));
      continue;
    }
    if (const json::value* fr = not_null(get(p, "functionResponse", "function_response"))) {
      parts.push_back(read_function_response(*fr, calls));
      continue;
    }
    // A part of an unknown kind is noted and left out; it does not fail the request.
    notes.emplace_back("Gemini 的某种 part");
  }
  return parts;
}

// ---- Writing a request ----

json::object function_response_part(const ir::Part::ToolResult& r,
                                    const std::map<std::string, std::string, std::less<>>& names) {
  // The function's name is needed because the part written here has no id. It comes from the
  // result itself, else from the call with the same id, else it is the placeholder "tool".
  std::string name;
  if (r.name) {
    name = *r.name;
  } else if (auto it = names.find(r.tool_call_id); it != names.end()) {
    name = it->second;
  } else {
    name = "tool";
  }
  const std::string text = ir::plain_text(r.content);
  // The response is written as an object in each case. An error is wrapped as {"error": text}, and
  // text that is itself a JSON object goes as that object. The rest is wrapped: the text 42
  // parses, but is not an object, and becomes {"result":"42"}.
  json::value response;
  if (r.is_error) {
    json::object o;
    o.emplace("error", text);
    response = std::move(o);
  } else if (auto parsed = ir::parse_json(text); parsed && parsed->is_object()) {
    response = std::move(*parsed);
  } else {
    json::object o;
    o.emplace("result", text);
    response = std::move(o);
  }
  json::object fr;
  fr.emplace("name", name);
  fr.emplace("response", std::move(response));
  json::object part;
  part.emplace("functionResponse", std::move(fr));
  return part;
}

// The "functionCall" value shared by requests, replies and streams. The caller adds the signature
// beside it, in the part and not in the call.
json::object function_call(const std::string& name, std::string_view arguments) {
  json::object fc;
  fc.emplace("name", name);
  fc.emplace("args", ir::args_value(arguments));
  return fc;
}

json::value finite_or_null(double d) {
  // JSON has no way to write NaN or infinity, so such a number becomes null.
  if (!std::isfinite(d)) return nullptr;
  return d;
}

}  // namespace

// ---- Requests ---------------------------------------------------------------------------------

common::Result<ir::Request> parse_request(const json::value& body) {
  // The one failure of this function. Members that are missing or of the wrong type are passed
  // over or noted, and the request is still built.
  if (!body.is_object()) return common::err(std::string(kNotAnObject), 400);
  ir::Request req;

  if (const json::value* si = get(body, "systemInstruction", "system_instruction");
      si && si->is_object()) {
    if (const json::value* parts = si->get_object().if_contains("parts");
        parts && parts->is_array()) {
      std::vector<std::string> texts;
      for (const auto& p : parts->get_array()) {
        auto t = ir::str_of(p, "text");
        if (t && !t->empty()) texts.emplace_back(*t);
      }
      // The texts become a single system entry, one per line; a system instruction with no text in
      // it adds no entry.
      if (!texts.empty()) req.system.push_back(join(texts, "\n"));
    }
  }
  if (const json::value* gc = get(body, "generationConfig", "generation_config");
      gc && gc->is_object())
    read_generation_config(*gc, req);
  read_tools(body, req);
  read_tool_config(body, req);

  std::vector<Unanswered> calls;
  std::vector<ir::Message> messages;
  for (const auto& c : ir::arr_of(body, "contents")) {
    ir::Message m;
    // Only "model" is the assistant; a missing role or another word counts as the user.
    m.role = ir::str_of(c, "role") == "model" ? ir::Role::Assistant : ir::Role::User;
    m.parts = read_parts(c, calls, req.ignored);
    messages.push_back(std::move(m));
  }
  // Runs last, when the parts of each content are complete and the responses have been paired with
  // their calls.
  req.messages = merge_adjacent(std::move(messages));
  return req;
}

// Writes the common request as Gemini's body. Thinking parts match no branch of the loop and are
// not sent. Tool results need a function name, so the names are gathered from the whole history
// first.
json::value build_request(const ir::Request& req, const Target& /*target*/) {
  std::map<std::string, std::string, std::less<>> call_names;
  for (const auto& m : req.messages)
    for (const auto& p : m.parts)
      if (const auto* call = p.as<ir::Part::ToolCall>()) call_names[call->id] = call->name;

  json::array contents;
  for (const auto& m : req.messages) {
    json::array parts;
    // Gemini checks the thought signature of the first function call of a turn only.
    bool first_call = true;
    for (const auto& p : m.parts) {
      if (const auto* t = p.as<ir::Part::Text>()) {
        if (!t->text.empty()) parts.push_back(text_part(t->text));
      } else if (const auto* img = p.as<ir::Part::Image>()) {
        // Only inline data can be written here, so an image known just by its url is left out.
        if (!img->data) continue;
        json::object data;
        data.emplace("mimeType", img->media_type.value_or("image/png"));
        data.emplace("data", *img->data);
        json::object part;
        part.emplace("inlineData", std::move(data));
        parts.push_back(std::move(part));
      } else if (const auto* r = p.as<ir::Part::ToolResult>()) {
        parts.push_back(function_response_part(*r, call_names));
      } else if (const auto* call = p.as<ir::Part::ToolCall>()) {
        json::object part;
        part.emplace("functionCall", function_call(call->name, call->arguments));
        if (first_call) {
          // The client's own signature comes first. A client whose dialect has no place for one
          // returns only the call's id, under which the signature may have been remembered when
          // the reply was read. If neither is there, kSkipSignature is sent.
          std::string signature;
          if (call->signature)
            signature = *call->signature;
          else if (auto known = recall_signature(call->id))
            signature = std::move(*known);
          else
            signature = kSkipSignature;
          part.emplace("thoughtSignature", std::move(signature));
        }
        first_call = false;
        parts.push_back(std::move(part));
      }
    }
    // A message whose parts were all dropped, such as one holding only thoughts, must not become a
    // content with an empty list.
    if (parts.empty()) continue;
    json::object content;
    content.emplace("role", m.role == ir::Role::Assistant ? "model" : "user");
    content.emplace("parts", std::move(parts));
    contents.push_back(std::move(content));
  }
  // Makes the conversation open with a user turn, with "." as its text because empty text would
  // say nothing. This has to come after the loop, since a dropped first message can leave a model
  // turn in front.
  if (!contents.empty() && contents.front().at("role") == "model") {
    json::object lead;
    lead.emplace("role", "user");
    lead.emplace("parts", json::array{text_part(".")});
    contents.insert(contents.begin(), std::move(lead));
  }

  json::object body;
  body.emplace("contents", std::move(contents));
  if (!req.system.empty()) {
    json::object si;
    si.emplace("parts", json::array{text_part(join(req.system, "\n\n"))});
    body.emplace("systemInstruction", std::move(si));
  }

  json::object gc;
  if (req.max_tokens) gc.emplace("maxOutputTokens", *req.max_tokens);
  if (req.temperature) gc.emplace("temperature", finite_or_null(*req.temperature));
  if (req.top_p) gc.emplace("topP", finite_or_null(*req.top_p));
  if (req.top_k) gc.emplace("topK", *req.top_k);
  if (!req.stop.empty()) {
    json::array stop;
    for (const auto& s : req.stop) stop.emplace_back(s);
    gc.emplace("stopSequences", std::move(stop));
  }
  if (req.response_format) {
    gc.emplace("responseMimeType", "application/json");
    if (req.response_format->kind == ir::ResponseFormat::Kind::JsonSchema)
      gc.emplace("responseSchema", clean_schema_for_gemini(req.response_format->schema));
  }
  if (req.reasoning) {
    // A reasoning setting that yields no token budget writes no thinkingConfig. A budget of 0
    // turns includeThoughts off; 1024 turns it on.
    if (auto budget = req.reasoning->budget_tokens()) {
      json::object tc;
      tc.emplace("thinkingBudget", *budget);
      tc.emplace("includeThoughts", *budget != 0);
      gc.emplace("thinkingConfig", std::move(tc));
    }
  }
  // Left out when no option was set, so the provider's defaults apply.
  if (!gc.empty()) body.emplace("generationConfig", std::move(gc));

  if (!req.tools.empty()) {
    json::array decls;
    for (const auto& t : req.tools) {
      json::object d;
      d.emplace("name", t.name);
      d.emplace("description", t.description);
      json::value schema = clean_schema_for_gemini(t.parameters);
      const json::value* props = ir::member(schema, "properties");
      // A function whose cleaned schema has no properties is declared without "parameters".
      // Properties are tested after cleaning, because the cleaned schema is the one that is sent.
      if (props != nullptr && props->is_object() && !props->get_object().empty())
        d.emplace("parameters", std::move(schema));
      decls.push_back(std::move(d));
    }
    json::object tool;
    tool.emplace("functionDeclarations", std::move(decls));
    body.emplace("tools", json::array{std::move(tool)});

    // Written only inside the branch for tools: a calling mode means nothing without functions to
    // call. Auto leaves fcc empty, and then toolConfig is omitted as well.
    json::object fcc;
    switch (req.tool_choice.kind) {
      case ir::ToolChoice::Kind::Auto:
        break;
      case ir::ToolChoice::Kind::None:
        fcc.emplace("mode", "NONE");
        break;
      case ir::ToolChoice::Kind::Required:
        fcc.emplace("mode", "ANY");
        break;
      case ir::ToolChoice::Kind::Named:
        fcc.emplace("mode", "ANY");
        // Gemini has no mode for one particular function, so a named choice is ANY narrowed to a
        // list of that one name.
        fcc.emplace("allowedFunctionNames", json::array{json::string(req.tool_choice.name)});
        break;
    }
    if (!fcc.empty()) {
      json::object tc;
      tc.emplace("functionCallingConfig", std::move(fcc));
      body.emplace("toolConfig", std::move(tc));
    }
  }
  return body;
}

// ---- Replies ----------------------------------------------------------------------------------

ir::FinishReason finish_reason_of(std::string_view word, bool has_call) {
  // A cut-off or blocked reply is reported as such even when it holds a call, because that call
  // may be incomplete.
  if (word == "MAX_TOKENS") return ir::FinishReason::Length;
  if (word == "SAFETY" || word == "RECITATION" || word == "BLOCKLIST" ||
      word == "PROHIBITED_CONTENT" || word == "SPII" || word == "IMAGE_SAFETY")
    return ir::FinishReason::ContentFilter;
  // Gemini has no word of its own for a stop at a call: "STOP" with a call means ToolCalls,
  // without one it means Stop.
  if (has_call) return ir::FinishReason::ToolCalls;
  return word == "STOP" ? ir::FinishReason::Stop : ir::FinishReason::Other;
}

// The reverse of finish_reason_of, with less detail: ToolCalls and StopSequence both become
// "STOP", and the blocking reasons all become "SAFETY". A Gemini client sees from the functionCall
// part that a call was made.
std::string_view finish_reason_word(ir::FinishReason reason) {
  switch (reason) {
    case ir::FinishReason::Length:
      return "MAX_TOKENS";
    case ir::FinishReason::ContentFilter:
      return "SAFETY";
    case ir::FinishReason::Other:
      return "OTHER";
    case ir::FinishReason::Stop:
    case ir::FinishReason::ToolCalls:
    case ir::FinishReason::StopSequence:
      break;
  }
  return "STOP";
}

// Gemini counts thoughts apart from the candidates' tokens, while ir counts them inside the
// output. With 100 candidate and 20 thought tokens, output is 120 and reasoning 20. Missing counts
// are 0.
ir::Usage read_usage(const json::value& usage) {
  auto n = [&](std::string_view key) { return ir::u64_of(usage, key).value_or(0); };
  ir::Usage u;
  u.input = add_sat(n("promptTokenCount"), n("toolUsePromptTokenCount"));
  u.reasoning = n("thoughtsTokenCount");
  u.output = add_sat(n("candidatesTokenCount"), u.reasoning);
  u.cached = n("cachedContentTokenCount");
  return u;
}

json::object write_usage(const ir::Usage& usage) {
  json::object o;
  o.emplace("promptTokenCount", usage.input);
  o.emplace("candidatesTokenCount",
            usage.output > usage.reasoning ? usage.output - usage.reasoning : 0);
  // Built from the full output, which already includes the thoughts, so they are not added a
  // second time.
  o.emplace("totalTokenCount", add_sat(usage.input, usage.output));
  if (usage.cached != 0) o.emplace("cachedContentTokenCount", usage.cached);
  if (usage.reasoning != 0) o.emplace("thoughtsTokenCount", usage.reasoning);
  return o;
}

// Writes one part of a reply, or gives nothing for empty text and for kinds a model's reply does
// not hold here, such as images and tool results. build_response skips those.
std::optional<json::object> write_part(const ir::Part& part) {
  if (const auto* t = part.as<ir::Part::Text>()) {
    if (t->text.empty()) return std::nullopt;
    return text_part(t->text);
  }
  if (const auto* th = part.as<ir::Part::Thinking>()) {
    json::object o = text_part(th->text);
    o.emplace("thought", true);
    return o;
  }
  if (const auto* call = part.as<ir::Part::ToolCall>()) {
    json::object o;
    o.emplace("functionCall", function_call(call->name, call->arguments));
    if (call->signature) o.emplace("thoughtSignature", *call->signature);
    return o;
  }
  return std::nullopt;
}

// parse_response's twin: reply_scan_test holds the two to the same verdicts and messages.
std::optional<json::object> scan_reply(std::string_view text, json::storage_ptr storage) {
  // Both spellings are listed because parse_response accepts either one.
  static constexpr std::string_view whole[] = {"error", "usageMetadata", "usage_metadata",
                                               "promptFeedback"};
  static constexpr std::string_view outline[] = {"candidates"};
  // Reading a function call remembers its thought signature for later requests.
  static constexpr std::string_view refuse[] = {"functionCall", "function_call"};
  return ir::scan_members(text, whole, outline, refuse, std::move(storage));
}

// Reads the first candidate of a whole reply. An error object, or a reply without candidates,
// becomes an error result; other gaps are filled with defaults. Signatures found on calls are
// remembered as a side effect, so that build_request can send them back.
common::Result<ir::Response> parse_response(const json::value& body) {
  if (const json::value* err = not_null(ir::member(body, "error"))) {
    auto message = ir::str_of(*err, "message");
    return common::err(message ? std::string(*message) : std::string("上游返回了错误"));
  }
  ir::Response resp;
  if (const json::value* u = get(body, "usageMetadata", "usage_metadata"); u && u->is_object())
    resp.usage = read_usage(*u);

  const auto candidates = ir::arr_of(body, "candidates");
  if (candidates.empty()) {
    // A blocked prompt has no candidates, and its reason, such as SAFETY, goes into the message.
    // The error code overload makes a missing path give a null pointer instead of an exception.
    boost::system::error_code ec;
    const json::value* reason = body.find_pointer("/promptFeedback/blockReason", ec);
    const bool named = reason != nullptr && reason->is_string();
    return common::err("Gemini 没有返回内容:" +
                       (named ? std::string(reason->get_string()) : std::string("没有候选结果")));
  }

  const json::value& first = candidates.front();
  bool has_call = false;
  // Used when the candidate has no content, so that the loop finds no parts and the finish reason
  // is still read.
  static const json::value empty;
  const json::value* content = ir::member(first, "content");
  for (const auto& p : ir::arr_of(content ? *content : empty, "parts")) {
    const auto signature = text_of(get(p, "thoughtSignature", "thought_signature"));
    if (auto text = ir::str_of(p, "text")) {
      if (is_true(ir::member(p, "thought")))
        resp.parts.push_back(ir::Part::Thinking{std::string(*text), std::nullopt});
      else if (!text->empty())
        resp.parts.push_back(ir::Part::Text{std::string(*text)});
      continue;
    }
    if (const json::value* fc = not_null(get(p, "functionCall", "function_call"))) {
      ir::Part::ToolCall call;
      if (auto id = ir::str_of(*fc, "id"))
        call.id = std::string(*id);
      else
        call.id = new_call_id();
      if (signature) {
        remember_signature(call.id, *signature);
        call.signature = std::string(*signature);
      }
      call.name = str_or_empty(*fc, "name");
      call.arguments = ir::args_text(ir::member(*fc, "args"));
      resp.parts.push_back(std::move(call));
      has_call = true;
    }
  }
  // A whole reply without a finish reason counts as ended normally; has_call then decides between
  // Stop and ToolCalls.
  resp.finish = finish_reason_of(ir::str_of(first, "finishReason").value_or("STOP"), has_call);
  resp.id = str_or_empty(body, "responseId");
  resp.model = str_or_empty(body, "modelVersion");
  return resp;
}

json::value build_response(const ir::Response& resp, std::string_view model) {
  json::array parts;
  for (const auto& p : resp.parts)
    if (auto o = write_part(p)) parts.push_back(std::move(*o));
  // A reply with nothing to show still gets one empty text part, so a client that reads the first
  // part finds it.
  if (parts.empty()) parts.push_back(text_part(""));

  json::object content;
  content.emplace("role", "model");
  content.emplace("parts", std::move(parts));
  json::object candidate;
  candidate.emplace("content", std::move(content));
  candidate.emplace("finishReason", finish_reason_word(resp.finish));
  candidate.emplace("index", 0);

  json::object out;
  out.emplace("candidates", json::array{std::move(candidate)});
  out.emplace("usageMetadata", write_usage(resp.usage));
  out.emplace("modelVersion", model);
  out.emplace("responseId", resp.id.empty() ? util::random_alnum(22) : resp.id);
  return out;
}

// ---- Streams ----------------------------------------------------------------------------------

std::vector<ir::Event> GeminiDecoder::feed(const sse::SseEvent& event) {
  // Turns one server-sent event into ir events in a fixed order: Start once, then the parts, then
  // Finish, then Usage. Blank data, "[DONE]" and data that is not JSON give no events.
  std::vector<ir::Event> out;
  const std::string_view text = util::trim(event.data);
  if (text.empty() || text == "[DONE]") return out;
  auto doc = ir::parse_json(text);
  if (!doc) return out;

  if (const json::value* err = not_null(ir::member(*doc, "error"))) {
    // Used unless the error carries a number that is an HTTP error status: 429 is passed on, while
    // 200, a negative number or a string leaves 502.
    std::uint16_t status = 502;
    if (const json::value* code = ir::member(*err, "code")) {
      std::optional<std::uint64_t> c;
      if (code->is_int64() && code->get_int64() >= 0)
        c = static_cast<std::uint64_t>(code->get_int64());
      if (code->is_uint64()) c = code->get_uint64();
      if (c) {
        const auto v = static_cast<std::uint16_t>(*c % 65536);
        if (v >= 400 && v <= 599) status = v;
      }
    }
    auto message = ir::str_of(*err, "message");
    out.emplace_back(ir::Event::Error{status, message ? std::string(*message) : "上游返回了错误"});
    // An error chunk gives the Error event alone; it neither starts the stream nor has its
    // candidates read.
    return out;
  }

  // Id and model are taken from the first chunk that parses and is not an error; later chunks do
  // not repeat Start.
  if (!started_) {
    started_ = true;
    out.emplace_back(ir::Event::Start{str_or_empty(*doc, "responseId"),
                                      str_or_empty(*doc, "modelVersion"), std::nullopt});
  }
  if (!doc->is_object()) return out;

  const auto candidates = ir::arr_of(*doc, "candidates");
  if (!candidates.empty()) {
    const json::value& first = candidates.front();
    static const json::value empty;
    const json::value* content = ir::member(first, "content");
    for (const auto& p : ir::arr_of(content ? *content : empty, "parts")) {
      const auto signature = text_of(get(p, "thoughtSignature", "thought_signature"));
      if (auto t = ir::str_of(p, "text")) {
        if (t->empty()) continue;
        if (is_true(ir::member(p, "thought")))
          out.emplace_back(ir::Event::Thinking{std::string(*t)});
        else
          out.emplace_back(ir::Event::Text{std::string(*t)});
        continue;
      }
      if (const json::value* fc = not_null(get(p, "functionCall", "function_call"))) {
        // Kept between chunks, because the finish reason may come in a later chunk than the call,
        // and finish_reason_of must still report ToolCalls.
        has_call_ = true;
        // Gemini does not number its calls. The counter runs through the whole stream, so calls
        // from different chunks have different indexes, and ToolArgs refers to its call by this
        // number.
        const std::uint32_t index = next_index_++;
        std::string id;
        if (auto given = ir::str_of(*fc, "id"))
          id = std::string(*given);
        else
          id = new_call_id();
        std::optional<std::string> sig;
        if (signature) {
          // Must come before id is moved into the event below.
          remember_signature(id, *signature);
          sig = std::string(*signature);
        }
        out.emplace_back(
            ir::Event::ToolCall{index, std::move(id), str_or_empty(*fc, "name"), std::move(sig)});
        // The call arrives with its arguments complete, so one ToolArgs event carries all of them.
        out.emplace_back(ir::Event::ToolArgs{index, ir::args_text(ir::member(*fc, "args"))});
      }
    }
    // Sent only when the chunk names a reason; unlike in parse_response, a chunk without one just
    // means that the stream goes on.
    if (auto word = ir::str_of(first, "finishReason"))
      out.emplace_back(ir::Event::Finish{finish_reason_of(*word, has_call_)});
  }

  if (const json::value* u = not_null(get(*doc, "usageMetadata", "usage_metadata"))) {
    const ir::Usage usage = u->is_object() ? read_usage(*u) : ir::Usage{};
    // Counts that are zero on both sides say nothing yet, so no event is sent for them.
    if (usage.input != 0 || usage.output != 0) out.emplace_back(ir::Event::Usage{usage});
  }
  return out;
}

// The response id is drawn once here, so that all chunks of a stream carry the same one.
GeminiEncoder::GeminiEncoder(std::string model)
    : model_(std::move(model)), response_id_(util::random_alnum(22)) {}

// Builds one complete Gemini reply object as an event without an event name. The finish word and
// usage are written only if passed, which finish() does for the closing chunk.
sse::SseOut GeminiEncoder::chunk(json::array parts, std::optional<std::string_view> finish_word,
                                 const ir::Usage* usage) const {
  json::object content;
  content.emplace("role", "model");
  content.emplace("parts", std::move(parts));
  json::object candidate;
  candidate.emplace("content", std::move(content));
  candidate.emplace("index", 0);
  if (finish_word) candidate.emplace("finishReason", *finish_word);
  json::object o;
  o.emplace("candidates", json::array{std::move(candidate)});
  o.emplace("modelVersion", model_);
  o.emplace("responseId", response_id_);
  if (usage != nullptr) o.emplace("usageMetadata", write_usage(*usage));
  return sse::SseOut{std::nullopt, common::json::write(o)};
}

// Writes the held calls in the order they began, then empties the list and its byte count
// together, so held_bytes_ keeps matching what is held.
json::array GeminiEncoder::flush_calls() {
  json::array parts;
  for (const auto& [index, call] : pending_) {
    json::object part;
    part.emplace("functionCall", function_call(call.name, call.arguments));
    if (call.signature) part.emplace("thoughtSignature", *call.signature);
    parts.push_back(std::move(part));
  }
  pending_.clear();
  held_bytes_ = 0;
  return parts;
}

// Text and thoughts go out at once. Calls are held, because a functionCall part has its arguments
// as one JSON value and a fragment of them cannot be written. Usage and the finish reason are only
// stored, so these events return an empty list.
std::vector<sse::SseOut> GeminiEncoder::encode(const ir::Event& event) {
  std::vector<sse::SseOut> out;
  auto text_chunk = [&](json::object part) {
    // Calls that began before this text are sent first, which keeps the order of the reply. By
    // then their arguments are taken to be complete.
    if (!pending_.empty()) out.push_back(chunk(flush_calls(), std::nullopt, nullptr));
    out.push_back(chunk(json::array{std::move(part)}, std::nullopt, nullptr));
  };
  if (const auto* t = event.as<ir::Event::Text>()) {
    text_chunk(text_part(t->text));
  } else if (const auto* th = event.as<ir::Event::Thinking>()) {
    json::object part = text_part(th->text);
    part.emplace("thought", true);
    text_chunk(std::move(part));
  } else if (const auto* call = event.as<ir::Event::ToolCall>()) {
    // The arguments start empty and grow with each ToolArgs event of the same index.
    pending_.emplace_back(call->index, PendingCall{call->name, "", call->signature});
    held_bytes_ += held_size(event);
  } else if (const auto* args = event.as<ir::Event::ToolArgs>()) {
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const auto& p) { return p.first == args->index; });
    // Fragments for an index that is not held are ignored.
    if (it != pending_.end()) {
      it->second.arguments += args->delta;
      held_bytes_ += args->delta.size();
    }
  } else if (const auto* u = event.as<ir::Event::Usage>()) {
    // Stored and not written, since usage may come several times, and also after Finish, as
    // GeminiDecoder sends it. finish() writes the result once.
    detail::keep_max(usage_, u->usage);
  } else if (const auto* f = event.as<ir::Event::Finish>()) {
    finish_reason_ = f->reason;
  }
  return out;
}

// Closes the stream with exactly one chunk: the calls still held, the finish word and the usage.
// It has to be called after the last event, or held calls never reach the client. Without a Finish
// event the word is "STOP"; without held calls the list of parts is empty.
std::vector<sse::SseOut> GeminiEncoder::finish() {
  std::vector<sse::SseOut> out;
  out.push_back(chunk(
      flush_calls(), finish_reason_word(finish_reason_.value_or(ir::FinishReason::Stop)), &usage_));
  return out;
}

}  // namespace dialect::gemini
