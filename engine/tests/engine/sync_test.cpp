// Settings sync end to end: engines on their own data directories against the fake cloud, signed
// in by e-mailed code, rounds driven by sync requests and wake-ups.

#include "engine/account/items.hpp"
#include "engine_support.hpp"
#include "support/fake_cloud.hpp"
#include "support/run.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using engine_test::TempDir;
using engine_test::wait_until;

constexpr std::string_view kSyncEmail = "sync@example.com";

model::Provider sync_provider(std::string id, std::string key) {
  model::Provider p;
  p.id = std::move(id);
  p.name = "P " + p.id;
  p.base_url = "https://" + p.id + ".example.test/v1";
  p.api_keys = {std::move(key)};
  return p;
}

// One device: its data directory and its engine.
struct Device {
  TempDir dir;
  std::optional<engine::Engine> eng;

  engine::Engine& operator*() { return *eng; }
  engine::Engine* operator->() { return &*eng; }
  engine::Inner& inner() { return *eng->inner(); }

  template <class Fn>
  auto locked(Fn fn) {
    std::lock_guard lock(inner().state_mu);
    return fn(inner().state);
  }
  // Edits the configuration as the pages do.
  void edit(const std::function<void(model::Config&)>& change) {
    (void)inner().commit([&](model::Config& c) -> std::optional<std::string> {
      change(c);
      return std::nullopt;
    });
  }
  // Wakes the loop `n` times, each after the pass the previous wake-up caused: from the second on,
  // every pass started after the first wake-up.
  void passes(int n = 2) {
    for (int i = 0; i < n; ++i) {
      const auto before = inner().passes.load();
      inner().notify_wake();
      ASSERT_TRUE(wait_until([&] { return inner().passes.load() > before; }));
    }
  }
  bool has_event(std::string_view text) {
    for (const auto& e : eng->events())
      if (e.text == text) return true;
    return false;
  }
  ~Device() {
    if (eng) eng->shutdown();
  }
};

struct SyncTest : ::testing::Test {
  fake::Cloud cloud;
  std::shared_ptr<std::atomic<std::int64_t>> clock =
      std::make_shared<std::atomic<std::int64_t>>(engine_test::local_noon_ms());

  SyncTest() {
    fake::clear_proxy_environment();
    cloud.set_clock([c = clock] { return c->load(); });
  }

  engine::Options options(std::string base = {}) {
    engine::Options o;
    o.clock = [c = clock] { return c->load(); };
    o.pass_period = std::chrono::hours(1);
    o.cloud_base = base.empty() ? cloud.base() : std::move(base);
    o.cloud_timeout = 5s;
    return o;
  }
  void start(Device& d, model::Config c, engine::Options o) {
    engine_test::write_config(d.dir.path(), c);
    d.eng.emplace(engine::Engine::start(d.dir.path(), std::move(o)));
  }
  void start(Device& d, model::Config c) { start(d, std::move(c), options()); }

  static common::Status settle(engine::Pending<void> p) {
    auto got = p.wait_for(30s);
    if (!got) return common::err("no answer");
    return engine::settle<void>(std::move(*got));
  }
  void sign_in(Device& d) {
    auto sent = d->account_send_code(std::string(kSyncEmail)).wait_for(30s);
    ASSERT_TRUE(sent && *sent && (*sent)->ok());
    auto in = d->account_verify(std::string(kSyncEmail), cloud.code_for(kSyncEmail)).wait_for(30s);
    ASSERT_TRUE(in && *in && (*in)->ok()) << (in && *in ? (*in)->message() : "no answer");
  }
  common::Status sync(Device& d) { return settle(d->account_sync()); }
  void advance(std::int64_t ms = 1000) { *clock += ms; }
};

const std::string kFirstDevice =
    "第一次同步,合并本机和账号的配置:账号里原来没有配置,已上传本机的 4 项。";

TEST_F(SyncTest, TwoDevicesConverge) {
  Device a;
  Device b;
  model::Config ca = engine_test::config_with(false);
  ca.providers = {sync_provider("p1", "sk-one"), sync_provider("p2", "sk-two")};
  start(a, ca);
  sign_in(a);
  ASSERT_TRUE(sync(a).ok());
  EXPECT_TRUE(a.has_event(kFirstDevice));
  EXPECT_EQ(cloud.items(kSyncEmail).size(), 4u) << "the follow-up round uploaded the merge";
  const std::string stored = boost::json::serialize(cloud.items(kSyncEmail));
  EXPECT_EQ(stored.find("sk-one"), std::string::npos) << "keys travel sealed";

  advance();
  model::Config cb = engine_test::config_with(false);
  cb.settings.local_key = "qv-" + std::string(40, 'b');
  start(b, cb);
  sign_in(b);
  ASSERT_TRUE(sync(b).ok());
  const std::string merged =
      "账号里原有 4 项,本机原有 2 项;2 项相同的合并为一项,从账号取回 2 项,合并后共 4 项。";
  EXPECT_TRUE(b.has_event("第一次同步,合并本机和账号的配置:" + merged));
  EXPECT_EQ(b->account().meeting, merged);
  EXPECT_EQ(b->config().providers, ca.providers) << "keys open on the other device";
  EXPECT_NE(b->config().settings.local_key, ca.settings.local_key) << "not synced";

  // Different providers edited on both devices at once: both edits survive.
  advance();
  a.edit([](model::Config& c) { c.providers[0].name = "edited on A"; });
  b.edit([](model::Config& c) { c.providers[1].name = "edited on B"; });
  ASSERT_TRUE(sync(a).ok());
  ASSERT_TRUE(sync(b).ok());
  ASSERT_TRUE(sync(a).ok());
  for (Device* d : {&a, &b}) {
    const auto providers = (*d)->config().providers;
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers[0].name, "edited on A");
    EXPECT_EQ(providers[1].name, "edited on B");
  }

  // Added on A, then deleted on A.
  advance();
  a.edit([](model::Config& c) { c.providers.push_back(sync_provider("p3", "sk-three")); });
  ASSERT_TRUE(sync(a).ok());
  ASSERT_TRUE(sync(b).ok());
  ASSERT_EQ(b->config().providers.size(), 3u);
  EXPECT_EQ(b->config().providers[2], sync_provider("p3", "sk-three"));
  advance();
  a.edit([](model::Config& c) { c.providers.erase(c.providers.begin()); });
  ASSERT_TRUE(sync(a).ok());
  ASSERT_TRUE(sync(b).ok());
  ASSERT_EQ(b->config().providers.size(), 2u);
  EXPECT_EQ(b->config().providers[0].id, "p2");
  EXPECT_EQ(b->config().providers[1].id, "p3");

  // A policy changed on B reaches A.
  advance();
  b.edit([](model::Config& c) {
    c.policies.system.on = true;
    c.policies.system.text = "answer in Chinese";
  });
  ASSERT_TRUE(sync(b).ok());
  ASSERT_TRUE(sync(a).ok());
  EXPECT_EQ(a->config().policies, b->config().policies);
  EXPECT_EQ(a->config().policies.system.text, "answer in Chinese");
  EXPECT_EQ(a->config().providers, b->config().providers);
  EXPECT_FALSE(a->account().pending);

  // The merged state reaches the files.
  a.passes(2);
  auto saved = model::Config::from_json(engine_test::read_file(a.dir / "config.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->policies.system.text, "answer in Chinese");
  EXPECT_TRUE(std::filesystem::exists(a.dir / "replica.json"));
}

TEST_F(SyncTest, SignedOutLoopSendsNothing) {
  Device a;
  start(a, engine_test::config_with(false));
  a.passes(3);
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(settle(a->account_sync()).message(), "还没有登录账号");
}

TEST_F(SyncTest, FailuresWaitForTheRetryTimeUnlessAsked) {
  Device a;
  start(a, engine_test::config_with(false));
  sign_in(a);
  ASSERT_TRUE(sync(a).ok());
  const auto rounds = [&] { return cloud.requests("/v1/sync").size(); };

  cloud.fail("/v1/sync", fake::Fault::html(502));
  EXPECT_EQ(sync(a).message(), "这个地址返回了 HTTP 502,不像是云端服务");
  const std::int64_t now = clock->load();
  EXPECT_EQ(a.locked([](auto& s) { return s.round.retry_at; }), now + 30000);
  EXPECT_EQ(a->account().error, "这个地址返回了 HTTP 502,不像是云端服务");
  EXPECT_TRUE(a.has_event("同步失败:这个地址返回了 HTTP 502,不像是云端服务"));

  // Changes wait, but not before the retry time.
  a.locked([](auto& s) { return s.round.dirty = true; });
  const auto before = rounds();
  a.passes();
  EXPECT_EQ(rounds(), before);
  advance(30000);
  a.passes();
  EXPECT_EQ(rounds(), before + 1);
  EXPECT_EQ(a->account().error, "");

  // A server that asks for patience, and a reply that is not JSON.
  cloud.fail("/v1/sync", fake::Fault::too_many(7));
  EXPECT_EQ(sync(a).message(), "请求太频繁,请 7 秒 后再试");
  EXPECT_EQ(a.locked([](auto& s) { return s.round.retry_at; }), clock->load() + 7000);
  cloud.fail("/v1/sync", fake::Fault::not_json());
  EXPECT_EQ(sync(a).message(), "这个地址返回的不是 JSON,不像是云端服务") << "asked: no wait";
  EXPECT_TRUE(sync(a).ok());
}

TEST_F(SyncTest, ExpiredSessionStopsAutomaticRoundsUntilAsked) {
  Device a;
  start(a, engine_test::config_with(false));
  sign_in(a);
  ASSERT_TRUE(sync(a).ok());
  const auto rounds = [&] { return cloud.requests("/v1/sync").size(); };

  cloud.fail("/v1/sync", fake::Fault::error(401, {{"error", "unauthorized"}}));
  EXPECT_EQ(sync(a).message(), "登录已经失效,请重新登录");
  EXPECT_TRUE(a->account().expired);
  EXPECT_TRUE(a.has_event("登录已经失效,需要重新登录才能继续同步"));

  a.edit([](model::Config& c) { c.settings.fallback_model = "m"; });
  a.locked([](auto& s) { return s.round.dirty = true; });
  const auto before = rounds();
  a.passes();
  EXPECT_EQ(rounds(), before);

  ASSERT_TRUE(sync(a).ok());
  EXPECT_FALSE(a->account().expired);
  EXPECT_EQ(rounds(), before + 1);
  EXPECT_FALSE(a->account().pending);
}

TEST_F(SyncTest, RefusedDirectConnectionGoesThroughTheProxy) {
  const std::uint16_t closed = engine_test::free_port();
  fake::Socks5 proxy(std::map<std::uint16_t, std::uint16_t>{{closed, cloud.port()}});
  Device a;
  model::Config c = engine_test::config_with(false);
  c.settings.upstream_proxy = "socks5://127.0.0.1:" + std::to_string(proxy.port());
  start(a, c, options("http://127.0.0.1:" + std::to_string(closed)));
  sign_in(a);
  ASSERT_TRUE(sync(a).ok());
  const auto syncs = cloud.requests("/v1/sync");
  ASSERT_GE(syncs.size(), 2u) << "the first round and its follow-up";
  EXPECT_GE(proxy.tunnels(), 1) << "the direct address refuses, so every call went through it";
}

TEST_F(SyncTest, SignInDuringARoundStartsTheNewAccountsFirstRound) {
  Device a;
  model::Config c = engine_test::config_with(false);
  c.providers = {sync_provider("p1", "sk-one")};
  engine::Options o = options();
  // Long enough that the new sign-in surely lands while the round hangs.
  o.cloud_timeout = 5s;
  start(a, c, o);
  sign_in(a);
  ASSERT_TRUE(sync(a).ok());

  const auto before = cloud.requests("/v1/sync").size();
  cloud.fail("/v1/sync", fake::Fault::hang());
  auto waiting = a->account_sync();
  ASSERT_TRUE(wait_until([&] { return cloud.requests("/v1/sync").size() == before + 1; }));
  sign_in(a);
  EXPECT_EQ(settle(std::move(waiting)).message(), "已退出账号登录");

  // The hung round ends by its time-out without touching the new session; then the new
  // session's first round runs.
  ASSERT_TRUE(sync(a).ok());
  EXPECT_TRUE(a.locked([](auto& s) { return s.account.met; }));
  EXPECT_EQ(a->account().error, "");
  EXPECT_EQ(a->config().providers.size(), 1u);
  std::size_t firsts = 0;
  for (const auto& e : a->events()) firsts += e.text.starts_with("第一次同步") ? 1 : 0;
  EXPECT_EQ(firsts, 2u);
}

TEST_F(SyncTest, ASyncAskedDuringARoundGetsARoundOfItsOwn) {
  Device a;
  engine::Options o = options();
  o.cloud_timeout = 1s;  // ends the hung round below
  start(a, engine_test::config_with(false), o);
  sign_in(a);
  ASSERT_TRUE(sync(a).ok());

  const auto before = cloud.requests("/v1/sync").size();
  cloud.fail("/v1/sync", fake::Fault::hang());
  auto first = a->account_sync();
  ASSERT_TRUE(wait_until([&] { return cloud.requests("/v1/sync").size() == before + 1; }));
  // Asked while the first round hangs; the periodic pass is an hour away.
  auto second = a->account_sync();
  EXPECT_FALSE(settle(std::move(first)).ok());
  EXPECT_TRUE(settle(std::move(second)).ok());
  EXPECT_EQ(cloud.requests("/v1/sync").size(), before + 2);
}

}  // namespace
