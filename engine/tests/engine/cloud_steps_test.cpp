/*
 * Checks when the engine's timed cloud work is due: sync rounds, refreshing the share list and
 * republishing shares, and the conversion from local to service time. No test here sleeps; times
 * are passed in as offsets from a fixed start, and the state is set directly through SyncTesting.
 * The steps within a test build on one another, so their order matters.
 */
#include "engine/cloud_steps.hpp"

#include "engine/inner.hpp"
#include "engine_support.hpp"

#include <gtest/gtest.h>

namespace {

using engine::account::SyncTesting;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wall-clock time in milliseconds; `synced_at` is in seconds, hence the division by 1000.
constexpr std::int64_t kNow = 1'750'000'000'000;

// Starts from a device with nothing to do: signed in, met and synced at offset zero. Each test
// then changes one condition at a time.
struct StepsTest : ::testing::Test {
  engine_test::TempDir dir;
  engine::State s{usage::Stores::load(dir.path(), kNow, 0)};
  Clock::time_point t0 = Clock::now();

  StepsTest() {
    SyncTesting::account(s.sync).token = "tok";
    SyncTesting::account(s.sync).met = true;
    SyncTesting::account(s.sync).synced_at = kNow / 1000;
    SyncTesting::round(s.sync).synced_mono = mono(0s);
  }
  std::int64_t mono(Clock::duration later) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>((t0 + later).time_since_epoch())
        .count();
  }
  // The wall clock stays at kNow while the monotonic time moves, so a change in the answer comes
  // from the monotonic side or from the state.
  bool due(Clock::duration later = 0s) { return s.sync.due({kNow, mono(later)}); }
};

TEST_F(StepsTest, RoundDueOrder) {
  EXPECT_FALSE(due()) << "synced a moment ago, nothing waiting";
  EXPECT_TRUE(due(300s)) << "the periodic round";
  EXPECT_FALSE(due(299'999ms));
  // The schedule runs on the monotonic clock: the wall clock and the time of the last round it
  // shows have no say.
  SyncTesting::account(s.sync).synced_at = kNow / 1000 + 3600;
  EXPECT_TRUE(due(300s)) << "a wall clock set back an hour";
  SyncTesting::round(s.sync).synced_mono.reset();
  EXPECT_TRUE(due()) << "the first round of a run comes at start";
  SyncTesting::round(s.sync).synced_mono = mono(0s);

  // Indexing creates the mark, and a default one is enough: a journal that is not empty makes a
  // round due at once.
  SyncTesting::ledger(s.sync).journal["k"].members["m"];  // an edit waits for the account
  EXPECT_TRUE(due());
  SyncTesting::round(s.sync).retry_at = mono(1ms);
  EXPECT_FALSE(due()) << "nothing before the retry time";
  EXPECT_TRUE(due(1ms));
  SyncTesting::round(s.sync).requested = true;
  EXPECT_TRUE(due()) << "asked for: the retry time does not hold it back";
  SyncTesting::round(s.sync).expired = true;
  EXPECT_FALSE(due()) << "expired: not even when asked";
  SyncTesting::round(s.sync).expired = false;
  SyncTesting::round(s.sync).running = true;
  EXPECT_FALSE(due());
  // Clears the retry time, the request and the running flag together, so the next two checks
  // depend on the account alone.
  SyncTesting::round(s.sync) = {};

  SyncTesting::account(s.sync).met = false;
  EXPECT_TRUE(due()) << "a device that never merged";
  SyncTesting::account(s.sync).token.clear();
  EXPECT_FALSE(due()) << "signed out";
}

// The wait is counted from the last commit: not due at 2999 ms, due at 3 s. After the commit at 5
// s the round comes at 8 s.
TEST_F(StepsTest, CommitsStartARoundAfterTwoQuietSeconds) {
  SyncTesting::round(s.sync).changed_at = mono(0s);
  EXPECT_FALSE(due(2999ms));
  EXPECT_TRUE(due(3s));
  // A commit every second keeps moving the quiet time on.
  for (int i = 1; i <= 5; ++i) {
    SyncTesting::round(s.sync).changed_at = mono(std::chrono::seconds(i));
    EXPECT_FALSE(due(std::chrono::seconds(i + 1))) << i;
  }
  EXPECT_TRUE(due(8s));
}

TEST_F(StepsTest, ShareRefreshAndRepublishTiming) {
  // Asking also records what was granted, so the calls must run in time order. Refreshes are
  // granted at 0, 300 and 600 s; the republish at 299 s blocks the next one until 329 s.
  auto share = [&](Clock::duration later) { return engine::share_due(s, t0 + later); };
  auto first = share(0s);
  EXPECT_TRUE(first.refresh);
  EXPECT_FALSE(first.republish) << "nothing republished before the list is loaded";
  EXPECT_FALSE(share(299s).refresh);
  s.shares.loaded = true;
  EXPECT_TRUE(share(299s).republish);
  auto at300 = share(300s);
  EXPECT_TRUE(at300.refresh) << "every 300 s";
  EXPECT_FALSE(at300.republish) << "at most one republish pass in 30 s";
  EXPECT_FALSE(share(328s).republish);
  auto later = share(329s);
  EXPECT_TRUE(later.republish);
  EXPECT_FALSE(later.refresh);
  EXPECT_TRUE(share(600s).refresh);

  SyncTesting::round(s.sync).expired = true;
  // 1000 s is past both intervals, so only the expired sign-in can be the reason for the refusal,
  // and below only the unmet account.
  auto none = share(1000s);
  EXPECT_FALSE(none.refresh || none.republish);
  SyncTesting::round(s.sync).expired = false;
  SyncTesting::account(s.sync).met = false;
  none = share(1000s);
  EXPECT_FALSE(none.refresh || none.republish);
}

struct CloudClockTest : engine_test::EngineFixture {};

TEST_F(CloudClockTest, SkewAndServiceSeconds) {
  start();
  // Seconds are rounded down: 10500 - 11000 = -500 gives -1. A local clock below zero counts as
  // zero: -5000 with a skew of 2500 gives 2500, so 2.
  struct Case {
    std::int64_t local_ms, skew, secs;
  } cases[] = {{10'500, 300, 10}, {10'500, -11'000, -1}, {-5'000, 2'500, 2}, {0, -1, -1}};
  for (const auto& c : cases) {
    *clock = c.local_ms;
    {
      // The lock covers just the write of the skew and is released before cloud_clock is called.
      std::lock_guard lock(inner().state_mu);
      SyncTesting::account(inner().state.sync).skew_ms = c.skew;
    }
    EXPECT_EQ(inner().cloud_clock(), (std::pair<std::int64_t, std::int64_t>{c.skew, c.secs}))
        << c.local_ms << " " << c.skew;
  }
}

}  // namespace
