#include "util/money.hpp"

#include <charconv>
#include <cmath>

namespace util {

namespace {

// Fixed-point text rounded to nearest, exact ties to even, judged on the double's exact value;
// to_chars does that independently of the process locale (the UI sets one).
std::string fixed(double x, int decimals) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

std::string grouped(std::uint64_t v) {
  const std::string digits = std::to_string(v);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string money(std::uint64_t micro) {
  if (micro == 0) return "$0";
  const double x = static_cast<double>(micro) / 1'000'000.0;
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
  return fixed(x, x >= 99.95 ? 0 : 1) + letter;
}

}  // namespace util
