/*
 * Checks the decisions made on a request's method, path and headers before any work is done for
 * it: which endpoint it means, whether its Host is acceptable, which dialect to answer in, which
 * tool sent it and whose key it carries. The functions are called directly with hand-built
 * Headers, so no listener or thread pool is involved. The larger tests are tables of inputs with
 * the expected result beside each. The authentication tests share a fixture that holds the key
 * list and passes a fixed time, which keeps expiry repeatable.
 */
#include "gateway/front.hpp"
#include "gateway/auth.hpp"

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

namespace {

using gateway::Endpoint;
namespace ep = gateway::ep;

TEST(Endpoint, PathsMapToTheirEndpoints) {
  // Builds a check for one dialect. get_if gives null when the endpoint is of another type, so a
  // wrong endpoint fails the check instead of being read as a Chat.
  auto chat = [](model::Kind k) {
    return [k](const Endpoint& e) {
      auto* c = std::get_if<ep::Chat>(&e);
      return c && c->dialect == k;
    };
  };
  struct Case {
    const char* method;
    const char* path;
    // A predicate instead of an expected value, because some endpoints carry fields to compare and
    // for others the type alone is the answer.
    std::function<bool(const Endpoint&)> want;
  } cases[] = {
      {"POST", "/v1/chat/completions", chat(model::Kind::openai_chat)},
      {"POST", "/chat/completions", chat(model::Kind::openai_chat)},
      {"POST", "/v1/chat/completions/", chat(model::Kind::openai_chat)},
      {"POST", "/v1beta/chat/completions", chat(model::Kind::openai_chat)},
      {"POST", "/v1/responses", chat(model::Kind::openai_responses)},
      {"POST", "/v1/messages", chat(model::Kind::anthropic)},
      {"POST", "/v1/messages/count_tokens",
       [](const Endpoint& e) { return std::holds_alternative<ep::CountTokens>(e); }},
      {"POST", "/v1/embeddings",
       [](const Endpoint& e) { return std::holds_alternative<ep::Embeddings>(e); }},
      {"GET", "/", [](const Endpoint& e) { return std::holds_alternative<ep::Health>(e); }},
      {"GET", "/v1", [](const Endpoint& e) { return std::holds_alternative<ep::Health>(e); }},
      {"GET", "/v1beta", [](const Endpoint& e) { return std::holds_alternative<ep::Health>(e); }},
      {"GET", "/v1/health",
       [](const Endpoint& e) { return std::holds_alternative<ep::Health>(e); }},
      {"GET", "/v1beta/models",
       [](const Endpoint& e) { return std::holds_alternative<ep::GeminiModels>(e); }},
      {"GET", "/v1/models/",
       [](const Endpoint& e) { return std::holds_alternative<ep::Models>(e); }},
      {"GET", "/models", [](const Endpoint& e) { return std::holds_alternative<ep::Models>(e); }},
      {"GET", "/v1beta/models/gemini-x",
       [](const Endpoint& e) {
         auto* m = std::get_if<ep::ModelOne>(&e);
         return m && m->id == "gemini-x";
       }},
      {"POST", "/v1beta/models/a:b:streamGenerateContent",
       [](const Endpoint& e) {
         // The action is what follows the last colon: "a:b:streamGenerateContent" gives the model
         // "a:b" with streaming on. Splitting at the first colon would give the model "a".
         auto* g = std::get_if<ep::GeminiGenerate>(&e);
         return g && g->model == "a:b" && g->stream;
       }},
      {"POST", "/v1beta/models/gemini-x:generateContent",
       [](const Endpoint& e) {
         auto* g = std::get_if<ep::GeminiGenerate>(&e);
         return g && g->model == "gemini-x" && !g->stream;
       }},
  };
  for (const auto& c : cases) {
    auto e = gateway::endpoint(c.method, c.path);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(e) << c.method << " " << c.path;
    EXPECT_TRUE(c.want(*e)) << c.method << " " << c.path;
  }
  // Method and path have to match together: a known path under another method has no endpoint, and
  // HEAD does not stand in for GET. A POST to a model needs a known action after the colon, so
  // both countTokens and a bare model name are turned away.
  for (auto [m, p] : {std::pair{"HEAD", "/health"},
                      {"POST", "/"},
                      {"POST", "/v1beta/models/gemini-x:countTokens"},
                      {"GET", "/v1/chat/completions"},
                      {"PUT", "/v1/messages"},
                      {"POST", "/v1/models/x"}}) {
    EXPECT_FALSE(gateway::endpoint(m, p)) << m << " " << p;
  }
}

TEST(HostCheck, AcceptsOnlyLocalNamesAndAddressLiterals) {
  struct Case {
    const char* host;  // nullptr: no Host header
    bool ok;
  } cases[] = {
      {nullptr, true},
      {"127.0.0.1:18800", true},
      {"192.168.1.20:18800", true},
      {"[::1]:18800", true},
      {"[::1", true},
      {"LOCALHOST", true},
      {" localhost:1 ", true},
      {"app.localhost", true},
      {"host.docker.internal:18800", true},
      {"gateway.docker.internal", true},
      {"host.containers.internal", true},
      {"host.lima.internal", true},
      {"example.test", false},
      {"localhost.", false},
      {"", false},
      {"127.0.0.01", false},
      {"256.0.0.1", false},
      {"[not-v6]", false},
      {".localhost", true},
      {"evil.localhost.example", false},
      {"local\xc3\xa9host", false},
  };
  for (const auto& c : cases) {
    gateway::Headers h;
    // A missing header and an empty one are different cases: without Host the request passes, with
    // an empty Host it is refused.
    if (c.host) h.add("Host", c.host);
    EXPECT_EQ(gateway::host_ok(h), c.ok) << (c.host ? c.host : "(none)");
  }
}

// The order is anthropic-version, then x-goog-api-key, then the path, where /v1beta means Gemini
// and the rest falls back to OpenAI chat.
TEST(DialectOfHeaders, FollowsHeaderThenPathOrder) {
  gateway::Headers none;
  EXPECT_EQ(gateway::dialect_of_headers(none, "/v1/x"), model::Kind::openai_chat);
  EXPECT_EQ(gateway::dialect_of_headers(none, "/v1beta/x"), model::Kind::gemini);
  EXPECT_EQ(gateway::dialect_of_headers(none, "/v1beta"), model::Kind::gemini);
  gateway::Headers goog;
  goog.add("x-goog-api-key", "k");
  EXPECT_EQ(gateway::dialect_of_headers(goog, "/v1/x"), model::Kind::gemini);
  gateway::Headers anth;
  // Added in mixed case, so this also relies on header names being matched without regard to case.
  // It must win over both the Google key and the /v1beta path.
  anth.add("Anthropic-Version", "2023-06-01");
  anth.add("x-goog-api-key", "k");
  EXPECT_EQ(gateway::dialect_of_headers(anth, "/v1beta/x"), model::Kind::anthropic);
}

TEST(JsonResponse, CompactBodyAndStatusRange) {
  // 42 is not a valid HTTP status, so the response becomes a 500 while its body is kept. The exact
  // text compared below also fixes the key order and the absence of spaces.
  auto r = gateway::json_response(42, boost::json::value{{"ok", true}, {"name", "zirozuru"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"ok":true,"name":"zirozuru"})");
  EXPECT_EQ(*r.headers.find("content-type"), "application/json");
  auto c = gateway::with_cors(gateway::json_response(200, nullptr));
  EXPECT_EQ(*c.headers.find("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(*c.headers.find("access-control-allow-origin"), "*");
}

// Known tools are looked for before browsers, so "Mozilla/5.0 OpenAI/JS 4.0" is the SDK. An
// unknown agent is named by its first token up to the slash, and a token longer than 24 characters
// is cut there and given an ellipsis. Blank and missing agents both give an empty label.
TEST(ToolLabel, KnownToolsBrowsersAndTokens) {
  struct Case {
    const char* ua;
    const char* label;
  } cases[] = {
      {"claude-cli/1.0.3 (external, cli)", "Claude Code"},
      {"codex_cli_rs/0.1", "Codex"},
      {"Mozilla/5.0 (Macintosh) AppleWebKit", "浏览器"},
      {"Mozilla/5.0 OpenAI/JS 4.0", "OpenAI SDK"},
      {"curl/8.0", "curl"},
      {"abcdefghijklmnopqrstuvwxyz1234", "abcdefghijklmnopqrstuvwx…"},
      {"MyTool/2 extra", "MyTool"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    gateway::Headers h;
    h.add("User-Agent", c.ua);
    EXPECT_EQ(gateway::tool_label(h), c.label) << c.ua;
  }
  EXPECT_EQ(gateway::tool_label(gateway::Headers{}), "");
}

struct AuthFixture : ::testing::Test {
  // The last two values are the expiry time, where 0 means none, and whether the key is enabled.
  // k3 expires at 1000, the very time auth() passes as now, so a key is already refused at the
  // moment of its expiry. k4 has an empty secret, to show that an empty offer does not match it.
  std::vector<gateway::KeyAuth> keys{
      {"k1", "Alpha", "qv-alpha", {"claude-*"}, 0, true},
      {"k2", "Off", "qv-off", {}, 0, false},
      {"k3", "Old", "qv-old", {}, 1000, true},
      {"k4", "Empty", "", {}, 0, true},
  };
  // Headers are given as pairs and the query apart from them, so a test can offer several keys at
  // once and vary where each one comes from.
  common::Result<gateway::Caller> auth(std::vector<std::pair<const char*, const char*>> hs,
                                       std::optional<std::string_view> query = std::nullopt,
                                       std::string_view local = "qv-local") {
    gateway::Headers h;
    for (auto [k, v] : hs) h.add(k, v);
    return gateway::authenticate(local, keys, h, query, 1000);
  }
};

TEST_F(AuthFixture, KeysFromHeadersAndQuery) {
  // The scheme is matched in any letter case and extra spaces before the key are dropped.
  EXPECT_TRUE(auth({{"authorization", "bearer  qv-local"}})->is_local());
  EXPECT_TRUE(auth({{"authorization", "Bearer qv-local"}})->is_local());
  EXPECT_TRUE(auth({{"x-api-key", "qv-local"}})->is_local());
  EXPECT_TRUE(auth({{"x-goog-api-key", " qv-local "}})->is_local());
  EXPECT_TRUE(auth({}, "a=1&key=qv-local")->is_local());
  auto alpha = auth({{"x-api-key", "qv-alpha"}});
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->id, "k1");
  EXPECT_EQ(alpha->models, std::vector<std::string>{"claude-*"});
  // The local key wins over an access key offered at the same time.
  EXPECT_TRUE(auth({{"x-api-key", "qv-alpha"}}, "key=qv-local")->is_local());
  // Of two access keys offered at once, the one listed first among the keys matches, wherever
  // each was offered.
  EXPECT_EQ(auth({{"x-api-key", "qv-off"}}, "key=qv-alpha")->id, "k1");
  EXPECT_EQ(auth({{"x-api-key", "qv-alpha"}}, "key=qv-off")->id, "k1");
}

TEST_F(AuthFixture, Refusals) {
  EXPECT_EQ(auth({}).message(), gateway::kBadKey);
  // Percent-decoding would turn this into the local key. The query value is compared as sent, so
  // it matches nothing.
  EXPECT_EQ(auth({}, "key=qv%2Dlocal").message(), gateway::kBadKey);
  EXPECT_EQ(auth({}, "a=1&key=").message(), gateway::kBadKey);
  EXPECT_EQ(auth({{"authorization", "Basic qv-local"}}).message(), gateway::kBadKey);
  // A disabled or expired key gets its own message, unlike an unknown one, so its holder can tell
  // what happened.
  EXPECT_EQ(auth({{"x-api-key", "qv-off"}}).message(), gateway::kKeyDisabled);
  EXPECT_EQ(auth({{"x-api-key", "qv-old"}}).message(), gateway::kKeyExpired);
  // An empty stored key or an empty local key never authenticates anything.
  EXPECT_EQ(auth({}, "key=", "").message(), gateway::kBadKey);
  // With no local key set, "qv-local" is just an unknown key.
  EXPECT_EQ(auth({{"x-api-key", "qv-local"}}, std::nullopt, "").message(), gateway::kBadKey);
  // A disabled key that equals the local key is the local caller.
  EXPECT_TRUE(auth({{"x-api-key", "qv-off"}}, std::nullopt, "qv-off")->is_local());
}

}  // namespace
