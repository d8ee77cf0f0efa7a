// The embeddings relay through the real gateway.

#include "chat_support.hpp"

namespace {

using namespace chattest;
using K = model::Kind;

// The model is named only in the body, so each test controls exactly what the gateway reads.
testing_http::Reply embed(Gateway& gw, const std::string& body) {
  testing_http::Client c(gw.port());
  return c.post("/v1/embeddings", body, {{"authorization", "Bearer " + kLocalKey}});
}

TEST(Embeddings, RelaysToTheFirstOpenAiProvider) {
  Gateway gw;
  const std::string reply =
      R"({"object":"list","data":[{"embedding":[0.5]}],"usage":{"prompt_tokens":12,"total_tokens":12}})";
  // The handler holds a reference to the reply text, which is declared before the server and so
  // outlives it.
  fake::Server oa([&](const fake::Seen&) {
    auto r = json_reply(201, reply);
    return r;
  });
  fake::Server an([](const fake::Seen&) { return json_reply(500, error_json("never")); });
  // A responses provider counts as OpenAI-compatible here, although its chat dialect differs from
  // openai_chat.
  auto p = provider("p1", "P1", K::openai_responses, oa);
  model::ModelCfg m;
  m.id = "emb-up";
  m.rate = 1.5;
  p.models.push_back(m);
  p.body_set = R"({"encoding_format":"float"})";
  // The Anthropic provider is first in the route, so the relay has to pass over it; the single
  // attempt recorded below shows that skipping it does not count as one.
  gw.configure({provider("pa", "A", K::anthropic, an), p},
               {route("emb", {{"pa", "emb-up"}, {"p1", "emb-up"}})});

  // The spaces around the name are deliberate: " emb " still has to find the route "emb".
  auto r = embed(gw, R"({"model":" emb ","input":"hello"})");
  // The provider answered 201, yet the client gets 200 with the body unchanged.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, reply);
  EXPECT_TRUE(an.requests().empty());
  ASSERT_EQ(oa.requests().size(), 1u);
  const auto seen = oa.requests()[0];
  EXPECT_EQ(seen.target, "/embeddings");
  EXPECT_EQ(seen.body, R"({"model":"emb-up","input":"hello","encoding_format":"float"})");
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-test-0001");
  auto rec = gw.sink->wait();
  EXPECT_EQ(rec.note, "embeddings");
  EXPECT_EQ(rec.input, 12u);
  EXPECT_EQ(rec.output, 0u);
  // 12 input tokens at the model's rate of 1.5 make 18.
  EXPECT_EQ(rec.charged, 18u);
  EXPECT_FALSE(rec.estimated);
  EXPECT_FALSE(rec.stream);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.attempts, 1u);
}

TEST(Embeddings, UsageOrEstimate) {
  Gateway gw;
  // The handler reads this variable anew at each request, so the loop sets it before posting and
  // changes it only after the reply is back.
  std::string reply;
  fake::Server up([&](const fake::Seen&) { return json_reply(200, reply); });
  gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("e", {{"p1", "x"}})});
  // 40 ASCII and 2 other characters in the compact request text: 10 + 2.
  const std::string body = R"({"model":"e","input":"你好aaaaaaaaaaaaaaaa"})";
  struct Case {
    std::string reply;
    std::uint64_t input;
  };
  // A missing prompt_tokens falls back to total_tokens, giving 7. A null or negative one does not:
  // the input is then estimated as one token per four ASCII characters plus one for each other
  // character, 40 / 4 + 2 = 12. Replies with no usage, or that are not JSON, are estimated the
  // same way.
  const Case cases[] = {
      {R"({"usage":{"total_tokens":7}})", 7},
      {R"({"usage":{"prompt_tokens":null,"total_tokens":7}})", 12},
      {R"({"usage":{"prompt_tokens":-1}})", 12},
      {R"({"data":[]})", 12},
      {"not json", 12},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    reply = c.reply;
    auto r = embed(gw, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply);
    // Every request leaves one record, in order, so the nth record belongs to the nth case.
    EXPECT_EQ(gw.sink->wait(n++).input, c.input) << c.reply;
  }
}

TEST(Embeddings, Failures) {
  Gateway gw;
  fake::Server denied([](const fake::Seen&) { return json_reply(401, error_json("bad key")); });
  fake::Server an([](const fake::Seen&) { return json_reply(200, "{}"); });
  gw.configure(
      {provider("p1", "P1", K::openai_chat, denied), provider("pa", "A", K::anthropic, an)},
      {route("e", {{"p1", "x"}}), route("only-anthropic", {{"pa", "x"}})});

  auto r = embed(gw, R"({"model":"e","input":"x"})");
  // The provider's 401 concerns its own key and not the client's, so the client sees 502 with the
  // provider's name before the message, while the trace keeps the 401.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(error_message(r.body), "P1: bad key");
  auto rec = gw.sink->wait(0);
  ASSERT_EQ(rec.trace.size(), 1u);
  EXPECT_EQ(rec.trace[0].status, 401);
  EXPECT_EQ(rec.status, 502);
  // The rejected key also puts the provider on cooldown. The requests below do not depend on p1,
  // so this does not affect them.
  EXPECT_TRUE(gw.shared->health().cooldown_left("p1", 0).has_value());

  r = embed(gw, R"({"model":"only-anthropic","input":"x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_message(r.body), "这个模型没有 OpenAI 兼容类型的服务商,无法做 embeddings");

  r = embed(gw, R"({"model":"nothing","input":"x"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_message(r.body), "没有配置模型 nothing");

  r = embed(gw, R"({"input":"x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_message(r.body), "请求里没有 model 字段");
  r = embed(gw, "{oops");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_message(r.body), "请求体不是合法的 JSON");
  // The three are the 502, the route without a compatible provider and the unknown model; the
  // missing model field and the malformed body add none.
  EXPECT_EQ(gw.sink->count(), 3u);  // the entry's own refusals are not recorded
}

}  // namespace
