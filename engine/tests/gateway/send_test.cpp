/*
 * Drives single upstream attempts through gateway::chat::send against local fake servers and
 * checks the reply or the classified failure that comes back. The fixture's send() runs the call()
 * coroutine on the fixture's thread pool; call() builds the headers, sends, reads the body under a
 * 1,024-byte cap and folds both steps into one Outcome. A failure carries a status, a message, a
 * class and a retry flag, which the tests compare one by one. The rules for deadlines and status
 * classes are also checked directly, without a server.
 */
#include "gateway/send.hpp"

#include "gateway/upstream.hpp"

#include "support/fake_upstream.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using gateway::chat::AttemptError;
using gateway::chat::FailureClass;
using gateway::chat::SendLimits;

// Admits every request, drops the records and reports no spending or use, so that quotas play no
// part in these tests.
struct QuietSink : gateway::Sink {
  std::optional<gateway::Refusal> admit(const gateway::Caller&, std::string_view) override {
    return std::nullopt;
  }
  void record(gateway::RequestRecord) override {}
  std::optional<double> spent(const model::Provider&) override { return std::nullopt; }
  std::uint64_t used_today(std::string_view) override { return 0; }
};

struct SendTest : ::testing::Test {
  // Done in the constructor so that it happens before a test sends its first request.
  SendTest() { fake::clear_proxy_environment(); }

  // The provider gets the whole key list, while the attempt itself uses the first key, or an empty
  // one when the list is empty.
  gateway::route::Attempt attempt(std::string proxy = "",
                                  std::vector<std::string> keys = {"MYSECRETKEY123"}) {
    auto p = std::make_shared<model::Provider>();
    p->id = "p";
    p->kind = model::Kind::openai_chat;
    p->proxy = std::move(proxy);
    p->api_keys = keys;
    return gateway::route::Attempt{p, 0, keys.empty() ? "" : keys[0], "m", 1.0};
  }

  // An error can come from sending or from reading the body. In the first case status stays 0; in
  // the second it already holds the status of the response head.
  struct Outcome {
    int status = 0;  // 2xx: the response's status
    std::string body;
    std::optional<AttemptError> error;
  };

  Outcome send(const std::string& url, bool stream, bool another_follows, gateway::route::Attempt a,
               SendLimits limits = {}) {
    return fake::run(threads,
                     call(shared, settings, std::move(a), url, stream, another_follows, limits));
  }

  // Parameters are taken by value because a coroutine keeps copies of those in its frame;
  // references to the caller's temporaries could dangle once it suspends.
  static asio::awaitable<Outcome> call(std::shared_ptr<gateway::Shared> shared,
                                       gateway::GatewaySettings settings, gateway::route::Attempt a,
                                       std::string url, bool stream, bool another_follows,
                                       SendLimits limits) {
    auto headers = gateway::upstream::upstream_headers(a, gateway::Headers{}, false, stream);
    auto sent =
        co_await gateway::chat::send(headers, *shared, settings, a, url, std::string(R"({"x":1})"),
                                     stream, another_follows, limits);
    Outcome out;
    if (!sent) {
      out.error = sent.error();
      co_return out;
    }
    out.status = sent->status;
    // send() returns as soon as the head is judged and leaves the body unread, so a reply past
    // 1,024 bytes fails here and not in the step before.
    auto body = co_await gateway::chat::read_reply(sent->body, 1024);
    if (body)
      out.body = body.value();
    else
      out.error = body.error();
    co_return out;
  }

  // The first-byte limit is a hundred times shorter than the floor for non-streamed requests, so a
  // test can tell by the outcome which of the two was applied.
  static SendLimits fast() {
    SendLimits l;
    l.first_byte = 50ms;
    l.non_stream_floor = 5s;
    l.error_body_time = 5s;
    return l;
  }

  // Declared before the shared state, which takes its executor at construction; members are
  // destroyed in reverse order, so the pool also outlives this reference to that state.
  asio::thread_pool threads{2};
  std::shared_ptr<gateway::Shared> shared =
      gateway::Shared::create(std::make_shared<QuietSink>(), threads.get_executor());
  gateway::GatewaySettings settings;
};

TEST(SendRules, HeadDeadlineAndStatusTable) {
  using gateway::chat::classify;
  using gateway::chat::head_deadline;
  EXPECT_EQ(head_deadline(true, 90s), 90s);
  // Without streaming the deadline is the larger of the configured time and 300 s: 90 s becomes
  // 300 s, while 301 s and 400 s stay as they are.
  EXPECT_EQ(head_deadline(false, 90s), 300s);
  EXPECT_EQ(head_deadline(true, 301s), 301s);
  EXPECT_EQ(head_deadline(false, 301s), 301s);
  EXPECT_EQ(head_deadline(false, 400s), 400s);

  // "another" says whether a further attempt follows. It decides the 404 rows: worth a retry
  // elsewhere if one follows, final if not. The 400, 413 and 422 rows stay final even with another
  // attempt to come. 599 and 600 mark the upper edge of the transient range.
  struct Case {
    std::uint16_t status;
    bool another;
    FailureClass cls;
    bool retry;
  } cases[] = {
      {408, false, FailureClass::Transient, true}, {409, false, FailureClass::Transient, true},
      {425, false, FailureClass::Transient, true}, {500, false, FailureClass::Transient, true},
      {599, false, FailureClass::Transient, true}, {429, false, FailureClass::RateLimited, true},
      {401, false, FailureClass::Rejected, true},  {402, false, FailureClass::Rejected, true},
      {403, false, FailureClass::Rejected, true},  {404, true, FailureClass::Other, true},
      {404, false, FailureClass::Other, false},    {400, true, FailureClass::Other, false},
      {422, true, FailureClass::Other, false},     {413, true, FailureClass::Other, false},
      {302, true, FailureClass::Other, false},     {101, true, FailureClass::Other, false},
      {600, true, FailureClass::Other, false},
  };
  for (const auto& c : cases) {
    auto [cls, retry] = classify(c.status, c.another);
    EXPECT_EQ(cls, c.cls) << c.status;
    EXPECT_EQ(retry, c.retry) << c.status;
  }
}

TEST_F(SendTest, SuccessReturnsTheUnreadReplyAndSendsHeadersAndBody) {
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    r.body = R"({"ok":true})";
    return r;
  });
  auto out = send(up.url("/v1/chat/completions"), false, false, attempt(), fast());
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"ok":true})");
  auto seen = up.requests();
  // One request on the wire also shows that send() makes a single attempt and leaves retrying to
  // its caller.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"x":1})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer MYSECRETKEY123");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

TEST_F(SendTest, StreamedHeadPastTheFirstByteTimeoutIs504) {
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    r.hold = true;
    return r;
  });
  // Streaming is on, so the 50 ms first-byte limit applies as it stands; without it the 5 s floor
  // would take over.
  auto out = send(up.url("/"), true, true, attempt(), fast());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->status, 504);
  EXPECT_EQ(out.error->message, "等待上游响应超时");
  EXPECT_EQ(out.error->cls, FailureClass::Transient);
  EXPECT_TRUE(out.error->retry);
  EXPECT_FALSE(out.error->retry_after);
}

TEST_F(SendTest, NonStreamedRequestWaitsAtLeastTheFloor) {
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    r.head_delay = 300ms;  // well past the 50 ms first-byte time-out, well before the floor
    r.body = "late";
    return r;
  });
  // The deadline is max(50 ms, 5 s) = 5 s, so a head that arrives after 300 ms is still in time.
  auto out = send(up.url("/"), false, false, attempt(), fast());
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.body, "late");
}

TEST_F(SendTest, StatusesBecomeClassedFailuresWithTheUpstreamMessage) {
  fake::Server up([](const fake::Seen& s) {
    fake::Reply r;
    // The path tells the server which status to give: "/404" is answered with 404 and the message
    // "status 404", so one server covers the whole table.
    r.status = std::stoi(s.target.substr(1));
    r.body = R"({"error":{"message":"status )" + s.target.substr(1) + R"("}})";
    if (r.status == 429) r.headers = {{"retry-after", "7"}};
    // The target lies on this same server, so a client that followed the redirect would leave a
    // second request for the last loop to find.
    if (r.status == 302) r.headers = {{"location", "/elsewhere"}};
    return r;
  });
  struct Case {
    int status;
    bool another;
    FailureClass cls;
    bool retry;
  } cases[] = {
      {404, true, FailureClass::Other, true},        {404, false, FailureClass::Other, false},
      {400, true, FailureClass::Other, false},       {422, true, FailureClass::Other, false},
      {429, false, FailureClass::RateLimited, true}, {403, false, FailureClass::Rejected, true},
      {503, false, FailureClass::Transient, true},   {302, true, FailureClass::Other, false},
  };
  for (const auto& c : cases) {
    auto out = send(up.url("/" + std::to_string(c.status)), false, c.another, attempt(), fast());
    ASSERT_TRUE(out.error) << c.status;
    EXPECT_EQ(out.error->status, c.status);
    EXPECT_EQ(out.error->cls, c.cls) << c.status;
    EXPECT_EQ(out.error->retry, c.retry) << c.status;
    EXPECT_EQ(out.error->message, "status " + std::to_string(c.status));
    // The header's 7 is read as seconds and kept as 7,000 ms; the other statuses send no such
    // header and must leave the field empty.
    if (c.status == 429)
      EXPECT_EQ(out.error->retry_after, std::chrono::milliseconds(7s));
    else
      EXPECT_FALSE(out.error->retry_after);
  }
  // The redirect was not followed.
  for (const auto& s : up.requests()) EXPECT_NE(s.target, "/elsewhere");
}

TEST_F(SendTest, OnlyTheFirst64KiBOfAnErrorBodyAreRead) {
  // The first 65,536 bytes are a complete JSON document; anything more would spoil it.
  std::string doc = R"({"message":"ok-)";
  // The opening is 15 bytes and the closing quote and brace take 2, so 65,519 filler bytes bring
  // the document to exactly 65,536.
  doc += std::string(65'536 - doc.size() - 2, 'p') + R"("})";
  ASSERT_EQ(doc.size(), 65'536u);
  // The tail of x bytes makes the JSON invalid as soon as one of them is read, so getting the
  // message out proves where reading stopped.
  std::string body = doc + std::string(1'000'000 - doc.size(), 'x');
  fake::Server up([&](const fake::Seen&) {
    fake::Reply r;
    r.status = 500;
    r.body = body;
    return r;
  });
  auto out = send(up.url("/"), false, false, attempt(), fast());
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->message.starts_with("ok-ppp")) << out.error->message.substr(0, 40);
  EXPECT_EQ(out.error->cls, FailureClass::Transient);
}

TEST_F(SendTest, EndlessErrorBodyIsCutOffInTime) {
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    r.status = 502;
    r.trickle = true;
    return r;
  });
  auto limits = fast();
  // Shortened from 5 s, as the body does not end by itself and the test waits out this whole
  // limit.
  limits.error_body_time = 200ms;
  auto out = send(up.url("/"), false, false, attempt(), limits);
  ASSERT_TRUE(out.error);
  // The status was known before the body was cut off, so the failure keeps 502 and does not turn
  // into a time-out.
  EXPECT_EQ(out.error->status, 502);
  // What arrived before the cut is not JSON, and the raw text serves as the message.
  EXPECT_TRUE(out.error->message.starts_with("x")) << out.error->message;
  EXPECT_TRUE(out.error->retry);
}

TEST_F(SendTest, ConfiguredKeysAreScrubbedFromUpstreamErrors) {
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    r.status = 401;
    // The same key that attempt() configures by default; scrubbing depends on that match, so
    // change both together.
    r.body = R"({"error":{"message":"key MYSECRETKEY123 is not valid"}})";
    return r;
  });
  auto out = send(up.url("/"), false, false, attempt(), fast());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "key … is not valid");
}

TEST_F(SendTest, ProxyChoiceAndPoolRefusal) {
  // A malformed proxy address is a configuration mistake, so it is final even though another
  // attempt is said to follow.
  auto bad = send("http://127.0.0.1:9/", false, true, attempt("http://[bad"), fast());
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->status, 400);
  EXPECT_EQ(bad.error->message, "上游代理地址格式不对");
  EXPECT_EQ(bad.error->cls, FailureClass::Other);
  EXPECT_FALSE(bad.error->retry);

  // A provider proxy of blanks falls back to the settings' proxy.
  fake::Server proxy([](const fake::Seen&) {
    fake::Reply r;
    r.body = "via proxy";
    return r;
  });
  settings.upstream_proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Nothing has to listen on port 9: the fake proxy answers the request itself.
  auto out = send("http://127.0.0.1:9/v1/chat/completions", false, false, attempt("   "), fast());
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A plain HTTP proxy receives the full URL in the request line, where a direct request carries
  // just the path.
  EXPECT_EQ(proxy.requests()[0].target, "http://127.0.0.1:9/v1/chat/completions");
}

TEST_F(SendTest, TransportFailuresAreTransient) {
  std::uint16_t port;
  {
    asio::io_context ctx;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, so
    // the number is known but nobody listens on it and the connection is refused.
    asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto out = send("http://127.0.0.1:" + std::to_string(port) + "/", false, true, attempt(), fast());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->status, 502);
  EXPECT_EQ(out.error->message, "连接失败(网络不通、地址不对或被拒绝)");
  EXPECT_EQ(out.error->cls, FailureClass::Transient);
  EXPECT_TRUE(out.error->retry);
}

TEST_F(SendTest, OversizedReplyIsATransientFailure) {
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    // One byte more than the cap that call() passes to read_reply. The head is a good one, so the
    // failure arises while reading the body, and is reported as 502.
    r.body = std::string(1025, 'z');
    return r;
  });
  auto out = send(up.url("/"), false, false, attempt(), fast());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->status, 502);
  EXPECT_EQ(out.error->message, "上游回复太大(超过 1024 字节),已放弃");
  EXPECT_EQ(out.error->cls, FailureClass::Transient);
  EXPECT_TRUE(out.error->retry);
}

}  // namespace
