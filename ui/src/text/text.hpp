#pragma once

// How every page shows times, counts, prices and keys, and how it reads the numbers a user types.
// Pure functions of plain values: no Qt, no state, no messages. A reader's empty result means the
// entry is not valid; the form builds its own message from the field's label.
//
// The calendar functions use the process's time zone (TZ, else the system's). The relative ones
// read the wall clock; each has a twin that takes "now" explicitly, which the tests use.
//
// Thread safety: every function may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zirozuru_ui::text {

// Local "%H:%M:%S", "%Y-%m-%d", and "%m-%d %H:%M" within the current local year or
// "%Y-%m-%d %H:%M" outside it. "—" for an instant the calendar cannot hold.
std::string time_of_day(std::int64_t unix_secs);
std::string date(std::int64_t unix_secs);
std::string clock(std::int64_t unix_secs);
std::string clock(std::int64_t unix_secs, std::int64_t now_secs);

// "从未", "刚刚", "n 分钟前", "n 小时前", "n 天前".
std::string ago(std::int64_t unix_secs);
std::string ago(std::int64_t unix_secs, std::int64_t now_secs);

// Time left until a deadline: "已过期", "不到 1 小时", "n 小时后" (up to 47), "n 天后".
std::string until(std::int64_t deadline_secs);
std::string until(std::int64_t deadline_secs, std::int64_t now_secs);

// Time left of a cool-down ending at `deadline_ms`: "n 秒" under 90 s, else "n 分钟" rounded up.
std::string cooldown(std::int64_t deadline_ms);
std::string cooldown(std::int64_t deadline_ms, std::int64_t now_ms);

// Digits grouped by threes with ",": 1234567 → "1,234,567".
std::string exact(std::uint64_t count);

// A duration as the pages show it: below a second the whole milliseconds ("999 ms"), from a
// second the seconds with one decimal ("1.0 s", "1.5 s").
std::string duration(std::uint64_t ms);

// US dollars in whole millionths for the money texts and bars: NaN and negatives give 0, amounts
// beyond the range the largest value, so a typed budget can never wrap.
std::uint64_t millionths(double dollars);

// "$" and the price with at most four decimals, trailing zeros and point dropped: 0.15 → "$0.15".
std::string price(double dollars);

// A key of up to 14 characters whole, else its first 8 characters, "…" and its last 4.
std::string mask(std::string_view key);

// A non-negative finite decimal number; spaces, "$" and "¥" are ignored, and commas (ASCII or
// full-width) where they separate thousands ("1,234.5").
std::optional<double> parse_number(std::string_view text);

// A whole amount below 9×10^15 with an optional unit (k, w, m, b, g, 千, 万, 百万, 亿, 十亿, any
// letter case): "1.5 万" → 15000, "200k" → 200000. Spaces and underscores are ignored, and commas
// where they separate thousands. Rounded to the nearest whole number, halves away from zero.
std::optional<std::uint64_t> parse_amount(std::string_view text);

}  // namespace zirozuru_ui::text
