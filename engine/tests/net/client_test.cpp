#include "net/client.hpp"
#include "net/describe.hpp"
#include "net/pool.hpp"
#include "net/read.hpp"

#include "readers.hpp"
#include "support/fake_upstream.hpp"
#include "support/run.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every case runs twice: with a client shared among threads (on its strand) and with a client made
// for an executor that one thread runs, as the gateway's I/O shards use it.
struct ClientTest : ::testing::TestWithParam<bool> {
  ClientTest() { fake::clear_proxy_environment(); }

  static net::ClientOptions options(net::ClientOptions o = {}) {
    o.one_thread = GetParam();
    return o;
  }

  net::ClientHandle client(std::string_view proxy = "") {
    auto got = pool.get(proxy);
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.message());
    return got.value();
  }

  // Sends and reads the whole body.
  using Done = net_test::Done;
  Done exchange(net::ClientHandle c, net::Request req) {
    return fake::run(threads, net_test::exchange(std::move(c), std::move(req)));
  }

  asio::thread_pool threads{GetParam() ? std::size_t{1} : std::size_t{2}};
  net::ClientPool pool{threads.get_executor(), options()};
};

INSTANTIATE_TEST_SUITE_P(Threads, ClientTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneThread" : "Strand"; });

TEST_P(ClientTest, GetReturnsStatusHeadersAndBodyWithOurUserAgent) {
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    r.status = 201;
    r.headers = {{"X-Thing", "Value"}};
    r.body = "hello";
    return r;
  });
  net::Request req;
  req.url = up.url("/a?b=1");
  req.headers = {{"accept", "application/json"}, {"x-bad", "a\r\nInjected: yes"}};
  auto d = exchange(client(), req);
  ASSERT_FALSE(d.error) << d.error->text;
  EXPECT_EQ(d.status, 201);
  EXPECT_EQ(net::find_header(d.headers, "X-THING").value_or(""), "Value");
  EXPECT_EQ(d.headers.front().first, "x-thing");
  EXPECT_EQ(d.body, "hello");
  auto seen = up.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/a?b=1");
  EXPECT_EQ(seen[0].header("user-agent"), "Zirozuru/0.1.0");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_FALSE(seen[0].has("x-bad"));
  EXPECT_FALSE(seen[0].has("injected"));
}

TEST_P(ClientTest, PostSendsBodyAndNeverFollowsRedirects) {
  fake::Server target([](const fake::Seen&) { return fake::Reply{}; });
  fake::Server up([&](const fake::Seen&) {
    fake::Reply r;
    r.status = 307;
    r.headers = {{"Location", target.url("/stolen")}};
    return r;
  });
  net::Request req;
  req.method = "POST";
  req.url = up.url("/v1/chat");
  req.headers = {{"content-type", "application/json"}, {"authorization", "Bearer secret"}};
  req.body =
      std::string(2 * 1024 * 1024, 'x');  // large enough that "Expect: 100-continue" would apply
  req.follow_redirects = true;
  auto d = exchange(client(), req);
  ASSERT_FALSE(d.error) << d.error->text;
  EXPECT_EQ(d.status, 307);
  EXPECT_TRUE(target.requests().empty());
  auto seen = up.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body.size(), req.body.size());
  EXPECT_FALSE(seen[0].has("expect"));
}

TEST_P(ClientTest, GetFollowsRedirectsOnlyWhenAsked) {
  fake::Server target([](const fake::Seen&) {
    fake::Reply r;
    r.body = "landed";
    return r;
  });
  fake::Server up([&](const fake::Seen&) {
    fake::Reply r;
    r.status = 302;
    r.headers = {{"Location", target.url("/there")}};
    r.body = "moved";
    return r;
  });
  net::Request req;
  req.url = up.url("/here");
  auto plain = exchange(client(), req);
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.body, "moved");
  req.follow_redirects = true;
  auto followed = exchange(client(), req);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "landed");
}

TEST_P(ClientTest, ConnectionsArePooledAcrossRequests) {
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    r.body = "ok";
    return r;
  });
  net::Request req;
  req.url = up.url("/");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exchange(client(), req).body, "ok");
  EXPECT_EQ(up.connections(), 1);
  EXPECT_EQ(up.requests().size(), 5u);
}

using Finished = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

asio::awaitable<void> one_request(net::ClientHandle c, std::string url, std::string expect,
                                  std::shared_ptr<Finished> finished) {
  net::Request req;
  req.url = url;
  auto res = co_await c->send(std::move(req));
  bool good = false;
  if (res) {
    auto all = co_await net::collect(res->body, 1 << 20);
    good = all.complete && all.data == expect;
  }
  co_await finished->async_send(boost::system::error_code{}, good, asio::use_awaitable);
}

asio::awaitable<int> many_requests(net::ClientHandle c, std::string base, int n) {
  auto ex = co_await asio::this_coro::executor;
  auto finished = std::make_shared<Finished>(ex, static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string path = "/r" + std::to_string(i);
    asio::co_spawn(ex, one_request(c, base + path, path + "-a-b", finished), asio::detached);
  }
  int good = 0;
  for (int i = 0; i < n; ++i)
    if (co_await finished->async_receive(asio::use_awaitable)) ++good;
  co_return good;
}

TEST_P(ClientTest, ManyConcurrentRequestsAllComplete) {
  fake::Server up([](const fake::Seen& s) {
    fake::Reply r;
    r.body = s.target;
    r.pieces = {{1ms, "-a"}, {1ms, "-b"}};
    return r;
  });
  EXPECT_EQ(fake::run(threads, many_requests(client(), up.url(""), 40)), 40);
}

TEST_P(ClientTest, SlowReaderPausesTheTransferAndLosesNothing) {
  std::string big;
  for (int i = 0; big.size() < 6 * 1024 * 1024; ++i) big += std::to_string(i) + ",";
  fake::Server up([&](const fake::Seen&) {
    fake::Reply r;
    for (std::size_t at = 0; at < big.size(); at += 100000)
      r.pieces.push_back({0ms, big.substr(at, 100000)});
    return r;
  });
  net::ClientOptions options;
  options.max_buffered_chunks = 1;
  net::ClientPool small(threads.get_executor(), ClientTest::options(options));
  auto c = small.get("").value();
  auto got = fake::run(threads, net_test::read_slowly(c, up.url("/big")));
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  EXPECT_GT(c->pauses(), 0u);
}

TEST_P(ClientTest, HeadDeadlineEndsAHeldRequest) {
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    r.hold = true;
    return r;
  });
  net::Request req;
  req.url = up.url("/");
  req.head_timeout = 50ms;
  auto d = exchange(client(), req);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->kind, net::ErrorKind::deadline);
  EXPECT_EQ(net::describe(*d.error), "连接或响应超时");
}

TEST_P(ClientTest, TotalTimeoutIsTheLibrarysTimeout) {
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    r.trickle = true;
    return r;
  });
  net::Request req;
  req.url = up.url("/");
  // Long enough for a byte or two to come through on a loaded machine; the trickle never ends.
  req.total_timeout = 500ms;
  auto d = exchange(client(), req);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->kind, net::ErrorKind::timeout);
  EXPECT_FALSE(d.body.empty());
  EXPECT_EQ(net::describe(*d.error), "连接或响应超时");
}

TEST_P(ClientTest, RefusedConnectionIsAConnectFailure) {
  std::uint16_t port;
  {
    asio::io_context ctx;
    asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  net::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto d = exchange(client(), req);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->kind, net::ErrorKind::connect);
  EXPECT_EQ(net::describe(*d.error), "连接失败(网络不通、地址不对或被拒绝)");
}

TEST_P(ClientTest, DroppingTheBodyStopsTheTransfer) {
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    r.trickle = true;
    return r;
  });
  auto c = client();
  fake::run(threads, [](net::ClientHandle cl, std::string url) -> asio::awaitable<void> {
    net::Request req;
    req.url = url;
    auto res = co_await cl->send(std::move(req));
    if (res) (void)co_await res->body.next();
  }(c, up.url("/")));
  // The server's trickle ends when its writes fail; a second request then needs a new connection
  // because the dropped one was closed, not returned to the pool.
  net::Request req;
  req.url = up.url("/again");
  req.total_timeout = 50ms;
  auto d = exchange(c, req);
  EXPECT_TRUE(d.error);
  EXPECT_EQ(up.connections(), 2);
}

TEST_P(ClientTest, Socks5ProxyCarriesTheRequest) {
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    r.body = "via socks";
    return r;
  });
  fake::Socks5 socks;
  net::Request req;
  req.url = up.url("/s");
  auto d = exchange(client("socks5://127.0.0.1:" + std::to_string(socks.port())), req);
  ASSERT_FALSE(d.error) << d.error->text;
  EXPECT_EQ(d.body, "via socks");
  EXPECT_EQ(socks.tunnels(), 1);
  EXPECT_EQ(socks.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(up.port())});

  // socks5h leaves the name to the proxy.
  req.url = "http://localhost:" + std::to_string(up.port()) + "/h";
  auto h = exchange(client(" socks5h://127.0.0.1:" + std::to_string(socks.port()) + " "), req);
  ASSERT_FALSE(h.error) << h.error->text;
  EXPECT_EQ(h.body, "via socks");
  EXPECT_EQ(socks.targets().back(), "localhost:" + std::to_string(up.port()));
}

TEST_P(ClientTest, HttpProxyWithoutSchemeGetsTheAbsoluteTarget) {
  fake::Server proxy([](const fake::Seen&) {
    fake::Reply r;
    r.body = "proxied";
    return r;
  });
  net::Request req;
  req.url = "http://127.0.0.1:9/x";  // never dialled: the proxy answers
  auto d = exchange(client("127.0.0.1:" + std::to_string(proxy.port())), req);
  ASSERT_FALSE(d.error) << d.error->text;
  EXPECT_EQ(d.body, "proxied");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://127.0.0.1:9/x");
}

// Requests sent together to one host that has no connection yet are all on their way at once,
// straight or through an HTTP proxy: none waits for another's connection to show whether it could
// be shared, which over HTTP/1.1 would mean waiting for the other's whole answer.
TEST_P(ClientTest, FirstRequestsToOneHostRunSideBySide) {
  constexpr int kTogether = 6;
  for (const bool proxied : {false, true}) {
    SCOPED_TRACE(proxied ? "through a proxy" : "straight");
    auto gate = std::make_shared<fake::Gate>(kTogether, 10s);
    fake::Server up([&](const fake::Seen& s) {
      fake::Reply r;
      r.body = s.target.substr(s.target.rfind('/')) + "-a-b";
      r.gate = gate;
      return r;
    });
    // A proxy is asked for the absolute target and answers itself; the address is never dialled.
    const std::string base = proxied ? "http://127.0.0.1:9" : up.url("");
    auto c = client(proxied ? "127.0.0.1:" + std::to_string(up.port()) : "");
    EXPECT_EQ(fake::run(threads, many_requests(c, base, kTogether)), kTogether);
    EXPECT_EQ(up.most_in_flight(), kTogether);
  }
}

}  // namespace

namespace {

TEST_P(ClientTest, ABodyReadWaitsNoLongerThanAsked) {
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    // The second piece never comes while the test runs.
    r.pieces = {{0ms, "first"}, {24h, "late"}};
    return r;
  });
  // After a deadline the body is finished: it reads as ended, never as more data.
  auto got = fake::run(threads, net_test::read_with_waits(client(), up.url("/")));
  EXPECT_EQ(got, "first|deadline|finished");
}

TEST_P(ClientTest, AShortHeadDeadlineIsKeptBesideALongOne) {
  fake::Server up([](const fake::Seen&) {
    fake::Reply r;
    r.hold = true;
    return r;
  });
  // The long wait is set first; the short one that follows must still end its request by its own
  // deadline (the library's total time-outs only end both requests should it not).
  auto got =
      fake::run(threads, [](net::ClientHandle cl, std::string url) -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto slow_done = std::make_shared<Finished>(ex, 1);
        net::Request slow;
        slow.url = url;
        slow.head_timeout = 60s;
        slow.total_timeout = 300ms;
        asio::co_spawn(
            ex,
            [](net::ClientHandle c, net::Request r,
               std::shared_ptr<Finished> done) -> asio::awaitable<void> {
              auto res = co_await c->send(std::move(r));
              co_await done->async_send(boost::system::error_code{},
                                        !res && res.error().kind == net::ErrorKind::timeout,
                                        asio::use_awaitable);
            }(cl, std::move(slow), slow_done),
            asio::detached);
        net::Request quick;
        quick.url = url;
        quick.head_timeout = 50ms;
        quick.total_timeout = 10s;
        auto res = co_await cl->send(std::move(quick));
        std::string out = res                                            ? "answered"
                          : res.error().kind == net::ErrorKind::deadline ? "deadline"
                                                                         : "other";
        out += co_await slow_done->async_receive(asio::use_awaitable) ? "|slow timed out"
                                                                      : "|slow other";
        co_return out;
      }(client(), up.url("/")));
  EXPECT_EQ(got, "deadline|slow timed out");
}

}  // namespace

namespace {

// An executor that stops and is destroyed with work still queued (the end of a dropped body) must
// not leave the transfer and its client holding each other: both go, and the connection closes.
TEST(ClientShutdown, QueuedWorkDroppedAtShutdownStillLetsTheConnectionGo) {
  fake::clear_proxy_environment();
  std::atomic<bool> closed{false};
  fake::Listener up;
  up.start([&closed](asio::ip::tcp::socket s) -> asio::awaitable<void> {
    std::string buf;
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n";
    auto [wec, w] =
        co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    // The rest of the body never comes; the client is the one to end the connection.
    char c = 0;
    (void)co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    closed = true;
  });
  std::string first;
  {
    asio::io_context ctx;
    auto made = net::Client::create(ctx.get_executor(), {});
    ASSERT_TRUE(made.ok());
    net::ClientHandle client = std::move(made).value();
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          net::Request req;
          req.url = "http://127.0.0.1:" + std::to_string(up.port()) + "/";
          auto res = co_await client->send(std::move(req));
          if (res) {
            auto chunk = co_await res->body.next();
            if (chunk && *chunk) first = **chunk;
          }
          // Nothing queued from here on runs, the stop of the dropped body included.
          ctx.stop();
        },
        asio::detached);
    ctx.run();
  }
  EXPECT_EQ(first, "first");
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (!closed && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(closed);
}

}  // namespace
