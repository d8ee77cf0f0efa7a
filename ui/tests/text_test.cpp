/*
 * Pins the exact strings and numbers the text helpers give for times, counts, prices and typed
 * input. Rows often come in pairs on either side of a limit, such as 44 and 45 seconds, so a limit
 * moved by one breaks a row. The current time is passed in, which keeps results independent of the
 * machine's clock; the calendar test also sets the time zone before its first call, because its
 * strings are in local time.
 */
#include "text/text.hpp"
#include "qt_test.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

namespace text = zirozuru_ui::text;
using std::int64_t;

constexpr int64_t kNow = 1'750'000'000;  // 2025-06-15 15:06:40 UTC

TEST(Relative, AgoUntilCooldownByTable) {
  struct Case {
    int64_t offset;
    const char* ago;
  };
  // The unit changes at 45 seconds, one hour and one day, and counts round down: 119 s is one
  // minute. A time 30 s ahead of now still reads as just now.
  const Case ago[] = {{1, "刚刚"},          {44, "刚刚"},        {45, "1 分钟前"},
                      {119, "1 分钟前"},    {3599, "59 分钟前"}, {3600, "1 小时前"},
                      {86399, "23 小时前"}, {86400, "1 天前"},   {-30, "刚刚"}};
  for (const auto& c : ago) EXPECT_EQ(text::ago(kNow - c.offset, kNow), c.ago) << c.offset;
  EXPECT_EQ(text::ago(0, kNow), "从未");
  EXPECT_EQ(text::ago(-5, kNow), "从未");

  struct Until {
    int64_t ahead;
    const char* text;
  };
  // Hours round down and stay in use up to 48 of them: 172799 s is 47 hours, one second more is 2
  // days.
  const Until until[] = {{0, "已过期"},         {-10, "已过期"},    {1, "不到 1 小时"},
                         {3599, "不到 1 小时"}, {3600, "1 小时后"}, {172799, "47 小时后"},
                         {172800, "2 天后"}};
  for (const auto& c : until) EXPECT_EQ(text::until(kNow + c.ahead, kNow), c.text) << c.ahead;
  // Extreme deadlines saturate instead of overflowing.
  EXPECT_EQ(text::until(std::numeric_limits<int64_t>::min(), kNow), "已过期");

  const int64_t now_ms = kNow * 1000;
  // Milliseconds here, not seconds. Below 90 s the seconds round down, so 999 ms is 0; from 90 s
  // the minutes round up, so 121000 ms is 3.
  const Until cool[] = {{89999, "89 秒"},   {90000, "2 分钟"}, {120000, "2 分钟"},
                        {121000, "3 分钟"}, {-5000, "0 秒"},   {999, "0 秒"}};
  for (const auto& c : cool) EXPECT_EQ(text::cooldown(now_ms + c.ahead, now_ms), c.text) << c.ahead;
}

TEST(Calendar, LocalPatternsYearRuleAndOutOfRange) {
  zirozuru_ui::qt_test::TimeZone zone("UTC-8");  // POSIX sign: eight hours east of UTC
  EXPECT_EQ(text::time_of_day(kNow), "23:06:40");
  EXPECT_EQ(text::date(kNow), "2025-06-15");
  EXPECT_EQ(text::clock(kNow, kNow), "06-15 23:06");
  // 2024-12-31 20:00 UTC is already 2025 in this zone, so it shows without the year.
  EXPECT_EQ(text::clock(1'735'675'200, kNow), "01-01 04:00");
  EXPECT_EQ(text::clock(1'735'675'200 - 9 * 3600, kNow), "2024-12-31 19:00");
  // One second before the epoch is 07:59:59 on 1 January 1970 in this zone, so a negative time
  // still has a date.
  EXPECT_EQ(text::date(-1), "1970-01-01");
  // Both ends of int64_t lie billions of years away, more than the int year of a std::tm can hold.
  for (int64_t t : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(text::time_of_day(t), "—");
    EXPECT_EQ(text::date(t), "—");
    EXPECT_EQ(text::clock(t, kNow), "—");
  }
}

TEST(Numbers, ExactPriceMask) {
  const std::pair<std::uint64_t, const char*> exact[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {999999, "999,999"},
      {1000000, "1,000,000"},
      {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"}};
  // The binding named text does not hide the namespace here: a name before :: is looked up among
  // namespaces and types, not variables.
  for (const auto& [n, text] : exact) EXPECT_EQ(text::exact(n), text);

  // At most four decimals, trailing zeros dropped: 0.12345 becomes 0.1235 and 0.00001 rounds away
  // to $0.
  const std::pair<double, const char*> price[] = {
      {3, "$3"},     {0.15, "$0.15"}, {0.12345, "$0.1235"}, {0, "$0"},      {100, "$100"},
      {2.5, "$2.5"}, {0.00001, "$0"}, {0.00005, "$0.0001"}, {-0.5, "$-0.5"}};
  for (const auto& [x, text] : price) EXPECT_EQ(text::price(x), text) << x;

  EXPECT_EQ(text::mask(""), "");
  EXPECT_EQ(text::mask("abcdefghijklmn"), "abcdefghijklmn");
  EXPECT_EQ(text::mask("abcdefghijklmno"), "abcdefgh…lmno");
  // Cut at characters: eight and four of the 16 CJK characters, never inside one.
  EXPECT_EQ(text::mask("一二三四五六七八九十甲乙丙丁戊己"), "一二三四五六七八…丙丁戊己");
}

TEST(Numbers, DurationAndMillionths) {
  const std::pair<std::uint64_t, const char*> durations[] = {
      {0, "0 ms"}, {999, "999 ms"}, {1000, "1.0 s"}, {1540, "1.5 s"}, {61000, "61.0 s"}};
  for (const auto& [ms, text] : durations) EXPECT_EQ(text::duration(ms), text) << ms;

  const double inf = std::numeric_limits<double>::infinity();
  // 0.0000015 is 1.5 millionths and rounds to 2. Casting NaN, -1 or 1e30 to an unsigned integer is
  // undefined in C++, so such input must be settled before any cast.
  const std::pair<double, std::uint64_t> micro[] = {
      {20, 20'000'000},
      {0.0000015, 2},
      {0, 0},
      {-1, 0},
      {std::nan(""), 0},
      {1e30, std::numeric_limits<std::uint64_t>::max()},
      {inf, std::numeric_limits<std::uint64_t>::max()},
      {-inf, 0}};
  for (const auto& [dollars, m] : micro) EXPECT_EQ(text::millionths(dollars), m) << dollars;
}

TEST(Parse, NumberTable) {
  // Commas must split the digits before the point into threes, so 1,23 and 0,5 give no value.
  // Comparison is exact: 0.28 must parse to the same double as the literal.
  const std::pair<const char*, std::optional<double>> cases[] = {{"1,234.5", 1234.5},
                                                                 {"$ 3", 3},
                                                                 {"¥3", 3},
                                                                 {"+3", 3},
                                                                 {"1，234", 1234},
                                                                 {"1e3", 1000},
                                                                 {"-0", 0},
                                                                 {"0.28", 0.28},
                                                                 {"1,000,000", 1e6},
                                                                 {"", std::nullopt},
                                                                 {"-1", std::nullopt},
                                                                 {"inf", std::nullopt},
                                                                 {"nan", std::nullopt},
                                                                 {"3 元", std::nullopt},
                                                                 {"0,5", std::nullopt},
                                                                 {"1.2.3", std::nullopt},
                                                                 {"++3", std::nullopt},
                                                                 {"3\t", std::nullopt},
                                                                 {"1,23", std::nullopt},
                                                                 {"0.5,000", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(text::parse_number(text), want) << text;
}

TEST(Parse, AmountTable) {
  // A unit multiplies: 1.5 万 is 1.5 × 10,000 = 15000. Fractions round, so 0.5 gives 1, and 1e3 is
  // refused although parse_number takes it. The limit lies between 8999999999999999 and the next
  // integer.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"12", 12},
      {"1.5 万", 15000},
      {"200 k", 200000},
      {"200K", 200000},
      {"1,000,000", 1000000},
      {"1_000_000", 1000000},
      {"2 亿", 200000000},
      {"0.5", 1},
      {"1.5K", 1500},
      {"3 百万", 3000000},
      {"1 十亿", 1000000000},
      {".5k", 500},
      {"5.", 5},
      {"8999999999999999", 8999999999999999},
      {"", std::nullopt},
      {"k", std::nullopt},
      {"10 kb", std::nullopt},
      {"5$", std::nullopt},
      {"1e3", std::nullopt},
      {"-5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"9000000000000000", std::nullopt},
      {"1,5 万", std::nullopt},
      {"0,5", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(text::parse_amount(text), want) << text;
}

}  // namespace
