#pragma once

// The timers of the change signal, behind a seam: the application uses Qt's timers, tests a
// manual clock (ManualTimers in ui/testing/qt_test.hpp) that they move on by hand.
//
// Thread safety: UI thread only.

#include <QObject>

#include <chrono>
#include <functional>

namespace zirozuru_ui::link {

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs `fn` once, `delay` from now, unless `context` is gone by then.
  virtual void once(std::chrono::milliseconds delay, QObject* context,
                    std::function<void()> fn) = 0;
  // Runs `fn` every `period` for as long as `context` lives.
  virtual void every(std::chrono::milliseconds period, QObject* context,
                     std::function<void()> fn) = 0;
};

// Qt's timers on the UI thread's event loop.
Timers& qt_timers();

}  // namespace zirozuru_ui::link
