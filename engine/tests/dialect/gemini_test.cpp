/*
 * Pins down the translation between Gemini's JSON and the neutral ir types in both directions, for
 * requests, whole replies, streamed chunks, model lists and errors. Bodies go through parse
 * functions or the decoder into ir values, and ir values go through build functions or the encoder
 * into JSON text that is compared character by character, so member order matters. Call ids and
 * thought signatures tie the two directions together: reading a call with a signature stores it in
 * a process-wide store, and writing a call without one looks it up there. Tests that touch that
 * store share its contents when they run in one process.
 */
#include "dialect/gemini.hpp"

#include "common/json.hpp"
#include "dialect/dialect.hpp"
#include "dialect/gemini_models.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace json = boost::json;
namespace gm = dialect::gemini;
using ir::Part;
using ir::Role;

// The parse result is dereferenced without a check, so the literals passed in must be valid JSON;
// tests for malformed text hand it to the decoder instead.
json::value gm_js(std::string_view text) { return *ir::parse_json(text); }
std::string gm_w(const json::value& v) { return common::json::write(v); }

// ASSERT macros need a function returning void, so a refused body is recorded with EXPECT and an
// empty request is returned. The caller's own checks then run on defaults rather than on a failed
// result.
ir::Request gm_parse(std::string_view body) {
  auto r = gm::parse_request(gm_js(body));
  EXPECT_TRUE(r.ok()) << body;
  return r.ok() ? *r : ir::Request{};
}

std::string gm_build(const ir::Request& req) { return gm_w(gm::build_request(req, {"up", false})); }

ir::Message gm_msg(Role role, std::vector<Part> parts) {
  return ir::Message{role, std::move(parts)};
}

// Generated ids are random in content, so tests can check only their shape: "call_" and sixteen
// lowercase letters or digits, 21 characters in total.
bool is_call_id(std::string_view id) {
  return id.size() == 21 && id.substr(0, 5) == "call_" &&
         id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", 5) == std::string_view::npos;
}

// ---- Requests ---------------------------------------------------------------------------------

TEST(GeminiRequest, RefusesBodiesThatAreNotObjects) {
  auto r = gm::parse_request(gm_js("[]"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "请求体必须是 JSON 对象");
  // An empty object is a valid request: missing members leave defaults, and it is not up to the
  // parser to insist on a model or contents.
  const ir::Request empty = gm_parse("{}");
  EXPECT_EQ(empty.model, "");
  EXPECT_FALSE(empty.stream);
  EXPECT_TRUE(empty.messages.empty());
}

TEST(GeminiRequest, SnakeCaseIsReadOnlyWhenCamelCaseIsAbsent) {
  const ir::Request snake =
      gm_parse(R"({"generation_config":{"max_output_tokens":100,"temperature":1}})");
  EXPECT_EQ(snake.max_tokens, 100u);
  EXPECT_EQ(snake.temperature, 1.0);
  // The two spellings are not merged. An empty generationConfig hides the whole generation_config,
  // so neither the 100 nor the temperature inside it is read.
  const ir::Request both = gm_parse(
      R"({"generationConfig":{},"generation_config":{"max_output_tokens":100,"temperature":1}})");
  EXPECT_EQ(both.max_tokens, std::nullopt);
  EXPECT_EQ(both.temperature, std::nullopt);
  // A camelCase member wins even when it is null.
  EXPECT_EQ(
      gm_parse(R"({"generationConfig":null,"generation_config":{"temperature":1}})").temperature,
      std::nullopt);
  // The same rule holds one level down: topP is present as null, so top_p with 0.5 is not
  // consulted and the setting stays unset.
  EXPECT_EQ(gm_parse(R"({"generationConfig":{"topP":null,"top_p":0.5}})").top_p, std::nullopt);
  // The text parts of one instruction are joined by a newline into a single system entry. The
  // empty text and the bare string "x" are skipped before joining, which is why the result is
  // "a\nb" without a blank line in between.
  EXPECT_EQ(
      gm_parse(R"({"system_instruction":{"parts":[{"text":"a"},{"text":""},"x",{"text":"b"}]}})")
          .system,
      std::vector<std::string>{"a\nb"});
  EXPECT_TRUE(gm_parse(R"({"systemInstruction":"plain"})").system.empty());
}

TEST(GeminiRequest, GenerationSettings) {
  // Unusable values are dropped one by one and do not fail the request. 40.5 is no whole number
  // and -1 is negative, so both limits stay unset, while the integer 1 is accepted for the
  // floating-point topP. Among the stop sequences the number 1 goes, but the empty string stays.
  const ir::Request r = gm_parse(R"({"generationConfig":{"topK":40.5,"maxOutputTokens":-1,"topP":1,
      "stopSequences":["a",1,""]}})");
  EXPECT_EQ(r.top_k, std::nullopt);
  EXPECT_EQ(r.max_tokens, std::nullopt);
  EXPECT_EQ(r.top_p, 1.0);
  EXPECT_EQ(r.stop, (std::vector<std::string>{"a", ""}));
  // Token limits are held in 32 bits, and larger ones clamp to 4294967295. The second input,
  // 18446744073709551615, fits only an unsigned 64-bit integer, so it covers the other integer
  // form the JSON parser can produce.
  EXPECT_EQ(gm_parse(R"({"generationConfig":{"maxOutputTokens":10000000000,"topK":3}})").max_tokens,
            4294967295u);
  EXPECT_EQ(gm_parse(R"({"generationConfig":{"maxOutputTokens":18446744073709551615}})").max_tokens,
            4294967295u);

  using F = ir::ResponseFormat::Kind;
  auto format = [](std::string_view gc) {
    return gm_parse(std::string(R"({"generationConfig":)") + std::string(gc) + "}").response_format;
  };
  // The JSON MIME type alone asks for any JSON object; a schema beside it turns the kind into
  // JsonSchema, under the fixed name "response".
  EXPECT_EQ(format(R"({"responseMimeType":"application/json"})"),
            (ir::ResponseFormat{F::JsonObject, "", nullptr}));
  // A null responseSchema does not stop the search here: responseJsonSchema is still used. This
  // differs from the camelCase and snake_case spellings of one member, where a null wins.
  EXPECT_EQ(
      format(
          R"({"responseMimeType":"application/json","responseSchema":null,"responseJsonSchema":{"type":"string"}})"),
      (ir::ResponseFormat{F::JsonSchema, "response", gm_js(R"({"type":"string"})")}));
  EXPECT_EQ(
      format(R"({"response_mime_type":"application/json","response_schema":{"type":"integer"}})"),
      (ir::ResponseFormat{F::JsonSchema, "response", gm_js(R"({"type":"integer"})")}));
  // The MIME type is compared with its case, so "Application/JSON" sets no format, and a schema
  // beside "text/plain" has no effect either.
  EXPECT_EQ(format(R"({"responseMimeType":"Application/JSON"})"), std::nullopt);
  EXPECT_EQ(format(R"({"responseMimeType":"text/plain","responseSchema":{}})"), std::nullopt);
}

TEST(GeminiRequest, ThinkingConfig) {
  // A usable budget takes precedence over a level: 2048 with "low" yields only the budget. A
  // budget of -1 leaves reasoning unset even beside "high". Values that are not integers, such as
  // 1.5, count as absent and let the level through, which is lowercased on the way. The last row's
  // budget is one above the signed 64-bit maximum; it is not clamped like the row before it but
  // gives way to the level.
  struct Case {
    const char* config;
    std::optional<ir::Reasoning> want;
  } cases[] = {
      {R"({"thinkingBudget":-1,"thinkingLevel":"high"})", std::nullopt},
      {R"({"thinkingLevel":"HIGH"})", ir::Reasoning{"high", std::nullopt}},
      {R"({"thinkingBudget":0})", ir::Reasoning{std::nullopt, 0u}},
      {R"({"thinkingBudget":2048,"thinkingLevel":"low"})", ir::Reasoning{std::nullopt, 2048u}},
      {R"({"thinking_budget":512})", ir::Reasoning{std::nullopt, 512u}},
      {R"({"thinkingBudget":1.5,"thinkingLevel":"Low"})", ir::Reasoning{"low", std::nullopt}},
      {R"({"thinkingBudget":"9"})", std::nullopt},
      {R"({"includeThoughts":true})", std::nullopt},
      // Budgets beyond 32 bits clamp instead of wrapping (4294967296 would wrap to 0: no thinking).
      {R"({"thinkingBudget":4294967296})", ir::Reasoning{std::nullopt, 4294967295u}},
      {R"({"thinkingBudget":9223372036854775807})", ir::Reasoning{std::nullopt, 4294967295u}},
      {R"({"thinkingBudget":9223372036854775808,"thinkingLevel":"max"})",
       ir::Reasoning{"max", std::nullopt}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gm_parse(std::string(R"({"generationConfig":{"thinkingConfig":)") + c.config + "}}")
                  .reasoning,
              c.want)
        << c.config;
}

TEST(GeminiRequest, ToolsAndToolConfig) {
  const ir::Request r =
      gm_parse(R"({"tools":[{"googleSearch":{}},{"functionDeclarations":[{"name":"f"},
      {"description":"nameless"},{"name":"g","description":"d","parameters":{"type":"object"},
       "parametersJsonSchema":{"type":"string"}},{"name":"h","parametersJsonSchema":null,"parameters":null}]},
      {"functionDeclarations":[]},"x",{"function_declarations":[{"name":"s","parameters_json_schema":{"a":1}}]}]})");
  // Notes are not deduplicated: the same wording appears twice for two entries of the tools list.
  // The declaration without a name, by contrast, vanishes without leaving a note of its own here.
  EXPECT_EQ(r.ignored, (std::vector<std::string>{"Gemini 内置工具", "Gemini 内置工具"}));
  ASSERT_EQ(r.tools.size(), 4u);
  // With no schema member at all, a tool gets an empty object schema, so later code has something
  // to send on.
  EXPECT_EQ(r.tools[0], (ir::Tool{"f", "", gm_js(R"({"type":"object","properties":{}})")}));
  // When both schema members are given, parametersJsonSchema wins over parameters, hence the
  // string type and not the object type.
  EXPECT_EQ(r.tools[1], (ir::Tool{"g", "d", gm_js(R"({"type":"string"})")}));
  // An explicit null is kept as a null schema and does not receive the default that "f" got for
  // leaving the member out.
  EXPECT_EQ(r.tools[2], (ir::Tool{"h", "", nullptr}));
  EXPECT_EQ(r.tools[3], (ir::Tool{"s", "", gm_js(R"({"a":1})")}));

  using K = ir::ToolChoice::Kind;
  // ir::ToolChoice has room for one name. A single allowed name therefore becomes Named, whereas
  // two names can only be expressed as Required, which loses the restriction to "f" and "g". The 3
  // in the second row is not a string and does not count, so that list still has one name. Modes
  // are matched with their case, so "any" falls back to Auto, as does a null functionCallingConfig
  // that hides its snake_case twin.
  struct Case {
    const char* config;
    ir::ToolChoice want;
  } cases[] = {
      {R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["f"]}})", {K::Named, "f"}},
      {R"({"functionCallingConfig":{"mode":"VALIDATED","allowedFunctionNames":["f",3]}})",
       {K::Named, "f"}},
      {R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["f","g"]}})",
       {K::Required, ""}},
      {R"({"functionCallingConfig":{"mode":"ANY"}})", {K::Required, ""}},
      {R"({"functionCallingConfig":{"mode":"any","allowedFunctionNames":["f"]}})", {K::Auto, ""}},
      {R"({"functionCallingConfig":{"mode":"NONE"}})", {K::None, ""}},
      {R"({"function_calling_config":{"mode":"NONE"}})", {K::None, ""}},
      {R"({"functionCallingConfig":null,"function_calling_config":{"mode":"NONE"}})",
       {K::Auto, ""}},
      {R"({"functionCallingConfig":{"mode":"AUTO"}})", {K::Auto, ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gm_parse(std::string(R"({"toolConfig":)") + c.config + "}").tool_choice, c.want)
        << c.config;
}

TEST(GeminiRequest, PartsMessagesAndNotes) {
  const ir::Request r = gm_parse(R"({"tools":[{"codeExecution":{}}],"contents":[
      {"role":"user","parts":[{"text":""},{"text":"","thought":true},{"text":"hi","thoughtSignature":"dropped"},
        {"inlineData":{"mimeType":"image/png","data":"AA"}},{"inline_data":{"mime_type":"image/jpeg"}},
        {"fileData":{"mimeType":"application/pdf","fileUri":"gs://f"}},{"executableCode":{}},7,{"text":3}]},
      {"parts":[{"text":"more"}]},
      {"role":"function","parts":[{"text":"fn"}]},
      {"role":"model","parts":[]},
      {"role":"model","parts":[{"text":"t","thought":true},{"text":"answer"}]}]})");
  // The tool note comes first, followed by one note for each unreadable part: executableCode, the
  // bare 7 and the text whose value is a number. None of them fails the request.
  EXPECT_EQ(r.ignored, (std::vector<std::string>{"Gemini 内置工具", "Gemini 的某种 part",
                                                 "Gemini 的某种 part", "Gemini 的某种 part"}));
  // Five contents become two messages. A missing role and the role "function" both count as user,
  // so they join the user message before them, and the model content without parts adds no message
  // of its own.
  ASSERT_EQ(r.messages.size(), 2u);
  // An empty text part is dropped, but an empty thought is kept. The signature on "hi" is lost
  // because a text part has no place for it. Images survive without data, and fileData becomes an
  // image that carries a URI, even for a PDF.
  EXPECT_EQ(r.messages[0],
            gm_msg(Role::User, {Part::Thinking{"", std::nullopt}, Part::Text{"hi"},
                                Part::Image{"image/png", "AA", std::nullopt},
                                Part::Image{"image/jpeg", std::nullopt, std::nullopt},
                                Part::Image{"application/pdf", std::nullopt, "gs://f"},
                                Part::Text{"more"}, Part::Text{"fn"}}));
  EXPECT_EQ(r.messages[1],
            gm_msg(Role::Assistant, {Part::Thinking{"t", std::nullopt}, Part::Text{"answer"}}));
}

TEST(GeminiRequest, ResponsesWithoutIdsTakeTheCallsIdsInOrder) {
  // Calls without an id get a generated one and wait in order under their name. A response without
  // an id takes the earliest waiting call of the same name, so the first "f" result answers the
  // call with S1 and the second answers the next. Swapping calls or results would pair them
  // differently.
  const ir::Request r = gm_parse(R"({"contents":[
      {"role":"user","parts":[{"text":"q"}]},
      {"role":"model","parts":[{"functionCall":{"name":"f","args":{"a":1}},"thoughtSignature":"S1"},
                               {"functionCall":{"name":"f"}},{"function_call":{"name":"g","id":"given"}}]},
      {"role":"user","parts":[{"functionResponse":{"name":"f","response":{"result":42}}},
                              {"functionResponse":{"name":"f","response":{"result":"a","extra":1}}},
                              {"functionResponse":{"name":"f","response":{"error":"bad"}}},
                              {"functionResponse":{"name":"g","id":"x","response":"plain"}},
                              {"functionResponse":{"name":"g"}},
                              {"functionResponse":{"response":{"output":{"k":[1]}}}}]}]})");
  ASSERT_EQ(r.messages.size(), 3u);
  const auto& calls = r.messages[1].parts;
  ASSERT_EQ(calls.size(), 3u);
  const auto* c0 = calls[0].as<Part::ToolCall>();
  const auto* c1 = calls[1].as<Part::ToolCall>();
  ASSERT_TRUE(c0 && c1);
  EXPECT_TRUE(is_call_id(c0->id)) << c0->id;
  EXPECT_TRUE(is_call_id(c1->id)) << c1->id;
  EXPECT_NE(c0->id, c1->id);
  EXPECT_EQ(c0->arguments, R"({"a":1})");
  EXPECT_EQ(c0->signature, "S1");
  EXPECT_EQ(c1->arguments, "{}");
  EXPECT_EQ(c1->signature, std::nullopt);
  // Reading the request also stored S1 under the generated id, so a later request that names the
  // id but lacks the signature can get it back.
  EXPECT_EQ(gm::recall_signature(c0->id), "S1");
  EXPECT_EQ(calls[2], (Part{Part::ToolCall{"given", "g", "{}", std::nullopt}}));

  const auto& results = r.messages[2].parts;
  ASSERT_EQ(results.size(), 6u);
  // The cast result is dereferenced unchecked, so the part at this index must be a tool result;
  // the size assertion above covers only the range.
  auto result = [&](std::size_t i) { return *results[i].as<Part::ToolResult>(); };
  // An object whose sole member is "result" is unwrapped to that member's value, so {"result":42}
  // becomes the text "42". With a second member beside it, as in the next check, the whole object
  // is written out and nothing is lost.
  EXPECT_EQ(result(0), (Part::ToolResult{c0->id, {Part::Text{"42"}}, "f", false}));
  EXPECT_EQ(result(1),
            (Part::ToolResult{c1->id, {Part::Text{R"({"result":"a","extra":1})"}}, "f", false}));
  // The third "f" finds no unanswered call left and gets a new id.
  EXPECT_TRUE(is_call_id(result(2).tool_call_id));
  EXPECT_NE(result(2).tool_call_id, c0->id);
  // An "error" member marks the result as failed, but the text keeps the whole object and is not
  // reduced to "bad".
  EXPECT_EQ(result(2).content, std::vector<Part>{Part::Text{R"({"error":"bad"})"}});
  EXPECT_TRUE(result(2).is_error);
  // A response with an id leaves the list alone, so the next "g" still finds "given".
  EXPECT_EQ(result(3), (Part::ToolResult{"x", {Part::Text{"plain"}}, "g", false}));
  // A missing response is written as the JSON text "null", so the result still has content and its
  // call counts as answered.
  EXPECT_EQ(result(4), (Part::ToolResult{"given", {Part::Text{"null"}}, "g", false}));
  // "output" is unwrapped just as "result" is. The missing function name becomes an empty string,
  // and the result is still kept.
  EXPECT_EQ(result(5).content, std::vector<Part>{Part::Text{R"({"k":[1]})"}});
  EXPECT_EQ(result(5).name, "");
  EXPECT_FALSE(result(5).is_error);
}

TEST(GeminiRequest, WritesTheBodyInWireOrder) {
  ir::Request req;
  req.system = {"S1", "S2"};
  // Only parts that can be sent survive: the empty text is dropped, and so is the image that has
  // nothing but a URL. The image with data but no MIME type is sent as image/png.
  req.messages = {gm_msg(
      Role::User, {Part::Text{"hi"}, Part::Text{""}, Part::Image{"image/jpeg", "AA", std::nullopt},
                   Part::Image{std::nullopt, std::nullopt, "https://x"},
                   Part::Image{std::nullopt, "BB", std::nullopt}})};
  req.max_tokens = 100;
  // JSON has no infinity, so this value is written as null; the member itself stays in place.
  req.temperature = std::numeric_limits<double>::infinity();
  req.top_p = 0.5;
  req.top_k = 4;
  req.stop = {"x"};
  // A type list with "null" in it is rewritten as the single type plus "nullable":true, because
  // the schema is adapted before it is sent and not copied as it stands.
  req.response_format = ir::ResponseFormat{ir::ResponseFormat::Kind::JsonSchema, "n",
                                           gm_js(R"({"type":["string","null"],"title":"T"})")};
  // The effort word is turned into a token budget: "low" becomes 1024, and includeThoughts is
  // switched on with it.
  req.reasoning = ir::Reasoning{"low", std::nullopt};
  // The integer enum is removed and its values move into the description, so the model can still
  // read them. The schema of "g" has no properties, and its parameters member is left out
  // altogether.
  req.tools = {
      ir::Tool{"f", "",
               gm_js(R"({"type":"object","properties":{"a":{"type":"integer","enum":[1]}}})")},
      ir::Tool{"g", "d", gm_js(R"({"type":"object","properties":{}})")}};
  req.tool_choice = {ir::ToolChoice::Kind::Named, "f"};
  // This and the next three settings must leave no trace in the expected body: user, parallel tool
  // calls, stream and model are not written.
  req.user = "u";
  req.parallel_tool_calls = false;
  req.stream = true;
  req.model = "client";
  // System entries are joined with a blank line into one part, unlike the single newline used
  // between the parts of one instruction when reading.
  EXPECT_EQ(
      gm_build(req),
      R"({"contents":[{"role":"user","parts":[{"text":"hi"},{"inlineData":{"mimeType":"image/jpeg","data":"AA"}},)"
      R"({"inlineData":{"mimeType":"image/png","data":"BB"}}]}],)"
      R"("systemInstruction":{"parts":[{"text":"S1\n\nS2"}]},)"
      R"("generationConfig":{"maxOutputTokens":100,"temperature":null,"topP":0.5,"topK":4,"stopSequences":["x"],)"
      R"("responseMimeType":"application/json","responseSchema":{"title":"T","nullable":true,"type":"string"},)"
      R"("thinkingConfig":{"thinkingBudget":1024,"includeThoughts":true}},)"
      R"("tools":[{"functionDeclarations":[{"name":"f","description":"","parameters":{"type":"object",)"
      R"("properties":{"a":{"description":"可选值:1","type":"integer"}}}},{"name":"g","description":"d"}]}],)"
      R"("toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["f"]}}})");

  // Nothing to say: only the contents, even an empty list.
  EXPECT_EQ(gm_build(ir::Request{}), R"({"contents":[]})");
  // A tool choice without any tools produces no toolConfig. The effort "none" is still written
  // out, as a budget of 0 with includeThoughts false, and a plain JSON format sets the MIME type
  // without a schema.
  ir::Request named;
  named.tool_choice = {ir::ToolChoice::Kind::Named, "f"};
  named.reasoning = ir::Reasoning{"none", std::nullopt};
  named.response_format = ir::ResponseFormat{ir::ResponseFormat::Kind::JsonObject, "", nullptr};
  EXPECT_EQ(gm_build(named),
            R"({"contents":[],"generationConfig":{"responseMimeType":"application/json",)"
            R"("thinkingConfig":{"thinkingBudget":0,"includeThoughts":false}}})");
  // One tool is declared so that the tool choice is written at all; its null schema leaves out the
  // parameters member.
  ir::Request levels;
  levels.tools = {ir::Tool{"f", "", nullptr}};
  for (auto [kind, want] :
       {std::pair{ir::ToolChoice::Kind::None, R"({"functionCallingConfig":{"mode":"NONE"}})"},
        std::pair{ir::ToolChoice::Kind::Required, R"({"functionCallingConfig":{"mode":"ANY"}})"}}) {
    levels.tool_choice = {kind, ""};
    EXPECT_EQ(gm_w(gm::build_request(levels, {}).at("toolConfig")), want);
  }
  // A Reasoning with neither effort nor budget writes no thinkingConfig, and the default choice
  // writes no toolConfig, so nothing but contents and tools remains.
  levels.reasoning = ir::Reasoning{};
  levels.tool_choice = {};
  EXPECT_EQ(
      gm_build(levels),
      R"({"contents":[],"tools":[{"functionDeclarations":[{"name":"f","description":""}]}]})");
}

TEST(GeminiRequest, WritesCallsResultsAndSignatures) {
  // Stored under an id the request below uses, so the call "known" picks up SIG-K although its own
  // signature is unset.
  gm::remember_signature("known", "SIG-K");
  ir::Request req;
  // The list opens with an assistant message and ends with one that holds only thinking. The first
  // makes the builder put a user turn with "." in front; the last has nothing to send and
  // disappears. The two assistant messages between them stay separate, as neighbours are not
  // merged when writing.
  req.messages = {
      gm_msg(Role::Assistant,
             {Part::Thinking{"t", "ts"}, Part::ToolCall{"unknown-1", "f", "", std::nullopt},
              Part::ToolCall{"unknown-2", "f", R"({"a":1})", std::nullopt}}),
      gm_msg(Role::User,
             {Part::ToolResult{"unknown-1", {Part::Text{"[1]"}}, std::nullopt, false},
              Part::ToolResult{"nomatch", {Part::Text{R"({"ok":true})"}}, std::nullopt, false},
              Part::ToolResult{"unknown-2", {Part::Text{"boom"}}, "", true},
              Part::ToolResult{
                  "x", {Part::Text{"a"}, Part::Image{}, Part::Text{"b"}}, "named", false}}),
      gm_msg(Role::Assistant, {Part::Text{"ok"}, Part::ToolCall{"known", "g", "{}", std::nullopt}}),
      gm_msg(Role::Assistant, {Part::ToolCall{"known", "g", "{}", ""}}),
      gm_msg(Role::Assistant, {Part::Thinking{"only", std::nullopt}}),
  };
  // With no signature on the call or in the store, the first call of a message gets a fixed string
  // and the second goes without. A present but empty signature is sent as it is, with no lookup.
  // Results without a name take it from the call with their id, or "tool" if none matches; an
  // empty name is kept. Text that parses to an object is sent directly, while "[1]" is wrapped in
  // "result" and a failed result in "error".
  EXPECT_EQ(
      gm_w(gm::build_request(req, {}).at("contents")),
      R"([{"role":"user","parts":[{"text":"."}]},)"
      R"({"role":"model","parts":[{"functionCall":{"name":"f","args":{}},"thoughtSignature":"skip_thought_signature_validator"},)"
      R"({"functionCall":{"name":"f","args":{"a":1}}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"f","response":{"result":"[1]"}}},)"
      R"({"functionResponse":{"name":"tool","response":{"ok":true}}},)"
      R"({"functionResponse":{"name":"","response":{"error":"boom"}}},)"
      R"({"functionResponse":{"name":"named","response":{"result":"a\nb"}}}]},)"
      R"({"role":"model","parts":[{"text":"ok"},{"functionCall":{"name":"g","args":{}},"thoughtSignature":"SIG-K"}]},)"
      R"({"role":"model","parts":[{"functionCall":{"name":"g","args":{}},"thoughtSignature":""}]}])");
}

// ---- Replies ----------------------------------------------------------------------------------

TEST(GeminiResponse, FailuresCarryTheUpstreamsWords) {
  // The upstream's message is used only when it is a string inside an error object; otherwise a
  // fixed sentence takes its place. Without an error or a candidate the reply also fails, naming
  // the block reason if that is a string, so the number 7 falls back to the general wording.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"error":{"code":400,"message":"bad key"}})", "bad key"},
      {R"({"error":"denied"})", "上游返回了错误"},
      {R"({"error":{"code":500}})", "上游返回了错误"},
      {R"({"promptFeedback":{"blockReason":"SAFETY"}})", "Gemini 没有返回内容:SAFETY"},
      {R"({"candidates":[],"promptFeedback":{"blockReason":7}})",
       "Gemini 没有返回内容:没有候选结果"},
      {"{}", "Gemini 没有返回内容:没有候选结果"},
      {"[]", "Gemini 没有返回内容:没有候选结果"},
  };
  for (const auto& c : cases) {
    auto r = gm::parse_response(gm_js(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.message(), c.message);
  }
  // A null error is treated as no error, and an empty candidate is enough for the reply to
  // succeed.
  EXPECT_TRUE(gm::parse_response(gm_js(R"({"error":null,"candidates":[{}]})")).ok());
}

TEST(GeminiResponse, ReadsTheFirstCandidate) {
  auto r = gm::parse_response(gm_js(R"({"responseId":"r1","modelVersion":"gemini-x",
      "candidates":[{"content":{"parts":[{"text":"think","thought":true},{"text":"","thoughtSignature":"lost"},
        {"text":"hi"},{"functionCall":{"name":"f","args":{"q":1}},"thoughtSignature":"SG"},
        {"function_call":{"id":"c2","name":"g"}},{"functionCall":null},{"inlineData":{}}]},"finishReason":"STOP"},
        {"content":{"parts":[{"text":"second"}]}}],
      "usageMetadata":{"promptTokenCount":10,"toolUsePromptTokenCount":5,"candidatesTokenCount":7,
        "thoughtsTokenCount":3,"cachedContentTokenCount":4}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, "r1");
  EXPECT_EQ(r->model, "gemini-x");
  // The upstream said STOP, but the reply contains calls, and that turns the reason into
  // ToolCalls.
  EXPECT_EQ(r->finish, ir::FinishReason::ToolCalls);
  // Input is 10 + 5 = 15, since tool-use prompt tokens count as input, and output is 7 + 3 = 10,
  // since thoughts count as output. The thoughts are then listed again on their own as 3, beside
  // the 4 cached tokens.
  EXPECT_EQ(r->usage, (ir::Usage{15, 10, 4, 3, 0}));
  // Four of seven parts remain: the empty text goes along with its signature, and the null call
  // and the inline data add nothing. The assertion also guards the indexing below.
  ASSERT_EQ(r->parts.size(), 4u);
  EXPECT_EQ(r->parts[0], (Part{Part::Thinking{"think", std::nullopt}}));
  EXPECT_EQ(r->parts[1], (Part{Part::Text{"hi"}}));
  const auto* call = r->parts[2].as<Part::ToolCall>();
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE(is_call_id(call->id));
  EXPECT_EQ(call->arguments, R"({"q":1})");
  EXPECT_EQ(call->signature, "SG");
  EXPECT_EQ(gm::recall_signature(call->id), "SG");
  EXPECT_EQ(r->parts[3], (Part{Part::ToolCall{"c2", "g", "{}", std::nullopt}}));

  auto plain = gm::parse_response(gm_js(
      R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}],"usage_metadata":{"promptTokenCount":2}})"));
  // A candidate without a finish reason counts as a normal stop when it holds no calls.
  EXPECT_EQ(plain->finish, ir::FinishReason::Stop);
  EXPECT_EQ(plain->usage, (ir::Usage{2, 0, 0, 0, 0}));
}

TEST(GeminiResponse, FinishReasonsBothWays) {
  using F = ir::FinishReason;
  // The call flag matters only for some words. It turns STOP and the unlisted LANGUAGE into
  // ToolCalls, but MAX_TOKENS and RECITATION keep their meaning, so a cut-off or blocked reply is
  // not mistaken for a complete call. Words are matched with their case: "stop" is Other.
  struct Case {
    const char* word;
    bool call;
    F want;
  } cases[] = {
      {"STOP", false, F::Stop},
      {"STOP", true, F::ToolCalls},
      {"MAX_TOKENS", true, F::Length},
      {"SAFETY", false, F::ContentFilter},
      {"RECITATION", true, F::ContentFilter},
      {"BLOCKLIST", false, F::ContentFilter},
      {"PROHIBITED_CONTENT", false, F::ContentFilter},
      {"SPII", false, F::ContentFilter},
      {"IMAGE_SAFETY", false, F::ContentFilter},
      {"MALFORMED_FUNCTION_CALL", false, F::Other},
      {"LANGUAGE", true, F::ToolCalls},
      {"stop", false, F::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gm::finish_reason_of(c.word, c.call), c.want) << c.word << c.call;
  // Writing loses detail: Stop, ToolCalls and StopSequence all become "STOP", so a reader has to
  // look at the parts to tell a call from a plain end.
  const std::pair<F, const char*> words[] = {
      {F::Stop, "STOP"},         {F::ToolCalls, "STOP"},       {F::StopSequence, "STOP"},
      {F::Length, "MAX_TOKENS"}, {F::ContentFilter, "SAFETY"}, {F::Other, "OTHER"}};
  for (const auto& [reason, word] : words) EXPECT_EQ(gm::finish_reason_word(reason), word);
}

TEST(GeminiResponse, WritesUsage) {
  // This reverses the sum made when reading: candidates are 10 - 3 = 7, while the total uses the
  // full output, 15 + 10 = 25. The cached count is zero and is left out.
  EXPECT_EQ(
      gm_w(gm::write_usage(ir::Usage{15, 10, 0, 3, 0})),
      R"({"promptTokenCount":15,"candidatesTokenCount":7,"totalTokenCount":25,"thoughtsTokenCount":3})");
  // More thoughts than output would give 2 - 5, so the difference stops at 0 instead of wrapping
  // around. The fifth value, 9, has no member in the result.
  EXPECT_EQ(
      gm_w(gm::write_usage(ir::Usage{1, 2, 4, 5, 9})),
      R"({"promptTokenCount":1,"candidatesTokenCount":0,"totalTokenCount":3,"cachedContentTokenCount":4,"thoughtsTokenCount":5})");
}

TEST(GeminiResponse, WritesTheReplyInWireOrder) {
  ir::Response resp;
  resp.id = "rid";
  // Empty thinking is written but empty text is not, and the thinking signature is left out. The
  // call ids "a" and "b" are dropped too, so a client sees only names, arguments and signatures;
  // the empty arguments of "g" become an empty object.
  resp.parts = {Part::Thinking{"", "unsent"},
                Part::Text{""},
                Part::Text{"hi"},
                Part::ToolCall{"a", "f", R"({"x":1})", "S"},
                Part::ToolCall{"b", "g", "", "T"},
                Part::Image{std::nullopt, "AA", std::nullopt}};
  resp.finish = ir::FinishReason::StopSequence;
  resp.usage = ir::Usage{15, 10, 0, 3, 0};
  EXPECT_EQ(
      gm_w(gm::build_response(resp, "client-model")),
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"","thought":true},{"text":"hi"},)"
      R"({"functionCall":{"name":"f","args":{"x":1}},"thoughtSignature":"S"},)"
      R"({"functionCall":{"name":"g","args":{}},"thoughtSignature":"T"}]},"finishReason":"STOP","index":0}],)"
      R"("usageMetadata":{"promptTokenCount":15,"candidatesTokenCount":7,"totalTokenCount":25,"thoughtsTokenCount":3},)"
      R"("modelVersion":"client-model","responseId":"rid"})");

  // An image cannot be written, which would leave the parts empty; one empty text is put in so
  // that the list still has an entry.
  ir::Response image_only;
  image_only.parts = {Part::Image{std::nullopt, "AA", std::nullopt}};
  image_only.finish = ir::FinishReason::Other;
  const json::value out = gm::build_response(image_only, "m");
  EXPECT_EQ(gm_w(out.at("candidates").at(0).at("content").at("parts")), R"([{"text":""}])");
  EXPECT_EQ(out.at("candidates").at(0).at("finishReason"), "OTHER");
  EXPECT_EQ(gm_w(out.at("usageMetadata")),
            R"({"promptTokenCount":0,"candidatesTokenCount":0,"totalTokenCount":0})");
  // The response was given no id, so one is generated: 22 lowercase letters or digits, without the
  // "call_" prefix used for calls.
  const std::string id(out.at("responseId").get_string());
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
}

TEST(GeminiModels, EntriesFollowTheAllowListAndTheKnownLimits) {
  const std::vector<std::string> names = {"gemini-pro", "gpt-4o", "gemini-flash"};
  // A limit of 0 means unknown, and its member is then left out: gemini-flash shows only an output
  // limit, and gpt-4o shows neither.
  const gm::LimitsLookup limits =
      [](std::string_view name) -> std::pair<std::uint32_t, std::uint32_t> {
    if (name == "gemini-pro") return {1000, 200};
    if (name == "gemini-flash") return {0, 64};
    return {0, 0};
  };
  // Patterns ignore case and accept a wildcard, so "GEMINI-*" admits both gemini names, in the
  // order of the input list.
  const std::vector<std::string> patterns = {"GEMINI-*"};
  EXPECT_EQ(
      gm_w(gm::collect_models(names, limits, patterns)),
      R"([{"name":"models/gemini-pro","displayName":"gemini-pro","supportedGenerationMethods":)"
      R"(["generateContent","streamGenerateContent"],"inputTokenLimit":1000,"outputTokenLimit":200},)"
      R"({"name":"models/gemini-flash","displayName":"gemini-flash","supportedGenerationMethods":)"
      R"(["generateContent","streamGenerateContent"],"outputTokenLimit":64}])");
  // An empty pattern list restricts nothing, so gpt-4o now appears as well.
  const json::array all = gm::collect_models(names, limits, {});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(
      gm_w(all[1]),
      R"({"name":"models/gpt-4o","displayName":"gpt-4o","supportedGenerationMethods":["generateContent","streamGenerateContent"]})");
}

// ---- Streams ----------------------------------------------------------------------------------

sse::SseEvent gm_ev(std::string data) {
  sse::SseEvent e;
  e.data = std::move(data);
  return e;
}

TEST(GeminiDecoder, StartsOnceAndIgnoresNoise) {
  gm::GeminiDecoder d;
  // The end marker, blank data and text that is not JSON yield no events and do not use up the
  // Start. The first chunk that parses triggers it, even when it is an array with nothing to read,
  // and the second such chunk yields nothing.
  EXPECT_TRUE(d.feed(gm_ev("[DONE]")).empty());
  EXPECT_TRUE(d.feed(gm_ev("  ")).empty());
  EXPECT_TRUE(d.feed(gm_ev("not json")).empty());
  EXPECT_EQ(d.feed(gm_ev("[1]")), (std::vector<ir::Event>{ir::Event::Start{"", "", std::nullopt}}));
  EXPECT_TRUE(d.feed(gm_ev("[1]")).empty());

  gm::GeminiDecoder e;
  EXPECT_EQ(
      e.feed(gm_ev(
          R"({"responseId":"r","modelVersion":"v","candidates":[{"content":{"parts":[{"text":"a"}]}}]})")),
      (std::vector<ir::Event>{ir::Event::Start{"r", "v", std::nullopt}, ir::Event::Text{"a"}}));
  // Id and model are taken from the first chunk, so "r2" causes no second Start. The empty text is
  // skipped, and a usage block with only zeros produces no Usage event.
  EXPECT_EQ(
      e.feed(gm_ev(
          R"({"responseId":"r2","candidates":[{"content":{"parts":[{"text":"b","thought":true},{"text":""}]}}],
                          "usageMetadata":{"promptTokenCount":0,"candidatesTokenCount":0}})")),
      (std::vector<ir::Event>{ir::Event::Thinking{"b"}}));
  EXPECT_TRUE(e.finish().empty());
}

TEST(GeminiDecoder, ErrorChunks) {
  // An error chunk yields the error alone, without a Start before it, even on a fresh decoder. A
  // code such as 200 that is no error status becomes 502, as does a missing one, so a failure is
  // not reported with a success status.
  struct Case {
    const char* data;
    std::uint16_t status;
    const char* message;
  } cases[] = {
      {R"({"error":{"code":429,"message":"quota"}})", 429, "quota"},
      {R"({"error":{"code":200,"message":"odd"}})", 502, "odd"},
      {R"({"error":{"message":"none"}})", 502, "none"},
      {R"({"error":{"code":65936}})", 400, "上游返回了错误"},
      {R"({"error":{"code":-429}})", 502, "上游返回了错误"},
      {R"({"error":"text"})", 502, "上游返回了错误"},
  };
  for (const auto& c : cases) {
    gm::GeminiDecoder d;
    EXPECT_EQ(d.feed(gm_ev(c.data)),
              (std::vector<ir::Event>{ir::Event::Error{c.status, c.message}}))
        << c.data;
  }
}

TEST(GeminiDecoder, CallsArriveWholeAndCountAcrossChunks) {
  gm::GeminiDecoder d;
  auto first = d.feed(
      gm_ev(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"a":1}}},
      {"functionCall":{"name":"g","id":"given"},"thoughtSignature":"SG"}]}}]})"));
  // One Start plus two events per call makes five. Gemini sends arguments whole, so each call is
  // followed at once by a single ToolArgs event, with "{}" when there are none.
  ASSERT_EQ(first.size(), 5u);
  const auto* c0 = first[1].as<ir::Event::ToolCall>();
  ASSERT_NE(c0, nullptr);
  EXPECT_EQ(c0->index, 0u);
  EXPECT_TRUE(is_call_id(c0->id));
  EXPECT_EQ(first[2], (ir::Event{ir::Event::ToolArgs{0, R"({"a":1})"}}));
  EXPECT_EQ(first[3], (ir::Event{ir::Event::ToolCall{1, "given", "g", "SG"}}));
  EXPECT_EQ(first[4], (ir::Event{ir::Event::ToolArgs{1, "{}"}}));
  EXPECT_EQ(gm::recall_signature("given"), "SG");

  auto last = d.feed(
      gm_ev(R"({"candidates":[{"content":{"parts":[{"function_call":{"name":"h","id":"h1"}}]},
      "finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,"thoughtsTokenCount":1}})"));
  // The index goes on from the first chunk, so this call is number 2; restarting at 0 would mix
  // its arguments with those of "f". Finish comes before Usage, and output is 2 + 1 = 3 with the
  // thoughts included.
  EXPECT_EQ(last, (std::vector<ir::Event>{ir::Event::ToolCall{2, "h1", "h", std::nullopt},
                                          ir::Event::ToolArgs{2, "{}"},
                                          ir::Event::Finish{ir::FinishReason::ToolCalls},
                                          ir::Event::Usage{ir::Usage{4, 3, 0, 1, 0}}}));

  gm::GeminiDecoder plain;
  EXPECT_EQ(
      plain.feed(gm_ev(
          R"({"candidates":[{"finishReason":"STOP"}],"usage_metadata":{"candidatesTokenCount":1}})")),
      (std::vector<ir::Event>{ir::Event::Start{"", "", std::nullopt},
                              ir::Event::Finish{ir::FinishReason::Stop},
                              ir::Event::Usage{ir::Usage{0, 1, 0, 0, 0}}}));
}

// Runs an event list through a fresh encoder and compares the chunks as text. The model name "m"
// given to the encoder is also built into the expected strings, so the two must change together.
class GeminiEncoderTest : public ::testing::Test {
 protected:
  // The compact data of every chunk, with the response id replaced by "ID".
  std::vector<std::string> run(std::vector<ir::Event> events) {
    gm::GeminiEncoder enc("m");
    std::vector<sse::SseOut> out;
    for (const auto& e : events) {
      auto f = enc.encode(e);
      out.insert(out.end(), f.begin(), f.end());
    }
    // Exactly one closing chunk is expected from finish(), whatever came before it, because that
    // chunk carries the finish reason and usage.
    auto f = enc.finish();
    EXPECT_EQ(f.size(), 1u);
    out.insert(out.end(), f.begin(), f.end());
    std::vector<std::string> chunks;
    for (auto& o : out) {
      EXPECT_EQ(o.event, std::nullopt);
      std::string data = o.data;
      // The encoder makes its own response id, which differs from run to run, so it is swapped for
      // a fixed text before comparing.
      const auto at = data.find(enc.response_id());
      if (at != std::string::npos) data.replace(at, enc.response_id().size(), "ID");
      chunks.push_back(std::move(data));
    }
    return chunks;
  }
  // A chunk in the middle of the stream has neither a finish reason nor usage; those belong to the
  // final one built by last().
  static std::string chunk(std::string_view parts) {
    return R"({"candidates":[{"content":{"role":"model","parts":)" + std::string(parts) +
           R"(},"index":0}],"modelVersion":"m","responseId":"ID"})";
  }
  static std::string last(std::string_view parts, std::string_view reason, std::string_view usage) {
    return R"({"candidates":[{"content":{"role":"model","parts":)" + std::string(parts) +
           R"(},"index":0,"finishReason":")" + std::string(reason) +
           R"("}],"modelVersion":"m","responseId":"ID","usageMetadata":)" + std::string(usage) +
           "}";
  }
  static constexpr const char* kZero =
      R"({"promptTokenCount":0,"candidatesTokenCount":0,"totalTokenCount":0})";
};

TEST_F(GeminiEncoderTest, CallsWaitForTheirWholeArguments) {
  // The fragments {"a": and 1} are collected until the text arrives, and only then is the call
  // sent, in its own chunk ahead of the text so that order is kept. Arguments for index 5, which
  // no call opened, are ignored. An unset signature is simply omitted.
  EXPECT_EQ(
      run({ir::Event::ToolCall{0, "id", "f", std::nullopt}, ir::Event::ToolArgs{0, R"({"a":)"},
           ir::Event::ToolArgs{0, "1}"}, ir::Event::ToolArgs{5, "x"}, ir::Event::Text{"hi"}}),
      (std::vector<std::string>{chunk(R"([{"functionCall":{"name":"f","args":{"a":1}}}])"),
                                chunk(R"([{"text":"hi"}])"), last("[]", "STOP", kZero)}));

  // Calls still waiting at the end travel together in the final chunk, in index order. The first
  // received no arguments and gets an empty object.
  EXPECT_EQ(
      run({ir::Event::ToolCall{0, "a", "f", "S"}, ir::Event::ToolCall{1, "b", "g", "T"},
           ir::Event::ToolArgs{1, "{}"}, ir::Event::Finish{ir::FinishReason::ToolCalls}}),
      (std::vector<std::string>{last(
          R"([{"functionCall":{"name":"f","args":{}},"thoughtSignature":"S"},{"functionCall":{"name":"g","args":{}},"thoughtSignature":"T"}])",
          "STOP", kZero)}));
}

TEST_F(GeminiEncoderTest, TextThinkingUsageAndFinish) {
  // Start, Signature and Error produce no chunk, but empty Text does, unlike in a whole reply.
  // Finish and Usage are held back for the closing chunk. The later finish reason wins, while the
  // output count keeps the earlier 5 over the later 3: candidates are 5 - 1 = 4 and the total is 9
  // + 5 = 14.
  EXPECT_EQ(
      run({ir::Event::Start{"x", "y", 3u}, ir::Event::Thinking{"t"}, ir::Event::Signature{"s"},
           ir::Event::Text{""}, ir::Event::Usage{ir::Usage{0, 5, 0, 0, 0}},
           ir::Event::Usage{ir::Usage{9, 3, 2, 1, 0}}, ir::Event::Finish{ir::FinishReason::Stop},
           ir::Event::Finish{ir::FinishReason::Length}, ir::Event::Error{500, "e"}}),
      (std::vector<std::string>{
          chunk(R"([{"text":"t","thought":true}])"), chunk(R"([{"text":""}])"),
          last(
              "[]", "MAX_TOKENS",
              R"({"promptTokenCount":9,"candidatesTokenCount":4,"totalTokenCount":14,"cachedContentTokenCount":2,"thoughtsTokenCount":1})")}));
  // Even a stream without events is closed properly, with STOP and zero counts.
  EXPECT_EQ(run({}), (std::vector<std::string>{last("[]", "STOP", kZero)}));
}

TEST(GeminiErrors, BodiesAndFrames) {
  // The HTTP status is kept as the code and also mapped to a status word: 529 shares UNAVAILABLE,
  // and 500 gives INTERNAL.
  EXPECT_EQ(gm_w(dialect::error_body(model::Kind::gemini, 529, "m")),
            R"({"error":{"code":529,"message":"m","status":"UNAVAILABLE"}})");
  EXPECT_EQ(gm_w(dialect::error_body(model::Kind::gemini, 500, "m")),
            R"({"error":{"code":500,"message":"m","status":"INTERNAL"}})");
  const auto frames = dialect::stream_error(model::Kind::gemini, 429, "m");
  ASSERT_EQ(frames.size(), 1u);
  // Gemini frames have no event name, so the bytes below begin directly with "data:" and end with
  // a blank line.
  EXPECT_EQ(frames[0].event, std::nullopt);
  EXPECT_EQ(
      std::string(*frames[0].to_bytes()),
      "data: {\"error\":{\"code\":429,\"message\":\"m\",\"status\":\"RESOURCE_EXHAUSTED\"}}\n\n");
  // The error frame decodes back as the same error.
  gm::GeminiDecoder d;
  EXPECT_EQ(d.feed(gm_ev(frames[0].data)), (std::vector<ir::Event>{ir::Event::Error{429, "m"}}));
}

}  // namespace
