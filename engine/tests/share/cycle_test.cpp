/*
 * Pins how a moment and a share's terms give the billing cycle around that moment. The first test
 * steps plain dates back to the latest billing day; the second adds the zone offset in minutes and
 * checks the start date and the end as an instant. The calls keep no state between them, so the
 * cases can stand in any order.
 */
#include "share/cycle.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono;
using share::cycle::Terms;

// 2024-03-14T20:00:00Z and 2024-03-14T15:00:00Z.
constexpr std::int64_t kEvening = 1'710'446'400;
constexpr std::int64_t kAfternoon = 1'710'428'400;

TEST(Cycle, LastBillingDay) {
  // A day above 28 counts as 28 and 0 counts as 1, so 31 asked on 1 March 2024 gives 28 February
  // even in a leap year.
  struct Case {
    year_month_day date;
    std::uint8_t day;
    year_month_day want;
  } cases[] = {
      {2024y / 3 / 15, 15, 2024y / 3 / 15}, {2024y / 3 / 14, 15, 2024y / 2 / 15},
      {2024y / 1 / 1, 1, 2024y / 1 / 1},    {2023y / 12 / 31, 1, 2023y / 12 / 1},
      {2024y / 1 / 5, 10, 2023y / 12 / 10}, {2024y / 3 / 1, 31, 2024y / 2 / 28},
      {2024y / 3 / 29, 31, 2024y / 3 / 28}, {2024y / 3 / 29, 0, 2024y / 3 / 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(share::cycle::last_billing_day(c.date, c.day), c.want)
        << static_cast<unsigned>(c.date.day()) << " " << int{c.day};
}

TEST(Cycle, SinceAndEndInTheSharesZone) {
  // At +480 minutes kEvening is already 04:00 on 15 March, the first day of a new cycle, while
  // kAfternoon is 23:00 on the 14th and still belongs to the cycle of 15 February.
  const Terms t{true, 15, 480};
  EXPECT_EQ(share::cycle::cycle_since(kEvening, t), "2024-03-15");
  EXPECT_EQ(share::cycle::cycle_end(kEvening, t), 1'713'110'400);  // 2024-04-14T16:00:00Z
  EXPECT_EQ(share::cycle::cycle_since(kAfternoon, t), "2024-02-15");
  EXPECT_EQ(share::cycle::cycle_end(kAfternoon, t), 1'710'432'000);  // 2024-03-14T16:00:00Z

  // Out-of-range terms read as their limits.
  EXPECT_EQ(share::cycle::cycle_since(kEvening, {true, 31, 900}),
            share::cycle::cycle_since(kEvening, {true, 28, 840}));
  EXPECT_EQ(share::cycle::cycle_end(kEvening, {true, 31, 900}),
            share::cycle::cycle_end(kEvening, {true, 28, 840}));
  EXPECT_EQ(share::cycle::cycle_end(kEvening, {true, 0, -900}),
            share::cycle::cycle_end(kEvening, {true, 1, -840}));

  // A December start ends in January; UTC midnight on the 1st begins a cycle.
  const std::int64_t new_year = sys_seconds(sys_days(2025y / 1 / 1)).time_since_epoch().count();
  EXPECT_EQ(share::cycle::cycle_since(new_year, {true, 1, 0}), "2025-01-01");
  EXPECT_EQ(share::cycle::cycle_since(new_year - 1, {true, 1, 0}), "2024-12-01");
  // The end is exclusive: the same second closes December and opens January.
  EXPECT_EQ(share::cycle::cycle_end(new_year - 1, {true, 1, 0}), new_year);

  EXPECT_EQ(share::cycle::cycle_since(kEvening, {false, 15, 480}), "");
  EXPECT_EQ(share::cycle::cycle_end(kEvening, {false, 15, 480}), std::nullopt);
  // Far outside the calendar counts as the epoch.
  EXPECT_EQ(share::cycle::cycle_since(std::numeric_limits<std::int64_t>::max(), {true, 1, 0}),
            "1970-01-01");
}

}  // namespace
