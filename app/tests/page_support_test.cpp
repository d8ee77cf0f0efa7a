/*
 * Tries out the shared page fixture itself: a shown toast reaches the log through the
 * application's event filter, a prepared answer runs a confirmation's action without a dialog, and
 * reset_engine removes a saved provider.
 */
#include "page_support.hpp"
#include "kit/feedback.hpp"

using namespace Qt::StringLiterals;

namespace {

using zirozuru::testing::PageTest;

struct PageSupport : PageTest {};

TEST_F(PageSupport, RecordsToastsAfterTheyFadeAndAnswersConfirmations) {
  zirozuru_ui::kit::toast(window.root.get(), zirozuru_ui::kit::kFailure, QStringLiteral("出错了"));
  zirozuru_ui::qt_test::settle();
  EXPECT_TRUE(toasted(u"出错了"_s));
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);

  bool ran = false;
  answer(true);
  zirozuru_ui::kit::confirm(window.root.get(), QStringLiteral("删除?"), QStringLiteral("正文"),
                            QStringLiteral("删除"), zirozuru_ui::kit::Risk::destroys,
                            [&](QWidget*) { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(last_confirm_title(), u"删除?"_s);
}

TEST_F(PageSupport, EachTestStartsFromAnEmptyEngine) {
  auto e = zirozuru::app_engine();
  model::Provider p;
  p.name = "Left over";
  p.base_url = "https://example.invalid/v1";
  ASSERT_TRUE(e.save_provider(p).ok());
  // The fixture's constructor has already reset the engine, so only this second call can remove
  // the provider saved just above.
  zirozuru::testing::reset_engine();
  EXPECT_TRUE(e.config().providers.empty());
  EXPECT_FALSE(e.settings().gateway_on);
}

}  // namespace
