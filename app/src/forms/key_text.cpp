/*
 * Turns the key form's texts into stored values and back. `read_key` runs the single-field readers
 * in turn and returns the first error, while `tokens_text`, `cost_text` and `date_after` produce
 * texts that those readers accept. An empty text and the value 0 stand for each other in both
 * directions, meaning no limit or no expiry.
 */
#include "forms/key_text.hpp"

#include "labels/labels.hpp"
#include "text/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>

namespace zirozuru::forms::key {
namespace {

// An empty text does not count as digits, and signs or spaces are refused: "2027" passes, "" and
// "+5" do not.
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Ignores the conversion error, so callers must check with `digits` first and keep the text short
// enough not to overflow.
unsigned number(std::string_view s) {
  unsigned n = 0;
  (void)std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, or the table is read out of bounds. February 2028 gives 29, February 2027
// gives 28.
unsigned days_in(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

common::Result<std::uint64_t> read_tokens(std::string_view text) {
  if (text.empty()) return std::uint64_t{0};
  auto amount = zirozuru_ui::text::parse_amount(text);
  if (!amount) return common::err(std::string(kTokensBad));
  return *amount;
}

common::Result<double> read_cost(std::string_view text) {
  if (text.empty()) return 0.0;
  auto dollars = zirozuru_ui::text::parse_number(text);
  if (!dollars) return common::err(std::string(kCostBad));
  return *dollars;
}

// "2027-01-31" splits at positions 4 and 7 into "2027", "01" and "31". Months and days may have
// one digit, so "2027-1-5" is accepted too.
common::Result<std::int64_t> read_expiry(std::string_view text) {
  if (text.empty()) return std::int64_t{0};
  const auto first = text.find('-');
  // When the first dash is missing, `second` takes the same npos, so the one test below covers
  // both dashes.
  const auto second = first == std::string_view::npos ? first : text.find('-', first + 1);
  if (second == std::string_view::npos) return common::err(std::string(kDateBad));
  const auto y = text.substr(0, first);
  const auto m = text.substr(first + 1, second - first - 1);
  const auto d = text.substr(second + 1);
  // The length limits keep `number` far from overflow and also catch a further dash:
  // "2027-01-31-2" leaves "31-2" as the day, which is too long.
  if (y.size() != 4 || !digits(y) || m.size() > 2 || !digits(m) || d.size() > 2 || !digits(d))
    return common::err(std::string(kDateBad));
  const unsigned year = number(y), month = number(m), day = number(d);
  // The month is tested before `days_in` is called, which relies on it being in range.
  if (month < 1 || month > 12 || day < 1 || day > days_in(year, month))
    return common::err(std::string(kDateBad));

  // The same wall time can be reached with and without daylight saving time: try both readings,
  // keep those that really show 23:59:59 on that day, and take the later instant.
  std::optional<std::time_t> best;
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(year) - 1900;
    tm.tm_mon = static_cast<int>(month) - 1;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
    tm.tm_isdst = dst;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (localtime_r(&t, &back) == nullptr) continue;
    // `mktime` adjusts a time that does not fit the daylight-saving flag it was given, often by an
    // hour. Converting back exposes this: a result that shows 22:59:59 is dropped.
    if (back.tm_year != static_cast<int>(year) - 1900 ||
        back.tm_mon != static_cast<int>(month) - 1 || back.tm_mday != static_cast<int>(day) ||
        back.tm_hour != 23 || back.tm_min != 59 || back.tm_sec != 59)
      continue;
    if (!best || t > *best) best = t;
  }
  // Neither reading worked, for example because the local clock skips that time on that day.
  if (!best) return common::err(std::string(kDateMissing));
  return static_cast<std::int64_t>(*best);
}

// `key` is the function's own copy, so an error partway through discards the half-filled key.
// Members not assigned here keep the values of the base.
common::Result<model::ClientKey> read_key(const KeyFields& f, model::ClientKey key) {
  if (f.name.empty()) return common::err(std::string(kNameMissing));
  key.name = f.name;
  key.enabled = f.enabled;
  key.models = f.models;
  key.limit.period = labels::read_period(f.period);
  auto tokens = read_tokens(f.tokens);
  if (!tokens) return std::move(tokens).error();
  key.limit.tokens = *tokens;
  auto cost = read_cost(f.cost);
  if (!cost) return std::move(cost).error();
  key.limit.cost = *cost;
  auto expiry = read_expiry(f.expires);
  if (!expiry) return std::move(expiry).error();
  key.expires_at = *expiry;
  key.note = f.note;
  return key;
}

// `mktime` carries surplus days into the next month: 2027-01-28 plus 7 is day 35 of January, which
// comes out as 2027-02-04. A failed conversion gives an empty text.
std::string date_after(std::int64_t now, unsigned days) {
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  // Noon keeps the day right across daylight-saving changes.
  tm.tm_mday += static_cast<int>(days);
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // The flag from `localtime_r` belongs to the starting day; -1 makes `mktime` work it out for the
  // target day.
  tm.tm_isdst = -1;
  if (std::mktime(&tm) == static_cast<std::time_t>(-1)) return {};
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string tokens_text(std::uint64_t tokens) {
  return tokens > 0 ? std::to_string(tokens) : std::string();
}

// Zero, negative and non-finite costs give an empty text. Fixed notation avoids an exponent, and
// the buffer has room for the largest double, which takes 309 digits.
std::string cost_text(double cost) {
  if (!(std::isfinite(cost) && cost > 0)) return {};
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, cost, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

}  // namespace zirozuru::forms::key
