/*
 * Pins down how Anthropic-style JSON maps to the neutral ir types and back, for requests, whole
 * replies and server-sent event streams. Most checks compare serialized text, so member order and
 * number format count as much as the values. Parsing tests go from JSON to ir, building tests from
 * ir to JSON, and a few go both ways to show what survives. The second request writer and the
 * second reply reader are held to the results of the document-based ones. Stream tests keep one
 * decoder or encoder across a sequence of calls, because block numbers, open blocks and held
 * events live in that object.
 */
#include "dialect/anthropic.hpp"

#include "common/json.hpp"
#include "dialect/dialect.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
namespace an = dialect::anthropic;
using ir::Part;
using ir::Role;

// The parse result is dereferenced without a check, so the text must be valid JSON. Rows that
// carry broken JSON go to read_response as plain text instead.
json::value js(std::string_view text) { return *ir::parse_json(text); }
std::string w(const json::value& v) { return common::json::write(v); }

// A refused body is recorded as a non-fatal failure that prints the body, and an empty request is
// returned. The caller's later expectations still run then, against default values.
ir::Request parse(std::string_view body) {
  auto r = an::parse_request(js(body));
  EXPECT_TRUE(r.ok()) << body;
  return r.ok() ? *r : ir::Request{};
}

std::string build(const ir::Request& req) { return w(an::build_request(req, {"up", false})); }

ir::Message msg(Role role, std::vector<Part> parts) { return ir::Message{role, std::move(parts)}; }

// An empty string passes, because find_first_not_of finds nothing in it. Callers assert the full
// length first, so a missing random part cannot slip through.
bool is_alnum_lower(std::string_view s) {
  return s.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
}

// ---- Requests ---------------------------------------------------------------------------------

TEST(AnthropicRequest, RefusesOnlyBodiesThatAreNotObjects) {
  // Valid JSON of another kind is still refused: an array, a string, null and a number. The fixed
  // message text is part of what is checked.
  for (const char* body : {"[]", "\"x\"", "null", "3"}) {
    auto r = an::parse_request(js(body));
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.message(), "请求体必须是 JSON 对象");
  }
  // No member is required. An empty object parses to an empty model name, no messages, no
  // streaming and the Auto tool choice.
  const ir::Request empty = parse("{}");
  EXPECT_EQ(empty.model, "");
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_FALSE(empty.stream);
  EXPECT_EQ(empty.tool_choice.kind, ir::ToolChoice::Kind::Auto);
}

TEST(AnthropicRequest, ReadsScalarsAndCounts) {
  // The values here are chosen to be out of range or of the wrong kind. Such a value is clamped,
  // truncated or skipped, and the request as a whole still parses.
  const ir::Request r = parse(R"({"model":"m","stream":true,"max_tokens":5000000000,"temperature":1,
      "top_p":0.5,"top_k":40.9,"metadata":{"user_id":"u"},"stop_sequences":["a",3,""],
      "system":[{"type":"text","text":"s1"},{"text":""},"x",{"text":"s2"}]})");
  EXPECT_EQ(r.model, "m");
  EXPECT_TRUE(r.stream);
  // 5000000000 does not fit in 32 bits, so it is clamped to the largest unsigned value,
  // 4294967295, and does not wrap around.
  EXPECT_EQ(r.max_tokens, 4294967295u);
  EXPECT_EQ(r.temperature, 1.0);
  EXPECT_EQ(r.top_p, 0.5);
  // A fractional count is cut off, not rounded: 40.9 becomes 40.
  EXPECT_EQ(r.top_k, 40u);
  EXPECT_EQ(r.user, "u");
  // Stop sequences and system blocks treat empty text differently. The number 3 is skipped but the
  // empty stop string is kept, while the empty system block and the bare string "x" both
  // disappear. The system block without a "type" still counts as text.
  EXPECT_EQ(r.stop, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(r.system, (std::vector<std::string>{"s1", "s2"}));
  // A negative count clamps to 0. The string "yes" for "stream" does not make the parse fail
  // either.
  EXPECT_EQ(parse(R"({"max_tokens":-3,"stream":"yes","system":""})").max_tokens, 0u);
  EXPECT_TRUE(parse(R"({"system":""})").system.empty());
  EXPECT_EQ(parse(R"({"system":"S"})").system, std::vector<std::string>{"S"});
}

TEST(AnthropicRequest, MergesMessagesAndReadsOtherRolesAsUser) {
  // Neighbouring messages of the same role become one. The empty assistant message has no parts
  // and is dropped before it can split the run, so "hi", "there", "sys" and "untyped" all land in
  // one user message. The "system" role and the missing role both read as user.
  const ir::Request r = parse(R"({"messages":[
      {"role":"user","content":"hi"},
      {"role":"user","content":[{"type":"text","text":"there"}]},
      {"role":"assistant","content":""},
      {"role":"system","content":"sys"},
      {"content":[{"text":"untyped"}]},
      {"role":"assistant","content":"ok"}]})");
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0], msg(Role::User, {Part::Text{"hi"}, Part::Text{"there"},
                                            Part::Text{"sys"}, Part::Text{"untyped"}}));
  EXPECT_EQ(r.messages[1], msg(Role::Assistant, {Part::Text{"ok"}}));
}

TEST(AnthropicRequest, ReadsBlocksAndNotesWhatItDrops) {
  // The input mixes supported blocks with ones that have no ir form. Dropped content is named in
  // r.ignored, so a caller can tell what was lost, and the rest of the message is kept.
  const ir::Request r = parse(R"({
    "tools":[{"type":"search","name":"lookup"},{"input_schema":{}},
             {"name":"f","input_schema":{"type":"object"}},{"name":"g","description":"d","input_schema":null}],
    "messages":[{"role":"user","content":[
      {"type":"video","data":"…"},
      {"type":"image","source":{"type":"file","file_id":"f"}},
      {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AA"}},
      {"type":"image","source":{"type":"url","url":"https://x/y.png"}},
      {"type":"tool_result","tool_use_id":"t1","is_error":true,
       "content":[{"type":"text","text":"r"},{"type":"doc"}]},
      {"type":"tool_result","tool_use_id":"t2","is_error":"true","content":"plain"}]},
     {"role":"assistant","content":[
      {"type":"thinking","thinking":"hm","signature":""},
      {"type":"thinking","thinking":"hm2","signature":"sg"},
      {"type":"tool_use","id":"t1","name":"f","input":{"a":1}},
      {"type":"tool_use","id":"t3","name":"g"}]}]})");
  // The tool with its own "type" is noted as a hosted tool. The entry that has a schema but no
  // name is dropped without a note, which is why four notes are expected and not five. The last
  // note comes from inside a tool result, so nested blocks report to the same list.
  EXPECT_EQ(r.ignored, (std::vector<std::string>{"托管工具 lookup", "内容块 video",
                                                 "无法识别的图片", "内容块 doc"}));
  ASSERT_EQ(r.tools.size(), 2u);
  EXPECT_EQ(r.tools[0].name, "f");
  EXPECT_EQ(r.tools[0].description, "");
  EXPECT_EQ(w(r.tools[0].parameters), R"({"type":"object"})");
  EXPECT_EQ(r.tools[1].description, "d");
  // An explicit null schema stays null in ir and is not replaced by an empty object here.
  EXPECT_TRUE(r.tools[1].parameters.is_null());

  ASSERT_EQ(r.messages.size(), 2u);
  // String content and a block list both end up as a list of parts. "is_error" counts when it is
  // the JSON value true; the string "true" in the second result reads as false.
  EXPECT_EQ(r.messages[0].parts,
            (std::vector<Part>{
                Part::Image{"image/jpeg", "AA", std::nullopt},
                Part::Image{std::nullopt, std::nullopt, "https://x/y.png"},
                Part::ToolResult{"t1", {Part::Text{"r"}}, std::nullopt, true},
                Part::ToolResult{"t2", {Part::Text{"plain"}}, std::nullopt, false},
            }));
  // An empty signature is read as no signature, which matters later because unsigned thinking is
  // not sent back upstream. Tool input is kept as serialized text, and a missing input becomes
  // "{}" so that the arguments are still valid JSON.
  EXPECT_EQ(r.messages[1].parts, (std::vector<Part>{
                                     Part::Thinking{"hm", std::nullopt},
                                     Part::Thinking{"hm2", "sg"},
                                     Part::ToolCall{"t1", "f", R"({"a":1})", std::nullopt},
                                     Part::ToolCall{"t3", "g", "{}", std::nullopt},
                                 }));
}

TEST(AnthropicRequest, ReadsToolChoiceAndThinking) {
  using K = ir::ToolChoice::Kind;
  // Each row holds the raw JSON of "tool_choice" and the three values expected from it. The wire
  // flag is negative and the ir flag positive, so disabling parallel use gives false. A flag of
  // false gives nullopt, not true, since it asks for nothing beyond the default. A "tool" choice
  // without a name falls back to Required, and an unknown type or a bare string to Auto.
  struct Case {
    const char* choice;
    K kind;
    const char* name;
    std::optional<bool> parallel;
  } cases[] = {
      {R"("auto")", K::Auto, "", std::nullopt},
      {R"({})", K::Auto, "", std::nullopt},
      {R"({"type":"none"})", K::None, "", std::nullopt},
      {R"({"type":"any","disable_parallel_tool_use":true})", K::Required, "", false},
      {R"({"type":"tool","name":"f","disable_parallel_tool_use":false})", K::Named, "f",
       std::nullopt},
      {R"({"type":"tool"})", K::Required, "", std::nullopt},
      {R"({"type":"auto","disable_parallel_tool_use":true})", K::Auto, "", false},
      {R"({"type":"other"})", K::Auto, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const ir::Request r = parse(std::string(R"({"tool_choice":)") + c.choice + "}");
    EXPECT_EQ(r.tool_choice.kind, c.kind) << c.choice;
    EXPECT_EQ(r.tool_choice.name, c.name) << c.choice;
    EXPECT_EQ(r.parallel_tool_calls, c.parallel) << c.choice;
  }

  // Reasoning holds an effort word and a token budget. An explicit budget is stored as the number,
  // with no effort word made up for it.
  EXPECT_EQ(parse(R"({"thinking":{"type":"enabled","budget_tokens":2048}})").reasoning,
            (ir::Reasoning{std::nullopt, 2048u}));
  // "enabled" without a budget gives a Reasoning object with both fields empty. That is not the
  // same as "disabled", which gives no object at all.
  EXPECT_EQ(parse(R"({"thinking":{"type":"enabled"}})").reasoning, ir::Reasoning{});
  // "adaptive" maps to the effort "medium", and the budget of 5 sent along with it is ignored.
  EXPECT_EQ(parse(R"({"thinking":{"type":"adaptive","budget_tokens":5}})").reasoning,
            (ir::Reasoning{"medium", std::nullopt}));
  EXPECT_EQ(parse(R"({"thinking":{"type":"disabled"}})").reasoning, std::nullopt);
}

TEST(AnthropicRequest, WritesTheBodyInWireOrder) {
  // max_tokens and reasoning are left unset on purpose. The expected body therefore shows the
  // default of 8192 for the first, and sampling settings that no thinking block has pushed out.
  ir::Request req;
  req.system = {"S1", "S2"};
  req.messages = {msg(Role::User, {Part::Text{"hi"}})};
  req.temperature = 0.5;
  req.top_p = 1.0;
  req.top_k = 3;
  req.stop = {"x"};
  // The second schema lacks a "type". The expected text shows "type":"object" put in front of its
  // own members, while the first schema goes through unchanged.
  req.tools = {ir::Tool{"f", "", js(R"({"type":"object","properties":{"a":{}}})")},
               ir::Tool{"g", "d", js(R"({"properties":{}})")}};
  req.tool_choice = {ir::ToolChoice::Kind::Named, "f"};
  // The ir flag is turned around on the wire: false here is written as
  // "disable_parallel_tool_use":true inside the tool choice.
  req.parallel_tool_calls = false;
  // An empty user name is still a set value, so "metadata" is written with an empty "user_id" and
  // not left out.
  req.user = "";
  req.stream = true;
  // The comparison is on the whole text, so a change in member order fails here even if the JSON
  // means the same. The two system texts are joined by a blank line.
  EXPECT_EQ(
      build(req),
      R"({"model":"up","max_tokens":8192,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
      R"("stream":true,"system":"S1\n\nS2","temperature":0.5,"top_p":1.0,"top_k":3,"stop_sequences":["x"],)"
      R"("tools":[{"name":"f","description":"","input_schema":{"type":"object","properties":{"a":{}}}},)"
      R"({"name":"g","description":"d","input_schema":{"type":"object","properties":{}}}],)"
      R"("tool_choice":{"type":"tool","name":"f","disable_parallel_tool_use":true},"metadata":{"user_id":""}})");
}

TEST(AnthropicRequest, WritesToolChoiceByTable) {
  using K = ir::ToolChoice::Kind;
  // Auto is the default and needs no member, so it is written when the flag false has to be
  // carried and omitted otherwise. A flag of true adds nothing for Required, since
  // "disable_parallel_tool_use" appears in the expected texts just for false.
  struct Case {
    K kind;
    std::optional<bool> parallel;
    const char* want;  // nullptr: no "tool_choice"
  } cases[] = {
      {K::Auto, std::nullopt, nullptr},
      {K::Auto, true, nullptr},
      {K::Auto, false, R"({"type":"auto","disable_parallel_tool_use":true})"},
      {K::None, std::nullopt, R"({"type":"none"})"},
      {K::None, false, R"({"type":"none","disable_parallel_tool_use":true})"},
      {K::Required, true, R"({"type":"any"})"},
      {K::Required, false, R"({"type":"any","disable_parallel_tool_use":true})"},
      {K::Named, std::nullopt, R"({"type":"tool","name":"n"})"},
  };
  for (const auto& c : cases) {
    ir::Request req;
    // Each row needs at least one tool, because the choice is left out for an empty tool list and
    // the rows that expect text would then fail.
    req.tools = {ir::Tool{"n", "", js("{}")}};
    req.tool_choice = {c.kind, c.kind == K::Named ? "n" : ""};
    req.parallel_tool_calls = c.parallel;
    const json::value body = an::build_request(req, {"up", false});
    // if_contains gives a null pointer for a missing member, which lets the rows without an
    // expected choice be told apart from rows with a wrong one.
    const json::value* choice = body.get_object().if_contains("tool_choice");
    if (c.want == nullptr)
      EXPECT_EQ(choice, nullptr);
    else
      EXPECT_EQ(choice ? w(*choice) : "", c.want);
  }
  // Without tools there is never a tool choice.
  ir::Request bare;
  bare.tool_choice = {K::Required, ""};
  EXPECT_FALSE(an::build_request(bare, {"up", false}).get_object().contains("tool_choice"));
  // {"type":"tool"} without a name reads as Required and goes back as {"type":"any"}.
  ir::Request back = parse(
      R"({"tools":[{"name":"f","input_schema":{"type":"object"}}],"tool_choice":{"type":"tool"}})");
  EXPECT_EQ(w(an::build_request(back, {"up", false}).at("tool_choice")), R"({"type":"any"})");
}

TEST(AnthropicRequest, ThinkingBudgetAndSamplingSettings) {
  // Temperature is set in each request built here, so its absence from the body shows that
  // thinking was written and took the sampling setting out.
  auto with = [](std::optional<ir::Reasoning> r, std::optional<std::uint32_t> max_tokens) {
    ir::Request req;
    req.messages = {msg(Role::User, {Part::Text{"q"}})};
    req.reasoning = std::move(r);
    req.max_tokens = max_tokens;
    req.temperature = 0.7;
    return an::build_request(req, {"up", false});
  };
  // The budget has to stay below max_tokens. "high" asks for more than 2000 allows, so it is cut
  // to 2000 - 1 = 1999.
  json::value high = with(ir::Reasoning{"high", std::nullopt}, 2000);
  EXPECT_EQ(w(high.at("thinking")), R"({"type":"enabled","budget_tokens":1999})");
  EXPECT_FALSE(high.get_object().contains("temperature"));

  // With max_tokens unset the default of 8192 applies, and 1500 fits below it unchanged. The limit
  // is not raised or lowered to suit the budget.
  json::value small = with(ir::Reasoning{std::nullopt, 1500u}, std::nullopt);
  EXPECT_EQ(w(small.at("thinking")), R"({"type":"enabled","budget_tokens":1500})");
  EXPECT_EQ(small.at("max_tokens"), 8192);

  // None of these pairs leads to a thinking block. "high" with a limit of 1024 would be cut to
  // 1023, under the API's minimum budget of 1024, and the explicit 1023 fails the same bound.
  // "none", "minimal" and an empty Reasoning ask for no budget. In these cases temperature has to
  // survive.
  for (auto [r, max] :
       {std::pair{ir::Reasoning{"high", std::nullopt}, 1024u},
        std::pair{ir::Reasoning{"none", std::nullopt}, 4000u},
        std::pair{ir::Reasoning{"minimal", std::nullopt}, 4000u}, std::pair{ir::Reasoning{}, 4000u},
        std::pair{ir::Reasoning{std::nullopt, 1023u}, 4000u}}) {
    json::value b = with(r, max);
    EXPECT_FALSE(b.get_object().contains("thinking")) << w(b);
    EXPECT_EQ(b.at("temperature"), 0.7);
  }

  // Thinking from an "enabled" block without a budget writes no thinking but keeps temperature.
  ir::Request enabled = parse(R"({"thinking":{"type":"enabled"},"temperature":0.2,"max_tokens":5000,
      "messages":[{"role":"user","content":"q"}]})");
  json::value eb = an::build_request(enabled, {"up", false});
  EXPECT_FALSE(eb.get_object().contains("thinking"));
  EXPECT_EQ(eb.at("temperature"), 0.2);
}

// A signed and an unsigned assistant turn sit in one conversation, both with tool calls. One tool
// turn without signed thinking is enough to leave the top-level "thinking" member out, even though
// the reasoning setting asks for it and max_tokens leaves plenty of room.
TEST(AnthropicRequest, AnUnsignedToolTurnTurnsThinkingOffForTheWholeRequest) {
  ir::Request req;
  req.reasoning = ir::Reasoning{"high", std::nullopt};
  req.max_tokens = 30000;
  req.messages = {
      msg(Role::User, {Part::Text{"q"}}),
      msg(Role::Assistant,
          {Part::Thinking{"t", "sig"}, Part::ToolCall{"a", "f", "{}", std::nullopt}}),
      msg(Role::User, {Part::ToolResult{"a", {Part::Text{"1"}}, std::nullopt, false}}),
      msg(Role::Assistant,
          {Part::Thinking{"unsigned", std::nullopt}, Part::ToolCall{"b", "f", "{}", std::nullopt}}),
      msg(Role::User, {Part::ToolResult{"b", {Part::Text{"2"}}, std::nullopt, false}}),
  };
  json::value body = an::build_request(req, {"up", false});
  EXPECT_FALSE(body.get_object().contains("thinking"));
  // The unsigned thinking block is not sent; the signed one is.
  EXPECT_EQ(
      w(body.at("messages").at(1).at("content")),
      R"([{"type":"thinking","thinking":"t","signature":"sig"},{"type":"tool_use","id":"a","name":"f","input":{}}])");
  // Index 3 is the second assistant turn. Its tool call is still sent, so the tool result that
  // follows keeps its partner.
  EXPECT_EQ(w(body.at("messages").at(3).at("content")),
            R"([{"type":"tool_use","id":"b","name":"f","input":{}}])");

  // Signing that one block is the sole change, and thinking comes back. "high" then gives its full
  // 16384, since 30000 leaves room for it; with a limit of 2000 the same word was cut to 1999.
  req.messages[3].parts[0] = Part::Thinking{"signed", "s2"};
  EXPECT_EQ(w(an::build_request(req, {"up", false}).at("thinking")),
            R"({"type":"enabled","budget_tokens":16384})");
}

TEST(AnthropicRequest, WritesMessagesAndBlocks) {
  // The conversation starts with an assistant turn and mixes in parts that have no valid place:
  // empty text, an image from the assistant, an image with no data and no address, thinking in a
  // user turn, and a last turn with nothing but unsigned thinking. All of these should be missing
  // from the output.
  ir::Request req;
  req.messages = {
      msg(Role::Assistant,
          {Part::Text{""}, Part::Text{"first"}, Part::Image{std::nullopt, "AA", std::nullopt},
           Part::ToolCall{"call:1/x", "f", "", std::nullopt}}),
      msg(Role::User,
          {Part::Text{"see"},
           Part::ToolResult{"call:1/x", {Part::Text{"a"}, Part::Text{"b"}}, std::nullopt, true},
           Part::ToolResult{"r2",
                            {Part::Text{"a"}, Part::Image{std::nullopt, "AA", std::nullopt}},
                            std::nullopt,
                            false},
           Part::ToolResult{"r3", {}, std::nullopt, false},
           Part::Image{std::nullopt, std::nullopt, std::nullopt},
           Part::Image{"image/gif", "BB", "https://u"},
           Part::Image{std::nullopt, std::nullopt, "https://v"}, Part::Thinking{"x", "y"}}),
      msg(Role::Assistant, {Part::Thinking{"dropped", std::nullopt}}),
  };
  // A user message "." is put first so that the conversation does not open with the assistant.
  // Tool results move ahead of "see", although the text came earlier in the parts. The call id is
  // cleaned the same way in the call and in its result, so both read call_1_x and still match.
  // Text-only results are joined with a newline into one string, while the one with an image
  // becomes a block list. Inline data wins over an address, and a missing media type is written as
  // image/png.
  EXPECT_EQ(w(an::build_request(req, {"up", false}).at("messages")),
            R"([{"role":"user","content":"."},)"
            R"({"role":"assistant","content":[{"type":"text","text":"first"},)"
            R"({"type":"tool_use","id":"call_1_x","name":"f","input":{}}]},)"
            R"({"role":"user","content":[)"
            R"({"type":"tool_result","tool_use_id":"call_1_x","content":"a\nb","is_error":true},)"
            R"({"type":"tool_result","tool_use_id":"r2","content":[{"type":"text","text":"a"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}]},)"
            R"({"type":"tool_result","tool_use_id":"r3","content":""},)"
            R"({"type":"text","text":"see"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":"BB"}},)"
            R"({"type":"image","source":{"type":"url","url":"https://v"}}]}])");
}

// The body written straight as text is byte for byte the built body written out.
TEST(AnthropicRequest, WrittenAsBuilt) {
  // Starts from one user message whose text has quotes, a newline, a tab and non-ASCII characters,
  // so most cases test string escaping as well as their own setting. A case may replace the
  // messages altogether.
  auto with = [](auto change) {
    ir::Request r;
    r.messages = {msg(Role::User, {Part::Text{"hello \"there\"\n\ttab 中文"}})};
    change(r);
    return r;
  };
  // These cases cover the branches where two separate writers could drift apart: default values,
  // joined system texts, the JSON instruction, dropped messages and blocks, the inserted first
  // user turn, thinking that removes temperature, and tools without a schema. A new branch in the
  // builder needs a case here to keep the two in step.
  const std::vector<ir::Request> cases = {
      ir::Request{},
      with([](ir::Request&) {}),
      with([](ir::Request& r) {
        r.stream = true;
        r.max_tokens = 77;
        r.system = {"be brief"};
      }),
      with([](ir::Request& r) {
        // The empty text in the middle tests how the separator is handled when one of the joined
        // texts contributes nothing.
        r.system = {"one", "", "three"};
      }),
      with([](ir::Request& r) {
        r.system = {"S"};
        r.response_format = ir::ResponseFormat{ir::ResponseFormat::Kind::JsonObject, "", nullptr};
      }),
      with([](ir::Request& r) {
        r.response_format = ir::ResponseFormat{ir::ResponseFormat::Kind::JsonSchema, "n",
                                               js(R"({"type":"object","required":["a"]})")};
      }),
      // Text-only messages among others, empty ones left out, an assistant turn first.
      with([](ir::Request& r) {
        r.messages = {
            msg(Role::Assistant, {Part::Text{""}, Part::Text{"lead"}, Part::Text{"two"}}),
            msg(Role::User, {Part::Text{""}}),
            msg(Role::User,
                {Part::Text{"q"}, Part::ToolResult{"r1", {Part::Text{"a"}}, std::nullopt, true},
                 Part::Image{"image/gif", "BB", std::nullopt}}),
            msg(Role::Assistant, {Part::Thinking{"t", "sig"}, Part::Text{"a"},
                                  Part::ToolCall{"c:1", "f", R"({"x":1})", std::nullopt}}),
            msg(Role::Assistant, {Part::Thinking{"unsigned", std::nullopt}}),
            msg(Role::User, {}),
        };
      }),
      // The first message written is an assistant turn only after an empty user turn is left out.
      with([](ir::Request& r) {
        r.messages = {msg(Role::User, {Part::Text{""}}), msg(Role::Assistant, {Part::Text{"x"}})};
      }),
      with([](ir::Request& r) {
        // Unsigned thinking is left out and nothing else is in the turn, so the request has a
        // message but none that can be written as it stands.
        r.messages = {msg(Role::Assistant, {Part::Thinking{"no", std::nullopt}})};
      }),
      with([](ir::Request& r) {
        r.temperature = 0.5;
        r.top_p = 1.0;
        r.top_k = 40;
        // A control character has to be escaped in JSON, so both writers must use the same form of
        // escape for it.
        r.stop = {"END", "\u0001"};
        r.user = "u-1";
      }),
      with([](ir::Request& r) {
        // Thinking is switched on here, which affects two places: the budget is written and the
        // temperature set below must not be.
        r.reasoning = ir::Reasoning{"high", std::nullopt};
        r.max_tokens = 30000;
        r.temperature = 0.2;
      }),
      with([](ir::Request& r) {
        r.tools = {ir::Tool{"f", "does f", js(R"({"type":"object","properties":{}})")},
                   ir::Tool{"g", "", nullptr}};
        r.tool_choice = ir::ToolChoice{ir::ToolChoice::Kind::Named, "f"};
        r.parallel_tool_calls = false;
      }),
  };
  for (const auto& req : cases) {
    // The quotes in the model name check that it is escaped like any other string and not pasted
    // in raw.
    const std::string built = w(an::build_request(req, {"up \"model\"", false}));
    // The buffer starts with text in it. write_request has to append and leave what is already
    // there alone, so the result must be the prefix followed by the built body.
    std::string written = "prefix";
    an::write_request(req, {"up \"model\"", false}, written);
    EXPECT_EQ(written, "prefix" + built);
  }
}

TEST(AnthropicRequest, AppendsTheJsonInstructionToTheSystemText) {
  ir::Request req;
  // An existing system text comes first and the instruction follows after a blank line. Below,
  // with no system text, the instruction stands alone without a leading separator.
  req.system = {"S"};
  req.response_format = ir::ResponseFormat{ir::ResponseFormat::Kind::JsonObject, "", nullptr};
  EXPECT_EQ(an::build_request(req, {"up", false}).at("system"),
            "S\n\nRespond with a single valid JSON object and nothing else.");
  req.system.clear();
  // The space after the comma in this schema is intentional. The expected text has none, which
  // shows that the schema is serialized again into the instruction and not copied from its source.
  // The schema name "n" does not appear in the instruction.
  req.response_format = ir::ResponseFormat{ir::ResponseFormat::Kind::JsonSchema, "n",
                                           js(R"({"type":"object", "required":["a"]})")};
  EXPECT_EQ(an::build_request(req, {"up", false}).at("system"),
            "Respond with a single valid JSON value that conforms to this JSON Schema, and nothing "
            "else:\n{\"type\":\"object\",\"required\":[\"a\"]}");
}

// Length is counted in characters and not in bytes: "é" takes two bytes in UTF-8 and the emoji
// four, yet each becomes a single underscore. Letters, digits, "-" and "_" stay as they are, so an
// id that is already valid comes back unchanged. An empty id gets "toolu_" and 12 random
// characters, 18 in all.
TEST(AnthropicRequest, CleanIdKeepsLengthAndMakesIdsOnlyForEmptyOnes) {
  EXPECT_EQ(an::clean_id("call:1/x"), "call_1_x");
  EXPECT_EQ(an::clean_id("é"), "_");
  EXPECT_EQ(an::clean_id("a😀b-_Z9"), "a_b-_Z9");
  EXPECT_EQ(an::clean_id("toolu_01ABC"), "toolu_01ABC");
  const std::string made = an::clean_id("");
  ASSERT_EQ(made.size(), 18u);
  EXPECT_EQ(made.substr(0, 6), "toolu_");
  EXPECT_TRUE(is_alnum_lower(made.substr(6)));
}

// ---- Replies ----------------------------------------------------------------------------------

TEST(AnthropicResponse, ErrorObjectsBecomeErrorTexts) {
  // A missing error message is replaced by a fixed text, but one that is present and empty is
  // passed on as empty. The fallback depends on the member being there, not on its length.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", "busy"},
      {R"({"type":"error"})", "上游返回了错误"},
      {R"({"type":"error","error":{"message":""}})", ""},
  };
  for (const auto& c : cases) {
    auto r = an::parse_response(js(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.message(), c.message);
  }
}

TEST(AnthropicResponse, ReadsContentStopReasonAndUsage) {
  // The content list mixes usable blocks with ones to skip. Empty text, the server tool block and
  // the number 5 vanish, while a thinking block with no fields is still kept as an empty one. The
  // stop reason is a word outside the known list.
  auto r = an::parse_response(js(R"({"id":"msg_1","model":"claude","stop_reason":"paused",
      "content":[{"type":"text","text":""},{"type":"thinking"},{"text":"untyped"},
                 {"type":"tool_use","id":"t","name":"f"},{"type":"server_tool_use"},5],
      "usage":{"input_tokens":10,"cache_read_input_tokens":90,"cache_creation_input_tokens":5,"output_tokens":7}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, "msg_1");
  EXPECT_EQ(r->model, "claude");
  EXPECT_EQ(r->finish, ir::FinishReason::Other);
  EXPECT_EQ(r->parts, (std::vector<Part>{Part::Thinking{"", std::nullopt}, Part::Text{"untyped"},
                                         Part::ToolCall{"t", "f", "{}", std::nullopt}}));
  // ir counts cached tokens as part of the input, while the wire format lists them apart. Reading
  // adds them up, 10 + 90 + 5 = 105, and write_usage takes them off again, 105 - 90 - 5 = 10, so
  // the original numbers come back.
  EXPECT_EQ(r->usage, (ir::Usage{105, 7, 90, 0, 5}));
  EXPECT_EQ(
      w(an::write_usage(r->usage)),
      R"({"input_tokens":10,"output_tokens":7,"cache_creation_input_tokens":5,"cache_read_input_tokens":90})");
  EXPECT_EQ(an::stop_reason_word(r->finish), "end_turn");

  // A null stop reason reads as a normal Stop, unlike an unknown word, which reads as Other. Empty
  // text leaves no part behind.
  auto null_stop =
      an::parse_response(js(R"({"stop_reason":null,"content":[{"type":"text","text":""}]})"));
  EXPECT_EQ(null_stop->finish, ir::FinishReason::Stop);
  EXPECT_TRUE(null_stop->parts.empty());
  // A body that is not an object gives a reply without parts and not an error. parse_request
  // refuses the same kind of input.
  EXPECT_EQ(an::parse_response(js("[1]"))->parts.size(), 0u);

  // More cached tokens than input tokens would make the difference negative, 50 - 80. The result
  // stops at 0, where an unsigned subtraction would have wrapped to a huge number.
  EXPECT_EQ(
      w(an::write_usage(ir::Usage{50, 0, 80, 0, 0})),
      R"({"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":80})");
}

// Read straight from the text, a reply gives what its document gives, or nothing where only the
// document will do.
TEST(AnthropicResponse, ReadStraightFromTheTextAsFromTheDocument) {
  // A row with read set to true must give the same reply both ways; false means the direct reader
  // has to decline. Repeated names follow the document's rule that the last one wins, so
  // "type":"error" followed by "type":"message" is no error. Members nested in an unrelated
  // object, such as "extra", must not leak into the block around them. Thinking, tool calls, a
  // lone surrogate, trailing characters and cut-off text all make the reader decline.
  struct Case {
    std::string body;
    bool read;  // whether the text is read straight
  } cases[] = {
      {R"({"id":"msg_1","type":"message","role":"assistant","model":"claude","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":7}})",
       true},
      // Members in any order, blocks without a type or with one to skip, text in several blocks.
      {R"( {"usage":{"output_tokens":7,"cache_creation_input_tokens":5,"input_tokens":10,"cache_read_input_tokens":90},
          "content":[{"text":"untyped"},{"type":"server_tool_use","text":"no"},{"type":"text","text":""},5,[{"type":"thinking"}],
                     {"type":"text","text":"a","extra":{"type":"thinking","text":"deep"}},{"text":"b","type":"text"}],
          "stop_reason":"paused","model":"m","id":"i"} )",
       true},
      // A repeated name keeps its last value, whatever its kind.
      {R"({"id":"a","id":5,"model":"m","model":"n","type":"error","type":"message","stop_reason":"max_tokens","stop_reason":null,
          "content":[{"type":"text","text":"first"}],"content":[{"type":5,"text":"x","text":"y"},{"type":"text","text":"z","text":{}}],
          "usage":{"input_tokens":1},"usage":{"input_tokens":2,"input_tokens":"3","output_tokens":4,"output_tokens":-1}})",
       true},
      {R"({"content":{"type":"text","text":"not a list"},"usage":[1],"stop_reason":{"a":1},"id":["x"]})",
       true},
      {R"({"content":"text","usage":{"input_tokens":1.5e3,"output_tokens":1e30,"cache_read_input_tokens":18446744073709551615}})",
       true},
      // Escapes in names and values, text long enough to arrive in parts.
      {R"({"c\u006fntent":[{"t\u0079pe":"te\u0078t","text":"line\nquote\" \u00e9 \ud83d\ude00 )" +
           std::string(5000, 'x') + R"(\u0041"}],"\u0069d":"\u00e9"})",
       true},
      {"{}", true},
      // Errors, other blocks, other documents: read whole.
      {R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", false},
      {R"({"content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"}]})", false},
      {R"({"content":[{"type":"tool_use","id":"t","name":"f","input":{"a":1}}]})", false},
      {R"({"content":[{"type":"text","text":"lone \ud800"}]})", false},
      {"[1]", false},
      {"\"x\"", false},
      {R"({"content":[]} x)", false},
      {R"({"content":[})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto read = an::read_response(c.body);
    EXPECT_EQ(read.has_value(), c.read) << c.body;
    // Some declined rows are not valid JSON, so there is no document to compare with and the row
    // ends here.
    if (!read) continue;
    const auto doc = ir::parse_json(c.body);
    ASSERT_TRUE(doc) << c.body;
    const auto parsed = an::parse_response(*doc);
    // Text that the direct reader accepts must not be an error reply to the full parser. Otherwise
    // a caller would see a normal reply where the document holds a failure.
    ASSERT_TRUE(parsed.ok()) << c.body;
    EXPECT_EQ(*read, *parsed) << c.body;
  }
}

TEST(AnthropicResponse, StopReasonsBothWays) {
  using F = ir::FinishReason;
  // The match is exact and case-sensitive, so "End_turn" falls into Other.
  const std::pair<const char*, F> reads[] = {
      {"end_turn", F::Stop},         {"max_tokens", F::Length},
      {"tool_use", F::ToolCalls},    {"stop_sequence", F::StopSequence},
      {"refusal", F::ContentFilter}, {"End_turn", F::Other}};
  for (const auto& [word, reason] : reads) EXPECT_EQ(an::stop_reason_of(word), reason) << word;
  // The two directions are not full inverses. Other is written as "end_turn", so an unknown word
  // that is read and written again does not come back as itself.
  const std::pair<F, const char*> writes[] = {
      {F::Stop, "end_turn"},         {F::Length, "max_tokens"},
      {F::ToolCalls, "tool_use"},    {F::StopSequence, "stop_sequence"},
      {F::ContentFilter, "refusal"}, {F::Other, "end_turn"}};
  for (const auto& [reason, word] : writes) EXPECT_EQ(an::stop_reason_word(reason), word);
}

TEST(AnthropicResponse, WritesTheReplyInWireOrder) {
  ir::Response resp;
  resp.id = "chatcmpl-123";
  // The reply carries the model name passed to build_response, not this one, so the client sees
  // the name given by the caller.
  resp.model = "ignored";
  // Unsigned thinking is kept here and written with an empty signature, whereas in a request it
  // would be left out. The empty text and the image produce no block, the call id is cleaned to
  // call_1, and empty arguments become {}.
  resp.parts = {Part::Thinking{"t", std::nullopt}, Part::Text{""}, Part::Text{"hi"},
                Part::ToolCall{"call:1", "f", "", std::nullopt}, Part::Image{}};
  resp.finish = ir::FinishReason::ToolCalls;
  resp.usage = ir::Usage{105, 7, 90, 0, 5};
  EXPECT_EQ(
      w(an::build_response(resp, "client-model")),
      R"({"id":"chatcmpl-123","type":"message","role":"assistant","model":"client-model","content":[)"
      R"({"type":"thinking","thinking":"t","signature":""},{"type":"text","text":"hi"},)"
      R"({"type":"tool_use","id":"call_1","name":"f","input":{}}],"stop_reason":"tool_use","stop_sequence":null,)"
      R"("usage":{"input_tokens":10,"output_tokens":7,"cache_creation_input_tokens":5,"cache_read_input_tokens":90}})");

  // A reply without parts still gets one empty text block, so the content list is not empty. A
  // missing id is replaced by "msg_" and 24 random characters, 28 in all.
  const json::value empty = an::build_response(ir::Response{}, "m");
  EXPECT_EQ(w(empty.at("content")), R"([{"type":"text","text":""}])");
  const std::string id(empty.at("id").get_string());
  ASSERT_EQ(id.size(), 28u);
  EXPECT_EQ(id.substr(0, 4), "msg_");
  EXPECT_TRUE(is_alnum_lower(id.substr(4)));
}

// ---- Streams ----------------------------------------------------------------------------------

sse::SseEvent ev(std::string data, std::optional<std::string> name = std::nullopt) {
  sse::SseEvent e;
  e.event = std::move(name);
  e.data = std::move(data);
  return e;
}

// No event name is passed, so the decoder has to go by the "type" in the data. The decoder is
// taken by reference because its state must carry over from one frame to the next.
std::vector<ir::Event> feed(an::AnthropicDecoder& d, std::string data) {
  return d.feed(ev(std::move(data)));
}

// "name data" lines, one per frame, with the message id masked.
std::string frames(const std::vector<sse::SseOut>& out) {
  std::string s;
  for (const auto& f : out) {
    EXPECT_TRUE(f.event.has_value());
    const json::value data = js(f.data);
    EXPECT_EQ(std::string(data.at("type").as_string()),
              *f.event);  // the event name is the data's "type"
    s += f.event.value_or("?") + " " + f.data + "\n";
  }
  return s;
}

TEST(AnthropicDecoder, IgnoresWhatCarriesNoEvent) {
  an::AnthropicDecoder d;
  // Blank data and "[DONE]" are not JSON objects, and both have to be passed over quietly instead
  // of being reported as errors.
  EXPECT_TRUE(feed(d, "   ").empty());
  EXPECT_TRUE(feed(d, "[DONE]").empty());
  // The end-of-message frame gives no event of its own. The finish reason comes from
  // message_delta, which arrives before it.
  EXPECT_TRUE(d.feed(ev("{}", "message_stop")).empty());
  EXPECT_TRUE(feed(d, R"({"type":"ping"})").empty());
  // Stopping a block that was not started must be harmless, and an object with neither a type nor
  // an event name is ignored as well.
  EXPECT_TRUE(feed(d, R"({"type":"content_block_stop","index":0})").empty());
  EXPECT_TRUE(feed(d, "{}").empty());
  EXPECT_TRUE(d.finish().empty());
}

TEST(AnthropicDecoder, MessageStartAndErrors) {
  an::AnthropicDecoder d;
  // Token counts of zero are treated as unknown: the Start event has no input count and no Usage
  // event follows.
  EXPECT_EQ(
      feed(
          d,
          R"({"type":"message_start","message":{"id":"m1","model":"c","usage":{"input_tokens":0,"output_tokens":0}}})"),
      (std::vector<ir::Event>{ir::Event::Start{"m1", "c", std::nullopt}}));
  // The input count in ir includes cached tokens, so 3 + 7 = 10 appears in both Start and Usage. A
  // missing id or model becomes an empty string.
  EXPECT_EQ(
      feed(
          d,
          R"({"type":"message_start","message":{"usage":{"input_tokens":3,"cache_read_input_tokens":7}}})"),
      (std::vector<ir::Event>{ir::Event::Start{"", "", 10u},
                              ir::Event::Usage{ir::Usage{10, 0, 7, 0, 0}}}));
  // The SSE event name stands in for a missing "type".
  EXPECT_EQ(d.feed(ev(R"({"message":{"id":"x"}})", "message_start")),
            (std::vector<ir::Event>{ir::Event::Start{"x", "", std::nullopt}}));

  // The HTTP status is derived from the error type, since the frame carries no number. An
  // api_error and an error without details both give 502, with a fixed text if there is no
  // message. The same decoder handles all rows, so an error does not stop it from reading on.
  struct Case {
    const char* data;
    std::uint16_t status;
    const char* message;
  } cases[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"x"}})", 529, "x"},
      {R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})", 400, "bad"},
      {R"({"type":"error","error":{"type":"authentication_error","message":"k"}})", 401, "k"},
      {R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})", 429, "slow"},
      {R"({"type":"error","error":{"type":"api_error","message":"a"}})", 502, "a"},
      {R"({"type":"error"})", 502, "上游返回了错误"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(feed(d, c.data), (std::vector<ir::Event>{ir::Event::Error{c.status, c.message}}))
        << c.data;
}

TEST(AnthropicDecoder, NumbersToolBlocksAndRoutesDeltasByRecordedKind) {
  an::AnthropicDecoder d;
  std::vector<ir::Event> all;
  // Tool numbers count tool blocks and are not wire indexes: index 1 becomes call 0 and index 3
  // becomes call 1. Argument pieces sent to the text block at index 0 are dropped, as are those
  // for index 9, which was not started. The fragment for index 1 arrives after block 3 has begun,
  // yet it belongs to call 0. The last frame has no stop reason and a zero count, so it adds
  // nothing.
  for (
      const char* data : {
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"pre"}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
          R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"f","input":{}}})",
          R"({"type":"content_block_start","index":2,"content_block":{"type":"thinking","thinking":""}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"th"}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"signature_delta","signature":"sg"}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":""}})",
          R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t2","name":"g"}})",
          R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"b\":"}})",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":1}"}})",
          R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"2}"}})",
          R"({"type":"content_block_delta","index":9,"delta":{"type":"input_json_delta","partial_json":"x"}})",
          R"({"type":"content_block_start","index":4,"content_block":{"type":"server_tool_use"}})",
          R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":12}})",
          R"({"type":"message_delta","delta":{},"usage":{"output_tokens":0}})",
      }) {
    auto evs = feed(d, data);
    all.insert(all.end(), evs.begin(), evs.end());
  }
  // No block stopped: the first flows, the others wait for the end of the message and then
  // come out whole, in the order they began.
  EXPECT_EQ(all, (std::vector<ir::Event>{
                     ir::Event::Text{"pre"},
                     ir::Event::Text{"a"},
                     ir::Event::ToolCall{0, "t1", "f", std::nullopt},
                     ir::Event::ToolArgs{0, "{\"a\":1}"},
                     ir::Event::Thinking{"th"},
                     ir::Event::Signature{"sg"},
                     ir::Event::ToolCall{1, "t2", "g", std::nullopt},
                     ir::Event::ToolArgs{1, "{\"b\":"},
                     ir::Event::ToolArgs{1, "2}"},
                     ir::Event::Usage{ir::Usage{0, 12, 0, 0, 0}},
                     ir::Event::Finish{ir::FinishReason::ToolCalls},
                 }));
}

// A block that begins while an earlier one is still open waits until the earlier one stops, then
// flows; blocks that do not overlap wait for nothing. What waits at an error or the end of the
// stream goes out first.
TEST(AnthropicDecoder, OverlappingBlocksComeOutOneAfterTheOther) {
  using E = ir::Event;
  // Doubled braces are fmt's escape for literal ones, so the single pairs are the places where
  // values go in. The pieces are inserted without JSON escaping, so callers must pass text that
  // needs none.
  const auto start = [](int index, std::string_view id) {
    return fmt::format(
        R"({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use","id":"{}","name":"f"}}}})",
        index, id);
  };
  const auto text_start = [](int index) {
    return fmt::format(
        R"({{"type":"content_block_start","index":{},"content_block":{{"type":"text","text":""}}}})",
        index);
  };
  const auto args = [](int index, std::string_view piece) {
    return fmt::format(
        R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":"{}"}}}})",
        index, piece);
  };
  const auto text = [](int index, std::string_view piece) {
    return fmt::format(
        R"({{"type":"content_block_delta","index":{},"delta":{{"type":"text_delta","text":"{}"}}}})",
        index, piece);
  };
  const auto stop = [](int index) {
    return fmt::format(R"({{"type":"content_block_stop","index":{}}})", index);
  };
  struct Step {
    std::string data;
    std::vector<E> out;  // what this frame lets out
  };
  // Block 1 flows at once, while blocks 2 and 3 begin during it and are held. Stopping block 1
  // releases the call t2 with its saved "2", and from then on block 2 flows directly. The "b" of
  // block 3 has to wait for block 2 to stop, although block 3 stopped long before. Near the end,
  // the error releases t4 ahead of itself, but block 4 is still the open one and keeps accepting
  // arguments.
  const std::vector<Step> steps = {
      {text_start(0), {}},
      {text(0, "a"), {E::Text{"a"}}},
      {stop(0), {}},
      {start(1, "t1"), {E::ToolCall{0, "t1", "f", std::nullopt}}},
      {args(1, "1"), {E::ToolArgs{0, "1"}}},
      {start(2, "t2"), {}},
      {args(2, "2"), {}},
      {text_start(3), {}},
      {text(3, "b"), {}},
      {args(1, "1"), {E::ToolArgs{0, "1"}}},
      // A later block that stops first still waits for the ones before it.
      {stop(3), {}},
      {stop(1), {E::ToolCall{1, "t2", "f", std::nullopt}, E::ToolArgs{1, "2"}}},
      {args(2, "2"), {E::ToolArgs{1, "2"}}},
      {stop(2), {E::Text{"b"}}},
      {start(4, "t3"), {E::ToolCall{2, "t3", "f", std::nullopt}}},
      {start(5, "t4"), {}},
      {args(5, "5"), {}},
      {R"({"type":"error","error":{"type":"api_error","message":"x"}})",
       {E::ToolCall{3, "t4", "f", std::nullopt}, E::ToolArgs{3, "5"}, E::Error{502, "x"}}},
      {args(4, "4"), {E::ToolArgs{2, "4"}}},
  };
  an::AnthropicDecoder d;
  // The steps share one decoder and depend on each other, so a wrong result early on can make
  // later steps fail too.
  for (const auto& step : steps) EXPECT_EQ(feed(d, step.data), step.out) << step.data;
  EXPECT_TRUE(d.finish().empty());

  // The stream's end lets out what still waits.
  an::AnthropicDecoder cut;
  feed(cut, start(0, "a"));
  feed(cut, start(1, "b"));
  feed(cut, args(1, "{}"));
  // The second call overlaps the first, which has not stopped, so its start and arguments are
  // held. held_bytes makes that visible, and it must fall back to zero once finish has let them
  // out.
  EXPECT_GT(cut.held_bytes(), 0u);
  EXPECT_EQ(cut.finish(),
            (std::vector<E>{E::ToolCall{1, "b", "f", std::nullopt}, E::ToolArgs{1, "{}"}}));
  EXPECT_EQ(cut.held_bytes(), 0u);

  // Without the order every event comes as it arrives, and nothing is held.
  an::AnthropicDecoder as_they_come(false);
  std::vector<E> all;
  for (const auto& step : steps) {
    auto evs = feed(as_they_come, step.data);
    all.insert(all.end(), evs.begin(), evs.end());
    EXPECT_EQ(as_they_come.held_bytes(), 0u);
  }
  // In arrival order the "2" for call 1 comes before the second "1" for call 0, where the ordering
  // decoder gave them the other way round. The call numbers are the same in both modes, because
  // they follow the order in which tool blocks begin and not the order of release.
  EXPECT_EQ(all, (std::vector<E>{
                     E::Text{"a"},
                     E::ToolCall{0, "t1", "f", std::nullopt},
                     E::ToolArgs{0, "1"},
                     E::ToolCall{1, "t2", "f", std::nullopt},
                     E::ToolArgs{1, "2"},
                     E::Text{"b"},
                     E::ToolArgs{0, "1"},
                     E::ToolArgs{1, "2"},
                     E::ToolCall{2, "t3", "f", std::nullopt},
                     E::ToolCall{3, "t4", "f", std::nullopt},
                     E::ToolArgs{3, "5"},
                     E::Error{502, "x"},
                     E::ToolArgs{2, "4"},
                 }));
  EXPECT_TRUE(as_they_come.finish().empty());
}

TEST(AnthropicDecoder, DecodersShareNoState) {
  an::AnthropicDecoder a, b;
  feed(
      a,
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f"}})");
  // The first decoder has already used number 0, and the second must still start from 0. A shared
  // counter would give 1 here.
  EXPECT_EQ(
      feed(
          b,
          R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"u","name":"g"}})"),
      (std::vector<ir::Event>{ir::Event::ToolCall{0, "u", "g", std::nullopt}}));
  EXPECT_TRUE(
      feed(
          b,
          R"({"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"{}"}})")
          .empty());
}

// Turns a list of ir events into one string of frames, so a test can compare a whole stream or
// search in it. run uses a new encoder each time, and kStart and end supply the opening and
// closing frames that surround the content blocks.
class AnthropicEncoderTest : public ::testing::Test {
 protected:
  std::string run(std::vector<ir::Event> events) {
    an::AnthropicEncoder enc("m");
    std::string s = frames(dialect_test::encode_all(enc, events));
    // The message id is random: mask it.
    const auto at = s.find("\"id\":\"msg_");
    if (at != std::string::npos) s.replace(at + 6, 28, "ID");
    return s;
  }

  // The opening frame reports one output token and no input tokens when nothing is known yet. The
  // counts that matter to the client come in message_delta at the end.
  static constexpr const char* kStart =
      R"(message_start {"type":"message_start","message":{"id":"ID","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":1,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}}})"
      "\n";
  static std::string end(
      std::string_view reason,
      std::string_view usage =
          R"({"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0})") {
    return std::string(R"(message_delta {"type":"message_delta","delta":{"stop_reason":")") +
           std::string(reason) + R"(","stop_sequence":null},"usage":)" + std::string(usage) +
           "}\n" + R"(message_stop {"type":"message_stop"})" + "\n";
  }
};

TEST_F(AnthropicEncoderTest, AFreshEncoderStillWritesACompleteMessage) {
  // Even with no events the client gets an opening and a closing frame, so the stream it reads is
  // complete.
  EXPECT_EQ(run({}), kStart + end("end_turn"));
  // The encoder writes nothing for an Error event. The frame for an error is built by
  // dialect::stream_error, which is tested separately.
  EXPECT_EQ(run({ir::Event::Error{500, "x"}}), kStart + end("end_turn"));
}

TEST_F(AnthropicEncoderTest, OpensOneBlockPerRunOfAKind) {
  // Two texts in a row share one block: a start with empty text, two deltas and one stop. The text
  // travels in the deltas and not in the start frame.
  EXPECT_EQ(
      run({ir::Event::Text{"a"}, ir::Event::Text{"b"}}),
      kStart +
          std::string(
              R"(content_block_start {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
          "\n" +
          R"(content_block_delta {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})" +
          "\n" +
          R"(content_block_delta {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b"}})" +
          "\n" + R"(content_block_stop {"type":"content_block_stop","index":0})" + "\n" +
          end("end_turn"));

  // Thinking and its signature belong to the same block, so both go to index 0. The text is of
  // another kind, so block 0 is stopped before block 1 starts.
  EXPECT_EQ(
      run({ir::Event::Thinking{"x"}, ir::Event::Signature{"s"}, ir::Event::Text{"y"}}),
      kStart +
          std::string(
              R"(content_block_start {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})") +
          "\n" +
          R"(content_block_delta {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"x"}})" +
          "\n" +
          R"(content_block_delta {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})" +
          "\n" + R"(content_block_stop {"type":"content_block_stop","index":0})" + "\n" +
          R"(content_block_start {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})" +
          "\n" +
          R"(content_block_delta {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"y"}})" +
          "\n" + R"(content_block_stop {"type":"content_block_stop","index":1})" + "\n" +
          end("end_turn"));

  // A lone signature opens a thinking block; an empty text still opens its block.
  const std::string sig = run({ir::Event::Signature{"s"}, ir::Event::Text{""}});
  EXPECT_NE(sig.find(R"("content_block":{"type":"thinking","thinking":"","signature":""})"),
            std::string::npos);
  EXPECT_NE(sig.find(R"("delta":{"type":"text_delta","text":""})"), std::string::npos);
}

TEST_F(AnthropicEncoderTest, ToolCallsArgumentsAndStopReason) {
  // The call has no id, so one is generated with the "toolu_" prefix. No event announces call 7,
  // which leaves its argument piece without a block to go to.
  const std::string out =
      run({ir::Event::ToolCall{0, "", "f", "sig"}, ir::Event::ToolArgs{0, "{\"a\""},
           ir::Event::Text{"t"}, ir::Event::ToolArgs{0, ":1}"}, ir::Event::ToolArgs{7, "x"}});
  EXPECT_NE(
      out.find(
          R"(content_block_start {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_)"),
      std::string::npos);
  EXPECT_NE(out.find(R"(","name":"f","input":{}}})"), std::string::npos);
  // The text waits behind the open tool block, so late arguments still go to that block.
  EXPECT_NE(
      out.find(
          R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":":1}"}})"),
      std::string::npos);
  // Searching for x with its quotes finds it as a complete JSON string value, so letters inside
  // other words cannot match by accident.
  EXPECT_EQ(out.find("\"x\""), std::string::npos);
  // No Finish event was sent. The tool call alone is enough to change the stop reason from the
  // default "end_turn" to "tool_use".
  EXPECT_NE(out.find(R"("stop_reason":"tool_use")"), std::string::npos);

  // An explicit finish reason takes priority over the one implied by a tool call, so a reply that
  // was cut off is reported as such. An id that is given and valid is passed on unchanged.
  const std::string length = run({ir::Event::ToolCall{0, "c", "f", std::nullopt},
                                  ir::Event::Finish{ir::FinishReason::Length}});
  EXPECT_NE(length.find(R"("stop_reason":"max_tokens")"), std::string::npos);
  EXPECT_NE(length.find(R"("id":"c")"), std::string::npos);
}

TEST_F(AnthropicEncoderTest, UsageKeepsTheLargestCountsAndStartTakesTheFirstInputCount) {
  // Counts keep their maximum: the output goes from 5 to 3 and stays 5. The input of 100 includes
  // 80 cached tokens, so 20 is written beside them.
  EXPECT_EQ(
      run({ir::Event::Usage{ir::Usage{0, 5, 0, 0, 0}},
           ir::Event::Usage{ir::Usage{100, 3, 80, 0, 0}}}),
      kStart +
          end("end_turn",
              R"({"input_tokens":20,"output_tokens":5,"cache_creation_input_tokens":0,"cache_read_input_tokens":80})"));

  // The text has already forced the opening frame out, so the input count of 50 comes too late to
  // appear in it.
  const std::string late = run({ir::Event::Text{"a"}, ir::Event::Start{"i", "m", 50u}});
  EXPECT_NE(late.find(R"("input_tokens":0,"output_tokens":1)"), std::string::npos);
  // With two Start events the opening frame keeps the first count, 50, and the later 70 does not
  // change it.
  const std::string early = run({ir::Event::Start{"i", "m", 50u}, ir::Event::Start{"i", "m", 70u}});
  EXPECT_NE(early.find(R"("input_tokens":50,"output_tokens":1)"), std::string::npos);
}

// What an Anthropic client reads from a stream: it insists on one content block at a time,
// started, filled and stopped before the next one with the next index. Returns each block as
// "kind:what it carries", tool blocks as "tool_use:id name:arguments".
std::vector<std::string> client_blocks(const std::vector<sse::SseOut>& out) {
  std::vector<std::string> blocks;
  // Holds the index of the block being filled, or nothing between blocks. The failure messages
  // below dereference it, which is fine because GoogleTest evaluates them just when the check
  // fails, and that is when a block is open.
  std::optional<std::uint64_t> open;
  bool started = false, ended = false;
  for (const auto& f : out) {
    const json::value d = js(f.data);
    const std::string type(d.at("type").as_string());
    EXPECT_FALSE(ended) << type << " after message_stop";
    if (type == "message_start") {
      EXPECT_FALSE(started);
      started = true;
      continue;
    }
    EXPECT_TRUE(started) << type << " before message_start";
    if (type == "content_block_start") {
      EXPECT_FALSE(open) << "block " << d.at("index") << " starts while " << *open << " is open";
      // The next index must equal the number of blocks seen so far, so gaps, repeats and a wrong
      // starting index all fail here.
      EXPECT_EQ(d.at("index").to_number<std::uint64_t>(), blocks.size());
      open = blocks.size();
      const auto& b = d.at("content_block");
      const std::string kind(b.at("type").as_string());
      blocks.push_back(kind == "tool_use" ? kind + ":" + std::string(b.at("id").as_string()) + " " +
                                                std::string(b.at("name").as_string()) + ":"
                                          : kind + ":");
    } else if (type == "content_block_delta" || type == "content_block_stop") {
      const auto index = d.at("index").to_number<std::uint64_t>();
      EXPECT_EQ(open, std::optional<std::uint64_t>(index))
          << type << " for a block that is not open";
      // The mismatch has been reported above. Moving on avoids writing to an entry of blocks that
      // may not exist.
      if (!open || index != *open) continue;
      if (type == "content_block_stop") {
        open.reset();
        continue;
      }
      const auto& delta = d.at("delta").as_object();
      // A delta holds its piece under a name that depends on its kind. Trying the three names in
      // turn avoids a branch for each kind, and the pieces are joined in arrival order.
      for (const char* key : {"text", "thinking", "partial_json"})
        if (const auto* v = delta.if_contains(key)) blocks[index] += std::string(v->as_string());
      // The bar sets the signature apart from the thinking text, so "hm" with the signature "s"
      // reads as "thinking:hm|s".
      if (const auto* v = delta.if_contains("signature"))
        blocks[index] += "|" + std::string(v->as_string());
    } else if (type == "message_delta") {
      EXPECT_FALSE(open) << "message_delta while block " << *open << " is open";
    } else if (type == "message_stop") {
      ended = true;
    }
  }
  EXPECT_TRUE(ended);
  return blocks;
}

TEST(AnthropicEncoderBlocks, InterleavedArgumentsOfParallelCallsStayInTheirBlocks) {
  using E = ir::Event;
  const auto call = [](std::uint32_t n, std::string id, std::string name) {
    return E::ToolCall{n, std::move(id), std::move(name), std::nullopt};
  };
  struct Case {
    const char* what;
    std::vector<ir::Event> events;
    std::vector<std::string> blocks;
  };
  // Each row lists events in the order an upstream might send them and the blocks a strict client
  // should end up with. In the first row the pieces alternate between the calls, yet each call
  // must get its own complete JSON, {"a":1} and {"b":2}. In the third, the fragment for call 9 has
  // no call and must vanish, and the closing brace of call 0 arrives after the text but still
  // belongs to the first tool block.
  const Case cases[] = {
      {"two calls, fragments alternating",
       {E::Text{"Checking."}, call(0, "c0", "f"), E::ToolArgs{0, R"({"a":)"}, call(1, "c1", "g"),
        E::ToolArgs{1, R"({"b":)"}, E::ToolArgs{0, "1}"}, E::ToolArgs{1, "2}"}},
       {"text:Checking.", R"(tool_use:c0 f:{"a":1})", R"(tool_use:c1 g:{"b":2})"}},
      {"first call's fragments only after the second began",
       {call(0, "c0", "f"), call(1, "c1", "g"), E::ToolArgs{1, "[1]"}, E::ToolArgs{0, "[0]"}},
       {"tool_use:c0 f:[0]", "tool_use:c1 g:[1]"}},
      {"three calls, then text, reasoning and a fragment nobody announced",
       {call(0, "c0", "f"), E::ToolArgs{0, "{"}, call(1, "c1", "g"), call(2, "c2", "h"),
        E::ToolArgs{2, "[]"}, E::ToolArgs{1, "{}"}, E::Text{"Done."}, E::ToolArgs{0, "}"},
        E::Thinking{"hm"}, E::Signature{"s"}, E::ToolArgs{9, "lost"}, E::Text{" Bye."}},
       {"tool_use:c0 f:{}", "tool_use:c1 g:{}", "tool_use:c2 h:[]", "text:Done.", "thinking:hm|s",
        "text: Bye."}},
      {"calls one after the other",
       {call(0, "c0", "f"), E::ToolArgs{0, "{}"}, call(1, "c1", "g"), E::ToolArgs{1, "[]"},
        E::Text{"ok"}},
       {"tool_use:c0 f:{}", "tool_use:c1 g:[]", "text:ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    an::AnthropicEncoder enc("m");
    std::vector<sse::SseOut> out;
    // As a decoder passes them on for this client.
    for (const auto& e : dialect_test::in_call_order(c.events)) {
      auto f = enc.encode(e);
      out.insert(out.end(), f.begin(), f.end());
    }
    // Frames returned by this call are not collected. The closing frames come from finish below,
    // and client_blocks would report it if they were missing.
    enc.encode(E::Finish{ir::FinishReason::ToolCalls});
    auto f = enc.finish();
    out.insert(out.end(), f.begin(), f.end());
    EXPECT_EQ(client_blocks(out), c.blocks);
    // message_stop is the last frame, so the one before it is message_delta, which carries the
    // stop reason.
    EXPECT_NE(out[out.size() - 2].data.find(R"("stop_reason":"tool_use")"), std::string::npos);
  }
}

TEST(AnthropicErrors, BodiesAndFrames) {
  // The status number is not part of the body. It is turned into an error type, so the type is all
  // a receiver has for finding the status again.
  EXPECT_EQ(w(dialect::error_body(model::Kind::anthropic, 529, "m")),
            R"({"type":"error","error":{"type":"overloaded_error","message":"m"}})");
  EXPECT_EQ(w(dialect::error_body(model::Kind::anthropic, 413, "m")),
            R"({"type":"error","error":{"type":"request_too_large","message":"m"}})");
  auto frames = dialect::stream_error(model::Kind::anthropic, 529, "m");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].event, "error");
  // The overloaded error of an Anthropic stream decodes back to 529.
  an::AnthropicDecoder d;
  // The way back goes through the type: 529 is written as overloaded_error, and the decoder maps
  // that word to 529 again. Changing one of the two tables without the other breaks this check.
  EXPECT_EQ(d.feed(ev(frames[0].data, frames[0].event)),
            (std::vector<ir::Event>{ir::Event::Error{529, "m"}}));
}

}  // namespace
