// The prices page and the price form over a real engine, with the price catalog downloaded from a
// fake site on 127.0.0.1.

#include "usage_support.hpp"

#include "catalog/overlay.hpp"
#include "forms/price.hpp"
#include "pages/prices.hpp"
#include "widget_births.hpp"

#include <QPointer>
#include <QPushButton>

namespace zirozuru::testing {
namespace {

namespace qt_test = zirozuru_ui::qt_test;

// The engine of this test executable downloads its price catalog from the fake site.
const bool catalog_pointed = [] {
  zirozuru::adjust_engine_options([](engine::Options& o) { o.catalog_url = catalog_site().base() + "/api.json"; });
  return true;
}();

std::string catalog_doc(int n) {
  std::string models;
  for (int i = 0; i < n; ++i) {
    if (i) models += ',';
    models += fmt::format(R"("zz-catalog-model-{}":{{"cost":{{"input":1.5,"output":3}}}})", i);
  }
  return R"({"openai":{"models":{)" + models + "}}}";
}

model::ModelCfg model_of(const std::string& provider_id, const std::string& name) {
  for (const auto& p : zirozuru::app_engine().config().providers)
    if (p.id == provider_id)
      for (const auto& m : p.models)
        if (m.id == name) return m;
  ADD_FAILURE() << name << " is not configured";
  return {};
}

struct Prices : PageTest {
  Scripted upstream;

  Prices() { EXPECT_TRUE(catalog_pointed); }
  ~Prices() override {
    catalog_site().open();
    // The overlay is process-wide: later tests start from the built-in prices only.
    qt_test::TempDir scratch;
    EXPECT_TRUE(catalog::save_overlay(scratch.path(), {}, 0));
  }

  void open_prices() {
    nav().push(shell::sub::PricesPage{});
    ASSERT_EQ(top_id(), "prices-page");
  }
  void open_form(const std::string& provider_id, const std::string& model) {
    nav().push(shell::sub::PriceForm{provider_id, model});
    ASSERT_EQ(top_id(), "price-form");
  }
  bool shows(const QString& text) const { return label_texts(top()).contains(text); }
};

TEST_F(Prices, WithoutModelsOnlyTheTableCard) {
  add_provider("Empty", upstream, {});
  open_prices();
  EXPECT_TRUE(shows("还没有模型"));
  EXPECT_FALSE(has("price-edit-0"));
  EXPECT_FALSE(has("prices-unpriced"));
  EXPECT_EQ(text_of("prices-overlay"), "还没有联网更新过,用的是内置的");
}

TEST_F(Prices, RowsSayWhereEachPriceComesFrom) {
  const std::string own = add_provider("Own", upstream, {"gpt-4o"}, model::Price{3, 15, 0.3, 3.75});
  const std::string other = add_provider("Relay", upstream, {"gpt-4o", "zz-unpriced-model"});
  ASSERT_FALSE(zirozuru::app_engine().set_model_price(other, "zz-unpriced-model", std::nullopt, 128000, 0));
  open_prices();
  EXPECT_EQ(text_of("price-edit-0"), "修改");
  EXPECT_EQ(text_of("price-line-0"), "输入 $3 · 输出 $15 · 缓存读 $0.3 · 缓存写 $3.75(每百万 token)");
  EXPECT_EQ(text_of("price-edit-1"), "修改");
  EXPECT_EQ(text_of("price-edit-2"), "填价格");
  EXPECT_EQ(text_of("price-line-2"), "没有价格");
  EXPECT_EQ(text_of("price-limits-2"), "上下文 128K");
  EXPECT_EQ(text_of("prices-unpriced"), "有 1 个模型没有价格,它们的请求不会算进费用。点「填价格」补上。");
  const QStringList texts = label_texts(top());
  EXPECT_EQ(texts.count("没有价格"), 2);
  EXPECT_EQ(texts.count("自己填的"), 1);
  EXPECT_EQ(texts.count("价格表"), 2);  // the card's heading and the second row's badge

  click("price-edit-2");
  ASSERT_EQ(top_id(), "price-form");
  auto* form = qobject_cast<forms::price::PriceForm*>(top());
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->state(), engine::extras::PriceState::none);
  (void)own;
}

TEST_F(Prices, RendersInPlaceAndKeepsTheFocus) {
  add_provider("Own", upstream, {"gpt-4o"}, model::Price{3, 15, 0.3, 3.75});
  const std::string other = add_provider("Relay", upstream, {"gpt-4o", "zz-unpriced-model"});
  open_prices();
  window.root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.root.get()));
  // Held weakly: a render that rebuilt the row would delete it.
  const QPointer<QPushButton> edit = find<QPushButton>("price-edit-2");
  ASSERT_TRUE(edit);
  edit->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(edit->hasFocus());

  WidgetBirths births;
  pulse();
  EXPECT_EQ(births.count(), 0);
  ASSERT_TRUE(edit && edit->hasFocus());

  // The missing price filled in: the row and the notice change, nothing is built.
  ASSERT_FALSE(zirozuru::app_engine().set_model_price(other, "zz-unpriced-model", model::Price{1, 2, 0, 0}, 0, 0));
  pulse();
  EXPECT_EQ(births.count(), 0);
  ASSERT_TRUE(edit);
  EXPECT_EQ(find<QPushButton>("price-edit-2"), edit.data());
  EXPECT_EQ(text_of("price-edit-2"), "修改");
  EXPECT_EQ(edit->accessibleName(), "修改");
  EXPECT_FALSE(has("prices-unpriced"));
  EXPECT_TRUE(edit->hasFocus());

  // A model added in front: the rows after it take the next ids, and the focus stays.
  auto providers = zirozuru::app_engine().config().providers;
  model::ModelCfg first;
  first.id = "zz-first-model";
  providers[0].models.insert(providers[0].models.begin(), first);
  ASSERT_TRUE(zirozuru::app_engine().save_provider(providers[0]));
  pulse();
  ASSERT_TRUE(edit);
  EXPECT_EQ(find<QPushButton>("price-edit-3"), edit.data());
  EXPECT_EQ(text_of("price-edit-0"), "填价格");
  EXPECT_EQ(label_texts(top()).count("没有价格"), 2);
  EXPECT_TRUE(edit->hasFocus());
}

TEST_F(Prices, RefreshDownloadsTheCatalog) {
  add_provider("Fake", upstream, {"zz-catalog-model-7"});
  open_prices();
  EXPECT_EQ(text_of("price-edit-0"), "填价格");

  catalog_site().reply(json(200, catalog_doc(60)));
  catalog_site().close();
  click("prices-refresh");
  auto* button = find<QPushButton>("prices-refresh");
  EXPECT_EQ(button->text(), "更新中…");
  EXPECT_FALSE(button->isEnabled());
  catalog_site().open();
  EXPECT_TRUE(wait_toast("价格表已更新,共 60 个模型"));
  pulse();
  EXPECT_EQ(text_of("prices-refresh"), "更新价格表");
  EXPECT_EQ(text_of("price-edit-0"), "修改");
  EXPECT_TRUE(text_of("prices-overlay").startsWith("已更新:60 个模型 · "));

  catalog_site().reply(json(503, "{}"));
  click("prices-refresh");
  EXPECT_TRUE(wait_toast("更新失败:价格表服务返回 HTTP 503"));
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);
  EXPECT_TRUE(find<QPushButton>("prices-refresh")->isEnabled());
}

TEST_F(Prices, FormCompletesATablePrice) {
  const std::string id = add_provider("Fake", upstream, {"GPT-4o"});
  open_form(id, "gpt-4o");
  auto* form = qobject_cast<forms::price::PriceForm*>(top());
  EXPECT_EQ(form->state(), engine::extras::PriceState::catalog);
  EXPECT_FALSE(has("price-reset"));
  EXPECT_EQ(find<QLineEdit>("price-input")->placeholderText(), "价格表:2.5");
  EXPECT_EQ(find<QLineEdit>("price-context")->placeholderText(), "价格表:128K");
  type("price-output", "15");
  click("price-save");
  EXPECT_TRUE(toasted("已保存"));
  EXPECT_NE(top_id(), "price-form");
  EXPECT_EQ(model_of(id, "GPT-4o").price, (model::Price{2.5, 15, 1.25, 2.5}));
}

TEST_F(Prices, FormWithoutATablePriceNeedsInputAndOutput) {
  const std::string id = add_provider("Fake", upstream, {"zz-unpriced-model"});
  open_form(id, "zz-unpriced-model");
  EXPECT_EQ(find<QLineEdit>("price-input")->placeholderText(), "如 3");
  type("price-output", "15");
  click("price-save");
  EXPECT_EQ(text_of("price-error"), "输入价格要填");
  type("price-output", "");
  type("price-input", "3");
  click("price-save");
  EXPECT_EQ(text_of("price-error"), "输出价格要填");
  EXPECT_EQ(top_id(), "price-form");

  struct Case {
    const char* field;
    const char* text;
    const char* error;
  };
  type("price-output", "15");
  for (const Case& c : {Case{"price-input", "-1", "输入价格写不对:写一个不小于 0 的数,如 3 或 0.28"},
                        Case{"price-context", "12x", "上下文窗口写不对:写一个整数,可以带单位,如 200000 或 200k"}}) {
    const QString before = text_of(c.field);
    type(c.field, c.text);
    click("price-save");
    EXPECT_EQ(text_of("price-error"), c.error);
    type(c.field, before);
  }
  EXPECT_FALSE(model_of(id, "zz-unpriced-model").price);

  type("price-context", "1.5m");
  click("price-save");
  EXPECT_TRUE(toasted("已保存"));
  const auto saved = model_of(id, "zz-unpriced-model");
  EXPECT_EQ(saved.price, (model::Price{3, 15, 3, 3}));
  EXPECT_EQ(saved.context, 1'500'000u);
}

TEST_F(Prices, FormReopensOwnLimitsAndResets) {
  const std::string id = add_provider("Fake", upstream, {"zz-unpriced-model"});
  open_form(id, "zz-unpriced-model");
  type("price-input", "0.28");
  type("price-output", "0.42");
  type("price-context", "200k");
  click("price-save");
  ASSERT_TRUE(toasted("已保存"));
  EXPECT_EQ(model_of(id, "zz-unpriced-model").context, 200'000u);
  ASSERT_FALSE(zirozuru::app_engine().set_model_price(id, "zz-unpriced-model", model::Price{0.28, 0.42, 0.28, 0.28}, 131072, 0));

  open_form(id, "ZZ-Unpriced-Model");
  EXPECT_EQ(text_of("price-context"), "131072");
  EXPECT_EQ(text_of("price-input"), "0.28");
  EXPECT_EQ(text_of("price-max-output"), "");
  ASSERT_TRUE(has("price-reset"));
  click("price-reset");
  EXPECT_TRUE(toasted("已改回价格表"));
  const auto reset = model_of(id, "zz-unpriced-model");
  EXPECT_FALSE(reset.price);
  EXPECT_EQ(reset.context, 0u);
}

TEST_F(Prices, LeavingAnEditedFormAsksFirst) {
  const std::string id = add_provider("Fake", upstream, {"zz-unpriced-model"});
  open_form(id, "zz-unpriced-model");
  type("price-input", "3");
  answer(false);
  click("price-cancel");
  EXPECT_EQ(last_confirm_title(), "放弃修改?");
  EXPECT_EQ(top_id(), "price-form");
  answer(true);
  click("back");
  EXPECT_NE(top_id(), "price-form");
}

}  // namespace
}  // namespace zirozuru::testing
