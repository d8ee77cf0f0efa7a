#include "engine/changes.hpp"
#include "kit/kit.hpp"
#include "kit/update.hpp"
#include "link/pulse.hpp"
#include "qt_test.hpp"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

using namespace Qt::StringLiterals;

namespace {

using namespace zirozuru_ui;

struct Shown {
  std::string text;
  friend bool operator==(const Shown&, const Shown&) = default;
};
using Rows = kit::Keyed<int, Shown>;

QStringList texts(QWidget* container) {
  QStringList out;
  for (int i = 0; i < container->layout()->count(); ++i)
    out << qobject_cast<QPushButton*>(container->layout()->itemAt(i)->widget())->text();
  return out;
}

class KeyedTest : public ::testing::TestWithParam<bool> {
 protected:
  KeyedTest() {
    // Rows behave alike in a column and in a wrapping flow.
    container_ = GetParam() ? kit::flow(6) : kit::column(6);
    window_.setLayout(new QVBoxLayout);
    window_.layout()->addWidget(container_);
    qt_test::show(&window_);
  }
  Rows rows_{nullptr, nullptr, nullptr};
  QWidget window_;
  QWidget* container_ = nullptr;
  int updates_ = 0;

  void make_rows() {
    rows_ = Rows(
        container_,
        [](int key, const Shown& s, std::size_t at) {
          return kit::button("row", at, std::to_string(key) + ":" + s.text);
        },
        [this](QWidget* w, int key, const Shown& s, std::size_t at) {
          ++updates_;
          kit::set_button(static_cast<QPushButton*>(w), std::to_string(key) + ":" + s.text);
          kit::set_id(w, kit::indexed("row", at));
        });
  }
};

TEST_P(KeyedTest, UnchangedRowsAreLeftAloneNewOnesInsertedGoneOnesRemovedOrderFixedByMoving) {
  make_rows();
  rows_.set({{1, {"a"}}, {2, {"b"}}, {3, {"c"}}});
  EXPECT_EQ(texts(container_), (QStringList{u"1:a"_s, u"2:b"_s, u"3:c"_s}));
  QWidget* two = rows_.widget(2);
  two->setFocus();
  ASSERT_TRUE(two->hasFocus()) << QApplication::focusWidget();

  // The same data again: nothing is built or touched.
  rows_.set({{1, {"a"}}, {2, {"b"}}, {3, {"c"}}});
  EXPECT_EQ(rows_.created(), 3u);
  EXPECT_EQ(updates_, 0);

  // One new row on top, one changed, one gone, the rest reordered.
  rows_.set({{4, {"d"}}, {3, {"c2"}}, {2, {"b"}}});
  EXPECT_EQ(texts(container_), (QStringList{u"4:d"_s, u"3:c2"_s, u"2:b"_s}));
  EXPECT_EQ(rows_.created(), 4u);
  EXPECT_EQ(rows_.widget(2), two);
  EXPECT_TRUE(two->hasFocus()) << QApplication::focusWidget();  // moved, not rebuilt
  EXPECT_EQ(two->objectName(), u"row-2"_s);
  EXPECT_EQ(rows_.widget(1), nullptr);
  EXPECT_EQ(rows_.find(3)->text, "c2");
  EXPECT_TRUE(rows_.widget(4)->isVisible());

  // Tab walks the rows as they stand on screen, new and moved ones included.
  rows_.set({{5, {"e"}}, {4, {"d"}}, {2, {"b"}}, {6, {"f"}}, {3, {"c2"}}});
  QStringList tabbed;
  QWidget* w = rows_.widget(5);
  for (int i = 0; i < 5; ++i, w = w->nextInFocusChain()) {
    while (!(w->focusPolicy() & Qt::TabFocus)) w = w->nextInFocusChain();
    tabbed << static_cast<QPushButton*>(w)->text();
  }
  EXPECT_EQ(tabbed, (QStringList{u"5:e"_s, u"4:d"_s, u"2:b"_s, u"6:f"_s, u"3:c2"_s}));

  rows_.set({});
  EXPECT_TRUE(rows_.empty());
  EXPECT_EQ(container_->layout()->count(), 0);
}

// A screen reader meets the rows in the order they stand on screen, not in the order they were
// made, and hears when they move; a render that moves nothing says nothing.
TEST_P(KeyedTest, AssistiveTechnologyReadsTheRowsAsDrawnAndHearsWhenTheyMove) {
  make_rows();
  qt_test::AccessibleEvents told;
  rows_.set({{1, {"a"}}, {2, {"b"}}, {3, {"c"}}});
  EXPECT_EQ(qt_test::reading_order(container_), (QStringList{u"1:a"_s, u"2:b"_s, u"3:c"_s}));
  const int first = told.count(container_, QAccessible::ObjectReorder);
  rows_.set({{1, {"a"}}, {2, {"b"}}, {3, {"c"}}});
  EXPECT_EQ(told.count(container_, QAccessible::ObjectReorder), first);

  // A new row on top, the last one moved up, a row gone.
  rows_.set({{4, {"d"}}, {3, {"c"}}, {1, {"a"}}});
  EXPECT_EQ(qt_test::reading_order(container_), (QStringList{u"4:d"_s, u"3:c"_s, u"1:a"_s}));
  EXPECT_EQ(told.count(container_, QAccessible::ObjectReorder), first + 1);
  rows_.set({{1, {"a"}}, {5, {"e"}}, {3, {"c"}}, {4, {"d"}}});
  EXPECT_EQ(qt_test::reading_order(container_), (QStringList{u"1:a"_s, u"5:e"_s, u"3:c"_s, u"4:d"_s}));
  EXPECT_EQ(told.count(container_, QAccessible::ObjectReorder), first + 2);
}

// With reuse on, a row whose record goes shows the record that comes: nothing is built, the row
// stands where the new record does, and Tab and the reading order follow it there.
TEST_P(KeyedTest, ARowThatLeavesIsHandedToTheRecordThatComes) {
  make_rows();
  rows_.reuse_rows(true);
  rows_.set({{1, {"a"}}, {2, {"b"}}, {3, {"c"}}});
  QWidget* oldest = rows_.widget(3);
  QWidget* middle = rows_.widget(2);
  rows_.set({{4, {"d"}}, {1, {"a"}}, {2, {"b"}}});
  EXPECT_EQ(rows_.created(), 3u);
  EXPECT_EQ(rows_.widget(4), oldest);
  EXPECT_EQ(rows_.widget(3), nullptr);
  EXPECT_EQ(texts(container_), (QStringList{u"4:d"_s, u"1:a"_s, u"2:b"_s}));
  EXPECT_EQ(oldest->objectName(), u"row-0"_s);
  EXPECT_EQ(qt_test::reading_order(container_), (QStringList{u"4:d"_s, u"1:a"_s, u"2:b"_s}));
  EXPECT_EQ(qt_test::tab_through(oldest, 2), (QStringList{u"row-1"_s, u"row-2"_s}));

  // A row the user is on is not handed on: it goes, and a new one is built.
  middle->setFocus();
  ASSERT_TRUE(middle->hasFocus());
  rows_.set({{5, {"e"}}, {4, {"d"}}, {1, {"a"}}});
  EXPECT_EQ(rows_.created(), 4u);
  EXPECT_NE(rows_.widget(5), middle);
  EXPECT_EQ(texts(container_), (QStringList{u"5:e"_s, u"4:d"_s, u"1:a"_s}));
}

INSTANTIATE_TEST_SUITE_P(Containers, KeyedTest, ::testing::Values(false, true));

TEST(Setters, TheSameValueIsANoOpAndButtonsKeepTheirAccessibleNameInStep) {
  kit::Label* label = kit::text("一");
  kit::set_text(label, "一");
  kit::set_text(label, "二");
  EXPECT_EQ(label->text(), u"二"_s);

  auto* button = kit::button("b", "展开");
  kit::set_button(button, "收起", false);
  EXPECT_EQ(button->text(), u"收起"_s);
  EXPECT_EQ(button->accessibleName(), u"收起"_s);
  EXPECT_FALSE(button->isEnabled());

  auto* toggle = kit::toggle("t", "开关", false, [](bool) { ADD_FAILURE() << "a render ran the handler"; });
  kit::set_checked(toggle, true);
  EXPECT_TRUE(toggle->isChecked());

  auto* badge = kit::badge("好", kit::Tone::success);
  kit::set_badge(badge, "坏", kit::Tone::danger);
  EXPECT_EQ(badge->property("tone").toString(), u"2"_s);
  delete label;
  delete button;
  delete toggle;
  delete badge;
}

TEST(Stat, SetUpdatesValueAndNoteInPlace) {
  std::unique_ptr<kit::Stat> s(kit::stat("今天请求", "1", std::nullopt));
  EXPECT_EQ(s->note(), nullptr);
  kit::Label* value = s->value();
  s->set(u"2"_s, QString(u"成功率 100%"_s));
  EXPECT_EQ(s->value(), value);
  EXPECT_EQ(value->text(), u"2"_s);
  ASSERT_NE(s->note(), nullptr);
  EXPECT_TRUE(s->note()->isVisibleTo(s.get()));
  EXPECT_EQ(s->note()->text(), u"成功率 100%"_s);
  s->set("3");
  EXPECT_FALSE(s->note()->isVisibleTo(s.get()));
}

TEST(Follow, AHiddenViewRendersWhenShownNotOnThePulse) {
  static engine::ChangeFeed feed;
  link::start_pulse(feed.subscribe());
  link::Pulse* pulse = link::pulse();
  QWidget window;
  auto* view = new QWidget(&window);
  int renders = 0;
  link::follow(view, [&] { ++renders; });
  window.show();
  view->hide();
  emit pulse->changed();
  emit pulse->changed();
  EXPECT_EQ(renders, 0);
  view->show();
  EXPECT_EQ(renders, 1);  // once, on show
  emit pulse->changed();
  EXPECT_EQ(renders, 2);  // on screen: every Pulse
  view->hide();
  view->show();
  EXPECT_EQ(renders, 2);  // nothing was missed
}

}  // namespace
