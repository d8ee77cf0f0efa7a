#pragma once

// The change signal. The engine announces every change on its change feed; this carries that fact
// to the UI thread as one Pulse notification per burst: the first change of a burst starts a
// 120 ms wait, then every change queued meanwhile is drained and the Pulse fires once. The Pulse
// also fires every 20 s without a change, so that relative times ("3 分钟前") move on.
//
// A view follows the Pulse with `follow`: its refresh() re-reads the engine and updates what
// changed (text fields are made once and never rebuilt under the user's cursor). The connection
// ends with the view.
//
// Thread safety: the engine's threads only post a queued wake-up; everything else runs on the UI
// thread.

#include "link/timers.hpp"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace engine {
class ChangeReceiver;
}

namespace zirozuru_ui::link {

inline constexpr std::chrono::milliseconds kCoalesce{120};
inline constexpr std::chrono::milliseconds kTick{20000};

class Pulse : public QObject {
  Q_OBJECT
 signals:
  // Re-render now: something in the engine changed, or the periodic tick.
  void changed();
};

// Turns the messages of one change receiver into Pulse notifications (coalescing, tick). It owns
// the receiver; the receiver's callback only posts a queued wake-up to this object.
class Relay : public QObject {
  Q_OBJECT
 public:
  Relay(std::shared_ptr<engine::ChangeReceiver> receiver, Pulse* pulse, Timers& timers);
  ~Relay() override;

  // A change is on its way to the Pulse: a wake-up is posted or the coalescing wait runs.
  bool pending() const;

 private:
  void wake();
  void drain();

  std::shared_ptr<engine::ChangeReceiver> receiver_;
  QPointer<Pulse> pulse_;
  Timers& timers_;
  bool waiting_ = false;
  // Set while a wake-up is on its way or a drain is scheduled; shared with the engine-side callback.
  std::shared_ptr<std::atomic<bool>> posted_;
};

// Chooses the event loop, before the QApplication is made: on Linux Qt's own rather than GLib's.
// GLib's loop makes a system call for every event posted to it (a render posts some twenty, its
// layout and paint requests among them), Qt's wakes itself once until the loop runs; nothing in
// the application needs GLib's loop. A QT_NO_GLIB already set is kept.
void choose_event_loop();

// Creates the process's Pulse and its relay on the receiver; called once, by start_engine.
void start_pulse(std::shared_ptr<engine::ChangeReceiver> receiver);

// The process's Pulse. Before start_pulse: a programming error that stops the process.
Pulse* pulse();

// The process's relay has a change on its way to the Pulse (false before start_pulse). The
// screenshot tool takes its picture once none is.
bool pulse_pending();

// Calls `refresh` on every Pulse for as long as `view` lives. A view that is a widget renders only
// while it is on screen: a Pulse that finds it hidden marks it stale, and it renders when it is
// shown next, before it is painted. Whatever the user can see is current.
void follow(QObject* view, std::function<void()> refresh);

// follow(view, view->refresh()).
template <class View>
void follow(View* view) {
  follow(view, [view] { view->refresh(); });
}

}  // namespace zirozuru_ui::link
