/*
 * Reads the system clock, clamping negative readings to 0, so the integer division in now_secs
 * always rounds down.
 */
#include "common/clock.hpp"

#include <chrono>

namespace common {

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t now_secs() { return now_ms() / 1000; }

}  // namespace common
