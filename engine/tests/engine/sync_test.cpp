// Settings sync end to end: engines on their own data directories against the fake cloud, signed
// in by e-mailed code, rounds driven by sync requests and wake-ups.

#include "codec/codec.hpp"
#include "engine/account/items.hpp"
#include "engine/cloud_steps.hpp"
#include "engine/testing.hpp"
#include "engine_support.hpp"
#include "share/token.hpp"
#include "support/fake_cloud.hpp"
#include "support/holder.hpp"
#include "support/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace {

using engine::account::SyncTesting;

using namespace std::chrono_literals;
using engine_test::RoundsOnly;
using engine_test::TempDir;
using engine_test::wait_until;

constexpr std::string_view kSyncEmail = "sync@example.com";
// Longer than a sent edit waits before a read may confirm the account holds it (ten seconds and
// three of the tests' five-second time-outs).
constexpr std::int64_t kConfirmed = 30'000;

// The sync state a device saved, read back.
engine::account::AccountFile account_file(const std::filesystem::path& dir) {
  auto file = engine::account::AccountFile::from_json(engine_test::read_file(dir / "account.json"));
  EXPECT_TRUE(file.ok()) << file.message();
  return file.ok() ? std::move(file).value() : engine::account::AccountFile{};
}

// The files of the sync state as an earlier version wrote them: the account state with its journal
// in "account.json" (here, no edit waits), the replica apart in "replica.json", naming its account,
// its entries without stamps when `stamps` is false.
void write_as_earlier_version(const std::filesystem::path& dir, bool stamps = true) {
  const engine::account::AccountFile file = account_file(dir);
  engine_test::write_file(dir / "account.json", file.account.to_pretty());
  replica::Replica rep = file.ledger.replica;
  if (!stamps)
    for (auto& [key, e] : rep.entries) e.stamps.clear();
  boost::json::value v = boost::json::parse(rep.to_pretty());
  v.as_object()["account"] = {{"edited_at", 0},
                              {"deleted", true},
                              {"account", engine::account::parked_key(file.account.email)}};
  engine_test::write_file(dir / "replica.json", boost::json::serialize(v));
}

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
  // Added to the test's clocks: a device whose wall clock was set back, or whose monotonic clock
  // stood still while its machine slept.
  std::shared_ptr<std::atomic<std::int64_t>> wall_offset =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> mono_offset =
      std::make_shared<std::atomic<std::int64_t>>(0);
  // The boot the device's monotonic clock counts from: a reboot gives it a new one.
  std::shared_ptr<std::atomic<int>> boot = std::make_shared<std::atomic<int>>(0);

  engine::Engine& operator*() { return *eng; }
  engine::Engine* operator->() { return &*eng; }
  engine::Inner& inner() { return *engine::Testing::inner(*eng); }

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
  // Quits as the application does; the data directory stays.
  void stop() {
    eng->shutdown();
    eng.reset();
  }
  ~Device() {
    if (eng) eng->shutdown();
  }
};

struct SyncTest : ::testing::Test {
  fake::Cloud cloud;
  // The account the devices sign in to.
  std::string email = std::string(kSyncEmail);
  std::shared_ptr<std::atomic<std::int64_t>> clock =
      std::make_shared<std::atomic<std::int64_t>>(engine_test::local_noon_ms());
  // The monotonic clock, on which rounds are scheduled; advance moves both.
  std::shared_ptr<std::atomic<std::int64_t>> mono =
      std::make_shared<std::atomic<std::int64_t>>(clock->load());

  SyncTest() {
    fake::clear_proxy_environment();
    cloud.set_clock([c = clock] { return c->load(); });
  }

  engine::Options options(std::string base = {}) {
    engine::Options o;
    o.clock = [c = clock] { return c->load(); };
    o.monotonic = [m = mono] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m->load()));
    };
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
    auto sent = d->account_send_code(email).wait_for(30s);
    ASSERT_TRUE(sent && *sent && (*sent)->ok());
    auto in = d->account_verify(email, cloud.code_for(email)).wait_for(30s);
    ASSERT_TRUE(in && *in && (*in)->ok()) << (in && *in ? (*in)->message() : "no answer");
  }
  common::Status sync(Device& d) { return settle(d->account_sync()); }
  // Both clocks move on, as time passes for a running machine.
  void advance(std::int64_t ms = 1000) {
    *clock += ms;
    *mono += ms;
  }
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
  EXPECT_FALSE(account_file(a.dir.path()).ledger.replica.entries.empty());
  EXPECT_FALSE(std::filesystem::exists(a.dir / "replica.json")) << "all in one file";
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
  // On the monotonic clock: a wall clock set back does not stretch the wait.
  EXPECT_EQ(a.locked([](auto& s) { return SyncTesting::round(s.sync).retry_at; }),
            mono->load() + 30000);
  *clock -= 3'600'000;
  EXPECT_EQ(a->account().error, "这个地址返回了 HTTP 502,不像是云端服务");
  EXPECT_TRUE(a.has_event("同步失败:这个地址返回了 HTTP 502,不像是云端服务"));

  // Changes wait, but not before the retry time.
  a.edit([](model::Config& cfg) { cfg.settings.fallback_model = "waits"; });
  const auto before = rounds();
  a.passes();
  EXPECT_EQ(rounds(), before);
  advance(30000);
  a.passes();
  EXPECT_EQ(rounds(), before + 2) << "a read and the write";
  EXPECT_EQ(a->account().error, "");

  // A server that asks for patience, and a reply that is not JSON.
  cloud.fail("/v1/sync", fake::Fault::too_many(7));
  EXPECT_EQ(sync(a).message(), "请求太频繁,请 7 秒 后再试");
  EXPECT_EQ(a.locked([](auto& s) { return SyncTesting::round(s.sync).retry_at; }),
            mono->load() + 7000);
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
  const auto before = rounds();
  a.passes();
  EXPECT_EQ(rounds(), before);

  ASSERT_TRUE(sync(a).ok());
  EXPECT_FALSE(a->account().expired);
  EXPECT_EQ(rounds(), before + 2) << "the read, and the write of the edit";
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
  EXPECT_TRUE(a.locked([](auto& s) { return SyncTesting::account(s.sync).met; }));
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
  EXPECT_EQ(cloud.requests("/v1/sync").size(), before + 3) << "the hung read; a read and a write";
}

// ---- two devices used together --------------------------------------------------------------

model::Route sync_route(std::string id, std::string provider) {
  model::Route r;
  r.id = id;
  r.name = "model-" + id;
  r.targets = {{std::move(provider), "m", 1}};
  return r;
}

struct TwoDevicesTest : SyncTest {
  Device a;
  Device b;

  engine::Options rounds_only() {
    engine::Options o = options();
    o.cloud = std::make_shared<RoundsOnly>();
    return o;
  }
  // A signs in first and uploads its configuration; B joins with an empty one and takes it.
  void pair(model::Config ca) {
    start(a, std::move(ca), rounds_only());
    sign_in(a);
    ASSERT_TRUE(sync(a).ok());
    advance();
    model::Config cb = engine_test::config_with(false);
    cb.settings.local_key = "qv-" + std::string(40, 'b');
    start(b, cb, rounds_only());
    sign_in(b);
    ASSERT_TRUE(sync(b).ok());
  }
  // One round that only the periodic schedule starts: nothing forces an upload.
  void periodic_round(Device& d) {
    advance(301'000);
    const auto before = cloud.requests("/v1/sync").size();
    // The pass that answered a wake-up may have begun before the clock moved (one still saving
    // what an earlier step changed), and a busy machine may let it take the wake-up with it: the
    // loop is woken again until a round has run. A wake-up forces no upload.
    const auto ran = [&] {
      return cloud.requests("/v1/sync").size() > before &&
             !d.locked([](auto& s) { return SyncTesting::round(s.sync).running; });
    };
    for (int i = 0; i < 10 && !ran(); ++i) {
      d.passes(1);
      (void)wait_until(ran, 1s);
    }
    ASSERT_TRUE(wait_until(ran)) << d.locked([](auto& s) {
      const auto& r = SyncTesting::round(s.sync);
      return fmt::format(
          "error={} retry_at={} synced_mono={} changed_at={} failures={} running={} "
          "requested={} writing={} expired={} reread={} begun={} synced={}",
          r.error, r.retry_at, r.synced_mono.value_or(-1), r.changed_at.value_or(-1), r.failures,
          r.running, r.requested, r.writing, r.expired, r.reread, r.begun, r.synced);
    });
  }
  // Sync requests that carried items.
  std::size_t uploads() {
    std::size_t n = 0;
    for (const auto& r : cloud.requests("/v1/sync"))
      n += boost::json::parse(r.body).at("items").as_array().empty() ? 0 : 1;
    return n;
  }
  static void republish(Device& d) {
    boost::asio::co_spawn(d.inner().context(), d.inner().republish_shares(),
                          boost::asio::use_future)
        .get();
  }
  static common::Status refresh(Device& d) {
    auto got = d->shares_refresh().wait_for(30s);
    if (!got) return common::err("no answer");
    return engine::settle<void>(std::move(*got));
  }
  // Every bundle published for the code so far, opened as a holder opens it.
  std::vector<std::string> bundles(const share::bundle::ShareConfig& code) {
    const auto keys = share::token::Token::parse(code.code)->keys();
    std::vector<std::string> out;
    for (const auto& r : cloud.requests("/v1/shares/put")) {
      const auto body = boost::json::parse(r.body).as_object();
      if (body.at("id").as_string() != keys.id) continue;
      auto plain = fake::open_bundle(keys.seal, body.at("bundle").as_string());
      EXPECT_TRUE(plain.has_value());
      out.push_back(plain.value_or(""));
    }
    return out;
  }
};

std::vector<std::string> ids(const auto& list) {
  std::vector<std::string> out;
  for (const auto& x : list) out.push_back(x.id);
  return out;
}

TEST_F(TwoDevicesTest, ASettingEditedOnOneDeviceSurvivesListChangesOnTheOther) {
  model::Config ca = engine_test::config_with(false);
  ca.providers = {sync_provider("p1", "k1"), sync_provider("p2", "k2"), sync_provider("p3", "k3")};
  ca.routes = {sync_route("r1", "p1"), sync_route("r2", "p2"), sync_route("r3", "p3")};
  pair(ca);

  struct Change {
    const char* name;
    std::function<void(model::Config&, int)> apply;
  };
  auto rotate_last_first = [](auto& list) {
    std::rotate(list.begin(), list.end() - 1, list.end());
  };
  const Change changes[] = {
      {"adds a provider",
       [](model::Config& c, int n) {
         c.providers.push_back(sync_provider("n" + std::to_string(n), "k"));
       }},
      {"moves a provider", [&](model::Config& c, int) { rotate_last_first(c.providers); }},
      {"deletes a provider", [](model::Config& c, int) { c.providers.erase(c.providers.begin()); }},
      {"adds a route",
       [](model::Config& c, int n) {
         c.routes.push_back(sync_route("n" + std::to_string(n), "p3"));
       }},
      {"moves a route", [&](model::Config& c, int) { rotate_last_first(c.routes); }},
      {"deletes a route", [](model::Config& c, int) { c.routes.erase(c.routes.begin()); }},
  };
  enum class Order { a_synced_first, b_synced_first, both_then_a, both_then_b };
  int n = 0;
  for (const auto& change : changes) {
    for (Order order :
         {Order::a_synced_first, Order::b_synced_first, Order::both_then_a, Order::both_then_b}) {
      SCOPED_TRACE(std::string("B ") + change.name + ", order " +
                   std::to_string(static_cast<int>(order)));
      ++n;
      const std::string fallback = "fallback-" + std::to_string(n);
      auto edit_a = [&] {
        a.edit([&](model::Config& c) { c.settings.fallback_model = fallback; });
      };
      auto edit_b = [&] { b.edit([&](model::Config& c) { change.apply(c, n); }); };
      auto round = [&](Device& d) {
        advance();
        ASSERT_TRUE(sync(d).ok());
      };
      switch (order) {
        case Order::a_synced_first:
          edit_a();
          round(a);
          edit_b();
          round(b);
          break;
        case Order::b_synced_first:
          edit_b();
          round(b);
          edit_a();
          round(a);
          break;
        case Order::both_then_a:
          edit_a();
          edit_b();
          round(a);
          round(b);
          break;
        case Order::both_then_b:
          edit_a();
          edit_b();
          round(b);
          round(a);
          break;
      }
      const auto b_providers = ids(b->config().providers);
      const auto b_routes = ids(b->config().routes);
      for (int i = 0; i < 2; ++i) {
        round(a);
        round(b);
      }
      for (Device* d : {&a, &b}) {
        EXPECT_EQ((*d)->config().settings.fallback_model, fallback);
        EXPECT_EQ(ids((*d)->config().providers), b_providers) << "B's change holds";
        EXPECT_EQ(ids((*d)->config().routes), b_routes);
      }
    }
  }
}

TEST_F(TwoDevicesTest, AProviderTooLargeToSyncCausesNoUploadsAndNoRepublishing) {
  model::Config ca = engine_test::config_with(false);
  model::Provider small = sync_provider("small", "sk-small");
  small.models = {model::ModelCfg{}};
  small.models[0].id = "small-model";
  model::Provider big = sync_provider("big", "sk-big");
  for (int i = 0; i < 600; ++i) {
    model::ModelCfg m;
    m.id = "big-model-" + std::to_string(i) + "-" + std::string(80, 'x');
    big.models.push_back(std::move(m));
  }
  ca.providers = {small, big};
  pair(ca);
  ASSERT_EQ(ids(b->config().providers), std::vector<std::string>{"small"});
  EXPECT_EQ(a->account().oversize, 1u);

  share::bundle::ShareConfig form;
  form.name = "friend";
  auto created = a->share_create(form).wait_for(30s);
  ASSERT_TRUE(created && *created);
  auto row = engine::settle<engine::shares::ShareView>(std::move(**created));
  ASSERT_TRUE(row.ok()) << row.message();
  ASSERT_TRUE(refresh(b).ok());

  const auto uploads_before = uploads();
  const auto puts_before = cloud.requests("/v1/shares/put").size();
  for (int i = 0; i < 20; ++i) {
    periodic_round(a);
    periodic_round(b);
    for (Device* d : {&a, &b}) {
      ASSERT_TRUE(refresh(*d).ok());
      republish(*d);
    }
  }
  EXPECT_EQ(uploads(), uploads_before) << "nothing changed, nothing sent";
  EXPECT_EQ(cloud.requests("/v1/shares/put").size(), puts_before) << "no republishing";
  const auto published = bundles(row->config);
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back().find("sk-big"), std::string::npos)
      << "a code shares what every device of the account holds alike";
  EXPECT_NE(published.back().find("sk-small"), std::string::npos);
  EXPECT_EQ(ids(a->config().providers), (std::vector<std::string>{"small", "big"}));
}

TEST_F(TwoDevicesTest, NoHolderReceivesARotatedKeyAgain) {
  model::Config ca = engine_test::config_with(false);
  model::Provider p1 = sync_provider("p1", "sk-leaked");
  p1.models = {model::ModelCfg{}};
  p1.models[0].id = "gpt";
  model::Provider p2 = sync_provider("p2", "sk-two");
  p2.models = {model::ModelCfg{}};
  p2.models[0].id = "claude";
  ca.providers = {p1, p2};
  pair(ca);

  share::bundle::ShareConfig form;
  form.name = "friend";
  auto created = a->share_create(form).wait_for(30s);
  ASSERT_TRUE(created && *created);
  auto row = engine::settle<engine::shares::ShareView>(std::move(**created));
  ASSERT_TRUE(row.ok()) << row.message();
  ASSERT_TRUE(refresh(b).ok());
  const std::size_t first = bundles(row->config).size();

  // A rotates the leaked key, syncs and republishes.
  advance();
  a.edit([](model::Config& c) { c.providers[0].api_keys = {"sk-rotated"}; });
  ASSERT_TRUE(sync(a).ok());
  republish(a);
  ASSERT_EQ(bundles(row->config).size(), first + 1);

  // B lists the new publication before its next round, and edits a shared provider meanwhile.
  ASSERT_TRUE(refresh(b).ok());
  republish(b);
  advance();
  b.edit([](model::Config& c) { c.providers[1].models[0].id = "claude-2"; });
  ASSERT_TRUE(refresh(b).ok());
  republish(b);
  // Its round takes the rotation in; then its own edit goes out, on top of it.
  ASSERT_TRUE(sync(b).ok());
  republish(b);
  ASSERT_TRUE(refresh(a).ok());
  republish(a);
  ASSERT_TRUE(sync(a).ok());
  ASSERT_TRUE(refresh(a).ok());
  republish(a);

  const auto published = bundles(row->config);
  ASSERT_GE(published.size(), first + 2) << "B's own edit was published";
  for (std::size_t i = first; i < published.size(); ++i) {
    EXPECT_EQ(published[i].find("sk-leaked"), std::string::npos) << "bundle " << i;
    EXPECT_NE(published[i].find("sk-rotated"), std::string::npos) << "bundle " << i;
  }
  EXPECT_NE(published.back().find("claude-2"), std::string::npos);
}

TEST_F(TwoDevicesTest, ItemsFromTheAccountPassTheEditingChecksAndLimits) {
  Device& d = a;
  start(d, engine_test::config_with(false), rounds_only());
  sign_in(d);
  ASSERT_TRUE(sync(d).ok());

  // Another client put 131 providers in the account, some of them unusable, and settings with
  // a proxy that is no address.
  auto put = [&](const std::string& text, boost::json::value data) {
    boost::json::object item;
    item["key"] = engine::account::item_key(text);
    item["edited_at"] = clock->load() + 1000;
    item["data"] = std::move(data);
    cloud.put_item(kSyncEmail, std::move(item));
  };
  for (int i = 0; i < 131; ++i) {
    model::Provider p = sync_provider("x" + std::to_string(i), "sk");
    p.models = {model::ModelCfg{}};
    p.models[0].id = "m";
    if (i == 3) p.base_url = "file:///etc/passwd";
    if (i == 4) {
      p.name = "";
      p.models[0].id = "";
    }
    if (i == 5) p.proxy = "not a url";
    put("provider:" + p.id, engine::account::with_type(codec::to_value(p), "provider"));
  }
  put("settings", boost::json::parse(
                      R"({"upstream_proxy":"not a url","fallback_model":"x","type":"settings"})"));
  advance(2000);
  ASSERT_TRUE(sync(d).ok());

  const auto providers = d->config().providers;
  EXPECT_EQ(providers.size(), 100u);
  for (const auto& p : providers) {
    EXPECT_EQ(p.base_url.find("file:"), std::string::npos) << p.id;
    EXPECT_NE(p.proxy, "not a url") << p.id;
    EXPECT_FALSE(p.name.empty()) << p.id;
    for (const auto& m : p.models) EXPECT_FALSE(m.id.empty()) << p.id;
  }
  EXPECT_EQ(d->config().settings.upstream_proxy, "");
  EXPECT_GE(d->account().oversize, 31u) << "2 unusable providers and 29 over the limit";
  // The list stays editable.
  model::Provider edited = providers.front();
  edited.name = "renamed";
  EXPECT_TRUE(d->save_provider(edited).ok());
}

// ---- edits as facts: several devices with their own clocks ---------------------------------

// Devices whose wall and monotonic clocks the test moves (a device's wall clock may be set back
// apart), rounds driven by sync requests and periodic passes; the share passes are left out.
struct FleetTest : SyncTest {
  engine::Options device_options(Device& d, std::string base = {}) {
    engine::Options o = options(std::move(base));
    o.cloud = std::make_shared<RoundsOnly>();
    o.clock = [c = clock, off = d.wall_offset] { return c->load() + off->load(); };
    o.monotonic = [m = mono, off = d.mono_offset] {
      return std::chrono::steady_clock::time_point(
          std::chrono::milliseconds(m->load() + off->load()));
    };
    o.boot_id = [b = d.boot] { return "boot-" + std::to_string(b->load()); };
    return o;
  }
  // The machine restarts while the application is closed: its monotonic clock begins again.
  void reboot(Device& d) {
    ++*d.boot;
    *d.mono_offset = 5000 - mono->load();
  }
  void join(Device& d, model::Config c) {
    start(d, std::move(c), device_options(d));
    sign_in(d);
    ASSERT_TRUE(sync(d).ok());
  }
  void restart(Device& d, std::string base = {}) {
    d.eng.emplace(engine::Engine::start(d.dir.path(), device_options(d, std::move(base))));
  }
  // A round that only the periodic schedule starts.
  void periodic_round(Device& d) {
    advance(301'000);
    d.passes(1);
    ASSERT_TRUE(wait_until(
        [&] { return !d.locked([](auto& s) { return SyncTesting::round(s.sync).running; }); }));
  }
  std::size_t uploads() {
    std::size_t n = 0;
    for (const auto& r : cloud.requests("/v1/sync"))
      n += boost::json::parse(r.body).at("items").as_array().empty() ? 0 : 1;
    return n;
  }
  void rounds(std::initializer_list<Device*> devices, int times = 2) {
    for (int i = 0; i < times; ++i)
      for (Device* d : devices) {
        advance();
        ASSERT_TRUE(sync(*d).ok());
        consistent(*d);
      }
  }
  // The sync file as a run that died left it: its last save did not get to say that the run quit
  // with both files on the disk.
  static void as_after_a_crash(Device& d) {
    boost::json::value file = boost::json::parse(engine_test::read_file(d.dir / "account.json"));
    ASSERT_TRUE(file.as_object().erase("closed")) << "a quit says so in the sync file";
    engine_test::write_file(d.dir / "account.json", boost::json::serialize(file));
  }
  // The rules that tie the marks to the entries hold between rounds.
  static void consistent(Device& d) {
    const auto broken = d.locked([](auto& s) -> std::optional<std::string> {
      return engine::account::check(SyncTesting::ledger(s.sync), SyncTesting::account(s.sync).met);
    });
    EXPECT_EQ(broken, std::nullopt);
  }
  // The edit made in a process of its own on the device's data directory, which is killed as soon
  // as "config.json" holds the edit: from then on the edit is durable, and nothing the process
  // would still have done (a save at quitting, a round) happens.
  void edit_and_kill(Device& d, const std::function<void(model::Config&)>& change) {
    d.stop();
    auto saved = model::Config::from_json(engine_test::read_file(d.dir / "config.json"));
    ASSERT_TRUE(saved.ok()) << saved.message();
    model::Config wanted = *saved;
    change(wanted);
    engine_test::write_file(d.dir / "wanted.json", codec::to_pretty(wanted));
    std::string exe = ZZ_DEVICE_EDIT_EXE;
    std::string dir = d.dir.path().string();
    std::string file = (d.dir / "wanted.json").string();
    std::string at = std::to_string(clock->load() + d.wall_offset->load());
    char* argv[] = {exe.data(), dir.data(), file.data(), at.data(), nullptr};
    const std::string log = (d.dir / "device.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    const auto synced_parts = [](const model::Config& c) {
      return std::make_tuple(c.providers, c.routes, c.policies,
                             model::SyncedSettings::of(c.settings));
    };
    const bool durable = wait_until(
        [&] {
          auto on_disk = model::Config::from_json(engine_test::read_file(d.dir / "config.json"));
          return on_disk.ok() && synced_parts(*on_disk) == synced_parts(wanted);
        },
        30s);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(durable) << engine_test::read_file(d.dir / "device.log");
  }
};

model::Config fleet_config() {
  model::Config c = engine_test::config_with(false);
  c.providers = {sync_provider("p1", "sk-one"), sync_provider("p2", "sk-two"),
                 sync_provider("p3", "sk-three")};
  c.routes = {sync_route("r1", "p1"), sync_route("r2", "p2")};
  c.settings.fallback_model = "m1";
  c.policies.mask.words = {"word-0"};
  return c;
}

// The synced parts of a device's configuration.
auto synced(Device& d) {
  const model::Config c = d->config();
  return std::make_tuple(c.providers, c.routes, c.policies, model::SyncedSettings::of(c.settings));
}

TEST_F(FleetTest, ARevertHoldsEverywhereAndTheServiceSettles) {
  Device a, b, c;
  join(a, fleet_config());
  for (Device* d : {&b, &c}) {
    advance();
    join(*d, engine_test::config_with(false));
  }
  // Only the schedule runs rounds, as for a user who never asks for one.
  auto everyone = [&] {
    for (Device* d : {&a, &b, &c}) periodic_round(*d);
  };
  a.edit([](model::Config& cfg) {
    cfg.settings.fallback_model = "m2";
    std::swap(cfg.providers[0], cfg.providers[1]);
  });
  everyone();
  ASSERT_EQ(b->config().settings.fallback_model, "m2");
  ASSERT_EQ(ids(c->config().providers), (std::vector<std::string>{"p2", "p1", "p3"}));

  // B's user puts both back as they were.
  advance();
  b.edit([](model::Config& cfg) {
    cfg.settings.fallback_model = "m1";
    std::swap(cfg.providers[0], cfg.providers[1]);
  });
  everyone();
  everyone();
  for (Device* d : {&a, &b, &c}) {
    EXPECT_EQ((*d)->config().settings.fallback_model, "m1");
    EXPECT_EQ(ids((*d)->config().providers), (std::vector<std::string>{"p1", "p2", "p3"}));
    EXPECT_FALSE((*d)->account().pending);
  }
  const std::string version = cloud.version(email);
  const std::size_t sent = uploads();
  everyone();
  EXPECT_EQ(cloud.version(email), version) << "one round per device moves nothing";
  EXPECT_EQ(uploads(), sent);
}

TEST_F(FleetTest, TwentyIdleRoundsPerDeviceUploadNothing) {
  Device a, b;
  model::Config ca = fleet_config();
  ca.policies.system.on = true;
  ca.policies.system.text = "be brief";
  ca.settings.upstream_proxy = "http://127.0.0.1:1";
  join(a, ca);
  advance();
  join(b, engine_test::config_with(false));
  // Edits on both, some of them to one item, some made while the other device's were in flight.
  a.edit([](model::Config& cfg) { cfg.providers[0].api_keys = {"sk-rotated"}; });
  advance();
  b.edit([](model::Config& cfg) {
    cfg.providers[0].note = "note";
    cfg.providers.push_back(sync_provider("q1", "sk-q"));
    cfg.routes.erase(cfg.routes.begin());
  });
  rounds({&a, &b});
  ASSERT_EQ(synced(a), synced(b));

  const std::string version = cloud.version(email);
  const std::size_t sent = uploads();
  for (int i = 0; i < 20; ++i) {
    periodic_round(a);
    periodic_round(b);
  }
  EXPECT_EQ(uploads(), sent);
  EXPECT_EQ(cloud.version(email), version);
  EXPECT_EQ(synced(a), synced(b));
}

// What B's user changes, what A's user changes meanwhile (another member of the same item, or
// another item), and what both devices must show in the end.
struct EditCase {
  const char* name;
  std::function<void(model::Config&)> first;  // on A, synced everywhere before B's edit
  std::function<void(model::Config&)> mine;
  std::function<void(model::Config&)> theirs;
  std::function<void(const model::Config&)> check;
};

std::vector<EditCase> edit_cases() {
  auto provider = [](const model::Config& c, std::string_view id) {
    for (const auto& p : c.providers)
      if (p.id == id) return p;
    ADD_FAILURE() << "no provider " << id;
    return model::Provider{};
  };
  return {
      {"a setting set back", [](auto& c) { c.settings.fallback_model = "m2"; },
       [](auto& c) { c.settings.fallback_model = "m1"; },
       [](auto& c) { c.settings.max_attempts = 7; },
       [](const auto& c) {
         EXPECT_EQ(c.settings.fallback_model, "m1");
         EXPECT_EQ(c.settings.max_attempts, 7u);
       }},
      {"a provider renamed", nullptr, [](auto& c) { c.providers[0].name = "named on B"; },
       [](auto& c) { c.providers[0].note = "noted on A"; },
       [=](const auto& c) {
         EXPECT_EQ(provider(c, "p1").name, "named on B");
         EXPECT_EQ(provider(c, "p1").note, "noted on A");
       }},
      {"a key rotated", nullptr, [](auto& c) { c.providers[1].api_keys = {"sk-rotated"}; },
       [](auto& c) { c.providers[1].note = "noted on A"; },
       [=](const auto& c) {
         EXPECT_EQ(provider(c, "p2").api_keys, std::vector<std::string>{"sk-rotated"});
         EXPECT_EQ(provider(c, "p2").note, "noted on A");
       }},
      {"a provider added and moved first", nullptr,
       [](auto& c) { c.providers.insert(c.providers.begin(), sync_provider("q1", "sk-q")); },
       [](auto& c) { c.routes.push_back(sync_route("r9", "p3")); },
       [](const auto& c) {
         EXPECT_EQ(ids(c.providers), (std::vector<std::string>{"q1", "p1", "p2", "p3"}));
         EXPECT_EQ(ids(c.routes), (std::vector<std::string>{"r1", "r2", "r9"}));
       }},
      {"a mask word added", nullptr, [](auto& c) { c.policies.mask.words.push_back("word-B"); },
       [](auto& c) { c.policies.system.text = "text of A"; },
       [](const auto& c) {
         EXPECT_EQ(c.policies.mask.words, (std::vector<std::string>{"word-0", "word-B"}));
         EXPECT_EQ(c.policies.system.text, "text of A");
       }},
      {"a provider deleted", nullptr, [](auto& c) { c.providers.pop_back(); },
       [](auto& c) { c.settings.stream_idle_timeout_secs = 300; },
       [](const auto& c) {
         EXPECT_EQ(ids(c.providers), (std::vector<std::string>{"p1", "p2"}));
         EXPECT_EQ(c.settings.stream_idle_timeout_secs, 300u);
       }},
  };
}

enum class Break { restart, kill, sign_out, offline, refused };

struct EditsSurvive : FleetTest, ::testing::WithParamInterface<Break> {};

TEST_P(EditsSurvive, EveryEditOfTheListHoldsOnBothDevices) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(engine_test::free_port());
  int n = 0;
  for (const auto& c : edit_cases()) {
    SCOPED_TRACE(c.name);
    email = "case-" + std::to_string(++n) + "@example.com";
    Device a, b;
    join(a, fleet_config());
    advance();
    join(b, engine_test::config_with(false));
    if (c.first) {
      advance();
      a.edit(c.first);
      rounds({&a, &b}, 1);
    }
    advance();
    switch (GetParam()) {
      case Break::restart:
        b.edit(c.mine);
        b.stop();
        break;
      case Break::kill:
        edit_and_kill(b, c.mine);
        break;
      case Break::sign_out:
        b.edit(c.mine);
        ASSERT_TRUE(settle(b->account_logout(false)).ok());
        break;
      case Break::offline:
        // Offline from the start of the edit, restarted twice while offline.
        b.stop();
        restart(b, closed);
        b.edit(c.mine);
        EXPECT_FALSE(sync(b).ok());
        b.stop();
        restart(b, closed);
        EXPECT_FALSE(sync(b).ok());
        b.stop();
        break;
      case Break::refused:
        // The service takes the round but refuses the upload that carries the edit; the app quits.
        b.edit(c.mine);
        cloud.fail("/v1/sync", fake::Fault::html(503));
        EXPECT_FALSE(sync(b).ok());
        b.stop();
        break;
    }
    // Meanwhile A, which has not seen B's edit, edits too.
    advance();
    a.edit(c.theirs);
    ASSERT_TRUE(sync(a).ok());
    advance();
    if (GetParam() == Break::sign_out) {
      sign_in(b);
    } else {
      restart(b);
    }
    ASSERT_TRUE(sync(b).ok());
    rounds({&a, &b});
    for (Device* d : {&a, &b}) c.check((*d)->config());
    EXPECT_EQ(synced(a), synced(b));
  }
}

INSTANTIATE_TEST_SUITE_P(Breaks, EditsSurvive,
                         ::testing::Values(Break::restart, Break::kill, Break::sign_out,
                                           Break::offline, Break::refused),
                         [](const auto& info) {
                           switch (info.param) {
                             case Break::restart:
                               return std::string("CleanRestart");
                             case Break::kill:
                               return std::string("KillRightAfterTheEdit");
                             case Break::sign_out:
                               return std::string("SignOutAndIn");
                             case Break::offline:
                               return std::string("OfflineWithRestarts");
                             case Break::refused:
                               return std::string("UploadRefusedThenRestart");
                           }
                           return std::string();
                         });

TEST_F(FleetTest, ASyncedEditHoldsWhenAnotherDeviceThatHadNotSeenItEditsTheSameItem) {
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));
  advance();
  b.edit([](model::Config& cfg) { cfg.settings.fallback_model = "set on B"; });
  ASSERT_TRUE(sync(b).ok());
  b.stop();
  // A has not received B's item: its own settings item goes up, later than B's.
  advance();
  a.edit([](model::Config& cfg) { cfg.settings.max_attempts = 6; });
  ASSERT_TRUE(sync(a).ok());
  advance();
  restart(b);
  rounds({&b, &a});
  for (Device* d : {&a, &b}) {
    EXPECT_EQ((*d)->settings().fallback_model, "set on B");
    EXPECT_EQ((*d)->settings().max_attempts, 6u);
  }
}

TEST_F(FleetTest, AnOldOfflineEditLosesToALaterOne) {
  Device a, b, c;
  join(a, fleet_config());
  for (Device* d : {&b, &c}) {
    advance();
    join(*d, engine_test::config_with(false));
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(engine_test::free_port());
  c.stop();
  restart(c, closed);
  advance();
  c.edit([](model::Config& cfg) { cfg.providers[0].name = "old edit on C"; });
  c.stop();
  restart(c, closed);
  advance(60'000);
  a.edit([](model::Config& cfg) { cfg.providers[0].name = "later edit on A"; });
  rounds({&a, &b}, 1);
  advance(60'000);
  c.stop();
  restart(c);
  rounds({&c, &a, &b});
  for (Device* d : {&a, &b, &c}) EXPECT_EQ((*d)->config().providers[0].name, "later edit on A");
}

TEST_F(FleetTest, NewProvidersAndRoutesShowInOneOrderEverywhereAndFollowMoves) {
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));
  // Added one by one on A, and at the same time one on B that has not seen them.
  for (const char* id : {"q1", "q2", "q3", "q4"}) {
    advance();
    a.edit([&](model::Config& cfg) {
      cfg.providers.push_back(sync_provider(id, "sk"));
      cfg.routes.push_back(sync_route(std::string("route-") + id, id));
    });
  }
  advance();
  b.edit([](model::Config& cfg) {
    cfg.providers.push_back(sync_provider("s1", "sk"));
    cfg.routes.push_back(sync_route("route-s1", "p1"));
  });
  rounds({&a, &b});
  ASSERT_EQ(a->config().providers.size(), 8u);
  EXPECT_EQ(ids(a->config().providers), ids(b->config().providers));
  EXPECT_EQ(ids(a->config().routes), ids(b->config().routes));
  const auto order = ids(a->config().providers);
  const auto q1 = std::find(order.begin(), order.end(), "q1");
  ASSERT_LE(q1 + 4, order.end());
  EXPECT_EQ(std::vector<std::string>(q1, q1 + 4),
            (std::vector<std::string>{"q1", "q2", "q3", "q4"}))
      << "in the order A gave them";

  // Moves follow, on either side.
  advance();
  a.edit([](model::Config& cfg) {
    std::rotate(cfg.providers.begin(), cfg.providers.end() - 2, cfg.providers.end());
    std::reverse(cfg.routes.begin(), cfg.routes.end());
  });
  const auto moved = ids(a->config().providers);
  const auto routes = ids(a->config().routes);
  rounds({&a, &b});
  EXPECT_EQ(ids(b->config().providers), moved);
  EXPECT_EQ(ids(b->config().routes), routes);
  advance();
  b.edit([](model::Config& cfg) { std::swap(cfg.providers[0], cfg.providers[5]); });
  const auto moved_on_b = ids(b->config().providers);
  rounds({&b, &a});
  EXPECT_EQ(ids(a->config().providers), moved_on_b);

  // A device that joins later shows the same order.
  Device c;
  advance();
  join(c, engine_test::config_with(false));
  EXPECT_EQ(ids(c->config().providers), moved_on_b);
  EXPECT_EQ(ids(c->config().routes), routes);
}

TEST_F(FleetTest, AKeyRotationAndANoteEditedMeanwhileBothHold) {
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));
  a.edit([](model::Config& cfg) {
    cfg.providers[0].api_keys = {"sk-rotated"};
    cfg.policies.mask.words.push_back("word-A");
  });
  ASSERT_TRUE(sync(a).ok());
  // B has not synced since: a second later it edits the same provider and the policies.
  advance();
  b.edit([](model::Config& cfg) {
    cfg.providers[0].note = "note of B";
    cfg.policies.system.text = "text of B";
  });
  rounds({&b, &a});
  for (Device* d : {&a, &b}) {
    const model::Config cfg = (*d)->config();
    EXPECT_EQ(cfg.providers[0].api_keys, std::vector<std::string>{"sk-rotated"});
    EXPECT_EQ(cfg.providers[0].note, "note of B");
    EXPECT_EQ(cfg.policies.mask.words, (std::vector<std::string>{"word-0", "word-A"}));
    EXPECT_EQ(cfg.policies.system.text, "text of B");
  }
  const std::string stored = boost::json::serialize(cloud.items(email));
  EXPECT_EQ(stored.find("sk-one"), std::string::npos) << "the account holds only sealed keys";
}

TEST_F(FleetTest, OneUnusableMemberCostsOnlyThatMember) {
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));

  // Another version stores the settings with a proxy this one refuses, and other new values.
  advance();
  const std::string key = engine::account::settings_key();
  boost::json::object item = cloud.items(email).at(key).as_object();
  auto& data = item["data"].as_object();
  auto& stamps = data["stamps"].as_object();
  const std::int64_t now = clock->load();
  for (auto [name, value] :
       {std::pair<const char*, boost::json::value>{"upstream_proxy", "socks4://127.0.0.1:1080"},
        {"fallback_model", "m-other"},
        {"max_attempts", 9},
        {"provider_order", boost::json::array{"p3", "p2", "p1"}}}) {
    data[name] = value;
    stamps[name] = now;
  }
  item["edited_at"] = now;
  cloud.put_item(email, item);
  const auto stored = [&] { return cloud.items(email).at(key); };
  const boost::json::value theirs = stored();

  rounds({&b, &a});
  for (Device* d : {&a, &b}) {
    const model::Settings s = (*d)->settings();
    EXPECT_EQ(s.upstream_proxy, "") << "the refused member keeps this device's value";
    EXPECT_EQ(s.fallback_model, "m-other");
    EXPECT_EQ(s.max_attempts, 9u);
    EXPECT_EQ(ids((*d)->config().providers), (std::vector<std::string>{"p3", "p2", "p1"}));
    EXPECT_EQ((*d)->account().oversize, 1u) << "one member skipped";
  }
  EXPECT_EQ(stored(), theirs) << "nothing uploaded over the account's settings";

  // An edit of another member goes up alone.
  advance();
  b.edit([](model::Config& cfg) { cfg.settings.max_attempts = 3; });
  rounds({&b, &a});
  EXPECT_EQ(a->settings().max_attempts, 3u);
  EXPECT_EQ(stored().at("data").at("upstream_proxy"), "socks4://127.0.0.1:1080");
  EXPECT_EQ(stored().at("data").at("fallback_model"), "m-other");
}

TEST_F(FleetTest, TheReplicaFileKeepsWhatThisVersionReads) {
  Device a;
  join(a, fleet_config());
  // Another version's provider item with a member this one does not know: small numbers nested
  // 101 deep, which indentation would blow up a hundredfold.
  boost::json::value deep = boost::json::array(10000, boost::json::value(7));
  for (int i = 0; i < 100; ++i) deep = boost::json::array{std::move(deep)};
  model::Provider p = sync_provider("x1", "sk");
  boost::json::value data = engine::account::with_type(codec::to_value(p), "provider");
  data.as_object()["future"] = std::move(deep);
  advance();
  cloud.put_item(email, {{"key", engine::account::item_key("provider:x1")},
                         {"edited_at", clock->load()},
                         {"data", std::move(data)}});
  rounds({&a});
  a.passes(2);
  ASSERT_EQ(a->config().providers.size(), 4u);
  EXPECT_EQ(a->config().providers.back().id, "x1");

  // What the reader understands: each item as this version reads it (the items of the
  // configuration the replica was applied to), with its stamps.
  const std::string file = engine_test::read_file(a.dir / "account.json");
  const replica::Replica kept = account_file(a.dir.path()).ledger.replica;
  const auto items = engine::account::snapshot(a->config(), email).items;
  replica::Replica understood = kept;
  for (auto& [k, e] : understood.entries)
    if (auto it = items.find(k); it != items.end()) e.data = it->second;
  EXPECT_EQ(file.find("future"), std::string::npos);
  // The rest of the account file (its state, its marks) is small beside it.
  EXPECT_LE(file.size(), 2 * understood.to_pretty().size() + 4096);
}

TEST_F(FleetTest, AWallClockStepAfterAReplyDoesNotMakeALaterEditLose) {
  // The account clock runs from the service's time at a reply on the machine's boot clock, which
  // counts a sleep too; a step of the wall clock between replies moves nothing.
  struct Case {
    const char* name;
    bool earlier;           // the step is on the device that edits first
    std::int64_t step;      // its wall clock, after it synced
    std::int64_t later_by;  // the other device edits this much later
  } cases[] = {{"the later editor's clock set back a day", false, -86'400'000, 2000},
               {"the earlier editor's clock set forward five hours", true, 5 * 3'600'000, 600'000},
               {"the earlier editor's clock set forward two days", true, 2 * 86'400'000, 600'000}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    email = "case-" + std::to_string(++n) + "@example.com";
    Device a, b;
    join(a, fleet_config());
    advance();
    join(b, engine_test::config_with(false));
    *(c.earlier ? a : b).wall_offset += c.step;
    a.edit([](model::Config& cfg) { cfg.settings.fallback_model = "from A"; });
    advance(c.later_by);
    b.edit([](model::Config& cfg) { cfg.settings.fallback_model = "from B, later"; });
    rounds({&a, &b});
    for (Device* d : {&a, &b}) EXPECT_EQ((*d)->settings().fallback_model, "from B, later");
    for (const auto& [key, item] : cloud.items(email))
      EXPECT_LE(item.at("edited_at").to_number<std::int64_t>(), clock->load()) << key;
  }
}

TEST_F(FleetTest, AReplicaOfAnEarlierVersionGoesUpOnceWithStamps) {
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));
  b.stop();
  // As an earlier version wrote it: apart, and without member stamps.
  write_as_earlier_version(b.dir.path(), false);

  const std::size_t before = uploads();
  advance();
  restart(b);
  // Not asked for (a sync the user asks for uploads everything anyway): the loop's own round.
  b.passes(1);
  ASSERT_TRUE(wait_until([&] {
    return b.locked([](auto& s) {
      return !SyncTesting::round(s.sync).requested && !SyncTesting::round(s.sync).running;
    });
  }));
  EXPECT_EQ(b->account().error, "");
  EXPECT_EQ(uploads(), before + 1);
  for (int i = 0; i < 3; ++i) periodic_round(b);
  EXPECT_EQ(uploads(), before + 1);
  EXPECT_FALSE(std::filesystem::exists(b.dir / "replica.json")) << "taken in and removed";
  for (const auto& [key, e] : account_file(b.dir.path()).ledger.replica.entries)
    EXPECT_FALSE(e.stamps.empty()) << key;
  // And a later edit of one member on A still wins over the stamps B gave them.
  advance();
  a.edit([](model::Config& cfg) { cfg.providers[0].note = "after the upgrade"; });
  rounds({&a, &b});
  EXPECT_EQ(b->config().providers[0].note, "after the upgrade");
}

// ---- reading the account before writing to it ---------------------------------------------

// An edit of one member on B and, on A that has not seen it, of another member of the same item.
struct ItemCase {
  const char* name;
  std::function<void(model::Config&)> on_b;
  std::function<void(model::Config&)> on_a;
  std::function<void(const model::Config&)> check;
};

std::vector<ItemCase> item_cases() {
  return {
      {"settings", [](auto& c) { c.settings.fallback_model = "set on B"; },
       [](auto& c) { c.settings.max_attempts = 6; },
       [](const auto& c) {
         EXPECT_EQ(c.settings.fallback_model, "set on B");
         EXPECT_EQ(c.settings.max_attempts, 6u);
       }},
      {"provider", [](auto& c) { c.providers[0].name = "named on B"; },
       [](auto& c) { c.providers[0].note = "noted on A"; },
       [](const auto& c) {
         EXPECT_EQ(c.providers[0].name, "named on B");
         EXPECT_EQ(c.providers[0].note, "noted on A");
       }},
      {"route", [](auto& c) { c.routes[0].name = "named-on-b"; },
       [](auto& c) { c.routes[0].sticky_minutes = 9; },
       [](const auto& c) {
         EXPECT_EQ(c.routes[0].name, "named-on-b");
         EXPECT_EQ(c.routes[0].sticky_minutes, 9u);
       }},
      {"policies", [](auto& c) { c.policies.mask.words.push_back("word-B"); },
       [](auto& c) { c.policies.system.text = "text of A"; },
       [](const auto& c) {
         EXPECT_EQ(c.policies.mask.words, (std::vector<std::string>{"word-0", "word-B"}));
         EXPECT_EQ(c.policies.system.text, "text of A");
       }},
  };
}

TEST_F(FleetTest, ASyncedEditSurvivesAStaleRoundForAJoiningDeviceAndASignOutAndIn) {
  int n = 0;
  for (const auto& c : item_cases()) {
    SCOPED_TRACE(c.name);
    email = "stale-" + std::to_string(++n) + "@example.com";
    Device a, b, joiner;
    join(a, fleet_config());
    advance();
    join(b, engine_test::config_with(false));
    // B's edit reaches the account; B signs out at once.
    advance();
    b.edit(c.on_b);
    ASSERT_TRUE(sync(b).ok());
    ASSERT_TRUE(settle(b->account_logout(false)).ok());
    // A's last round was before B's edit: its round must not take the edit back.
    advance();
    a.edit(c.on_a);
    ASSERT_TRUE(sync(a).ok());
    consistent(a);
    advance();
    join(joiner, engine_test::config_with(false));
    c.check(joiner->config());
    c.check(a->config());
    // B comes back with nothing of its own left: the account holds the edit.
    advance();
    sign_in(b);
    ASSERT_TRUE(sync(b).ok());
    rounds({&a, &b, &joiner});
    for (Device* d : {&a, &b, &joiner}) c.check((*d)->config());
  }
}

TEST_F(FleetTest, ADeletionLaterThanAMergedOfflineEditHoldsOnThreeDevices) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(engine_test::free_port());
  for (bool deleter_first : {false, true}) {
    SCOPED_TRACE(deleter_first ? "the deletion reaches the account first"
                               : "the merge reaches the account first");
    email = deleter_first ? "delete-first@example.com" : "merge-first@example.com";
    Device a, b, c;
    join(a, fleet_config());
    for (Device* d : {&b, &c}) {
      advance();
      join(*d, engine_test::config_with(false));
    }
    // C goes offline and renames p1; B notes it and syncs; then A, offline too, deletes it,
    // later than both.
    for (Device* d : {&a, &c}) {
      d->stop();
      restart(*d, closed);
    }
    advance();
    c.edit([](model::Config& cfg) { cfg.providers[0].name = "renamed offline on C"; });
    advance();
    b.edit([](model::Config& cfg) { cfg.providers[0].note = "noted on B"; });
    ASSERT_TRUE(sync(b).ok());
    advance(60'000);
    a.edit([](model::Config& cfg) { cfg.providers.erase(cfg.providers.begin()); });
    // They come back long after: C merges B's note with its rename.
    advance(600'000);
    for (Device* d : deleter_first ? std::vector<Device*>{&a, &c} : std::vector<Device*>{&c, &a}) {
      d->stop();
      restart(*d);
      ASSERT_TRUE(sync(*d).ok());
    }
    rounds({&a, &b, &c});
    for (Device* d : {&a, &b, &c})
      EXPECT_EQ(ids((*d)->config().providers), (std::vector<std::string>{"p2", "p3"}));
    const std::string stored = boost::json::serialize(cloud.items(email));
    const auto key = engine::account::item_key("provider:p1");
    EXPECT_TRUE(cloud.items(email).at(key).as_object().contains("deleted")) << stored;
  }
}

TEST_F(FleetTest, AnOfflineMoveSurvivesAnotherDevicesOrderCompletionInEveryHealOrder) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(engine_test::free_port());
  std::array<int, 3> order{0, 1, 2};
  int n = 0;
  do {
    SCOPED_TRACE("heal order " + std::to_string(order[0]) + std::to_string(order[1]) +
                 std::to_string(order[2]));
    email = "heal-" + std::to_string(++n) + "@example.com";
    Device a, b, c;
    join(a, fleet_config());
    for (Device* d : {&b, &c}) {
      advance();
      join(*d, engine_test::config_with(false));
    }
    Device* devices[] = {&a, &b, &c};
    for (Device* d : devices) {
      d->stop();
      restart(*d, closed);
    }
    // Partitioned: A adds a provider, B moves p2 first, and last of all C moves p3 first.
    advance();
    a.edit([](model::Config& cfg) { cfg.providers.push_back(sync_provider("p4", "sk-four")); });
    advance();
    b.edit([](model::Config& cfg) { std::swap(cfg.providers[0], cfg.providers[1]); });
    advance();
    c.edit([](model::Config& cfg) {
      std::rotate(cfg.providers.begin(), cfg.providers.begin() + 2, cfg.providers.begin() + 3);
    });
    ASSERT_EQ(ids(c->config().providers), (std::vector<std::string>{"p3", "p1", "p2"}));
    for (int i : order) {
      advance(60'000);
      devices[i]->stop();
      restart(*devices[i]);
      ASSERT_TRUE(sync(*devices[i]).ok());
    }
    rounds({&a, &b, &c});
    // C's move was the last edit: it holds, with p4 placed among the others alike everywhere.
    const auto shown = ids(a->config().providers);
    std::vector<std::string> moved = shown;
    std::erase(moved, "p4");
    EXPECT_EQ(moved, (std::vector<std::string>{"p3", "p1", "p2"}));
    EXPECT_EQ(shown.size(), 4u);
    for (Device* d : {&b, &c}) EXPECT_EQ(ids((*d)->config().providers), shown);
  } while (std::next_permutation(order.begin(), order.end()));
}

// ---- edits that belong to their account ---------------------------------------------------------

TEST_F(FleetTest, AnAccountSwitchWithUnsentEditsLeavesTheOtherAccountAloneAndBringsThemBack) {
  const std::string x = "x@example.com";
  const std::string y = "y@example.com";
  Device d, x2, y2;
  email = x;
  join(d, fleet_config());
  advance();
  join(x2, engine_test::config_with(false));
  email = y;
  model::Config cy = engine_test::config_with(false);
  cy.settings.fallback_model = "y-model";
  cy.settings.max_attempts = 3;
  join(y2, cy);
  const auto y_items = cloud.items(y);

  // Unsent on D: the service refuses the round that would carry them; then D leaves X.
  email = x;
  advance();
  d.edit([](model::Config& cfg) {
    cfg.settings.fallback_model = "x-edit";
    cfg.providers[1].api_keys = {"sk-rotated-in-x"};
    cfg.routes.erase(cfg.routes.begin());
  });
  cloud.fail("/v1/sync", fake::Fault::html(503));
  EXPECT_FALSE(sync(d).ok());
  ASSERT_TRUE(settle(d->account_logout(false)).ok());
  d.stop();
  restart(d);

  // In Y: the account's settings win the meeting; nothing of X's edits goes there.
  email = y;
  advance();
  sign_in(d);
  ASSERT_TRUE(sync(d).ok());
  EXPECT_EQ(d->settings().fallback_model, "y-model");
  rounds({&y2, &d});
  EXPECT_EQ(y2->settings().fallback_model, "y-model");
  EXPECT_EQ(y2->settings().max_attempts, 3u);
  for (const auto& key : {engine::account::settings_key(), engine::account::policies_key()})
    EXPECT_EQ(cloud.items(y).at(key), y_items.at(key)) << "Y's own items are as Y left them";

  // Back in X: the edits arrive, later than anything X holds. (Y has confirmed what the meeting
  // wrote by then: a read well after the write saw it.)
  advance(kConfirmed);
  ASSERT_TRUE(sync(d).ok());
  ASSERT_TRUE(settle(d->account_logout(false)).ok());
  email = x;
  advance();
  sign_in(d);
  ASSERT_TRUE(sync(d).ok());
  rounds({&d, &x2});
  for (Device* dev : {&d, &x2}) {
    const model::Config cfg = (*dev)->config();
    EXPECT_EQ(cfg.settings.fallback_model, "x-edit");
    const auto p2 = std::find_if(cfg.providers.begin(), cfg.providers.end(),
                                 [](const auto& p) { return p.id == "p2"; });
    ASSERT_NE(p2, cfg.providers.end());
    EXPECT_EQ(p2->api_keys, std::vector<std::string>{"sk-rotated-in-x"});
    EXPECT_EQ(std::count_if(cfg.routes.begin(), cfg.routes.end(),
                            [](const auto& r) { return r.id == "r1"; }),
              0)
        << "the removal too";
  }
  advance(kConfirmed);
  rounds({&d});
  EXPECT_TRUE(d.locked([](auto& s) { return SyncTesting::parked(s.sync).empty(); }))
      << "nothing is owed any more";
}

// ---- clocks -------------------------------------------------------------------------------------

TEST_F(FleetTest, AnEditMadeRightAfterAStartWithTheClockSetBackWins) {
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));
  // A's clock is set back an hour while the application is closed.
  a.stop();
  advance(60'000);
  *a.wall_offset -= 3'600'000;
  b.edit([](model::Config& cfg) { cfg.settings.fallback_model = "from B"; });
  ASSERT_TRUE(sync(b).ok());
  advance(2000);
  // A starts and is edited before the service has answered it once.
  cloud.hold("/v1/sync");
  restart(a);
  a.edit([](model::Config& cfg) { cfg.settings.fallback_model = "from A, two seconds later"; });
  cloud.release("/v1/sync");
  rounds({&a, &b});
  for (Device* d : {&a, &b})
    EXPECT_EQ((*d)->settings().fallback_model, "from A, two seconds later");
}

TEST_F(FleetTest, RoundsKeepTheirTimeWhenTheClockIsSetBack) {
  Device a;
  join(a, fleet_config());
  const auto reads = [&] { return cloud.requests("/v1/sync").size(); };
  *a.wall_offset -= 3'600'000;
  // The periodic round.
  std::size_t before = reads();
  periodic_round(a);
  EXPECT_TRUE(wait_until([&] { return reads() > before; }));
  // Coming to the front a minute after the last round.
  advance(61'000);
  before = reads();
  a->on_foreground();
  ASSERT_TRUE(wait_until([&] {
    return reads() > before &&
           !a.locked([](auto& s) { return SyncTesting::round(s.sync).running; });
  }));
  // A start with the clock set back a day more: the first round of the run comes at once.
  a.stop();
  *a.wall_offset -= 86'400'000;
  before = reads();
  restart(a);
  ASSERT_TRUE(wait_until([&] { return reads() > before; }));
}

// ---- quitting -----------------------------------------------------------------------------------

// The application quits while a round waits for the service. The round ends within the quit, and
// the owner's handle is the engine's last: dropping it frees the engine and joins its threads there
// and then, not later on one of the engine's own threads while the process is ending.
TEST_F(FleetTest, AQuitDuringARoundEndsItAndLeavesTheOwnersHandleTheLast) {
  Device a;
  join(a, fleet_config());
  cloud.hold("/v1/sync");
  const auto before = cloud.requests("/v1/sync").size();
  a.edit([](model::Config& cfg) { cfg.settings.fallback_model = "sent while quitting"; });
  auto asked = a->account_sync();
  ASSERT_TRUE(wait_until([&] { return cloud.requests("/v1/sync").size() > before; }));
  // The service answers once the quit has begun.
  std::thread service([&] {
    (void)wait_until([&] { return a.locked([](auto& s) { return s.shut_down; }); });
    cloud.release("/v1/sync");
  });
  a->shutdown();
  service.join();
  const std::weak_ptr<engine::Inner> weak = engine::Testing::inner(*a.eng);
  a.eng.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_NE(boost::json::serialize(cloud.items(email)).find("sent while quitting"),
            std::string::npos);
}

// ---- edits made outside the application ------------------------------------------------------

TEST_F(FleetTest, AConfigurationEditedByHandWhileClosedReachesTheOtherDevice) {
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));
  a.stop();
  auto on_disk = model::Config::from_json(engine_test::read_file(a.dir / "config.json"));
  ASSERT_TRUE(on_disk.ok());
  model::Config edited = *on_disk;
  edited.settings.fallback_model = "typed by hand";
  edited.providers[2].note = "noted by hand";
  edited.routes.pop_back();
  model::Provider added = edited.providers[0];
  added.id = "added-by-hand";
  added.name = "added by hand";
  edited.providers.push_back(added);
  engine_test::write_file(a.dir / "config.json", codec::to_pretty(edited));
  advance();
  restart(a);
  rounds({&a, &b});
  for (Device* d : {&a, &b}) {
    const model::Config cfg = (*d)->config();
    EXPECT_EQ(cfg.settings.fallback_model, "typed by hand");
    EXPECT_EQ(cfg.providers[2].note, "noted by hand");
    EXPECT_EQ(ids(cfg.routes), std::vector<std::string>{"r1"});
    ASSERT_FALSE(cfg.providers.empty());
    EXPECT_EQ(cfg.providers.back().id, "added-by-hand");
  }
}

TEST_F(FleetTest, AConfigurationFileLeftBehindByACrashIsNoEdit) {
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));
  // A setting that stays on the device: the configuration file is written as this version
  // writes it.
  a.edit([](model::Config& cfg) { cfg.settings.theme = model::Theme::dark; });
  a.passes(1);
  const std::string before_round = engine_test::read_file(a.dir / "config.json");
  ASSERT_NE(before_round.find("synced_digest"), std::string::npos);
  // B's edit reaches A, whose replica file is written; the configuration file of A is not (the
  // machine went down between the two).
  advance();
  b.edit([](model::Config& cfg) { cfg.settings.fallback_model = "from B"; });
  rounds({&b, &a}, 1);
  a.passes(1);
  a.stop();
  engine_test::write_file(a.dir / "config.json", before_round);
  as_after_a_crash(a);
  advance(60'000);
  restart(a);
  rounds({&a, &b});
  for (Device* d : {&a, &b}) EXPECT_EQ((*d)->settings().fallback_model, "from B");
}

TEST_F(FleetTest, AHandEditOfAFileACrashLeftBehindIsNamedWhenItGoes) {
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));
  a.edit([](model::Config& cfg) { cfg.settings.theme = model::Theme::dark; });
  a.passes(1);
  const std::string before_round = engine_test::read_file(a.dir / "config.json");
  // B's edit reaches A's sync file, not its configuration file; then that older file is edited
  // by hand while A is closed.
  advance();
  b.edit([](model::Config& cfg) { cfg.settings.fallback_model = "from B"; });
  rounds({&b, &a}, 1);
  a.passes(1);
  a.stop();
  // Edited as a user edits it: the rest of the file, the digest it was written with too, stays.
  boost::json::value file = boost::json::parse(before_round);
  auto& first = file.at("providers").as_array().at(0).as_object();
  first["note"] = "noted by hand";
  const std::string name(first.at("name").as_string());
  engine_test::write_file(a.dir / "config.json", boost::json::serialize(file));
  as_after_a_crash(a);
  restart(a);
  a.passes(1);
  EXPECT_TRUE(a.has_event("config.json 在上次退出时没有写完整,之后又被改动过:服务商「" + name +
                          "」、设置 的这些改动没有生效,已换回同步记录里的内容,请在设置里重新修改"));
  EXPECT_EQ(a->settings().fallback_model, "from B");
}

TEST_F(FleetTest, WhatARoundBringsInIsWhatTheGatewayRoutesWith) {
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));
  a.edit([](model::Config& cfg) {
    model::Provider p = sync_provider("p9", "sk-nine");
    p.models.emplace_back();
    p.models.back().id = "brought-by-sync";
    cfg.providers.push_back(std::move(p));
    cfg.settings.fallback_model = "brought-by-sync";
  });
  rounds({&a, &b});
  const auto models = b->models();
  EXPECT_NE(std::find(models.begin(), models.end(), "brought-by-sync"), models.end())
      << "the second device's gateway routes with the configuration it had before the round";
}

TEST_F(FleetTest, ACopyOfTheConfigurationPutBackAfterAQuitIsTakenInAsAnEdit) {
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));
  // A setting that stays on the device: the file is written as this version writes it.
  a.edit([](model::Config& cfg) { cfg.settings.theme = model::Theme::dark; });
  a.stop();
  // The user keeps a copy (cp -p keeps its time too), edits, quits, and puts the copy back.
  const std::string copy = engine_test::read_file(a.dir / "config.json");
  ASSERT_NE(copy.find("synced_digest"), std::string::npos);
  advance();
  restart(a);
  a.edit([](model::Config& cfg) {
    cfg.settings.fallback_model = "edited after the copy";
    cfg.providers[0].note = "noted after the copy";
  });
  rounds({&a, &b});
  a.stop();
  engine_test::write_file(a.dir / "config.json", copy);
  advance();
  restart(a);
  rounds({&a, &b});
  for (Device* d : {&a, &b}) {
    EXPECT_EQ((*d)->settings().fallback_model, "m1") << "the copy's value, on both devices";
    EXPECT_EQ((*d)->config().providers[0].note, fleet_config().providers[0].note);
  }
}

TEST_F(FleetTest, ACopyPutBackAfterACrashGoesAndTheItemsItTouchedAreNamed) {
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));
  a.edit([](model::Config& cfg) { cfg.settings.theme = model::Theme::dark; });
  a.stop();
  const std::string copy = engine_test::read_file(a.dir / "config.json");
  ASSERT_NE(copy.find("synced_digest"), std::string::npos);
  advance();
  restart(a);
  a.edit([](model::Config& cfg) { cfg.settings.fallback_model = "edited after the copy"; });
  rounds({&a, &b});
  a.stop();
  engine_test::write_file(a.dir / "config.json", copy);
  as_after_a_crash(a);
  restart(a);
  a.passes(1);
  const std::string told =
      "config.json 比同步记录旧(上次没有正常退出,或者换回了旧的副本):设置 已换回同步记录里的内容;要用旧副本里的值,请在设置里重新修改";
  EXPECT_TRUE(a.has_event(told));
  rounds({&a, &b});
  for (Device* d : {&a, &b}) EXPECT_EQ((*d)->settings().fallback_model, "edited after the copy");
}

TEST_F(FleetTest, AHandEditMadeSignedOutWinsAtTheNextSignIn) {
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));
  ASSERT_TRUE(settle(a->account_logout(false)).ok());
  a.stop();
  auto on_disk = model::Config::from_json(engine_test::read_file(a.dir / "config.json"));
  ASSERT_TRUE(on_disk.ok());
  model::Config edited = *on_disk;
  edited.settings.fallback_model = "typed by hand signed out";
  edited.providers[1].note = "noted by hand signed out";
  edited.routes.pop_back();
  engine_test::write_file(a.dir / "config.json", codec::to_pretty(edited));
  advance();
  restart(a);
  sign_in(a);
  rounds({&a, &b});
  for (Device* d : {&a, &b}) {
    const model::Config cfg = (*d)->config();
    EXPECT_EQ(cfg.settings.fallback_model, "typed by hand signed out");
    EXPECT_EQ(cfg.providers[1].note, "noted by hand signed out");
    EXPECT_EQ(ids(cfg.routes), std::vector<std::string>{"r1"});
  }
}

TEST_F(FleetTest, AnEditSignedOutAfterARestartWithTheClockBehindStillReplacesWhatItWasMadeOver) {
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));
  advance(60'000);
  b.edit([](model::Config& cfg) { cfg.settings.fallback_model = "from B"; });
  rounds({&b, &a});
  ASSERT_EQ(a->settings().fallback_model, "from B");
  ASSERT_TRUE(settle(a->account_logout(false)).ok());
  a.stop();
  // The machine restarts with its clock an hour behind; the application starts, signed out.
  reboot(a);
  *a.wall_offset = -3'600'000;
  restart(a);
  a.edit([](model::Config& cfg) { cfg.settings.fallback_model = "from A signed out"; });
  a.stop();
  reboot(a);
  restart(a);
  sign_in(a);
  rounds({&a, &b});
  for (Device* d : {&a, &b}) EXPECT_EQ((*d)->settings().fallback_model, "from A signed out");
}

// A provider removed on another device while this one was signed out, in the same run or over a
// restart. The next sign-in is a first meeting: what decides it is this device's own upload of the
// provider while a read has yet to confirm it (its edit, parked for the account), and once one has,
// only the stamp this device kept of the account's copy when it left.
struct RemovedElsewhere : FleetTest, ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(RemovedElsewhere, StaysRemovedWhenADeviceThatHadItSignsInAgain) {
  const auto [restarted, confirmed] = GetParam();
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));
  if (confirmed) {
    advance(kConfirmed);
    rounds({&a});
    ASSERT_TRUE(a.locked([](auto& s) { return SyncTesting::ledger(s.sync).journal.empty(); }));
  }
  ASSERT_TRUE(settle(a->account_logout(false)).ok());
  if (restarted) {
    a.stop();
    restart(a);
  }
  advance(60'000);
  b.edit([](model::Config& cfg) { cfg.providers.erase(cfg.providers.begin()); });
  rounds({&b});
  advance(60'000);
  sign_in(a);
  rounds({&a, &b});
  for (Device* d : {&a, &b})
    EXPECT_EQ(ids((*d)->config().providers), (std::vector<std::string>{"p2", "p3"}));
}

INSTANTIATE_TEST_SUITE_P(SignedOut, RemovedElsewhere,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Restarted" : "SameRun") +
                                  (std::get<1>(info.param) ? "Confirmed" : "Unconfirmed");
                         });

// The stamp kept of a provider the account held unchanged for longer than a removal lives is kept
// as long as the device holds the provider: an edit made signed out, months after, forgets none
// of it, and a removal made elsewhere since still wins at the next sign-in.
TEST_F(FleetTest, AProviderLeftAloneForMonthsStillGivesWayToARemovalMadeWhileSignedOut) {
  Device a, b;
  join(a, fleet_config());
  advance();
  join(b, engine_test::config_with(false));
  advance(kConfirmed);
  rounds({&a});
  ASSERT_TRUE(settle(a->account_logout(false)).ok());
  advance(200LL * 24 * 3600 * 1000);
  a.edit([](model::Config& cfg) { cfg.settings.fallback_model = "months later"; });
  b.edit([](model::Config& cfg) { cfg.providers.erase(cfg.providers.begin()); });
  rounds({&b});
  advance(60'000);
  sign_in(a);
  rounds({&a, &b});
  for (Device* d : {&a, &b}) {
    EXPECT_EQ(ids((*d)->config().providers), (std::vector<std::string>{"p2", "p3"}));
    EXPECT_EQ((*d)->settings().fallback_model, "months later");
  }
}

// A sign-in the service refuses is a failure of that exchange alone: the session signed in before
// goes on syncing.
TEST_F(FleetTest, ARefusedSignInToAnotherAddressLeavesTheSessionSignedIn) {
  Device a;
  join(a, fleet_config());
  cloud.refuse("refused@sim.test");
  auto in = a->account_verify("refused@sim.test", "123456").wait_for(30s);
  ASSERT_TRUE(in && *in);
  EXPECT_FALSE((*in)->ok());
  EXPECT_FALSE(a->account().expired);
  EXPECT_EQ(a->account().email, email);
  advance();
  a.edit([](model::Config& cfg) { cfg.settings.fallback_model = "after the refusal"; });
  ASSERT_TRUE(sync(a).ok());
  EXPECT_EQ(cloud.items(email).at(engine::account::settings_key()).at("data").at("fallback_model"),
            "after the refusal");
}

// ---- a service that stamps the far future ------------------------------------------------------

TEST_F(FleetTest, AStampFromTheFarFutureFreezesNothing) {
  Device a;
  join(a, fleet_config());
  const std::string key = engine::account::settings_key();
  boost::json::object item = cloud.items(email).at(key).as_object();
  auto& data = item["data"].as_object();
  data["fallback_model"] = "from a broken service";
  data["stamps"].as_object()["fallback_model"] = std::numeric_limits<std::int64_t>::max();
  item["edited_at"] = std::numeric_limits<std::int64_t>::max();
  cloud.put_item(email, item);
  // A later edit holds on the device, round after round, and the device does not keep sending
  // what the service will never take.
  advance();
  a.edit([](model::Config& cfg) { cfg.settings.fallback_model = "mine"; });
  const auto before = cloud.requests("/v1/sync").size();
  rounds({&a}, 3);
  EXPECT_EQ(a->settings().fallback_model, "mine");
  EXPECT_LE(cloud.requests("/v1/sync").size(), before + 6) << "a read and a write a round";
  EXPECT_FALSE(a->account().pending);
  // A device that joins takes what the service holds; a member of its own beats it there too.
  Device b;
  advance();
  join(b, engine_test::config_with(false));
  EXPECT_EQ(b->settings().fallback_model, "from a broken service");
  advance();
  b.edit([](model::Config& cfg) { cfg.settings.fallback_model = "b's"; });
  rounds({&b}, 2);
  EXPECT_EQ(b->settings().fallback_model, "b's");
}

// ---- a configuration file lost before a start ------------------------------------------------

TEST_F(FleetTest, AConfigurationFileMissingCutOrUnreadableAtStartTakesNothingFromTheAccount) {
  enum class Damage { removed, cut, unreadable };
  const struct {
    const char* name;
    Damage damage;
  } cases[] = {{"removed", Damage::removed},
               {"cut to half its bytes", Damage::cut},
               // A folder in its place fails the read even for root, whom permission bits do not
               // stop.
               {"unreadable", Damage::unreadable}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    email = "lost-" + std::to_string(++n) + "@example.com";
    Device a, b;
    model::Config ca = fleet_config();
    ca.providers[0].api_keys = {"sk-one", "sk-one-more"};
    join(a, ca);
    advance();
    join(b, engine_test::config_with(false));
    const auto held = synced(a);
    ASSERT_EQ(synced(b), held);
    const std::size_t items = cloud.items(email).size();

    a.stop();
    const auto file = a.dir / "config.json";
    switch (c.damage) {
      case Damage::removed:
        std::filesystem::remove(file);
        break;
      case Damage::cut: {
        const std::string text = engine_test::read_file(file);
        engine_test::write_file(file, text.substr(0, text.size() / 2));
        break;
      }
      case Damage::unreadable:
        std::filesystem::remove(file);
        std::filesystem::create_directory(file);
        break;
    }
    advance(60'000);
    restart(a);
    rounds({&a, &b});
    EXPECT_EQ(synced(b), held) << "the other device keeps everything";
    EXPECT_EQ(synced(a), held) << "the device gets everything back";
    EXPECT_EQ(a->config().providers[0].api_keys,
              (std::vector<std::string>{"sk-one", "sk-one-more"}));
    const auto stored = cloud.items(email);
    EXPECT_EQ(stored.size(), items);
    for (const auto& [key, item] : stored)
      EXPECT_FALSE(item.as_object().contains("deleted")) << "nothing removed: " << key;
    if (c.damage == Damage::cut) {
      EXPECT_TRUE(std::filesystem::exists(a.dir / "config.bad")) << "the cut file set aside";
    }
    if (c.damage != Damage::unreadable) {
      a.passes(2);
      auto written = model::Config::from_json(engine_test::read_file(file));
      ASSERT_TRUE(written.ok()) << written.message();
      EXPECT_EQ(written->providers, ca.providers) << "written back with the keys";
      EXPECT_EQ(written->routes, ca.routes);
      EXPECT_EQ(written->settings.fallback_model, "m1");
    }
  }
}

// ---- stamps taken before a run heard the service ---------------------------------------------

TEST_F(FleetTest, StampsOfARunThatNeverHeardTheServiceAreNotFinal) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(engine_test::free_port());
  const struct {
    const char* name;
    std::int64_t wrong_by;  // B's wall clock during its offline run
    bool reboot;            // the machine restarts before B's next run
  } cases[] = {
      {"an hour ahead: A's later edit wins", 3'600'000, false},
      {"an hour ahead, then a reboot: A's later edit wins", 3'600'000, true},
      {"an hour behind: B's later edit wins", -3'600'000, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    email = "offline-stamps-" + std::to_string(++n) + "@example.com";
    const bool b_later = c.wrong_by < 0;
    Device a, b;
    join(a, fleet_config());
    advance();
    join(b, engine_test::config_with(false));
    b.stop();
    *b.wall_offset += c.wrong_by;
    restart(b, closed);
    advance();
    if (b_later) {
      a.edit([](model::Config& cfg) { cfg.settings.fallback_model = "from A"; });
      ASSERT_TRUE(sync(a).ok());
      advance(60'000);
    }
    b.edit([](model::Config& cfg) { cfg.settings.fallback_model = "from B, offline"; });
    EXPECT_FALSE(sync(b).ok());
    b.stop();
    *b.wall_offset -= c.wrong_by;
    if (c.reboot) reboot(b);
    advance(60'000);
    restart(b);
    ASSERT_TRUE(sync(b).ok());
    if (!b_later) {
      advance(60'000);
      a.edit([](model::Config& cfg) { cfg.settings.fallback_model = "from A"; });
    }
    rounds({&a, &b});
    const std::string later = b_later ? "from B, offline" : "from A";
    for (Device* d : {&a, &b}) EXPECT_EQ((*d)->settings().fallback_model, later);
    for (const auto& [key, item] : cloud.items(email))
      EXPECT_LE(item.at("edited_at").to_number<std::int64_t>(), clock->load()) << key;
  }
}

// ---- items stamped days ahead ----------------------------------------------------------------

TEST_F(FleetTest, AnItemStoredTwoDaysAheadTakesLaterEditsFromEveryDevice) {
  constexpr std::int64_t kTwoDays = 2 * 86'400'000;
  for (bool by_a_device : {true, false}) {
    SCOPED_TRACE(by_a_device ? "written by a device whose clock is two days ahead"
                             : "stored so by an earlier version");
    email = by_a_device ? "ahead-device@example.com" : "ahead-stored@example.com";
    Device a, b, c;
    join(a, fleet_config());
    advance();
    join(b, engine_test::config_with(false));
    std::vector<Device*> everyone{&a, &b};
    if (by_a_device) {
      *c.wall_offset += kTwoDays;
      advance();
      join(c, engine_test::config_with(false));
      everyone.push_back(&c);
      advance();
      c.edit([](model::Config& cfg) { cfg.settings.fallback_model = "two days ahead"; });
      ASSERT_TRUE(sync(c).ok());
    } else {
      const std::string key = engine::account::settings_key();
      boost::json::object item = cloud.items(email).at(key).as_object();
      auto& data = item["data"].as_object();
      const std::int64_t ahead = clock->load() + kTwoDays;
      data["fallback_model"] = "two days ahead";
      data["stamps"].as_object()["fallback_model"] = ahead;
      item["edited_at"] = ahead;
      cloud.put_item(email, item);
    }
    rounds({&a, &b}, 1);
    for (const char* value : {"later on A", "later still on B"}) {
      SCOPED_TRACE(value);
      advance(60'000);
      (std::string_view(value) == "later on A" ? a : b).edit([&](model::Config& cfg) {
        cfg.settings.fallback_model = value;
      });
      for (int i = 0; i < 2; ++i)
        for (Device* d : everyone) {
          advance();
          ASSERT_TRUE(sync(*d).ok());
        }
      for (Device* d : everyone) {
        EXPECT_EQ((*d)->settings().fallback_model, value);
        EXPECT_FALSE((*d)->account().pending);
      }
      EXPECT_EQ(
          cloud.items(email).at(engine::account::settings_key()).at("data").at("fallback_model"),
          value);
    }
  }
}

// ---- a wall clock set while a request travels -------------------------------------------------

TEST_F(FleetTest, AWallClockStepWhileARequestTravelsDoesNotMakeALaterEditLose) {
  const struct {
    const char* name;
    bool later_editor;  // the step is on the device that edits second
    std::int64_t step;
  } cases[] = {{"the later editor's clock set back an hour", true, -3'600'000},
               {"the earlier editor's clock set forward an hour", false, 3'600'000}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    email = "step-in-flight-" + std::to_string(++n) + "@example.com";
    Device a, b;
    join(a, fleet_config());
    advance();
    join(b, engine_test::config_with(false));
    Device& stepped = c.later_editor ? b : a;
    advance();
    const auto before = cloud.requests("/v1/sync").size();
    cloud.hold("/v1/sync");
    auto travelling = stepped->account_sync();
    ASSERT_TRUE(wait_until([&] { return cloud.requests("/v1/sync").size() > before; }));
    *stepped.wall_offset += c.step;
    advance(500);
    cloud.release("/v1/sync");
    ASSERT_TRUE(settle(std::move(travelling)).ok());
    advance();
    a.edit([](model::Config& cfg) { cfg.settings.fallback_model = "from A"; });
    advance(2000);
    b.edit([](model::Config& cfg) { cfg.settings.fallback_model = "from B, two seconds later"; });
    rounds({&a, &b});
    for (Device* d : {&a, &b})
      EXPECT_EQ((*d)->settings().fallback_model, "from B, two seconds later");
  }
}

// ---- a write between another device's read and write ------------------------------------------

// One device's own way to the service, which holds that device's writes back on request while the
// service goes on serving every other device.
struct Road {
  fake::Cloud& cloud;
  std::mutex mu;
  std::condition_variable changed;
  bool hold_writes = false;
  bool write_waiting = false;
  fake::Server server{[this](const fake::Seen& seen) { return pass(seen); }};

  explicit Road(fake::Cloud& c) : cloud(c) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  void hold() {
    std::lock_guard lock(mu);
    hold_writes = true;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      hold_writes = false;
    }
    changed.notify_all();
  }
  bool write_held() {
    std::lock_guard lock(mu);
    return write_waiting;
  }

 private:
  fake::Reply pass(const fake::Seen& seen) {
    boost::system::error_code ec;
    const auto body = boost::json::parse(seen.body, ec);
    const auto* items = !ec && body.is_object() ? body.as_object().if_contains("items") : nullptr;
    if (seen.target == "/v1/sync" && items && items->is_array() && !items->as_array().empty()) {
      std::unique_lock lock(mu);
      write_waiting = hold_writes;
      changed.wait_for(lock, 20s, [&] { return !hold_writes; });
      write_waiting = false;
    }
    return cloud.call(seen);
  }
};

TEST_F(FleetTest, AWriteBetweenAnotherDevicesReadAndWriteHoldsThroughASignOutAndIn) {
  int n = 0;
  for (const auto& c : item_cases()) {
    SCOPED_TRACE(c.name);
    email = "window-" + std::to_string(++n) + "@example.com";
    Road road(cloud);
    Device a, b;
    start(a, fleet_config(), device_options(a, road.base()));
    sign_in(a);
    ASSERT_TRUE(sync(a).ok());
    advance();
    join(b, engine_test::config_with(false));
    advance();
    b.edit(c.on_b);
    advance();
    a.edit(c.on_a);
    // A reads the account before B's edit is in it; B's write lands before A's.
    road.hold();
    auto travelling = a->account_sync();
    ASSERT_TRUE(wait_until([&] { return road.write_held(); }));
    advance();
    ASSERT_TRUE(sync(b).ok());
    road.release();
    ASSERT_TRUE(settle(std::move(travelling)).ok());
    // B leaves and comes back before its next round.
    ASSERT_TRUE(settle(b->account_logout(false)).ok());
    advance();
    sign_in(b);
    ASSERT_TRUE(sync(b).ok());
    rounds({&a, &b});
    for (Device* d : {&a, &b}) c.check((*d)->config());
  }
}

// ---- records parked for an account -------------------------------------------------------------

TEST_F(FleetTest, AProviderAddedUnsentAndRemovedWhileSignedOutStaysRemoved) {
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "restarted while signed out" : "signed back in at once");
    email = restarted ? "parked-restart@example.com" : "parked@example.com";
    Device d, other;
    join(d, fleet_config());
    advance();
    join(other, engine_test::config_with(false));
    advance();
    d.edit([](model::Config& cfg) { cfg.providers.push_back(sync_provider("q1", "sk-added")); });
    cloud.fail("/v1/sync", fake::Fault::html(503));
    EXPECT_FALSE(sync(d).ok());
    ASSERT_TRUE(settle(d->account_logout(false)).ok());
    advance();
    d.edit([](model::Config& cfg) {
      std::erase_if(cfg.providers, [](const auto& p) { return p.id == "q1"; });
    });
    if (restarted) {
      d.stop();
      restart(d);
    }
    advance();
    sign_in(d);
    ASSERT_TRUE(sync(d).ok());
    rounds({&d, &other});
    for (Device* dev : {&d, &other})
      EXPECT_EQ(ids((*dev)->config().providers), (std::vector<std::string>{"p1", "p2", "p3"}));
    const auto stored = cloud.items(email);
    if (const auto* q1 = stored.if_contains(engine::account::item_key("provider:q1"))) {
      EXPECT_TRUE(q1->as_object().contains("deleted")) << boost::json::serialize(*q1);
    }
  }
}

TEST_F(FleetTest, AnEditInAnotherAccountBeforeItsFirstReplyLeavesAParkedStampToBePlaced) {
  const std::string x = "x-parked@example.com";
  const std::string y = "y-parked@example.com";
  Device d, x2, y2;
  email = x;
  join(d, fleet_config());
  advance();
  join(x2, engine_test::config_with(false));
  email = y;
  advance();
  model::Config cy = engine_test::config_with(false);
  cy.settings.fallback_model = "y-model";
  join(y2, cy);

  // D's clock is an hour ahead, and the run that edits in X never hears the service.
  d.stop();
  *d.wall_offset += 3'600'000;
  cloud.fail("/v1/sync", fake::Fault::html(503));
  restart(d);
  ASSERT_TRUE(wait_until([&] {
    return d.locked([](auto& s) {
      return !SyncTesting::round(s.sync).error.empty() && !SyncTesting::round(s.sync).running;
    });
  }));
  advance();
  d.edit([](model::Config& cfg) { cfg.settings.fallback_model = "D in X"; });
  cloud.fail("/v1/sync", fake::Fault::html(503));
  EXPECT_FALSE(sync(d).ok());
  ASSERT_TRUE(settle(d->account_logout(false)).ok());

  // In Y the same member is edited while Y's first round waits for the service.
  advance();
  const auto before = cloud.requests("/v1/sync").size();
  cloud.hold("/v1/sync");
  sign_in(d);
  ASSERT_TRUE(wait_until([&] { return cloud.requests("/v1/sync").size() > before; }));
  d.edit([](model::Config& cfg) { cfg.settings.fallback_model = "D in Y"; });
  cloud.release("/v1/sync");
  ASSERT_TRUE(sync(d).ok());
  rounds({&d, &y2});

  // Ten minutes after D's edit in X, X2 edits the same member.
  advance(600'000);
  x2.edit([](model::Config& cfg) { cfg.settings.fallback_model = "X2, later"; });
  ASSERT_TRUE(sync(x2).ok());

  // D comes back to X.
  advance(kConfirmed);
  ASSERT_TRUE(sync(d).ok());
  ASSERT_TRUE(settle(d->account_logout(false)).ok());
  email = x;
  advance();
  sign_in(d);
  ASSERT_TRUE(sync(d).ok());
  rounds({&d, &x2});
  for (Device* dev : {&d, &x2}) EXPECT_EQ((*dev)->settings().fallback_model, "X2, later");
  EXPECT_EQ(boost::json::serialize(cloud.items(y)).find("D in X"), std::string::npos)
      << "X's edit never went to Y";
  EXPECT_NE(y2->settings().fallback_model, "D in X");
}

// ---- a crash in the middle of a sign-in ------------------------------------------------------

TEST_F(FleetTest, ACrashDuringASignInToAnotherAccountEndsAsTheSignInWithoutIt) {
  enum class Crash { none, old_replica_left, sign_in_files_left };
  // What Y's other device shows in the end, and what the switching device said of the meeting.
  std::map<Crash, std::pair<decltype(synced(std::declval<Device&>())), std::string>> ends;
  int n = 0;
  for (Crash crash : {Crash::none, Crash::old_replica_left, Crash::sign_in_files_left}) {
    SCOPED_TRACE(crash == Crash::none ? "no crash"
                 : crash == Crash::old_replica_left
                     ? "an earlier version's replica of the account before left"
                     : "the files of the moment of the sign-in left");
    ++n;
    const std::string x = "x-crash-" + std::to_string(n) + "@example.com";
    const std::string y = "y-crash-" + std::to_string(n) + "@example.com";
    Device d, y2;
    email = x;
    join(d, fleet_config());
    email = y;
    advance();
    model::Config cy = engine_test::config_with(false);
    cy.providers = {sync_provider("y1", "sk-y")};
    cy.settings.fallback_model = "y-model";
    cy.settings.max_attempts = 3;
    join(y2, cy);

    d.stop();
    const std::string x_account = engine_test::read_file(d.dir / "account.json");
    write_as_earlier_version(d.dir.path());
    const std::string x_replica = engine_test::read_file(d.dir / "replica.json");
    engine_test::write_file(d.dir / "account.json", x_account);
    std::filesystem::remove(d.dir / "replica.json");
    const std::string x_config = engine_test::read_file(d.dir / "config.json");
    restart(d);
    ASSERT_TRUE(sync(d).ok());
    // D signs in to Y without signing out of X.
    advance();
    std::string at_sign_in;
    if (crash == Crash::sign_in_files_left) {
      const auto before = cloud.requests("/v1/sync").size();
      cloud.hold("/v1/sync");
      sign_in(d);
      ASSERT_TRUE(wait_until([&] { return cloud.requests("/v1/sync").size() > before; }));
      d->save_now();
      at_sign_in = engine_test::read_file(d.dir / "account.json");
      cloud.release("/v1/sync");
    } else {
      sign_in(d);
    }
    ASSERT_TRUE(sync(d).ok());
    d.stop();
    switch (crash) {
      case Crash::none:
        break;
      case Crash::old_replica_left:
        engine_test::write_file(d.dir / "replica.json", x_replica);
        break;
      case Crash::sign_in_files_left:
        engine_test::write_file(d.dir / "account.json", at_sign_in);
        engine_test::write_file(d.dir / "replica.json", x_replica);
        engine_test::write_file(d.dir / "config.json", x_config);
        break;
    }
    advance();
    restart(d);
    ASSERT_TRUE(sync(d).ok());
    rounds({&d, &y2});
    EXPECT_EQ(y2->settings().fallback_model, "y-model") << "Y's settings stay";
    EXPECT_EQ(y2->settings().max_attempts, 3u);
    EXPECT_EQ(synced(d), synced(y2));
    ends[crash] = {synced(y2), d->account().meeting};
  }
  for (Crash crash : {Crash::old_replica_left, Crash::sign_in_files_left}) {
    EXPECT_EQ(ends[crash].first, ends[Crash::none].first) << static_cast<int>(crash);
  }
}

// ---- what rounds cost ------------------------------------------------------------------------

TEST_F(FleetTest, AThousandQuickEditsCostOneReadAndOneWriteAndAQuietRoundOneRead) {
  Device a;
  join(a, fleet_config());
  const auto requests = [&] { return cloud.requests("/v1/sync").size(); };
  const auto round_over = [&](std::size_t at_least) {
    return wait_until([&] {
      return requests() >= at_least &&
             !a.locked([](auto& s) { return SyncTesting::round(s.sync).running; });
    });
  };
  advance(kConfirmed);
  const std::size_t before = requests();
  const std::size_t sent = uploads();
  for (int i = 0; i < 1000; ++i)
    a.edit([&](model::Config& cfg) { cfg.settings.fallback_model = "m-" + std::to_string(i); });
  // The loop's own round, once the edits have gone quiet.
  advance(3000);
  a.passes(1);
  ASSERT_TRUE(round_over(before + 2));
  EXPECT_EQ(requests(), before + 2) << "one read and one write";
  EXPECT_EQ(uploads(), sent + 1);
  EXPECT_EQ(cloud.items(email).at(engine::account::settings_key()).at("data").at("fallback_model"),
            "m-999");
  EXPECT_FALSE(a->account().pending);

  // Rounds with nothing to send: one read each, once the write has been confirmed.
  for (int i = 0; i < 3; ++i) {
    advance(kConfirmed);
    const std::size_t at = requests();
    periodic_round(a);
    ASSERT_TRUE(round_over(at + 1));
    EXPECT_EQ(requests(), at + 1) << "round " << i;
  }
  EXPECT_EQ(uploads(), sent + 1);
}

}  // namespace
