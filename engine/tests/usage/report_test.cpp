/*
 * Checks the report a ledger builds for a range of days: a series of days with their costs, groups
 * by provider and by model, and a total. Each test fills a ledger, mostly through add, and asks
 * for the report as of one fixed moment, so the expected dates do not depend on the real clock.
 * The series and the groups follow different rules about which days they take in, and several
 * tests pin down that difference.
 */
#include "usage/ledger.hpp"

#include "helpers.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

namespace {

using usage::Cell;
using usage::Ledger;
using usage::Range;
using usage_test::ms_at;
using usage_test::rec;

const std::int64_t kReportNoon = ms_at(2025, 3, 15);

// With each price at 1, a cost equals the token count, as in 100 input tokens costing 100.
usage::Pricing pricing() { return usage_test::one_price("p", "priced", model::Price{1, 1, 1, 1}); }

std::vector<std::string> day_keys(const usage::Report& r) {
  std::vector<std::string> out;
  for (const auto& d : r.days) out.push_back(d.first);
  return out;
}

TEST(Report, TodayWithoutTrafficIsOneDayOfZeros) {
  Ledger l;
  // Yesterday's record lies before the range, so it must stay out of the groups and the total as
  // well as the series.
  l.add(rec(ms_at(2025, 3, 14), "p", "priced"));
  auto r = l.report(Range::today, pricing(), kReportNoon);
  ASSERT_EQ(r.days.size(), 1u);
  EXPECT_EQ(r.days[0], (std::pair<std::string, Cell>{"2025-03-15", Cell{}}));
  ASSERT_EQ(r.day_costs.size(), 1u);
  EXPECT_EQ(r.day_costs[0], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_TRUE(r.providers.empty());
  EXPECT_TRUE(r.models.empty());
  EXPECT_EQ(r.total, usage::Totals{});
}

TEST(Report, WindowsEndTodayOldestFirst) {
  Ledger l;
  auto r1 = rec(ms_at(2025, 3, 10), "p", "priced");
  r1.input = 100;
  l.add(r1);
  l.add(rec(ms_at(2025, 2, 1), "p", "priced"));

  auto week = l.report(Range::week, pricing(), kReportNoon);
  ASSERT_EQ(week.days.size(), 7u);
  ASSERT_EQ(week.day_costs.size(), 7u);
  EXPECT_EQ(week.days.front().first, "2025-03-09");
  EXPECT_EQ(week.days.back().first, "2025-03-15");
  // The week runs from March 9 to 15, which puts March 10 at index 1. The record of February 1 is
  // older than both windows.
  EXPECT_EQ(week.days[1].second.input, 100u);
  EXPECT_EQ(week.day_costs[1], (std::pair<std::uint64_t, std::uint64_t>{100, 0}));
  EXPECT_EQ(week.total.cell.requests, 1u);

  auto month = l.report(Range::month, pricing(), kReportNoon);
  ASSERT_EQ(month.days.size(), 30u);
  // A month is 30 days back from today, not a calendar month: 15 days of February and 15 of March.
  EXPECT_EQ(month.days.front().first, "2025-02-14");
  EXPECT_EQ(month.days.back().first, "2025-03-15");

  // All days: only the stored ones, those with cells.
  auto all = l.report(Range::all, pricing(), kReportNoon);
  EXPECT_EQ(day_keys(all), (std::vector<std::string>{"2025-02-01", "2025-03-10"}));
  EXPECT_EQ(all.total.cell.requests, 2u);
  EXPECT_TRUE(Ledger{}.report(Range::all, pricing(), kReportNoon).days.empty());
  EXPECT_TRUE(Ledger{}.report(Range::all, pricing(), kReportNoon).day_costs.empty());
}

// Groups and total have a first day but no last one, while a windowed series stops at today. The
// total can therefore exceed the sum of the days shown.
TEST(Report, FutureDaysCountInGroupsButShowOnlyInTheAllSeries) {
  Ledger l;
  l.add(rec(ms_at(2025, 3, 20), "p", "priced"));
  auto today = l.report(Range::today, pricing(), kReportNoon);
  EXPECT_EQ(day_keys(today), (std::vector<std::string>{"2025-03-15"}));
  EXPECT_EQ(today.total.cell.requests, 1u);
  EXPECT_EQ(today.providers.size(), 1u);
  auto all = l.report(Range::all, pricing(), kReportNoon);
  EXPECT_EQ(day_keys(all), (std::vector<std::string>{"2025-03-20"}));
}

TEST(Report, GroupsByProviderAndModelSortedByChargedThenRequests) {
  Ledger l;
  auto add = [&](const char* provider, const char* model, std::uint64_t charged, int requests) {
    for (int i = 0; i < requests; ++i) {
      auto r = rec(kReportNoon, provider, model);
      // Only the first record carries the charge, so the group's sum is the given amount however
      // many requests there are.
      r.charged = i == 0 ? charged : 0;
      l.add(r);
    }
    // Calling add would count a request, so a charge without requests is written straight into the
    // day's cell.
    if (requests == 0) {
      l.days["2025-03-15"][usage::cell_key(provider, model)].charged += charged;
    }
  };
  add("a", "m1", 10, 1);
  add("b", "m2", 10, 5);
  add("c", "m3", 20, 0);
  add("d", "m4", 10, 1);  // ties with "a": name order stays
  auto r = l.report(Range::today, pricing(), kReportNoon);
  std::vector<std::string> names;
  for (const auto& g : r.providers) names.push_back(g.name);
  // "c" leads with 20 charged despite having no requests; "b" beats the other two charged 10 by
  // its five requests.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "b", "a", "d"}));
  names.clear();
  for (const auto& g : r.models) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"m3", "m2", "m1", "m4"}));
}

TEST(Report, SameModelFromTwoProvidersIsOneModelGroup) {
  Ledger l;
  l.add(rec(kReportNoon, "p", "gpt-4o"));
  l.add(rec(kReportNoon, "q", "gpt-4o"));
  // This failed request counts as a request but not as unpriced, so only the success on the next
  // line makes up the 1 expected below.
  l.add(rec(kReportNoon, "q", "no-such-model", 500));
  l.add(rec(kReportNoon, "q", "no-such-model"));
  auto r = l.report(Range::today, pricing(), kReportNoon);
  ASSERT_EQ(r.providers.size(), 2u);
  ASSERT_EQ(r.models.size(), 2u);
  EXPECT_EQ(r.models[0].name, "gpt-4o");
  EXPECT_EQ(r.models[0].totals.cell.requests, 2u);
  // A group without a price: no cost, its successes counted as unpriced.
  EXPECT_EQ(r.models[1].name, "no-such-model");
  EXPECT_EQ(r.models[1].totals.cost, 0u);
  EXPECT_EQ(r.models[1].totals.unpriced, 1u);
  EXPECT_EQ(r.total.unpriced, 1u);
  // The second number of a day's cost pair is that day's count of unpriced requests.
  EXPECT_EQ(r.day_costs[0].second, 1u);
}

}  // namespace
