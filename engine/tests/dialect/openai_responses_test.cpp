/*
 * Pins down how the OpenAI Responses wire format maps to and from the gateway's `ir` types, in
 * both directions. Requests and whole replies are parsed into `ir` values and built back as JSON,
 * and the expectations spell out the exact result, member order included. The stream tests feed
 * single SSE events to a decoder, or `ir` events to an encoder, and compare what each call gives
 * out. Both stream classes keep state, so within a test the order of calls is part of the case,
 * and `finish()` comes last to release what is still open. Ids made at random are checked by
 * pattern and then replaced with a fixed text, so that the rest can be compared whole.
 */
#include "dialect/openai_responses.hpp"

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "dialect/freeform.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>

namespace {

namespace resp = dialect::openai_responses;
namespace json = boost::json;
using ir::Event;
using ir::Part;
using ir::Role;

using dialect_test::J;
using dialect_test::W;

// For bodies that must parse: it hands back the request itself, so a test can read its fields at
// once. Tests that expect a refusal call resp::parse_request directly, because they need the
// result object and its message.
ir::Request resp_parse(std::string_view body) {
  return dialect_test::parse_ok(resp::parse_request, body);
}

// ---- Requests ---------------------------------------------------------------------------------

TEST(ResponsesRequest, Refusals) {
  // One text serves three cases below, since the refusal does not depend on what the member holds.
  const std::string stored =
      "网关不保存会话状态,不支持 previous_response_id,请在 input 里带上完整历史";
  struct Case {
    std::string body, want;
  };
  // A member that is present and not null is enough to be refused: the empty string and the number
  // 0 fail just like "resp_1". A test of truthiness or of type in the parser would let two of
  // these through.
  const Case cases[] = {
      {R"([])", "请求体必须是 JSON 对象"},
      {R"({"previous_response_id":""})", stored},
      {R"({"previous_response_id":"resp_1"})", stored},
      {R"({"previous_response_id":0})", stored},
  };
  for (const auto& c : cases) {
    auto r = resp::parse_request(J(c.body));
    // Stops the test here, because message() is compared next and has a meaning only for a failed
    // result.
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.message(), c.want);
  }
  // Null counts as absent. The body also shows that neither a model nor an input is needed for the
  // parse to succeed.
  EXPECT_TRUE(resp::parse_request(J(R"({"previous_response_id":null})")).ok());
}

// A number is brought into the range of uint32 and loses its fraction; a value that is not a
// number leaves the limit unset. Neither case fails the request.
TEST(ResponsesRequest, MaxOutputTokens) {
  struct Case {
    std::string value;
    std::optional<std::uint32_t> want;
  };
  // -5 is raised to 0, 12.9 is cut to 12, and 1e12 is lowered to 4294967295, the largest uint32.
  // 4294967296 is the first integer past that range and would wrap to 0 in a plain narrowing. The
  // quoted "100" is a JSON string and is not read as a number.
  const Case cases[] = {{"-5", 0u},
                        {"12.9", 12u},
                        {"1e12", 4294967295u},
                        {"4294967296", 4294967295u},
                        {"100", 100u},
                        {"\"100\"", std::nullopt}};
  // The value is pasted into the body as raw JSON, which is why the string case brings its own
  // quotes.
  for (const auto& c : cases)
    EXPECT_EQ(resp_parse(R"({"max_output_tokens":)" + c.value + "}").max_tokens, c.want) << c.value;
}

// Sets the plain members in one body, then checks the edge cases of text.format and instructions
// in small bodies of their own.
TEST(ResponsesRequest, Scalars) {
  // The temperature is written as the integer 1 to show that integers are accepted where a double
  // is stored. The format has an empty name and no schema, and the last input item is a system
  // message whose only text is empty.
  const auto req = resp_parse(R"({"model":"m","stream":true,"temperature":1,"top_p":0.25,
    "parallel_tool_calls":true,"user":"u","instructions":"I","reasoning":{"effort":"xhigh"},
    "text":{"format":{"type":"json_schema","name":""}},"stop":["x"],
    "input":[{"role":"developer","content":"D"},{"role":"system","content":[{"type":"input_text","text":""}]}]})");
  EXPECT_EQ(req.model, "m");
  EXPECT_TRUE(req.stream);
  // The body does not ask for usage. The flag is set all the same, since in this dialect the
  // closing event of a stream carries the usage inside its response.
  EXPECT_TRUE(req.include_usage);
  EXPECT_EQ(req.temperature, 1.0);
  EXPECT_EQ(req.top_p, 0.25);
  EXPECT_EQ(req.parallel_tool_calls, true);
  EXPECT_EQ(req.user, "u");
  // The instructions come first, then the developer and system items in input order. The empty
  // system text adds no entry, so there are two strings and not three.
  EXPECT_EQ(req.system, (std::vector<std::string>{"I", "D"}));
  // The effort is taken over as written, without a check against a list of known levels, and the
  // second member stays unset because the body gives no number for it.
  EXPECT_EQ(req.reasoning, (ir::Reasoning{"xhigh", std::nullopt}));
  ASSERT_TRUE(req.response_format);
  EXPECT_EQ(req.response_format->name, "");
  // A json_schema format without a schema gets the widest object schema, so later code finds a
  // schema to send on. The empty name is kept as it is and not replaced.
  EXPECT_EQ(W(req.response_format->schema), R"({"type":"object"})");
  // The body does carry "stop", but this dialect's parser does not take it over.
  EXPECT_TRUE(req.stop.empty());
  // Developer and system items have moved to req.system, so the input leaves no message behind.
  EXPECT_TRUE(req.messages.empty());

  // This kind has neither a name nor a schema, so both members stay at their defaults, unlike the
  // json_schema case above with its filled-in schema.
  EXPECT_EQ(resp_parse(R"({"text":{"format":{"type":"json_object"}}})").response_format,
            (ir::ResponseFormat{ir::ResponseFormat::Kind::JsonObject, {}, {}}));
  // "text" is the ordinary form of output, so it reads the same as giving no format: the optional
  // stays empty.
  EXPECT_FALSE(resp_parse(R"({"text":{"format":{"type":"text"}}})").response_format);
  // Empty instructions add no entry, in line with the empty system text above; an entry holding ""
  // would make the size 1.
  EXPECT_FALSE(resp_parse(R"({"instructions":""})").system.size());
}

// Covers what the parser does with entries it can't use: some leave a note in req.ignored, others
// are dropped without one, and the request as a whole still succeeds.
TEST(ResponsesRequest, ToolsChoiceAndNotes) {
  // Among the tools, the hosted type and the bare string are noted, while the function without a
  // name just disappears. Among the input items, those with an unsupported type are noted, while
  // the object with neither type nor role, the empty type and the number 7 are passed over. In the
  // content, the file and the image given by file_id are noted, and the string "skip" is not.
  const auto req = resp_parse(R"({
    "tools":[{"type":"web_search_preview"},"bare",{"type":"function"},
             {"type":"function","name":"f","parameters":null},{"type":"function","name":"g","description":"d"}],
    "tool_choice":{"type":"function","name":"g"},
    "input":[{"type":"item_reference","id":"x"},{"type":"input_text","text":"t"},{"id":"no type or role"},
             {"type":""},7,
             {"role":"user","content":[{"type":"input_file","file_id":"f"},{"type":"input_image","file_id":"x"},
              {"type":"input_image","image_url":{"url":"https://x/i.png"}},{"type":"input_image","image_url":"data:image/gif;base64,R0"},
              {"text":"typeless"},{"type":"refusal","refusal":""},"skip"]}]})");
  // Notes stand in the order in which the entries were met: tools first, then input items, then
  // content parts. The "?" stands for the tool entry that has no type to name.
  EXPECT_EQ(req.ignored, (std::vector<std::string>{
                             "工具类型 web_search_preview", "工具类型 ?", "输入项 item_reference",
                             "输入项 input_text", "内容类型 input_file", "按 file_id 引用的图片"}));
  // Two of the five entries survive: "f" and "g". Checking the count first keeps the indexing
  // below in range.
  ASSERT_EQ(req.tools.size(), 2u);
  // An explicit null is kept as null. Only a missing member gets the default, as "g" shows on the
  // next line, so the two must not be folded into one case.
  EXPECT_EQ(W(req.tools[0].parameters), "null");
  EXPECT_EQ(W(req.tools[1].parameters), R"({"type":"object","properties":{}})");
  EXPECT_EQ(req.tools[1].description, "d");
  // The choice keeps the function's name beside the kind; the reverse direction later writes it as
  // a flat object with "type" and "name".
  EXPECT_EQ(req.tool_choice, (ir::ToolChoice{ir::ToolChoice::Kind::Named, "g"}));
  ASSERT_EQ(req.messages.size(), 1u);
  // Image members are media type, base64 data and URL. A data URL is split, so
  // "data:image/gif;base64,R0" gives "image/gif" and "R0" and no URL, while an https address stays
  // whole in the last member. image_url is accepted both as a string and as an object holding
  // "url". A part without a type that has a text reads as text, and an empty refusal becomes an
  // empty text part rather than vanishing.
  EXPECT_EQ(req.messages[0].parts,
            (std::vector<Part>{Part::Image{std::nullopt, std::nullopt, "https://x/i.png"},
                               Part::Image{"image/gif", "R0", std::nullopt}, Part::Text{"typeless"},
                               Part::Text{""}}));

  using K = ir::ToolChoice::Kind;
  EXPECT_EQ(resp_parse(R"({"tool_choice":"none"})").tool_choice.kind, K::None);
  EXPECT_EQ(resp_parse(R"({"tool_choice":"required"})").tool_choice.kind, K::Required);
  EXPECT_EQ(resp_parse(R"({"tool_choice":"auto"})").tool_choice.kind, K::Auto);
  // A function choice that names no function can't be honoured, so it falls back to Auto instead
  // of making a Named choice with an empty name.
  EXPECT_EQ(resp_parse(R"({"tool_choice":{"type":"function"}})").tool_choice.kind, K::Auto);
}

// Tools grouped in namespaces, at the top level or in an "additional_tools" input item, become
// ordinary tools under their own names and keep their namespace; freeform tools join in their
// function form; other kinds still leave notes.
TEST(ResponsesRequest, NamespacedAndAdditionalTools) {
  // Places tools at each spot the parser looks at: the top level, a named namespace, and an input
  // item. The nested namespace and the two without a usable name test what is left out, and
  // "tools":"none" tests a value that is not an array. The choice names "b", which is offered only
  // further down, in the input.
  const auto req = resp_parse(R"({
    "tools":[{"type":"function","name":"top"},
             {"type":"namespace","name":"ns1","description":"d","tools":[
               {"type":"function","name":"a","description":"da","parameters":{"type":"object"}},
               {"type":"custom","name":"c"},
               {"type":"namespace","name":"inner","tools":[{"type":"function","name":"deep"}]}]},
             {"type":"namespace","tools":[{"type":"function","name":"lost"}]},
             {"type":"namespace","name":"","tools":[{"type":"function","name":"lost2"}]}],
    "tool_choice":{"type":"function","name":"b","namespace":"ns2"},
    "input":[
      {"type":"additional_tools","role":"developer","tools":[
        {"type":"namespace","name":"ns2","tools":[{"type":"function","name":"b"},{"type":"custom","name":"x"}]},
        {"type":"function","name":"plain"},{"type":"web_search"}]},
      {"type":"additional_tools","tools":"none"},
      {"role":"user","content":"q"},
      {"type":"function_call","call_id":"c1","name":"b","namespace":"ns2","arguments":"{}"},
      {"type":"function_call_output","call_id":"c1","output":"ok"}]})");
  // The three namespace notes belong to "inner", to the namespace with no name and to the one with
  // an empty name, so "deep", "lost" and "lost2" never become tools. Equal notes are not merged.
  // The item whose "tools" is a string adds neither a tool nor a note.
  EXPECT_EQ(req.ignored, (std::vector<std::string>{"工具类型 namespace", "工具类型 namespace",
                                                   "工具类型 namespace", "工具类型 web_search"}));
  // Reduces each tool to its name and namespace, so the order and the grouping can be compared in
  // one step.
  std::vector<std::pair<std::string, std::string>> tools;
  for (const auto& t : req.tools) tools.emplace_back(t.name, t.space);
  // Tools of the top level come before those of the input, and each namespace is flattened in
  // place. Both kinds, function and custom, keep their position in the list.
  EXPECT_EQ(
      tools,
      (std::vector<std::pair<std::string, std::string>>{
          {"top", ""}, {"a", "ns1"}, {"c", "ns1"}, {"b", "ns2"}, {"x", "ns2"}, {"plain", ""}}));
  EXPECT_EQ(req.tools[1].description, "da");
  EXPECT_EQ(W(req.tools[1].parameters), R"({"type":"object"})");
  // Index 3 is "b", which was offered without parameters: the default schema also applies to a
  // tool inside a namespace.
  EXPECT_EQ(W(req.tools[3].parameters), R"({"type":"object","properties":{}})");
  // The body's choice also gives "ns2", but the parsed choice holds only the kind and the name.
  // The namespace of "b" is still known from the tool itself.
  EXPECT_EQ(req.tool_choice, (ir::ToolChoice{ir::ToolChoice::Kind::Named, "b"}));
  // The additional_tools items leave no message, even the one with the developer role. The call
  // keeps its bare name "b", without a namespace, and the output becomes a tool result in a
  // message of the user role.
  EXPECT_EQ(req.messages,
            (std::vector<ir::Message>{
                {Role::User, {Part::Text{"q"}}},
                {Role::Assistant, {Part::ToolCall{"c1", "b", "{}", {}}}},
                {Role::User, {Part::ToolResult{"c1", {Part::Text{"ok"}}, std::nullopt, false}}}}));
  // Maps a tool's name to its namespace and to whether it is freeform, which is what a reply needs
  // to write a call the way the client knows it. "top" and "plain" have neither trait and so have
  // no entry.
  EXPECT_EQ(dialect::client_tools(req), (dialect::ClientTools{{"a", {"ns1", false}},
                                                              {"b", {"ns2", false}},
                                                              {"c", {"ns1", true}},
                                                              {"x", {"ns2", true}}}));

  // A name offered twice goes back the way it was offered first.
  EXPECT_EQ(dialect::client_tools(resp_parse(R"({"tools":[{"type":"function","name":"a"},
      {"type":"namespace","name":"n","tools":[{"type":"function","name":"a"},{"type":"function","name":"b"}]},
      {"type":"namespace","name":"m","tools":[{"type":"function","name":"b"}]},
      {"type":"custom","name":"f"},{"type":"function","name":"f"},
      {"type":"function","name":"g"},{"type":"custom","name":"g"}]})")),
            (dialect::ClientTools{{"b", {"n", false}}, {"f", {"", true}}}));
  // A plain function needs no entry. This also explains why "a" and "g" are missing from the map
  // above: both were first offered as plain functions, and the later offer does not count. "b"
  // keeps "n" and "f" stays freeform for the same reason.
  EXPECT_TRUE(
      dialect::client_tools(resp_parse(R"({"tools":[{"type":"function","name":"a"}]})")).empty());
}

// A freeform tool joins in its function form, wherever the client offered it; its calls and their
// outputs in the history read as function calls of that form and their results. Hosted tools
// still leave their note.
TEST(ResponsesRequest, FreeformToolsCallsAndOutputs) {
  // The first call has both an id and a call_id, the second only an id, and it has no input
  // either. The first output is a list with a part that can't be carried over, the second a plain
  // string. "exec" is offered inside a namespace inside an input item, the deepest place a tool
  // can stand here.
  const auto req = resp_parse(R"({
    "tools":[{"type":"custom","name":"apply_patch","description":"Edits files.",
              "format":{"type":"grammar","syntax":"lark","definition":"start: patch"}},
             {"type":"custom","description":"nameless"},{"type":"web_search"}],
    "input":[
      {"type":"additional_tools","tools":[{"type":"namespace","name":"functions","tools":[{"type":"custom","name":"exec"}]}]},
      {"role":"user","content":"go"},
      {"type":"custom_tool_call","id":"ctc_1","status":"completed","call_id":"call_1","name":"exec",
       "namespace":"functions","input":"text(\"hi\")\n"},
      {"type":"custom_tool_call_output","id":"ctco_1","call_id":"call_1",
       "output":[{"type":"input_text","text":"Output:\n"},{"type":"input_text","text":"hi"},{"type":"input_file"}]},
      {"type":"custom_tool_call","id":"ctc_2","name":"apply_patch"},
      {"type":"custom_tool_call_output","call_id":"ctc_2","output":"Done!"}]})");
  // The custom tool without a name is dropped without a note, like a nameless function, while the
  // hosted tool and the file inside the call's output are noted.
  EXPECT_EQ(req.ignored, (std::vector<std::string>{"工具类型 web_search", "内容类型 input_file"}));
  ASSERT_EQ(req.tools.size(), 2u);
  // A named value, because its address is passed to function_of on the next line.
  const auto grammar = J(R"({"type":"grammar","syntax":"lark","definition":"start: patch"})");
  // Compares with the result of the shared conversion instead of spelling it out, so a change in
  // how the function form is worded does not break this test. What is checked is that the parser
  // hands over name, description and format.
  EXPECT_EQ(req.tools[0], dialect::freeform::function_of("apply_patch", "Edits files.", &grammar));
  EXPECT_EQ(req.tools[1].name, "exec");
  EXPECT_TRUE(req.tools[1].freeform);
  EXPECT_EQ(req.tools[1].space, "functions");
  // Being freeform is enough for an entry, even with an empty namespace. The reply side relies on
  // this flag to choose between a custom_tool_call and a function_call.
  EXPECT_EQ(dialect::client_tools(req),
            (dialect::ClientTools{{"apply_patch", {"", true}}, {"exec", {"functions", true}}}));
  // The raw text of a call is wrapped as a JSON object with the single member "input", with quotes
  // and newlines escaped; a call without input gets an empty string there. The second call falls
  // back to its id "ctc_2", which is the very value its output refers to, so the pair still
  // matches. The two texts of the first output stay separate parts, and the file part is left out
  // without losing them.
  EXPECT_EQ(
      req.messages,
      (std::vector<ir::Message>{
          {Role::User, {Part::Text{"go"}}},
          {Role::Assistant,
           {Part::ToolCall{"call_1", "exec", R"({"input":"text(\"hi\")\n"})", {}}}},
          {Role::User,
           {Part::ToolResult{
               "call_1", {Part::Text{"Output:\n"}, Part::Text{"hi"}}, std::nullopt, false}}},
          {Role::Assistant, {Part::ToolCall{"ctc_2", "apply_patch", R"({"input":""})", {}}}},
          {Role::User, {Part::ToolResult{"ctc_2", {Part::Text{"Done!"}}, std::nullopt, false}}}}));
}

// Shows how the flat list of input items is folded into messages by role, and which fallbacks
// apply when a member is missing or has another type.
TEST(ResponsesRequest, InputItems) {
  // A string is one user message, even when it is empty, so it differs from an input that is
  // missing or unusable.
  EXPECT_EQ(resp_parse(R"({"input":""})").messages,
            (std::vector<ir::Message>{{Role::User, {Part::Text{""}}}}));
  // An input that is neither a string nor a list gives no messages, and the parse still succeeds.
  EXPECT_TRUE(resp_parse(R"({"input":5})").messages.empty());

  // The items are ordered so that runs of one role meet: a user message, then reasoning, text and
  // calls, then outputs and a message with an unknown role. The empty reasoning item and the
  // summary entry without a text check that nothing empty slips into the result.
  const auto req = resp_parse(R"({"input":[
    {"type":"message","role":"user","content":"q"},
    {"type":"reasoning","summary":[{"type":"summary_text","text":"s1"},{"text":"s2"},{"x":1}]},
    {"type":"reasoning","summary":[]},
    {"role":"assistant","content":[{"type":"output_text","text":"a"}]},
    {"type":"function_call","id":"fc_1","name":"f","arguments":"{\"a\":1}"},
    {"type":"function_call","call_id":"c2","id":"fc_2","arguments":{"b":2}},
    {"type":"function_call_output","call_id":"c2","output":{"ok":true}},
    {"type":"function_call_output","call_id":"fc_1","output":""},
    {"type":"function_call_output","output":null},
    {"type":"function_call_output","call_id":"c3","output":[{"type":"input_text","text":"r"},{"type":"input_image","image_url":"https://i"}]},
    {"type":"message","role":"critic","content":"c"}]})");
  // Neighbouring items of one role share a message, so eleven items become three messages. Summary
  // texts are joined by a newline, and the entry without a text adds none. The first call has no
  // call_id and takes "fc_1"; the second has both and keeps "c2". Arguments or an output given as
  // an object are written out as JSON text. An output of "" gives one empty text, while null gives
  // no part. The missing call_id becomes "", and the role "critic" is read as user.
  EXPECT_EQ(req.messages,
            (std::vector<ir::Message>{
                {Role::User, {Part::Text{"q"}}},
                {Role::Assistant,
                 {Part::Thinking{"s1\ns2", std::nullopt}, Part::Text{"a"},
                  Part::ToolCall{"fc_1", "f", "{\"a\":1}", {}},
                  Part::ToolCall{"c2", "", R"({"b":2})", {}}}},
                {Role::User,
                 {Part::ToolResult{"c2", {Part::Text{R"({"ok":true})"}}, std::nullopt, false},
                  Part::ToolResult{"fc_1", {Part::Text{""}}, std::nullopt, false},
                  Part::ToolResult{"", {}, std::nullopt, false},
                  Part::ToolResult{"c3",
                                   {Part::Text{"r"},
                                    Part::Image{std::nullopt, std::nullopt, "https://i"}},
                                   std::nullopt,
                                   false},
                  Part::Text{"c"}}}}));
}

// Fills nearly all of a request and compares the whole body as text, so the order of members
// counts as well as their values.
TEST(ResponsesRequest, BuildBody) {
  ir::Request req;
  req.system = {"I", "D"};
  // Each part here has a visible effect below. The tool result stands between the user's text and
  // images, the image without data or URL has nothing to send, and the assistant's text continues
  // after its call. The second result is marked as an error and already begins with "Error".
  req.messages = {
      {Role::User,
       {Part::Text{"q"}, Part::ToolResult{"c0", {Part::Text{"boom"}}, "f", true},
        Part::Image{std::nullopt, "AA", std::nullopt}, Part::Image{},
        Part::Image{"image/jpeg", std::nullopt, "https://x"}}},
      {Role::Assistant,
       {Part::Thinking{"t", std::nullopt}, Part::Text{"a"}, Part::Text{""}, Part::Text{"b"},
        Part::ToolCall{"c1", "f", "{}", std::nullopt}, Part::Text{"c"}}},
      {Role::User,
       {Part::ToolResult{"c1", {Part::Text{"Error already"}}, std::nullopt, true},
        Part::ToolResult{"c2", {Part::Text{"fine"}}, std::nullopt, false}}},
  };
  // Less than the 16 tokens that the built body shows, so the limit is raised there.
  req.max_tokens = 5;
  req.stream = true;
  // Neither the stop sequence nor top_k appears in the expected body: they are left out without an
  // error.
  req.stop = {"x"};
  req.top_k = 3;
  // There is no effort, only the number 2048, which the builder has to turn into a level; the body
  // below shows "medium".
  req.reasoning = ir::Reasoning{std::nullopt, 2048};
  req.response_format =
      ir::ResponseFormat{ir::ResponseFormat::Kind::JsonSchema, "s", J(R"({"type":"object"})")};
  req.tools = {{"f", "", J("{}")}};
  req.tool_choice = {ir::ToolChoice::Kind::Required, ""};
  req.parallel_tool_calls = false;
  req.user = "u";
  // Outputs go before the rest of their user message: "c0" comes first, then the text with its
  // images. Image data without a media type is sent as image/png, and the empty image is skipped.
  // "Error: " is put before "boom" but not before "Error already". Texts in a row are joined by a
  // blank line, the empty one adding nothing, and the call splits the assistant's text into two
  // messages. The thinking part is not sent. System entries are joined by a blank line into
  // "instructions".
  EXPECT_EQ(
      W(resp::build_request(req, {"up", true})),
      R"({"model":"up","input":[)"
      R"({"type":"function_call_output","call_id":"c0","output":"Error: boom"},)"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"q"},)"
      R"({"type":"input_image","image_url":"data:image/png;base64,AA"},{"type":"input_image","image_url":"https://x"}]},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a\n\nb"}]},)"
      R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"c"}]},)"
      R"({"type":"function_call_output","call_id":"c1","output":"Error already"},)"
      R"({"type":"function_call_output","call_id":"c2","output":"fine"}],)"
      R"("stream":true,"store":false,"instructions":"I\n\nD","max_output_tokens":16,)"
      R"("reasoning":{"effort":"medium"},"text":{"format":{"type":"json_schema","name":"s","schema":{"type":"object"}}},)"
      R"("tools":[{"type":"function","name":"f","description":"","parameters":{},"strict":false}],)"
      R"("tool_choice":"required","parallel_tool_calls":false,"user":"u"})");
}

// Looks at members that are written only under a condition, by building nearly the same request
// with and without a tool.
TEST(ResponsesRequest, BuildSmallMembers) {
  // 16 is the floor for this member: 0, 1 and 15 are raised to it, and 16 itself stays. Even 0 is
  // sent as 16 and does not mean "no limit".
  for (std::uint32_t n : {0u, 1u, 15u, 16u}) {
    ir::Request req;
    req.max_tokens = n;
    EXPECT_EQ(resp::build_request(req, {"m", false}).at("max_output_tokens"), 16) << n;
  }
  // Here the request has no tools, although it does set a tool choice and parallel calls. 17 lies
  // just above the floor and must pass unchanged.
  ir::Request req;
  req.max_tokens = 17;
  req.tool_choice = {ir::ToolChoice::Kind::Named, "f"};
  req.parallel_tool_calls = true;
  // Both members are set, and the named effort wins over the number.
  req.reasoning = ir::Reasoning{"xhigh", 0};
  const auto body = resp::build_request(req, {"m", false});
  // tool_choice and parallel_tool_calls are missing because they are written only together with
  // tools. The empty input is still sent as a list.
  EXPECT_EQ(
      W(body),
      R"({"model":"m","input":[],"stream":false,"store":false,"max_output_tokens":17,"reasoning":{"effort":"xhigh"}})");
  // A Reasoning with nothing set must give no "reasoning" member at all, not an empty object.
  req.reasoning = ir::Reasoning{};
  // With one tool present, the choice and the parallel flag set earlier now appear, so it is the
  // tool list that decides and not the two members themselves.
  req.tools = {{"f", "", J("{}")}};
  EXPECT_EQ(
      W(resp::build_request(req, {"m", false})),
      R"({"model":"m","input":[],"stream":false,"store":false,"max_output_tokens":17,)"
      R"("tools":[{"type":"function","name":"f","description":"","parameters":{},"strict":false}],)"
      R"("tool_choice":{"type":"function","name":"f"},"parallel_tool_calls":true})");
}

// ---- Replies ----------------------------------------------------------------------------------

TEST(ResponsesReply, Failures) {
  // A reply body can report a failure in two ways, by an "error" member or by its status, and each
  // must turn into a failed result with a message to show.
  struct Case {
    std::string body, want;
  };
  // The upstream's own words are used only if "error" is an object with a "message". A plain
  // string or an object with just a code gives the general text. A failed status without an error
  // has a text of its own, so the two fallbacks can be told apart.
  const Case cases[] = {
      {R"({"error":{"message":"m"}})", "m"},
      {R"({"error":"x"})", "上游返回了错误"},
      {R"({"error":{"code":"x"}})", "上游返回了错误"},
      {R"({"status":"failed"})", "上游生成失败"},
  };
  for (const auto& c : cases) {
    auto r = resp::parse_response(J(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.message(), c.want);
  }
  // A body that is not an object does not count as a failure: it parses to an empty response equal
  // to a default one.
  auto not_object = resp::parse_response(J("[1]"));
  ASSERT_TRUE(not_object.ok());
  EXPECT_EQ(*not_object, ir::Response{});
  // Successful replies carry "error":null, as the builder below writes it too, so null must not be
  // read as a failure.
  EXPECT_TRUE(resp::parse_response(J(R"({"error":null})")).ok());
}

TEST(ResponsesReply, Parse) {
  // The output deliberately mixes the order of items: a message, reasoning, a call, then reasoning
  // again. The trailing entries, a hosted call, a number and an object whose type is not a string,
  // must be passed over without failing the parse.
  auto r = resp::parse_response(J(R"({"id":"resp_1","model":"m","status":"completed","output":[
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"},{"type":"output_text","text":""},{"type":"refusal","refusal":"no"}]},
    {"type":"reasoning","summary":[{"type":"summary_text","text":"r1"}]},
    {"type":"function_call","id":"fc_1","call_id":"c1","name":"f","arguments":"{}"},
    {"type":"reasoning","summary":[{"text":"r2"},{"text":"r3"}]},
    {"type":"web_search_call"}, 5, {"type":3}],
    "usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":4},"output_tokens":5,"output_tokens_details":{"reasoning_tokens":2}}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, "resp_1");
  EXPECT_EQ(r->model, "m");
  // Reasoning is moved to the front, and the later item stands before the earlier one: "r2" and
  // "r3", joined by a newline, precede "r1". Text, refusal and call follow in their order. The
  // empty text leaves no part, the refusal reads as ordinary text, and the call uses "c1" rather
  // than its item id.
  EXPECT_EQ(r->parts,
            (std::vector<Part>{Part::Thinking{"r2\nr3", std::nullopt},
                               Part::Thinking{"r1", std::nullopt}, Part::Text{"a"},
                               Part::Text{"no"}, Part::ToolCall{"c1", "f", "{}", std::nullopt}}));
  // The status says only "completed"; that the reply stopped for a tool is worked out from the
  // function_call in the output.
  EXPECT_EQ(r->finish, ir::FinishReason::ToolCalls);
  // The order is input, output, cached and reasoning tokens; the last member has no source in this
  // body and stays 0.
  EXPECT_EQ(r->usage, (ir::Usage{10, 5, 4, 2, 0}));

  struct Case {
    std::string body;
    ir::FinishReason want;
  };
  // An incomplete status is judged before the output: the second case contains a call and still
  // ends in Length. Without a reason it becomes Other and is not guessed. The last case has no
  // status at all, and the call alone decides.
  const Case cases[] = {
      {R"({"status":"completed"})", ir::FinishReason::Stop},
      {R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[{"type":"function_call"}]})",
       ir::FinishReason::Length},
      {R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"}})",
       ir::FinishReason::ContentFilter},
      {R"({"status":"incomplete"})", ir::FinishReason::Other},
      {R"({"output":[{"type":"function_call","id":"x"}]})", ir::FinishReason::ToolCalls},
  };
  for (const auto& c : cases) {
    auto p = resp::parse_response(J(c.body));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->finish, c.want) << c.body;
  }
}

// True only for a string that matches the pattern from end to end, so "{24}" fixes the exact
// length of the random part and a longer id fails.
bool id_like(const json::value& v, std::string_view pattern) {
  return v.is_string() && RE2::FullMatch(std::string(v.as_string()), std::string(pattern));
}

// Builds one reply in full, then runs the finish reasons through a reply without parts.
TEST(ResponsesReply, Build) {
  ir::Response r;
  // The parts are given in the opposite order of what must come out, with text and thinking each
  // in two pieces, so both the sorting and the joining show.
  r.parts = {Part::ToolCall{"c1", "f", "{\"a\":1}", std::nullopt}, Part::Text{"x"},
             Part::Thinking{"t1", std::nullopt}, Part::Text{"y"},
             Part::Thinking{"t2", std::nullopt}};
  // The last number has no member in this dialect: the expected usage does not show the 9, nor
  // does the total include it.
  r.usage = {10, 5, 4, 2, 9};
  r.finish = ir::FinishReason::ToolCalls;
  auto body = resp::build_response(r, "client");
  auto& o = body.as_object();
  // The response has no id of its own, so one is made. The second half of the test sets "up" and
  // finds it kept.
  EXPECT_TRUE(id_like(o["id"], "resp_[0-9a-z]{24}"));
  auto& out = o["output"].as_array();
  // Five parts become three items, because the thinking parts share one item and so do the text
  // parts: reasoning first, then the message, then the call.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(id_like(out[0].at("id"), "rs_[0-9a-z]{24}"));
  EXPECT_TRUE(id_like(out[1].at("id"), "msg_[0-9a-z]{24}"));
  EXPECT_TRUE(id_like(out[2].at("id"), "fc_[0-9a-z]{24}"));
  // Ids and the creation time differ from run to run. They are overwritten in place after the
  // patterns were checked, so that the members keep their position and the body can be compared as
  // one text.
  o["id"] = "R";
  o["created_at"] = 0;
  out[0].as_object()["id"] = "RS";
  out[1].as_object()["id"] = "MSG";
  out[2].as_object()["id"] = "FC";
  // Both joins use a single newline, giving "t1\nt2" and "x\ny". The total is input plus output,
  // 10 + 5 = 15; the 4 cached and 2 reasoning tokens are details of those sums and are not added
  // again.
  EXPECT_EQ(
      W(body),
      R"({"id":"R","object":"response","created_at":0,"status":"completed","model":"client","output":[)"
      R"({"type":"reasoning","id":"RS","summary":[{"type":"summary_text","text":"t1\nt2"}]},)"
      R"({"type":"message","id":"MSG","status":"completed","role":"assistant","content":[{"type":"output_text","text":"x\ny","annotations":[]}]},)"
      R"({"type":"function_call","id":"FC","call_id":"c1","name":"f","arguments":"{\"a\":1}","status":"completed"}],)"
      R"("parallel_tool_calls":true,"tool_choice":"auto","tools":[],"error":null,"incomplete_details":null,)"
      R"("usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":4},"output_tokens":5,)"
      R"("output_tokens_details":{"reasoning_tokens":2},"total_tokens":15}})");

  struct Case {
    ir::FinishReason finish;
    std::string status, details;
  };
  // Only Length and ContentFilter make a reply incomplete, each with its reason. Other has no
  // reason to offer and goes out as completed, so a reply parsed as Other does not get its
  // incomplete status back.
  const Case cases[] = {
      {ir::FinishReason::Length, "incomplete", R"({"reason":"max_output_tokens"})"},
      {ir::FinishReason::ContentFilter, "incomplete", R"({"reason":"content_filter"})"},
      {ir::FinishReason::Stop, "completed", "null"},
      {ir::FinishReason::StopSequence, "completed", "null"},
      {ir::FinishReason::Other, "completed", "null"},
  };
  // These replies have no parts, and their output must be an empty list and not null.
  for (const auto& c : cases) {
    ir::Response x;
    x.id = "up";
    x.finish = c.finish;
    const auto b = resp::build_response(x, "m");
    EXPECT_EQ(b.at("id"), "up");
    EXPECT_EQ(b.at("status"), c.status.c_str());
    EXPECT_EQ(W(b.at("incomplete_details")), c.details);
    EXPECT_EQ(W(b.at("output")), "[]");
  }
}

// A call goes back under its plain name, with the namespace beside it as a member of its own,
// looked up in the client's tools by that name.
TEST(ResponsesReply, BuildNamesTheNamespaceOfACall) {
  ir::Response r;
  r.parts = {Part::ToolCall{"c1", "current_time", "{}", std::nullopt},
             Part::ToolCall{"c2", "other", "{}", std::nullopt}};
  r.finish = ir::FinishReason::ToolCalls;
  // The map lists only the first of the two calls, so the second shows what happens to a name that
  // is not found.
  const auto body = resp::build_response(r, "client", {{"current_time", {"clock", false}}});
  const auto& out = body.at("output").as_array();
  ASSERT_EQ(out.size(), 2u);
  // A copy, since the body is const and the random id has to be replaced before comparing.
  auto first = out[0].as_object();
  first["id"] = "FC";
  EXPECT_EQ(W(first), R"({"type":"function_call","id":"FC","call_id":"c1","name":"current_time",)"
                      R"("namespace":"clock","arguments":"{}","status":"completed"})");
  // The member is left out altogether for a tool without a namespace; it is not written as an
  // empty string.
  EXPECT_FALSE(out[1].as_object().contains("namespace"));
}

// A call of a freeform tool goes back as a "custom_tool_call" with the text of its arguments.
TEST(ResponsesReply, BuildWritesAFreeformCallAsACustomToolCall) {
  ir::Response r;
  // Three calls that differ in what decides the form: "exec" is freeform with wrapped arguments,
  // "apply_patch" is freeform with plain text in their place, and "wait" is not in the map
  // although its arguments look just like a wrapped text.
  r.parts = {Part::Text{"Listing."},
             Part::ToolCall{"c1", "exec", R"({"input":"ls \"a b\"\n"})", std::nullopt},
             Part::ToolCall{"c2", "apply_patch", "*** Begin Patch", std::nullopt},
             Part::ToolCall{"c3", "wait", R"({"input":"x"})", std::nullopt}};
  r.finish = ir::FinishReason::ToolCalls;
  const auto body = resp::build_response(
      r, "client", {{"exec", {"functions", true}}, {"apply_patch", {"", true}}});
  const auto& out = body.at("output").as_array();
  ASSERT_EQ(out.size(), 4u);
  std::vector<std::string> items;
  // Starts at 1 because the first item is the message with "Listing.".
  for (std::size_t i = 1; i < out.size(); ++i) {
    auto item = out[i].as_object();
    const std::string id(item.at("id").as_string());
    // Items 1 and 2 are the freeform calls and carry the "ctc_" prefix. Item 3 is an ordinary call
    // with "fc_", so the prefix follows the item's type.
    EXPECT_TRUE(RE2::FullMatch(id, i < 3 ? "ctc_[0-9a-z]{24}" : "fc_[0-9a-z]{24}")) << id;
    item["id"] = "ID";
    items.push_back(W(item));
  }
  // For "exec" the wrapper is opened, and the tool gets the text inside with its escapes decoded;
  // the JSON output then escapes it once, not twice. "apply_patch" has an empty namespace in the
  // map and so gets no such member. "wait" keeps its arguments as a string, since the map and not
  // the shape of the arguments marks a tool as freeform.
  EXPECT_EQ(items,
            (std::vector<std::string>{
                R"({"type":"custom_tool_call","id":"ID","call_id":"c1","name":"exec",)"
                R"("namespace":"functions","input":"ls \"a b\"\n","status":"completed"})",
                // Arguments of another shape reach the tool as they are.
                R"({"type":"custom_tool_call","id":"ID","call_id":"c2","name":"apply_patch",)"
                R"("input":"*** Begin Patch","status":"completed"})",
                R"({"type":"function_call","id":"ID","call_id":"c3","name":"wait",)"
                R"("arguments":"{\"input\":\"x\"}","status":"completed"})"}));
  EXPECT_EQ(body.at("status"), "completed");
}

// ---- Stream decoder ---------------------------------------------------------------------------

std::vector<Event> resp_feed(resp::ResponsesDecoder& d, std::string data,
                             std::optional<std::string> name = std::nullopt) {
  // The name is the SSE event field. Left out, it leaves the decoder with nothing but the "type"
  // inside the data.
  return d.feed(sse::SseEvent{std::move(name), std::move(data), nullptr});
}

// Data that can't be used yields no event and no error, and a decoder that has seen such data goes
// on working.
TEST(ResponsesDecoder, SkipsAndNames) {
  // One decoder serves the whole test, so the text that comes through after "{oops" proves that
  // the broken data left no trace in its state.
  resp::ResponsesDecoder d;
  EXPECT_TRUE(resp_feed(d, "[DONE]").empty());
  EXPECT_TRUE(resp_feed(d, "  \n ").empty());
  EXPECT_TRUE(resp_feed(d, "{oops").empty());
  // The data has no "type", so the kind of event is taken from the SSE name.
  EXPECT_EQ(resp_feed(d, R"({"delta":"x"})", "response.output_text.delta"),
            (std::vector<Event>{Event::Text{"x"}}));
  // The same data without a name says nothing about its kind and is dropped.
  EXPECT_TRUE(resp_feed(d, R"({"delta":"x"})").empty());
  // An empty delta would be an event without content, so none is made.
  EXPECT_TRUE(resp_feed(d, R"({"type":"response.output_text.delta","delta":""})").empty());
  // These kinds are passed over even though each is given a text and a delta. For the done event
  // this matters: its text repeats what the deltas brought, and passing it on would double the
  // reply.
  for (auto t :
       {"response.in_progress", "response.content_part.added", "response.output_text.done"})
    EXPECT_TRUE(
        resp_feed(d, std::string(R"({"type":")") + t + R"(","text":"x","delta":"y"})").empty())
        << t;
}

// Feeds one event of each kind and checks the single event it gives. The decoder still answers
// after a failure, which is why one instance can serve all the cases.
TEST(ResponsesDecoder, ContentEvents) {
  resp::ResponsesDecoder d;
  // The usage inside the opening response is not taken over: the third member of Start stays unset
  // in spite of the 9 input tokens.
  EXPECT_EQ(
      resp_feed(
          d,
          R"({"type":"response.created","response":{"id":"r","model":"m","usage":{"input_tokens":9}}})"),
      (std::vector<Event>{Event::Start{"r", "m", std::nullopt}}));
  // A missing response object leaves the id and the model empty, and the Start is still sent.
  EXPECT_EQ(resp_feed(d, R"({"type":"response.created"})"),
            (std::vector<Event>{Event::Start{"", "", std::nullopt}}));
  // A refusal reaches the client as ordinary text, as it does when a whole reply is parsed.
  EXPECT_EQ(resp_feed(d, R"({"type":"response.refusal.delta","delta":"no"})"),
            (std::vector<Event>{Event::Text{"no"}}));
  // The full reasoning text and its summary are two kinds of delta on the wire, and both become
  // Thinking.
  EXPECT_EQ(resp_feed(d, R"({"type":"response.reasoning_text.delta","delta":"a"})"),
            (std::vector<Event>{Event::Thinking{"a"}}));
  EXPECT_EQ(resp_feed(d, R"({"type":"response.reasoning_summary_text.delta","delta":"b"})"),
            (std::vector<Event>{Event::Thinking{"b"}}));
  // Failures inside a stream are reported with status 502, since they come from the upstream. The
  // message is looked up in the response's error, with a general text when it is missing.
  EXPECT_EQ(resp_feed(d, R"({"type":"response.failed","response":{"error":{"message":"bad"}}})"),
            (std::vector<Event>{Event::Error{502, "bad"}}));
  EXPECT_EQ(resp_feed(d, R"({"type":"response.failed"})"),
            (std::vector<Event>{Event::Error{502, "上游生成失败"}}));
  // For an "error" event the message at the top level wins over the nested one. The next two cases
  // remove one source after the other, down to the general text.
  EXPECT_EQ(resp_feed(d, R"({"type":"error","message":"m1","error":{"message":"m2"}})"),
            (std::vector<Event>{Event::Error{502, "m1"}}));
  EXPECT_EQ(resp_feed(d, R"({"type":"error","error":{"message":"m2"}})"),
            (std::vector<Event>{Event::Error{502, "m2"}}));
  EXPECT_EQ(resp_feed(d, R"({"type":"error"})"),
            (std::vector<Event>{Event::Error{502, "上游返回了错误"}}));
}

// Checks how calls are numbered and that arguments, which the wire may repeat, come out once.
TEST(ResponsesDecoder, FunctionCalls) {
  // False switches off the ordering of items, so the events come out as they arrive and this test
  // sees the calls alone.
  resp::ResponsesDecoder d(false);
  std::vector<Event> all;
  // The stream has a message at index 0, a call with deltas, one whose arguments come only in its
  // done event (sent twice), and one whose arguments are already in the added event. The delta for
  // index 5 belongs to no announced call.
  for (
      auto data : {
          R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})",
          R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fc_1","call_id":"c1","name":"f","arguments":""}})",
          R"({"type":"response.function_call_arguments.delta","output_index":1,"delta":"{\"a\""})",
          R"({"type":"response.function_call_arguments.delta","output_index":1,"delta":":1}"})",
          R"({"type":"response.function_call_arguments.delta","output_index":5,"delta":"lost"})",
          R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","arguments":"{\"a\":1}"}})",
          R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","id":"fc_2","name":"g"}})",
          R"({"type":"response.output_item.done","output_index":2,"item":{"type":"function_call","arguments":"{}"}})",
          R"({"type":"response.output_item.done","output_index":2,"item":{"type":"function_call","arguments":"{}"}})",
          R"({"type":"response.output_item.added","output_index":3,"item":{"type":"function_call","call_id":"c3","arguments":"[1]"}})",
          R"({"type":"response.output_item.done","output_index":3,"item":{"type":"function_call","arguments":"[1]"}})",
      }) {
    auto evs = resp_feed(d, data);
    all.insert(all.end(), evs.begin(), evs.end());
  }
  // Calls get numbers of their own: output indexes 1, 2 and 3 become 0, 1 and 2, because the
  // message does not count. The done event supplies arguments only where none came before, so call
  // 0 is not repeated and call 1 gets "{}" once despite two done events. Call 1 has no call_id and
  // uses "fc_2". The piece for index 5 is lost.
  EXPECT_EQ(all, (std::vector<Event>{
                     Event::ToolCall{0, "c1", "f", std::nullopt}, Event::ToolArgs{0, "{\"a\""},
                     Event::ToolArgs{0, ":1}"}, Event::ToolCall{1, "fc_2", "g", std::nullopt},
                     Event::ToolArgs{1, "{}"}, Event::ToolCall{2, "c3", "", std::nullopt},
                     Event::ToolArgs{2, "[1]"}}));
}

// Made for clients that take one item at a time, the decoder passes the output items on one after
// the other: an item added while an earlier one is not done waits until every item before it is
// done (or the response ends or fails), and the first open item flows. Items that do not overlap
// wait for nothing; the text of an item never added waits like one added where it first shows.
TEST(ResponsesDecoder, OverlappingItemsComeOutOneAfterTheOther) {
  // These small builders write one wire event each. Doubled braces are how fmt writes a literal
  // brace. The values are pasted in without escaping, so they must not contain quotes or
  // backslashes.
  const auto call = [](int at, std::string_view id) {
    return fmt::format(R"({{"type":"response.output_item.added","output_index":{},)"
                       R"("item":{{"type":"function_call","call_id":"{}","name":"f"}}}})",
                       at, id);
  };
  const auto message = [](int at) {
    return fmt::format(R"({{"type":"response.output_item.added","output_index":{},)"
                       R"("item":{{"type":"message"}}}})",
                       at);
  };
  const auto piece = [](int at, std::string_view args) {
    return fmt::format(R"({{"type":"response.function_call_arguments.delta","output_index":{},)"
                       R"("delta":"{}"}})",
                       at, args);
  };
  const auto text = [](int at, std::string_view t) {
    return fmt::format(R"({{"type":"response.output_text.delta","output_index":{},"delta":"{}"}})",
                       at, t);
  };
  // The item is empty on purpose: the decoder must know which item is done from output_index
  // alone.
  const auto done = [](int at) {
    return fmt::format(R"({{"type":"response.output_item.done","output_index":{},"item":{{}}}})",
                       at);
  };
  // `n` is the decoder's own count of calls and differs from the output_index: the call at index 5
  // below is number 2.
  const auto call_of = [](std::uint32_t n, std::string id) {
    return Event::ToolCall{n, std::move(id), "f", std::nullopt};
  };
  struct Step {
    std::string data;
    std::vector<Event> out;  // what this event lets out
  };
  // The steps build on each other and can't be reordered. Items 1 to 4 overlap: 1 flows while 2, 3
  // and 4 are held. When 1 is done, the call at 2 comes out with the piece it had gathered, and
  // from then on flows. When 2 is done, the text of 3, which was done long before, and that of 4
  // follow together. The error lets out the waiting call at 6 ahead of itself, and completion does
  // the same for the one at 8, so nothing held is lost behind an end.
  const std::vector<Step> steps = {
      {message(0), {}},
      {text(0, "a"), {Event::Text{"a"}}},
      {done(0), {}},
      {call(1, "c0"), {call_of(0, "c0")}},
      {call(2, "c1"), {}},
      {piece(1, "1"), {Event::ToolArgs{0, "1"}}},
      {piece(2, "2"), {}},
      {message(3), {}},
      {text(3, "b"), {}},
      // Never added: it begins where its text first shows.
      {text(4, "c"), {}},
      {piece(1, "1"), {Event::ToolArgs{0, "1"}}},
      // A later item done first still waits for the ones before it.
      {done(3), {}},
      {done(1), {call_of(1, "c1"), Event::ToolArgs{1, "2"}}},
      {piece(2, "2"), {Event::ToolArgs{1, "2"}}},
      {done(2), {Event::Text{"b"}, Event::Text{"c"}}},
      {text(4, "d"), {Event::Text{"d"}}},
      // The text of an item gone already goes out at once.
      {text(3, "e"), {Event::Text{"e"}}},
      {done(4), {}},
      {call(5, "c2"), {call_of(2, "c2")}},
      {call(6, "c3"), {}},
      {piece(6, "6"), {}},
      {R"({"type":"error","message":"x"})",
       {call_of(3, "c3"), Event::ToolArgs{3, "6"}, Event::Error{502, "x"}}},
      {piece(5, "5"), {Event::ToolArgs{2, "5"}}},
      {call(7, "c4"), {call_of(4, "c4")}},
      {call(8, "c5"), {}},
      {R"({"type":"response.completed","response":{}})",
       {call_of(5, "c5"), Event::Finish{ir::FinishReason::Stop}}},
  };
  resp::ResponsesDecoder d;
  // All steps go through one decoder, so a wrong step may upset the ones after it; the first
  // mismatch printed is the one to look at.
  for (const auto& step : steps) EXPECT_EQ(resp_feed(d, step.data), step.out) << step.data;
  // Completion has released what waited, so the count of held bytes must be back at zero and not
  // merely small.
  EXPECT_EQ(d.held_bytes(), 0u);

  // The stream's end lets out what still waits, and so does a failed response.
  resp::ResponsesDecoder cut;
  // The first call is never done, so the second one and its arguments have to wait.
  resp_feed(cut, call(0, "a"));
  resp_feed(cut, call(1, "b"));
  resp_feed(cut, piece(1, "{}"));
  EXPECT_GT(cut.held_bytes(), 0u);
  // finish() gives out what was held and adds no Finish event of its own, since the upstream never
  // said how the reply ended.
  EXPECT_EQ(cut.finish(), (std::vector<Event>{call_of(1, "b"), Event::ToolArgs{1, "{}"}}));
  EXPECT_EQ(cut.held_bytes(), 0u);
  // Text at index 1 waits behind the open call at index 0 although no item was ever added there.
  // The failure then sends the text first and the error last.
  resp::ResponsesDecoder failed;
  resp_feed(failed, call(0, "a"));
  resp_feed(failed, text(1, "t"));
  EXPECT_EQ(resp_feed(failed, R"({"type":"response.failed","response":{}})"),
            (std::vector<Event>{Event::Text{"t"}, Event::Error{502, "上游生成失败"}}));

  // Without the order everything comes as it arrives, and nothing is held.
  resp::ResponsesDecoder as_they_come(false);
  // Each event gives exactly one event at once, even when pieces of two open calls and a text
  // alternate.
  for (const auto& data :
       {call(0, "a"), call(1, "b"), piece(1, "{}"), text(2, "t"), piece(0, "[]")})
    EXPECT_EQ(resp_feed(as_they_come, data).size(), 1u) << data;
  EXPECT_EQ(as_they_come.held_bytes(), 0u);
  EXPECT_TRUE(as_they_come.finish().empty());
}

// Each way for the upstream to end a stream must give one Finish as the last event, after a Usage
// if there are counts to report.
TEST(ResponsesDecoder, EndOfReply) {
  struct Case {
    std::string data;
    std::vector<Event> want;
  };
  // Counts that are all zero give no Usage event. An incomplete response with a status but no
  // reason is Other, while one without a status, or without a response at all, falls back to
  // Length. A reason given by the upstream is used as it stands, and a call in the output turns a
  // completed reply into ToolCalls.
  const Case cases[] = {
      {R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"function_call"}],
          "usage":{"input_tokens":3,"output_tokens":4,"output_tokens_details":{"reasoning_tokens":1}}}})",
       {Event::Usage{{3, 4, 0, 1, 0}}, Event::Finish{ir::FinishReason::ToolCalls}}},
      {R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":0,"output_tokens":0}}})",
       {Event::Finish{ir::FinishReason::Stop}}},
      {R"({"type":"response.incomplete","response":{"status":"incomplete"}})",
       {Event::Finish{ir::FinishReason::Other}}},
      {R"({"type":"response.incomplete","response":{}})",
       {Event::Finish{ir::FinishReason::Length}}},
      {R"({"type":"response.incomplete"})", {Event::Finish{ir::FinishReason::Length}}},
      {R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"content_filter"}}})",
       {Event::Finish{ir::FinishReason::ContentFilter}}},
  };
  for (const auto& c : cases) {
    resp::ResponsesDecoder d;
    EXPECT_EQ(resp_feed(d, c.data), c.want) << c.data;
    // The reply has already ended, so finish() must not add a second Finish.
    EXPECT_TRUE(d.finish().empty());
  }
}

// ---- Stream encoder ---------------------------------------------------------------------------

struct Frame {
  // Holds the SSE event field, kept apart from the data so that it can be compared with the "type"
  // inside.
  std::string name;
  json::value data;
};

// Turns encoder output into parsed frames and checks on the way what holds for each of them: it
// has an event name, and its data is compact JSON.
std::vector<Frame> frames_of(const std::vector<sse::SseOut>& outs) {
  std::vector<Frame> frames;
  for (const auto& o : outs) {
    // Records a missing name without stopping; the empty string put in its place lets the
    // remaining frames be collected.
    EXPECT_TRUE(o.event.has_value());
    frames.push_back({o.event.value_or(""), J(o.data)});
    // Writing the parsed value again must give the same bytes, so extra spaces or another way of
    // escaping would show here.
    EXPECT_EQ(W(frames.back().data), o.data) << "frame data is not compact JSON";
  }
  return frames;
}

// Every frame's name equals its "type", the last two members are "type" and "sequence_number",
// and the sequence numbers run from `first` without gaps.
void expect_well_formed(const std::vector<Frame>& frames, std::uint64_t first = 0) {
  // Callers in these tests pass the frames from the very start of a stream and leave `first` at 0.
  std::uint64_t seq = first;
  for (const auto& f : frames) {
    const auto& o = f.data.as_object();
    // Keeps end() - 2 inside the object. An ASSERT in a helper ends the helper only, so the
    // calling test carries on after a failure here.
    ASSERT_GE(o.size(), 2u);
    const auto last = o.end() - 1;
    const auto before = o.end() - 2;
    // A Boost.JSON object keeps its members in the order they were added, which is what makes "the
    // last two" a fixed place.
    EXPECT_EQ(before->key(), "type");
    EXPECT_EQ(before->value(), f.name.c_str());
    EXPECT_EQ(last->key(), "sequence_number");
    EXPECT_EQ(last->value(), seq) << f.name;
    ++seq;
  }
}

// Reduces frames to their names, so that a test can compare the whole course of a stream in one
// expectation.
std::vector<std::string> names(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.name);
  return out;
}

// A stream without any event must still be complete for the client: it opens and then closes with
// an empty output.
TEST(ResponsesEncoder, FreshFinish) {
  // The given id and creation time make the frames the same in each run, so they can be compared
  // as text.
  resp::ResponsesEncoder e("m", "resp_x", 42);
  const auto frames = frames_of(e.finish());
  expect_well_formed(frames);
  EXPECT_EQ(names(frames), (std::vector<std::string>{"response.created", "response.in_progress",
                                                     "response.completed"}));
  // The opening response has "usage":null because nothing has been counted yet. The closing one
  // below has an object full of zeros instead, even though no usage ever came in.
  const std::string opening =
      R"({"response":{"id":"resp_x","object":"response","created_at":42,"status":"in_progress","model":"m",)"
      R"("output":[],"parallel_tool_calls":true,"tool_choice":"auto","tools":[],"error":null,)"
      R"("incomplete_details":null,"usage":null},"type":"response.created","sequence_number":0})";
  EXPECT_EQ(W(frames[0].data), opening);
  EXPECT_EQ(
      W(frames[2].data),
      R"({"response":{"id":"resp_x","object":"response","created_at":42,"status":"completed","model":"m",)"
      R"("output":[],"parallel_tool_calls":true,"tool_choice":"auto","tools":[],"error":null,)"
      R"("incomplete_details":null,"usage":{"input_tokens":0,"input_tokens_details":{"cached_tokens":0},)"
      R"("output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0}},)"
      R"("type":"response.completed","sequence_number":2})");
  // Without an id and a time the encoder makes its own id, in the same form as the one of a whole
  // reply.
  resp::ResponsesEncoder fresh("m");
  EXPECT_TRUE(RE2::FullMatch(fresh.id(), "resp_[0-9a-z]{24}"));
}

// Two pieces of text must share one message item and one content part, with the full text repeated
// when they close.
TEST(ResponsesEncoder, TextMessage) {
  resp::ResponsesEncoder e("m", "resp_x", 42);
  // The closing frames are in the result, so encode_all also finishes the encoder after the last
  // event.
  const auto frames =
      frames_of(dialect_test::encode_all(e, {Event::Text{"He"}, Event::Text{"llo"}}));
  ASSERT_EQ(frames.size(), 10u);
  expect_well_formed(frames);
  // The item and its part open with the first piece and not before. Nothing closes between the two
  // deltas; the three done frames come when the stream ends.
  EXPECT_EQ(names(frames),
            (std::vector<std::string>{"response.created", "response.in_progress",
                                      "response.output_item.added", "response.content_part.added",
                                      "response.output_text.delta", "response.output_text.delta",
                                      "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.completed"}));
  const std::string id(frames[2].data.at("item").at("id").as_string());
  EXPECT_TRUE(RE2::FullMatch(id, "msg_[0-9a-z]{24}"));
  // The loop ends because a real id is "msg_" and lower-case characters or digits, so putting it
  // in can't create another MSG.
  const auto q = [&](std::string s) {
    // Item ids are random: write the expected text with MSG and put the real id in.
    for (std::size_t at; (at = s.find("MSG")) != std::string::npos;) s.replace(at, 3, id);
    return s;
  };
  // On opening, the item is in progress and its content is an empty list. The part is announced by
  // the next frame.
  EXPECT_EQ(
      W(frames[2].data),
      q(R"({"output_index":0,"item":{"id":"MSG","type":"message","status":"in_progress","role":"assistant","content":[]},"type":"response.output_item.added","sequence_number":2})"));
  EXPECT_EQ(
      W(frames[3].data),
      q(R"({"item_id":"MSG","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]},"type":"response.content_part.added","sequence_number":3})"));
  EXPECT_EQ(
      W(frames[4].data),
      q(R"({"item_id":"MSG","output_index":0,"content_index":0,"delta":"He","logprobs":[],"type":"response.output_text.delta","sequence_number":4})"));
  // The done frame carries the pieces joined, "He" and "llo" giving "Hello", and so does the part
  // in the frame after it.
  EXPECT_EQ(
      W(frames[6].data),
      q(R"({"item_id":"MSG","output_index":0,"content_index":0,"text":"Hello","type":"response.output_text.done","sequence_number":6})"));
  EXPECT_EQ(
      W(frames[7].data),
      q(R"({"item_id":"MSG","output_index":0,"content_index":0,"part":{"type":"output_text","text":"Hello","annotations":[]},"type":"response.content_part.done","sequence_number":7})"));
  // Used twice below: the final response must list the same item that its own done frame has
  // shown.
  const std::string done_item =
      R"({"id":"MSG","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]})";
  EXPECT_EQ(W(frames[8].data), q(R"({"output_index":0,"item":)" + done_item +
                                 R"(,"type":"response.output_item.done","sequence_number":8})"));
  EXPECT_EQ(W(frames[9].data.at("response").at("output")), q("[" + done_item + "]"));
}

// When the kind of content changes, the open item is closed first, so the client never has two
// items in progress.
TEST(ResponsesEncoder, ReasoningThenText) {
  resp::ResponsesEncoder e("m", "resp_x", 42);
  const auto frames =
      frames_of(dialect_test::encode_all(e, {Event::Thinking{"a"}, Event::Text{"b"}}));
  expect_well_formed(frames);
  // The reasoning item runs through its three done frames before the message is added. Its part
  // and its deltas have event names of their own, unlike those of a text.
  EXPECT_EQ(
      names(frames),
      (std::vector<std::string>{
          "response.created", "response.in_progress", "response.output_item.added",
          "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
          "response.reasoning_summary_text.done", "response.reasoning_summary_part.done",
          "response.output_item.done", "response.output_item.added", "response.content_part.added",
          "response.output_text.delta", "response.output_text.done", "response.content_part.done",
          "response.output_item.done", "response.completed"}));
  EXPECT_EQ(frames[2].data.at("output_index"), 0);
  // `{"id":"` takes 7 characters, the "rs_" id 27, and the closing quote with its comma 2, so the
  // type must begin at 36. This fixes the order of members and the length of the id in one check.
  EXPECT_EQ(W(frames[2].data.at("item")).find(R"("type":"reasoning","summary":[])"), 36u);
  EXPECT_EQ(W(frames[6].data.at("part")), R"({"type":"summary_text","text":"a"})");
  // The output index goes up by one with each new item, whatever its type.
  EXPECT_EQ(frames[8].data.at("output_index"), 1);
  const auto& output = frames.back().data.at("response").at("output").as_array();
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(W(output[0].at("summary")), R"([{"type":"summary_text","text":"a"}])");
}

// The encoder closes a call when the next one begins, and the two calls here show it with filled
// and with empty arguments.
TEST(ResponsesEncoder, FunctionCalls) {
  resp::ResponsesEncoder e("m", "resp_x", 42);
  // "sig" is a signature for which this dialect has no place; the item compared below does not
  // contain it.
  std::vector<sse::SseOut> outs = e.encode(Event::ToolCall{0, "c1", "f", "sig"});
  // Each element is wrapped as Event, since an initializer list needs one common type.
  for (auto ev : {Event{Event::ToolArgs{0, "{"}}, Event{Event::ToolArgs{0, "}"}},
                  Event{Event::ToolCall{1, "c2", "g", std::nullopt}}}) {
    for (auto& o : e.encode(ev)) outs.push_back(o);
  }
  // A fragment for a call that was never announced gives no frame, and expect_well_formed then
  // shows that it used up no sequence number.
  EXPECT_TRUE(e.encode(Event::ToolArgs{7, "x"}).empty());
  // An empty fragment does give a delta frame, frame 8 with "", in contrast to the decoder, which
  // drops empty deltas of text.
  for (auto& o : e.encode(Event::ToolArgs{1, ""})) outs.push_back(o);
  for (auto& o : e.finish()) outs.push_back(o);
  const auto frames = frames_of(outs);
  expect_well_formed(frames);
  // The second call's added frame comes after both done frames of the first. The last two done
  // frames come from finish(), as no further event closes the second call.
  EXPECT_EQ(names(frames),
            (std::vector<std::string>{
                "response.created", "response.in_progress", "response.output_item.added",
                "response.function_call_arguments.delta", "response.function_call_arguments.delta",
                "response.function_call_arguments.done", "response.output_item.done",
                "response.output_item.added", "response.function_call_arguments.delta",
                "response.function_call_arguments.done", "response.output_item.done",
                "response.completed"}));
  const std::string fc(frames[2].data.at("item").at("id").as_string());
  EXPECT_TRUE(RE2::FullMatch(fc, "fc_[0-9a-z]{24}"));
  // The item opens with empty arguments and status in_progress; the call's id and name are known
  // from the start and come last.
  EXPECT_EQ(
      W(frames[2].data.at("item")),
      R"({"id":")" + fc +
          R"(","type":"function_call","status":"in_progress","arguments":"","call_id":"c1","name":"f"})");
  EXPECT_EQ(
      W(frames[3].data),
      R"({"item_id":")" + fc +
          R"(","output_index":0,"delta":"{","type":"response.function_call_arguments.delta","sequence_number":3})");
  EXPECT_EQ(
      W(frames[5].data),
      R"({"item_id":")" + fc +
          R"(","output_index":0,"arguments":"{}","type":"response.function_call_arguments.done","sequence_number":5})");
  EXPECT_EQ(frames[8].data.at("delta"), "");
  const auto& output = frames.back().data.at("response").at("output").as_array();
  ASSERT_EQ(output.size(), 2u);
  // The same item at the end, now completed and with its two fragments joined to "{}". The id is
  // still that of the added frame.
  EXPECT_EQ(
      W(output[0]),
      R"({"id":")" + fc +
          R"(","type":"function_call","status":"completed","arguments":"{}","call_id":"c1","name":"f"})");
  EXPECT_EQ(output[1].at("call_id"), "c2");
  EXPECT_EQ(output[1].at("arguments"), "");
}

TEST(ResponsesEncoder, CallsCarryTheNamespaceTheirToolWasOfferedIn) {
  resp::ResponsesEncoder e("m", "resp_x", 42);
  // Set before the first event, since the added frame of a call already names its namespace.
  e.set_client_tools({{"current_time", {"clock", false}}});
  std::vector<sse::SseOut> outs;
  for (auto ev :
       {Event{Event::ToolCall{0, "c1", "current_time", std::nullopt}},
        Event{Event::ToolArgs{0, "{}"}}, Event{Event::ToolCall{1, "c2", "other", std::nullopt}},
        Event{Event::ToolArgs{1, "{}"}}})
    for (auto& o : e.encode(ev)) outs.push_back(o);
  for (auto& o : e.finish()) outs.push_back(o);
  const auto frames = frames_of(outs);
  expect_well_formed(frames);
  std::vector<std::string> items;
  // Picks the frames that show a whole item, at its opening and at its close, and replaces the
  // random id in a copy.
  for (const auto& f : frames) {
    if (f.name != "response.output_item.added" && f.name != "response.output_item.done") continue;
    auto item = f.data.at("item").as_object();
    item["id"] = "FC";
    items.push_back(W(item));
  }
  // Compared twice: with the done frame and with the item in the final response.
  const std::string first_done =
      R"({"id":"FC","type":"function_call","status":"completed","arguments":"{}",)"
      R"("call_id":"c1","name":"current_time","namespace":"clock"})";
  // The namespace stands in both frames of the first call and in neither frame of the second,
  // whose tool is not in the map.
  EXPECT_EQ(items, (std::vector<std::string>{
                       R"({"id":"FC","type":"function_call","status":"in_progress","arguments":"",)"
                       R"("call_id":"c1","name":"current_time","namespace":"clock"})",
                       first_done,
                       R"({"id":"FC","type":"function_call","status":"in_progress","arguments":"",)"
                       R"("call_id":"c2","name":"other"})",
                       R"({"id":"FC","type":"function_call","status":"completed","arguments":"{}",)"
                       R"("call_id":"c2","name":"other"})"}));
  auto completed = frames.back().data.at("response").at("output").at(0).as_object();
  completed["id"] = "FC";
  EXPECT_EQ(W(completed), first_done);
}

// A freeform call streams its text as the fragments of its arguments spell it: escapes decoded,
// nothing for the arguments' own punctuation, and whole in the done frames and the final output.
TEST(ResponsesEncoder, FreeformCallsStreamTheirText) {
  resp::ResponsesEncoder e("m", "resp_x", 42);
  e.set_client_tools({{"exec", {"functions", true}}});
  std::vector<sse::SseOut> outs;
  for (auto ev :
       {Event{Event::Text{"Listing."}}, Event{Event::ToolCall{0, "c1", "exec", std::nullopt}},
        Event{Event::ToolArgs{0, R"({"inp)"}}, Event{Event::ToolArgs{0, R"(ut": "ls \)"}},
        Event{Event::ToolArgs{0, R"("a b\)"}}, Event{Event::ToolArgs{0, R"("\n\u00)"}},
        Event{Event::ToolArgs{0, R"(e9"})"}}, Event{Event::ToolCall{1, "c2", "wait", std::nullopt}},
        Event{Event::ToolArgs{1, "{}"}}, Event{Event::Finish{ir::FinishReason::ToolCalls}}})
    for (auto& o : e.encode(ev)) outs.push_back(o);
  for (auto& o : e.finish()) outs.push_back(o);
  const auto frames = frames_of(outs);
  expect_well_formed(frames);
  std::vector<std::string> got;
  std::string id;
  // Keeps the frames of the freeform call alone, known by their event name or by the type of the
  // item they carry.
  for (const auto& f : frames) {
    if (f.name.find("custom_tool_call") == std::string::npos &&
        !(f.data.as_object().contains("item") &&
          f.data.at("item").at("type") == "custom_tool_call"))
      continue;
    auto data = f.data.as_object();
    // Removed because the numbers depend on the frames of the other items. It is the last member,
    // as checked above, so the order of the rest is not disturbed.
    data.erase("sequence_number");
    if (auto* item = data.if_contains("item")) {
      // The added frame comes first and brings the id, so `id` is filled by the time the delta
      // frames are compared with it.
      id = std::string(item->at("id").as_string());
      item->as_object()["id"] = "ID";
    } else {
      EXPECT_EQ(data.at("item_id"), id.c_str());
      data["item_id"] = "ID";
    }
    got.push_back(W(data));
  }
  EXPECT_TRUE(RE2::FullMatch(id, "ctc_[0-9a-z]{24}")) << id;
  const std::string done_item =
      R"({"id":"ID","type":"custom_tool_call","status":"completed","call_id":"c1",)"
      R"("name":"exec","namespace":"functions","input":"ls \"a b\"\né"})";
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"({"output_index":1,"item":{"id":"ID","type":"custom_tool_call","status":"in_progress",)"
          R"("call_id":"c1","name":"exec","namespace":"functions","input":""},"type":"response.output_item.added"})",
          R"({"item_id":"ID","output_index":1,"delta":"ls ","type":"response.custom_tool_call_input.delta"})",
          R"({"item_id":"ID","output_index":1,"delta":"\"a b","type":"response.custom_tool_call_input.delta"})",
          R"({"item_id":"ID","output_index":1,"delta":"\"\n","type":"response.custom_tool_call_input.delta"})",
          R"({"item_id":"ID","output_index":1,"delta":"é","type":"response.custom_tool_call_input.delta"})",
          R"({"item_id":"ID","output_index":1,"input":"ls \"a b\"\né","type":"response.custom_tool_call_input.done"})",
          R"({"output_index":1,"item":)" + done_item + R"(,"type":"response.output_item.done"})"}));
  const auto& output = frames.back().data.at("response").at("output").as_array();
  ASSERT_EQ(output.size(), 3u);
  auto completed = output[1].as_object();
  completed["id"] = "ID";
  EXPECT_EQ(W(completed), done_item);
  // "wait" was not declared as freeform, so it stays a function_call.
  EXPECT_EQ(output[2].at("type"), "function_call");
  EXPECT_EQ(frames.back().name, "response.completed");
}

// Arguments that do not open with "input" (or that the fragments leave unfinished) stream nothing
// for the text; it goes out whole before the done frame, and a call of parallel calls whose
// fragments interleave keeps its own.
TEST(ResponsesEncoder, FreeformTextThatTheFragmentsDidNotSpell) {
  struct Case {
    std::vector<std::string> fragments;
    std::vector<std::string> deltas;
    std::string input;
  };
  // In the first case another member comes before "input", and in the second the arguments are no
  // JSON at all, so the text goes out as one delta at the end. The third streams as it arrives. In
  // the fourth the object never closes: "ab" was already sent, but the final input is the raw
  // arguments as they stand. With no fragments there is no delta and the input is empty.
  const Case cases[] = {
      {{R"({"cmd":1,)", R"("input":"ls"})"}, {"ls"}, "ls"},
      {{"ls ", "-la"}, {"ls -la"}, "ls -la"},
      {{R"({"input":"l)", R"(s"})"}, {"l", "s"}, "ls"},
      {{R"({"input":"ab)"}, {"ab"}, R"({"input":"ab)"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    resp::ResponsesEncoder e("m", "resp_x", 42);
    e.set_client_tools({{"exec", {"", true}}});
    std::vector<Event> events{Event::ToolCall{0, "c1", "exec", std::nullopt},
                              Event::ToolCall{1, "c2", "wait", std::nullopt}};
    // Each fragment of the freeform call is preceded by one of the other call, so the two are
    // interleaved for as long as the case lasts.
    for (const auto& f : c.fragments) {
      events.push_back(Event::ToolArgs{1, "{"});
      events.push_back(Event::ToolArgs{0, f});
    }
    // The encoder works on one item at a time, so the events are put in call order before it gets
    // them.
    const auto frames = frames_of(dialect_test::encode_all(e, dialect_test::in_call_order(events)));
    expect_well_formed(frames);
    std::vector<std::string> deltas;
    // Optional, so that a done frame that never came differs from one with an empty input, which
    // the last case expects.
    std::optional<std::string> done;
    for (const auto& f : frames) {
      if (f.name == "response.custom_tool_call_input.delta")
        deltas.emplace_back(f.data.at("delta").as_string());
      if (f.name == "response.custom_tool_call_input.done")
        done = std::string(f.data.at("input").as_string());
    }
    EXPECT_EQ(deltas, c.deltas);
    EXPECT_EQ(done, c.input);
    const auto& output = frames.back().data.at("response").at("output").as_array();
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output[0].at("input"), c.input.c_str());
    // The other call received one brace per fragment: two fragments give "{{". That is not valid
    // JSON, and an ordinary call passes it on untouched.
    EXPECT_EQ(output[1].at("arguments"), std::string(c.fragments.size(), '{').c_str());
  }
}

TEST(ResponsesEncoder, InterleavedArgumentsOfParallelCalls) {
  // Fragments of three parallel calls as an upstream may interleave them, text after the calls and
  // a fragment of a call never announced, put in order as a decoder does it for this client.
  resp::ResponsesEncoder e("m", "resp_x", 42);
  const std::vector<Event> events = {
      Event::Text{"Checking."},
      Event::ToolCall{0, "c0", "f", std::nullopt},
      Event::ToolArgs{0, R"({"a":)"},
      Event::ToolCall{1, "c1", "g", std::nullopt},
      Event::ToolArgs{1, R"({"b":)"},
      Event::ToolArgs{0, "1"},
      Event::ToolCall{2, "c2", "h", std::nullopt},
      Event::ToolArgs{2, "[]"},
      Event::ToolArgs{1, "2}"},
      Event::Text{"Done."},
      Event::ToolArgs{0, "}"},
      Event::ToolArgs{9, "lost"},
      Event::Finish{ir::FinishReason::ToolCalls},
  };
  // Call 0 gets its late "}" before call 1 opens, and "Done." moves behind the last call.
  const auto frames = frames_of(dialect_test::encode_all(e, dialect_test::in_call_order(events)));
  expect_well_formed(frames);

  // One item at a time, each opened, filled and closed before the next.
  const std::vector<std::string> message = {
      "response.output_item.added", "response.content_part.added", "response.output_text.delta",
      "response.output_text.done",  "response.content_part.done",  "response.output_item.done"};
  // The frames of one call with the given number of deltas, which is the only thing that varies
  // between calls.
  const auto call = [](int deltas) {
    std::vector<std::string> c = {"response.output_item.added"};
    c.insert(c.end(), deltas, "response.function_call_arguments.delta");
    c.insert(c.end(), {"response.function_call_arguments.done", "response.output_item.done"});
    return c;
  };
  std::vector<std::string> want = {"response.created", "response.in_progress"};
  // Call 0 was sent in three fragments, call 1 in two and call 2 in one. The two texts are
  // separated by the calls, so they are two messages, and the fragment for call 9 leaves no frame.
  for (const auto& part : {message, call(3), call(2), call(1), message})
    want.insert(want.end(), part.begin(), part.end());
  want.push_back("response.completed");
  EXPECT_EQ(names(frames), want);

  // Every frame of an item names that item, and the arguments it repeats are the whole run of
  // its deltas.
  struct Seen {
    std::string id, deltas, done_args, item_args;
  };
  // Keyed by output_index and filled while walking the frames, so that each item's pieces can be
  // compared with what it repeats later.
  std::map<std::uint64_t, Seen> items;
  for (const auto& f : frames) {
    // Frames about the response as a whole have no output_index and are skipped.
    const auto* at = f.data.as_object().if_contains("output_index");
    if (!at) continue;
    auto& seen = items[at->to_number<std::uint64_t>()];
    // The added frame comes first for an item, so its id is known before a later frame is checked
    // against it.
    if (f.name == "response.output_item.added") seen.id = f.data.at("item").at("id").as_string();
    if (const auto* id = f.data.as_object().if_contains("item_id")) {
      EXPECT_EQ(*id, seen.id.c_str()) << f.name;
    }
    if (f.name == "response.function_call_arguments.delta")
      seen.deltas += f.data.at("delta").as_string();
    if (f.name == "response.function_call_arguments.done")
      seen.done_args = f.data.at("arguments").as_string();
    if (f.name == "response.output_item.done") {
      EXPECT_EQ(f.data.at("item").at("id"), seen.id.c_str());
      if (f.data.at("item").at("type") == "function_call")
        seen.item_args = f.data.at("item").at("arguments").as_string();
    }
  }
  const auto& output = frames.back().data.at("response").at("output").as_array();
  ASSERT_EQ(output.size(), 5u);
  ASSERT_EQ(items.size(), 5u);
  // One entry per output item, in order. The empty ones stand for the two messages, where only the
  // id is compared.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"", ""}, {"c0", R"({"a":1})"}, {"c1", R"({"b":2})"}, {"c2", "[]"}, {"", ""}};
  // The arguments of a call appear in four places, the joined deltas, the done frame, the done
  // item and the final response, and all four must agree.
  for (std::size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(output[k].at("id"), items[k].id.c_str()) << k;
    if (calls[k].first.empty()) continue;
    EXPECT_EQ(output[k].at("call_id"), calls[k].first.c_str()) << k;
    EXPECT_EQ(output[k].at("arguments"), calls[k].second.c_str()) << k;
    EXPECT_EQ(items[k].deltas, calls[k].second) << k;
    EXPECT_EQ(items[k].done_args, calls[k].second) << k;
    EXPECT_EQ(items[k].item_args, calls[k].second) << k;
  }
  EXPECT_EQ(output[4].at("content").at(0).at("text"), "Done.");
}

// The finish reason and the usage are kept inside the encoder and show only in the closing frame.
TEST(ResponsesEncoder, FinishStatusAndUsage) {
  struct Case {
    std::vector<ir::FinishReason> finishes;
    std::string name, details;
  };
  // The last case sends two reasons, and the later one counts: Stop replaces Length, and the
  // stream ends as completed.
  const Case cases[] = {
      {{ir::FinishReason::Length}, "response.incomplete", R"({"reason":"max_output_tokens"})"},
      {{ir::FinishReason::ContentFilter}, "response.incomplete", R"({"reason":"content_filter"})"},
      {{ir::FinishReason::ToolCalls}, "response.completed", "null"},
      {{ir::FinishReason::Other}, "response.completed", "null"},
      {{ir::FinishReason::Length, ir::FinishReason::Stop}, "response.completed", "null"},
  };
  for (const auto& c : cases) {
    resp::ResponsesEncoder e("m", "resp_x", 42);
    // Nothing goes out yet. Usage may still follow, so the closing frame waits for finish().
    for (auto f : c.finishes) EXPECT_TRUE(e.encode(Event::Finish{f}).empty());
    const auto frames = frames_of(e.finish());
    // Two opening frames and the closing one, whose name and status must say the same.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].name, c.name);
    EXPECT_EQ(frames[2].data.at("response").at("status"),
              c.name == "response.incomplete" ? "incomplete" : "completed");
    EXPECT_EQ(W(frames[2].data.at("response").at("incomplete_details")), c.details);
  }

  resp::ResponsesEncoder e("m", "resp_x", 42);
  // Two reports are merged and not summed: the input stays 10 when a 5 follows, and the output
  // rises from 0 to 20. The total is worked out from the merged counts, 10 + 20 = 30.
  EXPECT_TRUE(e.encode(Event::Usage{{10, 0, 0, 0, 0}}).empty());
  EXPECT_TRUE(e.encode(Event::Usage{{5, 20, 0, 0, 0}}).empty());
  // Neither a signature nor an error has a frame of its own here. Both leave the stream as it was,
  // and it can still be finished.
  EXPECT_TRUE(e.encode(Event::Signature{"s"}).empty());
  EXPECT_TRUE(e.encode(Event::Error{500, "x"}).empty());
  const auto frames = frames_of(e.finish());
  EXPECT_EQ(W(frames.back().data.at("response").at("usage")),
            R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":0},"output_tokens":20,)"
            R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":30})");
}

// An endless message: every piece goes out in its delta, while what the done frames and the final
// response repeat is kept only to kItemBytes, cut where a character begins.
TEST(ResponsesEncoder, AnEndlessTextIsKeptOnlyToItsBound) {
  resp::ResponsesEncoder e("m", "resp_x", 42);
  // 1023 bytes of three-byte characters and one ASCII letter: the bound falls inside a character.
  std::string piece;
  while (piece.size() < 1020) piece += "汉";
  // 340 characters of three bytes make 1020, and these three letters bring the piece to 1023
  // bytes.
  piece += "abc";
  std::size_t deltas = 0;
  std::size_t sent = 0;
  // Goes well past the bound, so that most of the text arrives after the encoder has stopped
  // keeping it.
  while (sent < 3 * resp::ResponsesEncoder::kItemBytes) {
    // The first call also returns the opening frames, so the deltas are counted by name.
    for (const auto& f : e.encode(Event::Text{piece}))
      if (f.event == "response.output_text.delta") ++deltas;
    sent += piece.size();
    // Checked after each piece, since a bound that held only at the end would not limit the memory
    // used on the way.
    ASSERT_LE(e.kept_bytes(), resp::ResponsesEncoder::kItemBytes);
  }
  // One delta per piece: text beyond the bound is still streamed, it is only no longer kept.
  EXPECT_EQ(deltas, sent / piece.size());
  std::optional<std::string> done_text;
  for (const auto& f : frames_of(e.finish())) {
    // The text's done frame comes before response.completed, so `done_text` is set when the final
    // response is compared with it.
    if (f.name == "response.output_text.done") done_text = f.data.at("text").as_string();
    if (f.name != "response.completed") continue;
    const auto& output = f.data.at("response").at("output").as_array();
    ASSERT_EQ(output.size(), 1u);
    ASSERT_TRUE(done_text);
    EXPECT_EQ(output[0].at("content").at(0).at("text").as_string(), *done_text);
  }
  ASSERT_TRUE(done_text);
  EXPECT_LE(done_text->size(), resp::ResponsesEncoder::kItemBytes);
  // Together with the line above, this narrows the length to less than one piece below the bound,
  // so a text cut far too early fails as well.
  EXPECT_GT(done_text->size(), resp::ResponsesEncoder::kItemBytes - piece.size());
  // A prefix of what was sent, ending with a whole piece's character or letter.
  std::string whole;
  while (whole.size() < done_text->size()) whole += piece;
  // `whole` repeats the pieces to at least the length of the kept text, so the comparison covers
  // each byte of it.
  EXPECT_TRUE(whole.starts_with(*done_text));
  // A cut inside a three-byte character would still be a prefix, but it would not be valid UTF-8.
  EXPECT_TRUE(common::utf8::is_valid(*done_text));
}

// Endless small calls: each call's own frames carry it whole, the final response lists the calls
// in order as far as they fit in kOutputBytes and none after the first it leaves out, and what the
// encoder keeps stays within that bound. An open call's arguments are held, and said to be one
// call's.
TEST(ResponsesEncoder, EndlessSmallCallsAreKeptOnlyToTheBound) {
  resp::ResponsesEncoder e("m", "resp_x", 42);
  std::vector<std::string> done_items;  // each item of "response.output_item.done", by index
  // Collects the finished items and checks that their indexes run 0, 1, 2 without a gap, so the
  // position in `done_items` is the output_index.
  const auto take = [&](const std::vector<sse::SseOut>& out) {
    for (const auto& f : frames_of(out)) {
      if (f.name != "response.output_item.done") continue;
      EXPECT_EQ(f.data.at("output_index"), done_items.size());
      done_items.push_back(W(f.data.at("item")));
    }
  };
  std::uint32_t i = 0;
  std::size_t kept_most = 0;
  // A call is done only when the next one begins, so after the loop 20000 calls are finished and
  // one more is still open.
  for (; done_items.size() < 20000; ++i) {
    take(e.encode(Event::ToolCall{i, fmt::format("c{}", i), "lookup", std::nullopt}));
    const std::string args = fmt::format(R"({{"n":{}}})", i);
    take(e.encode(Event::ToolArgs{i, args}));
    // Only the open call counts as held: for i = 7 that is {"n":7}, 7 bytes, whatever went before.
    EXPECT_EQ(e.held_bytes(), args.size());
    // Remembers the peak, because the bound must hold at each moment and not just at the end.
    kept_most = std::max(kept_most, e.kept_bytes());
  }
  EXPECT_EQ(e.holding(), dialect::Holding::one_call);
  EXPECT_LE(kept_most, resp::ResponsesEncoder::kOutputBytes);
  // A message after the list is full still has its whole text in its own done frames.
  take(e.encode(Event::Text{"the end"}));
  // Stored because it is read twice: for the items it finishes and for the closing response.
  const auto closing = e.finish();
  take(closing);
  const auto last = frames_of(closing);
  std::size_t listed = 0;
  for (const auto& f : last) {
    if (f.name == "response.output_text.done") {
      EXPECT_EQ(f.data.at("text"), "the end");
    }
    if (f.name != "response.completed") continue;
    const auto& output = f.data.at("response").at("output").as_array();
    listed = output.size();
    // The list must be long enough to be useful and still shorter than what was sent; otherwise
    // the bound was never reached and the test would prove nothing.
    ASSERT_GT(listed, 1000u);
    ASSERT_LT(listed, done_items.size());
    // Item k of the list equals finished item k, so the list is an unbroken start of the stream
    // and no smaller item is slipped in after the cut.
    for (std::size_t k = 0; k < listed; ++k) ASSERT_EQ(W(output[k]), done_items[k]) << k;
  }
  // Fails if no completed frame was seen, in which case the checks inside the loop would not have
  // run.
  EXPECT_GT(listed, 0u);
  // The last call was closed on the way, so no arguments remain held.
  EXPECT_EQ(e.held_bytes(), 0u);
}

// A Start opens the stream once. The id and model it brings from upstream are not shown to the
// client, who sees the ones given to the encoder.
TEST(ResponsesEncoder, StartOpensOnce) {
  resp::ResponsesEncoder e("m", "resp_x", 42);
  const auto first = frames_of(e.encode(Event::Start{"up", "upm", 3}));
  EXPECT_EQ(names(first), (std::vector<std::string>{"response.created", "response.in_progress"}));
  EXPECT_EQ(first[0].data.at("response").at("id"), "resp_x");
  EXPECT_EQ(first[0].data.at("response").at("model"), "m");
  // A second Start adds no frames, so the client does not see the response created twice.
  EXPECT_TRUE(e.encode(Event::Start{"up", "upm", 3}).empty());
}

}  // namespace
