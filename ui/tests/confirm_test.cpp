/*
 * These tests drive the confirmation dialogs of the kit as a user would, with clicks and keys, and
 * check which button answers and whether the action runs. The fixture keeps one shown Root; open()
 * asks a question on it and returns the dialog, and the action passed along counts its runs and
 * notes what it saw. Each test then presses something, waits in closed() until no dialog is left,
 * and compares the count. The last test works without the fixture, on a widget that has no Root.
 */
#include "kit/kit.hpp"
#include "qt_test.hpp"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

using namespace zirozuru_ui;

class Confirm : public ::testing::Test {
 protected:
  Confirm() : root_(kit::column(8, {kit::text("页面")})) { qt_test::show(&root_, {700, 500}); }
  // Rejects what a failed assertion may have left open. The events are settled here, in the body,
  // because the action captures this fixture and root_ is still alive at this point.
  ~Confirm() override {
    for (auto* d : kit::open_confirms(&root_)) d->reject();
    qt_test::settle();
  }

  // Returns the dialog opened last, or null when none is on screen, as happens when an answer was
  // queued beforehand.
  kit::ConfirmDialog* open(kit::Risk risk = kit::Risk::destroys) {
    kit::confirm(&root_, "删除这个服务商?", "它的 Key 和模型会一起删掉。", "删除", risk,
                 [this](QWidget* w) {
                   ++runs_;
                   window_seen_ = w;
                   // The dialog is still on screen while the action runs.
                   open_during_action_ = !kit::open_confirms(&root_).isEmpty();
                 });
    const auto open = kit::open_confirms(&root_);
    return open.isEmpty() ? nullptr : open.back();
  }
  bool closed() {
    return qt_test::wait_for([&] { return kit::open_confirms(&root_).isEmpty(); });
  }

  kit::Root root_;
  // Adds up over every open() within one test, so a test with several dialogs compares
  // differences.
  int runs_ = 0;
  QWidget* window_seen_ = nullptr;
  bool open_during_action_ = false;
};

// A question opens on its confirm button only when confirming loses nothing; one that replaces,
// deletes, resets or discards opens on "取消". Only the one that destroys is drawn in red.
TEST_F(Confirm, ButtonsStylesAndTheButtonItOpensOn) {
  const struct {
    kit::Risk risk;
    const char* ok_style;
    const char* opens_on;
  } cases[] = {{kit::Risk::none, "primary", "dialog-ok"},
               {kit::Risk::replaces, "primary", "dialog-cancel"},
               {kit::Risk::destroys, "danger", "dialog-cancel"}};
  for (const auto& c : cases) {
    auto* d = open(c.risk);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isModal());
    auto* cancel = d->findChild<QPushButton*>(u"dialog-cancel"_s);
    auto* ok = d->findChild<QPushButton*>(u"dialog-ok"_s);
    ASSERT_TRUE(cancel && ok);
    EXPECT_EQ(cancel->text(), u"取消"_s);
    EXPECT_EQ(cancel->property("zz_button").toString(), u"secondary"_s);
    EXPECT_EQ(ok->text(), u"删除"_s);
    EXPECT_EQ(ok->property("zz_button").toString(), QString::fromLatin1(c.ok_style));
    // In a QDialog an auto-default button can take Enter without holding the focus, which would
    // bypass the cautious choice.
    EXPECT_FALSE(ok->autoDefault() || cancel->autoDefault());
    EXPECT_EQ(d->focusWidget(), d->findChild<QPushButton*>(QString::fromLatin1(c.opens_on)))
        << c.opens_on;
    // Cancelling ends each round with no dialog open; otherwise the next question would stack on
    // this one.
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(closed());
  }
  EXPECT_EQ(runs_, 0);
}

// Escape cancels; Enter and Space press the button the keyboard is on, where the question opened
// or where Tab took it.
TEST_F(Confirm, EscapeCancelsEnterAndSpacePressTheButtonTheKeyboardIsOn) {
  auto* d = open();
  ASSERT_NE(d, nullptr);
  QTest::keyClick(d, Qt::Key_Escape);
  EXPECT_TRUE(closed());
  EXPECT_EQ(runs_, 0);

  const struct {
    kit::Risk risk;
    bool tab;  // Tab to the other button first
    Qt::Key key;
    bool runs;
  } cases[] = {
      {kit::Risk::destroys, false, Qt::Key_Return, false},
      {kit::Risk::destroys, false, Qt::Key_Enter, false},
      {kit::Risk::replaces, false, Qt::Key_Space, false},
      {kit::Risk::destroys, true, Qt::Key_Return, true},
      {kit::Risk::replaces, true, Qt::Key_Space, true},
      {kit::Risk::none, false, Qt::Key_Enter, true},
      {kit::Risk::none, true, Qt::Key_Return, false},
  };
  // For example, destroys opens on cancel, so Return alone adds 0 runs, while Tab first moves to
  // the confirm button and adds 1. With none the start is reversed: Tab leads to cancel and adds
  // 0.
  for (const auto& c : cases) {
    const int before = runs_;
    d = open(c.risk);
    ASSERT_NE(d, nullptr);
    if (c.tab) QTest::keyClick(d->focusWidget(), Qt::Key_Tab);
    // focusWidget() is read again because Tab may just have moved the focus.
    QTest::keyClick(d->focusWidget(), c.key);
    EXPECT_TRUE(closed());
    EXPECT_EQ(runs_ - before, c.runs ? 1 : 0)
        << static_cast<int>(c.risk) << " " << c.tab << " " << c.key;
  }
  // Both values come from the latest case that ran the action, since cancelled ones leave them
  // untouched.
  EXPECT_TRUE(open_during_action_);
  EXPECT_EQ(window_seen_, &root_);
}

// The click arrives before any events are processed, while the accepted dialog's button still
// exists, so a second trigger must not repeat the action.
TEST_F(Confirm, EnterThenClickRunsOnce) {
  auto* d = open(kit::Risk::none);
  ASSERT_NE(d, nullptr);
  auto* ok = d->findChild<QPushButton*>(u"dialog-ok"_s);
  QTest::keyClick(d, Qt::Key_Return);
  ok->click();
  EXPECT_TRUE(closed());
  EXPECT_EQ(runs_, 1);
}

// The first dialog has risk none so that Return confirms it once Escape has removed only the
// second. The single run therefore belongs to the first.
TEST_F(Confirm, DialogsStack) {
  auto* first = open(kit::Risk::none);
  auto* second = open();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(kit::open_confirms(&root_).size(), 2);
  EXPECT_EQ(second->parentWidget(), first);
  QTest::keyClick(second, Qt::Key_Escape);
  EXPECT_TRUE(qt_test::wait_for([&] { return kit::open_confirms(&root_).size() == 1; }));
  QTest::keyClick(kit::open_confirms(&root_).back(), Qt::Key_Return);
  EXPECT_TRUE(closed());
  EXPECT_EQ(runs_, 1);
}

// The action replaces the Root's content while the click on the dialog's button is still being
// handled, so the dialog must outlive that change and still close.
TEST_F(Confirm, AnActionThatClosesTheWindowContentIsSafe) {
  kit::confirm(&root_, "放弃修改?", "有改动还没保存,现在离开会丢掉它们。", "放弃修改",
               kit::Risk::destroys, [this](QWidget*) { root_.set_content(kit::text("别的页面")); });
  auto open = kit::open_confirms(&root_);
  ASSERT_EQ(open.size(), 1);
  open.back()->findChild<QPushButton*>(u"dialog-ok"_s)->click();
  EXPECT_TRUE(closed());
}

// Queued answers are used in order, one per question: the first open() takes false and leaves the
// count at 0, the second takes true and makes it 1. Nothing waits in between, so the action has to
// run inside the call.
TEST_F(Confirm, SeamAnswersUnseen) {
  kit::answer_next_confirm(false);
  kit::answer_next_confirm(true);
  open();
  EXPECT_EQ(runs_, 0);
  open();
  EXPECT_EQ(runs_, 1);
  EXPECT_TRUE(kit::open_confirms(&root_).isEmpty());
  const auto seen = kit::last_answered_confirm();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->title, u"删除这个服务商?"_s);
  EXPECT_TRUE(seen->danger);
  EXPECT_EQ(seen->risk, kit::Risk::destroys);
}

TEST(ConfirmWithoutRoot, LogsAndDropsTheAction) {
  qt_test::LogCapture log("zirozuru_ui::kit");
  QWidget bare;
  bool ran = false;
  kit::confirm(&bare, "t", "b", "ok", kit::Risk::none, [&](QWidget*) { ran = true; });
  EXPECT_FALSE(ran);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "error 对话框打不开:窗口里没有对话框层");
}

}  // namespace
