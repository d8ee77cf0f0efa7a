/*
 * Translates between Anthropic's Messages JSON and the engine's ir types, in both directions.
 * Request bodies are read by parse_request and replies by parse_response; going out, build_request
 * makes a JSON tree while write_request appends the text straight to a string, and build_response
 * makes the reply a client gets. The two request writers share the block makers, system_texts and
 * put_settings, and put the members in the same order, so a change to one usually needs the same
 * change in the other. Input that cannot be carried over is mostly dropped or noted in the
 * request's ignored list rather than refused.
 */
#include "dialect/anthropic.hpp"

#include "common/json.hpp"
#include "dialect/detail.hpp"
#include "ir/scan.hpp"
#include "util/random.hpp"

#include <boost/json/monotonic_resource.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace dialect::anthropic {

namespace json = boost::json;
using namespace std::string_view_literals;
using detail::add_sat;
using detail::join;
using detail::str_or_empty;
using detail::type_only;

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kDefaultMaxTokens = 8192;

// Counts too large for 32 bits are held at the maximum instead of wrapping: 5000000000 becomes
// 4294967295, where a plain cast would give 705032704.
std::optional<std::uint32_t> count_of(const json::value& body, std::string_view key) {
  auto n = ir::u64_of(body, key);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, kU32Max));
}

// The counts are unsigned, so a plain a - b with b the larger would wrap to a huge number.
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Accepts both forms of "system": a single string, or an array of blocks, each of whose non-empty
// "text" becomes an entry of its own. Elements without such text are skipped.
void read_system(const json::value* system, std::vector<std::string>& out) {
  if (system == nullptr) return;
  if (const auto* s = system->if_string()) {
    if (!s->empty()) out.emplace_back(*s);
    return;
  }
  if (const auto* a = system->if_array()) {
    for (const auto& e : *a) {
      auto text = ir::str_of(e, "text");
      if (text && !text->empty()) out.emplace_back(*text);
    }
  }
}

// Returns nothing for any type but the two below, which leaves the request without reasoning.
// "enabled" keeps the client's budget, if it gave one; "adaptive" has no budget to read, so it is
// carried as medium effort.
std::optional<ir::Reasoning> read_thinking(const json::value* thinking) {
  if (thinking == nullptr || !thinking->is_object()) return std::nullopt;
  const auto type = ir::str_of(*thinking, "type");
  if (type == "enabled") {
    ir::Reasoning r;
    r.budget = count_of(*thinking, "budget_tokens");
    return r;
  }
  if (type == "adaptive") {
    ir::Reasoning r;
    r.effort = "medium";
    return r;
  }
  return std::nullopt;
}

// A tool with no name is dropped silently. One with a name but no input_schema cannot become an
// ir::Tool, so its name goes to the ignored list and the request carries on without it.
void read_tools(const json::value& body, ir::Request& req) {
  for (const auto& t : ir::arr_of(body, "tools")) {
    const auto name = ir::str_of(t, "name");
    if (!name) continue;
    const json::value* schema = ir::member(t, "input_schema");
    if (schema == nullptr) {
      req.ignored.push_back("托管工具 " + std::string(*name));
      continue;
    }
    ir::Tool tool;
    tool.name = std::string(*name);
    tool.description = str_or_empty(t, "description");
    tool.parameters = *schema;
    req.tools.push_back(std::move(tool));
  }
}

// The choice is reset first, so "auto", an unknown type or a missing one leaves the default
// ToolChoice. Parallel calls are touched only when the flag is literally true; false, absent or
// not a boolean leaves the setting as it was.
void read_tool_choice(const json::value& choice, ir::Request& req) {
  req.tool_choice = {};
  const auto type = ir::str_of(choice, "type");
  if (type == "none") {
    req.tool_choice.kind = ir::ToolChoice::Kind::None;
  } else if (type == "any") {
    req.tool_choice.kind = ir::ToolChoice::Kind::Required;
  } else if (type == "tool") {
    if (auto name = ir::str_of(choice, "name")) {
      req.tool_choice.kind = ir::ToolChoice::Kind::Named;
      req.tool_choice.name = std::string(*name);
    } else {
      // A "tool" choice that names none still demands a call, so it becomes Required rather than
      // falling back to the default.
      req.tool_choice.kind = ir::ToolChoice::Kind::Required;
    }
  }
  const json::value* disable = ir::member(choice, "disable_parallel_tool_use");
  if (disable != nullptr && disable->is_bool() && disable->get_bool())
    req.parallel_tool_calls = false;
}

// ---- Writing ----
//
// A request's values are made in the storage the caller names (an arena that goes when the body is
// written, say), each object with room for its members.

json::object text_block(std::string_view text, const json::storage_ptr& sp = {}) {
  json::object o(sp);
  o.reserve(2);
  o.emplace("type", "text");
  o.emplace("text", text);
  return o;
}

json::object tool_use_block(const ir::Part::ToolCall& call, const json::storage_ptr& sp = {}) {
  json::object o(sp);
  o.reserve(4);
  o.emplace("type", "tool_use");
  // The id passes through clean_id here and in user_blocks alike. A non-empty id is rewritten the
  // same way both times ("call.1" to "call_1"), so a result still points at its call.
  o.emplace("id", clean_id(call.id));
  o.emplace("name", call.name);
  o.emplace("input", ir::args_value(call.arguments));
  return o;
}

// Content made of text alone, empty content included, becomes one plain string. As soon as another
// kind of part is present it becomes an array of text and image blocks, from which parts of other
// kinds, and images with neither data nor URL, are left out.
json::value tool_result_content(const std::vector<ir::Part>& content, const json::storage_ptr& sp) {
  const bool all_text = std::all_of(content.begin(), content.end(),
                                    [](const ir::Part& p) { return p.is<ir::Part::Text>(); });
  if (all_text) return json::string(ir::plain_text(content), sp);
  json::array blocks(sp);
  for (const auto& p : content) {
    if (const auto* t = p.as<ir::Part::Text>()) {
      blocks.push_back(text_block(t->text, sp));
    } else if (const auto* img = p.as<ir::Part::Image>()) {
      if (auto b = image_block(*img, sp)) blocks.push_back(std::move(*b));
    }
  }
  return blocks;
}

// Keeps the order of the parts but writes only text, signed thinking and tool calls. The result
// can be empty even when the message has parts, so callers must check for that before sending the
// message.
json::array assistant_blocks(const ir::Message& m, const json::storage_ptr& sp) {
  json::array blocks(sp);
  blocks.reserve(m.parts.size());
  for (const auto& p : m.parts) {
    if (const auto* t = p.as<ir::Part::Text>()) {
      if (!t->text.empty()) blocks.push_back(text_block(t->text, sp));
    } else if (const auto* th = p.as<ir::Part::Thinking>()) {
      // Anthropic accepts a thinking block back only with its signature, so unsigned thinking,
      // such as that of another provider's model, is left out.
      if (!th->signature) continue;
      json::object o(sp);
      o.reserve(3);
      o.emplace("type", "thinking");
      o.emplace("thinking", th->text);
      o.emplace("signature", *th->signature);
      blocks.push_back(std::move(o));
    } else if (const auto* call = p.as<ir::Part::ToolCall>()) {
      blocks.push_back(tool_use_block(*call, sp));
    }
  }
  return blocks;
}

// Goes over the parts twice so that tool results come before everything else: Anthropic wants them
// at the start of the user turn that answers a tool call. Parts in the order text, result, image
// are written as result, text, image. Like assistant_blocks, it may return an empty array.
json::array user_blocks(const ir::Message& m, const json::storage_ptr& sp) {
  json::array blocks(sp);
  blocks.reserve(m.parts.size());
  for (const auto& p : m.parts) {
    const auto* r = p.as<ir::Part::ToolResult>();
    if (r == nullptr) continue;
    json::object o(sp);
    o.reserve(4);
    o.emplace("type", "tool_result");
    o.emplace("tool_use_id", clean_id(r->tool_call_id));
    o.emplace("content", tool_result_content(r->content, sp));
    if (r->is_error) o.emplace("is_error", true);
    blocks.push_back(std::move(o));
  }
  for (const auto& p : m.parts) {
    if (const auto* t = p.as<ir::Part::Text>()) {
      if (!t->text.empty()) blocks.push_back(text_block(t->text, sp));
    } else if (const auto* img = p.as<ir::Part::Image>()) {
      if (auto b = image_block(*img, sp)) blocks.push_back(std::move(*b));
    }
  }
  return blocks;
}

// Thinking may be asked for only when every assistant turn with tool calls carries a signed
// thinking block: Anthropic refuses such turns otherwise.
bool thinking_allowed(const ir::Request& req) {
  for (const auto& m : req.messages) {
    if (m.role != ir::Role::Assistant) continue;
    bool has_call = false, has_signed = false;
    for (const auto& p : m.parts) {
      if (p.is<ir::Part::ToolCall>()) has_call = true;
      if (const auto* th = p.as<ir::Part::Thinking>(); th && th->signature) has_signed = true;
    }
    // Only turns with calls matter: unsigned thinking in a turn without calls does not rule
    // thinking out, since assistant_blocks simply drops it.
    if (has_call && !has_signed) return false;
  }
  return true;
}

// Returns null when the request needs no "tool_choice" member. Auto is what Anthropic assumes
// anyway, so it is written only when it has to carry the ban on parallel calls:
// {"type":"auto","disable_parallel_tool_use":true}.
json::value tool_choice_value(const ir::Request& req, const json::storage_ptr& sp) {
  const bool serial = req.parallel_tool_calls == false;
  json::object o(sp);
  switch (req.tool_choice.kind) {
    case ir::ToolChoice::Kind::Auto:
      if (!serial) return nullptr;
      o.emplace("type", "auto");
      break;
    case ir::ToolChoice::Kind::None:
      o.emplace("type", "none");
      break;
    case ir::ToolChoice::Kind::Required:
      o.emplace("type", "any");
      break;
    case ir::ToolChoice::Kind::Named:
      o.emplace("type", "tool");
      o.emplace("name", req.tool_choice.name);
      break;
  }
  if (serial) o.emplace("disable_parallel_tool_use", true);
  return o;
}

}  // namespace

// ---- Requests ---------------------------------------------------------------------------------

common::Result<ir::Request> parse_request(const json::value& body) {
  // The one check that fails the request. Members that are missing or of the wrong type further
  // down are passed over, leaving the field at its default or the item out.
  if (!body.is_object()) return common::err(std::string(kNotAnObject), 400);
  ir::Request req;
  req.model = str_or_empty(body, "model");
  if (const auto* s = ir::member(body, "stream"); s && s->is_bool()) req.stream = s->get_bool();
  req.max_tokens = count_of(body, "max_tokens");
  if (const auto* t = ir::member(body, "temperature")) req.temperature = ir::number_to_double(*t);
  if (const auto* t = ir::member(body, "top_p")) req.top_p = ir::number_to_double(*t);
  req.top_k = count_of(body, "top_k");
  if (const auto* meta = ir::member(body, "metadata")) {
    if (auto user = ir::str_of(*meta, "user_id")) req.user = std::string(*user);
  }
  for (const auto& s : ir::arr_of(body, "stop_sequences"))
    if (const auto* str = s.if_string()) req.stop.emplace_back(*str);
  read_system(ir::member(body, "system"), req.system);
  req.reasoning = read_thinking(ir::member(body, "thinking"));
  read_tools(body, req);
  if (const auto* choice = ir::member(body, "tool_choice")) read_tool_choice(*choice, req);

  std::vector<ir::Message> messages;
  for (const auto& m : ir::arr_of(body, "messages")) {
    ir::Message msg;
    // Any role but "assistant", a missing one included, is read as the user's.
    msg.role = ir::str_of(m, "role") == "assistant" ? ir::Role::Assistant : ir::Role::User;
    msg.parts = read_block(ir::member(m, "content"), req.ignored);
    messages.push_back(std::move(msg));
  }
  req.messages = merge_adjacent(std::move(messages));
  return req;
}

// Reads a message's content, or that of a tool result, in either form: a bare string gives one
// text part, an array one part for each block understood. A null pointer, or content of any other
// JSON type, gives no parts. What is dropped for its kind is described in notes, while empty texts
// and elements that are not objects go without a word.
std::vector<ir::Part> read_block(const json::value* content, std::vector<std::string>& notes) {
  std::vector<ir::Part> parts;
  if (content == nullptr) return parts;
  if (const auto* s = content->if_string()) {
    if (!s->empty()) parts.push_back(ir::Part::Text{std::string(*s)});
    return parts;
  }
  const auto* blocks = content->if_array();
  if (blocks == nullptr) return parts;
  for (const auto& b : *blocks) {
    if (!b.is_object()) continue;
    // A block without a string "type" is taken for text, so {"text":"hi"} still counts.
    const std::string_view type = ir::str_of(b, "type").value_or("text");
    if (type == "text") {
      auto text = ir::str_of(b, "text");
      if (text && !text->empty()) parts.push_back(ir::Part::Text{std::string(*text)});
    } else if (type == "image") {
      const json::value* source = ir::member(b, "source");
      const auto source_type = source ? ir::str_of(*source, "type") : std::nullopt;
      ir::Part::Image img;
      if (source_type == "base64") {
        if (auto mt = ir::str_of(*source, "media_type")) img.media_type = std::string(*mt);
        if (auto d = ir::str_of(*source, "data")) img.data = std::string(*d);
        parts.push_back(std::move(img));
      } else if (source_type == "url") {
        if (auto u = ir::str_of(*source, "url")) img.url = std::string(*u);
        parts.push_back(std::move(img));
      } else {
        // With no source of a known type there is nothing to fetch or decode, so the image is
        // noted and no part is added.
        notes.emplace_back("无法识别的图片");
      }
    } else if (type == "tool_use") {
      ir::Part::ToolCall call;
      call.id = str_or_empty(b, "id");
      call.name = str_or_empty(b, "name");
      call.arguments = ir::args_text(ir::member(b, "input"));
      parts.push_back(std::move(call));
    } else if (type == "thinking") {
      ir::Part::Thinking th;
      th.text = str_or_empty(b, "thinking");
      // An empty signature is kept as no signature at all, so that thinking_allowed and
      // assistant_blocks do not take the block for a signed one.
      if (auto sig = ir::str_of(b, "signature"); sig && !sig->empty())
        th.signature = std::string(*sig);
      parts.push_back(std::move(th));
    } else if (type == "tool_result") {
      ir::Part::ToolResult r;
      r.tool_call_id = str_or_empty(b, "tool_use_id");
      // A result's content has the same forms as a message's, so it is read by recursion; notes
      // from inside it land in the same list.
      r.content = read_block(ir::member(b, "content"), notes);
      const json::value* err = ir::member(b, "is_error");
      r.is_error = err != nullptr && err->is_bool() && err->get_bool();
      parts.push_back(std::move(r));
    } else {
      notes.push_back("内容块 " + std::string(type));
    }
  }
  return parts;
}

// Inline data wins over a URL when the image has both, and data without a media type is declared
// as image/png. With neither there is no block, and callers skip the image. The source is made in
// the same storage as the block, so moving it in does not copy the image data again.
std::optional<json::object> image_block(const ir::Part::Image& image, json::storage_ptr sp) {
  json::object source(sp);
  if (image.data) {
    source.emplace("type", "base64");
    source.emplace("media_type", image.media_type.value_or("image/png"));
    source.emplace("data", *image.data);
  } else if (image.url) {
    source.emplace("type", "url");
    source.emplace("url", *image.url);
  } else {
    return std::nullopt;
  }
  json::object block(std::move(sp));
  block.emplace("type", "image");
  block.emplace("source", std::move(source));
  return block;
}

// Maps an id onto letters, digits, "_" and "-", the characters Anthropic allows in a tool call id.
// The mapping depends on the id alone, which keeps a call and its result matched; only an empty id
// gets a made-up random one.
std::string clean_id(std::string_view id) {
  if (id.empty()) return "toolu_" + util::random_alnum(12);
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    const char c = id[i];
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
      out.push_back(ok ? c : '_');
      ++i;
      continue;
    }
    // One "_" for the whole character, whatever its length in UTF-8.
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    out.push_back('_');
    // The length comes from the lead byte alone, so a sequence cut short may claim more than is
    // left: a final E4 byte says 3 with 1 remaining. The minimum then lands i exactly on the end.
    i += std::min(len, id.size() - i);
  }
  return out;
}

json::value build_request(const ir::Request& req, const Target& target) {
  return build_request(req, target, new_body_storage());
}

namespace {

// The system texts the request sends: its own, then what its response format asks for.
std::vector<std::string> system_texts(const ir::Request& req) {
  // A copy, because the instruction for the response format is added below and the request must
  // stay as it is.
  std::vector<std::string> system = req.system;
  if (req.response_format) {
    // The body has no member for a response format, so the wish is put into words. Any kind other
    // than JsonObject sends its schema along.
    if (req.response_format->kind == ir::ResponseFormat::Kind::JsonObject) {
      system.emplace_back("Respond with a single valid JSON object and nothing else.");
    } else {
      system.push_back(
          "Respond with a single valid JSON value that conforms to this JSON Schema, and nothing "
          "else:\n" +
          common::json::write(req.response_format->schema));
    }
  }
  return system;
}

// The members after "system", in wire order: thinking or the sampling settings, stop sequences,
// tools and the tool choice, metadata.
void put_settings(json::object& body, const ir::Request& req, std::uint32_t max_tokens,
                  const json::storage_ptr& sp) {
  std::optional<std::uint32_t> budget;
  if (req.reasoning) budget = req.reasoning->budget_tokens();
  // Anthropic's smallest thinking budget is 1024 tokens, and the budget must stay below
  // max_tokens. Requiring max_tokens above 1024 keeps the clamped budget valid: with max_tokens
  // 1025 it is still 1024, and a budget of 10000 under max_tokens 8192 becomes 8191. If any
  // condition fails, the request goes out without thinking rather than being refused.
  if (budget && *budget >= 1024 && max_tokens > 1024 && thinking_allowed(req)) {
    json::object thinking(sp);
    thinking.emplace("type", "enabled");
    thinking.emplace("budget_tokens", std::min(*budget, max_tokens - 1));
    body.emplace("thinking", std::move(thinking));
  } else {
    // The sampling settings go out only without thinking, because Anthropic restricts them while
    // it is on.
    if (req.temperature) body.emplace("temperature", *req.temperature);
    if (req.top_p) body.emplace("top_p", *req.top_p);
    if (req.top_k) body.emplace("top_k", *req.top_k);
  }
  if (!req.stop.empty()) {
    json::array stop(sp);
    for (const auto& s : req.stop) stop.emplace_back(s);
    body.emplace("stop_sequences", std::move(stop));
  }
  // The tool choice sits inside this branch on purpose: a choice without any tools to choose from
  // is not sent.
  if (!req.tools.empty()) {
    json::array tools(sp);
    for (const auto& t : req.tools) {
      json::object tool(sp);
      tool.emplace("name", t.name);
      tool.emplace("description", t.description);
      const auto* params = t.parameters.if_object();
      // Anthropic requires a "type" in the input schema. Parameters that are not an object, or
      // lack that member, are replaced whole by {"type":"object","properties":{}}, which describes
      // a tool without declared arguments.
      if (params != nullptr && params->contains("type")) {
        tool.emplace("input_schema", t.parameters);
      } else {
        json::object schema = type_only("object", sp);
        schema.emplace("properties", json::object(sp));
        tool.emplace("input_schema", std::move(schema));
      }
      tools.push_back(std::move(tool));
    }
    body.emplace("tools", std::move(tools));
    json::value choice = tool_choice_value(req, sp);
    // Null is tool_choice_value's way of saying that the default applies.
    if (!choice.is_null()) body.emplace("tool_choice", std::move(choice));
  }
  if (req.user) {
    json::object meta(sp);
    meta.emplace("user_id", *req.user);
    body.emplace("metadata", std::move(meta));
  }
}

// A message's content blocks as build_request writes them; false (and nothing written) when it has
// none. A message of text alone, as most are, is written without making its blocks first.
bool write_blocks(const ir::Message& m, std::string& out, const json::storage_ptr& sp) {
  // Also true for a message with no parts, which then passes through the loop below without
  // writing and returns false.
  const bool text_only = std::all_of(m.parts.begin(), m.parts.end(),
                                     [](const ir::Part& p) { return p.is<ir::Part::Text>(); });
  if (!text_only) {
    // Mixed content takes the same block makers as build_request, so dropping and reordering parts
    // happens in one place for both writers.
    json::value blocks =
        m.role == ir::Role::Assistant ? assistant_blocks(m, sp) : user_blocks(m, sp);
    if (blocks.get_array().empty()) return false;
    common::json::write_to(out, blocks);
    return true;
  }
  bool any = false;
  for (const auto& p : m.parts) {
    const auto& text = p.as<ir::Part::Text>()->text;
    if (text.empty()) continue;
    // The first text written opens the array and later ones start with a comma, so skipped empty
    // texts leave no stray separator. Texts "a", "" and "b" give
    // [{"type":"text","text":"a"},{"type":"text","text":"b"}].
    out += any ? R"(,{"type":"text","text":)"sv : R"([{"type":"text","text":)"sv;
    common::json::append_string(out, text);
    out.push_back('}');
    any = true;
  }
  if (any) out.push_back(']');
  return any;
}

}  // namespace

json::value build_request(const ir::Request& req, const Target& target, json::storage_ptr sp) {
  const std::vector<std::string> system = system_texts(req);

  json::array messages(sp);
  // One more than the messages, for the lead that may be inserted below.
  messages.reserve(req.messages.size() + 1);
  for (const auto& m : req.messages) {
    json::array blocks =
        m.role == ir::Role::Assistant ? assistant_blocks(m, sp) : user_blocks(m, sp);
    // Anthropic refuses a turn with empty content, so a message whose parts were all dropped is
    // left out entirely.
    if (blocks.empty()) continue;
    json::object msg(sp);
    msg.reserve(2);
    msg.emplace("role", m.role == ir::Role::Assistant ? "assistant" : "user");
    msg.emplace("content", std::move(blocks));
    messages.push_back(std::move(msg));
  }
  // The conversation has to open with a user turn, so a minimal one is put before a leading
  // assistant turn. This is checked after the loop because leaving out an empty user message can
  // bring an assistant turn to the front.
  if (!messages.empty() && messages.front().at("role") == "assistant") {
    json::object lead(sp);
    lead.emplace("role", "user");
    lead.emplace("content", ".");
    messages.insert(messages.begin(), std::move(lead));
  }

  const std::uint32_t max_tokens = req.max_tokens.value_or(kDefaultMaxTokens);
  json::object body(sp);
  body.reserve(8);
  body.emplace("model", target.model);
  body.emplace("max_tokens", max_tokens);
  body.emplace("messages", std::move(messages));
  body.emplace("stream", req.stream);
  if (!system.empty()) body.emplace("system", join(system, "\n\n"));
  put_settings(body, req, max_tokens, sp);
  return body;
}

// Appends to out the body build_request would make, without making a tree for plain text. Whatever
// out already holds is kept: the positions remembered below are taken from its current size, not
// from zero.
void write_request(const ir::Request& req, const Target& target, std::string& out) {
  // The few values still made (blocks other than text, the settings after "system") live only
  // until they are written: an arena on this stack holds them.
  alignas(std::max_align_t) unsigned char scratch[4096];
  json::monotonic_resource arena(scratch, sizeof scratch);
  // The pointer does not own the arena, so every value made with it must be gone before the arena
  // is. Values declared further down are destroyed first, and nothing made here may be kept after
  // the return.
  const json::storage_ptr sp(&arena);

  // Room for the texts and what goes around them, made at once rather than in steps.
  std::size_t room = 256 + target.model.size();
  // Only an estimate: escaped characters, tools and images can take more, and the string then
  // grows as usual.
  for (const auto& t : req.system) room += t.size();
  for (const auto& m : req.messages) {
    room += 48;
    for (const auto& p : m.parts)
      if (const auto* t = p.as<ir::Part::Text>()) room += t->text.size() + 32;
  }
  out.reserve(out.size() + room);

  const std::uint32_t max_tokens = req.max_tokens.value_or(kDefaultMaxTokens);
  out += R"({"model":)"sv;
  common::json::append_string(out, target.model);
  out += R"(,"max_tokens":)"sv;
  common::json::append_uint(out, max_tokens);
  out += R"(,"messages":[)"sv;
  // Remembers where the first message starts, in case a user turn has to be inserted there
  // afterwards.
  const std::size_t list_at = out.size();
  bool first = true;
  bool assistant_first = false;
  for (const auto& m : req.messages) {
    // Taken before the comma, so that undoing an empty message removes its separator and its
    // opening as well.
    const std::size_t mark = out.size();
    const bool assistant = m.role == ir::Role::Assistant;
    if (!first) out.push_back(',');
    out += assistant ? R"({"role":"assistant","content":)"sv : R"({"role":"user","content":)"sv;
    if (!write_blocks(m, out, sp)) {
      out.resize(mark);
      continue;
    }
    out.push_back('}');
    // Records the role of the first message actually written, which need not be the first in the
    // request. This gives the same answer as build_request's look at the front of its finished
    // list.
    if (first) assistant_first = assistant;
    first = false;
  }
  // The inserted text ends in a comma, which is right because at least one message is known to
  // follow it.
  if (assistant_first) out.insert(list_at, R"({"role":"user","content":"."},)"sv);
  out += R"(],"stream":)"sv;
  out += req.stream ? "true"sv : "false"sv;
  if (!req.system.empty() || req.response_format) {
    out += R"(,"system":)"sv;
    // The common case of a single system text is written directly, without system_texts copying
    // the list first.
    if (req.system.size() == 1 && !req.response_format)
      common::json::append_string(out, req.system.front());
    else
      common::json::append_string(out, join(system_texts(req), "\n\n"));
  }
  json::object settings(sp);
  put_settings(settings, req, max_tokens, sp);
  // A Boost.JSON object is walked in the order its members were added, so the settings come out in
  // put_settings' order. Each can begin with a comma because "stream" always precedes them.
  for (const auto& kv : settings) {
    out.push_back(',');
    common::json::append_string(out, kv.key());
    out.push_back(':');
    common::json::write_to(out, kv.value());
  }
  out.push_back('}');
}

// ---- Replies ----------------------------------------------------------------------------------

ir::FinishReason stop_reason_of(std::string_view word) {
  // A word not listed here becomes Other instead of failing the reply.
  if (word == "end_turn") return ir::FinishReason::Stop;
  if (word == "max_tokens") return ir::FinishReason::Length;
  if (word == "tool_use") return ir::FinishReason::ToolCalls;
  if (word == "stop_sequence") return ir::FinishReason::StopSequence;
  if (word == "refusal") return ir::FinishReason::ContentFilter;
  return ir::FinishReason::Other;
}

// The reverse of stop_reason_of, except for Other: it has no word of its own and goes out as
// "end_turn", so an unknown reason does not survive a round trip.
std::string_view stop_reason_word(ir::FinishReason reason) {
  switch (reason) {
    case ir::FinishReason::Length:
      return "max_tokens";
    case ir::FinishReason::ToolCalls:
      return "tool_use";
    case ir::FinishReason::StopSequence:
      return "stop_sequence";
    case ir::FinishReason::ContentFilter:
      return "refusal";
    case ir::FinishReason::Stop:
    case ir::FinishReason::Other:
      break;
  }
  return "end_turn";
}

// Counts that are missing are taken as 0, so partial usage still gives a result.
ir::Usage read_usage(const json::value& usage) {
  return usage_of_counts(ir::u64_of(usage, "input_tokens").value_or(0),
                         ir::u64_of(usage, "cache_read_input_tokens").value_or(0),
                         ir::u64_of(usage, "cache_creation_input_tokens").value_or(0),
                         ir::u64_of(usage, "output_tokens").value_or(0));
}

// Anthropic counts cached tokens apart from input_tokens, whereas ir::Usage's input includes them.
// With input 10, cache read 100 and cache write 20, the input becomes 130, and the two cache
// counts are also kept separately so that write_usage can take them out again.
ir::Usage usage_of_counts(std::uint64_t input, std::uint64_t cache_read, std::uint64_t cache_write,
                          std::uint64_t output) {
  ir::Usage u;
  u.input = add_sat(add_sat(input, cache_read), cache_write);
  u.output = output;
  u.cached = cache_read;
  u.cache_write = cache_write;
  return u;
}

json::object write_usage(const ir::Usage& usage) {
  json::object o;
  // Undoes the sum made in usage_of_counts: 130 - 100 - 20 gives 10. Usage from elsewhere may
  // report more cached tokens than input, say 80 against 50, and then 0 is written instead of a
  // wrapped number.
  o.emplace("input_tokens", sub_floor(sub_floor(usage.input, usage.cached), usage.cache_write));
  o.emplace("output_tokens", usage.output);
  o.emplace("cache_creation_input_tokens", usage.cache_write);
  o.emplace("cache_read_input_tokens", usage.cached);
  return o;
}

// parse_response's twin: reply_scan_test holds the two to the same verdicts and messages.
std::optional<json::object> scan_reply(std::string_view text, json::storage_ptr storage) {
  static constexpr std::string_view whole[] = {"type", "error", "usage"};
  static constexpr std::string_view outline[] = {"content"};
  return ir::scan_members(text, whole, outline, {}, std::move(storage));
}

common::Result<ir::Response> parse_response(const json::value& body) {
  // An error body becomes a failure with the upstream's own message where it has one, and a fixed
  // sentence otherwise. It carries no status, since the body alone does not give one.
  if (ir::str_of(body, "type") == "error") {
    const json::value* err = ir::member(body, "error");
    auto message = err ? ir::str_of(*err, "message") : std::nullopt;
    return common::err(message ? std::string(*message) : std::string("上游返回了错误"));
  }
  ir::Response resp;
  for (const auto& b : ir::arr_of(body, "content")) {
    if (!b.is_object()) continue;
    // Blocks are read much as in read_block, but a reply has no list for notes, so kinds not
    // handled below are skipped silently.
    const std::string_view type = ir::str_of(b, "type").value_or("text");
    if (type == "text") {
      auto text = ir::str_of(b, "text");
      if (text && !text->empty()) resp.parts.push_back(ir::Part::Text{std::string(*text)});
    } else if (type == "thinking") {
      ir::Part::Thinking th;
      th.text = str_or_empty(b, "thinking");
      // build_response writes a missing signature as an empty string, and this check turns it back
      // into none.
      if (auto sig = ir::str_of(b, "signature"); sig && !sig->empty())
        th.signature = std::string(*sig);
      resp.parts.push_back(std::move(th));
    } else if (type == "tool_use") {
      ir::Part::ToolCall call;
      call.id = str_or_empty(b, "id");
      call.name = str_or_empty(b, "name");
      call.arguments = ir::args_text(ir::member(b, "input"));
      resp.parts.push_back(std::move(call));
    }
  }
  resp.id = str_or_empty(body, "id");
  resp.model = str_or_empty(body, "model");
  // Without a stop reason the finish keeps the default of ir::Response.
  if (auto word = ir::str_of(body, "stop_reason")) resp.finish = stop_reason_of(*word);
  if (const json::value* u = ir::member(body, "usage"); u && u->is_object())
    resp.usage = read_usage(*u);
  return resp;
}

// Writes a complete, non-streamed message for a client. The model name is the caller's, not the
// one in resp, so the client can be shown a different name from the one upstream reported.
json::value build_response(const ir::Response& resp, std::string_view model) {
  json::array content;
  for (const auto& p : resp.parts) {
    if (const auto* t = p.as<ir::Part::Text>()) {
      if (!t->text.empty()) content.push_back(text_block(t->text));
    } else if (const auto* th = p.as<ir::Part::Thinking>()) {
      json::object o;
      o.emplace("type", "thinking");
      o.emplace("thinking", th->text);
      // Unlike in assistant_blocks, thinking without a signature is kept: this goes to a client
      // that reads it, not to Anthropic, which would check it.
      o.emplace("signature", th->signature.value_or(""));
      content.push_back(std::move(o));
    } else if (const auto* call = p.as<ir::Part::ToolCall>()) {
      content.push_back(tool_use_block(*call));
    }
  }
  // A reply with nothing to show still gets one empty text block, so clients that read the first
  // block find one.
  if (content.empty()) content.push_back(text_block(""));

  json::object out;
  // An id is made up only when the reply brought none; otherwise upstream's id is passed on.
  out.emplace("id", resp.id.empty() ? "msg_" + util::random_alnum(24) : resp.id);
  out.emplace("type", "message");
  out.emplace("role", "assistant");
  out.emplace("model", model);
  out.emplace("content", std::move(content));
  out.emplace("stop_reason", stop_reason_word(resp.finish));
  out.emplace("stop_sequence", nullptr);
  out.emplace("usage", write_usage(resp.usage));
  return out;
}

}  // namespace dialect::anthropic
