// The rewrite page on a real engine.

#include "policy_support.hpp"

#include "census.hpp"
#include "kit/controls.hpp"

#include <QTextCursor>

namespace zirozuru::testing {
namespace {

struct RewritePage : PolicyPageTest {
  void open() {
    nav().push(shell::sub::RewritePage{});
    zirozuru_ui::qt_test::settle();
    ASSERT_EQ(top_id(), "rewrite-page");
  }
};

TEST_F(RewritePage, ThePromptMustBeWrittenWhileSwitchedOn) {
  open();
  click("rewrite-system-on");
  type("rewrite-system", "   ");
  click("rewrite-save");
  EXPECT_EQ(notices(), QStringList{"写上要加的系统提示词,或者把它关掉"});
  EXPECT_FALSE(zirozuru::app_engine().policies().system.on);

  click("rewrite-system-on");
  click("rewrite-save");
  EXPECT_TRUE(toasted("已保存"));
  EXPECT_NE(top_id(), "rewrite-page");
  EXPECT_EQ(zirozuru::app_engine().policies().system, model::SystemPrompt{});
}

TEST_F(RewritePage, SavesPositionAndClampAndKeepsTheMasking) {
  model::Policies before;
  before.mask.secrets = model::MaskMode::mask;
  before.mask.words = {"代号"};
  ASSERT_FALSE(zirozuru::app_engine().set_policies(before));

  open();
  click("rewrite-system-on");
  put("rewrite-system", "  回答请用中文。 ");
  click("rewrite-position-1");
  click("rewrite-clamp");
  click("rewrite-save");
  EXPECT_TRUE(toasted("已保存"));

  const model::Policies after = zirozuru::app_engine().policies();
  EXPECT_EQ(after.system, (model::SystemPrompt{true, "回答请用中文。", true}));
  EXPECT_TRUE(after.clamp_output);
  EXPECT_EQ(after.mask, before.mask);

  open();
  EXPECT_EQ(find<zirozuru_ui::kit::Segmented>("rewrite-position")->selected(), 1);
  EXPECT_TRUE(find<QAbstractButton>("rewrite-clamp")->isChecked());
  EXPECT_TRUE(find<QAbstractButton>("rewrite-system-on")->isChecked());
  EXPECT_EQ(text_of("rewrite-system"), "回答请用中文。");
}

TEST_F(RewritePage, ASwitchToggledBackLeavesWithoutAQuestion) {
  open();
  click("rewrite-clamp");
  answer(false);
  click("back");
  EXPECT_EQ(last_confirm_title(), "放弃修改?");
  EXPECT_EQ(top_id(), "rewrite-page");

  click("rewrite-clamp");
  click("rewrite-cancel");
  EXPECT_NE(top_id(), "rewrite-page");
}

TEST_F(RewritePage, APulseLeavesTheNoticeTheFieldAndItsSelection) {
  open();
  click("rewrite-system-on");
  click("rewrite-save");
  ASSERT_EQ(notices(), QStringList{"写上要加的系统提示词,或者把它关掉"});
  put("rewrite-system", "回答请用中文。");
  auto* field = find<QPlainTextEdit>("rewrite-system");
  field->setFocus();
  QTextCursor cursor = field->textCursor();
  cursor.setPosition(2);
  cursor.setPosition(4, QTextCursor::KeepAnchor);
  field->setTextCursor(cursor);
  ASSERT_TRUE(field->hasFocus());

  pulse();
  Census census;
  pulse();
  EXPECT_EQ(census.created(), 0);
  EXPECT_EQ(census.destroyed(), 0);
  EXPECT_TRUE(field->hasFocus()) << QApplication::focusWidget();
  EXPECT_EQ(field->textCursor().selectedText(), QString("请用"));
  EXPECT_EQ(notices(), QStringList{"写上要加的系统提示词,或者把它关掉"});
}

}  // namespace
}  // namespace zirozuru::testing
