#include "text/text.hpp"

#include "common/clock.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <system_error>

namespace zirozuru_ui::text {
namespace {

constexpr std::string_view kNoDate = "—";
constexpr std::string_view kFullWidthComma = "\xEF\xBC\x8C";  // U+FF0C
constexpr std::string_view kYen = "\xC2\xA5";                 // U+00A5

std::optional<std::tm> local(std::int64_t secs) {
  if (secs < std::numeric_limits<std::time_t>::min() ||
      secs > std::numeric_limits<std::time_t>::max())
    return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

long long year_of(const std::tm& tm) { return static_cast<long long>(tm.tm_year) + 1900; }

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drops every character in `dropped`, and a comma (ASCII or full-width) only where it separates
// thousands: after a digit of the whole part, before exactly three digits. Any other comma stays
// and makes the entry unreadable, so "0,5" is never read as 5.
std::string normalise(std::string_view text, std::initializer_list<std::string_view> dropped) {
  std::string out;
  out.reserve(text.size());
  bool after_point = false;
  std::size_t i = 0;
  while (i < text.size()) {
    bool skipped = false;
    for (auto d : dropped) {
      if (text.substr(i, d.size()) == d) {
        i += d.size();
        skipped = true;
        break;
      }
    }
    if (skipped) continue;
    std::size_t comma = 0;
    if (text[i] == ',')
      comma = 1;
    else if (text.substr(i, kFullWidthComma.size()) == kFullWidthComma)
      comma = kFullWidthComma.size();
    if (comma != 0) {
      std::size_t j = i + comma;
      int digits = 0;
      // Spaces may stand between the groups ("1, 234"); they are dropped anyway.
      while (j < text.size() && digits <= 3) {
        if (is_digit(text[j])) {
          ++digits;
          ++j;
        } else if (text[j] == ' ') {
          ++j;
        } else {
          break;
        }
      }
      if (!after_point && !out.empty() && is_digit(out.back()) && digits == 3) {
        i += comma;
        continue;
      }
    }
    if (text[i] == '.') after_point = true;
    out += text[i];
    ++i;
  }
  return out;
}

}  // namespace

std::string time_of_day(std::int64_t unix_secs) {
  auto tm = local(unix_secs);
  if (!tm) return std::string(kNoDate);
  return fmt::format("{:02}:{:02}:{:02}", tm->tm_hour, tm->tm_min, tm->tm_sec);
}

std::string date(std::int64_t unix_secs) {
  auto tm = local(unix_secs);
  if (!tm) return std::string(kNoDate);
  return fmt::format("{:04}-{:02}-{:02}", year_of(*tm), tm->tm_mon + 1, tm->tm_mday);
}

std::string clock(std::int64_t unix_secs) { return clock(unix_secs, common::now_secs()); }

std::string clock(std::int64_t unix_secs, std::int64_t now_secs) {
  auto tm = local(unix_secs);
  if (!tm) return std::string(kNoDate);
  auto now = local(now_secs);
  if (now && year_of(*now) == year_of(*tm))
    return fmt::format("{:02}-{:02} {:02}:{:02}", tm->tm_mon + 1, tm->tm_mday, tm->tm_hour,
                       tm->tm_min);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", year_of(*tm), tm->tm_mon + 1, tm->tm_mday,
                     tm->tm_hour, tm->tm_min);
}

std::string ago(std::int64_t unix_secs) { return ago(unix_secs, common::now_secs()); }

std::string ago(std::int64_t unix_secs, std::int64_t now_secs) {
  if (unix_secs <= 0) return "从未";
  const std::int64_t elapsed = saturating_sub(now_secs, unix_secs);
  if (elapsed < 45) return "刚刚";
  if (elapsed < 3600) return fmt::format("{} 分钟前", std::max<std::int64_t>(1, elapsed / 60));
  if (elapsed < 86400) return fmt::format("{} 小时前", elapsed / 3600);
  return fmt::format("{} 天前", elapsed / 86400);
}

std::string until(std::int64_t deadline_secs) { return until(deadline_secs, common::now_secs()); }

std::string until(std::int64_t deadline_secs, std::int64_t now_secs) {
  const std::int64_t remaining = saturating_sub(deadline_secs, now_secs);
  if (remaining <= 0) return "已过期";
  if (remaining <= 3599) return "不到 1 小时";
  if (remaining <= 172799) return fmt::format("{} 小时后", remaining / 3600);
  return fmt::format("{} 天后", remaining / 86400);
}

std::string cooldown(std::int64_t deadline_ms) { return cooldown(deadline_ms, common::now_ms()); }

std::string cooldown(std::int64_t deadline_ms, std::int64_t now_ms) {
  const std::int64_t diff = saturating_sub(deadline_ms, now_ms);
  const std::int64_t s = std::max<std::int64_t>(0, diff / 1000);
  if (diff <= 89999) return fmt::format("{} 秒", s);
  return fmt::format("{} 分钟", s / 60 + (s % 60 != 0 ? 1 : 0));
}

std::string exact(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string duration(std::uint64_t ms) {
  if (ms < 1000) return std::to_string(ms) + " ms";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
  return buf;
}

std::uint64_t millionths(double dollars) {
  if (!(dollars > 0)) return 0;  // NaN too
  const double micro = std::round(dollars * 1e6);
  // 2^64 as a double; anything at or above it does not fit.
  if (micro >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micro);
}

std::string price(double dollars) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, dollars, std::chars_format::fixed, 4);
  std::string text(buf, r.ec == std::errc() ? r.ptr : buf);
  while (!text.empty() && text.back() == '0') text.pop_back();
  while (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) text = "0";
  return "$" + text;
}

std::string mask(std::string_view key) {
  const std::size_t n = common::utf8::count(key);
  if (n <= 14) return std::string(key);
  const std::string_view head = common::utf8::cut(key, 8);
  // The last four characters start where the first n − 4 end.
  const std::string_view body = common::utf8::cut(key, n - 4);
  return std::string(head) + "…" + std::string(key.substr(body.size()));
}

std::optional<double> parse_number(std::string_view text) {
  std::string s = normalise(text, {" ", "$", kYen});
  std::string_view rest = s;
  // from_chars refuses a leading "+"; a single one is an ordinary sign here.
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) return std::nullopt;
  }
  if (rest.empty()) return std::nullopt;
  double v = 0;
  const auto r =
      std::from_chars(rest.data(), rest.data() + rest.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != rest.data() + rest.size()) return std::nullopt;
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v == 0 ? 0.0 : v;  // "-0" reads as zero
}

std::optional<std::uint64_t> parse_amount(std::string_view text) {
  const std::string s = normalise(text, {" ", "_"});
  std::size_t split = 0;
  while (split < s.size() && (is_digit(s[split]) || s[split] == '.')) ++split;
  const std::string_view number = std::string_view(s).substr(0, split);
  std::string unit(s.substr(split));
  for (char& c : unit)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  struct Unit {
    std::string_view name;
    double multiplier;
  };
  static constexpr Unit units[] = {
      {"", 1},     {"k", 1e3},  {"w", 1e4},    {"m", 1e6},  {"b", 1e9},    {"g", 1e9},
      {"千", 1e3}, {"万", 1e4}, {"百万", 1e6}, {"亿", 1e8}, {"十亿", 1e9},
  };
  const Unit* found = nullptr;
  for (const auto& u : units)
    if (u.name == unit) found = &u;
  if (found == nullptr) return std::nullopt;

  if (number.empty() || number == ".") return std::nullopt;
  double v = 0;
  const auto r =
      std::from_chars(number.data(), number.data() + number.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != number.data() + number.size()) return std::nullopt;
  const double product = v * found->multiplier;
  if (!std::isfinite(product) || product < 0 || product >= 9e15) return std::nullopt;
  return static_cast<std::uint64_t>(std::round(product));
}

}  // namespace zirozuru_ui::text
