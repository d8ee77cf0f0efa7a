// The rewrite page on a real engine.

#include "policy_support.hpp"

#include "census.hpp"
#include "kit/controls.hpp"

#include <QTextCursor>

using namespace Qt::StringLiterals;

namespace zirozuru::testing {
namespace {

struct RewritePage : PolicyPageTest {
  // A failed ASSERT in here returns from open() only; the calling test body still goes on.
  void open() {
    nav().push(shell::sub::RewritePage{});
    zirozuru_ui::qt_test::settle();
    ASSERT_EQ(top_id(), u"rewrite-page"_s);
  }
};

TEST_F(RewritePage, ThePromptMustBeWrittenWhileSwitchedOn) {
  open();
  click(u"rewrite-system-on"_s);
  // Three spaces count as no prompt: the save is refused with a notice and the engine's prompt
  // stays off.
  type(u"rewrite-system"_s, u"   "_s);
  click(u"rewrite-save"_s);
  EXPECT_EQ(notices(), QStringList{u"写上要加的系统提示词,或者把它关掉"_s});
  EXPECT_FALSE(zirozuru::app_engine().policies().system.on);

  // With the switch off the same blank text no longer blocks saving, and what is stored equals a
  // default SystemPrompt.
  click(u"rewrite-system-on"_s);
  click(u"rewrite-save"_s);
  EXPECT_TRUE(wait_toast(u"已保存"_s));
  EXPECT_NE(top_id(), u"rewrite-page"_s);
  EXPECT_EQ(zirozuru::app_engine().policies().system, model::SystemPrompt{});
}

TEST_F(RewritePage, SavesPositionAndClampAndKeepsTheMasking) {
  model::Policies before;
  before.mask.secrets = model::MaskMode::mask;
  before.mask.words = {"代号"};
  ASSERT_FALSE(zirozuru::app_engine().set_policies(before));

  open();
  click(u"rewrite-system-on"_s);
  // The outer spaces are there to be trimmed: the stored prompt begins at 回 and ends at 。.
  put(u"rewrite-system"_s, u"  回答请用中文。 "_s);
  click(u"rewrite-position-1"_s);
  click(u"rewrite-clamp"_s);
  click(u"rewrite-save"_s);
  EXPECT_TRUE(wait_toast(u"已保存"_s));

  const model::Policies after = zirozuru::app_engine().policies();
  EXPECT_EQ(after.system, (model::SystemPrompt{true, "回答请用中文。", true}));
  EXPECT_TRUE(after.clamp_output);
  // The masking set beforehand must survive, since saving this page writes to the same Policies
  // object.
  EXPECT_EQ(after.mask, before.mask);

  open();
  EXPECT_EQ(find<zirozuru_ui::kit::Segmented>(u"rewrite-position"_s)->selected(), 1);
  EXPECT_TRUE(find<QAbstractButton>(u"rewrite-clamp"_s)->isChecked());
  EXPECT_TRUE(find<QAbstractButton>(u"rewrite-system-on"_s)->isChecked());
  EXPECT_EQ(text_of(u"rewrite-system"_s), u"回答请用中文。"_s);
}

TEST_F(RewritePage, ASwitchToggledBackLeavesWithoutAQuestion) {
  open();
  click(u"rewrite-clamp"_s);
  answer(false);
  click(u"back"_s);
  EXPECT_EQ(last_confirm_title(), u"放弃修改?"_s);
  EXPECT_EQ(top_id(), u"rewrite-page"_s);

  // The second click puts the clamp back to its stored value, so nothing counts as changed and
  // cancel leaves at once.
  click(u"rewrite-clamp"_s);
  click(u"rewrite-cancel"_s);
  EXPECT_NE(top_id(), u"rewrite-page"_s);
}

TEST_F(RewritePage, APulseLeavesTheNoticeTheFieldAndItsSelection) {
  open();
  click(u"rewrite-system-on"_s);
  // Saving with the prompt still empty raises the notice that has to outlast both the edit below
  // and the pulses.
  click(u"rewrite-save"_s);
  ASSERT_EQ(notices(), QStringList{u"写上要加的系统提示词,或者把它关掉"_s});
  put(u"rewrite-system"_s, u"回答请用中文。"_s);
  auto* field = find<QPlainTextEdit>(u"rewrite-system"_s);
  field->setFocus();
  QTextCursor cursor = field->textCursor();
  // The first call sets the anchor at 2 and the second moves only the cursor to 4, selecting
  // characters 2 and 3, 请用.
  cursor.setPosition(2);
  cursor.setPosition(4, QTextCursor::KeepAnchor);
  field->setTextCursor(cursor);
  ASSERT_TRUE(field->hasFocus());

  pulse();
  // Counting starts after one pulse, so only widgets created or destroyed by the second one fail
  // the test.
  Census census;
  pulse();
  EXPECT_EQ(census.created(), 0);
  EXPECT_EQ(census.destroyed(), 0);
  EXPECT_TRUE(field->hasFocus()) << QApplication::focusWidget();
  EXPECT_EQ(field->textCursor().selectedText(), QString(u"请用"_s));
  EXPECT_EQ(notices(), QStringList{u"写上要加的系统提示词,或者把它关掉"_s});
}

}  // namespace
}  // namespace zirozuru::testing
