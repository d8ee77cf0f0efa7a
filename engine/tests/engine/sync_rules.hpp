#pragma once

// Every test of the engine's test program fails when the sync state broke one of its rules while
// it ran (sync_rules_listener.cpp), unless the test breaks them on purpose and says how often.

#include <cstdint>

namespace engine_test {

void expect_broken_rules(std::uint64_t n);

}  // namespace engine_test
