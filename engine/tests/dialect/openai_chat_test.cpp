/*
 * Checks the Chat Completions dialect in both directions: client bodies parsed into ir::Request
 * and built back into upstream bodies, upstream replies parsed and written out for a client, and
 * stream chunks decoded into events and encoded into frames. Request and reply tests are mostly
 * tables of small JSON bodies compared with whole ir values or with exact JSON text, so member
 * order counts there. Stream tests keep one decoder or encoder alive over several calls, because
 * what it remembers (whether the stream was opened, which calls are known, what is held back)
 * decides the next output; their steps cannot be reordered. Random ids and the clock are passed
 * in, overwritten or matched by pattern, so that the remaining text can be compared exactly.
 */
#include "dialect/openai_chat.hpp"

#include "common/json.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <limits>

namespace {

namespace chat = dialect::openai_chat;
namespace json = boost::json;
using ir::Event;
using ir::Part;
using ir::Role;

using dialect_test::J;
using dialect_test::W;

// For bodies that have to parse: it hands the parser itself to the shared helper and gives back
// the bare request. Bodies that should be refused call chat::parse_request directly, since those
// tests need the failed Result and its message.
ir::Request chat_parse(std::string_view body) {
  return dialect_test::parse_ok(chat::parse_request, body);
}

// ---- Requests ---------------------------------------------------------------------------------

TEST(ChatRequest, RefusesNonObject) {
  // Each of these is valid JSON, so the refusal comes from the kind of the root value and not from
  // a syntax error.
  for (auto body : {"[]", "\"x\"", "null", "3"}) {
    auto r = chat::parse_request(J(body));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "请求体必须是 JSON 对象");
  }
  // Once the root is an object, a member of the wrong kind does not fail the request: "messages"
  // given as a string reads as no messages, and a missing "stream" reads as false.
  const auto req = chat_parse(R"({"messages":"x"})");
  EXPECT_TRUE(req.messages.empty());
  EXPECT_FALSE(req.stream);
}

// max_completion_tokens goes before max_tokens, but only when it is a number: "100" in quotes is
// passed over and 50 is taken. Numbers are forced into 32 unsigned bits, so 5000000000 becomes
// 4294967295, -3 becomes 0 and 12.9 loses its fraction. An empty optional means no usable limit
// was given, which is different from a limit of 0.
TEST(ChatRequest, MaxTokens) {
  struct Case {
    std::string body;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {R"({"max_tokens":5000000000})", 4294967295u},
      {R"({"max_completion_tokens":100,"max_tokens":50})", 100u},
      {R"({"max_completion_tokens":"100","max_tokens":50})", 50u},
      {R"({"max_tokens":-3})", 0u},
      {R"({"max_tokens":12.9})", 12u},
      {R"({"max_tokens":"12"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_parse(c.body).max_tokens, c.want) << c.body;
}

TEST(ChatRequest, Scalars) {
  // Values are taken as the client wrote them, even when empty or oddly spelled: "user":"" is a
  // set optional, "stop":"" becomes a list holding one empty string, and the effort "High" keeps
  // its capital.
  const auto req = chat_parse(R"({"model":"m","stream":true,"stream_options":{"include_usage":true},
    "temperature":1,"top_p":0.5,"parallel_tool_calls":false,"user":"","stop":"","reasoning_effort":"High",
    "response_format":{"type":"json_schema","json_schema":{}}})");
  EXPECT_EQ(req.model, "m");
  EXPECT_TRUE(req.stream);
  EXPECT_TRUE(req.include_usage);
  EXPECT_EQ(req.temperature, 1.0);
  EXPECT_EQ(req.top_p, 0.5);
  EXPECT_EQ(req.parallel_tool_calls, false);
  EXPECT_EQ(req.user, "");
  EXPECT_EQ(req.stop, std::vector<std::string>{""});
  EXPECT_EQ(req.reasoning, (ir::Reasoning{"High", std::nullopt}));
  ASSERT_TRUE(req.response_format);
  // An empty json_schema object still asks for a schema, so the gaps are filled: the name becomes
  // "response" and the schema the plain {"type":"object"}. Compare the next body, where the
  // json_schema member is missing altogether and no format is set.
  EXPECT_EQ(req.response_format->name, "response");
  EXPECT_EQ(W(req.response_format->schema), R"({"type":"object"})");
  EXPECT_EQ(req.top_k, std::nullopt);

  // Wrong kinds are dropped one at a time: the 1 inside "stop" disappears while its neighbours
  // stay, the string "yes" does not switch streaming on, and the string "1" is not read as a
  // temperature.
  const auto other = chat_parse(R"({"stop":["a",1,"b"],"response_format":{"type":"json_schema"},
    "stream":"yes","temperature":"1"})");
  EXPECT_EQ(other.stop, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(other.response_format);
  EXPECT_FALSE(other.stream);
  EXPECT_FALSE(other.temperature);
}

// Named needs an actual function name; an object without one falls back to Auto, as do unknown
// words and values of another kind. A choice therefore never makes these requests fail.
TEST(ChatRequest, ToolChoice) {
  using K = ir::ToolChoice::Kind;
  struct Case {
    std::string choice;
    ir::ToolChoice want;
  };
  const Case cases[] = {
      {R"("auto")", {K::Auto, ""}},
      {R"("none")", {K::None, ""}},
      {R"("required")", {K::Required, ""}},
      {R"("whatever")", {K::Auto, ""}},
      {R"({"type":"function"})", {K::Auto, ""}},
      {R"({"type":"function","function":{"name":"f"}})", {K::Named, "f"}},
      {R"(3)", {K::Auto, ""}},
  };
  // The choice is spliced in as raw JSON, which is why the string rows carry their own quotes
  // while the object and number rows do not.
  for (const auto& c : cases)
    EXPECT_EQ(chat_parse(R"({"tool_choice":)" + c.choice + "}").tool_choice, c.want) << c.choice;
  EXPECT_EQ(chat_parse("{}").tool_choice, (ir::ToolChoice{K::Auto, ""}));
}

TEST(ChatRequest, ToolsAndNotesInOrder) {
  // Mixes usable and unusable entries in both lists, with "messages" written before "tools", to
  // show which ones are dropped, which of those leave a note, and in what order the notes come.
  const auto req = chat_parse(R"({
    "messages":[
      {"role":"critic","content":"x"},
      {"role":"user","content":[{"type":"input_audio","input_audio":{}},{"type":"text","text":"hi"}]}
    ],
    "tools":[
      {"type":"web_search"},
      {"function":{"name":"f"}},
      {"type":"function","function":{"description":"no name"}},
      "bare",
      {"type":"function","function":{"name":"g","description":"d","parameters":{"type":"object","properties":{"a":{"type":"integer"}}}}}
    ]})");
  // Notes about tools come first although the body lists the messages first, so the order follows
  // the parser's steps and not the text. The nameless function and the "bare" string are dropped
  // without a note.
  EXPECT_EQ(req.ignored, (std::vector<std::string>{"工具类型 web_search", "角色 critic",
                                                   "消息内容类型 input_audio"}));
  // An entry without "type" still counts as a function when it has a named "function" member.
  // Missing parameters become an object schema with empty properties, and a missing description
  // becomes an empty string.
  ASSERT_EQ(req.tools.size(), 2u);
  EXPECT_EQ(req.tools[0].name, "f");
  EXPECT_EQ(req.tools[0].description, "");
  EXPECT_EQ(W(req.tools[0].parameters), R"({"type":"object","properties":{}})");
  EXPECT_EQ(req.tools[1].name, "g");
  EXPECT_EQ(W(req.tools[1].parameters),
            R"({"type":"object","properties":{"a":{"type":"integer"}}})");
  // The message with the unknown role is gone entirely, while the user message loses only its
  // audio part and keeps the text.
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_EQ(req.messages[0].parts, std::vector<Part>{Part::Text{"hi"}});
}

TEST(ChatRequest, Messages) {
  // System and developer texts are pulled out of the conversation into one list, in order of
  // appearance, wherever they stand; here "B" comes after the user message. The empty system text
  // adds no entry.
  const auto sys =
      chat_parse(R"({"messages":[{"role":"system","content":"A"},{"role":"user","content":"hi"},
    {"role":"developer","content":[{"type":"text","text":"B"}]},{"role":"system","content":""}]})");
  EXPECT_EQ(sys.system, (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(sys.messages.size(), 1u);
  EXPECT_EQ(sys.messages[0], (ir::Message{Role::User, {Part::Text{"hi"}}}));

  // A null function_call counts as no call, and an assistant message left with no parts is not
  // kept.
  const auto fc_null = chat_parse(R"({"messages":[{"role":"assistant","function_call":null}]})");
  EXPECT_TRUE(fc_null.messages.empty());

  // The older function_call form has no id, so the function name "f" serves as both id and name.
  // Arguments given as an object are written out as JSON text, reasoning is placed before the
  // call, and the empty content adds no text part.
  const auto fc =
      chat_parse(R"({"messages":[{"role":"assistant","content":"","reasoning_content":"think",
    "function_call":{"name":"f","arguments":{"a":1}}}]})");
  ASSERT_EQ(fc.messages.size(), 1u);
  EXPECT_EQ(fc.messages[0], (ir::Message{Role::Assistant,
                                         {Part::Thinking{"think", std::nullopt},
                                          Part::ToolCall{"f", "f", R"({"a":1})", {}}}}));

  // Argument text is kept byte for byte, including the space in {"x": 1}, while null arguments
  // become "{}". The second call has no "function" member, so its name is read from the call
  // itself. Even the stray 7 becomes a call, with empty id and name, so the number of calls stays
  // at three.
  const auto calls = chat_parse(R"({"messages":[{"role":"assistant","content":"t","tool_calls":[
    {"id":"c1","type":"function","function":{"name":"a","arguments":"{\"x\": 1}"}},
    {"id":"c2","name":"b","arguments":null}, 7]}]})");
  ASSERT_EQ(calls.messages.size(), 1u);
  EXPECT_EQ(
      calls.messages[0].parts,
      (std::vector<Part>{Part::Text{"t"}, Part::ToolCall{"c1", "a", "{\"x\": 1}", {}},
                         Part::ToolCall{"c2", "b", "{}", {}}, Part::ToolCall{"", "", "{}", {}}}));

  // Tool results and the following user message become one user message, the results first.
  const auto tools = chat_parse(R"({"messages":[
    {"role":"tool","tool_call_id":"c1","content":"r1"},
    {"role":"function","name":"f","content":[{"type":"text","text":"r2"}]},
    {"role":"user","content":"next"}, 5]})");
  // Three messages collapse into one and the stray 5 is skipped. The "function" role has no
  // tool_call_id, so its name "f" fills both the id and the name of the result; a "tool" message
  // leaves the name unset.
  ASSERT_EQ(tools.messages.size(), 1u);
  EXPECT_EQ(tools.messages[0].parts,
            (std::vector<Part>{Part::ToolResult{"c1", {Part::Text{"r1"}}, std::nullopt, false},
                               Part::ToolResult{"f", {Part::Text{"r2"}}, "f", false},
                               Part::Text{"next"}}));
  // Building undoes the merge: each result becomes a message of its own with role "tool", followed
  // by the user text. The old "function" role does not come back, and the name of the result is
  // not written, only its id.
  const auto rebuilt = W(chat::build_request(tools, {"up", false}));
  EXPECT_EQ(
      rebuilt,
      R"({"model":"up","messages":[{"role":"tool","tool_call_id":"c1","content":"r1"},)"
      R"({"role":"tool","tool_call_id":"f","content":"r2"},{"role":"user","content":"next"}],"stream":false})");
}

TEST(ChatRequest, ContentParts) {
  std::vector<std::string> notes;
  // The order of the expected parts tells which empties survive: the empty text in first place is
  // dropped, while the empty refusal after "plain" is kept as an empty text. A part without "type"
  // is read by its "text" member, a data URL is split into media type and base64 data, and
  // image_url may be a bare string or an object.
  const auto content =
      J(R"([{"type":"text","text":""},{"text":"plain"},{"type":"refusal","refusal":""},
    {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}},
    {"type":"image_url","image_url":"https://x/y.png"},{"type":"image_url","image_url":{"url":""}},
    {"type":"output_text","text":"o"},{"type":"file"}])");
  const auto parts = chat::read_content(&content, notes);
  EXPECT_EQ(parts, (std::vector<Part>{Part::Text{"plain"}, Part::Text{""},
                                      Part::Image{"image/jpeg", "QUJD", std::nullopt},
                                      Part::Image{std::nullopt, std::nullopt, "https://x/y.png"},
                                      Part::Text{"o"}}));
  // Only the unknown type leaves a note; the empty text and the image with an empty url are
  // dropped silently.
  EXPECT_EQ(notes, std::vector<std::string>{"消息内容类型 file"});
  // An empty string, a number and an absent value (null pointer) all give no parts. Unlike an
  // empty text inside a message list, none of them needs a check by the caller first.
  const auto empty = J(R"("")");
  EXPECT_TRUE(chat::read_content(&empty, notes).empty());
  const auto num = J("5");
  EXPECT_TRUE(chat::read_content(&num, notes).empty());
  EXPECT_TRUE(chat::read_content(nullptr, notes).empty());
}

// A request holding a single user message and nothing else, so that whatever else turns up in a
// built body comes from the writer's defaults or from the target.
ir::Request user_request(std::vector<Part> parts) {
  ir::Request req;
  req.messages.push_back({Role::User, std::move(parts)});
  return req;
}

TEST(ChatRequest, BuildImagesAndToolErrors) {
  // Covers the ways an image can be filled in: inline data with a media type, inline data without
  // one (written as image/png), nothing at all (left out of the message) and a plain URL. With
  // images present the content is an array; the next test shows that a lone text is written as a
  // plain string.
  auto req = user_request({Part::Text{"look"}, Part::Image{"image/jpeg", "QUJD", std::nullopt},
                           Part::Image{std::nullopt, "AA", std::nullopt}, Part::Image{},
                           Part::Image{std::nullopt, std::nullopt, "https://x"}});
  EXPECT_EQ(W(chat::build_request(req, {"m", false})),
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"look"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}},)"
            R"({"type":"image_url","image_url":{"url":"https://x"}}]}],"stream":false})");

  // A tool message carries its result as one string, so a failure can only be shown in the text.
  // "Error: " is put in front unless the text already begins with "Error": "Error 42" stays as it
  // is, while "Err" is too short and becomes "Error: Err". Images turn into a placeholder first,
  // so they can get the prefix too.
  struct Case {
    std::vector<Part> content;
    bool is_error;
    std::string want;
  };
  const Case cases[] = {
      {{Part::Text{"boom"}}, true, "Error: boom"},
      {{Part::Text{"Error 42"}}, true, "Error 42"},
      {{}, true, "Error: "},
      {{Part::Text{"Err"}}, true, "Error: Err"},
      {{Part::Text{"boom"}}, false, "boom"},
      {{Part::Image{}}, false, "[图片]"},
      {{Part::Image{}}, true, "Error: [图片]"},
  };
  for (const auto& c : cases) {
    auto r = user_request({Part::ToolResult{"c", c.content, std::nullopt, c.is_error}});
    const auto body = chat::build_request(r, {"m", false});
    // as_string throws when the value is of another kind, so this line also demands that the
    // content is written as a string and not as an array of parts.
    EXPECT_EQ(body.at("messages").at(0).at("content").as_string(), c.want);
  }
}

TEST(ChatRequest, BuildOptionalMembers) {
  // Sets nearly every optional member at once; the single expected text then fixes which are
  // written, in what order and under which name. The two system texts, for instance, become one
  // system message joined by a blank line.
  ir::Request req = user_request({Part::Text{"a"}});
  req.system = {"s1", "s2"};
  req.max_tokens = 100;
  req.stream = true;
  // The client's wish does not reach the upstream body: a streamed request still asks for usage
  // there.
  req.include_usage = false;
  req.temperature = 0.7;
  // JSON has no way to write infinity, so the expected text shows null for it.
  req.top_p = std::numeric_limits<double>::infinity();
  // One more than is sent: the list is cut after the fourth entry.
  req.stop = {"1", "2", "3", "4", "5"};
  req.reasoning = ir::Reasoning{std::nullopt, 2048};
  req.response_format = ir::ResponseFormat{ir::ResponseFormat::Kind::JsonObject, {}, {}};
  req.tool_choice = {ir::ToolChoice::Kind::Required, ""};
  req.parallel_tool_calls = true;
  req.user = "u";
  // Has no counterpart in the expected text: top_k is left out of the body.
  req.top_k = 5;
  // No tools: neither tool_choice nor parallel_tool_calls.
  EXPECT_EQ(
      W(chat::build_request(req, {"up", true})),
      R"({"model":"up","messages":[{"role":"system","content":"s1\n\ns2"},{"role":"user","content":"a"}],)"
      R"("stream":true,"stream_options":{"include_usage":true},"max_completion_tokens":100,)"
      R"("temperature":0.7,"top_p":null,"stop":["1","2","3","4"],"reasoning_effort":"medium",)"
      R"("response_format":{"type":"json_object"},"user":"u"})");
  // The same request again, now with a tool, so tool_choice and parallel_tool_calls appear. The
  // target's flag is now false, which turns the limit from max_completion_tokens into max_tokens.
  req.tools.push_back({"f", "", json::object()});
  req.tool_choice = {ir::ToolChoice::Kind::Named, "f"};
  const auto body = chat::build_request(req, {"up", false});
  EXPECT_EQ(body.at("max_tokens"), 100);
  EXPECT_EQ(W(body.at("tools")),
            R"([{"type":"function","function":{"name":"f","description":"","parameters":{}}}])");
  EXPECT_EQ(W(body.at("tool_choice")), R"({"type":"function","function":{"name":"f"}})");
  EXPECT_EQ(body.at("parallel_tool_calls"), true);

  // A row gives an effort, a budget or both, and the reasoning_effort to expect; an empty want
  // means the member must be absent.
  struct Effort {
    std::optional<std::string> effort;
    std::optional<std::uint32_t> budget;
    std::optional<std::string> want;
  };
  // Without an effort the budget picks one by ranges: 0 is minimal, 1 to 2047 low, 2048 to 8191
  // medium, and 8192 is already high, so each border is tested on both sides. A given effort goes
  // before the budget: "xhigh" with budget 0 stays "xhigh". The effort "none" leaves the member
  // out.
  const Effort efforts[] = {
      {std::nullopt, 0, "minimal"},
      {std::nullopt, 1, "low"},
      {std::nullopt, 2047, "low"},
      {std::nullopt, 2048, "medium"},
      {std::nullopt, 8191, "medium"},
      {std::nullopt, 8192, "high"},
      {"xhigh", 0, "xhigh"},
      {"none", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& e : efforts) {
    ir::Request r;
    r.reasoning = ir::Reasoning{e.effort, e.budget};
    const auto b = chat::build_request(r, {"m", false});
    // if_contains gives a null pointer for a missing member, so a member written as null would not
    // pass for an absent one.
    const auto* got = b.as_object().if_contains("reasoning_effort");
    if (e.want)
      EXPECT_EQ(got ? std::string(got->as_string()) : "<absent>", *e.want);
    else
      EXPECT_EQ(got, nullptr);
  }
}

TEST(ChatRequest, BuildAssistantMessages) {
  // Walks through the shapes of an assistant turn. The first has only reasoning and an image,
  // neither of which is written, so the whole message is missing from the result and the body
  // opens with the user's "q".
  ir::Request req;
  req.messages.push_back({Role::Assistant, {Part::Thinking{"t", std::nullopt}, Part::Image{}}});
  req.messages.push_back({Role::User, {Part::Text{"q"}}});
  req.messages.push_back(
      {Role::Assistant,
       {Part::Text{"a"}, Part::ToolCall{"c1", "f", "{}", "sig"}, Part::Text{"b"}}});
  req.messages.push_back({Role::User, {Part::Text{"q2"}}});
  // A turn with a call but no text has null content, whereas the turn above joins the texts on
  // both sides of its call into "a\nb". The empty id is written as it is; none is made up here.
  // The signature "sig" of the earlier call is not written.
  req.messages.push_back({Role::Assistant, {Part::ToolCall{"", "g", "{\"x\":1}", {}}}});
  EXPECT_EQ(
      W(chat::build_request(req, {"m", false}).at("messages")),
      R"([{"role":"user","content":"q"},)"
      R"({"role":"assistant","content":"a\nb","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
      R"({"role":"user","content":"q2"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"","type":"function","function":{"name":"g","arguments":"{\"x\":1}"}}]}])");
}

// ---- Replies ----------------------------------------------------------------------------------

TEST(ChatReply, Failures) {
  // An "error" member is looked at before the choices: the "bad key" row has a choice and fails
  // all the same. The upstream's own message is used when it is a string, even an empty one; an
  // error that is a bare string or has no message gets the general text. Without an error, a
  // missing or empty choices list is the failure.
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {R"({"choices":[]})", "响应里没有 choices"},
      {R"([])", "响应里没有 choices"},
      {R"({})", "响应里没有 choices"},
      {R"({"error":"x"})", "上游返回了错误"},
      {R"({"error":{"message":"bad key"},"choices":[{}]})", "bad key"},
      {R"({"error":{"message":""}})", ""},
      {R"({"error":{"code":1}})", "上游返回了错误"},
  };
  for (const auto& c : cases) {
    auto r = chat::parse_response(J(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.message(), c.want) << c.body;
  }
  // Many replies may carry "error":null as a plain filler, so null must not count as a failure. A
  // choice with no message at all is enough for the parse to succeed.
  EXPECT_TRUE(chat::parse_response(J(R"({"error":null,"choices":[{}]})")).ok());
}

TEST(ChatReply, Parse) {
  // The empty reasoning_content is present and so hides "reasoning", which leaves no Thinking
  // part. The refusal inside the content array is not taken over either, and the stray 3 becomes a
  // call with empty id and name.
  auto r = chat::parse_response(J(R"({"id":"x","model":"m","choices":[{"message":{
    "reasoning_content":"","reasoning":"r","content":[{"type":"output_text","text":"a"},{"type":"refusal","refusal":"no"}],
    "tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}, 3]},"finish_reason":"stop"}],
    "usage":{"prompt_tokens":3,"completion_tokens":4}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, "x");
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->parts, (std::vector<Part>{Part::Text{"a"}, Part::ToolCall{"c", "f", "{}", {}},
                                         Part::ToolCall{"", "", "{}", {}}}));
  // The upstream said "stop", but the reply holds calls, and these decide.
  EXPECT_EQ(r->finish, ir::FinishReason::ToolCalls);
  EXPECT_EQ(r->usage, (ir::Usage{3, 4, 0, 0, 0}));

  // With no reasoning_content at all, "reasoning" is used, and it is placed before the text. A
  // missing finish_reason reads as Stop.
  auto only_reasoning =
      chat::parse_response(J(R"({"choices":[{"message":{"reasoning":"r","content":"t"}}]})"));
  ASSERT_TRUE(only_reasoning.ok());
  EXPECT_EQ(only_reasoning->parts,
            (std::vector<Part>{Part::Thinking{"r", std::nullopt}, Part::Text{"t"}}));
  EXPECT_EQ(only_reasoning->finish, ir::FinishReason::Stop);

  // The reason is raw JSON, so null can be given as well as a string. Calls in the message turn
  // "stop" and null into ToolCalls but do not hide "length", since a reply cut short must still be
  // seen as cut. "function_call" means ToolCalls even without a call, and an unknown word becomes
  // Other.
  struct Finish {
    std::string reason;
    bool with_call;
    ir::FinishReason want;
  };
  const Finish finishes[] = {
      {R"("stop")", true, ir::FinishReason::ToolCalls},
      {R"("length")", true, ir::FinishReason::Length},
      {R"("function_call")", false, ir::FinishReason::ToolCalls},
      {R"("content_filter")", false, ir::FinishReason::ContentFilter},
      {R"("eos")", false, ir::FinishReason::Other},
      {R"(null)", false, ir::FinishReason::Stop},
      {R"(null)", true, ir::FinishReason::ToolCalls},
  };
  for (const auto& f : finishes) {
    std::string body = R"({"choices":[{"message":{)";
    if (f.with_call) body += R"("tool_calls":[{"id":"c","function":{"name":"f"}}])";
    body += R"(},"finish_reason":)" + f.reason + "}]}";
    auto p = chat::parse_response(J(body));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->finish, f.want) << body;
  }
}

TEST(ChatReply, UsageOf) {
  // The expected values stand in the order input, output, cached, reasoning and cache-write
  // tokens, as the rows that set a single counter show.
  struct Case {
    std::string usage;
    ir::Usage want;
  };
  // Each counter may stand under several names, and what the first one holds decides whether the
  // next is tried. A string is passed over ("5" gives way to input_tokens), but a negative number
  // settles the value at 0. For cached tokens a null also settles at 0, while 2.5 is passed over
  // in favour of prompt_cache_hit_tokens; a fractional prompt_tokens is cut instead, 10.7 to 10.
  const Case cases[] = {
      {R"({"prompt_tokens_details":{"cached_tokens":2.5},"prompt_cache_hit_tokens":7})",
       {0, 0, 7, 0, 0}},
      {R"({"input_tokens":10,"output_tokens":3,"input_tokens_details":{"cached_tokens":4}})",
       {10, 3, 4, 0, 0}},
      {R"({"prompt_tokens":10.7})", {10, 0, 0, 0, 0}},
      {R"({"prompt_tokens":-1,"input_tokens":5})", {0, 0, 0, 0, 0}},
      {R"({"prompt_tokens":"5","input_tokens":5})", {5, 0, 0, 0, 0}},
      {R"({"prompt_tokens_details":{},"input_tokens_details":{"cached_tokens":4}})",
       {0, 0, 4, 0, 0}},
      {R"({"prompt_tokens_details":{"cached_tokens":null},"input_tokens_details":{"cached_tokens":4}})",
       {0, 0, 0, 0, 0}},
      {R"({"prompt_tokens_details":{"cached_tokens":3},"prompt_cache_hit_tokens":7})",
       {0, 0, 3, 0, 0}},
      {R"({"completion_tokens_details":{"reasoning_tokens":-1},"output_tokens_details":{"reasoning_tokens":4}})",
       {0, 0, 0, 0, 0}},
      {R"({"output_tokens_details":{"reasoning_tokens":4}})", {0, 0, 0, 4, 0}},
      {R"({"prompt_tokens_details":{"cache_write_tokens":9}})", {0, 0, 0, 0, 9}},
      {R"([1])", {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::usage_of(J(c.usage)), c.want) << c.usage;
}

TEST(ChatReply, WriteUsageAndUsageOnlyChunk) {
  // The total is input plus output, 5 + 7 = 12. Cached and reasoning tokens are shown as details
  // and not added again, and the cache-write count of 9 is not written at all.
  EXPECT_EQ(
      W(chat::write_usage({5, 7, 1, 2, 9})),
      R"({"prompt_tokens":5,"completion_tokens":7,"total_tokens":12,)"
      R"("prompt_tokens_details":{"cached_tokens":1},"completion_tokens_details":{"reasoning_tokens":2}})");
  // Such a chunk has a usage that is not null, and choices that are empty, null or missing. An
  // empty usage object is enough.
  EXPECT_TRUE(chat::is_usage_only_chunk(R"({"choices":[],"usage":{"prompt_tokens":1}})"));
  EXPECT_TRUE(chat::is_usage_only_chunk(R"({"usage":{}})"));
  EXPECT_TRUE(chat::is_usage_only_chunk(R"({"choices":null,"usage":{}})"));
  EXPECT_FALSE(chat::is_usage_only_chunk(R"({"choices":[{}],"usage":{"prompt_tokens":1}})"));
  EXPECT_FALSE(chat::is_usage_only_chunk(R"({"usage":null})"));
  // A member name may be spelled with escapes; it is still found.
  EXPECT_TRUE(chat::is_usage_only_chunk(R"({"choices":[],"\u0075s\u0061ge":{"prompt_tokens":1}})"));
  // The letters "use" inside ordinary content must not be mistaken for the member, and the end
  // marker, which is not JSON, has to give false instead of an error.
  EXPECT_FALSE(chat::is_usage_only_chunk(R"({"choices":[{"delta":{"content":"use it"}}]})"));
  EXPECT_FALSE(chat::is_usage_only_chunk("[DONE]"));
}

TEST(ChatReply, Build) {
  ir::Response resp;
  // Reasoning from separate parts is joined by a line break into one member. The empty text part
  // still matters: it makes the content "" where a reply without any text part has null.
  resp.parts = {Part::Thinking{"t1", std::nullopt}, Part::Text{""},
                Part::Thinking{"t2", std::nullopt}};
  auto body = chat::build_response(resp, "client-model");
  // The response has no id, so a random one is made. Its form is checked first; then id and time
  // are overwritten in place, which keeps the member order, so the rest can be compared as text.
  EXPECT_TRUE(RE2::FullMatch(std::string(body.at("id").as_string()), "chatcmpl-[0-9a-z]{24}"));
  body.as_object()["id"] = "X";
  body.as_object()["created"] = 0;
  EXPECT_EQ(
      W(body),
      R"({"id":"X","object":"chat.completion","created":0,"model":"client-model","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"","reasoning_content":"t1\nt2"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"prompt_tokens_details":{"cached_tokens":0},)"
      R"("completion_tokens_details":{"reasoning_tokens":0}}})");

  // The opposite case: an id from upstream is kept, the image is left out, content is null because
  // there is no text part, and the reason Other is written as "stop".
  resp = {};
  resp.id = "up";
  resp.parts = {Part::ToolCall{"", "f", "{}", {}}, Part::Image{}};
  resp.finish = ir::FinishReason::Other;
  body = chat::build_response(resp, "m");
  EXPECT_EQ(body.at("id"), "up");
  EXPECT_EQ(
      W(body.at("choices")),
      R"([{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"","type":"function",)"
      R"("function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"}])");
}

// The answer written straight as text is byte for byte the built body written out.
TEST(ChatReply, WrittenAsBuilt) {
  // Gives every case a fixed id, so the time is the only thing that can differ between two
  // writings of the same reply.
  auto reply = [](std::vector<Part> parts, ir::FinishReason finish = ir::FinishReason::Stop,
                  ir::Usage usage = {}) {
    ir::Response r;
    r.id = "chatcmpl-up";
    r.parts = std::move(parts);
    r.finish = finish;
    r.usage = usage;
    return r;
  };
  // Used for counters at the very top of their range: with an output of 1 the sum no longer fits
  // in 64 bits. The test asks only that both writers arrive at the same text.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  // Chosen for the places where two separate writers could drift apart: escapes and control
  // characters, empty parts between full ones, reasoning that is present but empty, empty
  // arguments, a skipped image between calls, and each finish reason.
  const std::vector<ir::Response> cases = {
      reply({}),
      reply({Part::Text{"hello"}}, ir::FinishReason::Stop, {12, 257, 3, 4, 5}),
      reply({Part::Text{"quote \" back \\ nl \n tab \t bell \x07 del \x7f 中文 / end"}}),
      reply({Part::Text{""}, Part::Text{"b"}, Part::Text{""}, Part::Text{"d"}}),
      reply({Part::Thinking{"only thought", std::nullopt}, Part::Text{"answer"}}),
      reply({Part::Thinking{"", std::nullopt}, Part::Text{"x"}, Part::Thinking{"", std::nullopt}}),
      reply({Part::Thinking{"", std::nullopt}}),
      reply({Part::ToolCall{"call_1", "lookup", R"({"q":"a\"b"})", {}}},
            ir::FinishReason::ToolCalls),
      reply({Part::Text{"first"}, Part::ToolCall{"c1", "f", "{}", {}}, Part::Image{},
             Part::ToolCall{"c2", "g", "", {}}},
            ir::FinishReason::Length, {big, 1, big, big, 0}),
      reply({Part::Text{"cut"}}, ir::FinishReason::ContentFilter),
      reply({Part::Text{"seq"}}, ir::FinishReason::StopSequence),
      reply({Part::Text{"other"}}, ir::FinishReason::Other),
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(W(chat::build_response(r, "m")));
    // Both carry the time in seconds: the built body is compared with a text written on either side
    // of it within the same second.
    for (;;) {
      // The buffer starts out filled because write_response must append to it; a version that
      // cleared or replaced the text would lose "prefix" and fail the comparison below.
      std::string before = "prefix";
      chat::write_response(r, "client \"model\"", before);
      const std::string built = W(chat::build_response(r, "client \"model\""));
      std::string after = "prefix";
      chat::write_response(r, "client \"model\"", after);
      // Different texts mean the second ticked over between the two writings, so the attempt
      // proves nothing and is repeated. Equal texts bracket the built body in the same second.
      if (before != after) continue;
      EXPECT_EQ(before, "prefix" + built);
      break;
    }
  }

  // A reply without an id gets a new one each time, as a built body does.
  ir::Response unnamed = reply({Part::Text{"a"}});
  unnamed.id.clear();
  std::string one;
  std::string two;
  chat::write_response(unnamed, "m", one);
  chat::write_response(unnamed, "m", two);
  const std::string id1(J(one).at("id").as_string());
  const std::string id2(J(two).at("id").as_string());
  EXPECT_TRUE(RE2::FullMatch(id1, "chatcmpl-[0-9a-z]{24}"));
  EXPECT_TRUE(RE2::FullMatch(id2, "chatcmpl-[0-9a-z]{24}"));
  EXPECT_NE(id1, id2);
}

// ---- Streams ----------------------------------------------------------------------------------

sse::SseEvent data_event(std::string data) { return {std::nullopt, std::move(data), nullptr}; }

// Passes the chunks one by one to the same decoder and gathers what comes out. It does not call
// finish(), so events the decoder still holds back do not show up in the result.
std::vector<Event> feed_all(chat::ChatDecoder& d, std::initializer_list<std::string_view> datas) {
  std::vector<Event> out;
  for (auto data : datas) {
    auto evs = d.feed(data_event(std::string(data)));
    out.insert(out.end(), evs.begin(), evs.end());
  }
  return out;
}

TEST(ChatDecoder, SkipsAndStart) {
  chat::ChatDecoder d;
  // The end marker, an empty line and broken JSON give no events and do not use up the Start
  // either: the next chunk still brings it.
  EXPECT_TRUE(feed_all(d, {"  [DONE]  ", "", "not json", "{"}).empty());
  EXPECT_EQ(feed_all(d, {R"({"choices":[]})"}),
            (std::vector<Event>{Event::Start{"", "", std::nullopt}}));

  chat::ChatDecoder role;
  EXPECT_EQ(
      feed_all(
          role,
          {R"({"id":"i","model":"m","choices":[{"delta":{"role":"assistant","content":""}}]})"}),
      (std::vector<Event>{Event::Start{"i", "m", std::nullopt}}));

  // An array is valid JSON, so it opens the stream with empty id and model. Start is sent once, so
  // the id in the second chunk comes too late and gives no event.
  chat::ChatDecoder array;
  EXPECT_EQ(feed_all(array, {R"([1])", R"({"id":"later"})"}),
            (std::vector<Event>{Event::Start{"", "", std::nullopt}}));
}

// An error chunk gives an Error without a Start before it, with status 502. The decoder stays
// usable: after two errors a normal chunk still opens the stream, and its null "error" is no
// failure.
TEST(ChatDecoder, ErrorChunk) {
  chat::ChatDecoder d;
  EXPECT_EQ(feed_all(d, {R"({"error":{"message":"quota"}})"}),
            (std::vector<Event>{Event::Error{502, "quota"}}));
  EXPECT_EQ(feed_all(d, {R"({"error":"x"})"}),
            (std::vector<Event>{Event::Error{502, "上游返回了错误"}}));
  EXPECT_EQ(
      feed_all(d,
               {R"({"id":"a","model":"m","error":null,"choices":[{"delta":{"content":"hi"}}]})"}),
      (std::vector<Event>{Event::Start{"a", "m", std::nullopt}, Event::Text{"hi"}}));
}

TEST(ChatDecoder, ContentReasoningFinishUsage) {
  chat::ChatDecoder d;
  // The first chunk shows an empty reasoning_content hiding "reasoning"; the second shows
  // "reasoning" being used when it stands alone. The third has a usage of zeros, which gives no
  // event, so the only Usage comes from the chunk after the finish. The decoder must therefore
  // keep reading past the finish reason.
  const auto evs = feed_all(
      d,
      {R"({"id":"a","model":"m","choices":[{"delta":{"reasoning_content":"","reasoning":"ignored","content":"x"}}]})",
       R"({"choices":[{"delta":{"reasoning":"r"}}]})",
       R"({"choices":[{"delta":{},"finish_reason":"length"}],"usage":{"prompt_tokens":0,"completion_tokens":0}})",
       R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":1}}})"});
  EXPECT_EQ(evs, (std::vector<Event>{Event::Start{"a", "m", std::nullopt}, Event::Text{"x"},
                                     Event::Thinking{"r"}, Event::Finish{ir::FinishReason::Length},
                                     Event::Usage{{4, 2, 1, 0, 0}}}));
}

TEST(ChatDecoder, ToolCallFragments) {
  // With false, the decoder does not hold events back for one call at a time, so each chunk's
  // events can be compared as they come.
  chat::ChatDecoder d(false);
  auto evs = feed_all(
      d,
      {
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":""}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"x\""}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"ignored","function":{"name":"ignored","arguments":":1}"}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"b","function":{"name":"g","arguments":"{}"}}]},"finish_reason":"stop"}]})",
      });
  // Upstream indexes 0 and 3 become 0 and 1, counted in order of appearance. Id and name are taken
  // from the fragment that opens a call; those repeated later are ignored. Empty arguments give no
  // ToolArgs, and the final "stop" is reported as ToolCalls because calls were seen.
  EXPECT_EQ(evs, (std::vector<Event>{
                     Event::Start{"", "", std::nullopt}, Event::ToolCall{0, "a", "f", std::nullopt},
                     Event::ToolArgs{0, "{\"x\""}, Event::ToolArgs{0, ":1}"},
                     Event::ToolCall{1, "b", "g", std::nullopt}, Event::ToolArgs{1, "{}"},
                     Event::Finish{ir::FinishReason::ToolCalls}}));

  // Without index: the first opens call 0 (with a made-up id), later ones continue the last call,
  // and a new id opens a new call.
  chat::ChatDecoder noindex(false);
  evs = feed_all(
      noindex,
      {
          R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"f","arguments":"{"}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"}"}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"id":"z","function":{"name":"g"}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"[]"}}]}}]})",
      });
  // Must stop the test on a mismatch, since the lines below index into the list. The made-up id is
  // random, so that event is checked field by field and the others as a whole.
  ASSERT_EQ(evs.size(), 6u);
  const auto* first = evs[1].as<Event::ToolCall>();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(RE2::FullMatch(first->id, "call_[0-9a-z]{16}")) << first->id;
  EXPECT_EQ(first->index, 0u);
  EXPECT_EQ(evs[2], (Event::ToolArgs{0, "{"}));
  EXPECT_EQ(evs[3], (Event::ToolArgs{0, "}"}));
  EXPECT_EQ(evs[4], (Event::ToolCall{1, "z", "g", std::nullopt}));
  EXPECT_EQ(evs[5], (Event::ToolArgs{1, "[]"}));
}

// A reply of endless calls: the decoder remembers only the recent calls. A fragment of a call long
// past is dropped, not taken for a new call with no name; recent and new calls go on as ever.
TEST(ChatDecoder, AReplyOfEndlessCallsRemembersOnlyTheRecentOnes) {
  // Braces are doubled because fmt::format reads single ones as placeholders. This chunk opens a
  // call and brings its complete arguments; the next helper builds a bare continuation with
  // neither id nor name, which can only be placed by its index.
  const auto call = [](std::size_t index) {
    return fmt::format(R"({{"choices":[{{"delta":{{"tool_calls":[{{"index":{},"id":"c{}",)"
                       R"("function":{{"name":"f","arguments":"{{}}"}}}}]}}}}]}})",
                       index, index);
  };
  const auto fragment = [](std::size_t index) {
    return fmt::format(R"({{"choices":[{{"delta":{{"tool_calls":[{{"index":{},)"
                       R"("function":{{"arguments":" "}}}}]}}}}]}})",
                       index);
  };
  chat::ChatDecoder d(false);
  // Three times the capacity C puts both probes below out of reach: call 0 and call n / 2, at
  // about 1.5 C, are each more than C calls behind the last one.
  const std::size_t n = 3 * dialect::Recent<int, int>::kCapacity;
  for (std::size_t i = 0; i < n; ++i) {
    const auto evs = d.feed(data_event(call(i)));
    ASSERT_FALSE(evs.empty());
    // Only the last event is compared, because the first chunk also brings the Start and each
    // chunk its ToolCall.
    EXPECT_EQ(evs.back(), (Event::ToolArgs{static_cast<std::uint32_t>(i), "{}"}));
  }
  const auto last = static_cast<std::uint32_t>(n - 1);
  EXPECT_EQ(d.feed(data_event(fragment(n - 1))), (std::vector<Event>{Event::ToolArgs{last, " "}}));
  EXPECT_TRUE(d.feed(data_event(fragment(0))).empty());
  EXPECT_TRUE(d.feed(data_event(fragment(n / 2))).empty());
  // The number is last + 1, so the two dropped fragments did not use up any call numbers.
  EXPECT_EQ(d.feed(data_event(call(n))),
            (std::vector<Event>{Event::ToolCall{last + 1, fmt::format("c{}", n), "f", std::nullopt},
                                Event::ToolArgs{last + 1, "{}"}}));
}

// Made for clients that take one call at a time, the decoder passes the first call on as it
// comes and holds everything after it (text, later calls with their fragments) until the reply
// finishes or fails, since a fragment of the first call may still follow; then the held events go
// out in arrival order, each call followed by all its fragments. Without the order, nothing waits.
TEST(ChatDecoder, EverythingAfterTheFirstCallWaitsForTheFinish) {
  // Opens a call with empty arguments, so it gives a ToolCall and no ToolArgs; the fragments come
  // from the next helper.
  const auto call = [](int index, std::string_view id) {
    return fmt::format(R"({{"choices":[{{"delta":{{"tool_calls":[{{"index":{},"id":"{}",)"
                       R"("function":{{"name":"f","arguments":""}}}}]}}}}]}})",
                       index, id);
  };
  const auto piece = [](int index, std::string_view args) {
    return fmt::format(R"({{"choices":[{{"delta":{{"tool_calls":[{{"index":{},)"
                       R"("function":{{"arguments":"{}"}}}}]}}}}]}})",
                       index, args);
  };
  const auto text = [](std::string_view t) {
    return fmt::format(R"({{"choices":[{{"delta":{{"content":"{}"}}}}]}})", t);
  };
  const auto call_of = [](std::uint32_t n, std::string id) {
    return Event::ToolCall{n, std::move(id), "f", std::nullopt};
  };
  struct Step {
    std::string data;
    std::vector<Event> out;  // what this chunk lets out
    bool holds;              // something waits after it
  };
  // Fragments of call 0 and the usage pass by the waiting events, as the steps with "2", "4" and
  // the usage chunk show. At the finish the held ones go out as "b", call 1, its "3", then "c":
  // the fragment arrived after "c" but is moved up to its call. An error releases held events in
  // the same way, ahead of the Error itself.
  const std::vector<Step> steps = {
      {text("a"), {Event::Start{"", "", std::nullopt}, Event::Text{"a"}}, false},
      {call(0, "c0"), {call_of(0, "c0")}, false},
      {piece(0, "1"), {Event::ToolArgs{0, "1"}}, false},
      {text("b"), {}, true},
      {piece(0, "2"), {Event::ToolArgs{0, "2"}}, true},
      {call(1, "c1"), {}, true},
      {text("c"), {}, true},
      {piece(1, "3"), {}, true},
      {piece(0, "4"), {Event::ToolArgs{0, "4"}}, true},
      {R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       {Event::Usage{ir::Usage{3, 4, 0, 0, 0}}},
       true},
      {R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
       {Event::Text{"b"}, call_of(1, "c1"), Event::ToolArgs{1, "3"}, Event::Text{"c"},
        Event::Finish{ir::FinishReason::ToolCalls}},
       false},
      // Once the reply finished, a new call flows again.
      {call(2, "c2"), {call_of(2, "c2")}, false},
      {text("d"), {}, true},
      {R"({"error":{"message":"x"}})", {Event::Text{"d"}, Event::Error{502, "x"}}, false},
      {call(3, "c3"), {call_of(3, "c3")}, false},
      {call(4, "c4"), {}, true},
  };
  // The default is to keep the order; the other tests of call fragments pass false to switch it
  // off.
  chat::ChatDecoder d;
  for (const auto& step : steps) {
    EXPECT_EQ(feed_all(d, {step.data}), step.out) << step.data;
    // Checked after each step, so a decoder that lets out the right events but forgets to lower
    // its count of held bytes fails as well.
    EXPECT_EQ(d.held_bytes() > 0, step.holds) << step.data;
  }
  // The end of the stream lets out what still waits.
  EXPECT_EQ(d.finish(), (std::vector<Event>{call_of(4, "c4")}));
  EXPECT_EQ(d.held_bytes(), 0u);
  // A second finish gives nothing, so the held events cannot be sent twice.
  EXPECT_TRUE(d.finish().empty());

  // Without the order every event comes as the chunk brings it, and nothing is held.
  chat::ChatDecoder as_they_come(false);
  // Runs the same steps through a decoder that holds nothing. The events are the same ones, but
  // fragment "3" stays behind text "c" and fragments of call 0 come after call 1 was opened. Start
  // appears once even though the error and later calls follow.
  std::vector<Event> all;
  for (const auto& step : steps) {
    auto evs = feed_all(as_they_come, {step.data});
    all.insert(all.end(), evs.begin(), evs.end());
    EXPECT_EQ(as_they_come.held_bytes(), 0u);
  }
  EXPECT_EQ(all, (std::vector<Event>{
                     Event::Start{"", "", std::nullopt},
                     Event::Text{"a"},
                     call_of(0, "c0"),
                     Event::ToolArgs{0, "1"},
                     Event::Text{"b"},
                     Event::ToolArgs{0, "2"},
                     call_of(1, "c1"),
                     Event::Text{"c"},
                     Event::ToolArgs{1, "3"},
                     Event::ToolArgs{0, "4"},
                     Event::Usage{ir::Usage{3, 4, 0, 0, 0}},
                     Event::Finish{ir::FinishReason::ToolCalls},
                     call_of(2, "c2"),
                     Event::Text{"d"},
                     Event::Error{502, "x"},
                     call_of(3, "c3"),
                     call_of(4, "c4"),
                 }));
  EXPECT_TRUE(as_they_come.finish().empty());
}

// Strips frames down to their data and checks on the way that none has an event name, as chat
// streams are sent without one. EXPECT is needed here: the ASSERT macros return without a value
// and do not compile in a function that returns one.
std::vector<std::string> datas(const std::vector<sse::SseOut>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    EXPECT_FALSE(f.event.has_value());
    out.push_back(f.data);
  }
  return out;
}

// Stops right after "choices": so that both ordinary chunks and the closing usage chunk, whose
// choices are empty, can be built on it. The id, time and model must match the arguments given to
// the encoders below.
const std::string kHead =
    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":7,"model":"m","choices":)";
// Both arguments are raw JSON, so a finish reason is passed with its quotes, while the default
// null goes without.
std::string chunk(std::string_view delta, std::string_view finish = "null") {
  return kHead + R"([{"index":0,"delta":)" + std::string(delta) + R"(,"finish_reason":)" +
         std::string(finish) + "}]}";
}
// The chunk that opens every stream below. It is built when the program starts and relies on kHead
// being defined above it, as constants in one source file are set up in the order they stand.
const std::string kRole = chunk(R"({"role":"assistant","content":""})");

TEST(ChatEncoder, FreshFinish) {
  // Finishing without a single event still gives a complete stream: the role, a "stop" and the end
  // marker. With usage switched on, a chunk with empty choices and the counters, zero here, comes
  // just before the marker.
  chat::ChatEncoder plain("m", false, "chatcmpl-1", 7);
  EXPECT_EQ(datas(plain.finish()),
            (std::vector<std::string>{kRole, chunk("{}", R"("stop")"), "[DONE]"}));
  chat::ChatEncoder with_usage("m", true, "chatcmpl-1", 7);
  EXPECT_EQ(
      datas(with_usage.finish()),
      (std::vector<std::string>{
          kRole, chunk("{}", R"("stop")"),
          kHead +
              R"([],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,)"
              R"("prompt_tokens_details":{"cached_tokens":0},"completion_tokens_details":{"reasoning_tokens":0}}})",
          "[DONE]"}));
}

TEST(ChatEncoder, RandomIdAndClock) {
  // Leaves out id and time, so the encoder has to make up its own id, which can only be matched by
  // its form.
  chat::ChatEncoder e("m", false);
  EXPECT_TRUE(RE2::FullMatch(e.id(), "chatcmpl-[0-9a-z]{24}")) << e.id();
}

TEST(ChatEncoder, EventsToChunks) {
  chat::ChatEncoder e("m", true, "chatcmpl-1", 7);
  // The role chunk goes out once, in front of the first content; the next text comes alone.
  EXPECT_EQ(datas(e.encode(Event::Text{"hi"})),
            (std::vector<std::string>{kRole, chunk(R"({"content":"hi"})")}));
  EXPECT_EQ(datas(e.encode(Event::Text{"\"x\"\n"})),
            (std::vector<std::string>{chunk(R"({"content":"\"x\"\n"})")}));
  // The upstream's id and model do not reach the client: the event gives no frame, and the later
  // chunks still carry the encoder's own values.
  EXPECT_TRUE(e.encode(Event::Start{"up", "upm", 5}).empty());
  EXPECT_EQ(datas(e.encode(Event::Thinking{"t"})),
            (std::vector<std::string>{chunk(R"({"reasoning_content":"t"})")}));
  EXPECT_TRUE(e.encode(Event::Signature{"s"}).empty());
  // The client sees calls numbered from 0 without gaps, so event indexes 5 and 9 become 0 and 1.
  // The encoder keeps that mapping: arguments for 5 below are written under 0, and arguments for
  // 7, which was never opened, are dropped.
  EXPECT_EQ(
      datas(e.encode(Event::ToolCall{5, "c5", "f", std::nullopt})),
      (std::vector<std::string>{chunk(
          R"({"tool_calls":[{"index":0,"id":"c5","type":"function","function":{"name":"f","arguments":""}}]})")}));
  EXPECT_EQ(
      datas(e.encode(Event::ToolCall{9, "c9", "g", std::nullopt})),
      (std::vector<std::string>{chunk(
          R"({"tool_calls":[{"index":1,"id":"c9","type":"function","function":{"name":"g","arguments":""}}]})")}));
  EXPECT_TRUE(e.encode(Event::ToolArgs{7, "{}"}).empty());
  EXPECT_EQ(datas(e.encode(Event::ToolArgs{5, "{\"a\":1}"})),
            (std::vector<std::string>{
                chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":1}"}}]})")}));
  // Usage gives no frame when it comes; it is kept for the end. The third report is smaller and
  // must not lower the counters, so the closing chunk has 10 and 7, with a total of 17.
  EXPECT_TRUE(e.encode(Event::Usage{{10, 2, 0, 0, 0}}).empty());
  EXPECT_TRUE(e.encode(Event::Usage{{10, 7, 0, 0, 0}}).empty());
  EXPECT_TRUE(e.encode(Event::Usage{{3, 1, 0, 0, 0}}).empty());
  EXPECT_TRUE(e.encode(Event::Error{502, "x"}).empty());
  const auto end = datas(e.finish());
  ASSERT_EQ(end.size(), 3u);
  // No Finish event was encoded, so the reason is worked out from the stream itself: calls went
  // out, hence "tool_calls" and not "stop".
  EXPECT_EQ(end[0], chunk("{}", R"("tool_calls")"));
  EXPECT_THAT(end[1],
              ::testing::HasSubstr(
                  R"("usage":{"prompt_tokens":10,"completion_tokens":7,"total_tokens":17)"));
  EXPECT_EQ(end[2], "[DONE]");
}

TEST(ChatEncoder, FinishReasonWins) {
  chat::ChatEncoder e("m", false, "chatcmpl-1", 7);
  // This already sends the role chunk, which is why the first frame of finish() below is the
  // closing one. The stated Length must win over the "tool_calls" that an opened call would
  // otherwise lead to.
  e.encode(Event::ToolCall{0, "c", "f", std::nullopt});
  e.encode(Event::Finish{ir::FinishReason::Length});
  EXPECT_EQ(datas(e.finish())[0], chunk("{}", R"("length")"));

  chat::ChatEncoder args_only("m", false, "chatcmpl-1", 7);
  // Arguments never open the stream.
  EXPECT_TRUE(args_only.encode(Event::ToolArgs{0, "{}"}).empty());
}

}  // namespace
