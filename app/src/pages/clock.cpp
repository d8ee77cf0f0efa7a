#include "pages/clock.hpp"

#include "common/clock.hpp"

#include <utility>

namespace zirozuru::pages {
namespace {

std::function<std::int64_t()>& override_clock() {
  static std::function<std::int64_t()> clock;
  return clock;
}

}  // namespace

std::int64_t now_secs() { return override_clock() ? override_clock()() : common::now_secs(); }

void set_clock(std::function<std::int64_t()> clock) { override_clock() = std::move(clock); }

}  // namespace zirozuru::pages
