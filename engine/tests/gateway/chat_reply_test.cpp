// Whole (non-streamed) replies: pass-through bytes, unparsable bodies, token counts and charges,
// thinking split out of converted replies, masking on the way out and back, and the record line.

#include "chat_support.hpp"

#include <fmt/format.h>

namespace {

using namespace chattest;
using K = model::Kind;

// Runs a gateway in front of fake upstream servers and checks both ends of an exchange: the reply
// the client gets and the entry left in the record sink. A test starts one or more fake::Server
// objects with a handler, ties them to a route with configure, posts a client body and then waits
// for the record. Records are numbered in the order of the posts to one Gateway, so the index
// given to wait has to advance with each further post. Most upstream replies here are whole, with
// a few streams where errors or cut tags need them.
std::string hello_body(K k = K::openai_chat, const std::string& m = "test-model") {
  return client_body(k, hello_request(), m);
}

// The same two providers serve both halves. An OpenAI client can be handed p1's bytes unread,
// while an Anthropic client needs a conversion, which fails on plain words and moves the request
// on to p2.
TEST(ChatReply, NonJsonSuccessIsPassedRawOnlyWithinOneDialect) {
  Gateway gw;
  fake::Server odd([](const fake::Seen&) {
    fake::Reply r;
    r.headers.emplace_back("content-type", "text/plain");
    r.body = "plain words, not JSON";
    return r;
  });
  fake::Server good([](const fake::Seen&) {
    return json_reply(200, whole_reply(K::openai_chat, text_response("converted")));
  });
  gw.configure(
      {provider("p1", "P1", K::openai_chat, odd), provider("p2", "P2", K::openai_chat, good)},
      {route("test-model", {{"p1", "m"}, {"p2", "m"}})});

  auto same = gw.post(K::openai_chat, "test-model", hello_body());
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, "plain words, not JSON");
  // The body is passed through but the upstream's text/plain is not: the client still sees the
  // JSON content type.
  EXPECT_EQ(same.header("content-type"), "application/json");
  auto rec = gw.sink->wait(0);
  EXPECT_TRUE(rec.estimated);
  // The figure fits four characters to a token, rounded up: 21 / 4 = 5.25 gives 6. "Hello" in the
  // charges test below fits as well, 5 / 4 giving 2.
  EXPECT_EQ(rec.output, 6u);  // 21 ASCII characters

  auto cross = gw.post(K::anthropic, "test-model", hello_body(K::anthropic));
  EXPECT_EQ(cross.status, 200);
  EXPECT_EQ(read_whole(K::anthropic, cross.body).text, "converted");
  rec = gw.sink->wait(1);
  ASSERT_EQ(rec.trace.size(), 2u);
  // The gateway's own verdict on the attempt, since the same answer from the same server counted
  // as a 200 above.
  EXPECT_EQ(rec.trace[0].status, 502);
  EXPECT_EQ(rec.trace[0].error, "上游返回的内容无法解析");
}

// p1 fails with 503 after the request was translated for it. p2 speaks the client's dialect and
// must get the original text, not a re-serialized copy or anything left from the first
// translation.
TEST(ChatReply, SameDialectSendsTheClientsOwnBytes) {
  Gateway gw;
  fake::Server down([](const fake::Seen&) { return json_reply(503, error_json("down")); });
  fake::Server up([](const fake::Seen&) {
    return json_reply(200, whole_reply(K::anthropic, text_response("ok")));
  });
  // The upstream model has the same name as the client's model, so the body needs no rename and
  // can stay equal byte for byte.
  gw.configure({provider("p1", "P1", K::openai_chat, down), provider("p2", "P2", K::anthropic, up)},
               {route("test-model", {{"p1", "test-model"}, {"p2", "test-model"}})});
  // Spacing and member order the gateway would never write itself.
  const std::string body =
      R"({ "max_tokens": 50,  "model": "test-model", "messages": [ {"role":"user","content":"hi"} ] })";
  auto r = gw.post(K::anthropic, "test-model", body);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(up.requests()[0].body, body);
  // The first attempt was translated; the note stays empty because the reply was passed through.
  auto rec = gw.sink->wait();
  EXPECT_EQ(rec.attempts, 2u);
}

TEST(ChatReply, TokenCountsAndCharges) {
  Gateway gw;
  struct Case {
    // The charge is (input + output) * rate. With 100 in, 40 out and rate 1.5 it is 210: the 7 and
    // 3 in the further counts are recorded but add nothing.
    ir::Usage usage;
    double rate;
    std::uint64_t input, output, charged;
    bool estimated;
  };
  const Case cases[] = {
      {{3, 2, 0, 0, 0}, 0.5, 3, 2, 3, false},  // 2.5 rounds away from zero
      {{100, 40, 7, 3, 0}, 1.5, 100, 40, 210, false},
      {{100, 40, 0, 0, 0}, -1.0, 100, 40, 140, false},  // a negative rate counts as 1
      {{12, 0, 0, 0, 0}, 1.0, 12, 0, 12, false},        // one count reported: no estimate
      {{0, 0, 0, 0, 0}, 1.0, 0, 2, 0, true},            // "Hello" estimated; input from the request
  };
  // The sink keeps its records across configure calls, so the index runs on over all cases.
  std::size_t n = 0;
  for (const auto& c : cases) {
    fake::Server up([&](const fake::Seen&) {
      return json_reply(200, whole_reply(K::openai_chat, text_response("Hello", c.usage)));
    });
    auto p = provider("p1", "P1", K::openai_chat, up);
    model::ModelCfg m;
    // The rate hangs on the model entry, whose id has to equal the upstream model named in the
    // route.
    m.id = "m";
    m.rate = c.rate;
    p.models.push_back(m);
    gw.configure({p}, {route("test-model", {{"p1", "m"}})});
    auto r = gw.post(K::openai_chat, "test-model", hello_body());
    ASSERT_EQ(r.status, 200);
    auto rec = gw.sink->wait(n++);
    SCOPED_TRACE(rec.serialize());
    EXPECT_EQ(rec.output, c.output);
    EXPECT_EQ(rec.estimated, c.estimated);
    // The input estimate depends on the request text, so the zeros for input and charged in that
    // table row are not compared. With rate 1 the charge must simply equal the sum of the two
    // estimated counts.
    if (c.estimated) {
      EXPECT_GT(rec.input, 0u);
      EXPECT_EQ(rec.charged, rec.input + rec.output);
    } else {
      EXPECT_EQ(rec.input, c.input);
      EXPECT_EQ(rec.charged, c.charged);
      EXPECT_EQ(rec.cached, c.usage.cached);
      EXPECT_EQ(rec.reasoning, c.usage.reasoning);
      EXPECT_EQ(rec.cache_write, c.usage.cache_write);
    }
    // A whole reply has no separate first chunk, so both times in the record are the same number.
    EXPECT_EQ(rec.latency_ms, rec.ttfb_ms);
  }
}

// The message is 500 characters long. The client gets it in full, while the record's error stops
// after 300 characters and the one in the trace after 160, each followed by an ellipsis.
TEST(ChatReply, LongErrorsAreCutOnlyInTheRecord) {
  Gateway gw;
  std::string message;
  for (int i = 0; i < 50; ++i) message += "0123456789";
  json::object err{{"type", "invalid_request_error"}, {"message", message}};
  json::object doc{{"type", "error"}, {"error", err}};
  fake::Server up([&](const fake::Seen&) {
    // The error is the first event of the stream, before any content, so the gateway can still
    // answer with status 400 instead of starting a stream of its own.
    fake::Reply r = sse_reply("event: error\ndata: " + json::serialize(doc) + "\n\n");
    return r;
  });
  gw.configure({provider("p1", "P1", K::anthropic, up)}, {route("test-model", {{"p1", "m"}})});
  auto body = json::parse(hello_body());
  body.as_object()["stream"] = true;
  auto r = gw.post(K::openai_chat, "test-model", common::json::write(body), true);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_message(r.body), "P1: " + message);
  auto rec = gw.sink->wait();
  // The provider prefix counts towards the limit: "P1: " takes 4 of the 300 characters and leaves
  // 296 for the message. The trace entry has no prefix, so its 160 are all message.
  EXPECT_EQ(rec.error, ("P1: " + message).substr(0, 300) + "…");
  ASSERT_EQ(rec.trace.size(), 1u);
  EXPECT_EQ(rec.trace[0].error, message.substr(0, 160) + "…");
}

TEST(ChatReply, ThinkingTagsBecomeReasoningInConvertedReplies) {
  Gateway gw;
  fake::Server up([](const fake::Seen&) {
    return json_reply(200, whole_reply(K::openai_chat, text_response("<think>plan</think>answer")));
  });
  auto p = provider("p1", "P1", K::openai_chat, up);
  // With split, the tagged passage moves into the client dialect's thinking field. With strip,
  // used for the stream below, it is dropped and only the answer remains.
  p.think = model::Think::split;
  gw.configure({p}, {route("test-model", {{"p1", "m"}})});
  auto r = gw.post(K::anthropic, "test-model", hello_body(K::anthropic));
  ASSERT_EQ(r.status, 200);
  auto seen = read_whole(K::anthropic, r.body);
  EXPECT_EQ(seen.thinking, "plan");
  EXPECT_EQ(seen.text, "answer");

  // Streamed, the tags may be cut anywhere between chunks.
  fake::Server streamed([](const fake::Seen&) {
    return sse_reply(
        stream_reply(K::openai_chat, {ir::Event::Text{"<thi"}, ir::Event::Text{"nk>plan</th"},
                                      ir::Event::Text{"ink>answer"}, ir::Event::Finish{}}));
  });
  auto ps = provider("p2", "P2", K::openai_chat, streamed);
  ps.think = model::Think::strip;
  gw.configure({ps}, {route("test-model", {{"p2", "m"}})});
  auto body = json::parse(hello_body(K::anthropic));
  body.as_object()["stream"] = true;
  auto s = gw.post(K::anthropic, "test-model", common::json::write(body), true);
  auto sseen = read_stream(K::anthropic, s.body);
  EXPECT_EQ(sseen.text, "answer");
  EXPECT_EQ(sseen.thinking, "");
}

TEST(ChatReply, MaskingBlocksOrRestores) {
  Gateway gw;
  // The upstream repeats what it was sent, so its reply contains whatever stood in for the masked
  // word. That lets one request test both masking on the way out and restoring on the way back.
  fake::Server echo([](const fake::Seen& seen) {
    auto doc = json::parse(seen.body);
    std::string said(doc.at_pointer("/messages/0/content").as_string());
    return json_reply(200, whole_reply(K::openai_chat, text_response("you said: " + said)));
  });
  gw.configure({provider("p1", "P1", K::openai_chat, echo)}, {route("test-model", {{"p1", "m"}})});
  auto policies = std::make_shared<model::Policies>();
  policies->mask.custom = model::MaskMode::mask;
  policies->mask.words = {"zebra-secret"};
  gw.settings([&](gateway::GatewaySettings& s) { s.policies = policies; });

  ir::Request req = hello_request();
  req.messages[0].parts[0] = ir::Part::Text{"my word is zebra-secret"};
  auto r = gw.post(K::openai_chat, "test-model", client_body(K::openai_chat, req, "test-model"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(echo.requests().at(0).body.find("zebra-secret"), std::string::npos);
  EXPECT_EQ(read_whole(K::openai_chat, r.body).text, "you said: my word is zebra-secret");
  auto rec = gw.sink->wait(0);
  EXPECT_FALSE(rec.masked.empty());

  // A copy keeps the word list and changes only the mode, leaving the policies object already
  // handed to the gateway as it was.
  auto blocking = std::make_shared<model::Policies>(*policies);
  blocking->mask.custom = model::MaskMode::block;
  gw.settings([&](gateway::GatewaySettings& s) { s.policies = blocking; });
  auto b = gw.post(K::openai_chat, "test-model", client_body(K::openai_chat, req, "test-model"));
  EXPECT_EQ(b.status, 400);
  // rfind with position 0 is a prefix test, so the rest of the message may vary.
  EXPECT_EQ(error_message(b.body).rfind("请求里含有敏感内容(", 0), 0u) << b.body;
  // Still the single request from the masking half: a blocked request ends before any provider is
  // tried, hence zero attempts and an empty trace, but it is recorded all the same.
  EXPECT_EQ(echo.requests().size(), 1u);
  rec = gw.sink->wait(1);
  EXPECT_EQ(rec.status, 400);
  EXPECT_EQ(rec.attempts, 0u);
  EXPECT_TRUE(rec.trace.empty());
}

TEST(ChatReply, RecordLineKeepsTheKeyOrder) {
  Gateway gw;
  fake::Server up([](const fake::Seen&) {
    return json_reply(200, whole_reply(K::openai_chat, text_response("x", {5, 1, 0, 0, 0})));
  });
  gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("test-model", {{"p1", "m"}})});
  const std::string key = "qv-" + std::string(40, 'b');
  gw.shared->set_keys({gateway::KeyAuth{"k9", "Mine", key, {}, 0, true}});
  auto r =
      gw.post(K::openai_chat, "test-model", hello_body(), false, {{"user-agent", "curl/8.0"}}, key);
  ASSERT_EQ(r.status, 200);
  auto line = gw.sink->wait().serialize();
  std::vector<std::string> keys;
  const auto doc = json::parse(line);
  // boost::json objects iterate in insertion order and the parser inserts in text order, so this
  // yields the keys as they stand in the line. A field that is added, lost or moved fails the
  // comparison.
  for (const auto& m : doc.as_object()) keys.emplace_back(m.key());
  const std::vector<std::string> expected{
      "ts",         "id",          "client",        "tool",
      "model",      "provider_id", "provider_name", "upstream_model",
      "status",     "stream",      "input",         "output",
      "cached",     "reasoning",   "charged",       "estimated",
      "latency_ms", "ttfb_ms",     "attempts",      "error",
      "note",       "key",         "key_id",        "trace"};
  EXPECT_EQ(keys, expected) << line;
}

}  // namespace
