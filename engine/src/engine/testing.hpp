#pragma once

// The one way into the engine's inside for tests and screenshot scenes: seeding what no user
// operation makes (a recorded request, a cooling key, a start notice, a found release) and looking
// at state the facade does not show. The programs never include this header; the window's check
// of its engine includes refuses it under app/src and ui/src.
//
//   engine::Testing::inner(e)->gateway->sink().record(record);
//
// Thread safety: as the Inner operations used through it.

#include "engine/engine.hpp"
#include "engine/inner.hpp"

#include <memory>

namespace engine {

struct Testing {
  static const std::shared_ptr<Inner>& inner(const Engine& engine) { return engine.inner_; }
};

}  // namespace engine
