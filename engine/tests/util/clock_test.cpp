#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace {

using model::Period;

// Runs each test under a fixed time zone given as a POSIX TZ rule, so no zone database is needed.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Milliseconds of a UTC date and time.
  static std::int64_t utc_ms(int y, int mo, int d, int h, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<std::int64_t>(timegm(&tm)) * 1000;
  }

 private:
  std::optional<std::string> saved_;
};

constexpr const char* central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* us_eastern = "EST5EDT,M3.2.0,M11.1.0";

TEST_F(LocalTime, LocalDayFollowsTheZone) {
  zone("JST-9");
  EXPECT_EQ(util::local_day(utc_ms(2024, 3, 4, 15)), "2024-03-05");
  EXPECT_EQ(util::local_day(utc_ms(2024, 3, 4, 14, 59, 59) + 999), "2024-03-04");
  zone("UTC0");
  EXPECT_EQ(util::local_day(0), "1970-01-01");
  EXPECT_EQ(util::local_day(-1), "1969-12-31");  // milliseconds round down to the earlier second
  EXPECT_EQ(util::local_day(std::numeric_limits<std::int64_t>::max()), "1970-01-01");
  zone("EST5");
  // Outside the calendar counts as the epoch, seen in local time.
  EXPECT_EQ(util::local_day(std::numeric_limits<std::int64_t>::min()), "1969-12-31");
}

TEST(ShiftDay, Table) {
  struct Case {
    const char* day;
    std::int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {"2024-03-01", -1, "2024-02-29"},
      {"2023-03-01", -1, "2023-02-28"},
      {"2024-12-31", 1, "2025-01-01"},
      {"2024-01-01", -400, "2022-11-27"},
      {"2024-02-29", 0, "2024-02-29"},
      {"2024-3-1", 0, "2024-03-01"},
      {"9999-12-31", 1, "+10000-01-01"},
      {"nodate", -3, "nodate"},
      {"", 1, ""},
      {"2024-02-30", 1, "2024-02-30"},
      {"2024-13-01", 1, "2024-13-01"},
      {"2024-03-01x", 1, "2024-03-01x"},
      {" 2024-03-01", 1, " 2024-03-01"},
      {"2024-03-01", std::numeric_limits<std::int64_t>::max(), "2024-03-01"},
      {"2024-03-01", std::numeric_limits<std::int64_t>::min(), "2024-03-01"},
      {"+262143-12-31", 1, "+262143-12-31"},  // would leave the calendar
  };
  for (const auto& c : cases) EXPECT_EQ(util::shift_day(c.day, c.n), c.want) << c.day << " " << c.n;
}

TEST(PeriodStart, Table) {
  struct Case {
    Period period;
    const char* day;
    const char* want;
  };
  const Case cases[] = {
      {Period::week, "2024-03-10", "2024-03-04"},  // Sunday
      {Period::week, "2024-03-04", "2024-03-04"},  // Monday
      {Period::week, "2024-03-03", "2024-02-26"},
      {Period::week, "2025-01-01", "2024-12-30"},
      {Period::month, "2024-02-29", "2024-02-01"},
      {Period::month, "2024-12-31", "2024-12-01"},
      {Period::day, "2024-02-29", "2024-02-29"},
      {Period::day, "2024-3-1", "2024-3-1"},  // the text itself, unchanged
      {Period::total, "2024-02-29", ""},
      {Period::day, "nodate", ""},
      {Period::week, "2023-02-29", ""},
      {Period::month, "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::period_start(c.period, c.day), c.want)
        << static_cast<int>(c.period) << " " << c.day;
}

TEST_F(LocalTime, ResetAtTheEndOfAnOrdinaryDay) {
  zone(central_europe);
  const std::int64_t midnight = utc_ms(2024, 6, 9, 22);  // 2024-06-10 00:00 CEST
  EXPECT_EQ(util::period_reset_secs(Period::day, midnight - 1000), 1);
  EXPECT_EQ(util::period_reset_secs(Period::day, midnight - 1), 1);  // whole seconds round down
  EXPECT_EQ(util::period_reset_secs(Period::day, midnight), 86400);
  EXPECT_EQ(util::period_reset_secs(Period::total, midnight), std::nullopt);
}

TEST_F(LocalTime, ResetOfWeeksAndMonths) {
  zone(central_europe);
  // 2024-06-09 is a Sunday: the week ends at the next midnight; from a Monday it is seven days.
  EXPECT_EQ(util::period_reset_secs(Period::week, utc_ms(2024, 6, 9, 10)), 12 * 3600);
  EXPECT_EQ(util::period_reset_secs(Period::week, utc_ms(2024, 6, 9, 22)), 7 * 86400);
  EXPECT_EQ(util::period_reset_secs(Period::month, utc_ms(2024, 6, 30, 21)), 3600);
  // December rolls over into January of the next year (CET, UTC+1).
  EXPECT_EQ(util::period_reset_secs(Period::month, utc_ms(2024, 12, 31, 12)), 11 * 3600);
  // Across the March change the month is an hour shorter.
  EXPECT_EQ(util::period_reset_secs(Period::month, utc_ms(2024, 2, 29, 23)), 31 * 86400 - 3600);
}

TEST_F(LocalTime, ResetAcrossDaylightSavingDays) {
  zone(us_eastern);
  // 2024-03-10 has 23 hours, 2024-11-03 has 25.
  EXPECT_EQ(util::period_reset_secs(Period::day, utc_ms(2024, 3, 10, 5)), 23 * 3600);
  EXPECT_EQ(util::period_reset_secs(Period::day, utc_ms(2024, 11, 3, 4)), 25 * 3600);
  // One second before the midnight that follows the spring change.
  EXPECT_EQ(util::period_reset_secs(Period::day, utc_ms(2024, 3, 11, 3, 59, 59)), 1);
}

TEST_F(LocalTime, MidnightSkippedByTheClockFallsBackToOneOClock) {
  // Clocks jump from 00:00 to 01:00 on the first Sunday of November (2024-11-03), UTC-3 to UTC-2.
  zone("BRT3BRST,M11.1.0/0,M2.3.0/0");
  const std::int64_t noon_before = utc_ms(2024, 11, 2, 15);                 // 12:00 local
  EXPECT_EQ(util::period_reset_secs(Period::day, noon_before), 12 * 3600);  // until 01:00 local
  // The week ends on Monday 2024-11-04, whose midnight exists (UTC-2).
  EXPECT_EQ(util::period_reset_secs(Period::week, noon_before),
            utc_ms(2024, 11, 4, 2) / 1000 - noon_before / 1000);
}

TEST_F(LocalTime, MidnightThatOccursTwiceCountsFromTheEarlierOne) {
  // Clocks go back from 01:00 to 00:00 on 2024-11-03, UTC-4 to UTC-5: midnight happens twice.
  zone("XST5XDT,M3.2.0/0,M11.1.0/1");
  EXPECT_EQ(util::period_reset_secs(Period::day, utc_ms(2024, 11, 3, 3)), 3600);  // 23:00 local
  // Half past midnight, first and second time: the day has 25 hours either way.
  EXPECT_EQ(util::period_reset_secs(Period::day, utc_ms(2024, 11, 3, 4, 30)), 24 * 3600 + 1800);
  EXPECT_EQ(util::period_reset_secs(Period::day, utc_ms(2024, 11, 3, 5, 30)), 23 * 3600 + 1800);
}

TEST_F(LocalTime, NoResetWhenNeitherMidnightNorOneOClockExists) {
  // A two-hour jump from 00:00 to 02:00 on 2024-03-10 (UTC-5 to UTC-3).
  zone("AAA5BBB3,M3.2.0/0,M11.1.0/2");
  const std::int64_t saturday_noon = utc_ms(2024, 3, 9, 17);
  EXPECT_EQ(util::period_reset_secs(Period::day, saturday_noon), std::nullopt);
  EXPECT_EQ(util::period_reset_secs(Period::week, saturday_noon), 34 * 3600);
}

}  // namespace
