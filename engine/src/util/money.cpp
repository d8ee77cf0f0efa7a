/*
 * Renders amounts and counts as short display text, choosing unit and decimals by magnitude.
 * Fractional results are rounded by fixed, while large dollar amounts are rounded to whole dollars
 * and then grouped.
 */
#include "util/money.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace util {

namespace {

std::string grouped(std::uint64_t v) {
  const std::string digits = std::to_string(v);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in when the digits still to come are a multiple of three: for 12345 at i = 2,
    // with three left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string fixed(double x, int decimals) {
  // The longest finite double has 309 digits before the point.
  std::string buf(320 + static_cast<std::size_t>(std::max(decimals, 0)), '\0');
  const auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
  if (r.ec != std::errc{}) return {};
  buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
  return buf;
}

std::string money(std::uint64_t micro) {
  if (micro == 0) return "$0";
  const double x = static_cast<double>(micro) / 1'000'000.0;
  // Below 100 millionths, four decimals would show zero or round up to this limit, so a bound is
  // shown instead.
  if (x < 0.0001) return "<$0.0001";
  if (x < 0.01) return "$" + fixed(x, 4);
  if (x < 1000.0) return "$" + fixed(x, 2);
  // std::round goes half away from zero; the largest amount is about 1.8e13 dollars.
  return "$" + grouped(static_cast<std::uint64_t>(std::round(x)));
}

std::string compact_number(std::uint64_t n) {
  if (n <= 999) return std::to_string(n);
  double unit = 1e3;
  char letter = 'K';
  if (n >= 1'000'000'000) {
    unit = 1e9;
    letter = 'B';
  } else if (n >= 1'000'000) {
    unit = 1e6;
    letter = 'M';
  }
  const double x = static_cast<double>(n) / unit;
  // From 99.95 one decimal would round to 100.0, so it is dropped: 99949 gives 99.9K, 99950 gives
  // 100K.
  return fixed(x, x >= 99.95 ? 0 : 1) + letter;
}

}  // namespace util
