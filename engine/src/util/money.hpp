#pragma once

#include <cstdint>
#include <string>

namespace util {

// Display text of an amount in millionths of a dollar: "$0", "<$0.0001", "$0.0012", "$12.34",
// "$1000.00" just below a thousand, then whole dollars grouped by thousands ("$12,345").
std::string money(std::uint64_t micro);

// Display text of a count: up to 999 as is, then 1.0K, 99.9K, 100K, 12.3M, 7.0B.
std::string compact_number(std::uint64_t n);

// Fixed-point text of a finite number with `decimals` digits after the point (0 to 100), rounded
// to nearest with exact ties to even, judged on the double's exact value. Always "." for the point,
// whatever the process locale (the window sets one from the desktop).
std::string fixed(double x, int decimals);

}  // namespace util
