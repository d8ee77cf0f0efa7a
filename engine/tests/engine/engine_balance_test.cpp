/*
 * Runs the engine's balance queries against one scripted local server that plays all the vendors.
 * start_with writes the providers to the config, points the vendor host names at that server and
 * starts the engine on a monotonic clock that moves only when a test moves it. refresh runs one
 * query by hand and waits for its outcome; the results are then read from the engine's state under
 * state_mu, and the requests from the server's record. The first background pass may query on its
 * own, so tests that count requests take the count after start_with has returned.
 */
#include "net_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace engine_test {
namespace {

using namespace std::chrono;

// Answers each balance endpoint the way its vendor does; "bad" keys are refused.
fake::Reply vendor_reply(const fake::Seen& s) {
  // The key is judged before the path, so a refused key gets 401 on every endpoint.
  if (s.header("authorization").starts_with("Bearer bad")) return json_reply(401, "{}");
  const std::string& t = s.target;
  // Amounts come as strings here and as plain numbers elsewhere, so the tests cover the reading of
  // both forms.
  if (t == "/user/balance")
    return json_reply(200, R"({"balance_infos":[{"currency":"CNY","total_balance":"12.5"}]})");
  if (t == "/v1/users/me/balance") return json_reply(200, R"({"data":{"available_balance":5}})");
  if (t == "/v1/user/info") return json_reply(200, R"({"data":{"totalBalance":"3"}})");
  if (t == "/api/v1/credits")
    return json_reply(200, R"({"data":{"total_credits":10,"total_usage":2.5}})");
  // These two replies make one balance: the limit is in dollars and the usage in hundredths, so 20
  // - 500 / 100 gives $15.00.
  if (t == "/v1/dashboard/billing/subscription") return json_reply(200, R"({"hard_limit_usd":20})");
  if (t == "/v1/dashboard/billing/usage") return json_reply(200, R"({"total_usage":500})");
  return json_reply(404, "{}");
}

// The order matters: the first test disables entry 1 and expects the requests in this order.
// relay.example has no endpoint of its own and is asked through the two billing paths.
const std::vector<std::string> kHosts = {"api.deepseek.com", "api.moonshot.cn",
                                         "api.siliconflow.cn", "openrouter.ai", "relay.example"};

// Results are copied out under the lock, so a test can compare them while the background loop goes
// on.
struct BalanceTest : EngineFixture {
  Scripted vendor;
  // Nanoseconds, starting at 1000 s. It is atomic because the engine reads it while a test moves
  // it, and shared so that the clock function in the options keeps it alive.
  std::shared_ptr<std::atomic<std::int64_t>> mono =
      std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);

  // The URL keeps the vendor's host name, by which the engine chooses the endpoint, but carries
  // the local server's port.
  model::Provider provider(std::string id, std::string host, std::vector<std::string> keys,
                           std::string path = {}) {
    model::Provider p;
    p.id = id;
    p.name = "P-" + id;
    p.base_url = fmt::format("http://{}:{}{}", host, vendor.port(), path);
    p.api_keys = std::move(keys);
    p.balance.on = true;
    return p;
  }

  // The config and the vendor's replies must be in place before the engine starts, because its
  // first pass may already send queries.
  engine::Engine& start_with(std::vector<model::Provider> providers) {
    model::Config c = config_with(false);
    c.providers = std::move(providers);
    write_config(dir.path(), c);
    vendor.handle(vendor_reply);
    auto o = options();
    // Each entry reads host:port:address, so the connection goes to this machine while the Host
    // header still names the vendor.
    for (const auto& h : kHosts)
      o.resolve.push_back(fmt::format("{}:{}:127.0.0.1", h, vendor.port()));
    o.monotonic = [m = mono] { return steady_clock::time_point(nanoseconds(m->load())); };
    auto& e = start(std::move(o));
    // The first background pass may start an automatic query; let it end.
    EXPECT_TRUE(wait_until([&] { return inner().passes.load() > 0 && !busy(); }));
    return e;
  }

  bool busy() {
    std::lock_guard lock(inner().state_mu);
    return inner().state.balance_busy;
  }
  std::unordered_map<std::string, engine::extras::BalanceEntry> balances() {
    std::lock_guard lock(inner().state_mu);
    return inner().state.balances;
  }
  // When the tick last started a query, or empty if it has not started one; a tick that is not due
  // leaves it unchanged.
  std::optional<steady_clock::time_point> balance_at() {
    std::lock_guard lock(inner().state_mu);
    return inner().state.balance_at;
  }
  // A query that a vendor refuses still completes, and its reason lands in the entry's error. The
  // assertion leaves only this helper, so a failure here does not stop the calling test.
  void refresh(std::string id) {
    auto done = outcome(eng->refresh_balance(std::move(id)));
    ASSERT_TRUE(done) << done.message();
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& s : vendor.requests()) out.push_back(s.target);
    return out;
  }
};

TEST_F(BalanceTest, EachVendorIsReadThroughItsOwnEndpoint) {
  std::vector<model::Provider> ps;
  for (const auto& h : kHosts)
    ps.push_back(provider(h, h, {"sk-" + h}, h == "relay.example" ? "/v1/" : ""));
  ps[1].enabled = false;  // a query by hand includes disabled providers
  // With no providers yet, the first pass has nothing to query; they are added below, once the
  // tick has been held back.
  start_with({});
  {
    // The commit wakes the background loop; its tick must not query these providers as well.
    std::lock_guard lock(inner().state_mu);
    // The clock stands still, so 0 of the 1200 seconds have passed and no tick is due during this
    // test.
    inner().state.balance_at = inner().monotonic_now();
  }
  ASSERT_FALSE(inner().commit([&](model::Config& c) -> std::optional<std::string> {
    c.providers = ps;
    return std::nullopt;
  }));
  const std::size_t before = vendor.requests().size();
  for (const auto& h : kHosts) refresh(h);

  const auto b = balances();
  EXPECT_EQ(b.at("api.deepseek.com").text, "¥12.50");
  EXPECT_EQ(b.at("api.moonshot.cn").text, "¥5.00");
  EXPECT_EQ(b.at("api.siliconflow.cn").text, "¥3.00");
  EXPECT_EQ(b.at("openrouter.ai").text, "$7.50");
  EXPECT_EQ(b.at("relay.example").text, "$15.00");
  for (const auto& [id, entry] : b) {
    EXPECT_EQ(entry.error, "") << id;
    EXPECT_EQ(entry.queried_at, *clock / 1000) << id;
  }
  const auto seen = vendor.requests();
  std::vector<std::string> got;
  for (std::size_t i = before; i < seen.size(); ++i) got.push_back(seen[i].target);
  // The relay's base path "/v1/" already holds the version and a closing slash, and neither may
  // appear twice in the target.
  EXPECT_EQ(got, (std::vector<std::string>{"/user/balance", "/v1/users/me/balance", "/v1/user/info",
                                           "/api/v1/credits", "/v1/dashboard/billing/subscription",
                                           "/v1/dashboard/billing/usage"}));
  EXPECT_EQ(seen.back().header("authorization"), "Bearer sk-relay.example");
  EXPECT_EQ(seen.back().header("accept"), "application/json");
  EXPECT_EQ(seen.back().header("host"), fmt::format("relay.example:{}", vendor.port()));
}

// Ten of the twelve keys are asked, each worth 12.5, which makes ¥125.00. A blank key counts as no
// key at all. With one good and two refused keys, the good amount is kept beside the error.
TEST_F(BalanceTest, KeysAreCappedAndFailuresKept) {
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(fmt::format("sk-{}", i));
  start_with({provider("many", "api.deepseek.com", twelve),
              provider("none", "api.deepseek.com", {" "}),
              provider("mixed", "api.deepseek.com", {"sk-good", "bad-1", "bad-2"})});
  const std::size_t before = vendor.requests().size();
  refresh("many");
  EXPECT_EQ(vendor.requests().size() - before, 10u);
  EXPECT_EQ(balances().at("many").text, "¥125.00") << "one total per currency";

  refresh("none");
  EXPECT_EQ(balances().at("none"),
            (engine::extras::BalanceEntry{"", "没有 API Key", *clock / 1000}));

  refresh("mixed");
  EXPECT_EQ(balances().at("mixed").text, "¥12.50");
  EXPECT_EQ(balances().at("mixed").error, "Key 无效或没有权限(HTTP 401)");
}

TEST_F(BalanceTest, TheUsersOwnAddressGetsTheKeyAndNeverShowsIt) {
  const std::string key = "sk-secret-balance-key-42";
  auto own = provider("own", "relay.example", {key});
  own.balance.url =
      fmt::format(" http://relay.example:{}/q?k={{key}}&again={{key}} ", vendor.port());
  // Reads data.left from the reply and divides it: 1234 / 100 is shown as ¥12.34.
  own.balance.path = "data.left / 100";
  own.balance.unit = "¥";
  auto closed = provider("closed", "relay.example", {key});
  // Nothing is meant to listen on this port, so the query fails while connecting, where an error
  // text could easily quote the whole address, key included.
  closed.balance.url = fmt::format("http://127.0.0.1:{}/q?k={{key}}", free_port());
  start_with({own, closed});
  vendor.handle([](const fake::Seen& s) {
    if (s.target.starts_with("/q?")) return json_reply(200, R"({"data":{"left":1234}})");
    return json_reply(500, "{}");
  });
  refresh("own");
  EXPECT_EQ(balances().at("own").text, "¥12.34");
  EXPECT_EQ(vendor.requests().back().target, "/q?k=" + key + "&again=" + key);

  vendor.reply(json_reply(500, "{}"));
  refresh("own");
  EXPECT_EQ(balances().at("own").error, "HTTP 500");
  refresh("closed");
  const std::string error = balances().at("closed").error;
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find(key), std::string::npos) << error;
}

TEST_F(BalanceTest, RepliesAreJudged) {
  start_with({provider("p", "api.deepseek.com", {"sk-1"})});
  struct Case {
    fake::Reply reply;
    std::string error;
  };
  const std::string pad = R"({"balance_infos":[{"currency":"USD","total_balance":1}],"x":")";
  // The filler brings the body to exactly 1 MiB, counting the two closing characters. That size is
  // accepted, while one more blank is refused although the JSON stays valid.
  const std::string exact = pad + std::string(1024 * 1024 - pad.size() - 2, 'x') + "\"}";
  // The accepted reply comes last, because the text checked after the loop is the one it leaves
  // behind.
  for (const Case& c : {
           Case{json_reply(403, "{}"), "Key 无效或没有权限(HTTP 403)"},
           Case{json_reply(404, "{}"), "这个服务商没有提供余额接口(可以在余额设置里自己填)"},
           Case{json_reply(502, "{}"), "HTTP 502"},
           Case{json_reply(200, "<html>"), "返回的内容不是 JSON"},
           Case{json_reply(200, "{}"), std::string(balance::kNoBalance)},
           Case{json_reply(200, exact + " "), "返回的内容太大了"},
           Case{json_reply(200, exact), ""},
       }) {
    vendor.reply(c.reply);
    refresh("p");
    EXPECT_EQ(balances().at("p").error, c.error) << c.reply.body.substr(0, 30);
  }
  EXPECT_EQ(balances().at("p").text, "$1.00");
}

TEST_F(BalanceTest, SwitchedOffProvidersAreSkippedAndForgotten) {
  start_with(
      {provider("a", "api.deepseek.com", {"sk-1"}), provider("b", "api.deepseek.com", {"sk-2"})});
  refresh("a");
  refresh("b");
  ASSERT_EQ(balances().size(), 2u);
  ASSERT_FALSE(inner().commit([](model::Config& c) -> std::optional<std::string> {
    c.providers[0].balance.on = false;
    return std::nullopt;
  }));
  // The first pass has used up the current period and the clock has not moved, so the wake from
  // the commit adds no query of its own to this count.
  const std::size_t before = vendor.requests().size();
  refresh("a");
  EXPECT_EQ(vendor.requests().size(), before) << "a switched-off provider is not queried";
  EXPECT_FALSE(balances().contains("a"));
  EXPECT_TRUE(balances().contains("b"));
  refresh("nobody");  // completes all the same
}

TEST_F(BalanceTest, AnEmptyIdQueriesEveryProviderWithTheSwitchOn) {
  auto off = provider("off", "api.deepseek.com", {"sk-3"});
  off.balance.on = false;
  start_with({provider("a", "api.deepseek.com", {"sk-1"}), off,
              provider("b", "api.moonshot.cn", {"sk-2"})});
  {
    // Whatever the first pass found is forgotten, so only the refresh by hand can bring entries.
    std::lock_guard lock(inner().state_mu);
    inner().state.balances.clear();
  }
  const std::size_t before = vendor.requests().size();
  // An empty id stands for all providers with the switch on; two of them with one key each make
  // two requests.
  refresh("");
  EXPECT_EQ(vendor.requests().size() - before, 2u);
  const auto b = balances();
  EXPECT_EQ(b.at("a").text, "¥12.50");
  EXPECT_EQ(b.at("b").text, "¥5.00");
  EXPECT_FALSE(b.contains("off"));
}

// Seen from the first start, the clock goes to +1199 s (not due), to -1201 s (not due) and to
// +1200 s (due). The start time moves only when a query really starts, so it shows whether a tick
// did anything.
TEST_F(BalanceTest, TheTickStartsOneQueryEvery1200Seconds) {
  start_with(
      {provider("a", "api.deepseek.com", {"sk-1"}), provider("b", "api.deepseek.com", {"sk-2"})});
  // The first pass queried both providers in one query.
  ASSERT_TRUE(wait_until([&] { return balances().size() == 2 && !busy(); }));
  const auto first = balance_at();
  ASSERT_TRUE(first);
  const std::size_t after_first = vendor.requests().size();
  EXPECT_EQ(after_first, 2u);

  *mono += duration_cast<nanoseconds>(1199s).count();
  inner().extras_tick();
  EXPECT_EQ(balance_at(), first);
  *mono -= duration_cast<nanoseconds>(2400s).count();  // a clock behind the last start: not due
  inner().extras_tick();
  EXPECT_EQ(balance_at(), first);

  *mono += duration_cast<nanoseconds>(2401s).count();
  {
    std::lock_guard lock(inner().state_mu);
    // Set by hand to look like a running query, which must hold back a tick that is otherwise due.
    inner().state.balance_busy = true;
  }
  inner().extras_tick();
  EXPECT_EQ(balance_at(), first) << "none while a query runs";
  {
    std::lock_guard lock(inner().state_mu);
    inner().state.balance_busy = false;
  }
  inner().extras_tick();
  EXPECT_EQ(balance_at(), *first + 1200s);
  ASSERT_TRUE(wait_until([&] { return vendor.requests().size() == after_first + 2 && !busy(); }));
}

// A tick that finds no enabled provider starts nothing and leaves its start time empty, so the
// period is not used up.
TEST_F(BalanceTest, NoTickForDisabledProvidersButAQueryByHand) {
  auto off = provider("off", "api.deepseek.com", {"sk-1"});
  off.enabled = false;
  start_with({off});
  inner().extras_tick();
  EXPECT_FALSE(balance_at());
  EXPECT_TRUE(vendor.requests().empty());
  refresh("off");
  EXPECT_EQ(balances().at("off").text, "¥12.50");
}

// The selection looks only at the balance switch: p2 is disabled yet kept, and p1 is dropped even
// when asked for by id. Leaving out disabled providers is therefore not this function's work.
TEST(BalanceTargets, KeepSwitchedOnProvidersInOrder) {
  std::vector<model::Provider> ps(4);
  for (std::size_t i = 0; i < ps.size(); ++i) {
    ps[i].id = fmt::format("p{}", i);
    ps[i].balance.on = i != 1;
    ps[i].enabled = i != 2;
  }
  auto ids = [](const std::vector<model::Provider>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.id);
    return out;
  };
  EXPECT_EQ(ids(engine::extras::balance_targets(ps, std::nullopt)),
            (std::vector<std::string>{"p0", "p2", "p3"}));
  EXPECT_EQ(ids(engine::extras::balance_targets(ps, "p3")), (std::vector<std::string>{"p3"}));
  EXPECT_TRUE(engine::extras::balance_targets(ps, "p1").empty());
}

}  // namespace
}  // namespace engine_test
