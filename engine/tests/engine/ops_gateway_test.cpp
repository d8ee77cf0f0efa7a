// Each edit reaches the running gateway with its own commit: the next request sees it.

#include "ops_support.hpp"

#include "chat_reply.hpp"
#include "gateway/test_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/run.hpp"

namespace engine_test {
namespace {

// Runs the engine with its gateway listening, in front of a fake provider in the same process. A
// test calls serve() first, then edits through the engine and looks at the result over HTTP.
struct OpsGatewayTest : OpsFixture {
  fake::Server upstream{greeting};
  // Stays 0 until serve() fills it in, so chat() and list() can only be used after that.
  std::uint16_t port = 0;

  // A proxy variable inherited from the shell could divert the requests meant for the local fake
  // servers.
  void SetUp() override { fake::clear_proxy_environment(); }

  // Waits until the gateway reports that it is running, since a request sent earlier could find
  // nobody listening. The check is an EXPECT because gtest's ASSERT macros need a function that
  // returns void.
  engine::Engine& serve() {
    model::Config c = config_with(true);
    port = c.settings.port;
    auto& e = start_on(c);
    EXPECT_TRUE(wait_until([&] { return e.gateway().running; }));
    return e;
  }

  // The id is left empty for the engine to choose. On failure the test is marked failed and an
  // empty string comes back, so the caller goes on with an id that matches no provider.
  std::string add_upstream(engine::Engine& e) {
    model::Provider p;
    p.name = "Fake";
    p.base_url = upstream.url("/v1");
    p.api_keys = {"sk-fake-upstream"};
    p.models = {model::ModelCfg{"fake-model", 1.0, std::nullopt, 0, 0}};
    auto id = e.save_provider(p);
    EXPECT_TRUE(id.ok()) << id.message();
    return id.ok() ? *id : std::string();
  }

  // The model name is pasted into the JSON without escaping, so it must not contain quotes or
  // backslashes.
  testing_http::Reply chat(const std::string& model, const std::string& secret) {
    return testing_http::Client(port).post(
        "/v1/chat/completions",
        R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}]})",
        {{"authorization", "Bearer " + secret}, {"content-type", "application/json"}});
  }
  // Listing models needs no provider behind it, which lets the key test read the access decision
  // straight from the status.
  testing_http::Reply list(const std::string& secret) {
    return testing_http::Client(port).get("/v1/models", {{"authorization", "Bearer " + secret}});
  }
};

TEST_F(OpsGatewayTest, ANewRouteIsServedAtOnce) {
  auto& e = serve();
  const std::string local = e.settings().local_key;
  const std::string provider = add_upstream(e);
  // The provider alone is not enough: until a route carries the name "fresh", the request fails.
  EXPECT_NE(chat("fresh", local).status, 200);

  model::Route r = route_to("", "fresh", provider);
  // Clients ask for "fresh" while the provider offers "fake-model", so the target has to name the
  // provider's model.
  r.targets[0].model = "fake-model";
  ASSERT_TRUE(e.save_route(r).ok());
  auto reply = chat("fresh", local);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("hello from upstream"), std::string::npos) << reply.body;
  // One request in total, so the refused one before the route existed did not get through to the
  // provider.
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST_F(OpsGatewayTest, KeyEditsTakeEffectAtOnce) {
  auto& e = serve();
  auto id = e.save_key(client_key("", "client"));
  ASSERT_TRUE(id.ok()) << id.message();
  // save_key returns the id only, so the generated secret is read back from the configuration.
  const std::string first = e.config().keys.back().key;
  EXPECT_EQ(list(first).status, 200);

  // Editing a copy of the stored key keeps its secret. The 401 that follows then comes from the
  // enabled flag and not from a changed secret.
  auto off = e.config().keys.back();
  off.enabled = false;
  ASSERT_TRUE(e.save_key(off).ok());
  auto refused = list(first);
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("这个访问密钥已被停用。"), std::string::npos) << refused.body;

  // Switched on again before regenerating, so that the next 401 can only mean that the old secret
  // has stopped working.
  off.enabled = true;
  ASSERT_TRUE(e.save_key(off).ok());
  auto second = e.regenerate_key(*id);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(list(first).status, 401);
  EXPECT_EQ(list(*second).status, 200);

  e.delete_key(*id);
  EXPECT_EQ(list(*second).status, 401);
}

TEST_F(OpsGatewayTest, ANewPriceCostsTheNextRequest) {
  auto& e = serve();
  const std::string local = e.settings().local_key;
  const std::string provider = add_upstream(e);
  model::Route r = route_to("", "fresh", provider);
  r.targets[0].model = "fake-model";
  ASSERT_TRUE(e.save_route(r).ok());

  ASSERT_EQ(chat("fresh", local).status, 200);
  // The record may appear slightly after the client has its reply, so the test waits for it before
  // reading a cost.
  ASSERT_TRUE(wait_until([&] { return e.recent(10).size() == 1; }));
  // Without a price the cost is absent, which is different from a cost of zero.
  EXPECT_EQ(e.request_cost(e.recent(1).front()), std::nullopt);

  // The model is found although its name is written in other case. At $1000 per million tokens one
  // token costs 1000 millionths of a dollar, so a request comes to 11 × 1000 + 4 × 2000 = 19,000,
  // and the two together to 38,000.
  ASSERT_FALSE(e.set_model_price(provider, "FAKE-MODEL", model::Price{1000, 2000, 0, 0}, 0, 0));
  ASSERT_EQ(chat("fresh", local).status, 200);
  ASSERT_TRUE(wait_until([&] { return e.recent(10).size() == 2; }));
  // 11 input tokens at $1000 and 4 output tokens at $2000 per million.
  EXPECT_EQ(e.request_cost(e.recent(1).front()), 19'000u);
  // Costs are figured at current prices, so the first request is priced now as well.
  EXPECT_EQ(e.cost_today(), (engine::CostSummary{38'000, 0}));
}

TEST_F(OpsGatewayTest, KeyHealthShowsARejectedKeyCoolingDown) {
  // Refuses whatever key it is sent, so a retry with the second key cannot rescue the request.
  fake::Server refusing([](const fake::Seen&) {
    fake::Reply r;
    r.status = 401;
    r.headers.emplace_back("content-type", "application/json");
    r.body = R"({"error":{"message":"bad key","type":"invalid_request_error"}})";
    return r;
  });
  auto& e = serve();
  EXPECT_TRUE(e.key_health().empty());
  model::Provider p;
  p.name = "Refusing";
  p.base_url = refusing.url("/v1");
  p.api_keys = {"sk-first", "sk-second"};
  p.models = {model::ModelCfg{"fake-model", 1.0, std::nullopt, 0, 0}};
  auto id = e.save_provider(p);
  ASSERT_TRUE(id.ok()) << id.message();
  model::Route r = route_to("", "fresh", *id);
  r.targets[0].model = "fake-model";
  ASSERT_TRUE(e.save_route(r).ok());

  // Taken before the request, so the cooldown is measured from a moment no later than its start.
  // Half an hour is a loose lower bound for a rest of one hour.
  const auto before = std::chrono::system_clock::now();
  EXPECT_NE(chat("fresh", e.settings().local_key).status, 200);
  auto rows = e.key_health();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].provider_id, *id);
  // Either key may have been tried first, so the test accepts index 0 or 1.
  EXPECT_LT(rows[0].key_index, 2u);
  EXPECT_NE(rows[0].message.find("bad key"), std::string::npos) << rows[0].message;
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
  EXPECT_GT(rows[0].until_ms, now_ms + 30 * 60 * 1000);  // a refused key rests for an hour
}

// An Anthropic provider's stream says 1 output token at its start. A reply cut short after some
// text (the provider's connection breaks, or the client leaves) is counted from the text passed on,
// and the access key's quota takes that: the key's next request is refused.
TEST_F(OpsGatewayTest, AReplyCutShortCountsAgainstTheKeysQuota) {
  // Reports 10 input tokens and 1 output token. No closing usage event follows in either stream,
  // so the gateway has no final count to rely on.
  const std::string head =
      "event: message_start\ndata: "
      R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant",)"
      R"("model":"fake-model","content":[],"usage":{"input_tokens":10,"output_tokens":1}}})"
      "\n\nevent: content_block_start\ndata: "
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n";
  // 250 tokens by the estimate.
  const std::string piece =
      "event: content_block_delta\ndata: "
      R"({"type":"content_block_delta","index":0,)"
      R"("delta":{"type":"text_delta","text":")" +
      std::string(1000, 'x') + "\"}}\n\n";
  const auto stream = [&](std::size_t pieces, bool reset) {
    // pieces and reset are copied because they are parameters that end with the outer call. head
    // and piece are used by reference, which works because they are declared before the servers
    // and outlive them.
    return [&, pieces, reset](const fake::Seen&) {
      fake::Reply r;
      r.headers.emplace_back("content-type", "text/event-stream");
      r.chunked = true;
      r.body = head;
      for (std::size_t i = 0; i < pieces; ++i) r.pieces.push_back({0ms, piece});
      r.reset = reset;
      return r;
    };
  };
  // The provider breaks its connection after 20 pieces; the other would send 8 MB, but its client
  // leaves after 32 KB.
  fake::Server breaking(stream(20, true));
  fake::Server long_one(stream(8000, false));
  auto& e = serve();
  const std::string body =
      R"({"model":"fresh","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})";
  struct Case {
    std::string name;
    const fake::Server& upstream;
    bool client_leaves;
  };
  // The breaking provider sends 20 × 250 = 5000 estimated tokens. A piece is about 1.1 KB, so a
  // client that reads 32 KB has passed 25 pieces, or more than 6000 tokens. Both are well over the
  // quota of 1000.
  const Case cases[] = {{"the provider cuts", breaking, false},
                        {"the client leaves", long_one, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Provider p;
    p.name = "Anthropic " + c.name;
    p.kind = model::Kind::anthropic;
    p.base_url = c.upstream.url("");
    p.api_keys = {"sk-fake-upstream"};
    p.models = {model::ModelCfg{"fake-model", 1.0, std::nullopt, 0, 0}};
    auto provider = e.save_provider(p);
    ASSERT_TRUE(provider.ok()) << provider.message();
    model::Route r = route_to("", "fresh", *provider);
    r.targets[0].model = "fake-model";
    // In the second round the route "fresh" exists already. Taking over its id replaces it, while
    // a new route of the same name would be refused.
    for (const auto& old : e.config().routes)
      if (old.name == "fresh") r.id = old.id;
    ASSERT_TRUE(e.save_route(r).ok());
    // Each case has its own key, so the quota starts unused. Counting only the reported 10 + 1
    // tokens would leave it far from its 1000, and the last request would pass.
    model::ClientKey k = client_key("", "quota " + c.name);
    k.limit.period = model::Period::day;
    k.limit.tokens = 1000;
    const auto key_id = e.save_key(k);
    ASSERT_TRUE(key_id.ok()) << key_id.message();
    std::string secret;
    for (const auto& saved : e.config().keys)
      if (saved.id == *key_id) secret = saved.key;
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"x-api-key", secret},
        {"anthropic-version", "2023-06-01"},
        {"content-type", "application/json"}};

    // Records pile up over the cases, so the wait below is for one more than there are now.
    const auto records = e.recent(100).size();
    if (c.client_leaves) {
      // A bare socket, because the client has to leave in the middle of the reply. It closes when
      // this block ends, with most of the stream still unsent.
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
      std::string req = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      boost::asio::write(s, boost::asio::buffer(req));
      std::string got;
      char buf[4096];
      while (got.size() < 32 * 1024) {
        boost::system::error_code ec;
        const auto n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        got.append(buf, n);
      }
      // The loop also ends on a read error, so this tells a stream that stopped early from a
      // client that left on purpose.
      ASSERT_GE(got.size(), 32u * 1024);
    } else {
      auto reply = testing_http::Client(port).post("/v1/messages", body, headers);
      // The status is 200 even though the provider breaks off, since the reply had already begun
      // by then.
      ASSERT_EQ(reply.status, 200) << reply.body;
    }
    ASSERT_TRUE(wait_until([&] { return e.recent(100).size() == records + 1; }));
    const auto rec = e.recent(1).front();
    EXPECT_EQ(rec.key_id, *key_id);
    // Input is taken as the provider reported it. Output must exceed the quota by the estimate,
    // and the record is marked as estimated.
    EXPECT_EQ(rec.input, 10u);
    EXPECT_GT(rec.output, 1000u);
    EXPECT_TRUE(rec.estimated);

    // The same headers carry the same key, so the refusal comes from what the interrupted reply
    // used up.
    auto refused = testing_http::Client(port).post(
        "/v1/messages",
        R"({"model":"fresh","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})",
        headers);
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_NE(refused.body.find("额度用完了"), std::string::npos) << refused.body;
  }
}

TEST_F(OpsGatewayTest, DataDirAndKeepAwakeReads) {
  auto& e = serve();
  EXPECT_EQ(e.data_dir(), dir.path());
  EXPECT_FALSE(e.keeping_awake());  // no keep-awake command on this platform stand-in
}

}  // namespace
}  // namespace engine_test
