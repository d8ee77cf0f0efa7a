// Access codes kept current for their holders across what ends a session: a restart, a kill, a
// sign-out, and a provider deleted on another device. Two engines on their own data directories
// against the fake cloud; the holders are played by opening every bundle the fake received with
// the code alone.

#include "engine/cloud_steps.hpp"
#include "engine_support.hpp"
#include "share/token.hpp"
#include "support/fake_cloud.hpp"
#include "support/holder.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Named apart from the other engine tests, which share its translation unit.
namespace republishing {
namespace {

using engine::account::SyncTesting;

using namespace std::chrono_literals;
using engine_test::read_file;
using engine_test::RoundsOnly;
using engine_test::TempDir;
using engine_test::wait_until;
using share::bundle::ShareConfig;

constexpr std::string_view kEmail = "owner@example.com";
constexpr std::string_view kPublished = "已把服务商的变化发布给访问码的持有者";

model::Provider provider(std::string id, std::string key, std::string model) {
  model::Provider p;
  p.id = id;
  p.name = "P " + id;
  p.base_url = "https://" + id + ".example.test/v1";
  p.api_keys = {std::move(key)};
  p.models = {model::ModelCfg{}};
  p.models[0].id = std::move(model);
  return p;
}

ShareConfig sharing(std::string name, std::vector<std::string> only = {}) {
  ShareConfig c;
  c.name = std::move(name);
  c.all = only.empty();
  c.providers = std::move(only);
  return c;
}

struct Device {
  TempDir dir;
  std::optional<engine::Engine> eng;

  engine::Engine* operator->() { return &*eng; }
  engine::Inner& inner() { return *engine::Testing::inner(*eng); }
  void edit(const std::function<void(model::Config&)>& change) {
    (void)inner().commit([&](model::Config& c) -> std::optional<std::string> {
      change(c);
      return std::nullopt;
    });
  }
  void stop() {
    eng->shutdown();
    eng.reset();
  }
  std::size_t events(std::string_view text, common::EventLevel level) {
    std::size_t n = 0;
    for (const auto& e : eng->events()) n += e.text == text && e.level == level ? 1 : 0;
    return n;
  }
  ~Device() {
    if (eng) eng->shutdown();
  }
};

template <class T>
common::Result<T> settle(engine::Pending<T> p) {
  auto got = p.wait_for(30s);
  if (!got) return common::err("no answer");
  return engine::settle<T>(std::move(*got));
}

struct RepublishTest : ::testing::Test {
  fake::Cloud cloud;
  std::shared_ptr<std::atomic<std::int64_t>> clock =
      std::make_shared<std::atomic<std::int64_t>>(engine_test::local_noon_ms());
  Device a;
  Device b;

  RepublishTest() {
    fake::clear_proxy_environment();
    cloud.set_clock([c = clock] { return c->load(); });
  }

  engine::Options options(
      std::shared_ptr<engine::CloudSteps> steps = std::make_shared<RoundsOnly>()) {
    engine::Options o;
    o.clock = [c = clock] { return c->load(); };
    o.pass_period = std::chrono::hours(1);
    o.cloud_base = cloud.base();
    o.cloud_timeout = 5s;
    o.cloud = std::move(steps);
    return o;
  }
  void start(Device& d, const model::Config& c) {
    engine_test::write_config(d.dir.path(), c);
    restart(d);
  }
  // On the files the device left behind.
  void restart(Device& d) { d.eng.emplace(engine::Engine::start(d.dir.path(), options())); }
  // With an edit still waiting for the account, a session begins with a round by itself; this one
  // fails, which leaves a session that has not yet taken in the account for as long as the test
  // likes.
  void restart_with_a_failing_round(Device& d) {
    cloud.fail("/v1/sync", fake::Fault::error(400, {{"error", "bad_request"}}));
    restart(d);
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(d.inner().state_mu);
      return !SyncTesting::round(d.inner().state.sync).error.empty() &&
             !SyncTesting::round(d.inner().state.sync).running;
    }));
  }

  void sign_in(Device& d, std::string_view email = kEmail) {
    auto sent = settle(d->account_send_code(std::string(email)));
    ASSERT_TRUE(sent.ok()) << sent.message();
    auto in = settle(d->account_verify(std::string(email), cloud.code_for(email)));
    ASSERT_TRUE(in.ok()) << in.message();
  }
  void sync(Device& d) {
    clock->fetch_add(1000);
    auto done = settle(d->account_sync());
    ASSERT_TRUE(done.ok()) << done.message();
  }
  // What the loop's share step does: the list, then the republish pass.
  void share_pass(Device& d) {
    auto listed = settle(d->shares_refresh());
    ASSERT_TRUE(listed.ok()) << listed.message();
    boost::asio::co_spawn(d.inner().context(), d.inner().republish_shares(),
                          boost::asio::use_future)
        .get();
  }
  // A signs in first and uploads its configuration; B joins with an empty one and takes it.
  void pair(const model::Config& ca) {
    start(a, ca);
    sign_in(a);
    sync(a);
    model::Config cb = engine_test::config_with(false);
    cb.settings.local_key = "qv-" + std::string(40, 'b');
    start(b, cb);
    sign_in(b);
    sync(b);
  }
  engine::shares::ShareView create(Device& d, const ShareConfig& form) {
    auto row = settle(d->share_create(form));
    EXPECT_TRUE(row.ok()) << row.message();
    return row.ok() ? *row : engine::shares::ShareView{};
  }
  std::size_t puts() { return cloud.requests("/v1/shares/put").size(); }
  std::int64_t rev(const std::string& id) {
    const auto record = cloud.share(id);
    return record ? record->at("rev").to_number<std::int64_t>() : -1;
  }
  // The republish pass on the device's last listing, without listing again.
  void republish_on_the_last_listing(Device& d) {
    boost::asio::co_spawn(d.inner().context(), d.inner().republish_shares(),
                          boost::asio::use_future)
        .get();
  }
  // The warnings of the access codes' category the device logged.
  std::vector<std::string> share_warnings(Device& d) {
    std::vector<std::string> out;
    for (const auto& e : d->events())
      if (e.category == "分享" && e.level != common::EventLevel::info) out.push_back(e.text);
    return out;
  }
  std::string state_of(const std::string& id) {
    const auto record = cloud.share(id);
    return record ? std::string(record->at("state").as_string()) : "";
  }
  // Every bundle published for the code so far, in order, opened as a holder opens it.
  std::vector<std::string> bundles(const engine::shares::ShareView& row) {
    const auto keys = share::token::Token::parse(row.config.code)->keys();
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

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The holders were sent one bundle more, and it carries the rotated key, not the leaked one.
void expect_rotated_bundle(const std::vector<std::string>& published, std::size_t before) {
  ASSERT_EQ(published.size(), before + 1);
  EXPECT_TRUE(has(published.back(), "sk-rotated"));
  EXPECT_FALSE(has(published.back(), "sk-leaked"));
}

// ---- a publication owed when the session ended ------------------------------------------------

enum class End { shutdown, kill, sign_out, sign_out_restart };

std::string name_of(End end) {
  switch (end) {
    case End::shutdown:
      return "Shutdown";
    case End::kill:
      return "Kill";
    case End::sign_out:
      return "SignOut";
    case End::sign_out_restart:
      return "SignOutAndRestart";
  }
  return "";
}
void PrintTo(End end, std::ostream* os) { *os << name_of(end); }

struct OwedTest : RepublishTest, ::testing::WithParamInterface<End> {
  // The device's session in a child process: it lists the codes, takes the key edit, waits until
  // "config.json" holds it, and is killed there.
  void list_edit_and_kill(const model::Provider& rotated) {
    a.stop();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only the engine runs here: no test assertion, no destructor of the parent's objects.
      auto opts = options(std::make_shared<engine_test::NoCloudSteps>());
      engine::Engine e = engine::Engine::start(a.dir.path(), opts);
      auto listed = settle(e.shares_refresh());
      if (!listed.ok()) ::_exit(2);
      (void)engine::Testing::inner(e)->commit([&](model::Config& c) -> std::optional<std::string> {
        c.providers[0] = rotated;
        return std::nullopt;
      });
      if (!wait_until([&] { return has(read_file(a.dir / "config.json"), "sk-rotated"); }, 20s))
        ::_exit(4);
      ::kill(::getpid(), SIGKILL);
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself with " << WEXITSTATUS(status);
    restart_with_a_failing_round(a);
  }
};

TEST_P(OwedTest, AKeyRotatedBeforeTheSessionEndedReachesTheHoldersAfterwards) {
  model::Config ca = engine_test::config_with(false);
  ca.providers = {provider("p1", "sk-leaked", "gpt"), provider("p2", "sk-two", "claude")};
  pair(ca);
  const auto row = create(a, sharing("friend"));
  // Another device renames the code: the session below lists a publication it has not seen.
  share_pass(b);
  ASSERT_TRUE(settle(b->share_update(row.id, sharing("friend 2"))).ok());
  const std::size_t before = bundles(row).size();

  model::Provider rotated = ca.providers[0];
  rotated.api_keys = {"sk-rotated"};
  switch (GetParam()) {
    case End::kill:
#if defined(__SANITIZE_THREAD__)
      // The child of a threaded process starts an engine, and so threads, which ThreadSanitizer
      // refuses after fork; the other ends leave the same record on disk.
      GTEST_SKIP() << "a forked child cannot start threads under ThreadSanitizer";
#endif
      list_edit_and_kill(rotated);
      if (HasFatalFailure()) return;
      break;
    case End::shutdown:
      share_pass(a);
      a.edit([&](model::Config& c) { c.providers[0] = rotated; });
      a.stop();
      restart_with_a_failing_round(a);
      if (HasFatalFailure()) return;
      break;
    case End::sign_out:
    case End::sign_out_restart:
      share_pass(a);
      a.edit([&](model::Config& c) { c.providers[0] = rotated; });
      // The account has the edit; only the republishing was still to come.
      sync(a);
      ASSERT_TRUE(settle(a->account_logout(false)).ok());
      if (GetParam() == End::sign_out_restart) {
        a.stop();
        const std::string kept = read_file(a.dir / "account.json");
        EXPECT_FALSE(has(kept, kEmail)) << "signed out, nothing names the account";
        EXPECT_FALSE(std::filesystem::exists(a.dir / "replica.json"));
        restart(a);
        EXPECT_FALSE(a->account().signed_in);
      }
      sign_in(a);
      break;
  }
  ASSERT_EQ(bundles(row).size(), before) << "nothing published before the session ended";

  // The next session publishes from what was on disk, once its round has taken in the account.
  // (A sign-in runs its first round by itself.)
  if (GetParam() == End::shutdown || GetParam() == End::kill) {
    share_pass(a);
    EXPECT_EQ(bundles(row).size(), before) << "not before a round of this session succeeded";
  }
  sync(a);
  share_pass(a);
  const auto published = bundles(row);
  ASSERT_NO_FATAL_FAILURE(expect_rotated_bundle(published, before));
  EXPECT_TRUE(has(published.back(), "friend 2")) << "on top of the other device's publication";
  EXPECT_EQ(a.events(kPublished, common::EventLevel::info), 1u);

  // Published once: neither device publishes it again.
  sync(b);
  for (int i = 0; i < 3; ++i)
    for (Device* d : {&a, &b}) share_pass(*d);
  EXPECT_EQ(bundles(row).size(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, OwedTest,
                         ::testing::Values(End::shutdown, End::kill, End::sign_out,
                                           End::sign_out_restart),
                         [](const auto& info) { return name_of(info.param); });

TEST_F(RepublishTest, SigningOutKeepsNothingOfTheCodesNorOfTheAccount) {
  model::Config ca = engine_test::config_with(false);
  ca.providers = {provider("p1", "sk-one", "gpt")};
  start(a, ca);
  sign_in(a);
  sync(a);
  create(a, sharing("friend"));
  // A read long enough after the write confirms what it carried: nothing waits for the account.
  clock->fetch_add(60'000);
  sync(a);
  const auto kept = [&] {
    a.inner().save(true);
    EXPECT_FALSE(std::filesystem::exists(a.dir / "replica.json")) << "one file";
    auto file = engine::account::AccountFile::from_json(read_file(a.dir / "account.json"));
    EXPECT_TRUE(file.ok()) << file.message();
    return file.ok() ? *file : engine::account::AccountFile{};
  };
  ASSERT_EQ(kept().account.email, kEmail) << "the account's whole sync state in one file";

  // Nothing waits for the account, and what its codes' holders get is the account's to decide:
  // only when this device last knew its items stays, to stamp its later edits of them above.
  ASSERT_TRUE(settle(a->account_logout(false)).ok());
  auto file = kept();
  EXPECT_EQ(file.account, engine::account::AccountState{});
  EXPECT_TRUE(file.ledger.empty());
  EXPECT_TRUE(file.parked.empty());
  EXPECT_FALSE(file.known.empty());
  EXPECT_FALSE(read_file(a.dir / "account.json").find(kEmail) != std::string::npos);

  // An edit made while signed out waits in the file for the next sign-in.
  a.edit([](model::Config& c) { c.providers[0].name = "renamed"; });
  file = kept();
  EXPECT_FALSE(file.ledger.journal.empty());
  EXPECT_EQ(file.account, engine::account::AccountState{}) << "nothing else of the account stays";

  sign_in(a);
  sync(a);
  clock->fetch_add(60'000);
  sync(a);
  ASSERT_TRUE(settle(a->account_delete()).ok());
  file = kept();
  EXPECT_TRUE(file.ledger.empty()) << "the edit reached the account before";
  EXPECT_TRUE(file.parked.empty());
}

// One device with one code whose provider's key it rotated and synced, but has not yet published.
struct RotatedTest : RepublishTest {
  engine::shares::ShareView row;
  std::size_t before = 0;

  void SetUp() override {
    model::Config ca = engine_test::config_with(false);
    ca.providers = {provider("p1", "sk-leaked", "gpt")};
    start(a, ca);
    sign_in(a);
    sync(a);
    row = create(a, sharing("friend"));
    share_pass(a);
    before = bundles(row).size();
    a.edit([](model::Config& c) { c.providers[0].api_keys = {"sk-rotated"}; });
    sync(a);
  }
};

TEST_F(RotatedTest, HoldersGetTheKeyAfterTheDeviceVisitedAnotherAccount) {
  ASSERT_TRUE(settle(a->account_logout(false)).ok());
  sign_in(a, "other@example.com");
  sync(a);
  share_pass(a);
  ASSERT_TRUE(settle(a->account_logout(false)).ok());
  ASSERT_EQ(bundles(row).size(), before);

  // Back: what the holders are owed was kept for this account.
  sign_in(a);
  sync(a);
  share_pass(a);
  expect_rotated_bundle(bundles(row), before);
}

TEST_F(RotatedTest, TheBundleGoesOutAtTheFirstListingAfterARestart) {
  a.stop();

  // No round asked for: the run's first round comes at start, and the first listing after it
  // publishes.
  restart(a);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(a.inner().state_mu);
    return SyncTesting::round(a.inner().state.sync).synced > 0 &&
           !SyncTesting::round(a.inner().state.sync).running;
  }));
  share_pass(a);
  expect_rotated_bundle(bundles(row), before);
}

// ---- deleted providers ------------------------------------------------------------------------

TEST_F(RepublishTest, ACodeLeftWithOnlyDeletedProvidersIsRevokedTheOthersLoseTheirKeys) {
  model::Config ca = engine_test::config_with(false);
  ca.providers = {provider("p1", "sk-one", "gpt"), provider("p2", "sk-two", "claude"),
                  provider("p3", "sk-three", "gemini")};
  pair(ca);
  const auto one = create(a, sharing("only one", {"p1"}));
  const auto two = create(a, sharing("only two", {"p2"}));
  const auto all = create(a, sharing("all"));
  share_pass(b);

  // p1 goes on the other device, p2 on this one.
  b.edit(
      [](model::Config& c) { std::erase_if(c.providers, [](auto& p) { return p.id == "p1"; }); });
  sync(b);
  a.edit(
      [](model::Config& c) { std::erase_if(c.providers, [](auto& p) { return p.id == "p2"; }); });
  sync(a);
  ASSERT_EQ(a->config().providers.size(), 1u);
  const std::size_t before = puts();
  share_pass(a);

  // The device that published the codes answers for every change it has taken in since: this
  // one's deletion of p2 and the other's of p1 (and "all", which both moved).
  EXPECT_EQ(state_of(one.id), "revoked") << "the other device deleted p1; this one published it";
  EXPECT_EQ(state_of(two.id), "revoked");
  EXPECT_EQ(state_of(all.id), "active");
  ASSERT_EQ(puts(), before + 1) << "only the code with a provider left is published";
  const auto left = bundles(all).back();
  EXPECT_TRUE(has(left, "sk-three"));
  EXPECT_FALSE(has(left, "sk-one"));
  EXPECT_FALSE(has(left, "sk-two"));
  const auto revoked = [](const char* name) {
    return std::string("访问码「") + name +
           "」分享的服务商已经删除,已撤销这个访问码,对方的设备下次联网时就用不了了";
  };
  EXPECT_EQ(a.events(revoked("only two"), common::EventLevel::warning), 1u);
  EXPECT_EQ(a.events(revoked("only one"), common::EventLevel::warning), 1u);

  // The other device finds both revoked and the rest published: no refusal, no second
  // revocation, no false warning.
  sync(b);
  share_pass(b);
  EXPECT_EQ(puts(), before + 1);
  EXPECT_EQ(cloud.requests("/v1/shares/state").size(), 2u);
  for (const auto& e : b->events())
    EXPECT_TRUE(e.category != "分享" || e.level == common::EventLevel::info) << e.text;
  for (Device* d : {&a, &b}) {
    ASSERT_TRUE(settle((*d)->shares_refresh()).ok());
    for (const auto& r : (*d)->shares().rows)
      EXPECT_EQ(r.state, r.id == all.id ? "active" : "revoked") << r.config.name;
  }

  // Nothing is left for either.
  const auto requests = cloud.requests().size();
  for (Device* d : {&a, &b}) share_pass(*d);
  EXPECT_EQ(cloud.requests().size(), requests + 2) << "the lists only";
}

// ---- the guard against devices undoing each other's bundle ------------------------------------

TEST_F(RepublishTest, RestartsNeitherUndoAnotherDevicesBundleNorPublishAnOldKey) {
  model::Config ca = engine_test::config_with(false);
  model::Provider big = provider("big", "sk-big", "big-0");
  for (int i = 1; i < 600; ++i) {
    model::ModelCfg m;
    m.id = "big-model-" + std::to_string(i) + "-" + std::string(80, 'x');
    big.models.push_back(std::move(m));
  }
  ca.providers = {provider("small", "sk-small", "small-model"),
                  provider("other", "sk-other", "other-model"), big};
  pair(ca);
  ASSERT_EQ(b->config().providers.size(), 2u) << "the big provider stays on A";
  const auto row = create(a, sharing("friend"));
  share_pass(b);

  const std::size_t before = puts();
  for (int i = 0; i < 20; ++i) {
    if (i == 6) {
      b.stop();
      restart(b);
    }
    if (i == 13) {
      a.stop();
      restart(a);
    }
    for (Device* d : {&a, &b}) {
      clock->fetch_add(301'000);
      sync(*d);
      share_pass(*d);
    }
  }
  EXPECT_EQ(puts(), before) << "20 idle passes publish nothing";
  EXPECT_FALSE(has(bundles(row).back(), "sk-big"))
      << "a code shares what every device of the account holds alike";
  EXPECT_TRUE(has(bundles(row).back(), "sk-small"));

  // B edits a shared provider and quits before its round; meanwhile A rotates the other
  // provider's key and syncs it, but has not yet published it.
  b.edit([](model::Config& c) { c.providers[1].models[0].id = "other-2"; });
  b.stop();
  a.edit([](model::Config& c) { c.providers[0].api_keys = {"sk-rotated"}; });
  sync(a);
  restart_with_a_failing_round(b);
  ASSERT_FALSE(HasFatalFailure());
  share_pass(b);
  EXPECT_EQ(puts(), before) << "B owes its edit, but has not yet taken in the rotation";
  sync(b);
  share_pass(b);
  ASSERT_EQ(puts(), before + 1);
  EXPECT_TRUE(has(bundles(row).back(), "other-2"));

  // However the two go on, they settle, and no holder gets the old key back.
  auto cycle = [&] {
    for (Device* d : {&a, &b}) {
      share_pass(*d);
      sync(*d);
      share_pass(*d);
    }
  };
  cycle();
  cycle();
  const std::size_t settled = puts();
  for (int i = 0; i < 5; ++i) cycle();
  EXPECT_EQ(puts(), settled) << "no device keeps answering the other's bundle";
  const auto published = bundles(row);
  for (std::size_t i = before; i < published.size(); ++i) {
    EXPECT_FALSE(has(published[i], "sk-small")) << "bundle " << i;
    EXPECT_TRUE(has(published[i], "sk-rotated")) << "bundle " << i;
  }
}

// ---- a provider too large to sync -------------------------------------------------------------

// The provider with models enough that its sync item passes the size one may have.
model::Provider too_large_to_sync(model::Provider p) {
  for (int i = 1; i < 600; ++i) {
    model::ModelCfg m;
    m.id = "big-model-" + std::to_string(i) + "-" + std::string(80, 'x');
    p.models.push_back(std::move(m));
  }
  return p;
}

TEST_F(RepublishTest, AProviderGrownTooLargeToSyncIsSharedAsTheAccountHoldsIt) {
  model::Config ca = engine_test::config_with(false);
  ca.providers = {provider("grow", "sk-grow", "grow-model"),
                  provider("small", "sk-small", "small-model")};
  pair(ca);
  const auto only = create(a, sharing("only grow", {"grow"}));
  const auto both = create(a, sharing("both", {"grow", "small"}));
  share_pass(b);
  const std::size_t before = puts();
  const std::int64_t only_rev = rev(only.id);
  const std::int64_t both_rev = rev(both.id);

  // On A the provider passes the size; the account and B keep its copy from before.
  a.edit([](model::Config& c) { c.providers[0] = too_large_to_sync(c.providers[0]); });
  sync(a);
  ASSERT_EQ(a->account().oversize, 1u);
  ASSERT_EQ(b->config().providers.at(0).models.size(), 1u);
  const auto passes = [&](int n) {
    for (int i = 0; i < n; ++i)
      for (Device* d : {&a, &b}) {
        clock->fetch_add(301'000);
        sync(*d);
        share_pass(*d);
      }
  };
  passes(6);
  EXPECT_EQ(state_of(only.id), "active") << "it still exists: its code is not revoked";
  EXPECT_EQ(cloud.requests("/v1/shares/state").size(), 0u);
  EXPECT_EQ(puts(), before) << "both devices give its holders the account's copy";
  EXPECT_EQ(rev(only.id), only_rev);
  EXPECT_EQ(rev(both.id), both_rev);
  for (Device* d : {&a, &b}) EXPECT_EQ(share_warnings(*d), std::vector<std::string>{});
  // A says why on the code's page and in the share form.
  const auto shared = a->shareable();
  ASSERT_EQ(shared.too_large.size(), 1u);
  EXPECT_EQ(shared.too_large[0], (engine::shares::TooLarge{"grow", "P grow", true, true}));
  EXPECT_EQ(
      engine::shares::too_large_notes(engine::shares::too_large_for(only.config, shared.too_large)),
      std::vector<std::string>{
          "服务商「P grow」在这台设备上太大了(超过 48 KB,一般是模型太多),同步不到账号:"
          "对方拿到的是它上次同步到账号时的内容,这台设备上之后的修改不会分享出去"});
  EXPECT_TRUE(b->shareable().too_large.empty());

  // An edit of it where it still fits reaches the account, and the holders of both codes once,
  // from whichever device passes first.
  b.edit([](model::Config& c) { c.providers[0].api_keys = {"sk-grow-rotated"}; });
  passes(4);
  EXPECT_EQ(puts(), before + 2);
  for (const auto& row : {only, both}) {
    const auto last = bundles(row).back();
    EXPECT_TRUE(has(last, "sk-grow-rotated")) << row.config.name;
    EXPECT_FALSE(has(last, "big-model-")) << row.config.name;
  }
  EXPECT_TRUE(has(bundles(both).back(), "sk-small"));
  for (Device* d : {&a, &b}) EXPECT_EQ(share_warnings(*d), std::vector<std::string>{});
}

TEST_F(RepublishTest, ACodeForAProviderTooLargeToSyncSaysWhy) {
  model::Config ca = engine_test::config_with(false);
  ca.providers = {too_large_to_sync(provider("big", "sk-big", "big-0")),
                  provider("small", "sk-small", "small-model")};
  start(a, ca);
  sign_in(a);
  sync(a);

  // The account never had it: no device can share it.
  const std::string why =
      "服务商「P big」太大了(超过 48 KB,一般是模型太多),同步不到账号,所以不能分享:"
      "删掉一些用不到的模型后就可以了";
  auto refused = settle(a->share_create(sharing("big", {"big"})));
  EXPECT_EQ(refused.message(), "没有可以分享的服务商:" + why);
  EXPECT_EQ(puts(), 0u);

  // Beside another provider the code is made, and shares that one.
  const auto row = create(a, sharing("both", {"big", "small"}));
  ASSERT_EQ(puts(), 1u);
  EXPECT_TRUE(has(bundles(row).back(), "sk-small"));
  EXPECT_FALSE(has(bundles(row).back(), "sk-big"));
  EXPECT_EQ(engine::shares::too_large_notes(
                engine::shares::too_large_for(row.config, a->shareable().too_large)),
            std::vector<std::string>{why});

  // Switched off, it is nothing a code would share.
  a.edit([](model::Config& c) { c.providers[0].enabled = false; });
  EXPECT_TRUE(engine::shares::too_large_for(row.config, a->shareable().too_large).empty());
}

// ---- changes of one code's providers on two devices ------------------------------------------

TEST_F(RepublishTest, ALostRaceIsNoWarningWhenTheHoldersHaveTheChange) {
  model::Config ca = engine_test::config_with(false);
  ca.providers = {provider("p", "sk-p-old", "gpt"), provider("q", "sk-q", "claude")};
  pair(ca);
  const auto row = create(a, sharing("friend"));
  share_pass(a);
  share_pass(b);
  const std::size_t before = puts();
  const std::int64_t was = rev(row.id);

  // Both devices take the rotation in and list the code; both publish it, A first.
  a.edit([](model::Config& c) { c.providers[0].api_keys = {"sk-p-new"}; });
  sync(a);
  sync(b);
  for (Device* d : {&a, &b}) ASSERT_TRUE(settle((*d)->shares_refresh()).ok());
  republish_on_the_last_listing(a);
  republish_on_the_last_listing(b);
  ASSERT_EQ(puts(), before + 2) << "both tried";
  ASSERT_EQ(rev(row.id), was + 1) << "the revision check turned B away";
  EXPECT_TRUE(has(bundles(row).back(), "sk-p-new"));

  EXPECT_EQ(share_warnings(b), std::vector<std::string>{}) << "the holders have the change";
  for (int i = 0; i < 3; ++i)
    for (Device* d : {&a, &b}) {
      sync(*d);
      share_pass(*d);
    }
  EXPECT_EQ(puts(), before + 2) << "and nobody publishes it again";
}

// B rotates Q's key while A rotates P's and publishes first: B's publication is refused as stale.
struct TwoRotationsTest : RepublishTest, ::testing::WithParamInterface<bool> {};

TEST_P(TwoRotationsTest, HoldersEndWithBothRotatedKeys) {
  const bool b_offline = GetParam();
  model::Config ca = engine_test::config_with(false);
  ca.providers = {provider("p", "sk-p-old", "gpt"), provider("q", "sk-q-old", "claude")};
  pair(ca);
  const auto row = create(a, sharing("friend"));
  share_pass(a);
  share_pass(b);
  const std::size_t before = bundles(row).size();
  const auto rotate = [](std::string id, std::string key) {
    return [id, key](model::Config& c) {
      for (auto& p : c.providers)
        if (p.id == id) p.api_keys = {key};
    };
  };

  if (b_offline) {
    // B, offline, rotates Q's key; A rotates P's and publishes it.
    b.edit(rotate("q", "sk-q-new"));
    a.edit(rotate("p", "sk-p-new"));
    sync(a);
    share_pass(a);
    ASSERT_EQ(bundles(row).size(), before + 1);
    // B comes back: its round takes P's change in and sends Q's; its publication, made on the
    // listing from before A's, is refused.
    sync(b);
  } else {
    // Both online, the edits a second apart; both list before either publishes.
    a.edit(rotate("p", "sk-p-new"));
    clock->fetch_add(1000);
    b.edit(rotate("q", "sk-q-new"));
    sync(a);
    sync(b);
    for (Device* d : {&a, &b}) ASSERT_TRUE(settle((*d)->shares_refresh()).ok());
    republish_on_the_last_listing(a);
  }
  const std::int64_t published_rev = rev(row.id);
  const std::size_t puts_before = puts();
  republish_on_the_last_listing(b);
  ASSERT_EQ(puts(), puts_before + 1) << "B tried to publish";
  ASSERT_EQ(rev(row.id), published_rev) << "and was refused as stale";
  // Nobody asked for that publication: B tries again once it has read A's, and tells nobody.
  EXPECT_EQ(share_warnings(b), std::vector<std::string>{});

  for (int i = 0; i < 3; ++i)
    for (Device* d : {&a, &b}) {
      sync(*d);
      share_pass(*d);
    }
  const auto published = bundles(row);
  ASSERT_GT(published.size(), before);
  const std::string& last = published.back();
  EXPECT_TRUE(has(last, "sk-p-new"));
  EXPECT_TRUE(has(last, "sk-q-new"));
  EXPECT_FALSE(has(last, "sk-p-old"));
  EXPECT_FALSE(has(last, "sk-q-old"));
  // Settled: nobody keeps publishing.
  const std::size_t settled = puts();
  for (Device* d : {&a, &b}) {
    sync(*d);
    share_pass(*d);
  }
  EXPECT_EQ(puts(), settled);
}

INSTANTIATE_TEST_SUITE_P(Devices, TwoRotationsTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "BOffline" : "BothOnlineOneSecondApart");
});

}  // namespace
}  // namespace republishing
