#include "util/money.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(Money, Table) {
  struct Case {
    std::uint64_t micro;
    const char* want;
  };
  const Case cases[] = {
      {0, "$0"},
      {1, "<$0.0001"},
      {50, "<$0.0001"},
      {99, "<$0.0001"},
      {100, "$0.0001"},
      {1'200, "$0.0012"},
      {9'999, "$0.0100"},  // four decimals below one cent, rounded up
      {10'000, "$0.01"},
      {12'340'000, "$12.34"},
      {999'994'999, "$999.99"},
      {999'995'000, "$1000.00"},  // still the two-decimal form, no grouping
      {1'000'000'000, "$1,000"},
      {1'234'500'000, "$1,235"},  // half away from zero
      {1'234'499'999, "$1,234"},
      {12'345'678'900'000, "$12,345,679"},
      {std::numeric_limits<std::uint64_t>::max(), "$18,446,744,073,710"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::money(c.micro), c.want) << c.micro;
}

TEST(CompactNumber, Table) {
  struct Case {
    std::uint64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {999, "999"},
      {1'000, "1.0K"},
      {1'500, "1.5K"},
      {99'949, "99.9K"},
      {99'950, "100K"},
      {999'999, "1000K"},  // not 1.0M: the unit follows n, not the rounded value
      {1'000'000, "1.0M"},
      {12'345'678, "12.3M"},
      {7'000'000'000, "7.0B"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744074B"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::compact_number(c.n), c.want) << c.n;
}

}  // namespace
