// A same-dialect reply read only for its usage and error members must be judged exactly as its
// whole document is: the same success or failure, the same usage or failure message, the same
// error verdict.
#include "chat_support.hpp"
#include "common/json.hpp"
#include "dialect/codecs.hpp"
#include "gateway/upstream.hpp"
#include "ir/ir.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

namespace reply_scan_test {

using model::Kind;

struct Reply {
  Kind kind;
  const char* text;
  bool scanned;  // false: the whole document is needed (scan_reply gives none)
};

// Replies as providers send them, and the texts that could mislead a reader that looks only at
// the top level: member names inside strings and deeper objects, escapes, numbers in exponent
// form, repeated members, missing or null usage, error documents and errors beside an answer.
const std::vector<Reply>& replies() {
  static const std::vector<Reply> all = {
      // OpenAI chat completions.
      {Kind::openai_chat,
       R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17,"prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":2}}})",
       true},
      {Kind::openai_chat,
       R"({"choices":[{"message":{"content":"\"usage\":{\"prompt_tokens\":99}","usage":{"prompt_tokens":7}}}],"usage":{"prompt_tokens":1.2e1,"completion_tokens":5E0}})",
       true},
      {Kind::openai_chat, R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})",
       true},
      {Kind::openai_chat, R"({"choices":[{"message":{"content":"no usage"}}]})", true},
      {Kind::openai_chat, R"({"error":{"message":"rate limited","type":"x"}})", true},
      {Kind::openai_chat,
       R"({"error":null,"choices":[{"message":{"content":"ok"}}],"usage":{"prompt_tokens":2,"completion_tokens":2}})",
       true},
      {Kind::openai_chat,
       R"({"\u0075sage":{"prompt_tokens":8,"completion_tokens":1},"choices":[1]})", true},
      // OpenAI responses.
      {Kind::openai_responses,
       R"({"id":"resp_1","object":"response","status":"completed","model":"m","output":[{"type":"reasoning","summary":[{"type":"summary_text","text":"hm"}]},{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hi","annotations":[]}]}],"usage":{"input_tokens":20,"input_tokens_details":{"cached_tokens":8},"output_tokens":6,"output_tokens_details":{"reasoning_tokens":3},"total_tokens":26}})",
       true},
      {Kind::openai_responses,
       R"({"status":"failed","output":[],"usage":{"input_tokens":3,"output_tokens":0}})", true},
      {Kind::openai_responses,
       R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[{"type":"function_call","name":"f","arguments":"{}","call_id":"c"}],"usage":{"input_tokens":4e0,"output_tokens":2}})",
       true},
      {Kind::openai_responses,
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"status failed","usage":{"input_tokens":9}}]}],"metadata":{"status":"failed","error":{"message":"no"}},"usage":{"input_tokens":5,"output_tokens":5}})",
       true},
      {Kind::openai_responses, R"({"error":{"message":"bad \"key\"","code":"x"}})", true},
      {Kind::openai_responses,
       R"({"error":{"message":"beside"},"output":[{"type":"message"}],"usage":{"input_tokens":1,"output_tokens":1}})",
       true},
      {Kind::openai_responses,
       R"({"status":"completed","output":[{"type":"message","content":[{"text":"x"}]}],"usage":null})",
       true},
      // Anthropic messages.
      {Kind::anthropic,
       R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"Hi"},{"type":"tool_use","id":"tu","name":"f","input":{"usage":{"input_tokens":50}}}],"stop_reason":"tool_use","usage":{"input_tokens":10,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":7}})",
       true},
      {Kind::anthropic,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", true},
      {Kind::anthropic, R"({"type":"error"})", true},
      {Kind::anthropic,
       R"({"type":"message","content":[{"type":"text","text":"{\"type\":\"error\"}"}],"usage":"many"})",
       true},
      {Kind::anthropic,
       R"({"type":"message","content":[{"type":"text","text":"x"}],"usage":{"input_tokens":1.5e1,"output_tokens":2}})",
       true},
      {Kind::anthropic,
       R"({"type":"message","error":{"message":"beside"},"content":[],"usage":{"input_tokens":1,"output_tokens":1}})",
       true},
      {Kind::anthropic,
       R"({"usage":{"input_tokens":1},"type":"message","content":[],"usage":{"input_tokens":4,"output_tokens":3}})",
       true},
      // Gemini generateContent.
      {Kind::gemini,
       R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hi"},{"text":"think","thought":true}]},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":11,"candidatesTokenCount":4,"totalTokenCount":20,"thoughtsTokenCount":5,"cachedContentTokenCount":2,"toolUsePromptTokenCount":1},"modelVersion":"m","responseId":"r"})",
       true},
      {Kind::gemini,
       R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}],"usage_metadata":{"prompt_token_count":3,"promptTokenCount":3,"candidatesTokenCount":1}})",
       true},
      {Kind::gemini,
       R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}],"usageMetadata":null,"usage_metadata":{"promptTokenCount":3,"candidatesTokenCount":2}})",
       true},
      {Kind::gemini,
       R"({"candidates":[],"promptFeedback":{"blockReason":"SAFETY"},"usageMetadata":{"promptTokenCount":3}})",
       true},
      {Kind::gemini, R"({"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})",
       true},
      {Kind::gemini,
       R"({"error":null,"candidates":[{"content":{"parts":[{"text":"usageMetadata"}]}}],"usageMetadata":{"promptTokenCount":1e1,"candidatesTokenCount":2}})",
       true},
      {Kind::gemini,
       R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"usageMetadata":{"promptTokenCount":70}}]})",
       true},
      // A function call is read whole: reading it keeps its thought signature for later requests.
      {Kind::gemini,
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{}},"thoughtSignature":"c2ln"}]}}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":1}})",
       false},
      {Kind::gemini,
       R"({"candidates":[{"content":{"parts":[{"function\u005fcall":{"name":"f"}}]}}]})", false},
      // Not a JSON object: parsed whole (and refused there) by the caller.
      {Kind::openai_chat, R"([{"usage":{"prompt_tokens":1}}])", false},
      {Kind::anthropic, "not json", false},
      {Kind::gemini, "", false},
  };
  return all;
}

TEST(ReplyScan, JudgesEveryDialectsReplyAsTheWholeDocumentDoes) {
  for (const auto& r : replies()) {
    // Every reply, read as every dialect: the members of the other dialects must not confuse it.
    for (Kind kind : {Kind::openai_chat, Kind::openai_responses, Kind::anthropic, Kind::gemini}) {
      SCOPED_TRACE(std::string(model::name_of(kind)) + ": " + r.text);
      auto outline = dialect::scan_reply(kind, r.text);
      if (kind == r.kind) {
        ASSERT_EQ(outline.has_value(), r.scanned);
      }
      auto doc = ir::parse_json(r.text);
      if (!outline) {
        // Parsing gives no object, or the text holds a member only the whole document reads right.
        if (doc && doc->is_object()) {
          EXPECT_EQ(kind, Kind::gemini);
        }
        continue;
      }
      ASSERT_TRUE(doc && doc->is_object());
      const boost::json::value scanned(std::move(*outline));
      const auto mine = dialect::parse_response(kind, scanned);
      const auto theirs = dialect::parse_response(kind, *doc);
      ASSERT_EQ(mine.ok(), theirs.ok()) << boost::json::serialize(scanned);
      if (mine.ok()) {
        const auto& a = mine.value().usage;
        const auto& b = theirs.value().usage;
        EXPECT_EQ(a.input, b.input);
        EXPECT_EQ(a.output, b.output);
        EXPECT_EQ(a.cached, b.cached);
        EXPECT_EQ(a.reasoning, b.reasoning);
        EXPECT_EQ(a.cache_write, b.cache_write);
      } else {
        // The failure's sentence is what the user reads, whichever reader gave it.
        EXPECT_EQ(mine.message(), theirs.message());
        EXPECT_EQ(mine.error().status, theirs.error().status);
      }
      EXPECT_EQ(gateway::upstream::error_document(kind, scanned),
                gateway::upstream::error_document(kind, *doc));
    }
  }
}

// Through the gateway: a same-dialect reply passes unchanged and its record holds what the whole
// document says; without usage, the counts are estimated; an error inside a success is a failure.
TEST(ReplyScan, SameDialectRepliesAreRecordedAsTheirDocumentsSay) {
  using namespace chattest;
  Gateway gw;
  std::size_t n = 0;
  for (Kind kind : {Kind::openai_chat, Kind::openai_responses, Kind::anthropic, Kind::gemini}) {
    for (const ir::Usage& usage : {ir::Usage{120, 45, 30, 7, 5}, ir::Usage{}}) {
      SCOPED_TRACE(std::string(model::name_of(kind)) + " " + std::to_string(usage.input));
      const std::string reply = whole_reply(kind, text_response("Hello there", usage));
      fake::Server up([&](const fake::Seen&) { return json_reply(200, reply); });
      gw.configure({provider("p1", "P1", kind, up)}, {route("test-model", {{"p1", "m"}})});
      auto r = gw.post(kind, "test-model", client_body(kind, hello_request(), "test-model"));
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.body, reply);
      auto rec = gw.sink->wait(n++);
      const auto expected = dialect::parse_response(kind, *ir::parse_json(reply)).value().usage;
      const bool counted = expected.input != 0 || expected.output != 0;
      EXPECT_EQ(rec.estimated, !counted);
      if (counted) {
        EXPECT_EQ(rec.input, expected.input);
        EXPECT_EQ(rec.output, expected.output);
        EXPECT_EQ(rec.cached, expected.cached);
        EXPECT_EQ(rec.reasoning, expected.reasoning);
        EXPECT_EQ(rec.cache_write, expected.cache_write);
      } else {
        EXPECT_GT(rec.input, 0u);
        EXPECT_GT(rec.output, 0u);
      }
    }
  }
  const std::pair<Kind, const char*> errors[] = {
      {Kind::openai_chat, R"({"error":{"message":"chat broke"}})"},
      {Kind::openai_responses, R"({"error":{"message":"responses broke"}})"},
      {Kind::anthropic,
       R"({"type":"error","error":{"type":"api_error","message":"anthropic broke"}})"},
      {Kind::gemini, R"({"error":{"code":500,"message":"gemini broke"}})"},
  };
  for (const auto& [kind, body] : errors) {
    SCOPED_TRACE(body);
    fake::Server up([body = body](const fake::Seen&) { return json_reply(200, body); });
    gw.configure({provider("p1", "P1", kind, up)}, {route("test-model", {{"p1", "m"}})});
    auto r = gw.post(kind, "test-model", client_body(kind, hello_request(), "test-model"));
    EXPECT_EQ(r.status, 502);
    auto rec = gw.sink->wait(n++);
    EXPECT_EQ(rec.status, 502);
    EXPECT_NE(rec.error.find("broke"), std::string::npos) << rec.error;
  }
}

}  // namespace reply_scan_test
