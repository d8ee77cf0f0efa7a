/*
 * Exercises how engine replies reach the UI, and how form fields are built, filled and read back.
 * A reply test makes a reply and pending pair, hands the pending half to notify_result or
 * await_reply on the test's thread, then answers or drops the other half, usually from a joined
 * thread. The outcome arrives later on the UI thread, so the tests wait for it or settle before
 * they judge. The form tests use plain widgets and check both the values read and the state of the
 * Qt widgets underneath.
 */
#include "form/form.hpp"
#include "kit/kit.hpp"
#include "link/reply.hpp"
#include "qt_test.hpp"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <thread>

using namespace Qt::StringLiterals;

namespace {

using namespace zirozuru_ui;

// Reduces each toast to its kind and text, in the order the root lists them, so that one
// comparison covers number, order and content.
QList<std::pair<int, QString>> toasts(kit::Root& root) {
  QList<std::pair<int, QString>> out;
  for (auto* t : root.toasts())
    out.push_back({t->property("kind").toInt(), t->property("text").toString()});
  return out;
}

class Replies : public ::testing::Test {
 protected:
  Replies() : root_(kit::text("页面")) { qt_test::show(&root_, {600, 400}); }
  kit::Root root_;
};

TEST_F(Replies, NotifyResultShowsSuccessFailureAndDropped) {
  auto [ok_reply, ok] = engine::make_pending<void>();
  auto [bad_reply, bad] = engine::make_pending<void>();
  auto [gone_reply, gone] = engine::make_pending<int>();
  link::notify_result(&root_, std::move(ok), "已退出这台设备");
  link::notify_result(&root_, std::move(bad), "x");
  link::notify_result(&root_, std::move(gone), "x");
  // Answered on engine threads, in this order.
  std::thread([r = std::move(ok_reply)]() mutable { r.send({}); }).join();
  std::thread([r = std::move(bad_reply)]() mutable { r.send(common::err("网络不通")); }).join();
  // Never sends: the reply is destroyed with the closure, which the pending side must report as a
  // failure.
  std::thread([r = std::move(gone_reply)]() mutable { (void)r; }).join();
  EXPECT_TRUE(qt_test::wait_for([&] { return root_.toasts().size() == 3; }));
  // Kind 2 carries the text given to notify_result; kind 4 carries the error's own message, so
  // neither "x" appears.
  const QList<std::pair<int, QString>> want{
      {2, u"已退出这台设备"_s}, {4, u"网络不通"_s}, {4, u"引擎已经停止"_s}};
  EXPECT_EQ(toasts(root_), want);
}

TEST_F(Replies, NothingForAClosedWindow) {
  qt_test::LogCapture log("zirozuru_ui");
  auto* window = new kit::Root(kit::text("子窗口"));
  auto [reply, pending] = engine::make_pending<void>();
  link::notify_result(window, std::move(pending), "好了");
  // Deleted between the call and the answer, so the reply finds its window gone.
  delete window;
  reply.send({});
  // Gives the queued step its chance to run; without this the log would be empty whatever that
  // step did.
  qt_test::settle();
  EXPECT_TRUE(log.lines().empty());  // dropped silently: no toast attempt, no warning
}

TEST_F(Replies, AwaitReplyRunsForALiveViewOnly) {
  auto* live = kit::text("活的");
  auto* dead = kit::text("要关的");
  root_.set_content(kit::column(4, {live, dead}));
  std::vector<std::string> seen;
  // Records the view's text and the value or error message as one string, such as "活的:gpt-4o". It
  // refers to locals, so the replies must be finished before the test returns.
  auto handler = [&](kit::Label* view, common::Result<std::string> r, QWidget* window) {
    EXPECT_EQ(window, &root_);
    seen.push_back(view->text().toStdString() + ":" + (r ? *r : r.message()));
  };
  auto [a_reply, a] = engine::make_pending<std::string>();
  auto [b_reply, b] = engine::make_pending<std::string>();
  auto [c_reply, c] = engine::make_pending<std::string>();
  link::await_reply(live, &root_, std::move(a), handler);
  link::await_reply(dead, &root_, std::move(b), handler);
  link::await_reply(live, &root_, std::move(c), handler);
  delete dead;
  std::thread([&] {
    a_reply.send(std::string("gpt-4o"));
    b_reply.send(std::string("不该看到"));
    { auto closed = std::move(c_reply); }  // dropped unanswered
  }).join();
  EXPECT_TRUE(qt_test::wait_for([&] { return seen.size() == 2; }));
  // Two entries are already there; this leaves time for a wrong third one, from the deleted label,
  // to show up.
  qt_test::settle();
  EXPECT_EQ(seen, (std::vector<std::string>{"活的:gpt-4o", "活的:引擎已经停止"}));
}

// The screenshot tool waits for none on their way: a reply counts from the call until its step on
// the UI thread has run, whether it was shown, dropped for a closed view or never answered.
TEST_F(Replies, RepliesCountUntilTheirStepHasRun) {
  // The count is not tied to a window, so the checks are relative to what it was at the start.
  const int before = link::replies_on_their_way();
  auto* closing = new kit::Root(kit::text("子窗口"));
  bool shown = false;
  auto [a_reply, a] = engine::make_pending<int>();
  auto [b_reply, b] = engine::make_pending<void>();
  auto [c_reply, c] = engine::make_pending<void>();
  link::await_reply(&root_, &root_, std::move(a), [&](kit::Root*, common::Result<int>, QWidget*) {
    // Still counted while the step runs: what it starts is not yet on its way.
    EXPECT_EQ(link::replies_on_their_way(), before + 1);
    shown = true;
  });
  link::notify_result(closing, std::move(b), "好了");
  link::notify_result(&root_, std::move(c), "好了");
  EXPECT_EQ(link::replies_on_their_way(), before + 3);
  delete closing;
  std::thread([&] {
    b_reply.send({});
    { auto dropped = std::move(c_reply); }
  }).join();
  // Of the three, b has lost its window and c was dropped unanswered; both still leave the count,
  // and only a remains.
  EXPECT_TRUE(qt_test::wait_for([&] { return link::replies_on_their_way() == before + 1; }));
  EXPECT_FALSE(shown);
  std::thread([&] { a_reply.send(7); }).join();
  EXPECT_TRUE(qt_test::wait_for([&] { return link::replies_on_their_way() == before; }));
  EXPECT_TRUE(shown);
}

TEST(Form, ValueLinesAndChosen) {
  QWidget owner;
  auto f = form::text_field(&owner, "key-name", "名称(方便认出是谁在用)", "如「家里的笔记本」",
                            form::Plain{});
  ASSERT_NE(f.line, nullptr);
  EXPECT_EQ(f.line->objectName(), u"key-name"_s);
  EXPECT_EQ(f.line->placeholderText(), u"如「家里的笔记本」"_s);
  EXPECT_EQ(f.line->accessibleName(), u"名称(方便认出是谁在用)"_s);
  f.set_text("  abc \n");
  EXPECT_EQ(form::value(f), "abc");
  // An ideographic space in front and a no-break space behind are trimmed as well, not just ASCII
  // blanks.
  f.set_text("\u3000名字\u00A0");
  EXPECT_EQ(form::value(f), "名字");

  // The line ends up inside this widget and is deleted with it, so f.line must not be used once
  // shown is gone.
  std::unique_ptr<QWidget> shown(f.show());
  const auto labels = shown->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->text(), u"名称(方便认出是谁在用)"_s);
  EXPECT_EQ(labels[0]->property("zz").toString(), u"hint"_s);  // 12 px, muted
  EXPECT_EQ(f.line->parentWidget(), shown.get());

  auto multi = form::text_field(&owner, "key-models", "模型", "", form::Lines{3});
  ASSERT_NE(multi.lines, nullptr);
  EXPECT_EQ(multi.line, nullptr);
  // The empty line is skipped, " b " is trimmed and the carriage return leaves no trace, giving a,
  // b, c.
  multi.set_text("a\n\n b \nc\r");
  EXPECT_EQ(form::lines(multi.lines->toPlainText().toStdString()),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(form::lines("").empty());
  EXPECT_TRUE(form::lines(" \n\t\n").empty());
  // Duplicates are kept, in order.
  EXPECT_EQ(form::lines("x\nx"), (std::vector<std::string>{"x", "x"}));

  auto number = form::text_field(&owner, "me-port", "端口", "18800", form::Number{});
  EXPECT_TRUE(number.line->inputMethodHints() & Qt::ImhFormattedNumbersOnly);

  std::unique_ptr<QComboBox> none(
      form::select("period", {{"day", "每天"}, {"month", "每月"}}, std::nullopt));
  // With no initial choice nothing is selected; after index 1 is set, the result is the key
  // "month", not the label shown.
  EXPECT_EQ(form::chosen(none.get()), std::nullopt);
  none->setCurrentIndex(1);
  EXPECT_EQ(form::chosen(none.get()), "month");
  // Index 0 of an empty list selects nothing, so this too reads as no choice.
  std::unique_ptr<QComboBox> empty(form::select("period", {}, 0));
  EXPECT_EQ(form::chosen(empty.get()), std::nullopt);
  std::unique_ptr<QWidget> labelled(
      form::labelled_select("策略", form::select("route-strategy", {{"a", "A"}}, 0)));
  EXPECT_EQ(labelled->findChild<QComboBox*>(u"route-strategy"_s)->accessibleName(), u"策略"_s);
}

TEST(Form, AFilledValueReadsFromItsStartUnlessTheUserIsTypingInIt) {
  QWidget window;
  auto f = form::text_field(&window, "route-name", "名称", "", form::Plain{});
  std::unique_ptr<QWidget> shown(f.show());
  // Done before the window is shown, since Qt leaves a child added to a visible window hidden. The
  // unique_ptr is destroyed before the window and takes the widget off its list of children, so it
  // is deleted once.
  shown->setParent(&window);
  auto* other = new QLineEdit(&window);
  qt_test::show(&window, {200, 120});
  const std::string long_name(120, 'x');

  // Keeps the focus out of the field. QLineEdit itself leaves the cursor at the end after setText,
  // so position 0 comes from set_text.
  other->setFocus();
  f.set_text(long_name);
  EXPECT_EQ(f.line->cursorPosition(), 0);

  f.line->setFocus();
  // Focus can arrive late, and without it the last check would test the unfocused case again.
  ASSERT_TRUE(qt_test::wait_for([&] { return f.line->hasFocus(); }));
  f.line->end(false);
  f.set_text(long_name + "y");
  // With the focus in the field the cursor stays at the end: 120 characters plus the "y" make 121.
  EXPECT_EQ(f.line->cursorPosition(), static_cast<int>(long_name.size()) + 1);
}

}  // namespace
