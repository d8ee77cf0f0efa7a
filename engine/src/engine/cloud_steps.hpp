#pragma once

// The engine's own cloud steps, run by the background loop after saving: the settings-sync round
// when one is due, then the timing of the share refresh and republish. The decisions are plain
// functions of the state and the two clocks, so they are testable without a loop.

#include "engine/engine.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace engine {

struct CloudState;

struct ShareDue {
  bool refresh = false;
  bool republish = false;
};
// Which share passes are due; moves their next times on when they are.
ShareDue share_due(CloudState& s, std::chrono::steady_clock::time_point now);

// The steps that talk to the service the start options name.
std::shared_ptr<CloudSteps> sync_steps();

}  // namespace engine
