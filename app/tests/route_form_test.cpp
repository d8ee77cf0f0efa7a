// The route form on a real engine: opening, checks, rows, chips, saving and deleting.

#include "policy_support.hpp"

namespace zirozuru::testing {
namespace {

struct RouteForm : PolicyPageTest {
  void open(std::optional<std::string> id = std::nullopt) {
    nav().push(shell::sub::RouteForm{std::move(id)});
    zirozuru_ui::qt_test::settle();
    ASSERT_EQ(top_id(), "route-form");
  }
  std::vector<model::Route> routes() const { return zirozuru::app_engine().config().routes; }
  QStringList headers() const { return texts().filter(QRegularExpression("^目标 \\d+$")); }
  QString form_provider() const { return find<QComboBox>("route-provider-0")->currentData().toString(); }
};

TEST_F(RouteForm, ANewRouteOpensWithOneRowAndSavesOneEnabledTarget) {
  const std::string p1 = add_provider("甲服务商", {"gpt-4o", "gpt-4o-mini"});
  add_provider("乙服务商", {"claude-sonnet-4"});
  open();
  EXPECT_TRUE(shows("添加路由"));
  EXPECT_EQ(headers(), QStringList{"目标 1"});
  EXPECT_EQ(find<QComboBox>("route-provider-0")->currentText(), "甲服务商");
  EXPECT_EQ(text_of("route-model-0"), "");
  EXPECT_EQ(top()->findChild<QLineEdit*>("route-weight-0")->text(), "1");  // shown when weighted
  EXPECT_FALSE(has("route-enabled"));
  EXPECT_FALSE(has("route-delete"));
  EXPECT_FALSE(has("route-sticky"));  // priority
  EXPECT_FALSE(has("route-weight-0"));

  type("route-name", "gpt-4o");
  click("route-save");
  const auto rs = routes();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].name, "gpt-4o");
  EXPECT_TRUE(rs[0].enabled);
  EXPECT_EQ(rs[0].strategy, model::Strategy::priority);
  EXPECT_EQ(rs[0].targets, (std::vector<model::RouteTarget>{{p1, "", 1}}));
  EXPECT_TRUE(toasted("已保存"));
  EXPECT_NE(top_id(), "route-form");
}

TEST_F(RouteForm, FormChecksShowInTheRedNoticeAndKeepTheEdits) {
  open();  // no providers at all
  EXPECT_EQ(find<QComboBox>("route-provider-0")->count(), 0);
  type("route-name", "   ");
  click("route-save");
  EXPECT_EQ(notices(), QStringList{"写上请求里的模型名,如 gpt-4o 或 claude-*"});
  type("route-name", "gpt-4o");
  type("route-model-0", "up");
  click("route-save");
  // The next attempt replaces the notice.
  EXPECT_EQ(notices(), QStringList{"第 1 个目标还没选服务商"});
  EXPECT_EQ(text_of("route-name"), "gpt-4o");
  EXPECT_EQ(text_of("route-model-0"), "up");
  EXPECT_TRUE(routes().empty());
}

TEST_F(RouteForm, WeightsCountOnlyWhenWeighted) {
  const std::string p1 = add_provider("甲", {"m"});
  for (const QString& weight : {QString("0"), QString(""), QString("ab")}) {
    open();
    type("route-name", "r");
    choose("route-strategy", 2);
    click("route-add-row");
    ASSERT_TRUE(has("route-weight-1"));
    type("route-weight-1", weight);
    click("route-save");
    EXPECT_EQ(notices(), QStringList{"第 2 个目标的权重要填 1 以上的整数"}) << weight.toStdString();

    // The same rows under priority save weight 1; a leftover sticky text is ignored.
    choose("route-strategy", 1);
    type("route-sticky", "abc");
    choose("route-strategy", 0);
    EXPECT_FALSE(has("route-sticky"));
    EXPECT_FALSE(has("route-weight-1"));
    click("route-save");
    ASSERT_EQ(routes().size(), 1u) << weight.toStdString();
    EXPECT_EQ(routes()[0].targets, (std::vector<model::RouteTarget>{{p1, "", 1}, {p1, "", 1}}));
    EXPECT_EQ(routes()[0].sticky_minutes, 0u);
    zirozuru::app_engine().delete_route(routes()[0].id);
  }
}

TEST_F(RouteForm, StickyMinutes) {
  add_provider("甲", {"m"});
  const struct {
    QString text;
    std::optional<std::uint32_t> stored;  // none: refused
  } cases[] = {{"+30", 30}, {" 30 ", 30}, {"", 0}, {"0", 0}, {"2000", 1440}, {"-1", {}}, {"3 0", {}}, {"1.5", {}}};
  int n = 0;
  for (const auto& c : cases) {
    open();
    const std::string name = "r" + std::to_string(n++);
    type("route-name", QString::fromStdString(name));
    choose("route-strategy", 1);
    type("route-sticky", c.text);
    click("route-save");
    if (!c.stored) {
      EXPECT_EQ(notices(), QStringList{"会话保持写不对:写一个整数的分钟数,如 30"}) << c.text.toStdString();
      nav().back();
      continue;
    }
    ASSERT_NE(top_id(), "route-form") << c.text.toStdString() << ": " << notices().join("").toStdString();
    const auto rs = routes();
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().name, name);
    EXPECT_EQ(rs.back().sticky_minutes, *c.stored) << c.text.toStdString();
  }
}

TEST_F(RouteForm, RowsMoveAndGoWhileTheirFieldsKeepTheirKeys) {
  add_provider("甲", {"m"});
  open();
  type("route-model-0", "first");
  EXPECT_FALSE(enabled("route-row-up-0"));
  EXPECT_FALSE(enabled("route-row-remove-0"));
  click("route-add-row");
  type("route-model-1", "second");
  EXPECT_TRUE(enabled("route-row-up-1"));
  EXPECT_TRUE(enabled("route-row-remove-0"));

  click("route-row-up-1");
  EXPECT_EQ(headers(), (QStringList{"目标 1", "目标 2"}));
  EXPECT_EQ(text_of("route-model-0"), "first");
  EXPECT_EQ(text_of("route-model-1"), "second");
  EXPECT_LT(find("route-model-1")->mapTo(top(), QPoint()).y(), find("route-model-0")->mapTo(top(), QPoint()).y());
  EXPECT_FALSE(enabled("route-row-up-1"));
  EXPECT_TRUE(enabled("route-row-up-0"));

  click("route-row-remove-1");
  EXPECT_FALSE(has("route-model-1"));
  EXPECT_EQ(headers(), QStringList{"目标 1"});
  EXPECT_FALSE(enabled("route-row-remove-0"));
  EXPECT_FALSE(enabled("route-row-up-0"));
  EXPECT_EQ(text_of("route-model-0"), "first");
}

TEST_F(RouteForm, ChipsFollowTheRowsProviderAndReplaceTheModel) {
  add_provider("甲", {"gpt-4o", "gpt-4o-mini"});
  add_provider("乙", {"claude-sonnet-4"});
  open();
  EXPECT_TRUE(shows("这个服务商的模型,点一下填进去:"));
  EXPECT_EQ(text_of("route-pick-1"), "gpt-4o-mini");
  type("route-model-0", "typed");
  click("route-pick-1");
  EXPECT_EQ(text_of("route-model-0"), "gpt-4o-mini");

  choose("route-provider-0", 1);
  EXPECT_EQ(text_of("route-pick-0"), "claude-sonnet-4");
  EXPECT_FALSE(has("route-pick-1"));

  // A second row's chips are keyed by its own key.
  click("route-add-row");
  EXPECT_EQ(text_of("route-pick-1000"), "gpt-4o");
  click("route-pick-1000");
  EXPECT_EQ(text_of("route-model-1"), "gpt-4o");
  EXPECT_EQ(text_of("route-model-0"), "gpt-4o-mini");
}

TEST_F(RouteForm, EditingDuplicatesDeletingAndGoneProviders) {
  const std::string p1 = add_provider("甲", {"m"});
  model::Route stored;
  stored.name = "gpt-4o";
  stored.targets = {model::RouteTarget{"gone-provider", "up", 3}};
  auto id = zirozuru::app_engine().save_route(stored);
  ASSERT_TRUE(id) << id.message();

  open();
  type("route-name", "GPT-4o");
  type("route-model-0", "kept");
  click("route-save");
  EXPECT_EQ(notices(), QStringList{"已经有一条叫「GPT-4o」的路由了"});
  EXPECT_EQ(text_of("route-model-0"), "kept");
  nav().back();

  open(*id);
  EXPECT_TRUE(shows("编辑路由"));
  EXPECT_EQ(text_of("route-name"), "gpt-4o");
  EXPECT_EQ(text_of("route-model-0"), "up");
  // The stored target's provider is gone: the first one is chosen.
  EXPECT_EQ(form_provider(), QString::fromStdString(p1));
  ASSERT_TRUE(has("route-enabled"));
  click("route-enabled");
  click("route-save");
  ASSERT_EQ(routes().size(), 1u);
  EXPECT_EQ(routes()[0].id, *id);
  EXPECT_FALSE(routes()[0].enabled);
  EXPECT_EQ(routes()[0].targets, (std::vector<model::RouteTarget>{{p1, "up", 3}}));

  open(*id);
  answer(true);
  click("route-delete");
  EXPECT_EQ(last_confirm_title(), "删除这条路由?");
  EXPECT_TRUE(routes().empty());
  EXPECT_NE(top_id(), "route-form");
  EXPECT_FALSE(toasted("已删除"));
}

TEST_F(RouteForm, LeavingAsksOnlyAfterAnEdit) {
  add_provider("甲", {"m"});
  open();
  click("back");
  EXPECT_NE(top_id(), "route-form");  // nothing changed: no question

  open();
  click("route-add-row");
  answer(false);
  click("route-cancel");
  EXPECT_EQ(last_confirm_title(), "放弃修改?");
  EXPECT_EQ(top_id(), "route-form");
}

}  // namespace
}  // namespace zirozuru::testing
