/*
 * Drives the tracker of upstream health through failures and successes on a fake clock and reads
 * back what it decided. Failures and cool-downs belong to a pair of provider and key index, the
 * average time to first byte to the provider alone, and the rotating cursors to a name. A
 * failure's class and the count of failures before it set the wait, and a success ends the wait
 * and resets the count. Time moves only when a test advances the clock, so waits are compared
 * exactly.
 */
#include "gateway/route/health.hpp"

#include "fake_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using gateway::chat::FailureClass;
using gateway::route::Health;

// Turns "no cool-down" into -1ms, which no running wait can equal, so one comparison covers both
// outcomes without reading an empty optional.
std::chrono::milliseconds left_ms(const Health& h, const char* p, std::size_t k) {
  auto left = h.cooldown_left(p, k);
  return left ? std::chrono::duration_cast<std::chrono::milliseconds>(*left) : -1ms;
}

TEST(Health, TransientFailuresBackOffFromFiveSecondsUpToFiveMinutes) {
  auto clock = fake::make_clock();
  Health h(clock);
  // The wait doubles with each failure in a row: the sixth gives 5s * 32 = 160s, the seventh would
  // give 320s and is held at 300s. The extra entries show that the cap stays while the count goes
  // on to 11.
  const std::chrono::seconds want[] = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s, 300s, 300s};
  for (auto w : want) {
    h.failure("p", 0, FailureClass::Transient, std::nullopt, "boom");
    EXPECT_EQ(left_ms(h, "p", 0), w);
  }
  auto s = h.state("p", 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->failures, 11u);
  // The end is given in wall-clock milliseconds, so the capped wait of 300s appears as 300'000 on
  // top of the unmoved clock.
  EXPECT_EQ(s->until_ms, static_cast<std::uint64_t>(clock->wall) + 300'000);
}

TEST(Health, RateLimitsUseTheUpstreamWaitCappedAtTenMinutes) {
  auto clock = fake::make_clock();
  Health h(clock);
  // With no wait from the upstream the doubling starts at 30s; the sixth step would be 960s and is
  // held at 600s.
  for (auto w : {30s, 60s, 120s, 240s, 480s, 600s, 600s}) {
    h.failure("p", 0, FailureClass::RateLimited, std::nullopt, "slow down");
    EXPECT_EQ(left_ms(h, "p", 0), w);
  }
  struct Case {
    std::chrono::milliseconds retry, want;
  } cases[] = {{120s, 120s}, {900s, 600s}, {600s, 600s}, {1500ms, 1500ms}};
  // All four failures hit the same key, yet the stated wait is taken as it is and not doubled by
  // the count. 900s is cut to 600s, and the last case shows that a later failure can shorten a
  // wait: 600s becomes 1500ms.
  for (auto c : cases) {
    h.failure("q", 0, FailureClass::RateLimited, c.retry, "wait");
    EXPECT_EQ(left_ms(h, "q", 0), c.want);
  }
  // A wait of zero has ended at once, while the failure still counts.
  h.failure("z", 0, FailureClass::RateLimited, 0ms, "now");
  EXPECT_FALSE(h.cooldown_left("z", 0));
  EXPECT_EQ(h.state("z", 0)->failures, 1u);
}

TEST(Health, RejectedIsOneHourAndOtherChangesNothing) {
  auto clock = fake::make_clock();
  Health h(clock);
  for (int i = 0; i < 3; ++i) {
    // The 5s passed as the upstream's wait is ignored for this class, and repeating the failure
    // does not lengthen the hour.
    h.failure("p", 1, FailureClass::Rejected, 5s, "no key");
    EXPECT_EQ(left_ms(h, "p", 1), 3600s);
  }
  // This class neither raises the count nor replaces the message, and for a key without a state it
  // creates none.
  h.failure("p", 1, FailureClass::Other, std::nullopt, "not found");
  EXPECT_EQ(h.state("p", 1)->failures, 3u);
  EXPECT_EQ(h.state("p", 1)->message, "no key");
  h.failure("fresh", 0, FailureClass::Other, std::nullopt, "x");
  EXPECT_FALSE(h.state("fresh", 0));
  // Exactly one hour later the wait is already over: the end itself is not part of the cool-down.
  clock->advance(3600s);
  EXPECT_FALSE(h.cooldown_left("p", 1));
}

TEST(Health, SuccessClearsTheStateButKeepsTheMessage) {
  auto clock = fake::make_clock();
  Health h(clock);
  h.failure("p", 0, FailureClass::Transient, std::nullopt, "  " + std::string(170, 'x') + "  ");
  h.failure("p", 0, FailureClass::Transient, std::nullopt, "second");
  h.success("p", 0, 100);
  EXPECT_FALSE(h.cooldown_left("p", 0));
  auto rows = h.snapshot();
  // The row outlives the success with its count and end at zero; only the last message still tells
  // what went wrong.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].failures, 0u);
  EXPECT_EQ(rows[0].until_ms, 0u);
  EXPECT_EQ(rows[0].message, "second");
  h.failure("p", 0, FailureClass::Transient, std::nullopt, std::string(170, 'y'));
  // Two failures came before the success. Had they still counted, this third one would wait 20s
  // instead of 5s.
  EXPECT_EQ(left_ms(h, "p", 0), 5s);
  // 170 characters are cut to 160 and the ellipsis is added after them, so the stored text is
  // longer than 160 bytes.
  EXPECT_EQ(h.state("p", 0)->message, std::string(160, 'y') + "…");
  h.success("never-failed", 0, 5);
  EXPECT_FALSE(h.state("never-failed", 0));
}

TEST(Health, SnapshotShowsOnlyCoolDownsStillRunning) {
  auto clock = fake::make_clock();
  Health h(clock);
  h.failure("p", 0, FailureClass::Transient, std::nullopt, "a");
  h.failure("p", 1, FailureClass::Rejected, std::nullopt, "b");
  // Six seconds outlast the 5s of key 0 but not the hour of key 1. The ended wait is shown as 0,
  // while its failure count stays at 1.
  clock->advance(6s);
  auto rows = h.snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key_index, 0u);
  EXPECT_EQ(rows[0].until_ms, 0u);
  EXPECT_EQ(rows[0].failures, 1u);
  // The clock has moved on by 6000 ms since the failure, so that is taken off before the hour is
  // added.
  EXPECT_EQ(rows[1].until_ms, static_cast<std::uint64_t>(clock->wall - 6000 + 3'600'000));
}

TEST(Health, FirstByteAverageIsExponential) {
  Health h(fake::make_clock());
  EXPECT_FALSE(h.ttfb("p"));
  // The first sample becomes the average as it is; blending it with a zero would make a new
  // provider look too fast.
  h.success("p", 0, 400);
  EXPECT_DOUBLE_EQ(*h.ttfb("p"), 400.0);
  h.success("p", 3, 1000);
  // A new sample weighs 0.3: 0.7 * 400 + 0.3 * 1000 = 580. The samples come from keys 0 and 3,
  // which share the provider's average.
  EXPECT_DOUBLE_EQ(*h.ttfb("p"), 580.0);
}

TEST(Health, CursorsCountPerName) {
  Health h(fake::make_clock());
  std::vector<std::uint64_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(h.next("route:x", 3));
  // The cursor wraps at the given size, so the fourth call starts again at 0.
  EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 1, 2, 0, 1}));
  EXPECT_EQ(h.next("other", 0), 0u);
  EXPECT_EQ(h.next("other", 0), 0u);
  EXPECT_EQ(h.next("other", 7), 0u);  // n = 0 did not move it
  EXPECT_EQ(h.next("other", 7), 1u);
}

TEST(Health, RetainDropsRemovedProvidersAndKeys) {
  Health h(fake::make_clock());
  for (std::size_t k = 0; k < 3; ++k) {
    h.failure("shrunk", k, FailureClass::Transient, std::nullopt, "x");
    h.failure("keyless", k, FailureClass::Transient, std::nullopt, "x");
    h.failure("deleted", k, FailureClass::Transient, std::nullopt, "x");
  }
  h.success("deleted", 0, 10);
  h.success("shrunk", 0, 10);
  model::Provider shrunk;
  shrunk.id = "shrunk";
  // The blank entry is not counted, so these three entries make two keys: indexes 0 and 1 are kept
  // and 2 is dropped.
  shrunk.api_keys = {" k1 ", "", "k2"};
  model::Provider keyless;
  keyless.id = "keyless";
  // Neither being disabled nor having no keys removes a provider: index 0 is kept for it.
  keyless.enabled = false;
  h.retain({shrunk, keyless});
  EXPECT_TRUE(h.state("shrunk", 0));
  EXPECT_TRUE(h.state("shrunk", 1));
  EXPECT_FALSE(h.state("shrunk", 2));
  EXPECT_TRUE(h.state("keyless", 0));
  EXPECT_FALSE(h.state("keyless", 1));
  EXPECT_FALSE(h.state("deleted", 0));
  EXPECT_FALSE(h.ttfb("deleted"));
  EXPECT_TRUE(h.ttfb("shrunk"));
  // A provider configured again starts a new average, also on the thread that measured the old.
  h.success("deleted", 0, 70);
  // Had the old average of 10 survived, this would read 0.7 * 10 + 0.3 * 70 = 28.
  EXPECT_DOUBLE_EQ(*h.ttfb("deleted"), 70.0);
  h.success("deleted", 0, 170);
  EXPECT_DOUBLE_EQ(*h.ttfb("deleted"), 100.0);
}

// Cursors and averages of one instance are its own, on a thread that also used another.
TEST(Health, InstancesKeepTheirOwnCursorsAndAverages) {
  // An optional lets the test destroy this instance and build the next in the same storage, where
  // data kept per thread and matched by address alone would wrongly carry over.
  std::optional<Health> first(std::in_place, fake::make_clock());
  EXPECT_EQ(first->next("r", 10), 0u);
  EXPECT_EQ(first->next("r", 10), 1u);
  first->success("p", 0, 50);
  Health second(fake::make_clock());
  EXPECT_EQ(second.next("r", 10), 0u);
  EXPECT_FALSE(second.ttfb("p"));
  second.success("p", 0, 10);
  EXPECT_DOUBLE_EQ(*second.ttfb("p"), 10.0);
  EXPECT_EQ(first->next("r", 10), 2u);
  first->success("p", 0, 150);
  // 0.7 * 50 + 0.3 * 150 = 80: the sample of 10 given to the other instance has no part in it.
  EXPECT_DOUBLE_EQ(*first->ttfb("p"), 80.0);
  // One made where another was: nothing of the one before.
  first.reset();
  first.emplace(fake::make_clock());
  EXPECT_EQ(first->next("r", 10), 0u);
  EXPECT_FALSE(first->ttfb("p"));
}

// Threads taking one cursor each get a number of their own: every number is taken exactly once.
// Averages updated from many threads stay between the samples.
TEST(Health, ManyThreadsShareCursorsAndAverages) {
  Health h(fake::make_clock());
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  // Sized before the threads start, so the outer vector never moves and each thread appends only
  // to its own list.
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h, &got, t] {
      for (int i = 0; i < kEach; ++i) {
        // 4 * 2000 = 8000 calls stay below the size given here, so the cursor never wraps and no
        // number can rightly come twice.
        got[t].push_back(h.next("route:r", 1'000'000));
        h.next(t % 2 ? "keys:a" : "keys:b", 3);
        h.success(t % 2 ? "a" : "b", 0, t % 2 ? 100 : 300);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // Once sorted, each number must equal its position; a number taken twice or skipped breaks this
  // at the first place it happens.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
  // Two of the four threads used this cursor, 4000 calls in all, so the next number is 4000 % 3 =
  // 1.
  EXPECT_EQ(h.next("keys:a", 3), (kThreads / 2 * kEach) % 3);
  // Every sample for one provider is the same, so the average must stay there whatever the order
  // of the updates.
  EXPECT_DOUBLE_EQ(*h.ttfb("a"), 100.0);
  EXPECT_DOUBLE_EQ(*h.ttfb("b"), 300.0);
}

// A key cools down and is cleared the same whether it is the first key with a state, the last one
// left after the others were dropped, or one of many.
TEST(Health, KeysCoolDownAlikeBeforeAndAfterOthersWereDropped) {
  auto clock = fake::make_clock();
  Health h(clock);
  EXPECT_EQ(left_ms(h, "p", 0), -1ms);
  h.success("p", 0, 10);
  EXPECT_FALSE(h.state("p", 0));
  h.failure("p", 0, FailureClass::Transient, std::nullopt, "x");
  EXPECT_EQ(left_ms(h, "p", 0), 5000ms);
  h.success("p", 0, 10);
  EXPECT_EQ(left_ms(h, "p", 0), -1ms);
  // Unlike the success before any failure above, this one leaves a state behind, with a count of
  // zero.
  EXPECT_EQ(h.state("p", 0)->failures, 0u);
  model::Provider other;
  other.id = "other";
  other.api_keys = {"k"};
  // The only state belongs to a provider not in this list, so none is left and the next failure
  // starts from an empty tracker.
  h.retain({other});
  EXPECT_FALSE(h.state("p", 0));
  h.failure("other", 0, FailureClass::Rejected, std::nullopt, "x");
  EXPECT_EQ(left_ms(h, "other", 0), 3600000ms);
  EXPECT_EQ(left_ms(h, "p", 0), -1ms);
}

}  // namespace
