/*
 * Supplies the process-wide Clock, which reads the standard monotonic clock and the wall clock
 * from util.
 */
#include "gateway/route/clock.hpp"

#include "util/clock.hpp"

namespace gateway::route {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::int64_t wall_ms() const override { return util::now_ms(); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // Created on the first call; the language guarantees one initialisation even when threads race.
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace gateway::route
