/*
 * Gives UI tests their means to find widgets, walk the focus, read accessibility data, drive time
 * by hand and capture logs. The lookups share `find_all`, so they agree on what counts as visible.
 * The accessibility listener, log capture and time zone helpers change process-wide state in their
 * constructors and put it back in their destructors, so their scope decides how long the change
 * lasts. Manual timers run only inside `advance`, which moves their clock from one due entry to
 * the next.
 */
#include "qt_test.hpp"

#include "common/log.hpp"
#include "link/engine_handle.hpp"
#include "shots.hpp"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

// Qt sends accessibility events to an update handler only while the platform's accessibility is
// on, which a screen reader's bridge switches on and Qt's own tests switch on through its private
// API. The offscreen platform keeps QPlatformIntegration's default accessibility, which these
// exported members reach; the declarations name them as Qt's private headers do.
class QPlatformAccessibility {
 public:
  // These declarations leave out the real members, so such objects may only be used through
  // pointers that Qt hands out, never created or copied here.
  void setActive(bool active);
};
class QPlatformIntegration {
 public:
  QPlatformAccessibility* accessibility() const;
};
class QGuiApplicationPrivate {
 public:
  static QPlatformIntegration* platform_integration;
};

namespace zirozuru_ui::qt_test {
namespace {

// Does nothing before the GUI application exists, when there is no platform integration yet.
void platform_accessibility(bool on) {
  if (QGuiApplicationPrivate::platform_integration == nullptr) return;
  if (QPlatformAccessibility* a = QGuiApplicationPrivate::platform_integration->accessibility())
    a->setActive(on);
}

// base_sink holds `mutex_` while it calls `sink_it_`, and `lines()` takes the same mutex and
// returns a copy, so a test can read while another thread logs.
class LinesSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // Runs with `mutex_` already held, so it must not lock it again. A line is the level name, a
  // space and the bare message, such as "info ready".
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                 spdlog::level::to_string_view(msg.level).size()) +
                     " " + std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

}  // namespace

// Visibility is judged relative to `scope`, so this also works in a window that has not been
// shown, as long as nothing between the widget and `scope` is hidden. `scope` itself is never a
// match.
QList<QWidget*> find_all(QWidget* scope, const QString& id) {
  QList<QWidget*> out;
  if (scope == nullptr) return out;
  for (QWidget* w : scope->findChildren<QWidget*>(id))
    if (w->isVisibleTo(scope)) out << w;
  return out;
}

// Zero matches and several matches both record a test failure without stopping the test, so the
// caller has to cope with null.
QWidget* find_widget(QWidget* scope, const QString& id) {
  const auto all = find_all(scope, id);
  if (all.size() != 1) {
    ADD_FAILURE() << "element \"" << id.toStdString() << "\": " << all.size() << " visible matches";
    return nullptr;
  }
  return all.front();
}

bool has(QWidget* scope, const QString& id) { return !find_all(scope, id).isEmpty(); }

// Lists where each press landed, without `start` itself. Each key goes to the widget focused at
// that moment; if focus is lost, "(none)" is added and the walk ends, and if nothing has focus at
// the outset the list is empty.
QStringList tab_through(QWidget* start, int presses) {
  QStringList out;
  if (start == nullptr) return out;
  start->setFocus(Qt::TabFocusReason);
  for (int i = 0; i < presses; ++i) {
    QWidget* from = QApplication::focusWidget();
    if (from == nullptr) break;
    QTest::keyClick(from, Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    out << (now != nullptr ? now->objectName() : QStringLiteral("(none)"));
  }
  return out;
}

namespace {

// Adds a node before its children. A node that is invisible or unnamed is left out, but its
// children are still visited; the depth limit bounds the recursion.
void read_into(QAccessibleInterface* node, QStringList& out, int depth) {
  if (node == nullptr || depth > 64) return;
  const QString name = node->text(QAccessible::Name);
  if (!name.isEmpty() && !node->state().invisible) out << name;
  for (int i = 0; i < node->childCount(); ++i) read_into(node->child(i), out, depth + 1);
}

}  // namespace

QStringList reading_order(QWidget* widget) {
  QStringList out;
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(widget);
  if (root == nullptr) return out;
  for (int i = 0; i < root->childCount(); ++i) read_into(root->child(i), out, 0);
  return out;
}

namespace {

// The update handler is a plain function pointer and cannot capture, so it finds its receiver
// here. Only one listener can therefore be active at a time.
AccessibleEvents* listening = nullptr;

}  // namespace

// The receiver and handler are in place before accessibility is switched on, so events sent from
// then on are recorded. The destructor undoes this in reverse.
AccessibleEvents::AccessibleEvents() {
  listening = this;
  previous_ = QAccessible::installUpdateHandler([](QAccessibleEvent* e) {
    if (listening != nullptr) listening->events_.emplace_back(e->object(), e->type());
  });
  platform_accessibility(true);
}

AccessibleEvents::~AccessibleEvents() {
  platform_accessibility(false);
  QAccessible::installUpdateHandler(previous_);
  listening = nullptr;
}

int AccessibleEvents::count(const QObject* object, QAccessible::Event type) const {
  return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const auto& e) {
    return e.first == object && e.second == type;
  }));
}

void show(QWidget* window, QSize size) {
  window->resize(size);
  window->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return QTest::qWaitFor(pred, static_cast<int>(timeout.count()));
}

// Several rounds let events posted by earlier handlers run too. processEvents does not carry out
// deleteLater when called outside an event loop, so those deletions are sent explicitly.
void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A zero period marks an entry as one-shot for `advance`.
void ManualTimers::once(std::chrono::milliseconds delay, QObject* context,
                        std::function<void()> fn) {
  entries_.push_back(
      {now_ + delay, std::chrono::milliseconds(0), context, std::move(fn), next_order_++});
}

void ManualTimers::every(std::chrono::milliseconds period, QObject* context,
                         std::function<void()> fn) {
  entries_.push_back({now_ + period, period, context, std::move(fn), next_order_++});
}

// Runs entries in order of due time, then of creation, including those due exactly at the end.
// From 0, with a period of 10 and a single shot at 25, advancing by 30 runs them at 10, 20, 25 and
// 30, leaving the next at 40.
void ManualTimers::advance(std::chrono::milliseconds by) {
  const auto end = now_ + by;
  for (;;) {
    QCoreApplication::processEvents();
    auto due =
        std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
          return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
    if (due == entries_.end() || due->due > end) break;
    // The clock stands at the entry's due time during its call, so a timer started there counts
    // from that moment and may still run in this same advance.
    now_ = due->due;
    // Copied because the function may add entries, which can move the vector's storage and
    // invalidate `due`.
    Entry e = *due;
    if (e.period.count() == 0)
      entries_.erase(due);
    else
      due->due += e.period;
    if (e.context) e.fn();
  }
  now_ = end;
  QCoreApplication::processEvents();
}

// The logger's sink list has no lock of its own, so create and destroy a capture while no other
// thread logs to this target.
LogCapture::LogCapture(std::string target)
    : target_(std::move(target)), sink_(std::make_shared<LinesSink>()) {
  common::logger_for(target_)->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = common::logger_for(target_)->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
  return static_cast<LinesSink&>(*sink_).lines();
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

TimeZone::TimeZone(const char* tz) {
  // The old value is copied because setenv may invalidate the pointer from getenv.
  if (const char* old = std::getenv("TZ")) old_ = old;
  ::setenv("TZ", tz, 1);
  ::tzset();
}

TimeZone::~TimeZone() {
  // A variable that was unset is removed again, since an empty TZ means UTC rather than the
  // system's zone.
  if (old_)
    ::setenv("TZ", old_->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// The engine starts last, once the environment points into `home` and the data folder is prepared.
// The variables stay set for the rest of the process.
void start_engine_in(const std::filesystem::path& home, model::Theme theme) {
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  // OpenCode's folder follows XDG_CONFIG_HOME: the agents' files stay in this home too.
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  shots::prepare_data_dir(home / "Zirozuru", theme);
  zirozuru::start_engine();
}

}  // namespace zirozuru_ui::qt_test
