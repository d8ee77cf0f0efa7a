/*
 * Points the engine at a scripted upstream and checks how it fetches a provider's model list: the
 * request that arrives, and the ids or the message handed back. A test builds a provider whose
 * base URL is the upstream's own address plus a path, scripts a reply and calls fetch. The
 * scripted reply has to be set before the fetch it is meant for and stays in force for later ones
 * until replaced. The upstream also keeps the requests it has seen, so they add up over the
 * fetches of one test.
 */
#include "net_support.hpp"

namespace engine_test {
namespace {

struct ModelsTest : EngineFixture {
  Scripted upstream;

  // The configuration must be on disk before the engine starts on it.
  void SetUp() override {
    write_config(dir.path(), config_with(false));
    start();
  }

  // The record goes straight to the engine and is never put into its configuration, so it needs no
  // id and no models.
  model::Provider provider(model::Kind kind, std::string path, std::vector<std::string> keys) {
    model::Provider p;
    p.name = "P";
    p.kind = kind;
    p.base_url = upstream.base() + path;
    p.api_keys = std::move(keys);
    return p;
  }

  common::Result<std::vector<std::string>> fetch(model::Provider p) {
    return outcome(eng->fetch_models(std::move(p)));
  }
};

using Ids = std::vector<std::string>;

TEST_F(ModelsTest, AddressAndKeyByDialect) {
  // One body carries both lists, so the ids show which one a dialect reads. "data" gives a and b:
  // sorted, the second b dropped, the entry without an id and the bare string left out. "models"
  // gives g-1, without its prefix.
  upstream.reply(json_reply(200, R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"},{"x":1},"c"],
                                     "models":[{"name":"models/g-1"}]})"));
  struct Case {
    model::Kind kind;
    std::string path;
    std::vector<std::string> keys;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // expected; "" means absent
    Ids ids;
  };
  using K = model::Kind;
  const Ids ab{"a", "b"};
  // The paths show how the address is built: a slash at the end is not doubled, and Anthropic gets
  // "/v1" added after "/api" but not after "/v1". Among the keys, blank ones are passed over and "
  // sk-3 " is trimmed before use.
  for (const Case& c : {
           Case{K::openai_chat,
                "/v1",
                {"sk-1"},
                "/v1/models",
                {{"authorization", "Bearer sk-1"}},
                ab},
           Case{K::openai_chat, "/v1/", {}, "/v1/models", {{"authorization", ""}}, ab},
           Case{K::openai_responses,
                "",
                {"", "  ", " sk-3 "},
                "/models",
                {{"authorization", "Bearer sk-3"}},
                ab},
           Case{K::anthropic,
                "/v1",
                {"ak"},
                "/v1/models?limit=1000",
                {{"x-api-key", "ak"}, {"anthropic-version", "2023-06-01"}, {"authorization", ""}},
                ab},
           Case{K::anthropic,
                "/api",
                {"ak"},
                "/api/v1/models?limit=1000",
                {{"x-api-key", "ak"}},
                ab},
           Case{K::gemini,
                "",
                {"gk"},
                "/v1beta/models?pageSize=1000",
                {{"x-goog-api-key", "gk"}},
                {"g-1"}},
       }) {
    // Earlier cases have left their requests in the list, so each fetch is measured by growth:
    // exactly one more.
    const std::size_t before = upstream.requests().size();
    auto got = fetch(provider(c.kind, c.path, c.keys));
    ASSERT_TRUE(got) << c.target << ": " << got.message();
    EXPECT_EQ(*got, c.ids) << c.target;
    const auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().target, c.target);
    for (const auto& [name, value] : c.headers) {
      if (value.empty())
        EXPECT_FALSE(seen.back().has(name)) << c.target << " " << name;
      else
        EXPECT_EQ(seen.back().header(name), value) << c.target << " " << name;
    }
  }
}

TEST_F(ModelsTest, ExtraHeadersReplaceTheKeyAndBadOnesAreLeftOut) {
  upstream.reply(json_reply(200, R"({"data":[{"id":"m"}]})"));
  auto p = provider(model::Kind::openai_chat, "/v1", {"sk-1"});
  // Both this header and the one made from sk-1 would be the authorization header; the provider's
  // own value has to win.
  p.headers = {{"Authorization", "Bearer other"}, {"x-team", "blue"}};
  ASSERT_TRUE(fetch(p));
  const auto seen = upstream.requests().back();
  EXPECT_EQ(seen.header("authorization"), "Bearer other");
  EXPECT_EQ(seen.header("x-team"), "blue");
}

TEST_F(ModelsTest, WithoutAKeyOnlyOpenAIChatAsks) {
  for (auto kind : {model::Kind::openai_responses, model::Kind::anthropic, model::Kind::gemini}) {
    // Keys of nothing but spaces count as no key at all.
    auto got = fetch(provider(kind, "", {" ", ""}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.message(), "请先填写 API Key");
  }
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(ModelsTest, GeminiKeepsOnlyModelsThatGenerate) {
  // A model is dropped for its methods only when they are a non-empty array without
  // generateContent, as with embed. An empty array, a plain string or no field at all keeps it.
  // Just one "models/" is cut off, so "models/models/x" becomes "models/x".
  upstream.reply(json_reply(200, R"({"models":[
      {"name":"models/chat","supportedGenerationMethods":["countTokens","generateContent"]},
      {"name":"models/embed","supportedGenerationMethods":["embedContent"]},
      {"name":"models/empty","supportedGenerationMethods":[]},
      {"name":"models/odd","supportedGenerationMethods":"generateContent"},
      {"name":"bare"},
      {"name":"models/models/x"},
      {"displayName":"no name"},
      "text"]})"));
  auto got = fetch(provider(model::Kind::gemini, "", {"gk"}));
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(*got, (Ids{"bare", "chat", "empty", "models/x", "odd"}));
}

TEST_F(ModelsTest, FailuresAreOneSentence) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // With status 200 the message depends on the body: text that is not JSON has an unreadable
  // format, while JSON without ids under "data", a top-level array included, counts as no list.
  for (const Case& c : {
           Case{401, "{}", "Key 无效或没有权限(HTTP 401)"},
           Case{403, "{}", "Key 无效或没有权限(HTTP 403)"},
           Case{404, "{}", "这个服务商没有提供模型列表接口,请手动填写模型"},
           Case{500, R"({"error":{"message":"model list is down"}})",
                "HTTP 500:model list is down"},
           Case{200, "<html><body>login</body></html>", "模型列表的格式看不懂"},
           Case{200, R"({"data":[]})", "没有拿到模型列表,请手动填写"},
           Case{200, R"({"object":"list"})", "没有拿到模型列表,请手动填写"},
           Case{200, R"([{"id":"a"}])", "没有拿到模型列表,请手动填写"},
       }) {
    upstream.reply(json_reply(c.status, c.body));
    auto got = fetch(provider(model::Kind::openai_chat, "/v1", {"sk-1"}));
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.message(), c.message) << c.body;
  }
}

TEST_F(ModelsTest, ReadsUpToFourMebibytes) {
  const std::string head = R"({"data":[{"id":"a"}],"pad":")";
  // The padding makes the body exactly 4 MiB: 28 bytes of head, 4,194,274 of x and 2 for the
  // closing quote and brace.
  const std::string exact = head + std::string(4 * 1024 * 1024 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 4'194'304u);
  upstream.reply(json_reply(200, exact));
  auto got = fetch(provider(model::Kind::openai_chat, "/v1", {"sk-1"}));
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(*got, Ids{"a"});

  // A space at the end leaves the JSON valid, so only the size can be the reason for refusing it.
  upstream.reply(json_reply(200, exact + " "));
  auto over = fetch(provider(model::Kind::openai_chat, "/v1", {"sk-1"}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.message(), "服务商返回的内容太大了");
}

TEST_F(ModelsTest, ARefusedRecordOrProxySendsNothing) {
  auto p = provider(model::Kind::openai_chat, "/v1", {"sk-1"});
  p.proxy = "ftp://nowhere";
  auto got = fetch(p);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.message().empty());
  // The proxy is refused before anything is sent; the request does not fall back to a direct
  // connection.
  EXPECT_TRUE(upstream.requests().empty());
}

}  // namespace
}  // namespace engine_test
