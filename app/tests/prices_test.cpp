// The prices page and the price form over a real engine, with the price catalog downloaded from a
// fake site on 127.0.0.1.

#include "usage_support.hpp"

#include "catalog/overlay.hpp"
#include "forms/price.hpp"
#include "kit/controls.hpp"
#include "kit/focus.hpp"
#include "pages/prices.hpp"
#include "shots.hpp"
#include "widget_births.hpp"

#include <QPointer>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace zirozuru::testing {
namespace {

namespace qt_test = zirozuru_ui::qt_test;

// The engine of this test executable downloads its price catalog from the fake site.
const bool catalog_pointed = [] {
  // Runs while the program's globals are initialised, before gtest starts a test, so the
  // adjustment is registered before a test body uses the engine.
  zirozuru::adjust_engine_options(
      [](engine::Options& o) { o.catalog_url = catalog_site().base() + "/api.json"; });
  return true;
}();

// A catalog in which one provider, openai, has n models, zz-catalog-model-0 to n-1, each with an
// input price of 1.5 and an output price of 3. Doubled braces are fmt's escape for a single one;
// the last line is joined without fmt and needs none.
std::string catalog_doc(int n) {
  std::string models;
  for (int i = 0; i < n; ++i) {
    if (i) models += ',';
    models += fmt::format(R"("zz-catalog-model-{}":{{"cost":{{"input":1.5,"output":3}}}})", i);
  }
  return R"({"openai":{"models":{)" + models + "}}}";
}

// The configured model whose id matches exactly, letter case included. When there is none the test
// is marked failed and an empty model returned, so the caller's checks still run.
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
    // A test that stops between close() and open() would otherwise leave the site closed for the
    // next one.
    catalog_site().open();
    // The overlay is process-wide: later tests start from the built-in prices only.
    qt_test::TempDir scratch;
    EXPECT_TRUE(catalog::save_overlay(scratch.path(), {}, 0));
  }

  // A failed ASSERT in this helper and the next leaves only the helper; the test body goes on.
  void open_prices() {
    nav().push(shell::sub::PricesPage{});
    ASSERT_EQ(top_id(), u"prices-page"_s);
  }
  void open_form(const std::string& provider_id, const std::string& model) {
    nav().push(shell::sub::PriceForm{provider_id, model});
    ASSERT_EQ(top_id(), u"price-form"_s);
  }
  // Hides PageTest::shows here and compares with the whole text of a label, not a part of it.
  bool shows(const QString& text) const { return label_texts(top()).contains(text); }
};

TEST_F(Prices, WithoutModelsOnlyTheTableCard) {
  add_provider("Empty", upstream, {});
  open_prices();
  EXPECT_TRUE(shows(u"还没有模型"_s));
  EXPECT_FALSE(has(u"price-edit-0"_s));
  EXPECT_FALSE(has(u"prices-unpriced"_s));
  EXPECT_EQ(text_of(u"prices-overlay"_s), u"还没有联网更新过,用的是内置的"_s);
}

TEST_F(Prices, RowsSayWhereEachPriceComesFrom) {
  const std::string own = add_provider("Own", upstream, {"gpt-4o"}, model::Price{3, 15, 0.3, 3.75});
  const std::string other = add_provider("Relay", upstream, {"gpt-4o", "zz-unpriced-model"});
  // Stores a context limit without a price; the last 0 leaves the output limit unset. The call
  // returns an error, which is false when it worked.
  ASSERT_FALSE(
      zirozuru::app_engine().set_model_price(other, "zz-unpriced-model", std::nullopt, 128000, 0));
  open_prices();
  EXPECT_EQ(text_of(u"price-edit-0"_s), u"修改"_s);
  EXPECT_EQ(text_of(u"price-line-0"_s),
            u"输入 $3 · 输出 $15 · 缓存读 $0.3 · 缓存写 $3.75(每百万 token)"_s);
  // Relay set no price of its own for gpt-4o, but the built-in table has one, so the button offers
  // a change and not a first price.
  EXPECT_EQ(text_of(u"price-edit-1"_s), u"修改"_s);
  EXPECT_EQ(text_of(u"price-edit-2"_s), u"填价格"_s);
  EXPECT_EQ(text_of(u"price-line-2"_s), u"没有价格"_s);
  EXPECT_EQ(text_of(u"price-limits-2"_s), u"上下文 128K"_s);
  EXPECT_EQ(text_of(u"prices-unpriced"_s),
            u"有 1 个模型没有价格,它们的请求不会算进费用。点「填价格」补上。"_s);
  const QStringList texts = label_texts(top());
  EXPECT_EQ(texts.count(u"没有价格"_s), 2);
  EXPECT_EQ(texts.count(u"自己填的"_s), 1);
  EXPECT_EQ(texts.count(u"价格表"_s), 2);  // the card's heading and the second row's badge

  click(u"price-edit-2"_s);
  ASSERT_EQ(top_id(), u"price-form"_s);
  auto* form = qobject_cast<forms::price::PriceForm*>(top());
  ASSERT_NE(form, nullptr);
  // The stored context limit does not count as a price, so the state is still none.
  EXPECT_EQ(form->state(), engine::extras::PriceState::none);
  (void)own;
}

// A provider named as long as the engine keeps it and models named with 128 characters, without
// a space: in every window down to the narrowest, every row keeps its button whole beside its
// model, and nothing is cut without "…".
TEST_F(Prices, LongNamesNeverSqueezeTheButtons) {
  add_provider(long_latin_name("Acme"), upstream,
               {long_latin_name("gpt4o"), "gpt-4o", long_latin_name("unpriced")});
  add_provider(long_chinese_name(), upstream, {"gpt-4o-mini"});
  open_prices();
  for (const int width : kWidths) {
    SCOPED_TRACE(width);
    window.resize(width);
    EXPECT_EQ(zirozuru_ui::shots::overflows(window.root.get()), std::vector<std::string>{});
    // Three models of the first provider and one of the second make four rows, numbered across
    // both providers.
    for (int i = 0; i < 4; ++i) {
      auto* edit = find<QPushButton>(zirozuru_ui::kit::indexed("price-edit", i));
      ASSERT_NE(edit, nullptr) << i;
      // Narrower than its size hint, the button would have been squeezed by the layout.
      EXPECT_GE(edit->width(), edit->sizeHint().width()) << i;
      // The button's right edge in window coordinates: one 80 wide that starts at 700 ends at 780
      // and would stick out of a window 760 wide.
      EXPECT_LE(edit->mapTo(window.root.get(), QPoint(edit->width(), 0)).x(), width) << i;
    }
  }
}

// The form of a long-named model of a long-named provider: its name and "服务商:" line wrap inside
// the card, in every window down to the narrowest.
TEST_F(Prices, LongNamesWrapInsideTheForm) {
  const std::string latin = add_provider(long_latin_name("Acme"), upstream, {"gpt-4o"});
  const std::string chinese = add_provider(long_chinese_name(), upstream, {"gpt-4o-mini"});
  for (const auto& [provider, model] : {std::pair{latin, long_latin_name("gpt4o")},
                                        std::pair{chinese, std::string("gpt-4o-mini")}}) {
    open_form(provider, model);
    for (const int width : kWidths) {
      SCOPED_TRACE(model + " " + std::to_string(width));
      window.resize(width);
      EXPECT_EQ(zirozuru_ui::shots::overflows(window.root.get()), std::vector<std::string>{});
    }
    // Without this the second form would be pushed on top of the first.
    nav().back();
  }
}

// The same models under two providers: each row's button says whose model it prices.
TEST_F(Prices, EachButtonSaysWhoseModelItPrices) {
  add_provider("甲中转", upstream, {"zz-unpriced-model", "gpt-4o"});
  add_provider("乙中转", upstream, {"zz-unpriced-model", "gpt-4o"});
  open_prices();
  QStringList names;
  for (int i = 0; i < 4; ++i) names << accessible_name(zirozuru_ui::kit::indexed("price-edit", i));
  // Sorted, since the order of the rows is not what is tested here. By character code 修 comes
  // before 填 and 乙 before 甲, which gives the order of the expected list.
  names.sort();
  EXPECT_EQ(names, (QStringList{u"修改 gpt-4o(乙中转)"_s, u"修改 gpt-4o(甲中转)"_s,
                                u"填价格 zz-unpriced-model(乙中转)"_s,
                                u"填价格 zz-unpriced-model(甲中转)"_s}));
  // Covers every visible control of the page that Tab can reach, not just the four price buttons.
  EXPECT_EQ(repeated_names(), QStringList{});
}

TEST_F(Prices, RendersInPlaceAndKeepsTheFocus) {
  add_provider("Own", upstream, {"gpt-4o"}, model::Price{3, 15, 0.3, 3.75});
  const std::string other = add_provider("Relay", upstream, {"gpt-4o", "zz-unpriced-model"});
  open_prices();
  // hasFocus() is true only in an active window, so the focus checks below depend on this.
  window.root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.root.get()));
  // Held weakly: a render that rebuilt the row would delete it.
  const QPointer<QPushButton> edit = find<QPushButton>(u"price-edit-2"_s);
  ASSERT_TRUE(edit);
  edit->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(edit->hasFocus());

  // Created once the page is built, so the count covers only widgets made by the renders that
  // follow.
  WidgetBirths births;
  // Nothing has changed in the engine, so this render must create no widget and leave the focus
  // alone.
  pulse();
  EXPECT_EQ(births.count(), 0);
  ASSERT_TRUE(edit && edit->hasFocus());
  EXPECT_EQ(edit->accessibleName(), u"填价格 zz-unpriced-model(Relay)"_s);

  // The missing price filled in: the row and the notice change, nothing is built.
  ASSERT_FALSE(zirozuru::app_engine().set_model_price(other, "zz-unpriced-model",
                                                      model::Price{1, 2, 0, 0}, 0, 0));
  pulse();
  EXPECT_EQ(births.count(), 0);
  ASSERT_TRUE(edit);
  // The id still leads to the same widget, so the row was updated and not replaced.
  EXPECT_EQ(find<QPushButton>(u"price-edit-2"_s), edit.data());
  EXPECT_EQ(text_of(u"price-edit-2"_s), u"修改"_s);
  // Every row has one: it says which model of which provider it prices.
  EXPECT_EQ(edit->accessibleName(), u"修改 zz-unpriced-model(Relay)"_s);
  EXPECT_FALSE(has(u"prices-unpriced"_s));
  EXPECT_TRUE(edit->hasFocus());

  // A model added in front: the rows after it take the next ids, and the focus stays.
  auto providers = zirozuru::app_engine().config().providers;
  model::ModelCfg first;
  first.id = "zz-first-model";
  // Edits a copy of the configuration, which takes effect when the provider is saved. The first
  // provider now fills rows 0 and 1, so Relay's second model moves from row 2 to row 3.
  providers[0].models.insert(providers[0].models.begin(), first);
  ASSERT_TRUE(zirozuru::app_engine().save_provider(providers[0]));
  pulse();
  ASSERT_TRUE(edit);
  EXPECT_EQ(find<QPushButton>(u"price-edit-3"_s), edit.data());
  EXPECT_EQ(text_of(u"price-edit-0"_s), u"填价格"_s);
  // An unpriced row shows this text twice. Relay's model was priced above, so both belong to the
  // new row.
  EXPECT_EQ(label_texts(top()).count(u"没有价格"_s), 2);
  EXPECT_TRUE(edit->hasFocus());
}

TEST_F(Prices, RefreshDownloadsTheCatalog) {
  add_provider("Fake", upstream, {"zz-catalog-model-7"});
  open_prices();
  EXPECT_EQ(text_of(u"price-edit-0"_s), u"填价格"_s);

  catalog_site().reply(json(200, catalog_doc(60)));
  // Holds the reply back, so the button can be seen busy before the download ends; open() below
  // lets it through.
  catalog_site().close();
  click(u"prices-refresh"_s);
  auto* button = find<QPushButton>(u"prices-refresh"_s);
  EXPECT_EQ(button->text(), u"更新中…"_s);
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(button));
  catalog_site().open();
  EXPECT_TRUE(wait_toast(u"价格表已更新,共 60 个模型"_s));
  // Renders the page with the new catalog. It holds models 0 to 59, so zz-catalog-model-7 now has
  // a price and its button changes from filling in to changing.
  pulse();
  EXPECT_EQ(text_of(u"prices-refresh"_s), u"更新价格表"_s);
  EXPECT_EQ(text_of(u"price-edit-0"_s), u"修改"_s);
  EXPECT_TRUE(text_of(u"prices-overlay"_s).startsWith(u"已更新:60 个模型 · "_s));

  catalog_site().reply(json(503, "{}"));
  // After a failed download the button must come back enabled and no longer busy, so the user can
  // try again.
  click(u"prices-refresh"_s);
  EXPECT_TRUE(wait_toast(u"更新失败:价格表服务返回 HTTP 503"_s));
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);
  EXPECT_TRUE(find<QPushButton>(u"prices-refresh"_s)->isEnabled());
  EXPECT_FALSE(zirozuru_ui::kit::is_busy(find(u"prices-refresh"_s)));
}

TEST_F(Prices, FormCompletesATablePrice) {
  const std::string id = add_provider("Fake", upstream, {"GPT-4o"});
  // The model is configured as "GPT-4o": the form finds it whatever the letter case, and saving
  // keeps the configured spelling.
  open_form(id, "gpt-4o");
  auto* form = qobject_cast<forms::price::PriceForm*>(top());
  EXPECT_EQ(form->state(), engine::extras::PriceState::catalog);
  EXPECT_FALSE(has(u"price-reset"_s));
  EXPECT_EQ(find<QLineEdit>(u"price-input"_s)->placeholderText(), u"价格表:2.5"_s);
  EXPECT_EQ(find<QLineEdit>(u"price-context"_s)->placeholderText(), u"价格表:128K"_s);
  type(u"price-output"_s, u"15"_s);
  click(u"price-save"_s);
  EXPECT_TRUE(wait_toast(u"已保存"_s));
  EXPECT_NE(top_id(), u"price-form"_s);
  // Only the output price was typed. The order is input, output, cache read, cache write, and the
  // fields left empty are completed: input 2.5 from the table, cache read 1.25 and cache write
  // 2.5.
  EXPECT_EQ(model_of(id, "GPT-4o").price, (model::Price{2.5, 15, 1.25, 2.5}));
}

TEST_F(Prices, FormWithoutATablePriceNeedsInputAndOutput) {
  const std::string id = add_provider("Fake", upstream, {"zz-unpriced-model"});
  open_form(id, "zz-unpriced-model");
  EXPECT_EQ(find<QLineEdit>(u"price-input"_s)->placeholderText(), u"如 3"_s);
  // Input is checked first, so with only the output filled in the message is about the input. The
  // next round swaps the two to reach the message about the output.
  type(u"price-output"_s, u"15"_s);
  click(u"price-save"_s);
  EXPECT_EQ(text_of(u"price-error"_s), u"输入价格要填"_s);
  type(u"price-output"_s, u""_s);
  type(u"price-input"_s, u"3"_s);
  click(u"price-save"_s);
  EXPECT_EQ(text_of(u"price-error"_s), u"输出价格要填"_s);
  EXPECT_EQ(top_id(), u"price-form"_s);

  struct Case {
    QString field;
    QString text;
    QString error;
  };
  // Makes both required prices valid again, so that each case below has one wrong field.
  type(u"price-output"_s, u"15"_s);
  for (const Case& c :
       {Case{u"price-input"_s, u"-1"_s, u"输入价格写不对:写一个不小于 0 的数,如 3 或 0.28"_s},
        Case{u"price-context"_s, u"12x"_s,
             u"上下文窗口写不对:写一个整数,可以带单位,如 200000 或 200k"_s}}) {
    const QString before = text_of(c.field);
    type(c.field, c.text);
    click(u"price-save"_s);
    EXPECT_EQ(text_of(u"price-error"_s), c.error);
    // Puts the good text back, or the next case would meet this error as well as its own.
    type(c.field, before);
  }
  // None of the refused saves above may have stored anything.
  EXPECT_FALSE(model_of(id, "zz-unpriced-model").price);

  type(u"price-context"_s, u"1.5m"_s);
  click(u"price-save"_s);
  EXPECT_TRUE(wait_toast(u"已保存"_s));
  const auto saved = model_of(id, "zz-unpriced-model");
  // Without a table price, empty cache prices take the input price: input 3 gives 3 for both
  // reading and writing.
  EXPECT_EQ(saved.price, (model::Price{3, 15, 3, 3}));
  // Units are decimal: 1.5m is 1,500,000, and 200k in the next test is 200,000, not 204,800.
  EXPECT_EQ(saved.context, 1'500'000u);
}

TEST_F(Prices, FormReopensOwnLimitsAndResets) {
  const std::string id = add_provider("Fake", upstream, {"zz-unpriced-model"});
  open_form(id, "zz-unpriced-model");
  type(u"price-input"_s, u"0.28"_s);
  type(u"price-output"_s, u"0.42"_s);
  type(u"price-context"_s, u"200k"_s);
  click(u"price-save"_s);
  ASSERT_TRUE(wait_toast(u"已保存"_s));
  EXPECT_EQ(model_of(id, "zz-unpriced-model").context, 200'000u);
  // Sets the context to 131072, which is not a whole number of thousands, so the reopened form
  // must show all its digits and not a rounded unit.
  ASSERT_FALSE(zirozuru::app_engine().set_model_price(
      id, "zz-unpriced-model", model::Price{0.28, 0.42, 0.28, 0.28}, 131072, 0));

  open_form(id, "ZZ-Unpriced-Model");
  EXPECT_EQ(text_of(u"price-context"_s), u"131072"_s);
  EXPECT_EQ(text_of(u"price-input"_s), u"0.28"_s);
  // A limit of 0 means none is set, so the field is empty and does not show "0".
  EXPECT_EQ(text_of(u"price-max-output"_s), u""_s);
  ASSERT_TRUE(has(u"price-reset"_s));
  click(u"price-reset"_s);
  EXPECT_TRUE(wait_toast(u"已改回价格表"_s));
  const auto reset = model_of(id, "zz-unpriced-model");
  EXPECT_FALSE(reset.price);
  // Resetting drops the model's own context limit together with its price.
  EXPECT_EQ(reset.context, 0u);
}

TEST_F(Prices, LeavingAnEditedFormAsksFirst) {
  const std::string id = add_provider("Fake", upstream, {"zz-unpriced-model"});
  open_form(id, "zz-unpriced-model");
  type(u"price-input"_s, u"3"_s);
  // Has to be set before the click, because the confirmation is answered the moment it comes up.
  answer(false);
  click(u"price-cancel"_s);
  EXPECT_EQ(last_confirm_title(), u"放弃修改?"_s);
  EXPECT_EQ(top_id(), u"price-form"_s);
  answer(true);
  // The refused cancel kept the form and its edit, so the back button must ask as well; this time
  // the answer is yes and the form closes.
  click(u"back"_s);
  EXPECT_NE(top_id(), u"price-form"_s);
}

}  // namespace
}  // namespace zirozuru::testing
