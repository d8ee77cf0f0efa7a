/*
 * Runs the cloud client against a fake cloud on loopback and checks both ends: the requests the
 * service receives, and the records or failure sentences the caller gets back. Replies are
 * scripted per path with cloud.fail before the request goes out, and several queued for one path
 * are used in the order they were queued. The first tests use the fixture's raw post, the middle
 * ones the typed calls, and the last ones cloud::call with an operation that counts its attempts.
 * run waits for the coroutine's result, so the fake's record of requests can be read straight
 * afterwards.
 */
#include "cloud_support.hpp"

#include <boost/json/serialize.hpp>

#include <atomic>
#include <functional>

namespace {

namespace asio = boost::asio;
using cloud_test::CloudTest;
using namespace std::chrono_literals;

// The two faults are queued together and used in order, so the first post gets the reply at the
// cap and the second the one beyond it.
TEST_F(CloudTest, ReplySizeCapIsExactlyFourMebibytes) {
  cloud.fail("/p", fake::Fault::exact());
  cloud.fail("/p", fake::Fault::oversize());
  auto exact = post("/p");
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  // The 10 bytes are the JSON around the padding: {"pad":" takes 8 and "} takes 2. A pad of
  // 4194304 - 10 = 4194294 characters therefore makes a body of exactly 4 MiB, which must still be
  // read.
  EXPECT_EQ(exact->as_object().at("pad").as_string().size(), 4u * 1024 * 1024 - 10);
  auto over = post("/p");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "这个地址返回的内容过大,不像是云端服务");
}

// A 200 reply of `depth` nested JSON arrays.
fake::Reply deep(std::size_t depth) {
  fake::Reply r;
  r.headers = {{"content-type", "application/json"}};
  // The brackets balance, so the text is valid JSON at any depth and only the nesting can make the
  // reader refuse it.
  r.body = std::string(depth, '[') + std::string(depth, ']');
  return r;
}

// Each row queues one fault and checks the sentence it turns into. An empty body and a non-JSON
// body give the same sentence, an HTML page is named by its HTTP status, and a JSON error with a
// known code gets that code's own sentence even on a 500.
TEST_F(CloudTest, RepliesThatAreNotUsableBecomeTheirFailures) {
  struct Case {
    fake::Fault fault;
    std::string text;
  };
  const Case cases[] = {
      {fake::Fault::empty(), "这个地址返回的不是 JSON,不像是云端服务"},
      {fake::Fault::not_json(), "这个地址返回的不是 JSON,不像是云端服务"},
      {fake::Fault::html(502), "这个地址返回了 HTTP 502,不像是云端服务"},
      {fake::Fault::error(500, {{"error", "bad_day"}}), "这台设备的日期不对,请校准系统时间后再试"},
      // JSON nested deeper than the reader goes is the service's, only unreadable here.
      {fake::Fault{deep(129)}, "云端服务的回答看不懂,客户端可能需要更新"},
  };
  for (const auto& c : cases) {
    cloud.fail("/p", c.fault);
    auto got = post("/p");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.text);
  }

  // An HTML error page still counts as a service failure, but one that carries nothing except the
  // status. Comparing with a ServiceError that has just its status set proves that no other member
  // was filled in from the page.
  cloud.fail("/p", fake::Fault::html(500));
  auto html = post("/p");
  ASSERT_FALSE(html.ok());
  ASSERT_NE(html.error().service(), nullptr);
  cloud::ServiceError bare;
  bare.status = 500;
  EXPECT_EQ(*html.error().service(), bare);
}

TEST_F(CloudTest, TimeOutAndResetAreTransportFailures) {
  cloud.fail("/p", fake::Fault::hang());
  // post swaps in the default site only when the passed base equals cloud::kBase. This one has the
  // fake's base, so its 300 ms limit is kept and the hang ends long before the usual 5 s.
  auto slow = post("/p", {}, cloud::Site{cloud.base(), 300ms});
  ASSERT_FALSE(slow.ok());
  ASSERT_NE(slow.error().transport(), nullptr);
  EXPECT_EQ(slow.error().text(), "连不上云端服务:连接或响应超时");

  cloud.fail("/p", fake::Fault::reset());
  auto reset = post("/p");
  ASSERT_FALSE(reset.ok());
  ASSERT_NE(reset.error().transport(), nullptr) << reset.error().text();
  // rfind with position 0 is a starts-with test. The prefix is fixed, and the reason after the
  // colon is left open.
  EXPECT_EQ(reset.error().text().rfind("连不上云端服务:", 0), 0u);
}

// The service takes the request and the connection closes before its answer: on a connection
// that already carried one (the request may not go again) and on a fresh one.
TEST_F(CloudTest, AConnectionClosedBeforeTheAnswerSaysSo) {
  // No fault is queued here, so the fake answers by itself, and a service failure shows that a
  // complete reply came back. That leaves a used connection behind for the first round of the
  // loop; the drop in that round closes it, so the second round starts on a new one.
  auto warm = post("/p");
  ASSERT_FALSE(warm.ok());
  ASSERT_NE(warm.error().service(), nullptr) << warm.error().text();
  for (const char* when : {"kept", "fresh"}) {
    SCOPED_TRACE(when);
    cloud.fail("/p", fake::Fault::committed_then_dropped());
    auto got = post("/p");
    ASSERT_FALSE(got.ok());
    ASSERT_NE(got.error().transport(), nullptr) << got.error().text();
    EXPECT_EQ(got.error().text(), "连不上云端服务:连接在收到回答之前被关闭");
  }
}

// Every call's path, body bytes (keys in order) and authorization, as the service sees them.
TEST_F(CloudTest, EachCallSendsItsPathBodyAndToken) {
  using Send = std::function<asio::awaitable<void>(net::ClientHandle, cloud::Site)>;
  // One expected request together with the call that should produce it. The token flag says
  // whether an authorization header must be present or must be missing.
  struct Case {
    std::string path;
    std::string body;
    bool token;
    // These lambdas are coroutines, and a coroutine reads its captures through the closure object,
    // not from its own frame. The closure must outlive the coroutine, which holds because cases
    // keeps it and run does not return before the coroutine is done.
    Send send;
  };
  const std::string t = "tok";
  replica::WireItem settings;
  // The item has no data, and the expected body shows that an unset data member is left out
  // instead of being written as null.
  settings.key = "settings";
  settings.edited_at = 5;
  const std::vector<replica::WireItem> one{settings};
  const std::vector<replica::WireItem> none;
  // The repeated paths pin down the optional members. In /v1/sync an empty version is still
  // written as "" and an empty list as [], but an empty device is left out. In /v1/shares/put,
  // base_rev appears only when given, and 4294967295 must come out unsigned. share_usage is given
  // no day count here, yet its body carries 35.
  const Case cases[] = {
      {"/v1/auth/send_code", R"({"email":"a@b.co"})", false,
       [](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::send_code(c, s, std::string("a@b.co"));
       }},
      {"/v1/auth/verify", R"({"email":"a@b.co","code":"123456","device":"Mac · 书房"})", false,
       [](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::verify(c, s, std::string("a@b.co"), std::string("123456"),
                                      std::string("Mac · 书房"));
       }},
      {"/v1/auth/logout", R"({"all":true})", true,
       [t](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::logout(c, s, t, true);
       }},
      {"/v1/account/delete", "{}", true,
       [t](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::delete_account(c, s, t);
       }},
      {"/v1/devices", "{}", true,
       [t](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::list_devices(c, s, t);
       }},
      {"/v1/devices/send_code", R"({"id":"d1"})", true,
       [t](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::device_code(c, s, t, std::string("d1"));
       }},
      {"/v1/devices/revoke", R"({"id":"d1","code":"123456"})", true,
       [t](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::revoke_device(c, s, t, std::string("d1"), std::string("123456"));
       }},
      {"/v1/sync", R"({"items":[{"key":"settings","edited_at":5}],"version":"v1"})", true,
       [t, one](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::sync(c, s, t, one, std::string("v1"), std::string(""));
       }},
      {"/v1/sync", R"({"items":[],"version":"","device":"Mac"})", true,
       [t, none](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::sync(c, s, t, none, std::string(""), std::string("Mac"));
       }},
      {"/v1/shares", "{}", true,
       [t](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::list_shares(c, s, t);
       }},
      {"/v1/shares/put",
       R"({"id":"s1","owner_blob":"enc1:x","bundle":"b1.y","max_devices":2,"expires_at":-1})", true,
       [t](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::put_share(c, s, t, std::string("s1"), std::string("enc1:x"),
                                         std::string("b1.y"), 2, -1, std::nullopt);
       }},
      {"/v1/shares/put",
       R"({"id":"s1","owner_blob":"o","bundle":"b","max_devices":4294967295,"expires_at":9,"base_rev":3})",
       true,
       [t](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::put_share(c, s, t, std::string("s1"), std::string("o"),
                                         std::string("b"), 4294967295u, 9, 3);
       }},
      {"/v1/shares/delete", R"({"id":"s1"})", true,
       [t](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::delete_share(c, s, t, std::string("s1"));
       }},
      {"/v1/shares/state", R"({"id":"s1","state":"paused"})", true,
       [t](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::set_share_state(c, s, t, std::string("s1"), std::string("paused"));
       }},
      {"/v1/shares/device_remove", R"({"id":"s1","device":"h1"})", true,
       [t](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::remove_share_device(c, s, t, std::string("s1"), std::string("h1"));
       }},
      {"/v1/shares/usage", R"({"id":"s1","days":35})", true,
       [t](auto c, auto s) -> asio::awaitable<void> {
         (void)co_await cloud::share_usage(c, s, t, std::string("s1"));
       }},
  };
  for (const auto& c : cases) {
    // The path alone would not identify a row, since /v1/sync and /v1/shares/put each occur twice,
    // so the body is traced too.
    SCOPED_TRACE(c.path + " " + c.body);
    // The rows throw the call's own outcome away: this test judges the request alone, and a call
    // may fail on the fake's answer without failing the test.
    run(c.send(direct(), site()));
    const auto seen = cloud.requests();
    ASSERT_FALSE(seen.empty());
    // The fake keeps the requests of earlier rows as well, so this row's request is the last one.
    const auto& last = seen.back();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.target, c.path);
    EXPECT_EQ(last.body, c.body);
    EXPECT_EQ(last.header("content-type"), "application/json");
    EXPECT_EQ(last.header("user-agent"), "Zirozuru/0.1.0");
    // Without a token the header must be absent altogether; an empty value would not pass.
    if (c.token)
      EXPECT_EQ(last.header("authorization"), "Bearer tok");
    else
      EXPECT_FALSE(last.has("authorization"));
  }
}

// Fault::error only pairs a status with a JSON body, so with status 200 it scripts a successful
// reply of any shape.
TEST_F(CloudTest, CallsPassOnWhatTheirRepliesHold) {
  const std::string p = "/v1/auth/send_code";
  cloud.fail(p, fake::Fault::error(200, {}));
  cloud.fail(p, fake::Fault::error(200, {{"expires_in", 300}, {"resend_after", 0}}));
  auto defaults = run(cloud::send_code(direct(), site(), "a@b.co"));
  ASSERT_TRUE(defaults.ok());
  // Neither number is in the reply, so both fall back: 600 for the expiry and 60 for the resend
  // wait.
  EXPECT_EQ(*defaults, (cloud::CodeSent{600, 60}));
  auto partly = run(cloud::send_code(direct(), site(), "a@b.co"));
  ASSERT_TRUE(partly.ok());
  // The two members fall back separately. The given 300 is kept, while a resend_after of 0 is
  // treated like a missing one and becomes 60.
  EXPECT_EQ(*partly, (cloud::CodeSent{300, 60}));

  const std::string v = "/v1/auth/verify";
  // An empty token is a readable reply that verify itself turns down with its own sentence. A
  // missing email already fails in decoding, which gives the general unreadable sentence.
  cloud.fail(v, fake::Fault::error(200, {{"token", ""}, {"email", "a@b.co"}}));
  cloud.fail(v, fake::Fault::error(200, {{"token", "t"}}));
  auto no_token = run(cloud::verify(direct(), site(), "a@b.co", "123456", "Mac"));
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error().text(), "云端没有给出登录凭证");
  auto no_email = run(cloud::verify(direct(), site(), "a@b.co", "123456", "Mac"));
  ASSERT_FALSE(no_email.ok());
  EXPECT_EQ(no_email.error().text(), "云端服务的回答看不懂,客户端可能需要更新");

  // Of the three items only the middle one is usable: 5 is not an object, and the item with key x
  // has no edited_at. Bad items are dropped one by one without failing the reply, so one item is
  // left.
  boost::json::array items{5, boost::json::object{{"key", "settings"}, {"edited_at", 9}},
                           boost::json::object{{"key", "x"}}};
  cloud.fail("/v1/sync",
             fake::Fault::error(200, {{"version", "v3"}, {"time", 11}, {"items", items}}));
  auto synced = run(cloud::sync(direct(), site(), "t", {}, "", ""));
  ASSERT_TRUE(synced.ok()) << synced.error().text();
  EXPECT_EQ(synced->version, "v3");
  EXPECT_EQ(synced->time, 11);
  ASSERT_EQ(synced->items.size(), 1u);
  EXPECT_EQ(synced->items[0].key, "settings");
  EXPECT_EQ(synced->items[0].edited_at, 9);
}

// The call procedure: one more attempt through the user's proxy after a network failure only.
struct CallTest : CloudTest {
  // Counts how often the operation is started. The operation runs as part of work given to the
  // thread pool while the test thread reads and resets the count, hence the atomic. Tests that
  // call send_via again must reset it first.
  std::atomic<int> attempts{0};

  // Runs send_code through cloud::call, which supplies the client for each attempt; that is how
  // the same request can go out directly first and through the proxy later. The site is captured
  // by value, and each attempt passes on a copy of it.
  cloud::Outcome<cloud::CodeSent> send_via(std::string proxy, cloud::Site s) {
    cloud::Operation<cloud::CodeSent> op = [this, s](net::ClientHandle c) {
      ++attempts;
      return cloud::send_code(std::move(c), s, "a@b.co");
    };
    return run(cloud::call(pool, std::move(proxy), op));
  }
  static std::string socks(std::uint16_t port) {
    return "socks5://127.0.0.1:" + std::to_string(port);
  }
};

TEST_F(CallTest, NetworkFailureGoesOnceMoreThroughAUsableProxy) {
  // refused_port closes its acceptor before returning, so a direct connection to this port is
  // refused. The proxy maps the same port to the fake cloud, so the address works only through the
  // tunnel, and a success proves which way the request went.
  const std::uint16_t closed = cloud_test::refused_port();
  fake::Socks5 proxy(std::map<std::uint16_t, std::uint16_t>{{closed, cloud.port()}});
  const cloud::Site refused{"http://127.0.0.1:" + std::to_string(closed), 5s};

  auto got = send_via(socks(proxy.port()), refused);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // One direct attempt is refused and one goes through the tunnel. The refused one never reached
  // the service, so the cloud has seen a single request.
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(proxy.tunnels(), 1);
  EXPECT_EQ(cloud.requests().size(), 1u);

  // A second network failure is final.
  attempts = 0;
  // Here the proxy's own port refuses too, so both attempts fail on the network, and the count
  // shows that there is no third.
  auto twice = send_via(socks(cloud_test::refused_port()), refused);
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().transport(), nullptr);
  EXPECT_EQ(attempts, 2);
}

// A second attempt needs both a network failure and a proxy that can be used. The first two parts
// take away the proxy, the last two take away the network failure.
TEST_F(CallTest, OtherOutcomesAreFinalAfterOneAttempt) {
  const std::uint16_t closed = cloud_test::refused_port();
  const cloud::Site refused{"http://127.0.0.1:" + std::to_string(closed), 5s};
  fake::Socks5 proxy(std::map<std::uint16_t, std::uint16_t>{{closed, cloud.port()}});

  // A proxy setting made only of spaces and tabs counts as no proxy, so the first network failure
  // is returned as it is.
  auto blank = send_via(" \t ", refused);
  ASSERT_FALSE(blank.ok());
  EXPECT_NE(blank.error().transport(), nullptr);
  EXPECT_EQ(attempts, 1);

  attempts = 0;
  // The direct attempt has already failed when the proxy address is found to be malformed. The
  // caller then gets the sentence about the address in place of the original network reason, and
  // the operation is not started again.
  auto bad = send_via("http://[bad", refused);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "连不上云端服务:上游代理地址格式不对");
  EXPECT_EQ(attempts, 1);

  attempts = 0;
  // The service did answer, even if with an error page, so a working proxy at hand must not cause
  // a second request. The same holds for the unreadable reply below.
  cloud.fail("/v1/auth/send_code", fake::Fault::html(503));
  auto service = send_via(socks(proxy.port()), site());
  ASSERT_FALSE(service.ok());
  EXPECT_NE(service.error().service(), nullptr);
  EXPECT_EQ(attempts, 1);

  attempts = 0;
  cloud.fail("/v1/auth/send_code", fake::Fault::not_json());
  auto reply = send_via(socks(proxy.port()), site());
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().other(), nullptr);
  EXPECT_EQ(attempts, 1);
  // Both calls that were given this proxy ended after their direct attempt, so no tunnel was
  // opened.
  EXPECT_EQ(proxy.tunnels(), 0);
}

}  // namespace
