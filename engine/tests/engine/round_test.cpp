#include "engine/account/round.hpp"

#include "engine/account/items.hpp"
#include "engine/account/journal.hpp"
#include "engine/account/secrets.hpp"
#include "engine/inner.hpp"
#include "engine_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace acc = engine::account;
using acc::RoundOutcome;
using acc::RoundRequest;

constexpr std::string_view kRoundEmail = "a@b.co";
constexpr std::int64_t kRoundNow = 1'750'000'000'000;

model::Provider round_provider(std::string id) {
  model::Provider p;
  p.id = std::move(id);
  p.name = "P " + p.id;
  p.api_keys = {"sk-" + p.id};
  return p;
}

// The account's items as a sync reply carries them.
std::vector<replica::WireItem> wire_of(const model::Config& c, std::int64_t at) {
  std::vector<replica::WireItem> out;
  for (auto& [key, value] : acc::snapshot(c, kRoundEmail).items)
    out.push_back(replica::WireItem{key, at, false, value});
  return out;
}

cloud::Outcome<cloud::Synced> reply(std::vector<replica::WireItem> items = {},
                                    std::int64_t time = 0, std::string version = "v1") {
  return cloud::Synced{std::move(version), time, false, std::move(items)};
}

struct RoundTest : ::testing::Test {
  engine_test::TempDir dir;
  engine::State s{usage::Stores::load(dir.path(), kRoundNow, 0)};

  RoundTest() {
    s.config = model::Config::make_default();
    s.account.email = kRoundEmail;
    s.account.token = "tok";
  }

  void met() {
    s.account.met = true;
    s.account.version = "v0";
  }
  RoundRequest begin(std::int64_t now = kRoundNow) {
    auto req = acc::begin_round(s, now, "Mac · test");
    EXPECT_TRUE(req.has_value());
    return req ? std::move(*req) : RoundRequest{};
  }
  RoundOutcome finish(const RoundRequest& req, cloud::Outcome<cloud::Synced> result,
                      std::int64_t now = kRoundNow) {
    return acc::finish_round(s, req, std::move(result), now - 100, now);
  }
  // The round's write, which the read's outcome asked for.
  RoundRequest write() {
    auto req = acc::begin_write(s, "Mac · test");
    EXPECT_TRUE(req.has_value());
    return req ? std::move(*req) : RoundRequest{};
  }
  RoundOutcome fail(cloud::Failure f, std::int64_t now = kRoundNow) {
    return finish(begin(now), cloud::Outcome<cloud::Synced>(std::move(f)), now);
  }
  engine::Pending<void> wait_for_sync() {
    auto [reply, pending] = engine::make_pending<void>();
    s.round.next_waiters.push_back(std::move(reply));
    return std::move(pending);
  }
  // An edit of the configuration as a commit records it, at `at` on the account's clock.
  void edit(const std::function<void(model::Config&)>& change, std::int64_t at = kRoundNow) {
    const model::Config before = s.config;
    change(s.config);
    acc::record_edits(s.edits, s.replica, s.account.met, s.account.email, before, s.config, at);
  }
  std::size_t events_with(std::string_view text) {
    std::size_t n = 0;
    for (const auto& e : s.events) n += e.text == text ? 1 : 0;
    return n;
  }
};

TEST_F(RoundTest, BeginNeedsATokenAndNoRoundRunning) {
  s.account.token.clear();
  EXPECT_FALSE(acc::begin_round(s, kRoundNow, "d").has_value());
  s.account.token = "tok";
  s.round.running = true;
  EXPECT_FALSE(acc::begin_round(s, kRoundNow, "d").has_value());
  EXPECT_TRUE(s.round.running);
}

TEST_F(RoundTest, EveryRoundReadsFirstAndWritesTheWholeReplicaOnlyWhenItHasEdits) {
  s.config.providers = {round_provider("p1")};
  s.config_changed_at = std::chrono::steady_clock::now();
  auto waiting = wait_for_sync();
  RoundRequest first = begin();
  EXPECT_TRUE(first.first);
  EXPECT_FALSE(first.write);
  EXPECT_TRUE(first.items.empty());
  EXPECT_EQ(first.version, "");
  EXPECT_EQ(first.device, "Mac · test");
  EXPECT_TRUE(s.round.running);
  EXPECT_FALSE(s.config_changed_at.has_value());
  EXPECT_TRUE(s.round.next_waiters.empty());
  EXPECT_EQ(s.round.running_waiters.size(), 1u);
  EXPECT_TRUE(s.replica.entries.empty()) << "a first round stamps nothing before the merge";

  RoundOutcome read = finish(first, reply(wire_of(s.config, kRoundNow)));
  ASSERT_TRUE(s.edits.empty()) << "the account held every item already";
  EXPECT_FALSE(read.write) << "nothing to write";
  EXPECT_EQ(read.waiters.size(), 1u);
  EXPECT_FALSE(acc::begin_write(s, "d").has_value()) << "no round running";

  s.replica.entries["gone"] = replica::Entry{kRoundNow - 1000, true, std::nullopt, {}};
  edit([](model::Config& c) { c.settings.fallback_model = "m2"; }, kRoundNow + 5);
  auto waiting_again = wait_for_sync();
  RoundRequest next = begin();
  EXPECT_FALSE(next.first);
  EXPECT_FALSE(next.write);
  EXPECT_TRUE(next.items.empty()) << "the read carries nothing";
  EXPECT_EQ(next.version, "v1");
  read = finish(next, reply({}, 0, "v2"));
  ASSERT_TRUE(read.write) << "an edit waits: the write follows";
  EXPECT_TRUE(read.waiters.empty()) << "answered when the whole round ends";
  EXPECT_TRUE(s.round.running);
  RoundRequest w = write();
  EXPECT_TRUE(w.write);
  EXPECT_EQ(w.version, "v2") << "the version the read returned";
  ASSERT_EQ(w.items.size(), 4u) << "three items and the tombstone";
  EXPECT_TRUE(std::is_sorted(w.items.begin(), w.items.end(),
                             [](const auto& a, const auto& b) { return a.key < b.key; }));
  EXPECT_EQ(w.items.back().key, "gone");
  EXPECT_TRUE(w.items.back().deleted);
  for (const auto& item : w.items) {
    if (item.key != acc::settings_key()) continue;
    EXPECT_EQ(item.edited_at, kRoundNow + 5);
    EXPECT_EQ(item.stamps.at("fallback_model"), kRoundNow + 5) << "stamped when made";
    EXPECT_EQ(item.stamps.at("max_attempts"), kRoundNow) << "as the merge stamped it";
  }
  RoundOutcome done = finish(w, reply(w.items, 0, "v3"));
  EXPECT_FALSE(done.write);
  EXPECT_FALSE(done.again);
  EXPECT_EQ(done.waiters.size(), 1u);
  EXPECT_TRUE(s.edits.empty());
  EXPECT_FALSE(s.round.running);

  // Asked for: the round writes even with nothing waiting.
  s.round.requested = true;
  read = finish(begin(), reply({}, 0, "v3"));
  EXPECT_TRUE(read.write);
  EXPECT_EQ(write().items.size(), 4u);
}

TEST_F(RoundTest, TheWriteCarriesWhatTheAccountHeldBeforeIt) {
  met();
  s.config.settings.fallback_model = "old";
  for (auto& item : wire_of(s.config, kRoundNow)) {
    acc::understand(item);
    s.replica.entries[item.key] = replica::Entry{item.edited_at, false, item.data, item.stamps};
  }
  // Another device set the fallback model after this device's last round; this one changes the
  // attempts without having seen it.
  model::Config theirs = s.config;
  theirs.settings.fallback_model = "set elsewhere";
  std::vector<replica::WireItem> account = wire_of(theirs, kRoundNow + 100);
  edit([](model::Config& c) { c.settings.max_attempts = 7; }, kRoundNow + 200);

  RoundOutcome read = finish(begin(), reply(account, 0, "v9"));
  ASSERT_TRUE(read.write);
  EXPECT_EQ(s.config.settings.fallback_model, "set elsewhere");
  RoundRequest w = write();
  const auto settings = std::find_if(w.items.begin(), w.items.end(),
                                     [](const auto& i) { return i.key == acc::settings_key(); });
  ASSERT_NE(settings, w.items.end());
  EXPECT_EQ(settings->data->at("fallback_model"), "set elsewhere");
  EXPECT_EQ(settings->data->at("max_attempts"), 7);
  EXPECT_EQ(settings->edited_at, kRoundNow + 200) << "as late as its latest member, no later";
}

TEST_F(RoundTest, EditsWaitInTheJournalUntilARequestCarriesThem) {
  s.account.skew_ms = 5000;
  (void)finish(begin(), reply(wire_of(s.config, kRoundNow)));
  ASSERT_TRUE(s.edits.empty());
  const std::int64_t account_now = s.account_clock.now(kRoundNow + 10, kRoundNow + 10, 0);
  EXPECT_EQ(account_now, kRoundNow + 5010) << "the service's time, moved on by the clocks";

  edit([](model::Config& c) { c.settings.max_attempts = 7; }, account_now);
  ASSERT_EQ(s.edits.size(), 1u);
  EXPECT_EQ(s.edits.at(acc::settings_key()).members.at("max_attempts"), account_now);
  ASSERT_TRUE(finish(begin(kRoundNow + 1000), reply(), kRoundNow + 1000).write);
  RoundRequest req = write();
  ASSERT_FALSE(req.items.empty());
  // An edit made while the request travels is not acknowledged by it.
  edit([](model::Config& c) { c.settings.fallback_model = "later"; }, account_now + 1);
  RoundOutcome out = finish(req, reply(req.items), kRoundNow + 1000);
  EXPECT_TRUE(out.again) << "a round of its own takes it up";
  ASSERT_EQ(s.edits.size(), 1u);
  EXPECT_EQ(s.edits.at(acc::settings_key()).members.size(), 1u);
  EXPECT_TRUE(s.edits.at(acc::settings_key()).members.contains("fallback_model"));

  ASSERT_TRUE(finish(begin(kRoundNow + 2000), reply(req.items), kRoundNow + 2000).write);
  RoundRequest follow = write();
  (void)finish(follow, reply(follow.items), kRoundNow + 2000);
  EXPECT_TRUE(s.edits.empty());
  EXPECT_FALSE(finish(begin(kRoundNow + 3000), reply(follow.items), kRoundNow + 3000).write)
      << "nothing waits, nothing asked";
}

TEST_F(RoundTest, SkewFromTheReplyTime) {
  struct Case {
    std::int64_t time, sent, now, skew;
  } cases[] = {{10500, 10000, 10400, 300},
               {0, 10000, 10400, 77},
               {10000, 10000, 10001, 0},
               {9000, 10000, 10001, -1000}};
  for (const auto& c : cases) {
    s.account.skew_ms = 77;
    s.round.running = false;
    auto req = acc::begin_round(s, c.sent, "d");
    ASSERT_TRUE(req);
    (void)acc::finish_round(s, *req, reply({}, c.time), c.sent, c.now);
    EXPECT_EQ(s.account.skew_ms, c.skew) << c.time;
  }
}

TEST_F(RoundTest, FailuresBackOffAndWarnOncePerSeries) {
  met();
  auto waiting = wait_for_sync();
  const std::string text = "连不上云端服务:connection refused";
  RoundOutcome first = fail(cloud::Failure::transport("connection refused"));
  ASSERT_EQ(first.waiters.size(), 1u);
  EXPECT_EQ(first.message, text);
  EXPECT_FALSE(first.again);
  EXPECT_FALSE(first.config_changed);
  EXPECT_EQ(s.round.error, text);
  EXPECT_FALSE(s.round.running);
  EXPECT_FALSE(s.account_dirty);

  const std::int64_t waits[] = {30000, 60000, 120000, 240000, 480000, 900000, 900000};
  EXPECT_EQ(s.round.retry_at, kRoundNow + waits[0]);
  for (int i = 1; i < 7; ++i) {
    (void)fail(cloud::Failure::other("x"));
    EXPECT_EQ(s.round.retry_at, kRoundNow + waits[i]) << "failure " << i + 1;
  }
  EXPECT_EQ(s.round.failures, 7u);
  EXPECT_EQ(events_with("同步失败:" + text), 1u);
  EXPECT_EQ(events_with("同步失败:x"), 0u) << "only the first of a series warns";
  EXPECT_EQ(s.events.back().level, common::EventLevel::warning);

  cloud::ServiceError busy{"too_many_requests", "", 429, 90, {}, {}};
  (void)fail(cloud::Failure::service(busy));
  EXPECT_EQ(s.round.retry_at, kRoundNow + 90000);

  (void)finish(begin(), reply());
  EXPECT_EQ(s.round.failures, 0u);
  EXPECT_EQ(s.round.retry_at, 0);
  EXPECT_EQ(s.round.error, "");
  (void)fail(cloud::Failure::other("again"));
  EXPECT_EQ(events_with("同步失败:again"), 1u) << "a success starts a new series";
  EXPECT_EQ(s.round.retry_at, kRoundNow + 30000);
}

TEST_F(RoundTest, RefusedSessionExpiresWithoutMovingTheRetryTime) {
  met();
  struct Case {
    std::uint16_t status;
    const char* code;
  } cases[] = {{401, "unauthorized"}, {403, "email_not_allowed"}, {401, ""}};
  for (const auto& c : cases) {
    s.round.expired = false;
    s.round.retry_at = 123;
    s.events.clear();
    RoundOutcome out =
        fail(cloud::Failure::service(cloud::ServiceError{c.code, "", c.status, {}, {}, {}}));
    EXPECT_TRUE(s.round.expired) << c.code;
    EXPECT_EQ(s.round.retry_at, 123) << c.code;
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events.back().text, "登录已经失效,需要重新登录才能继续同步");
    EXPECT_EQ(s.events.back().level, common::EventLevel::error);
    EXPECT_EQ(s.events.back().category, "账号");
    EXPECT_TRUE(out.message.has_value());
  }
  (void)finish(begin(), reply());
  EXPECT_FALSE(s.round.expired);
}

TEST_F(RoundTest, AnotherSessionDuringTheRoundLeavesTheStateAlone) {
  met();
  auto waiting = wait_for_sync();
  RoundRequest req = begin();
  s.account.token = "new-session";
  s.round.running = false;
  const auto account = s.account;
  const auto replica = s.replica;
  RoundOutcome out = finish(req, reply(wire_of(s.config, 1), 99999));
  EXPECT_EQ(out.message, "已退出账号登录");
  EXPECT_TRUE(out.waiters.empty());
  EXPECT_FALSE(out.config_changed);
  EXPECT_FALSE(out.again);
  EXPECT_EQ(s.account, account);
  EXPECT_EQ(s.replica, replica);
  EXPECT_EQ(s.round.running_waiters.size(), 1u) << "the new session's round answers it";
}

TEST_F(RoundTest, FirstRoundTakesTheAccountsItems) {
  model::Config account = model::Config::make_default();
  account.providers = {round_provider("acct")};
  account.settings.fallback_model = "m-acct";
  account.policies.system.text = "be brief";
  auto waiting = wait_for_sync();
  RoundRequest req = begin();
  RoundOutcome out = finish(req, reply(wire_of(account, 7), 0, "v5"));

  EXPECT_TRUE(s.events.back().text ==
              "第一次同步,合并本机和账号的配置:账号里原有 3 项,本机原有 2 项;2 项相同的合并为一项,"
              "从账号取回 1 项,合并后共 3 项。")
      << s.events.back().text;
  EXPECT_EQ(s.events.back().level, common::EventLevel::info);
  ASSERT_TRUE(s.account.meeting.has_value());
  EXPECT_EQ(s.account.meeting->at, kRoundNow / 1000);
  EXPECT_EQ(s.config.providers, account.providers);
  EXPECT_EQ(s.config.settings.fallback_model, "m-acct");
  EXPECT_EQ(s.config.policies, account.policies);
  EXPECT_TRUE(out.config_changed);
  EXPECT_TRUE(s.config_dirty);
  EXPECT_TRUE(s.account_dirty);
  EXPECT_TRUE(s.account.met);
  EXPECT_EQ(s.account.version, "v5");
  EXPECT_EQ(s.account.synced_at, kRoundNow / 1000);
  EXPECT_TRUE(s.edits.empty());
  EXPECT_FALSE(out.again);
  EXPECT_EQ(out.waiters.size(), 1u);
  EXPECT_FALSE(out.message.has_value());
}

TEST_F(RoundTest, AnEditMadeWhileTheFirstRoundTravelsHolds) {
  model::Config account = model::Config::make_default();
  account.settings.fallback_model = "m-acct";
  account.settings.max_attempts = 9;
  RoundRequest req = begin();
  edit([](model::Config& c) { c.settings.fallback_model = "mine, after signing in"; },
       kRoundNow + 700);
  ASSERT_TRUE(s.replica.entries.empty()) << "not met yet: only the journal records it";
  RoundOutcome out = finish(req, reply(wire_of(account, kRoundNow - 1000)), kRoundNow + 800);
  EXPECT_EQ(s.config.settings.fallback_model, "mine, after signing in");
  EXPECT_EQ(s.config.settings.max_attempts, 9u) << "the account's other values are taken";
  EXPECT_TRUE(out.write) << "the edit goes up in the round's write";

  RoundRequest follow = write();
  const auto settings = std::find_if(follow.items.begin(), follow.items.end(),
                                     [](const auto& i) { return i.key == acc::settings_key(); });
  ASSERT_NE(settings, follow.items.end());
  EXPECT_EQ(settings->data->at("fallback_model"), "mine, after signing in");
  EXPECT_EQ(settings->stamps.at("fallback_model"), kRoundNow + 700);
  (void)finish(follow, reply(follow.items), kRoundNow + 1000);
  EXPECT_TRUE(s.edits.empty());
}

TEST_F(RoundTest, FirstDeviceOfAnEmptyAccountUploadsInTheSameRound) {
  s.config.providers = {round_provider("p1")};
  auto waiting = wait_for_sync();
  RoundOutcome out = finish(begin(), reply());
  EXPECT_EQ(s.account.meeting, (replica::Meeting{kRoundNow / 1000, 0, 3, 0, 3, 0, 0, 3}));
  EXPECT_EQ(s.events.back().text,
            "第一次同步,合并本机和账号的配置:账号里原来没有配置,已上传本机的 3 项。");
  EXPECT_FALSE(s.edits.empty());
  EXPECT_TRUE(out.write);
  EXPECT_TRUE(out.waiters.empty());
  EXPECT_EQ(s.round.running_waiters.size(), 1u) << "carried to the round's write";
  EXPECT_FALSE(out.config_changed);

  RoundRequest w = write();
  EXPECT_EQ(w.items.size(), 3u);
  RoundOutcome done = finish(w, reply(w.items));
  EXPECT_TRUE(s.edits.empty());
  EXPECT_FALSE(done.again);
  EXPECT_EQ(done.waiters.size(), 1u);
  EXPECT_EQ(s.round.follow_ups, 0u);
}

TEST_F(RoundTest, NinthDirtyRoundInARowPauses) {
  met();
  auto waiting = wait_for_sync();
  edit([&](model::Config& c) { c.settings.fallback_model = "m0"; });
  for (int i = 1; i <= 9; ++i) {
    ASSERT_TRUE(finish(begin(), reply()).write) << i;
    RoundRequest w = write();
    // An edit made while the write travels.
    edit([&](model::Config& c) { c.settings.fallback_model = "m" + std::to_string(i); },
         kRoundNow + i);
    RoundOutcome out = finish(w, reply(w.items));
    if (i < 9) {
      EXPECT_TRUE(out.again) << i;
      EXPECT_TRUE(out.waiters.empty()) << i;
      EXPECT_EQ(s.round.follow_ups, static_cast<std::uint32_t>(i));
    } else {
      EXPECT_FALSE(out.again);
      EXPECT_EQ(out.waiters.size(), 1u);
      EXPECT_EQ(s.round.follow_ups, 0u);
      EXPECT_EQ(s.round.retry_at, kRoundNow + 30000);
    }
  }
}

TEST_F(RoundTest, OversizeAndUnusableItemsAreCountedAsSkipped) {
  met();
  model::Provider big = round_provider("big");
  big.note = std::string(60000, 'n');
  s.config.providers = {big};
  RoundRequest req = begin();
  EXPECT_EQ(s.round.oversize, 1u);
  std::vector<replica::WireItem> items;
  items.push_back(replica::WireItem{acc::item_key("route:x"), 5, false,
                                    boost::json::value{{"id", "y"}, {"type", "route"}}});
  (void)finish(req, reply(items));
  EXPECT_EQ(s.round.oversize, 2u);
  EXPECT_FALSE(s.replica.entries.contains(acc::item_key("route:x")));
  EXPECT_EQ(s.config.providers.size(), 1u);
}

}  // namespace
