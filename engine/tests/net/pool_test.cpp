/*
 * Checks which lookups in a client pool end up sharing a client. The proxy text in a trimmed,
 * completed form, together with the caller's context where the pool has several, picks the cached
 * client; a text that cannot be parsed gives an error and leaves no entry. The fixture tests run
 * on one context, the shard test on two plus a stranger's, and the address table calls the parser
 * directly. No request is sent: handles, options and the pool's size are what is compared.
 */
#include "net/pool.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

namespace {

struct PoolTest : ::testing::Test {
  // Must stand before the pool: members are built in order and torn down in reverse, so the
  // threads exist when the pool takes their executor and outlive it.
  boost::asio::thread_pool threads{1};
  net::ClientPool pool{threads.get_executor()};
};

TEST_F(PoolTest, UnparsableProxyIsRefusedEveryTimeAndNothingIsCached) {
  // The second round would show an entry left behind by the first failure, or a different answer
  // for a text seen before.
  for (int i = 0; i < 2; ++i) {
    auto got = pool.get("http://[bad");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.message(), "上游代理地址格式不对");
  }
  EXPECT_EQ(pool.size(), 0u);
}

TEST_F(PoolTest, TextsThatDifferOnlyInSurroundingSpaceShareOneClient) {
  auto a = pool.get(" p ");
  auto b = pool.get("p");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(a.value()->options().proxy, "http://p");
  // No proxy is a client of its own with an empty proxy option, and blank text trims down to it:
  // four calls, two clients.
  auto direct = pool.get("");
  auto blank = pool.get("   ");
  ASSERT_TRUE(direct.ok() && blank.ok());
  EXPECT_EQ(direct.value(), blank.value());
  EXPECT_NE(direct.value(), a.value());
  EXPECT_EQ(direct.value()->options().proxy, "");
  EXPECT_EQ(pool.size(), 2u);
}

TEST_F(PoolTest, ClearMakesTheNextGetBuildANewClientWhileOldHandlesStayUsable) {
  auto before = pool.get("socks5://127.0.0.1:1080").value();
  pool.clear();
  EXPECT_EQ(pool.size(), 0u);
  auto after = pool.get("socks5://127.0.0.1:1080").value();
  EXPECT_NE(before, after);
  EXPECT_EQ(before->options().proxy, "socks5://127.0.0.1:1080");
}

TEST_F(PoolTest, ClientsCarryTheFixedSettings) {
  const auto& o = pool.get("").value()->options();
  EXPECT_EQ(o.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(o.keepalive, std::chrono::seconds(30));
  EXPECT_EQ(o.user_agent, "Zirozuru/0.1.0");
}

TEST(ProxyAddress, AcceptsTheFourSchemesAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"p", "http://p"},
      {"127.0.0.1:7890", "http://127.0.0.1:7890"},
      {"http://127.0.0.1:7890", "http://127.0.0.1:7890"},
      {"HTTPS://proxy.example:443/", "HTTPS://proxy.example:443/"},
      {"socks5://u:pw@127.0.0.1:1080", "socks5://u:pw@127.0.0.1:1080"},
      {"socks5h://[::1]:1080", "socks5h://[::1]:1080"},
      {"http://[bad", nullptr},
      {"ftp://host:21", nullptr},
      {"socks4://host:1080", nullptr},
      {"http://", nullptr},
      {"http://host:99999", nullptr},
      {"http://host:1/path", nullptr},
      {"http://host:1/?q", nullptr},
      {"http://a b", nullptr},
      {"", nullptr},
  };
  // The empty text is refused here although pool.get("") succeeds: going without a proxy is not an
  // address.
  for (const auto& c : cases) {
    auto got = net::proxy_address(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

}  // namespace

// A caller gets the client living on its own context (a strand over that context counts as the
// context), so a request never hands its upstream call to another thread; a stranger gets the first.
TEST(PoolShards, ClientsFollowTheCallersContext) {
  namespace asio = boost::asio;
  asio::thread_pool a{1}, b{1}, stranger{1};
  net::ClientPool pool{std::vector<asio::any_io_executor>{a.get_executor(), b.get_executor()}};
  // Contexts are compared by address, since a strand and the thread pool's own executor are
  // different executors over one context.
  auto on = [](const net::ClientHandle& c) {
    return &asio::query(c->executor(), asio::execution::context);
  };

  auto from_b = pool.get("", asio::make_strand(b.get_executor())).value();
  EXPECT_EQ(on(from_b), &static_cast<asio::execution_context&>(b));
  EXPECT_EQ(pool.get(" ", b.get_executor()).value(), from_b);

  auto from_a = pool.get("", a.get_executor()).value();
  EXPECT_NE(from_a, from_b);
  EXPECT_EQ(on(from_a), &static_cast<asio::execution_context&>(a));
  EXPECT_EQ(pool.get("", stranger.get_executor()).value(), from_a);
  EXPECT_EQ(pool.get("").value(), from_a);
  EXPECT_EQ(pool.size(), 2u);
  pool.clear();
  EXPECT_EQ(pool.size(), 0u);
}
