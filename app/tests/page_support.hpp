#pragma once

// What the page tests share: a shell window on the test executable's engine (a temporary data
// directory, gateway off), the engine emptied before each test, every toast recorded as it
// appears, the Pulse fired on demand, and lookups by element id on the page on top.
//
//   struct ProvidersTab : zirozuru::testing::PageTest {};
//   TEST_F(ProvidersTab, Adds) {
//     nav().tab(shell::Tab::overview);
//     click("provider-add");
//     EXPECT_EQ(top_id(), "provider-form");
//     answer(true);                      // the next confirmation says yes
//     EXPECT_TRUE(toasted("已保存"));
//   }

#include "kit/focus.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "shell_support.hpp"
#include "window/window.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirozuru::testing {

struct Toast {
  zirozuru_ui::kit::ToastKind kind{};  // kit::kSuccess or kit::kFailure
  QString text;
};

// Records every toast of the application from the moment it is shown, so a test still sees one
// that has already faded.
class ToastLog : public QObject {
 public:
  ToastLog() { qApp->installEventFilter(this); }
  ~ToastLog() override { qApp->removeEventFilter(this); }
  ToastLog(const ToastLog&) = delete;
  ToastLog& operator=(const ToastLog&) = delete;

  const std::vector<Toast>& all() const { return seen_; }
  void clear() { seen_.clear(); }
  // The text of the newest toast; empty when none was shown.
  QString last() const { return seen_.empty() ? QString() : seen_.back().text; }
  // Every toast's text in the order shown, quoted, for a failure message: "「已保存」「已清空」".
  std::string texts() const {
    QString out;
    for (const auto& t : seen_) out += QStringLiteral("「") + t.text + QStringLiteral("」");
    return out.toStdString();
  }
  zirozuru_ui::kit::ToastKind last_kind() const {
    return seen_.empty() ? zirozuru_ui::kit::ToastKind{} : seen_.back().kind;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->objectName() == QLatin1String("toast") &&
        watched->property("zz").toString() == QLatin1String("toast"))
      seen_.push_back(
          Toast{static_cast<zirozuru_ui::kit::ToastKind>(watched->property("kind").toInt()),
                watched->property("text").toString()});
    return false;
  }

 private:
  std::vector<Toast> seen_;
};

// Empties the engine's configuration edits a test may have made: providers, routes, access keys,
// privacy and rewrite settings, own prices stay per provider so they go with it; usage and the
// request log are cleared; the settings go back to their defaults with the gateway off and the
// local key kept.
inline void reset_engine() {
  engine::Engine e = zirozuru::app_engine();
  const model::Config c = e.config();
  for (const auto& r : c.routes) e.delete_route(r.id);
  for (const auto& p : c.providers) e.delete_provider(p.id);
  for (const auto& k : c.keys) e.delete_key(k.id);
  (void)e.set_policies(model::Policies{});
  e.clear_usage();
  (void)e.edit_settings([](model::Settings& s) {
    const std::string key = s.local_key;
    const auto theme = s.theme;
    s = model::Settings{};
    s.gateway_on = false;
    s.local_key = key;
    s.theme = theme;
  });
}

// A name of `length` characters without a space, as a user may type or paste one: `start`, then
// Latin letters, or Chinese characters. The engine keeps a provider's first 40 and refuses a
// route's over 100.
inline std::string long_latin_name(std::string_view start, std::size_t length = 128) {
  return std::string(start) + std::string(length - start.size(), 'x');
}
inline std::string long_chinese_name(qsizetype length = 128) {
  return QString(length, QChar(0x957F)).toStdString();
}

// The window's widths a page must fit in: the narrowest, a usual one, and one wider than the
// page's column.
inline constexpr int kWidths[] = {zirozuru_ui::window::kMinimumWidth, 760, 1500};

struct PageTest : ::testing::Test {
  PageTest() { reset_engine(); }

  shell::Nav nav() const { return window.nav(); }
  QWidget* top() const { return window.top(); }
  QString top_id() const { return window.top_id(); }

  // The widget with this id on the page on top (the test fails when there is none or several).
  template <class W = QWidget>
  W* find(const QString& id) const {
    return zirozuru_ui::qt_test::find<W>(top(), id);
  }
  bool has(const QString& id) const { return zirozuru_ui::qt_test::has(top(), id); }

  // Fires the Pulse as the engine's change feed would, and lets what it queued run.
  void pulse() const {
    zirozuru_ui::qt_test::settle();
    emit zirozuru_ui::link::pulse()->changed();
    zirozuru_ui::qt_test::settle();
  }

  void click(const QString& id) const {
    auto* b = find<QAbstractButton>(id);
    ASSERT_NE(b, nullptr) << id.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
    zirozuru_ui::qt_test::settle();
  }
  // Replaces the text of a line or text field as a user would.
  void type(const QString& id, const QString& text) const {
    QWidget* w = find(id);
    ASSERT_NE(w, nullptr) << id.toStdString();
    w->setFocus();
    if (auto* line = qobject_cast<QLineEdit*>(w)) {
      line->selectAll();
      QTest::keyClick(line, Qt::Key_Backspace);
      key_clicks(line, text);
    } else if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) {
      edit->selectAll();
      QTest::keyClick(edit, Qt::Key_Backspace);
      // keyClicks takes no line breaks: Return between the lines.
      const QStringList lines = text.split(QLatin1Char('\n'));
      for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) QTest::keyClick(edit, Qt::Key_Return);
        key_clicks(edit, lines[i]);
      }
    } else {
      ADD_FAILURE() << id.toStdString() << " is not a text field";
    }
    zirozuru_ui::qt_test::settle();
  }
  // keyClicks only knows ASCII: other characters (Chinese units, "¥") arrive as key events that
  // carry their text, as an input method delivers them.
  static void key_clicks(QWidget* w, const QString& text) {
    for (QChar c : text) {
      if (c.unicode() >= 0x20 && c.unicode() < 0x7f)
        QTest::keyClick(w, c.toLatin1());
      else
        QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
  }

  // The window's keyboard focus, active or not: where the keys a user presses go.
  QWidget* focus_widget() const { return window.root->focusWidget(); }
  std::string focus_name() const {
    const QWidget* w = focus_widget();
    return w == nullptr                ? "(none)"
           : w->objectName().isEmpty() ? "(unnamed)"
                                       : w->objectName().toStdString();
  }
  // Whether the focus is on `area` or inside it.
  bool focus_in(const QWidget* area) const {
    const QWidget* w = focus_widget();
    return w != nullptr && area != nullptr && (w == area || area->isAncestorOf(w));
  }
  // The kit card that holds the control with this id on the page on top.
  QWidget* card_of(const QString& id) const {
    QWidget* w = find(id);
    while (w != nullptr && w->property("zz").toString() != QLatin1String("card"))
      w = w->parentWidget();
    return w;
  }
  // A key pressed where the focus is.
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const {
    QWidget* w = focus_widget();
    ASSERT_NE(w, nullptr) << "no focus to press a key in";
    QTest::keyClick(w, key, modifiers);
    zirozuru_ui::qt_test::settle();
  }
  // Shift+Tab where the focus is, as the platform delivers it.
  void press_back_tab() const { press(Qt::Key_Backtab, Qt::ShiftModifier); }

  // The places of the page on top where the keyboard can come to wait (where it goes when a
  // control leaves while it holds it: kit::waiting_place) that assistive technology finds no name
  // for, each told by a control that leads there: "a card (route-name)".
  QStringList unnamed_waiting_places() const {
    QStringList out;
    QList<const QWidget*> seen;
    for (QWidget* control : zirozuru_ui::kit::tab_stops(top())) {
      if (!control->isVisible()) continue;
      const QWidget* place = zirozuru_ui::kit::waiting_place(control);
      if (place == nullptr || seen.contains(place)) continue;
      seen << place;
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(const_cast<QWidget*>(place));
      if (a != nullptr && !a->text(QAccessible::Name).isEmpty()) continue;
      out << QStringLiteral("a %1 (%2)")
                 .arg(place->property("zz").toString(), control->objectName());
    }
    return out;
  }

  // The name assistive technology reads for the control with this id on the page on top.
  QString accessible_name(const QString& id) const {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(find(id));
    return a != nullptr ? a->text(QAccessible::Name) : QString();
  }
  // The names assistive technology reads for more than one visible control of the page on top:
  // a repeated control that does not say whose it is.
  QStringList repeated_names() const {
    QStringList names;
    for (auto* w : top()->findChildren<QWidget*>()) {
      if (!w->isVisible() || !(w->focusPolicy() & Qt::TabFocus)) continue;
      if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w))
        names << a->text(QAccessible::Name);
    }
    QStringList repeated;
    for (const QString& name : names)
      if (names.count(name) > 1 && !repeated.contains(name)) repeated << name;
    return repeated;
  }

  QString text_of(const QString& id) const {
    QWidget* w = find(id);
    if (auto* line = qobject_cast<QLineEdit*>(w)) return line->text();
    if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) return edit->toPlainText();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
    return w != nullptr ? w->property("text").toString() : QString();
  }

  // Holds the pages' clock at `unix_secs` from now on.
  void hold_time(std::int64_t unix_secs) const {
    window.shell->seams().now_ms = [unix_secs] { return unix_secs * 1000; };
  }

  // The next confirmation is answered without being shown (true: its action runs).
  static void answer(bool confirm) { zirozuru_ui::kit::answer_next_confirm(confirm); }
  static QString last_confirm_title() {
    auto seen = zirozuru_ui::kit::last_answered_confirm();
    return seen ? seen->title : QString();
  }

  // Whether a visible text on the page on top reads exactly `text` (a badge, a hint, a notice).
  bool shows(const QString& text) const {
    for (auto* label : top()->findChildren<QLabel*>())
      if (label->isVisibleTo(top()) && label->text() == text) return true;
    return false;
  }

  bool toasted(const QString& text) const {
    for (const auto& t : toasts.all())
      if (t.text == text) return true;
    return false;
  }
  bool wait_toast(const QString& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return zirozuru_ui::qt_test::wait_for([&] { return toasted(text); }, timeout);
  }

  ToastLog toasts;
  ShellWindow window;
};

}  // namespace zirozuru::testing
