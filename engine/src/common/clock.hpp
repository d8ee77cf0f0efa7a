#pragma once

#include <cstdint>

namespace common {

// The wall clock as an instant since the Unix epoch: whole milliseconds (sub-millisecond part
// dropped). A clock set before 1970 reads as 0. `util/clock.hpp` re-exports both.
std::int64_t now_ms();

// now_ms() / 1000, rounded down.
std::int64_t now_secs();

}  // namespace common
