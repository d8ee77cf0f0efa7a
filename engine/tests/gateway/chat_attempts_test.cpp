// Fail-over between attempts, the answers when nothing succeeds, the admission gate, budgets and
// the no-route texts, against scripted upstreams through the real gateway.

#include "chat_support.hpp"

#include "gateway/chat/admission.hpp"

#include <fmt/format.h>

namespace {

using namespace chattest;
using K = model::Kind;

// The text is captured by value because the handler runs after this function has returned. The
// reply is always in the OpenAI chat dialect, so it suits only upstreams configured with that
// kind.
fake::Server::Handler answer_text(std::string text) {
  return [text](const fake::Seen&) {
    return json_reply(200, whole_reply(K::openai_chat, text_response(text)));
  };
}

// The status and the error text are free to choose, which lets a test pick whether the gateway
// moves on to another attempt or gives up.
fake::Server::Handler answer_error(int status, std::string message) {
  return [status, message](const fake::Seen&) { return json_reply(status, error_json(message)); };
}

// The model name in the body is the name of the route that most tests configure; the upstream
// model is set separately in the route's targets.
std::string hello(K k = K::openai_chat) { return client_body(k, hello_request(), "test-model"); }

// A 500 is worth another attempt, so the client sees only the second provider's answer. The record
// describes the provider that finally answered, while its trace keeps both attempts in order.
TEST(ChatAttempts, ServerErrorFailsOverToTheNextProvider) {
  Gateway gw;
  fake::Server p1(answer_error(500, "boom"));
  fake::Server p2(answer_text("hi from p2"));
  gw.configure({provider("p1", "P1", K::openai_chat, p1), provider("p2", "P2", K::openai_chat, p2)},
               {route("test-model", {{"p1", "m1"}, {"p2", "m2"}})});
  auto r = gw.post(K::openai_chat, "test-model", hello());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_whole(K::openai_chat, r.body).text, "hi from p2");
  auto rec = gw.sink->wait();
  EXPECT_EQ(rec.attempts, 2u);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.provider_name, "P2");
  EXPECT_EQ(rec.upstream_model, "m2");
  ASSERT_EQ(rec.trace.size(), 2u);
  EXPECT_EQ(rec.trace[0].provider, "P1");
  EXPECT_EQ(rec.trace[0].status, 500);
  EXPECT_EQ(rec.trace[0].error, "boom");
  // Keys are numbered from 1 in the trace, whereas the health lookup further down takes the index
  // 0 for the same key.
  EXPECT_EQ(rec.trace[0].key, 1u);
  EXPECT_EQ(rec.trace[1].status, 200);
  EXPECT_TRUE(rec.trace[1].error.empty());
  // The failed key cools down; the good one is healthy.
  auto st = gw.shared->health().state("p1", 0);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->failures, 1u);
}

// Three kinds of upstream failure are told apart by status: 400 ends the run at once, 401 moves on
// and finally becomes 502, and 404 moves on but keeps its status if it is the last. The blocks
// share one gateway, so its records keep counting from one block to the next.
TEST(ChatAttempts, FinalAndRejectedFailuresAnswerInTheClientsDialect) {
  Gateway gw;
  {
    fake::Server p1(answer_error(400, "bad thing"));
    fake::Server p2(answer_text("never"));
    gw.configure(
        {provider("p1", "P1", K::openai_chat, p1), provider("p2", "P2", K::openai_chat, p2)},
        {route("test-model", {{"p1", "m"}, {"p2", "m"}})});
    auto r = gw.post(K::openai_chat, "test-model", hello());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_message(r.body), "P1: bad thing");
    // A second target was available and would have answered, so an empty request list proves that
    // 400 is not retried.
    EXPECT_TRUE(p2.requests().empty());
    auto rec = gw.sink->wait(0);
    EXPECT_EQ(rec.attempts, 1u);
    EXPECT_EQ(rec.status, 400);
  }
  {
    // Every attempt refused by its key: 502 with the last provider's name, as an Anthropic error.
    fake::Server p1(answer_error(401, "key one denied"));
    fake::Server p2(answer_error(401, "key two denied"));
    gw.configure({provider("p1", "P1", K::anthropic, p1), provider("p2", "P2", K::anthropic, p2)},
                 {route("test-model", {{"p1", "m"}, {"p2", "m"}})});
    auto r = gw.post(K::anthropic, "test-model", hello(K::anthropic));
    EXPECT_EQ(r.status, 502);
    auto doc = json::parse(r.body);
    EXPECT_EQ(doc.at("type"), "error");
    EXPECT_EQ(doc.at_pointer("/error/message"), "P2: key two denied");
    // Index 1 because the first block already left one record in this sink.
    auto rec = gw.sink->wait(1);
    EXPECT_EQ(rec.attempts, 2u);
    EXPECT_EQ(rec.status, 502);
    EXPECT_EQ(rec.error, "P2: key two denied");
  }
  {
    // 404 is retried while another attempt follows; on the last attempt it reaches the client.
    fake::Server p1(answer_error(404, "no such model"));
    fake::Server p2(answer_error(404, "no such model either"));
    gw.configure(
        {provider("p1", "P1", K::openai_chat, p1), provider("p2", "P2", K::openai_chat, p2)},
        {route("test-model", {{"p1", "m"}, {"p2", "m"}})});
    // The client gets the message of the last attempt, not the first, and each provider is asked
    // exactly once.
    auto r = gw.post(K::openai_chat, "test-model", hello());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(error_message(r.body), "P2: no such model either");
    EXPECT_EQ(p1.requests().size(), 1u);
    EXPECT_EQ(p2.requests().size(), 1u);
  }
}

TEST(ChatAttempts, AttemptsSettingIsClampedToOneThroughTwelve) {
  Gateway gw;
  fake::Server up(answer_error(503, "busy"));
  std::vector<std::string> keys;
  // Thirteen keys are one more than the highest number of attempts, so the result of 12 comes from
  // the clamp and not from running out of keys.
  for (int i = 0; i < 13; ++i) keys.push_back(fmt::format("sk-key-{:04}", i));
  gw.configure({provider("p1", "P1", K::openai_chat, up, keys)},
               {route("test-model", {{"p1", "m"}})});
  struct Case {
    std::uint32_t setting;
    std::size_t tries;
  };
  // The server's request list keeps growing over the rounds, so the tries of one round are the
  // difference from the previous total. The counter n picks the matching record.
  std::size_t seen = 0;
  std::size_t n = 0;
  // 0 is raised to 1, 20 is lowered to 12, and 4 lies in the range and is used as it is.
  for (auto c : {Case{0, 1}, Case{20, 12}, Case{4, 4}}) {
    gw.settings([&](gateway::GatewaySettings& s) { s.max_attempts = c.setting; });
    // Cooling keys still take part (they go last), so every try reaches the upstream.
    auto r = gw.post(K::openai_chat, "test-model", hello());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(up.requests().size() - seen, c.tries) << "setting " << c.setting;
    seen = up.requests().size();
    EXPECT_EQ(gw.sink->wait(n++).attempts, c.tries);
  }
}

// An unknown model never reaches an upstream, yet the request is still recorded. The text depends
// on whether anything is configured at all: without models it says so, otherwise it lists names
// the client could use.
TEST(ChatAttempts, UnknownModelListsTheFirstTwentyNames) {
  Gateway gw;
  const auto nope = client_body(K::openai_chat, hello_request(), "nope");
  auto r0 = gw.post(K::openai_chat, "nope", nope);
  EXPECT_EQ(r0.status, 404);
  EXPECT_EQ(error_message(r0.body), "还没有配置任何服务商或模型");

  fake::Server up(answer_text("x"));
  auto p = provider("p1", "P1", K::openai_chat, up);
  std::string expected;
  for (int i = 0; i < 25; ++i) {
    model::ModelCfg m;
    // The padding to two digits makes alphabetical order equal to the order of insertion, so the
    // expected list fits either one.
    m.id = fmt::format("model-{:02}", i);
    p.models.push_back(m);
    // Only the first 20 of the 25 names are expected, with a separator before each but the first.
    if (i < 20) expected += (i ? ", " : "") + fmt::format("model-{:02}", i);
  }
  // No route is configured, so the names offered to the client come from the provider's own model
  // list.
  gw.configure({p}, {});
  auto r = gw.post(K::openai_chat, "nope", nope);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_message(r.body), "没有配置模型 nope。可用的模型: " + expected);
  // Index 1, since the request made before anything was configured was recorded as well.
  auto rec = gw.sink->wait(1);
  EXPECT_EQ(rec.status, 404);
  EXPECT_EQ(rec.attempts, 0u);
  EXPECT_TRUE(rec.provider_id.empty());
  // The line of a local-key request without attempts has no key, key id, trace or cache_write.
  auto line = rec.serialize();
  EXPECT_EQ(line.find("\"key\""), std::string::npos);
  EXPECT_EQ(line.find("\"key_id\""), std::string::npos);
  EXPECT_EQ(line.find("\"trace\""), std::string::npos);
  EXPECT_EQ(line.find("\"cache_write\""), std::string::npos);
  // The provider id is written even when empty, unlike the fields above. If it were left out,
  // find() would return npos, the largest possible value, and the comparison would fail.
  EXPECT_LT(line.find("\"provider_id\":\"\""), line.find("\"status\":404"));
}

// Two gates stand in front of the upstream: first the patterns of the access key, then the
// admission decision of the sink. A refusal at either one leaves no record, so the record count
// stays at the single request that got through.
TEST(ChatAttempts, KeyPatternsAndSinkRefusals) {
  Gateway gw;
  fake::Server up(answer_text("ok"));
  gw.configure({provider("p1", "P1", K::openai_chat, up)},
               {route("gpt-4o", {{"p1", "m"}}), route("claude-3", {{"p1", "m"}})});
  const std::string key = "qv-" + std::string(40, 'a');
  gw.shared->set_keys({gateway::KeyAuth{"k1", "Team", key, {"gpt-*"}, 0, true}});

  // The capitals are deliberate: both the key's pattern "gpt-*" and the route name "gpt-4o" must
  // match without regard to case.
  auto ok = gw.post(K::openai_chat, "GPT-4o",
                    client_body(K::openai_chat, hello_request(), "GPT-4o"), false, {}, key);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(gw.sink->admits(), 1);
  auto rec = gw.sink->wait(0);
  EXPECT_EQ(rec.key, "Team");
  EXPECT_EQ(rec.key_id, "k1");

  // The route exists and works, so the 403 comes from the key's patterns alone. Both dialects are
  // tried because the error document has to take the shape the client expects.
  for (K k : {K::openai_chat, K::anthropic}) {
    auto no = gw.post(k, "claude-3", client_body(k, hello_request(), "claude-3"), false, {}, key);
    EXPECT_EQ(no.status, 403);
    EXPECT_EQ(error_message(no.body), "这个访问密钥不能使用模型 claude-3");
    if (k == K::anthropic) {
      EXPECT_EQ(json::parse(no.body).at("type"), "error");
    }
  }
  EXPECT_EQ(gw.sink->admits(), 1);  // never asked for a model outside the patterns
  EXPECT_EQ(gw.sink->count(), 1u);  // refusals are not recorded

  // The refusal's third value becomes the retry-after header. When it is unset, as in the second
  // refusal below, the header must be missing.
  gw.sink->refuse(gateway::Refusal{429, "今天的额度用完了", 3600});
  auto limited =
      gw.post(K::openai_chat, "gpt-4o", client_body(K::openai_chat, hello_request(), "gpt-4o"));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("retry-after"), "3600");
  EXPECT_EQ(error_message(limited.body), "今天的额度用完了");
  gw.sink->refuse(gateway::Refusal{403, "停用", std::nullopt});
  auto refused =
      gw.post(K::openai_chat, "gpt-4o", client_body(K::openai_chat, hello_request(), "gpt-4o"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("retry-after"), "");
  EXPECT_EQ(gw.sink->count(), 1u);
}

TEST(ChatAttempts, ProvidersOverBudgetAreDropped) {
  Gateway gw;
  fake::Server a(answer_text("from a"));
  fake::Server b(answer_text("from b"));
  // Two keys, combined with the two targets used below, give several candidates for one provider.
  // That is what makes the check for a single message and a single budget question meaningful.
  auto pa = provider("pa", "P", K::openai_chat, a, {"sk-key-a-0001", "sk-key-a-0002"});
  pa.budget = model::Budget{model::Period::month, 5.0};
  auto pb = provider("pb", "Q", K::openai_chat, b);
  pb.budget = model::Budget{model::Period::day, 1.0};
  // 5.2 spent against a limit of 5.0 puts this provider over its budget from the start.
  gw.sink->set_spent("pa", 5.2);

  // Over budget next to a healthy provider: the healthy one answers.
  gw.configure({pa, pb}, {route("test-model", {{"pa", "m"}, {"pa", "m2"}, {"pb", "m"}})});
  // Both targets of the first provider are skipped without being contacted, so the request is
  // answered although most of the route is over budget.
  auto r = gw.post(K::openai_chat, "test-model", hello());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(read_whole(K::openai_chat, r.body).text, "from b");
  EXPECT_TRUE(a.requests().empty());

  // Only the over-budget provider (two targets, two keys): one message, asked once.
  gw.configure({pa, pb}, {route("test-model", {{"pa", "m"}, {"pa", "m2"}})});
  // The counter runs on from the earlier request, so only the difference counts for this one.
  int asks = gw.sink->spent_asks();
  r = gw.post(K::openai_chat, "test-model", hello());
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(error_message(r.body), "服务商「P」本月预算已用完(已用 $5.20 / 上限 $5.00)");
  EXPECT_EQ(gw.sink->spent_asks() - asks, 1);

  // Two over budget: both messages joined by ";".
  gw.sink->set_spent("pb", 1.0);
  // The second provider has spent exactly its limit, 1.00 of 1.00, and that already counts as used
  // up. The wording also follows the period: this month for one, today for the other.
  gw.configure({pa, pb}, {route("test-model", {{"pa", "m"}, {"pb", "m"}})});
  r = gw.post(K::openai_chat, "test-model", hello());
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(
      error_message(r.body),
      "服务商「P」本月预算已用完(已用 $5.20 / 上限 $5.00);服务商「Q」今天预算已用完(已用 $1.00 / 上限 $1.00)");
}

// A run that has started is finished and recorded even if nobody is left to read the answer. The
// upstream holds back its reply for 200 ms, so the client's socket is closed before the reply can
// arrive.
TEST(ChatAttempts, ClientGoingAwayDoesNotStopTheRun) {
  Gateway gw;
  fake::Server slow([](const fake::Seen&) {
    auto r = json_reply(200, whole_reply(K::openai_chat, text_response("late")));
    r.head_delay = std::chrono::milliseconds(200);
    return r;
  });
  gw.configure({provider("p1", "P1", K::openai_chat, slow)}, {route("test-model", {{"p1", "m"}})});
  {
    namespace asio = boost::asio;
    // A bare socket is used here because the client has to hang up without reading a response.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), gw.port()});
    const std::string body = hello();
    // The request is complete, with a matching Content-Length, so the gateway has everything it
    // needs to start before the socket closes.
    asio::write(
        s,
        asio::buffer(fmt::format(
            "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
            "Content-Length: {}\r\n\r\n{}",
            kLocalKey, body.size(), body)));
  }  // gone before the upstream answers
  // The status and the output count show that the upstream's reply was read to its end, and the
  // single request shows that the lost client caused no retry.
  auto rec = gw.sink->wait();
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.output, 5u);
  EXPECT_EQ(slow.requests().size(), 1u);
}

// Calls the final step directly with a context built by hand, since ordinary requests do not
// easily get there without an attempt. The step writes the record as well as the response.
TEST(ChatAttempts, NoAttemptAtAllAnswers502) {
  Gateway gw;
  gateway::chat::ChatCtx ctx;
  ctx.shared = gw.shared;
  ctx.client = K::anthropic;
  ctx.started = std::chrono::steady_clock::now();
  // No last failure is passed, so there is no provider to name and the general message is used.
  auto res = gateway::chat::fail_after_attempts(ctx, gateway::RequestRecord{}, std::nullopt);
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(error_message(res.body), "没有可用的候选");
  EXPECT_EQ(gw.sink->wait().status, 502);

  // A last failure outside 400..599 becomes 502, with the provider's name in front.
  gateway::chat::LastFailure last{gateway::chat::AttemptError{"odd", std::nullopt, 302, false, {}},
                                  "P"};
  // 302 is no usable error status for the client, so 502 takes its place while the text "odd" is
  // kept.
  res = gateway::chat::fail_after_attempts(ctx, gateway::RequestRecord{}, last);
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(error_message(res.body), "P: odd");
}

// A status of 200 does not make an attempt successful when the body is an error document, empty or
// blank. Such an attempt counts as 502, moves on to the next target and marks the key's health.
// Two of the bodies also repeat the provider's key, which must not show up in the trace, the
// record or the client's answer.
TEST(ChatAttempts, SuccessStatusAroundAnErrorOrNothingFailsTheAttempt) {
  const std::string key = "sk-echoed-secret-0042";
  struct Case {
    std::string name;
    K dialect;
    std::string body;
  };
  const Case cases[] = {
      {"chat error document", K::openai_chat, error_json("bad key " + key)},
      {"anthropic error document", K::anthropic,
       R"({"type":"error","error":{"type":"x","message":"bad key )" + key + R"("}})"},
      {"empty body", K::openai_chat, ""},
      {"blank body", K::anthropic, " \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    // The handlers hold c by reference; both servers are created inside the loop body and end
    // before the next case begins.
    fake::Server bad([&](const fake::Seen&) { return json_reply(200, c.body); });
    fake::Server good([&](const fake::Seen&) {
      return json_reply(200, whole_reply(c.dialect, text_response("from good")));
    });
    gw.configure(
        {provider("p1", "P1", c.dialect, bad, {key}), provider("p2", "P2", c.dialect, good)},
        {route("test-model", {{"p1", "m"}, {"p2", "m"}})});
    auto r = gw.post(c.dialect, "test-model", hello(c.dialect));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(read_whole(c.dialect, r.body).text, "from good");
    auto rec = gw.sink->wait(0);
    EXPECT_EQ(rec.attempts, 2u);
    ASSERT_EQ(rec.trace.size(), 2u);
    // The trace carries the status the gateway assigned, not the 200 that the upstream sent.
    EXPECT_EQ(rec.trace[0].status, 502);
    EXPECT_EQ(rec.trace[0].error.find(key), std::string::npos);
    EXPECT_TRUE(gw.shared->health().state("p1", 0));

    // With no other target left, the client hears 502 in its own dialect.
    Gateway lone;
    // The same misbehaving server is reused behind a second gateway, which has its own sink, so
    // its records start at index 0 again.
    lone.configure({provider("p1", "P1", c.dialect, bad, {key})},
                   {route("test-model", {{"p1", "m"}})});
    auto alone = lone.post(c.dialect, "test-model", hello(c.dialect));
    EXPECT_EQ(alone.status, 502);
    EXPECT_EQ(alone.body.find(key), std::string::npos) << alone.body;
    // A top-level "type" belongs to the Anthropic error form only. Comparing for equality checks
    // both directions: it must be there for that client and absent for the other.
    EXPECT_EQ(json::parse(alone.body).as_object().contains("type"), c.dialect == K::anthropic);
    EXPECT_FALSE(error_message(alone.body).empty());
    auto failed = lone.sink->wait(0);
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.error.find(key), std::string::npos);
  }
}

// A body that is not JSON at all is treated differently from an empty one or an error document: it
// counts as a success and is passed on. Only the provider's key inside it is replaced by an
// ellipsis.
TEST(ChatAttempts, UnparsableSuccessBodiesPassThroughWithoutTheKey) {
  const std::string key = "sk-echoed-secret-0042";
  Gateway gw;
  fake::Server up([&](const fake::Seen&) { return json_reply(200, "not json, key " + key); });
  gw.configure({provider("p1", "P1", K::openai_chat, up, {key})},
               {route("test-model", {{"p1", "m"}})});
  auto r = gw.post(K::openai_chat, "test-model", hello());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "not json, key …");
}

TEST(ChatAttempts, CompressedRepliesReachEveryClientDecoded) {
  // A chat completion saying "zipped hello", gzip-compressed.
  static constexpr unsigned char kZipped[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x3d, 0x4e, 0xcb, 0x0a, 0xc2,
      0x30, 0x10, 0xfc, 0x15, 0x99, 0x73, 0x10, 0x1f, 0x78, 0xc9, 0xaf, 0x88, 0x48, 0x4c, 0x56,
      0x1b, 0x4d, 0xb3, 0xa1, 0xbb, 0x05, 0xb1, 0xe4, 0xdf, 0x4d, 0x0e, 0xed, 0x69, 0x99, 0xc7,
      0xce, 0xcc, 0x82, 0x18, 0x60, 0xe1, 0x8f, 0x30, 0xe0, 0xc7, 0x9b, 0xbc, 0x76, 0x34, 0x38,
      0xdd, 0x7b, 0x1e, 0x4b, 0x22, 0x8d, 0x9c, 0x9b, 0x34, 0x72, 0xa0, 0xd4, 0x94, 0xb9, 0x34,
      0xe0, 0x07, 0x8e, 0x9e, 0x04, 0xf6, 0xba, 0x20, 0xe6, 0x40, 0x5f, 0xd8, 0x43, 0xb3, 0x90,
      0x88, 0x7b, 0x11, 0xec, 0x82, 0x89, 0x53, 0xbb, 0x70, 0x22, 0x51, 0xd4, 0x65, 0xed, 0x3f,
      0x9c, 0x95, 0x72, 0x0f, 0xff, 0xc5, 0x52, 0x28, 0xec, 0x06, 0x4a, 0x89, 0x51, 0x0d, 0x9e,
      0x31, 0x47, 0x19, 0xee, 0x13, 0x39, 0x69, 0x55, 0x16, 0xa2, 0x5c, 0x50, 0x6f, 0x06, 0xf3,
      0x1a, 0x57, 0xa6, 0x36, 0x45, 0xef, 0xca, 0x1f, 0xca, 0xad, 0xf5, 0xdc, 0xd3, 0xd6, 0x6d,
      0x1b, 0x7b, 0x32, 0x50, 0x56, 0x97, 0x36, 0xe2, 0x52, 0xeb, 0x1f, 0xe9, 0x26, 0x2f, 0xd2,
      0xdd, 0x00, 0x00, 0x00};
  Gateway gw;
  fake::Server up([](const fake::Seen& seen) {
    // Compressed replies are only to be expected if the gateway offers gzip to the upstream, so
    // the request header is checked as well.
    EXPECT_NE(seen.header("accept-encoding").find("gzip"), std::string::npos);
    // The length is passed explicitly because the compressed data contains zero bytes, at which a
    // plain C string would end.
    auto r = json_reply(200, std::string(reinterpret_cast<const char*>(kZipped), sizeof kZipped));
    r.headers.emplace_back("content-encoding", "gzip");
    return r;
  });
  gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("test-model", {{"p1", "m"}})});
  // The first client speaks the upstream's dialect. The second needs the reply translated, which
  // is possible only once the body has been decompressed.
  for (K client : {K::openai_chat, K::anthropic}) {
    SCOPED_TRACE(static_cast<int>(client));
    auto r = gw.post(client, "test-model", hello(client));
    ASSERT_EQ(r.status, 200) << r.body;
    // The body goes out as plain text, so a leftover gzip header would make the client try to
    // decompress it again.
    EXPECT_EQ(r.header("content-encoding"), "");
    EXPECT_EQ(read_whole(client, r.body).text, "zipped hello");
  }
}

}  // namespace
