/*
 * Gives tests a hand-driven clock for code that takes a `gateway::route::Clock`; a test keeps the
 * shared pointer and advances the time that code sees.
 */
#pragma once

#include "gateway/route/clock.hpp"

#include <chrono>
#include <memory>

namespace fake {

// A clock that moves only when the test moves it.
struct Clock final : gateway::route::Clock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(10'000)};
  std::int64_t wall = 1'700'000'000'000;

  std::chrono::steady_clock::time_point steady_now() const override { return now; }
  std::int64_t wall_ms() const override { return wall; }

  template <class D>
  void advance(D d) {
    // Both times move together, but wall time drops fractions of a millisecond: 1500 µs adds only
    // 1 to it.
    now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    wall += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
};

inline std::shared_ptr<Clock> make_clock() { return std::make_shared<Clock>(); }

}  // namespace fake
