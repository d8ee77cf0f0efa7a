#pragma once

// "Now" as the pages see it: expiry states, "n 天后", "n 分钟前" and the dates a form fills in
// are all read against this one clock, so tests can hold the time still.
//
// Thread safety: UI thread only.

#include <cstdint>
#include <functional>

namespace zirozuru::pages {

// Unix seconds: the wall clock, or the clock set below.
std::int64_t now_secs();

// Replaces the clock (tests); an empty function goes back to the wall clock.
void set_clock(std::function<std::int64_t()> clock);

}  // namespace zirozuru::pages
