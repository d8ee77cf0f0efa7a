// The providers tab and the import page, driven on the offscreen platform against the test
// executable's engine.

#include "providers_support.hpp"
#include "widget_births.hpp"

#include "pages/import.hpp"

#include <QApplication>
#include <QPointer>
#include <QProgressBar>

#include <fstream>

namespace zirozuru::testing {
namespace {

namespace fs = std::filesystem;

struct ProvidersTab : ProvidersTest {
  ProvidersTab() {
    nav().tab(shell::Tab::providers);
    zirozuru_ui::qt_test::settle();
  }
};

TEST_F(ProvidersTab, EmptyConfigurationShowsBothEmptyStates) {
  EXPECT_EQ(top_id(), "providers-page");
  EXPECT_TRUE(has("provider-add"));
  EXPECT_TRUE(has("provider-import"));
  EXPECT_FALSE(has("provider-balance-refresh"));
  EXPECT_TRUE(shows("还没有服务商"));

  click("providers-segment-1");
  EXPECT_TRUE(shows("还没有路由"));
  EXPECT_FALSE(find<QPushButton>("route-add")->isEnabled());
  EXPECT_FALSE(has("provider-add"));

  // The segment stays chosen across tabs.
  nav().tab(shell::Tab::overview);
  nav().tab(shell::Tab::providers);
  EXPECT_TRUE(shows("还没有路由"));

  click("providers-segment-0");
  click("provider-add");
  EXPECT_EQ(top_id(), "provider-form");
  nav().back();
  click("provider-import");
  EXPECT_EQ(top_id(), "import-page");
}

TEST_F(ProvidersTab, BudgetCoolingAndBalanceLines) {
  auto spender = provider("花钱的");
  spender.models[0].price = model::Price{1, 1, 0, 0};  // $1 per million input tokens
  spender.budget.limit = 20;
  const std::string spender_id = save(spender);
  auto free = provider("不限的");
  free.models[0].price = model::Price{1, 1, 0, 0};
  const std::string free_id = save(free);
  spend(spender_id, "m", 25'000'000);
  spend(free_id, "m", 25'000'000);
  refuse_key(free_id);
  pulse();

  EXPECT_TRUE(shows("预算用完"));
  EXPECT_TRUE(shows("每月预算:$25.00 / $20.00(估算)"));
  EXPECT_EQ(find<QProgressBar>("provider-budget-0")->value(), find<QProgressBar>("provider-budget-0")->maximum());
  EXPECT_FALSE(has("provider-budget-1")) << "budget 0: no bar";
  EXPECT_EQ(shown().filter("预算:").size(), 1);
  EXPECT_EQ(shown().count("有 Key 在冷却"), 1);
  EXPECT_TRUE(shows("1 个 Key · 1 个模型"));
  EXPECT_TRUE(shows("https://example.com/v1"));
  EXPECT_FALSE(shows("余额:还没查到"));
  EXPECT_FALSE(has("provider-balance-refresh"));
}

TEST_F(ProvidersTab, BalanceLinesFollowTheQueries) {
  std::atomic<int> status{200};
  fake::Server up([&](const fake::Seen&) {
    return status == 200 ? json(200, R"({"data":{"balance":5}})") : json(500, "{}");
  });
  auto p = provider("甲");
  // Off, so the engine's own periodic query leaves it alone; a query by hand still runs.
  p.enabled = false;
  p.balance = model::BalanceCfg{true, up.url("/bal"), "data.balance", "$"};
  p.note = "  备注一行  ";
  save(p);
  auto quiet = provider("不查的");
  save(quiet);
  pulse();
  EXPECT_TRUE(shows("余额:还没查到"));
  EXPECT_TRUE(shows("已停用"));
  EXPECT_TRUE(shows("备注一行"));

  click("provider-balance-refresh");
  EXPECT_TRUE(wait_toast("余额已刷新"));
  pulse();
  EXPECT_TRUE(shows("余额 $5.00 · 刚刚"));
  EXPECT_EQ(shown().filter("余额").size(), 1) << "the provider with the query off shows no line";

  status = 500;
  toasts.clear();
  click("provider-balance-refresh");
  EXPECT_TRUE(wait_toast("余额已刷新"));
  pulse();
  EXPECT_TRUE(shows("余额查询失败:HTTP 500"));
}

TEST_F(ProvidersTab, CopySwitchAndMove) {
  save(provider("甲"));
  save(provider("乙"));
  pulse();
  EXPECT_FALSE(find<QPushButton>("provider-up-0")->isEnabled());
  EXPECT_TRUE(find<QPushButton>("provider-down-0")->isEnabled());
  EXPECT_FALSE(find<QPushButton>("provider-down-1")->isEnabled());

  click("provider-copy-0");
  EXPECT_TRUE(toasted("已复制一份,就在它下面"));
  auto ps = stored();
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[1].name, "甲 副本");
  pulse();
  EXPECT_FALSE(find<QPushButton>("provider-down-2")->isEnabled());

  click("provider-on-0");
  EXPECT_FALSE(stored()[0].enabled);
  pulse();
  EXPECT_TRUE(shows("已停用"));
  EXPECT_FALSE(find<QAbstractButton>("provider-on-0")->isChecked());

  // Moves act on the record drawn in the row.
  click("provider-down-0");
  EXPECT_EQ(stored()[1].name, "甲");
  pulse();
  click("provider-up-2");
  EXPECT_EQ(stored()[1].name, "乙");

  click("provider-edit-0");
  EXPECT_EQ(top_id(), "provider-form");
  EXPECT_EQ(text_of("provider-name"), QString::fromStdString(stored()[0].name));
}

TEST_F(ProvidersTab, CopyRefusalIsAnErrorToast) {
  for (std::size_t i = 0; i < model::kMaxProviders; ++i) save(provider("p" + std::to_string(i)));
  pulse();
  click("provider-copy-0");
  EXPECT_EQ(toasts.last(), QString("服务商最多 %1 个").arg(model::kMaxProviders));
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);
}

TEST_F(ProvidersTab, RoutesShowTargetsStrategiesAndSwitches) {
  const std::string a = save(provider("甲"));
  const std::string gone = save(provider("要删的"));
  model::Route weighted;
  weighted.name = "gpt-*";
  weighted.strategy = model::Strategy::weighted;
  weighted.sticky_minutes = 30;
  weighted.targets = {{a, "m", 3}, {"no-such-provider", "", 1}};
  model::Route least;
  least.name = "claude";
  least.strategy = model::Strategy::least_used;
  least.targets = {{a, " x ", 3}};
  model::Route orphan;
  orphan.name = "orphan";
  orphan.targets = {{gone, "m", 1}};
  for (const auto& r : {weighted, least, orphan}) ASSERT_TRUE(zirozuru::app_engine().save_route(r));
  // Deleting the provider takes it out of the targets; the route stays, without any.
  zirozuru::app_engine().delete_provider(gone);
  click("providers-segment-1");

  EXPECT_TRUE(shows("→ 甲 · m · 权重 3"));
  EXPECT_TRUE(shows("→ (已删除的服务商) · 原模型名 · 权重 1"));
  EXPECT_TRUE(shows("按权重"));
  EXPECT_TRUE(shows("会话保持 30 分钟"));
  EXPECT_TRUE(shows("用得最少优先"));
  EXPECT_TRUE(shows("→ 甲 · x")) << "no weight unless weighted";
  EXPECT_TRUE(shows("没有目标"));
  EXPECT_TRUE(find<QPushButton>("route-add")->isEnabled());
  EXPECT_FALSE(find<QPushButton>("route-up-0")->isEnabled());
  EXPECT_TRUE(find<QPushButton>("route-down-0")->isEnabled());
  EXPECT_FALSE(find<QPushButton>("route-down-2")->isEnabled());

  click("route-on-1");
  EXPECT_FALSE(zirozuru::app_engine().config().routes[1].enabled);
  pulse();
  EXPECT_TRUE(shows("已停用"));
  click("route-down-0");
  EXPECT_EQ(zirozuru::app_engine().config().routes[0].name, "claude");

  click("route-add");
  EXPECT_EQ(top_id(), "route-form");
  nav().back();
  click("route-edit-0");
  EXPECT_EQ(top_id(), "route-form");
}

// What a render leaves alone: the widgets of unchanged cards, and the control the user is on.
struct ProvidersInPlace : ProvidersTab {
  ProvidersInPlace() {
    window.root->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.root.get()));
  }
  static QString focused() {
    QWidget* w = QApplication::focusWidget();
    return w != nullptr ? w->objectName() : QStringLiteral("(none)");
  }
  // Puts the keyboard focus on a control as Tab would.
  // A render that rebuilt the control would delete it: the pointer then reads null.
  QPointer<QWidget> focus(const QString& id) const {
    QWidget* w = find(id);
    if (w != nullptr) w->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(w != nullptr && w->hasFocus()) << id.toStdString() << " did not take the focus";
    return w;
  }
  static bool holds_focus(const QPointer<QWidget>& w) { return w && w->hasFocus(); }
};

TEST_F(ProvidersInPlace, APulseThatChangesNothingBuildsNothingAndOneChangeTouchesOneCard) {
  save(provider("甲"));
  const std::string second = save(provider("乙"));
  model::Route route;
  route.name = "gpt-*";
  route.targets = {{second, "m", 1}};
  ASSERT_TRUE(zirozuru::app_engine().save_route(route));
  pulse();
  QPointer<QWidget> first_card = find<QPushButton>("provider-edit-0")->parentWidget()->parentWidget();
  QPointer<QWidget> second_card = find<QPushButton>("provider-edit-1")->parentWidget()->parentWidget();
  const auto labels_of = [](const QPointer<QWidget>& card) {
    return card ? card->findChildren<QLabel*>() : QList<QLabel*>();
  };
  const auto first_labels = labels_of(first_card);
  const auto second_labels = labels_of(second_card);

  for (int segment : {0, 1, 0}) {
    click(QString("providers-segment-%1").arg(segment));
    WidgetBirths births;
    pulse();
    EXPECT_EQ(births.count(), 0) << "segment " << segment;
  }

  auto renamed = stored()[1];
  renamed.name = "乙二";
  renamed.note = "新备注";
  save(renamed);
  WidgetBirths births;
  pulse();
  EXPECT_EQ(births.count(), 0) << "a changed card is updated, not rebuilt";
  EXPECT_TRUE(shows("乙二"));
  EXPECT_TRUE(shows("新备注"));
  EXPECT_EQ(labels_of(first_card), first_labels);
  EXPECT_EQ(labels_of(second_card), second_labels);
  ASSERT_TRUE(second_card);
  EXPECT_EQ(find<QPushButton>("provider-edit-1")->parentWidget()->parentWidget(), second_card.data());

  // A new provider adds one card; the route's target line follows the rename.
  save(provider("丙"));
  pulse();
  EXPECT_TRUE(has("provider-edit-2"));
  EXPECT_EQ(labels_of(first_card), first_labels);
  click("providers-segment-1");
  EXPECT_TRUE(shows("→ 乙二 · m"));
}

TEST_F(ProvidersInPlace, FocusOnACardSurvivesAPulseAndARecordedRequest) {
  auto spender = provider("花钱的");
  spender.models[0].price = model::Price{1, 1, 0, 0};
  spender.budget.limit = 20;
  const std::string id = save(spender);
  save(provider("另一个"));
  pulse();
  const QPointer<QWidget> edit = focus("provider-edit-0");

  WidgetBirths births;
  pulse();
  EXPECT_TRUE(holds_focus(edit)) << focused().toStdString();

  // The gateway records a request: the engine's change signal re-renders the card's budget.
  spend(id, "m", 1'000'000);
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return shows("每月预算:$1.00 / $20.00(估算)"); }));
  EXPECT_TRUE(holds_focus(edit)) << focused().toStdString();
  EXPECT_EQ(find(QStringLiteral("provider-edit-0")), edit.data());
  EXPECT_EQ(births.count(), 0);
}

TEST_F(ProvidersInPlace, ASwitchToggledWithSpaceKeepsTheFocus) {
  const std::string a = save(provider("甲"));
  model::Route route;
  route.name = "claude";
  route.targets = {{a, "m", 1}};
  ASSERT_TRUE(zirozuru::app_engine().save_route(route));
  pulse();

  struct Case {
    const char* segment;
    const char* id;
    std::function<bool()> enabled;
  };
  const Case cases[] = {
      {"providers-segment-0", "provider-on-0", [] { return stored()[0].enabled; }},
      {"providers-segment-1", "route-on-0", [] { return zirozuru::app_engine().config().routes[0].enabled; }},
  };
  for (const Case& c : cases) {
    click(c.segment);
    const QPointer<QWidget> on_widget = focus(c.id);
    auto* on = qobject_cast<QAbstractButton*>(on_widget.data());
    ASSERT_NE(on, nullptr);
    QTest::keyClick(on, Qt::Key_Space);
    EXPECT_FALSE(c.enabled()) << c.id;
    // The engine's own change signal re-renders the card.
    ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return shows("已停用"); })) << c.id;
    ASSERT_TRUE(holds_focus(on_widget)) << c.id << ": " << focused().toStdString();
    EXPECT_FALSE(on->isChecked());

    QTest::keyClick(on, Qt::Key_Space);
    EXPECT_TRUE(c.enabled()) << c.id;
    ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return !shows("已停用"); })) << c.id;
    EXPECT_TRUE(holds_focus(on_widget)) << c.id << ": " << focused().toStdString();
  }
}

TEST_F(ProvidersInPlace, LeavingAFormGivesTheFocusBackToWhatOpenedIt) {
  save(provider("甲"));
  save(provider("乙"));
  pulse();

  // Saved: back on the card's "编辑".
  const QPointer<QWidget> edit = focus("provider-edit-1");
  QTest::keyClick(edit, Qt::Key_Space);
  zirozuru_ui::qt_test::settle();
  ASSERT_EQ(top_id(), "provider-form");
  type("provider-name", "乙二");
  click("provider-save");
  ASSERT_EQ(top_id(), "providers-page");
  ASSERT_TRUE(holds_focus(edit)) << focused().toStdString();

  // Left with "取消" from the keyboard: the same.
  QTest::keyClick(edit, Qt::Key_Space);
  zirozuru_ui::qt_test::settle();
  ASSERT_EQ(top_id(), "provider-form");
  QTest::keyClick(focus("provider-cancel"), Qt::Key_Space);
  zirozuru_ui::qt_test::settle();
  ASSERT_EQ(top_id(), "providers-page");
  ASSERT_TRUE(holds_focus(edit)) << focused().toStdString();

  // Deleted: once the engine's change signal takes its card away, the page itself holds the
  // focus; never the rail.
  QTest::keyClick(edit, Qt::Key_Space);
  zirozuru_ui::qt_test::settle();
  answer(true);
  click("provider-delete");
  ASSERT_EQ(top_id(), "providers-page");
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return !has("provider-edit-1"); }));
  EXPECT_EQ(QApplication::focusWidget(), top()) << focused().toStdString();
}

struct ImportPage : ProvidersTest {
  ImportPage() {
    const fs::path home = test_home();
    qputenv("CODEX_HOME", QByteArray::fromStdString((home / "codex").string()));
    qputenv("OPENCODE_CONFIG_DIR", QByteArray::fromStdString((home / "opencode").string()));
    clear_files();
  }
  ~ImportPage() override { clear_files(); }

  static void clear_files() {
    std::error_code ec;
    fs::remove(test_home() / ".claude" / "settings.json", ec);
    fs::remove(test_home() / "opencode" / "opencode.json", ec);
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  static void claude(const std::string& env) {
    write(test_home() / ".claude" / "settings.json", R"({"env":{)" + env + "}}");
  }
  static void opencode(const std::string& providers) {
    write(test_home() / "opencode" / "opencode.json", R"({"provider":{)" + providers + "}}");
  }
  void open() {
    nav().tab(shell::Tab::providers);
    nav().push(shell::sub::ImportPage{});
    zirozuru_ui::qt_test::settle();
    loaded();
  }
  // The engine reads the agents' files on its own threads: waits for the page's read to answer.
  void loaded() const {
    auto* page = qobject_cast<pages::import::ImportPage*>(top());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return !page->loading(); }));
  }
};

TEST_F(ImportPage, NothingToImport) {
  open();
  EXPECT_EQ(top_id(), "import-page");
  EXPECT_TRUE(shows("没有找到可以导入的"));
  EXPECT_FALSE(has("import-add-0"));
}

TEST_F(ImportPage, CandidatesShowAddressModelsAndMarks) {
  claude(R"("ANTHROPIC_AUTH_TOKEN":"sk-ant-abcdefghijklmnop","ANTHROPIC_MODEL":"claude-x")");
  opencode(R"("relay":{"name":"中转","options":{"baseURL":"https://relay.example/v1","apiKey":"sk-relay"},)"
           R"("models":{"m1":{},"m2":{},"m3":{},"m4":{},"m5":{},"m6":{}}})");
  auto known = provider("已有", "https://relay.example/v1/");
  known.api_keys = {"sk-relay"};
  save(known);
  open();

  EXPECT_TRUE(shows("https://api.anthropic.com"));
  EXPECT_TRUE(shows("sk-ant-a…mnop"));
  EXPECT_TRUE(shows("1 个模型:claude-x"));
  EXPECT_TRUE(shows("6 个模型:m1、m2、m3、m4"));
  EXPECT_TRUE(shows("已添加"));
  EXPECT_TRUE(has("import-add-0"));
  EXPECT_FALSE(has("import-add-1")) << "the known candidate has no button";

  // Deleting the known provider elsewhere brings its button back.
  zirozuru::app_engine().delete_provider(stored()[0].id);
  pulse();
  loaded();
  EXPECT_TRUE(has("import-add-1"));
  EXPECT_FALSE(shows("已添加"));

  // A changed file shows after "重新读取".
  clear_files();
  click("import-reload");
  loaded();
  EXPECT_TRUE(shows("没有找到可以导入的"));
}

TEST_F(ImportPage, PulsesAndRereadsLeaveUnchangedCardsAlone) {
  claude(R"("ANTHROPIC_AUTH_TOKEN":"sk-ant-abcdefghijklmnop","ANTHROPIC_MODEL":"claude-x")");
  opencode(R"("relay":{"name":"中转","options":{"baseURL":"https://relay.example/v1","apiKey":"sk-relay"}})");
  open();
  ASSERT_TRUE(has("import-add-1"));
  const QList<QWidget*> before = top()->findChildren<QWidget*>();
  pulse();
  EXPECT_EQ(top()->findChildren<QWidget*>(), before);
  click("import-reload");
  loaded();
  EXPECT_EQ(top()->findChildren<QWidget*>(), before) << "the same candidates read again";

  // One candidate changed: its card shows it in place.
  opencode(R"("relay":{"name":"中转","options":{"baseURL":"https://relay.example/v1","apiKey":"sk-relay"},)"
           R"("models":{"m1":{}}})");
  click("import-reload");
  loaded();
  EXPECT_TRUE(shows("1 个模型:m1"));
  EXPECT_EQ(top()->findChildren<QWidget*>(), before);
}

TEST_F(ImportPage, AddingOpensTheNewProvidersForm) {
  claude(R"("ANTHROPIC_BASE_URL":"https://relay.example/api/","ANTHROPIC_AUTH_TOKEN":"sk-relay-token")");
  open();
  click("import-add-0");
  EXPECT_EQ(toasts.last(), "已添加。看一眼模型,再点保存");
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kSuccess);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(top_id(), "provider-form");
  EXPECT_EQ(text_of("provider-base"), "https://relay.example/api");
  EXPECT_TRUE(has("provider-delete"));

  click("back");
  EXPECT_EQ(top_id(), "import-page");
  loaded();
  EXPECT_TRUE(shows("已添加"));
  EXPECT_FALSE(has("import-add-0"));
}

TEST_F(ImportPage, ARefusalIsAnErrorToast) {
  opencode(R"("bad":{"options":{"baseURL":"ftp://relay.example","apiKey":"sk-x"}})");
  open();
  click("import-add-0");
  EXPECT_EQ(toasts.last(), "地址写得不对,要以 http:// 或 https:// 开头");
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(top_id(), "import-page");
}

}  // namespace
}  // namespace zirozuru::testing
