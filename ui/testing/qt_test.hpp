#pragma once

// What every Qt test of the toolkit and the pages shares. Link `zirozuru::ui_testing`: it brings
// the test main (one offscreen QApplication, a fixed light system appearance, the light theme
// installed) and these helpers.
//
//   kit::Root root(page);  qt_test::show(root);
//   QTest::mouseClick(qt_test::find<QPushButton>(&root, "key-save"), Qt::LeftButton);
//   EXPECT_TRUE(qt_test::wait_for([&] { return !root.toasts().isEmpty(); }));

#include "link/timers.hpp"
#include "model/enums.hpp"
#include "support/temp_dir.hpp"

#include <QAccessible>
#include <QApplication>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// GoogleTest prints texts as texts, not as arrays of 2-byte objects (found by argument lookup, so
// in Qt's namespace, the global one).
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace spdlog::sinks {
class sink;
}

namespace zirozuru_ui::qt_test {

// The widget with this element id among the visible descendants of `scope` (so on the page that
// is on top, when pages stack); the test fails when there is none or more than one.
QWidget* find_widget(QWidget* scope, const QString& id);
template <class W = QWidget>
W* find(QWidget* scope, const QString& id) {
  return qobject_cast<W*>(find_widget(scope, id));
}
// Whether a visible descendant with this id exists.
bool has(QWidget* scope, const QString& id);
// Every visible descendant with this id.
QList<QWidget*> find_all(QWidget* scope, const QString& id);

// Puts the keyboard focus on `start` as Tab would, then presses Tab `presses` times: the element
// id of the widget holding the focus after each press (empty for one without an id, "(none)" when
// nothing holds it).
QStringList tab_through(QWidget* start, int presses);
// What assistive technology reads in `widget`, in the order it meets them: the accessible names of
// the named objects under it, depth first through its accessible children.
QStringList reading_order(QWidget* widget);

// Listens as assistive technology does while it lives: accessibility is switched on and every
// event the widgets send is kept.
class AccessibleEvents {
 public:
  AccessibleEvents();
  ~AccessibleEvents();
  AccessibleEvents(const AccessibleEvents&) = delete;
  AccessibleEvents& operator=(const AccessibleEvents&) = delete;
  // How many events of `type` were sent for `object`.
  int count(const QObject* object, QAccessible::Event type) const;

 private:
  QAccessible::UpdateHandler previous_ = nullptr;
  std::vector<std::pair<const QObject*, QAccessible::Event>> events_;
};

// Shows a top-level widget at a size and waits until it is exposed.
void show(QWidget* window, QSize size = {900, 640});

// Processes events until `pred` holds, at most `timeout`; false when it never did. Use under
// EXPECT_TRUE: a plain QVERIFY would not reach GoogleTest.
bool wait_for(const std::function<bool()>& pred,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Lets queued events (posted replies, deferred calls) run.
void settle();

// The visible top-level windows of a class (dialogs among them), lowest first.
template <class W>
QList<W*> windows() {
  QList<W*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* x = qobject_cast<W*>(w); x != nullptr && x->isVisible()) out << x;
  return out;
}

// Timers the test moves on by hand: advance() runs every timer that falls due, in time order,
// each after processing the events queued before it.
class ManualTimers : public link::Timers {
 public:
  void once(std::chrono::milliseconds delay, QObject* context, std::function<void()> fn) override;
  void every(std::chrono::milliseconds period, QObject* context, std::function<void()> fn) override;
  void advance(std::chrono::milliseconds by);
  std::chrono::milliseconds now() const { return now_; }

 private:
  struct Entry {
    std::chrono::milliseconds due;
    std::chrono::milliseconds period;  // zero: once
    QPointer<QObject> context;
    std::function<void()> fn;
    std::uint64_t order;
  };
  std::chrono::milliseconds now_{0};
  std::uint64_t next_order_ = 0;
  std::vector<Entry> entries_;
};

// Records what a logger target (and every module under it) writes while it lives: one line per
// record, "level message" ("warning 提示条显示不出来:…").
class LogCapture {
 public:
  explicit LogCapture(std::string target);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  std::string text() const;

 private:
  std::string target_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

using test_support::TempDir;

// Sets the process's time zone (TZ) for one test and puts the old setting back: calendar texts
// read the zone, and each test says which it expects.
class TimeZone {
 public:
  explicit TimeZone(const char* tz);
  ~TimeZone();
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Starts the process's engine (once per test executable) in `home`/Zirozuru: XDG_DATA_HOME and
// HOME point at `home`, the configuration has the gateway off (no port is bound) and the given
// appearance choice. Later calls do nothing, as start_engine does.
void start_engine_in(const std::filesystem::path& home, model::Theme theme = model::Theme::system);

}  // namespace zirozuru_ui::qt_test
