#pragma once

// Billing cycles of access codes. A monthly quota starts again on a billing day of the month in
// the owner's time zone; days are calendar dates of that zone written "%Y-%m-%d", the form in
// which the cloud service names the days of a code's usage.
//
// Pure functions; callable from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace share::cycle {

// What places a code's cycle.
struct Terms {
  bool monthly = true;   // false: no cycle, the quota covers the code's whole life
  std::uint8_t day = 1;  // billing day; read as 1 to 28
  std::int32_t tz = 0;   // minutes east of UTC; read as -840 to 840
};

// The latest date on or before `date` whose day of the month is the billing day (0 read as 1,
// above 28 as 28).
std::chrono::year_month_day last_billing_day(std::chrono::year_month_day date, std::uint8_t day);

// The first day of the cycle that contains `now` (Unix seconds); empty when not monthly.
std::string cycle_since(std::int64_t now, Terms terms);

// The Unix second at which the cycle that contains `now` ends (local midnight of the next billing
// day); none when not monthly.
std::optional<std::int64_t> cycle_end(std::int64_t now, Terms terms);

}  // namespace share::cycle
