/*
 * Checks a bounded map from a key to a name and an index, in which an entry lives for the minutes
 * given when it is stored. A full map makes room by sweeping expired entries or, if there are
 * none, by dropping the one nearest its expiry. Time moves through a fake clock advanced by hand,
 * so each edge can be tested exactly.
 */
#include "gateway/route/sticky.hpp"

#include "fake_clock.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono_literals;
using gateway::route::Sticky;
using Pair = std::optional<std::pair<std::string, std::size_t>>;

TEST(Sticky, StoresForTheGivenMinutes) {
  auto clock = fake::make_clock();
  Sticky s(clock);
  s.set("zero", "p", 1, 0);
  EXPECT_EQ(s.get("zero"), Pair());
  s.set("day", "p", 2, 1440);
  clock->advance(24h - 1ns);
  EXPECT_EQ(s.get("day"), Pair({"p", 2}));
  clock->advance(1ns);
  EXPECT_EQ(s.get("day"), Pair());
  // Storing again replaces the pair and counts from now.
  s.set("day", "q", 0, 1);
  clock->advance(59s);
  EXPECT_EQ(s.get("day"), Pair({"q", 0}));
  EXPECT_EQ(s.get("missing"), Pair());
}

TEST(Sticky, TheLargestMinuteCountNeverExpires) {
  auto clock = fake::make_clock();
  Sticky s(clock);
  // A plain sum would overflow here: 2^32-1 minutes is over 8,000 years, while a signed 64-bit
  // count of nanoseconds ends near 292.
  s.set("k", "p", 0, std::numeric_limits<std::uint32_t>::max());
  clock->advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(s.get("k"), Pair({"p", 0}));
}

TEST(Sticky, AtCapacityTheEarliestExpiringEntryGoes) {
  auto clock = fake::make_clock();
  Sticky s(clock);
  for (int i = 0; i < 2000; ++i)
    s.set("s" + std::to_string(i), "p", 0, 10 + static_cast<std::uint32_t>(i % 500));
  s.set("s1", "p", 1, 5);  // an existing key evicts nothing; s1 now expires first
  EXPECT_EQ(s.size(), 2000u);
  s.set("new", "p", 0, 60);
  EXPECT_EQ(s.size(), 2000u);
  EXPECT_EQ(s.get("s1"), Pair());  // it expired first (5 minutes)
  EXPECT_EQ(s.get("new"), Pair({"p", 0}));
  for (int i = 2; i < 2000; ++i) ASSERT_TRUE(s.get("s" + std::to_string(i))) << i;
}

TEST(Sticky, AtCapacityExpiredEntriesAreSweptFirst) {
  auto clock = fake::make_clock();
  Sticky s(clock);
  for (int i = 0; i < 10; ++i) s.set("old" + std::to_string(i), "p", 0, 1);
  for (int i = 0; i < 1990; ++i) s.set("live" + std::to_string(i), "p", 0, 60);
  clock->advance(2min);
  // The ten old entries lapsed after one minute, so the sweep leaves 1990 and this one makes 1991;
  // evicting a single entry would give 2000.
  s.set("new", "p", 0, 60);
  EXPECT_EQ(s.size(), 1991u);
  for (int i = 0; i < 1990; ++i) ASSERT_TRUE(s.get("live" + std::to_string(i)));
}

}  // namespace
