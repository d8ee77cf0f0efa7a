#include "share/cycle.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace share::cycle {
namespace {

using namespace std::chrono;

// Years 1 to 9999: far beyond any real time, and every date in between can be written as
// "%Y-%m-%d". A time outside counts as the epoch.
constexpr std::int64_t kFirst = -62'135'596'800;
constexpr std::int64_t kLast = 253'402'300'799;

unsigned clamped_day(std::uint8_t day) { return std::clamp<unsigned>(day, 1, 28); }

std::int32_t clamped_tz(std::int32_t tz) { return std::clamp<std::int32_t>(tz, -840, 840); }

// The cycle's first day in the share's zone.
year_month_day first_day(std::int64_t now, Terms terms) {
  if (now < kFirst || now > kLast) now = 0;
  const std::int64_t local = now + std::int64_t{clamped_tz(terms.tz)} * 60;
  const sys_days date = floor<days>(sys_seconds(seconds(local)));
  return last_billing_day(year_month_day(date), terms.day);
}

}  // namespace

year_month_day last_billing_day(year_month_day date, std::uint8_t day) {
  const std::chrono::day d(clamped_day(day));
  if (date.day() >= d) return date.year() / date.month() / d;
  const year_month previous = date.year() / date.month() - months(1);
  return previous / d;
}

std::string cycle_since(std::int64_t now, Terms terms) {
  if (!terms.monthly) return {};
  const year_month_day start = first_day(now, terms);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(start.year()),
                     static_cast<unsigned>(start.month()), static_cast<unsigned>(start.day()));
}

std::optional<std::int64_t> cycle_end(std::int64_t now, Terms terms) {
  if (!terms.monthly) return std::nullopt;
  const year_month_day start = first_day(now, terms);
  const year_month_day next = (start.year() / start.month() + months(1)) / start.day();
  const std::int64_t days_since_epoch = sys_days(next).time_since_epoch().count();
  return days_since_epoch * 86'400 - std::int64_t{clamped_tz(terms.tz)} * 60;
}

}  // namespace share::cycle
