/*
 * Drives the gateway's handler over real connections to a local listener and checks the answers
 * that need no upstream provider: health, preflight, Host and key refusals, model lists, token
 * counts and oversized bodies. The fixture fills the shared state with a local key, three access
 * keys, one provider and one route, and each test then calls start() itself, so it can change
 * settings first. Requests go through call(), which opens a new client each time, and replies are
 * compared by status, headers and parsed JSON. A counting sink shows whether a request was
 * admitted or recorded.
 */
#include "gateway/handler.hpp"
#include "gateway/front.hpp"
#include "gateway/server.hpp"

#include "test_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <mutex>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Lets every request through and counts it, so a test can prove that an endpoint never asked for
// admission or left a record.
class CountingSink : public gateway::Sink {
 public:
  std::optional<gateway::Refusal> admit(const gateway::Caller&, std::string_view) override {
    ++admits;
    return std::nullopt;
  }
  void record(gateway::RequestRecord r) override {
    // Handlers run on the pool's two threads, so records can arrive at the same time; admits is
    // atomic for the same reason.
    std::lock_guard lock(mu);
    records.push_back(std::move(r));
  }
  std::optional<double> spent(const model::Provider&) override { return 0.0; }
  std::uint64_t used_today(std::string_view) override { return 0; }
  std::atomic<int> admits{0};
  std::mutex mu;
  std::vector<gateway::RequestRecord> records;
};

struct HandlerFixture : ::testing::Test {
  // First of the members, because shared is built with its executor, and destroyed last, after the
  // server and the shared state that use it.
  asio::thread_pool pool{2};
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::shared_ptr<gateway::Shared> shared = gateway::Shared::create(sink, pool.get_executor());
  std::shared_ptr<gateway::Server> server;
  // Read through this on each request and passed to the handler; true turns the Host check off.
  // Set it before start(), since the pool's threads read it without a lock.
  bool lan = false;

  // Fills the shared state but starts no listener. ModelListsInThreeShapesFilteredByTheKey calls
  // it a second time to restore the table, so it must stay safe to repeat.
  void SetUp() override {
    gateway::GatewaySettings s;
    s.local_key = "qv-local";
    shared->set_settings(s);
    // One key limited to claude-* models, one disabled, and one whose expiry time of 1 is long
    // past on a real clock.
    shared->set_keys({{"k1", "Claude only", "qv-claude", {"claude-*"}, 0, true},
                      {"k2", "Off", "qv-off", {}, 0, false},
                      {"k3", "Expired", "qv-expired", {}, 1, true}});
    model::Provider a;
    a.id = "pa";
    a.name = "A";
    a.kind = model::Kind::anthropic;
    a.api_keys = {"sk-a"};
    model::ModelCfg cx;
    cx.id = "claude-x";
    cx.context = 200000;
    cx.max_output = 8192;
    // No context or output size is set, so the lists can be checked for leaving out what is
    // unknown.
    model::ModelCfg gy;
    gy.id = "gpt-y";
    a.models = {cx, gy};
    model::Route r;
    r.id = "r1";
    r.name = "alias-model";
    // The route's public name differs from the model it leads to, which lets the tests tell
    // filtering by listed name from filtering by target.
    r.targets = {{"pa", "claude-x", 1}};
    shared->set_table(gateway::route::RouteTable::build({a}, {r}, ""));
  }

  // The ASSERT ends only this function when binding fails; server then stays null, which the
  // destructor allows for.
  void start() {
    gateway::Server::BindError err;
    server = gateway::Server::start(
        pool.get_executor(), {"127.0.0.1"}, 0,
        [this](gateway::Request req) {
          return gateway::handle({shared, lan}, std::move(req));
        },
        {}, &err);
    ASSERT_TRUE(server) << err.text;
  }

  // Stops the listener on the pool and waits for it before joining, because join returns only when
  // the pool has no work left.
  ~HandlerFixture() override {
    if (server) asio::co_spawn(pool, server->stop(std::chrono::seconds(1)), asio::use_future).get();
    pool.join();
  }

  testing_http::Reply call(const std::string& method, const std::string& target,
                           const std::string& body = {},
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    testing_http::Client c(server->port());
    return c.request(method, target, body, headers);
  }

  // Throws when the body is not JSON, which the test framework reports as a failure of that test.
  static json::value body(const testing_http::Reply& r) { return json::parse(r.body); }
};

TEST_F(HandlerFixture, HealthNeedsNoKeyAndUnknownPathsAre404) {
  start();
  for (auto path : {"/", "/v1", "/v1beta", "/health", "/v1/health"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, R"({"ok":true,"name":"zirozuru"})") << path;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
  // HEAD is not mapped to the GET endpoint, so even the health path is unknown under it.
  auto head = call("HEAD", "/health");
  EXPECT_EQ(head.status, 404);
  auto post = call("POST", "/", "{}");
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(body(post).at("error").at("message"), "没有这个接口: POST /");
  auto count =
      call("POST", "/v1beta/models/gemini-x:countTokens", "{}", {{"x-goog-api-key", "qv-local"}});
  EXPECT_EQ(count.status, 404);
  // The path alone picks the error's shape: under /v1beta it is Gemini's, with a status name in
  // place of a number.
  EXPECT_EQ(body(count).at("error").at("status"), "NOT_FOUND");
}

TEST_F(HandlerFixture, PreflightAnswersEveryPathWithCors) {
  start();
  // No key and no such path: a preflight is answered before either is looked at, since browsers
  // send it without credentials.
  auto r = call("OPTIONS", "/no/such/path");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("access-control-allow-headers"), "*");
  EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r.header("access-control-expose-headers"), "*");
}

// The Host check comes before the preflight answer, which would otherwise accept any path. Without
// the CORS headers a browser does not let a page from another origin read the refusal.
TEST_F(HandlerFixture, ForeignHostsAreRefusedWithoutCorsUnlessLanIsOn) {
  start();
  for (auto host : {"example.test", "localhost.", "", "127.0.0.01"}) {
    testing_http::Client c(server->port());
    auto r = c.request("OPTIONS", "/health", {}, {{"Host", host}}, false);
    // The empty Host is tried with GET, and this reply replaces the one from OPTIONS before the
    // checks.
    if (std::string(host).empty()) r = c.request("GET", "/health", {}, {{"Host", ""}}, false);
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(body(r).at("error").at("message").as_string(), gateway::kHostRefused);
    EXPECT_EQ(r.header("access-control-allow-origin"), "") << host;
  }
  testing_http::Client c(server->port());
  EXPECT_EQ(c.request("GET", "/health", {}, {{"Host", "localhost:18800"}}, false).status, 200);
}

TEST_F(HandlerFixture, LanModeSkipsTheHostCheck) {
  lan = true;
  start();
  testing_http::Client c(server->port());
  // The same Host that gets a 403 in the test above.
  EXPECT_EQ(c.request("GET", "/health", {}, {{"Host", "example.test"}}, false).status, 200);
}

TEST_F(HandlerFixture, AuthenticationFailuresSpeakTheEndpointsDialect) {
  start();
  // No key at all. The expected shape is Anthropic's, with "type" at the top level, because the
  // path is the Messages endpoint.
  auto anth = call("POST", "/v1/messages", "{}");
  EXPECT_EQ(anth.status, 401);
  EXPECT_EQ(body(anth).at("type"), "error");
  EXPECT_EQ(body(anth).at("error").at("message").as_string(), gateway::kBadKey);
  auto off = call("GET", "/v1/models", {}, {{"authorization", "Bearer qv-off"}});
  EXPECT_EQ(off.status, 401);
  EXPECT_EQ(body(off).at("error").at("message").as_string(), gateway::kKeyDisabled);
  auto expired = call("GET", "/v1/models", {}, {{"x-api-key", "qv-expired"}});
  EXPECT_EQ(body(expired).at("error").at("message").as_string(), gateway::kKeyExpired);
  EXPECT_EQ(call("GET", "/v1/models", {}, {{"authorization", "bearer  qv-local"}}).status, 200);
  EXPECT_EQ(call("GET", "/v1/models?key=qv-local").status, 200);
  // The key in the query is compared without percent-decoding, so an escaped hyphen makes it a
  // different key.
  EXPECT_EQ(call("GET", "/v1/models?key=qv%2Dlocal").status, 401);
  EXPECT_EQ(call("GET", "/v1beta/models", {}, {{"x-goog-api-key", "qv-local"}}).status, 200);
}

TEST_F(HandlerFixture, ModelListsInThreeShapesFilteredByTheKey) {
  start();
  auto oa = body(call("GET", "/v1/models", {}, {{"x-api-key", "qv-local"}}));
  EXPECT_EQ(oa.at("object"), "list");
  const auto& data = oa.at("data").as_array();
  // The route's name comes first, then the provider's models in their configured order. The index
  // checks below depend on that.
  ASSERT_EQ(data.size(), 3u);  // alias-model, claude-x, gpt-y
  EXPECT_EQ(data[0].at("id"), "alias-model");
  EXPECT_EQ(data[0].at("owned_by"), "zirozuru");
  EXPECT_EQ(data[1].at("context_length"), 200000);
  // An unknown context size is left out, not sent as zero or null.
  EXPECT_FALSE(data[2].as_object().contains("context_length"));

  auto an = body(call("GET", "/v1/models", {},
                      {{"x-api-key", "qv-claude"}, {"anthropic-version", "2023-06-01"}}));
  // The key allows claude-*, so only claude-x is left. alias-model is filtered out although it
  // leads to claude-x: the pattern is matched against the listed name, not the target.
  ASSERT_EQ(an.at("data").as_array().size(), 1u);
  EXPECT_EQ(an.at("first_id"), "claude-x");
  EXPECT_EQ(an.at("last_id"), "claude-x");
  EXPECT_EQ(an.at("has_more"), false);
  EXPECT_EQ(an.at("data").at(0).at("created_at"), "2025-01-01T00:00:00Z");
  EXPECT_EQ(an.at("data").at(0).at("max_tokens"), 8192);

  // With an empty table there is no first or last model, and the Anthropic shape must then carry
  // nulls instead of dropping the fields.
  shared->set_table({});
  auto empty =
      body(call("GET", "/v1/models", {}, {{"x-api-key", "qv-local"}, {"anthropic-version", "x"}}));
  EXPECT_TRUE(empty.at("first_id").is_null());
  EXPECT_TRUE(empty.at("last_id").is_null());
  // Puts the keys and the table back for the rest of the test; the running server shares this
  // state and needs no restart.
  SetUp();

  auto gm = body(call("GET", "/v1beta/models?key=qv-claude"));
  ASSERT_EQ(gm.at("models").as_array().size(), 1u);
  EXPECT_EQ(gm.at("models").at(0).at("name"), "models/claude-x");
  EXPECT_TRUE(gm.at("models").at(0).as_object().contains("supportedGenerationMethods"));

  auto one = call("GET", "/v1/models/claude-x", {}, {{"x-api-key", "qv-local"}});
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(body(one).at("id"), "claude-x");
  auto missing = call("GET", "/v1/models/nope", {}, {{"x-api-key", "qv-local"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body(missing).at("error").at("message"), "没有配置模型 nope");
  auto forbidden = call("GET", "/v1/models/gpt-y", {}, {{"x-api-key", "qv-claude"}});
  // A model the key may not use gets the same status as one that does not exist.
  EXPECT_EQ(forbidden.status, 404);
}

TEST_F(HandlerFixture, CountTokensAnswersLocallyAndRecordsNothing) {
  start();
  auto r =
      call("POST", "/v1/messages/count_tokens",
           R"({"model":"claude-x","max_tokens":10,"messages":[{"role":"user","content":"hello"}]})",
           {{"x-api-key", "qv-local"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(body(r).at("input_tokens").as_int64(), 0);
  auto bad = call("POST", "/v1/messages/count_tokens", "{", {{"x-api-key", "qv-local"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(body(bad).at("error").at("message").as_string(), gateway::kNotJson);
  // Counting happens inside the gateway: neither the good request nor the broken one may ask for
  // admission or leave a record.
  EXPECT_TRUE(sink->records.empty());
  EXPECT_EQ(sink->admits, 0);
}

TEST_F(HandlerFixture, OversizedBodiesAre413InTheBodyDialect) {
  start();
  // One byte over 32 MiB, the smallest body that is too large.
  const std::string big(33'554'433, 'x');
  auto chat = call("POST", "/v1/messages", big, {{"x-api-key", "qv-local"}});
  EXPECT_EQ(chat.status, 413);
  EXPECT_EQ(body(chat).at("type"), "error");
  EXPECT_EQ(body(chat).at("error").at("message").as_string(), gateway::kBodyFailed);
  auto emb =
      call("POST", "/v1/embeddings", big, {{"x-api-key", "qv-local"}, {"anthropic-version", "1"}});
  EXPECT_EQ(emb.status, 413);
  EXPECT_EQ(body(emb).at("error").at("type"), "invalid_request_error");
  EXPECT_FALSE(body(emb).as_object().contains("type"));
}

}  // namespace
