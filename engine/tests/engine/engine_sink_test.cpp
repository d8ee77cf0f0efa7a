#include "engine_support.hpp"

#include "engine/sink.hpp"
#include "util/clock.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace engine_test {
namespace {

model::ClientKey key(std::string id, std::string name, model::Period period, std::uint64_t tokens,
                     double cost) {
  model::ClientKey k;
  k.id = std::move(id);
  k.name = std::move(name);
  k.key = "qv-" + std::string(40, k.id.back());
  k.limit.period = period;
  k.limit.tokens = tokens;
  k.limit.cost = cost;
  return k;
}

// Provider p1 serves "m" at $1000 per million tokens each way: 1000 tokens cost $1.
model::Config priced_config() {
  model::Config c = config_with(false);
  model::Provider p;
  p.id = "p1";
  p.name = "P";
  p.base_url = "http://127.0.0.1:1";
  model::ModelCfg m;
  m.id = "m";
  m.price = model::Price{1000.0, 1000.0, 0.0, 0.0};
  p.models.push_back(m);
  c.providers.push_back(p);
  return c;
}

struct SinkTest : EngineFixture {
  gateway::Caller caller(std::string id) {
    gateway::Caller c;
    c.id = std::move(id);
    return c;
  }
};

TEST_F(SinkTest, AdmissionByQuota) {
  model::Config c = priced_config();
  c.keys.push_back(key("k1", "K", model::Period::day, 1000, 0));
  c.keys.push_back(key("k2", "Both", model::Period::week, 100, 0.5));
  c.keys.push_back(key("k3", "Cost", model::Period::month, 0, 0.5));
  c.keys.push_back(key("k4", "Fresh", model::Period::day, 1, 0.01));
  c.keys.push_back(key("k5", "Total", model::Period::total, 10, 0));
  write_config(dir.path(), c);
  start();
  const std::int64_t now = *clock;
  sink().record(record_at(now, "k1", 600, 400));
  sink().record(record_at(now, "k2", 600, 400));
  sink().record(record_at(now, "k3", 600, 400));
  sink().record(record_at(now, "k5", 6, 4));

  // The local key passes whatever is configured.
  EXPECT_FALSE(sink().admit(caller(""), "m"));

  auto deleted = sink().admit(caller("gone"), "m");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 401);
  EXPECT_EQ(deleted->message, "这个访问密钥已经被删除。");
  EXPECT_FALSE(deleted->retry_after_secs);

  auto day = sink().admit(caller("k1"), "m");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->status, 429);
  EXPECT_EQ(day->message,
            "访问密钥「K」今天的额度用完了(已用 1.0K / 上限 1.0K tokens),请等额度重置后再用。");
  ASSERT_TRUE(day->retry_after_secs);
  EXPECT_EQ(static_cast<std::int64_t>(*day->retry_after_secs),
            *util::period_reset_secs(model::Period::day, now));
  EXPECT_EQ(*day->retry_after_secs, 12u * 3600);  // from local noon to midnight

  auto both = sink().admit(caller("k2"), "m");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->message,
            "访问密钥「Both」本周的额度用完了(已用 1.0K / 上限 100 tokens),请等额度重置后再用。");

  auto cost = sink().admit(caller("k3"), "m");
  ASSERT_TRUE(cost);
  EXPECT_EQ(cost->message, "访问密钥「Cost」本月的额度用完了(已用 " + util::money(1'000'000) +
                               " / 上限 " + util::money(500'000) + "),请等额度重置后再用。");

  // Quotas, but never used.
  EXPECT_FALSE(sink().admit(caller("k4"), "m"));

  auto total = sink().admit(caller("k5"), "m");
  ASSERT_TRUE(total);
  EXPECT_NE(total->message.find("累计"), std::string::npos);
  EXPECT_FALSE(total->retry_after_secs);
}

TEST_F(SinkTest, OnlyAKeyWithAQuotaTakesTheWaitingRecordsIn) {
  model::Config c = priced_config();
  c.keys.push_back(key("k1", "Free", model::Period::day, 0, 0));
  c.keys.push_back(key("k2", "Capped", model::Period::day, 1000, 0));
  write_config(dir.path(), c);
  start();
  // After the loop's first pass, the only taker of the records left is admission.
  ASSERT_TRUE(wait_until([&] { return inner().passes.load() >= 1; }));
  const std::int64_t now = *clock;
  sink().record(record_at(now, "k1", 600, 400));
  sink().record(record_at(now + 1, "k2", 300, 200));

  // Nothing to count against: the records stay where the engine's loop takes them.
  EXPECT_FALSE(sink().admit(caller("k1"), "m"));
  EXPECT_EQ(inner().inbox.waiting(), 2u);
  // Counted, with every record so far.
  EXPECT_FALSE(sink().admit(caller("k2"), "m"));
  EXPECT_EQ(inner().inbox.waiting(), 0u);
  sink().record(record_at(now + 2, "k2", 300, 200));
  auto capped = sink().admit(caller("k2"), "m");
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->status, 429);

  // What admission knows of the keys follows every change of the configuration.
  ASSERT_FALSE(inner().commit([](model::Config& cfg) -> std::optional<std::string> {
    cfg.keys[0].limit.tokens = 1000;
    cfg.keys.erase(cfg.keys.begin() + 1);
    return std::nullopt;
  }));
  auto now_capped = sink().admit(caller("k1"), "m");
  ASSERT_TRUE(now_capped);
  EXPECT_EQ(now_capped->status, 429);
  EXPECT_NE(now_capped->message.find("Free"), std::string::npos);
  auto deleted = sink().admit(caller("k2"), "m");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 401);
  EXPECT_EQ(deleted->message, "这个访问密钥已经被删除。");
}

TEST_F(SinkTest, AQuotaRefusesOnceRecordsFromManyThreadsReachIt) {
  model::Config c = priced_config();
  c.keys.push_back(key("k1", "K", model::Period::day, 1000, 0));
  c.keys.push_back(key("k2", "Free", model::Period::day, 0, 0));
  write_config(dir.path(), c);
  start();
  const std::int64_t now = *clock;
  constexpr int kThreads = 4;
  constexpr int kEach = 25;  // 4 × 25 records of 10 tokens: the quota exactly
  std::atomic<int> recording{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        sink().record(record_at(now + t * kEach + i, "k1", 6, 4));
        sink().record(record_at(now + t * kEach + i, "k2", 6, 4));
      }
      --recording;
    });
  }
  // Usage only grows: once refused, a key stays refused; a key without a quota never is.
  bool refused = false;
  bool admitted_after_refusal = false;
  bool free_refused = false;
  while (recording.load() > 0) {
    const bool now_refused = sink().admit(caller("k1"), "m").has_value();
    if (refused && !now_refused) admitted_after_refusal = true;
    refused = refused || now_refused;
    if (sink().admit(caller("k2"), "m")) free_refused = true;
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(admitted_after_refusal);
  EXPECT_FALSE(free_refused);
  auto last = sink().admit(caller("k1"), "m");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->message,
            "访问密钥「K」今天的额度用完了(已用 1.0K / 上限 1.0K tokens),请等额度重置后再用。");
  EXPECT_FALSE(sink().admit(caller("k2"), "m"));
}

// A burst while the saver cannot run (it waits for the save lock, which the test holds): the
// gateway's threads take the records in themselves, so the waiting ones stay bounded, and once
// the saver runs again every request is counted and the request log's file holds the newest
// ones, none missing.
TEST_F(SinkTest, ABurstWhileTheSaverIsHeldBackKeepsTheQueueBounded) {
  write_config(dir.path(), priced_config());
  auto& e = start();
  ASSERT_TRUE(wait_until([&] { return inner().passes.load() >= 1; }));
  std::unique_lock saver(inner().save_mu);
  const std::int64_t now = *clock;
  auto put = [&](std::string id) {
    auto r = record_at(now, "", 1, 1);
    r.id = std::move(id);
    sink().record(std::move(r));
  };
  constexpr int kThreads = 4;
  constexpr int kEach = 12'500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) put(fmt::format("t{}-{}", t, i));
    });
  for (auto& t : threads) t.join();
  // The last ones, from one thread, are the request log's whole window.
  const int kLast = static_cast<int>(usage::kLogCapacity);
  for (int i = 0; i < kLast; ++i) put(fmt::format("last-{}", i));

  const std::uint64_t peak = inner().inbox.peak();
  // Past the high mark: nothing but the putters took the records in.
  EXPECT_GT(peak, usage::Inbox::kHighMark);
  EXPECT_LE(peak, usage::Inbox::kHardMark + kThreads);
  saver.unlock();
  inner().save(true);

  EXPECT_EQ(e.today().requests, static_cast<std::uint64_t>(kThreads * kEach + kLast));
  const std::string file = read_file(dir.path() / "requests.jsonl");
  std::vector<std::string> ids;
  for (std::size_t at = 0, end; (end = file.find('\n', at)) != std::string::npos; at = end + 1) {
    auto r = gateway::RequestRecord::from_json(std::string_view(file).substr(at, end - at));
    ASSERT_TRUE(r.ok());
    ids.push_back(r.value().id);
  }
  ASSERT_EQ(ids.size(), usage::kLogCapacity);
  for (int i = 0; i < kLast; ++i)
    EXPECT_EQ(ids[static_cast<std::size_t>(i)], fmt::format("last-{}", i));
}

TEST_F(SinkTest, ACostLimitThatIsNotAPositiveFiniteAmountIsNoQuota) {
  write_config(dir.path(), priced_config());
  start();
  // Not every such amount survives a file, so they come in through a commit.
  const double limits[] = {0.0, -1.0, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  ASSERT_FALSE(inner().commit([&](model::Config& c) -> std::optional<std::string> {
    for (std::size_t i = 0; i < std::size(limits); ++i)
      c.keys.push_back(key("c" + std::to_string(i), "C", model::Period::day, 0, limits[i]));
    return std::nullopt;
  }));
  for (std::size_t i = 0; i < std::size(limits); ++i) {
    sink().record(record_at(*clock, "c" + std::to_string(i), 100000, 100000));
    EXPECT_FALSE(sink().admit(caller("c" + std::to_string(i)), "m")) << limits[i];
  }
}

TEST_F(SinkTest, RecordWithoutRequestLoggingStillCounts) {
  model::Config c = priced_config();
  c.settings.log_requests = false;
  write_config(dir.path(), c);
  auto& e = start();
  ASSERT_TRUE(wait_until([&] { return inner().serve_runs.load() == 1; }));
  auto rx = e.changes();
  sink().record(record_at(*clock, "k1"));
  EXPECT_TRUE(rx->try_receive());
  EXPECT_EQ(e.today().requests, 1u);
  EXPECT_TRUE(e.recent(10).empty());
  std::lock_guard lock(inner().state_mu);
  EXPECT_EQ(inner().state.stores.log.size(), 0u);
  EXPECT_TRUE(inner().state.stores.keys.ledgers.contains("k1"));
}

TEST_F(SinkTest, LocalKeyRecordLeavesKeyUsageAlone) {
  write_config(dir.path(), priced_config());
  auto& e = start();
  sink().record(record_at(*clock));
  EXPECT_EQ(e.today().requests, 1u);
  EXPECT_EQ(e.recent(10).size(), 1u);
  std::lock_guard lock(inner().state_mu);
  EXPECT_TRUE(inner().state.stores.keys.ledgers.empty());
  EXPECT_FALSE(inner().state.stores.keys_dirty.changed());
}

TEST_F(SinkTest, SpendingAndTodaysTokensOfAProvider) {
  model::Config c = priced_config();
  c.providers[0].budget.period = model::Period::month;
  write_config(dir.path(), c);
  start();
  const std::int64_t day = 24LL * 3600 * 1000;
  sink().record(record_at(*clock, "", 600, 400));
  // Earlier this month (the fixed clock is the 15th): counts for the month, not for today.
  sink().record(record_at(*clock - 3 * day, "", 1000, 0));
  EXPECT_EQ(sink().used_today("p1"), 1000u);
  EXPECT_EQ(sink().used_today("p2"), 0u);
  auto spent = sink().spent(c.providers[0]);
  ASSERT_TRUE(spent);
  EXPECT_DOUBLE_EQ(*spent, 2.0);
}

TEST(Sink, AGoneEngineAdmitsAndCountsNothing) {
  engine::ZirozuruSink sink{std::weak_ptr<engine::Inner>()};
  gateway::Caller c;
  c.id = "k1";
  EXPECT_FALSE(sink.admit(c, "m"));
  sink.record(record_at(1));
  EXPECT_FALSE(sink.spent(model::Provider{}));
  EXPECT_EQ(sink.used_today("p1"), 0u);
}

}  // namespace
}  // namespace engine_test
