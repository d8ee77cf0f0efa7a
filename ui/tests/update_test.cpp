#include "kit/update.hpp"
#include "engine/changes.hpp"
#include "kit/kit.hpp"
#include "link/pulse.hpp"
#include "nav/nav.hpp"
#include "qt_test.hpp"
#include "theme/theme.hpp"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

using namespace zirozuru_ui;

struct Shown {
  std::string text;
  friend bool operator==(const Shown&, const Shown&) = default;
};
using Rows = kit::Keyed<int, Shown>;

// The rows of a kit container, top to bottom.
std::vector<QWidget*> rows_of(QWidget* container) {
  if (auto* sheet = qobject_cast<kit::RowSheet*>(container)) return sheet->rows();
  std::vector<QWidget*> out;
  for (int i = 0; i < container->layout()->count(); ++i)
    out.push_back(container->layout()->itemAt(i)->widget());
  return out;
}

QStringList texts(QWidget* container) {
  QStringList out;
  for (QWidget* w : rows_of(container)) out << qobject_cast<QPushButton*>(w)->text();
  return out;
}

// The widget whose children the rows are, which tells assistive technology of a reorder.
QWidget* parent_of_rows(QWidget* container) {
  auto* sheet = qobject_cast<kit::RowSheet*>(container);
  return sheet != nullptr ? sheet->sheet() : container;
}

enum class Container { column, flow, sheet };

class KeyedTest : public ::testing::TestWithParam<Container> {
 protected:
  KeyedTest() {
    // Rows behave alike in a column, in a wrapping flow and on a sheet placed by hand.
    switch (GetParam()) {
      case Container::column:
        container_ = kit::column(6);
        break;
      case Container::flow:
        container_ = kit::flow(6);
        break;
      case Container::sheet:
        container_ = new kit::RowSheet(6);
        break;
    }
    window_.setLayout(new QVBoxLayout);
    window_.layout()->addWidget(container_);
    qt_test::show(&window_);
  }
  Rows rows_{nullptr, nullptr, nullptr};
  QWidget window_;
  QWidget* container_ = nullptr;
  int updates_ = 0;
  int built_ = 0;

  void make_rows() {
    rows_ = Rows(
        container_,
        [this](int key, const Shown& s, std::size_t at) {
          ++built_;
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
  EXPECT_EQ(built_, 3);
  EXPECT_EQ(updates_, 0);

  // One new row on top, one changed, one gone, the rest reordered.
  rows_.set({{4, {"d"}}, {3, {"c2"}}, {2, {"b"}}});
  EXPECT_EQ(texts(container_), (QStringList{u"4:d"_s, u"3:c2"_s, u"2:b"_s}));
  EXPECT_EQ(built_, 4);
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
  EXPECT_TRUE(rows_of(container_).empty());
}

// A screen reader meets the rows in the order they stand on screen, not in the order they were
// made, and hears when they move; a render that moves nothing says nothing.
TEST_P(KeyedTest, AssistiveTechnologyReadsTheRowsAsDrawnAndHearsWhenTheyMove) {
  make_rows();
  qt_test::AccessibleEvents told;
  rows_.set({{1, {"a"}}, {2, {"b"}}, {3, {"c"}}});
  EXPECT_EQ(qt_test::reading_order(container_), (QStringList{u"1:a"_s, u"2:b"_s, u"3:c"_s}));
  QWidget* parent = parent_of_rows(container_);
  const int first = told.count(parent, QAccessible::ObjectReorder);
  rows_.set({{1, {"a"}}, {2, {"b"}}, {3, {"c"}}});
  EXPECT_EQ(told.count(parent, QAccessible::ObjectReorder), first);

  // A new row on top, the last one moved up, a row gone.
  rows_.set({{4, {"d"}}, {3, {"c"}}, {1, {"a"}}});
  EXPECT_EQ(qt_test::reading_order(container_), (QStringList{u"4:d"_s, u"3:c"_s, u"1:a"_s}));
  EXPECT_EQ(told.count(parent, QAccessible::ObjectReorder), first + 1);
  rows_.set({{1, {"a"}}, {5, {"e"}}, {3, {"c"}}, {4, {"d"}}});
  EXPECT_EQ(qt_test::reading_order(container_),
            (QStringList{u"1:a"_s, u"5:e"_s, u"3:c"_s, u"4:d"_s}));
  EXPECT_EQ(told.count(parent, QAccessible::ObjectReorder), first + 2);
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
  EXPECT_EQ(built_, 3);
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
  EXPECT_EQ(built_, 4);
  EXPECT_NE(rows_.widget(5), middle);
  EXPECT_EQ(texts(container_), (QStringList{u"5:e"_s, u"4:d"_s, u"1:a"_s}));
}

INSTANTIATE_TEST_SUITE_P(Containers, KeyedTest,
                         ::testing::Values(Container::column, Container::flow, Container::sheet));

// A row of a RowSheet: a label whose text may wrap, so its height follows the width.
QWidget* sheet_row(const QString& text) { return kit::list_column(0, {kit::text(text)}); }

TEST(RowSheet, RowsStandOneBelowTheOtherAndARowOnTopMovesNoneOfThem) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* list = new kit::RowSheet(4);
  layout->addWidget(list);
  layout->addStretch();
  window.resize(400, 600);
  qt_test::show(&window);

  std::vector<QWidget*> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(sheet_row(QString::number(i)));
  kit::place_rows(list, rows);
  qt_test::settle();
  const auto top_of = [list](QWidget* row) { return row->mapTo(list, QPoint(0, 0)).y(); };
  const auto stand_in_order = [&] {
    int y = 0;
    for (QWidget* row : rows) {
      EXPECT_TRUE(row->isVisible());
      EXPECT_EQ(top_of(row), y);
      EXPECT_EQ(row->width(), list->width());
      y += row->height() + 4;
    }
    EXPECT_EQ(list->height(), y - 4);
    EXPECT_EQ(list->height(), list->heightForWidth(list->width()));
  };
  stand_in_order();

  // A new row on top, the oldest gone: the rows that stay keep their geometry on the sheet, and
  // the page is settled in the same pass.
  std::vector<QRect> before;
  for (QWidget* row : rows) before.push_back(row->geometry());
  QWidget* fresh = sheet_row(u"new"_s);
  delete rows.back();
  rows.pop_back();
  rows.insert(rows.begin(), fresh);
  kit::place_rows(list, rows);
  kit::settle(&window);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i]->geometry(), before[i - 1]) << i;
  stand_in_order();
  EXPECT_EQ(kit::layout_position(list, fresh), 0);
  EXPECT_EQ(kit::layout_position(list, rows[2]), 2);

  // A row that grows pushes the ones below it down, and the list grows with it.
  const int was = list->height();
  rows[1]->findChild<QLabel*>()->setText(
      QString(u"很长的一段文字,会在这一列的宽度里换行。"_s).repeated(6));
  qt_test::settle();
  EXPECT_GT(list->height(), was);
  stand_in_order();

  // A row deleted elsewhere leaves the list; a narrower window gives every row the new width.
  delete rows[3];
  rows.erase(rows.begin() + 3);
  EXPECT_EQ(list->rows(), rows);
  window.resize(250, 600);
  qt_test::settle();
  stand_in_order();
}

// A divided sheet looks as a column of the same rows with a divider on top of each but the
// first, light and dark, and after a row moved to the top leaves no line where one was.
TEST(RowSheet, DividedRowsLookAsRowsWithDividersAfterEveryMove) {
  QWidget window;
  window.setProperty("zz", u"root"_s);
  window.setAttribute(Qt::WA_StyledBackground, true);
  auto* sides = new QHBoxLayout(&window);
  sides->setSpacing(0);
  sides->setContentsMargins(0, 0, 0, 0);
  auto* list = new kit::RowSheet(0);
  list->divide();
  auto* drawn = new QWidget;
  auto* column = new QVBoxLayout(drawn);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  for (QWidget* side : {static_cast<QWidget*>(list), drawn}) {
    auto* holder = new QVBoxLayout;
    holder->addWidget(side);
    holder->addStretch();
    sides->addLayout(holder, 1);
  }
  const QStringList texts{u"一"_s, u"第二行"_s, u"第三行,长一些"_s, u"四"_s};
  std::vector<QWidget*> rows;
  for (const QString& t : texts) rows.push_back(sheet_row(t));
  kit::place_rows(list, rows);
  qt_test::show(&window, {600, 400});
  // The same rows, the last one on top, as a column with dividers.
  const auto draw_column = [&](const QStringList& order) {
    while (QLayoutItem* item = column->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    for (qsizetype i = 0; i < order.size(); ++i) {
      if (i > 0) column->addWidget(kit::divider());
      column->addWidget(sheet_row(order[i]));
    }
    qt_test::settle();
  };
  const auto shown = [&](QWidget* side) {
    window.update();
    qt_test::settle();
    const QImage all = window.screen()->grabWindow(window.winId()).toImage();
    return all.copy(QRect(side->mapTo(&window, QPoint(0, 0)), side->size()));
  };
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    theme::sync(nullptr, dark ? model::Theme::dark : model::Theme::light, theme::app_accent());
    draw_column(texts);
    ASSERT_EQ(list->size(), drawn->size());
    EXPECT_TRUE(shown(list) == shown(drawn));
  }
  // Moved, only what moved is repainted: a line left behind would show.
  std::rotate(rows.rbegin(), rows.rbegin() + 1, rows.rend());
  kit::place_rows(list, rows);
  kit::settle(&window);
  qt_test::settle();
  const QImage moved = window.screen()
                           ->grabWindow(window.winId())
                           .toImage()
                           .copy(QRect(list->mapTo(&window, QPoint(0, 0)), list->size()));
  draw_column({texts[3], texts[0], texts[1], texts[2]});
  EXPECT_TRUE(moved == shown(drawn));
}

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

  auto* toggle =
      kit::toggle("t", "开关", false, [](bool) { ADD_FAILURE() << "a render ran the handler"; });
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

// A page as the pages build theirs. Card "one": "a0", "go" (a control that starts work), "drop"
// (destructive, right after it) and a panel that comes and goes (a field and its button). Card
// "two": a list of rows, each one record's, with "上移" / "下移" (a move pair), "edit" and
// "del" (destructive), ids by the row's key; then "tail". A last card with "b0".
struct FocusPage {
  struct Edges {
    bool first = false;
    bool last = false;
    friend bool operator==(const Edges&, const Edges&) = default;
  };

  FocusPage() {
    auto* field = new QLineEdit;
    field->setObjectName(u"p-field"_s);
    panel = kit::column(8, {field, kit::button("p-ok", "p-ok")});
    panel->setObjectName(u"panel"_s);
    go = kit::button("go", "go");
    QObject::connect(go, &QPushButton::clicked, go, [this] { ++presses; });
    one =
        kit::card({kit::line(8, {kit::button("a0", "a0"), go,
                                 kit::destructive(kit::button("drop", "drop", kit::Style::ghost))}),
                   panel});
    one->setObjectName(u"one"_s);
    auto* list = kit::column(8);
    list->setObjectName(u"list"_s);
    two = kit::card({list, kit::button("tail", "tail")});
    two->setObjectName(u"two"_s);
    rows.emplace(
        list,
        [](const int& key, const Edges&, std::size_t) {
          const auto id = [key](const char* what) { return kit::indexed(what, key).toStdString(); };
          auto* up = kit::button(id("up"), "上移");
          auto* down = kit::button(id("down"), "下移");
          kit::move_pair(up, down);
          QWidget* row = kit::line(8, {up, down, kit::button(id("edit"), "edit"),
                                       kit::destructive(kit::button(id("del"), "del"))});
          row->setObjectName(kit::indexed("row", key));
          return row;
        },
        [](QWidget* row, const int& key, const Edges& e, std::size_t) {
          kit::set_enabled({{row->findChild<QWidget*>(kit::indexed("up", key)), !e.first},
                            {row->findChild<QWidget*>(kit::indexed("down", key)), !e.last}});
        });
    set_rows({0, 1, 2});
    page = nav::page("page", {one, two, kit::card({kit::button("b0", "b0")})});
    window.setLayout(new QVBoxLayout);
    window.layout()->addWidget(page);
    qt_test::show(&window);
  }
  // Brings the list to these keys, top to bottom, as a render would.
  void set_rows(const std::vector<int>& keys) {
    std::vector<kit::Keyed<int, Edges>::Item> items;
    for (std::size_t i = 0; i < keys.size(); ++i)
      items.push_back({keys[i], Edges{i == 0, i + 1 == keys.size()}});
    rows->set(std::move(items));
    // Keyed brings a row's controls to its edges only when they change: a row made now, too.
    QWidget* list = rows->container();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      kit::set_enabled(
          {{list->findChild<QWidget*>(kit::indexed("up", keys[i])), i != 0},
           {list->findChild<QWidget*>(kit::indexed("down", keys[i])), i + 1 != keys.size()}});
    }
  }
  QWidget* find(const QString& id) const {
    return id == u"one"_s ? one : id == u"two"_s ? two : window.findChild<QWidget*>(id);
  }
  QString focused() const {
    QWidget* w = window.focusWidget();
    return w == nullptr                ? u"(none)"_s
           : w->objectName().isEmpty() ? u"(unnamed)"_s
                                       : w->objectName();
  }

  QWidget window;
  QWidget* page = nullptr;
  QWidget* one = nullptr;
  QWidget* two = nullptr;
  QWidget* panel = nullptr;
  QPushButton* go = nullptr;
  int presses = 0;
  std::optional<kit::Keyed<int, Edges>> rows;
};

// The focus rule, case by case: where the keyboard is after what happens to the control it is on.
// It never lands on a destructive control ("drop", "del-N") nor, while its own row stays, on a
// control of another row.
TEST(FocusRule, WhereTheKeyboardGoesWhenItsControlChanges) {
  using Step = std::function<void(FocusPage&)>;
  const auto off = [](const char* id) {
    return [id](FocusPage& p) { kit::set_enabled(p.find(QString::fromLatin1(id)), false); };
  };
  const auto hide = [](const char* id) {
    return [id](FocusPage& p) { kit::show_if(p.find(QString::fromLatin1(id)), false); };
  };
  const auto rows = [](std::vector<int> keys) {
    return [keys](FocusPage& p) { p.set_rows(keys); };
  };
  struct Case {
    const char* name;
    const char* focus;
    std::vector<Step> steps;
    const char* expected;
  };
  const Case cases[] = {
      {"busy: the control keeps it", "go", {[](FocusPage& p) { kit::set_busy(p.go, true); }}, "go"},
      {"success: still there when the work ends",
       "go",
       {[](FocusPage& p) {
          kit::set_busy(p.go, true);
          kit::set_button(p.go, "go…");
        },
        [](FocusPage& p) {
          kit::set_button(p.go, "go");
          kit::set_busy(p.go, false);
        }},
       "go"},
      {"failure: still there, with the error shown beside it",
       "go",
       {[](FocusPage& p) { kit::set_busy(p.go, true); },
        [](FocusPage& p) {
          kit::set_busy(p.go, false);
          kit::show_if(p.panel, false);
          kit::show_if(p.panel, true);
        }},
       "go"},
      {"turned off: its card, never the destructive control beside it", "go", {off("go")}, "one"},
      {"hidden: its card, not the next control", "p-field", {hide("p-field")}, "one"},
      {"a hidden panel around it: its card", "p-field", {hide("panel")}, "one"},
      {"moved up into the middle: the same control of the moved row",
       "up-2",
       {rows({0, 2, 1})},
       "up-2"},
      {"moved down into the middle and back: the same control",
       "down-0",
       {rows({1, 0, 2}), rows({0, 1, 2})},
       "down-0"},
      {"moved to the top: the row's other move control", "up-1", {rows({1, 0, 2})}, "down-1"},
      {"moved to the bottom: the row's other move control", "down-1", {rows({0, 2, 1})}, "up-1"},
      {"of two rows, the lower moved to the top: its other move control",
       "up-1",
       {rows({0, 1}), rows({1, 0})},
       "down-1"},
      {"a row alone, both moves off: its card", "up-1", {rows({1})}, "two"},
      {"its row removed: the card, not another row's control", "edit-1", {rows({0, 2})}, "two"},
      {"the last row removed: the card", "edit-2", {rows({0, 1})}, "two"},
      {"its row removed, the same control destructive: the card", "del-1", {rows({0, 2})}, "two"},
      {"a control of a row that stays turned off: the card, not another row's",
       "edit-1",
       {off("edit-1")},
       "two"},
      {"every row removed: the card", "edit-0", {rows({})}, "two"},
      {"the focus elsewhere stays there", "b0", {off("go"), rows({2})}, "b0"},
  };
  for (const Case& c : cases) {
    FocusPage p;
    p.find(QString::fromLatin1(c.focus))->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(p.focused(), QString::fromLatin1(c.focus)) << c.name;
    for (const Step& step : c.steps) {
      step(p);
      qt_test::settle();
    }
    EXPECT_EQ(p.focused(), QString::fromLatin1(c.expected)) << c.name;
  }
}

// A busy control stays a Tab stop and keeps the focus, and no press reaches it: mouse, Space,
// Enter or the press action of assistive technology. It reads as busy, and acts again once it is
// set back.
TEST(FocusRule, ABusyControlIgnoresPressesUntilItsWorkEnds) {
  FocusPage p;
  // An object of its own under the button does not pass for the filter that keeps it deaf.
  new QObject(p.go);
  p.go->setFocus(Qt::TabFocusReason);
  kit::set_busy(p.go, true);
  EXPECT_TRUE(p.go->isEnabled());
  EXPECT_TRUE(kit::is_busy(p.go));
  QTest::mouseClick(p.go, Qt::LeftButton);
  QTest::keyClick(p.go, Qt::Key_Space);
  QTest::keyClick(p.go, Qt::Key_Return);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(p.go);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->state().busy);
  ASSERT_NE(a->actionInterface(), nullptr);
  EXPECT_FALSE(
      a->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  qt_test::settle();
  EXPECT_EQ(p.presses, 0);
  EXPECT_EQ(p.focused(), u"go"_s);
  EXPECT_EQ(qt_test::tab_through(p.find(u"a0"_s), 1), QStringList{u"go"_s});

  kit::set_busy(p.go, false);
  EXPECT_FALSE(a->state().busy);
  QTest::keyClick(p.go, Qt::Key_Space);
  EXPECT_EQ(p.presses, 1);
}

// A page that takes the place of the one the keyboard was on gives it to its first control that
// is shown, on and not destructive.
TEST(FocusRule, APageThatReplacesTheFocusedOneStartsAtItsFirstControl) {
  FocusPage p;
  p.find(u"b0"_s)->setFocus(Qt::TabFocusReason);
  kit::set_enabled(p.find(u"a0"_s), false);
  kit::focus_first(p.page);
  EXPECT_EQ(p.focused(), u"go"_s);

  auto* empty = nav::page("empty", {kit::card({kit::destructive(kit::button("x", "x"))})});
  p.window.layout()->addWidget(empty);
  qt_test::settle();
  kit::focus_first(empty);
  EXPECT_EQ(p.window.focusWidget(), empty) << p.focused().toStdString();
}

// The place the keyboard waits on stands in the Tab order where it is drawn: Tab goes on to the
// first control drawn after its start, Shift+Tab to the last one drawn before it, coming round at
// the ends of the window as Tab does. Qt's own chain had the card where it was first made.
TEST(FocusRule, TabGoesOnFromWhereTheKeyboardWaits) {
  using Step = std::function<void(FocusPage&)>;
  const auto rows = [](std::vector<int> keys) -> Step {
    return [keys](FocusPage& p) { p.set_rows(keys); };
  };
  struct Case {
    const char* name;
    const char* focus;
    Step step;
    const char* waits;
    const char* tab;
    const char* back;
  };
  const Case cases[] = {
      {"its row removed: into the rows left, or back to the card above", "edit-1", rows({0, 2}),
       "two", "down-0", "p-ok"},
      {"a row alone: on to its first control that is on", "up-1", rows({1}), "two", "edit-1",
       "p-ok"},
      {"hidden at the top of the window: back round to the last control", "p-field",
       [](FocusPage& p) { kit::show_if(p.find(u"p-field"_s), false); }, "one", "a0", "b0"},
  };
  for (const Case& c : cases)
    for (const bool forward : {true, false}) {
      FocusPage p;
      p.find(QString::fromLatin1(c.focus))->setFocus(Qt::TabFocusReason);
      c.step(p);
      qt_test::settle();
      ASSERT_EQ(p.focused(), QString::fromLatin1(c.waits)) << c.name;
      if (forward)
        QTest::keyClick(p.window.focusWidget(), Qt::Key_Tab);
      else
        QTest::keyClick(p.window.focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
      EXPECT_EQ(p.focused(), QString::fromLatin1(forward ? c.tab : c.back))
          << c.name << (forward ? " (Tab)" : " (Shift+Tab)");
    }
}

// Controls of a card turned off together: the one holding the focus goes last, so the focus
// passes through none of the others on its way.
TEST(FocusRule, ControlsTurnedOffTogetherSendTheFocusStraightToTheCard) {
  FocusPage p;
  p.find(u"a0"_s)->setFocus(Qt::TabFocusReason);
  int visits = 0;
  struct Count : QObject {
    int* n;
    explicit Count(int* n) : n(n) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::FocusIn) ++*n;
      return false;
    }
  } count(&visits);
  p.one->installEventFilter(&count);
  kit::set_enabled({{p.find(u"a0"_s), false}, {p.go, false}, {p.find(u"p-ok"_s), false}});
  EXPECT_EQ(p.focused(), u"one"_s);
  EXPECT_EQ(visits, 1);

  // A move pair turned off together, the focused one named first: its partner, about to go off
  // too, never holds the focus on the way to the card.
  QWidget* up = p.find(u"up-1"_s);
  QWidget* down = p.find(u"down-1"_s);
  up->setFocus(Qt::TabFocusReason);
  int partner_visits = 0;
  Count partner(&partner_visits);
  down->installEventFilter(&partner);
  kit::set_enabled({{up, false}, {down, false}});
  EXPECT_EQ(p.focused(), u"two"_s);
  EXPECT_EQ(partner_visits, 0);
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
