#include "link/pulse.hpp"

#include "engine/changes.hpp"
#include "link/reply.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace zirozuru_ui::link {
namespace {

class QtTimers final : public Timers {
 public:
  void once(std::chrono::milliseconds delay, QObject* context, std::function<void()> fn) override {
    QTimer::singleShot(delay, context, std::move(fn));
  }
  void every(std::chrono::milliseconds period, QObject* context,
             std::function<void()> fn) override {
    auto* timer = new QTimer(context);
    QObject::connect(timer, &QTimer::timeout, context, std::move(fn));
    timer->start(period);
  }
};

Pulse*& the_pulse() {
  static Pulse* p = nullptr;
  return p;
}

Relay*& the_relay() {
  static Relay* r = nullptr;
  return r;
}

}  // namespace

Timers& qt_timers() {
  static QtTimers t;
  return t;
}

Relay::Relay(std::shared_ptr<engine::ChangeReceiver> receiver, Pulse* pulse, Timers& timers)
    : receiver_(std::move(receiver)), pulse_(pulse), timers_(timers) {
  QPointer<Relay> self(this);
  // Every recorded request sends a message. From the first message of a burst until its drain has
  // taken what is pending, one wake-up is in flight or the drain is scheduled: further messages
  // post nothing, since the drain takes them too. The flag is cleared just before the drain (or a
  // wake-up that found nothing) reads the receiver, so a message after that posts anew.
  posted_ = std::make_shared<std::atomic<bool>>(false);
  // Runs on the engine's thread: only post; the relay is checked again on the UI thread.
  receiver_->on_message([self, posted = posted_] {
    if (posted->exchange(true)) return;
    post_to_ui([self] {
      if (self) self->wake();
    });
  });
  timers_.every(kTick, this, [this] {
    if (pulse_) emit pulse_->changed();
  });
}

Relay::~Relay() { receiver_->on_message(nullptr); }

bool Relay::pending() const { return waiting_ || posted_->load(); }

void Relay::wake() {
  if (waiting_) return;
  // A wake-up whose message an earlier drain already took finds nothing and starts no cycle.
  posted_->store(false);
  if (!receiver_->try_receive()) return;
  // The message taken above belongs to this burst: hold off further wake-ups until the drain.
  posted_->store(true);
  waiting_ = true;
  timers_.once(kCoalesce, this, [this] { drain(); });
}

void Relay::drain() {
  waiting_ = false;
  posted_->store(false);
  while (receiver_->try_receive()) {
  }
  if (pulse_) emit pulse_->changed();
}

void choose_event_loop() {
#if defined(Q_OS_LINUX)
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
#endif
}

void start_pulse(std::shared_ptr<engine::ChangeReceiver> receiver) {
  if (the_pulse() != nullptr) return;
  watch_quit();
  // Both live as long as the process; the relay hangs off the Pulse, so that a leak check finds
  // it still held.
  auto* p = new Pulse;
  auto* relay = new Relay(std::move(receiver), p, qt_timers());
  relay->setParent(p);
  the_pulse() = p;
  the_relay() = relay;
}

bool pulse_pending() { return the_relay() != nullptr && the_relay()->pending(); }

Pulse* pulse() {
  if (the_pulse() == nullptr) {
    std::fputs("变化信号还没有启动\n", stderr);
    std::abort();
  }
  return the_pulse();
}

namespace {

// Holds a widget's refresh while it is off screen: a Pulse then only marks it stale, and it
// renders once when it is shown again, before that show is painted.
class Gate final : public QObject {
 public:
  Gate(QWidget* view, std::function<void()> refresh)
      : QObject(view), view_(view), refresh_(std::move(refresh)) {
    view->installEventFilter(this);
  }
  void pulse() {
    if (view_->isVisible()) {
      stale_ = false;
      refresh_();
    } else {
      stale_ = true;
    }
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == view_ && event->type() == QEvent::Show && stale_) {
      stale_ = false;
      refresh_();
    }
    return false;
  }

 private:
  QWidget* view_;
  std::function<void()> refresh_;
  bool stale_ = false;
};

}  // namespace

void follow(QObject* view, std::function<void()> refresh) {
  auto* widget = qobject_cast<QWidget*>(view);
  if (widget == nullptr) {
    QObject::connect(pulse(), &Pulse::changed, view, std::move(refresh));
    return;
  }
  auto* gate = new Gate(widget, std::move(refresh));
  QObject::connect(pulse(), &Pulse::changed, gate, [gate] { gate->pulse(); });
}

}  // namespace zirozuru_ui::link
