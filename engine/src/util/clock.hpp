#pragma once

// The wall clock, local calendar days and the limit periods of budgets and access keys.
// Day keys are local calendar dates written "%Y-%m-%d" (2024-03-05); they sort as plain text.
// Local time is the process's time zone (TZ, else the system's), read through the C library.

#include "common/clock.hpp"
#include "model/enums.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Current instant in whole milliseconds / whole seconds since the Unix epoch (0 before 1970).
using common::now_ms;
using common::now_secs;

// The machine's clock that counts from its boot and through its sleeps (the steady clock stops
// while the machine sleeps on some systems), in the steady clock's type.
std::chrono::steady_clock::time_point boot_clock();
// What names the present boot of the machine, so that a time of boot_clock kept on disk can be told
// from one of another boot; empty when the system does not say.
std::string boot_id();

// Day key of an instant (milliseconds) in local time. An instant the calendar cannot hold counts
// as the Unix epoch.
std::string local_day(std::int64_t ms);

// The day key n days later (earlier when negative). A text that is no valid date, or a result
// outside the calendar, comes back unchanged.
std::string shift_day(std::string_view day, std::int64_t n);

// First day of the period that contains the day: day gives the text itself, week the Monday on or
// before it, month the 1st; total, and any text that is no valid date, give empty text.
std::string period_start(model::Period period, std::string_view day);

// Seconds (at least 1) from now until local midnight that ends the current period. None for total,
// and when that boundary cannot be placed on the local clock.
std::optional<std::int64_t> period_reset_secs(model::Period period, std::int64_t now_ms);

}  // namespace util
