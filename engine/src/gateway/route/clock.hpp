#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace gateway::route {

// The two clocks of the routing tables: the monotonic one for cool-downs and session expiry, the
// wall clock (Unix milliseconds) for the times shown to the user. Tests replace it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual std::int64_t wall_ms() const = 0;
};

// The process's real clocks.
std::shared_ptr<const Clock> system_clock();

}  // namespace gateway::route
