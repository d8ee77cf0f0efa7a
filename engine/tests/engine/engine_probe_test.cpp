/*
 * Checks the engine's connection probes against a scripted chat provider: test_provider, which
 * tries a provider record with its keys, and self_test, which goes through the running gateway
 * with a configured model. Both fixtures install provider_reply as the usual handler, so the
 * spelling of a key decides whether it is refused. A probe that was sent and went badly is still a
 * successful Result, holding a verdict with ok false; an error Result means the probe could not
 * begin. ProbeTest starts its engine in SetUp, SelfTest in start_with, since its configuration
 * differs from test to test.
 */
#include "net_support.hpp"

#include <algorithm>

namespace engine_test {
namespace {

using namespace std::chrono;

// Doubled braces are literal ones for fmt. The text goes in unescaped, so it must hold no quotes,
// backslashes or line breaks, or the reply is no longer valid JSON.
std::string chat_reply(std::string_view text) {
  return fmt::format(R"({{"id":"c1","object":"chat.completion","model":"m","choices":[{{"index":0,)"
                     R"("message":{{"role":"assistant","content":"{}"}},"finish_reason":"stop"}}],)"
                     R"("usage":{{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}}}})",
                     text);
}

// Answers like a chat provider: keys starting "bad" are refused, others get "ok" (or `text`).
fake::Reply provider_reply(const fake::Seen& seen, std::string_view text = "ok") {
  if (seen.header("authorization").starts_with("Bearer bad"))
    return json_reply(401, R"({"error":{"message":"invalid api key"}})");
  return json_reply(200, chat_reply(text));
}

struct ProbeTest : EngineFixture {
  Scripted upstream;

  void SetUp() override {
    write_config(dir.path(), config_with(false));
    auto o = options();
    // Well above the delays scripted below (150 ms, and 10 s for the gate), so that a reply held
    // back on purpose is not taken for a dead provider.
    o.timeouts.probe = 20s;
    start(std::move(o));
    upstream.handle([](const fake::Seen& s) { return provider_reply(s); });
  }

  model::Provider provider(std::vector<std::string> keys,
                           std::vector<std::string> models = {"m1"}) {
    model::Provider p;
    p.name = "P";
    p.kind = model::Kind::openai_chat;
    p.base_url = upstream.base() + "/v1";
    p.api_keys = std::move(keys);
    for (auto& id : models) {
      model::ModelCfg m;
      m.id = id;
      p.models.push_back(m);
    }
    return p;
  }

  common::Result<engine::config::TestResult> test(model::Provider p) {
    return outcome(eng->test_provider(std::move(p)));
  }
};

TEST_F(ProbeTest, RefusesWithoutModelsOrKeysBeforeSending) {
  // Models and keys are both missing here, and the message names the models: they are checked
  // first.
  auto none = test(provider({}, {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.message(), "请先填写至少一个模型");
  auto p = provider({" "});
  p.kind = model::Kind::anthropic;
  auto keyless = test(p);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.message(), "请先填写 API Key");
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(ProbeTest, OneKeyGivesTheProbesOwnVerdict) {
  // The reply is quoted up to 40 characters. Of these 50, the quote keeps the 25 a's and 15 b's,
  // then an ellipsis.
  const std::string fifty = std::string(25, 'a') + std::string(25, 'b');
  upstream.handle([&](const fake::Seen& s) { return provider_reply(s, fifty); });
  auto got = test(provider({"sk-only"}, {"first", "second"}));
  ASSERT_TRUE(got) << got.message();
  EXPECT_TRUE(got->ok);
  // A single key gets no list of its own: its verdict is the whole result.
  EXPECT_TRUE(got->keys.empty());
  EXPECT_EQ(got->message, "连接正常,模型回复:" + fifty.substr(0, 40) + "…");

  const auto seen = upstream.requests();
  // Two models were given, yet one request goes out, for the first of them.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-only");
  auto body = ir::parse_json(seen[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("model"), "first");
  EXPECT_EQ(body->at("max_tokens"), 16);
  EXPECT_EQ(body->at("messages").at(0).at("content"), "Reply with the single word: ok");
}

TEST_F(ProbeTest, VerdictsOfOneProbe) {
  struct Case {
    fake::Reply reply;
    std::string message;
    bool ok;
  };
  // A 200 with a body that is not a chat reply still proves the connection, only without a quote.
  // A blank body does not. The last case is blank too, but one byte over 4 MiB, and there the size
  // decides the message.
  for (const Case& c : {
           Case{json_reply(200, "not json at all"), "连接正常", true},
           Case{json_reply(200, R"({"choices":[]})"), "连接正常", true},
           // What the gateway would refuse to pass on is no working connection either.
           Case{json_reply(200, R"({"error":{"message":"quota used up","type":"billing"}})"),
                "HTTP 200:quota used up", false},
           Case{json_reply(200, " \n"), "上游返回了空的回复", false},
           Case{json_reply(401, R"({"error":{"message":"invalid api key"}})"),
                "HTTP 401:invalid api key", false},
           Case{json_reply(200, std::string(4 * 1024 * 1024 + 1, ' ')), "服务商返回的内容太大了",
                false},
       }) {
    upstream.reply(c.reply);
    auto got = test(provider({"sk-1"}));
    // Even the refused and oversized replies arrive as a verdict, not as an error.
    ASSERT_TRUE(got) << got.message();
    EXPECT_EQ(got->message, c.message);
    EXPECT_EQ(got->ok, c.ok) << c.message;
  }
}

TEST_F(ProbeTest, SeveralKeysAreSummedUpInKeyOrder) {
  // The second key is refused; the others answer after different delays.
  upstream.handle([](const fake::Seen& s) {
    // Only the first key is held back, so the answers come in another order than the keys; the
    // results must still follow the keys.
    auto r = provider_reply(s);
    if (s.header("authorization") == "Bearer sk-slow-key-0001") r.head_delay = 150ms;
    return r;
  });
  auto got = test(provider({"sk-slow-key-0001", "bad-key-00002", "sk-fast"}));
  ASSERT_TRUE(got) << got.message();
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->message, "3 个 Key 里有 1 个不能用");
  ASSERT_EQ(got->keys.size(), 3u);
  // A label shows the last four characters of a longer key, so that keys can be told apart. The 13
  // characters of the second key are enough for that; the 7 of "sk-fast" are not, and it gets its
  // number alone.
  EXPECT_EQ(got->keys[0].label, "Key 1 · …0001");
  EXPECT_EQ(got->keys[1].label, "Key 2 · …0002");
  EXPECT_EQ(got->keys[2].label, "Key 3");
  EXPECT_TRUE(got->keys[0].ok);
  EXPECT_FALSE(got->keys[1].ok);
  EXPECT_EQ(got->keys[1].message, "HTTP 401:invalid api key");
  EXPECT_TRUE(got->keys[2].ok);
  // The total is the quickest time among the keys that worked. The refused second key is left out
  // even if it answered sooner, and when no key works, as below, the total is 0.
  EXPECT_EQ(got->elapsed_ms, std::min(got->keys[0].elapsed_ms, got->keys[2].elapsed_ms));
  EXPECT_GE(got->keys[0].elapsed_ms, 150u);

  auto all_bad = test(provider({"bad-1", "bad-2", "bad-3"}));
  ASSERT_TRUE(all_bad);
  EXPECT_EQ(all_bad->message, "所有 Key 都不能用");
  EXPECT_EQ(all_bad->elapsed_ms, 0u);
  EXPECT_FALSE(all_bad->ok);

  auto all_good = test(provider({"k1", "k2", "k3"}));
  ASSERT_TRUE(all_good);
  EXPECT_EQ(all_good->message, "3 个 Key 都能用");
  EXPECT_TRUE(all_good->ok);
}

TEST_F(ProbeTest, SixProbesAtOnceAndNoMore) {
  // No reply goes out before six probes wait for one together; a seventh would be counted.
  auto gate = std::make_shared<fake::Gate>(6, 10s);
  // All replies share the one gate, which is what makes the probes wait for each other.
  upstream.handle([&](const fake::Seen& s) {
    auto r = provider_reply(s);
    r.gate = gate;
    return r;
  });
  std::vector<std::string> keys;
  // Ten keys are more than the limit, so four have to wait for a place.
  for (int i = 0; i < 10; ++i) keys.push_back(fmt::format("sk-{}", i));
  auto got = test(provider(keys));
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(got->message, "10 个 Key 都能用");
  ASSERT_EQ(got->keys.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(got->keys[i].label, fmt::format("Key {}", i + 1));
  // An exact peak checks both sides: fewer would mean the probes do not run together, more that
  // the limit does not hold.
  EXPECT_EQ(upstream.most_in_flight(), 6);
}

struct SelfTest : EngineFixture {
  Scripted upstream;

  // Writes the configuration and sets the handler before starting, so the engine finds both in
  // place. With the gateway on, it returns once the gateway reports itself running, since
  // self_test refuses before that.
  engine::Engine& start_with(bool gateway_on, bool with_provider) {
    model::Config c = config_with(gateway_on);
    if (with_provider) {
      model::Provider p;
      p.id = "p1";
      p.name = "Fake";
      p.kind = model::Kind::openai_chat;
      p.base_url = upstream.base() + "/v1";
      p.api_keys = {"sk-upstream"};
      // Listed against the alphabet, so that a test can tell the first model by name from the
      // first in the configuration.
      for (const char* id : {"zeta", "alpha"}) {
        model::ModelCfg m;
        m.id = id;
        p.models.push_back(m);
      }
      c.providers.push_back(p);
    }
    write_config(dir.path(), c);
    upstream.handle([](const fake::Seen& s) { return provider_reply(s); });
    auto& e = start();
    if (gateway_on) {
      // EXPECT rather than ASSERT: the function returns a value, and a failing ASSERT returns
      // without one, which does not compile here.
      EXPECT_TRUE(wait_until([&] { return e.gateway().running; }));
    }
    return e;
  }
};

TEST_F(SelfTest, NeedsARunningGatewayAndAModel) {
  // A provider with models is configured, so the stopped gateway is the only reason left to
  // refuse.
  auto off = outcome(start_with(false, true).self_test());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.message(), "网关没有在运行,请先把它打开");
}

TEST_F(SelfTest, NeedsAModel) {
  auto empty = outcome(start_with(true, false).self_test());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.message(), "还没有可用的模型:先添加服务商并填好模型");
}

TEST_F(SelfTest, GoesThroughTheGatewayWithTheFirstModel) {
  auto& e = start_with(true, true);
  auto got = outcome(e.self_test());
  ASSERT_TRUE(got) << got.message();
  EXPECT_TRUE(got->ok);
  // The verdict is the usual one with the model's name in front; alpha is picked although zeta
  // comes first in the configuration.
  EXPECT_EQ(got->message, "alpha:连接正常,模型回复:ok");
  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The upstream sees the provider's own key, whatever key the self test showed the gateway.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-upstream");
  EXPECT_EQ(ir::parse_json(seen[0].body)->at("model"), "alpha");

  // A refusal upstream is a failed verdict, not an error.
  upstream.reply(json_reply(400, R"({"error":{"message":"bad request"}})"));
  auto refused = outcome(e.self_test());
  ASSERT_TRUE(refused) << refused.message();
  EXPECT_FALSE(refused->ok);
  EXPECT_TRUE(refused->message.starts_with("HTTP ")) << refused->message;
}

}  // namespace
}  // namespace engine_test
