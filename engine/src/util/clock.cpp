#include "util/clock.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <fstream>
#include <limits>

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

namespace util {

std::chrono::steady_clock::time_point boot_clock() {
#ifdef __linux__
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) == 0)
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                                 std::chrono::nanoseconds(ts.tv_nsec));
#elif defined(__APPLE__)
  // CLOCK_MONOTONIC on macOS goes on while the machine sleeps.
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                                 std::chrono::nanoseconds(ts.tv_nsec));
#endif
  return std::chrono::steady_clock::now();
}

std::string boot_id() {
#ifdef __linux__
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
#elif defined(__APPLE__)
  char id[64] = {};
  std::size_t size = sizeof id - 1;
  if (::sysctlbyname("kern.bootsessionuuid", id, &size, nullptr, 0) != 0) return {};
  return std::string(id);
#else
  return {};
#endif
}

namespace {

// The calendar's range: proleptic Gregorian years that day keys may carry.
constexpr std::int64_t min_year = -262144;
constexpr std::int64_t max_year = 262143;

struct Date {
  std::int64_t y;
  unsigned m;  // 1..12
  unsigned d;  // 1..31
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> n = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : n[m - 1];
}

// Days since 1970-01-01 (H. Hinnant's algorithm; exact for the whole 64-bit range used here).
std::int64_t days_from_civil(const Date& date) {
  const std::int64_t y = date.y - (date.m <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (date.m + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + date.d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Date civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {era * 400 + yoe + (m <= 2 ? 1 : 0), m, d};
}

bool in_range(std::int64_t y) { return y >= min_year && y <= max_year; }

// 0 for Monday ... 6 for Sunday (1970-01-01 was a Thursday).
std::int64_t weekday_from_monday(std::int64_t z) { return ((z % 7) + 7 + 3) % 7; }

std::string format_day(const Date& date) {
  if (date.y >= 0 && date.y <= 9999) {
    // Every recorded request names its day: written by hand, not through a format string.
    const auto y = static_cast<unsigned>(date.y);
    const char text[10] = {static_cast<char>('0' + y / 1000),
                           static_cast<char>('0' + y / 100 % 10),
                           static_cast<char>('0' + y / 10 % 10),
                           static_cast<char>('0' + y % 10),
                           '-',
                           static_cast<char>('0' + date.m / 10),
                           static_cast<char>('0' + date.m % 10),
                           '-',
                           static_cast<char>('0' + date.d / 10),
                           static_cast<char>('0' + date.d % 10)};
    return std::string(text, sizeof text);
  }
  if (date.y < 0) return fmt::format("-{:04}-{:02}-{:02}", -date.y, date.m, date.d);
  return fmt::format("+{}-{:02}-{:02}", date.y, date.m, date.d);
}

// Reads digits [min_digits, max_digits] at s[i]; advances i.
bool read_number(std::string_view s, std::size_t& i, std::size_t min_digits, std::size_t max_digits,
                 std::int64_t& out) {
  std::size_t n = 0;
  out = 0;
  while (i < s.size() && n < max_digits && s[i] >= '0' && s[i] <= '9') {
    if (out > (max_year + 1) * 10) return false;  // far outside the calendar already
    out = out * 10 + (s[i] - '0');
    ++i;
    ++n;
  }
  return n >= min_digits;
}

// "%Y-%m-%d": a year of up to four digits, or a signed one of any length; one- or two-digit month
// and day; nothing after.
std::optional<Date> parse_day(std::string_view s) {
  std::size_t i = 0;
  std::int64_t y;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    const bool negative = s[0] == '-';
    i = 1;
    if (!read_number(s, i, 1, 32, y)) return std::nullopt;
    if (negative) y = -y;
  } else if (!read_number(s, i, 1, 4, y)) {
    return std::nullopt;
  }
  std::int64_t m, d;
  if (i >= s.size() || s[i++] != '-' || !read_number(s, i, 1, 2, m)) return std::nullopt;
  if (i >= s.size() || s[i++] != '-' || !read_number(s, i, 1, 2, d)) return std::nullopt;
  if (i != s.size() || !in_range(y) || m < 1 || m > 12) return std::nullopt;
  if (d < 1 || d > days_in_month(y, static_cast<unsigned>(m))) return std::nullopt;
  return Date{y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::optional<std::tm> local_tm(std::int64_t secs) {
  if (secs < std::numeric_limits<std::time_t>::min() ||
      secs > std::numeric_limits<std::time_t>::max())
    return std::nullopt;
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  if (!in_range(static_cast<std::int64_t>(tm.tm_year) + 1900)) return std::nullopt;
  return tm;
}

// The local wall-clock reading of tm as seconds on a naive (zone-less) time line.
std::int64_t naive_secs(const std::tm& tm) {
  const Date date{static_cast<std::int64_t>(tm.tm_year) + 1900,
                  static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
  return days_from_civil(date) * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// The earliest instant whose local reading is `naive`, or none when the clock skips it. The
// candidates come from the offsets in force around that reading; a day either side covers every
// clock change.
std::optional<std::int64_t> resolve_local(std::int64_t naive) {
  std::optional<std::int64_t> best;
  for (std::int64_t probe : {naive - 86400, naive, naive + 86400}) {
    const auto at = local_tm(probe);
    if (!at) continue;
    const std::int64_t t = naive - at->tm_gmtoff;
    const auto back = local_tm(t);
    if (back && naive_secs(*back) == naive && (!best || t < *best)) best = t;
  }
  return best;
}

}  // namespace

std::string local_day(std::int64_t ms) {
  auto tm = local_tm(floor_div(ms, 1000));
  if (!tm) tm = local_tm(0);
  if (!tm) return "1970-01-01";
  return format_day({static_cast<std::int64_t>(tm->tm_year) + 1900,
                     static_cast<unsigned>(tm->tm_mon + 1), static_cast<unsigned>(tm->tm_mday)});
}

std::string shift_day(std::string_view day, std::int64_t n) {
  const auto date = parse_day(day);
  // The calendar spans fewer than 200 million days, so a larger shift leaves it anyway.
  if (!date || n > 200'000'000 || n < -200'000'000) return std::string(day);
  const Date out = civil_from_days(days_from_civil(*date) + n);
  if (!in_range(out.y)) return std::string(day);
  return format_day(out);
}

std::string period_start(model::Period period, std::string_view day) {
  const auto date = parse_day(day);
  if (!date) return {};
  switch (period) {
    case model::Period::day:
      return std::string(day);
    case model::Period::week: {
      const std::int64_t z = days_from_civil(*date);
      const Date monday = civil_from_days(z - weekday_from_monday(z));
      return in_range(monday.y) ? format_day(monday) : std::string();
    }
    case model::Period::month:
      return format_day({date->y, date->m, 1});
    case model::Period::total:
      break;
  }
  return {};
}

std::optional<std::int64_t> period_reset_secs(model::Period period, std::int64_t now_ms) {
  if (period == model::Period::total) return std::nullopt;
  const std::int64_t now = floor_div(now_ms, 1000);
  const auto tm = local_tm(now);
  if (!tm) return std::nullopt;
  const Date today{static_cast<std::int64_t>(tm->tm_year) + 1900,
                   static_cast<unsigned>(tm->tm_mon + 1), static_cast<unsigned>(tm->tm_mday)};
  const std::int64_t z = days_from_civil(today);
  std::int64_t boundary;
  switch (period) {
    case model::Period::day:
      boundary = z + 1;
      break;
    case model::Period::week:
      boundary = z + 7 - weekday_from_monday(z);
      break;
    case model::Period::month:
      boundary = today.m == 12 ? days_from_civil({today.y + 1, 1, 1})
                               : days_from_civil({today.y, today.m + 1, 1});
      break;
    default:
      return std::nullopt;
  }
  if (!in_range(civil_from_days(boundary).y)) return std::nullopt;
  // Midnight; where the clock jumps over it, one o'clock; where that is skipped too, no value.
  auto at = resolve_local(boundary * 86400);
  if (!at) at = resolve_local(boundary * 86400 + 3600);
  if (!at) return std::nullopt;
  const std::int64_t left = *at - now;
  return left < 1 ? 1 : left;
}

}  // namespace util
