// The providers tab and the import page, driven on the offscreen platform against the test
// executable's engine.

#include "providers_support.hpp"
#include "widget_births.hpp"

#include "pages/import.hpp"
#include "shots.hpp"

#include <QAccessible>
#include <QApplication>
#include <QPointer>
#include <QProgressBar>

#include <fstream>

using namespace Qt::StringLiterals;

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
  EXPECT_EQ(top_id(), u"providers-page"_s);
  EXPECT_TRUE(has(u"provider-add"_s));
  EXPECT_TRUE(has(u"provider-import"_s));
  EXPECT_FALSE(has(u"provider-balance-refresh"_s));
  EXPECT_TRUE(shows(u"还没有服务商"_s));

  click(u"providers-segment-1"_s);
  EXPECT_TRUE(shows(u"还没有路由"_s));
  EXPECT_FALSE(find<QPushButton>(u"route-add"_s)->isEnabled());
  EXPECT_FALSE(has(u"provider-add"_s));

  // The segment stays chosen across tabs.
  nav().tab(shell::Tab::overview);
  nav().tab(shell::Tab::providers);
  EXPECT_TRUE(shows(u"还没有路由"_s));

  click(u"providers-segment-0"_s);
  click(u"provider-add"_s);
  EXPECT_EQ(top_id(), u"provider-form"_s);
  nav().back();
  click(u"provider-import"_s);
  EXPECT_EQ(top_id(), u"import-page"_s);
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

  EXPECT_TRUE(shows(u"预算用完"_s));
  EXPECT_TRUE(shows(u"每月预算:$25.00 / $20.00(估算)"_s));
  EXPECT_EQ(find<QProgressBar>(u"provider-budget-0"_s)->value(),
            find<QProgressBar>(u"provider-budget-0"_s)->maximum());
  EXPECT_FALSE(has(u"provider-budget-1"_s)) << "budget 0: no bar";
  EXPECT_EQ(shown().filter(u"预算:"_s).size(), 1);
  EXPECT_EQ(shown().count(u"有 Key 在冷却"_s), 1);
  EXPECT_TRUE(shows(u"1 个 Key · 1 个模型"_s));
  EXPECT_TRUE(shows(u"https://example.com/v1"_s));
  EXPECT_FALSE(shows(u"余额:还没查到"_s));
  EXPECT_FALSE(has(u"provider-balance-refresh"_s));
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
  EXPECT_TRUE(shows(u"余额:还没查到"_s));
  EXPECT_TRUE(shows(u"已停用"_s));
  EXPECT_TRUE(shows(u"备注一行"_s));

  click(u"provider-balance-refresh"_s);
  EXPECT_TRUE(wait_toast(u"余额已刷新"_s));
  pulse();
  EXPECT_TRUE(shows(u"余额 $5.00 · 刚刚"_s));
  EXPECT_EQ(shown().filter(u"余额"_s).size(), 1) << "the provider with the query off shows no line";

  status = 500;
  toasts.clear();
  click(u"provider-balance-refresh"_s);
  EXPECT_TRUE(wait_toast(u"余额已刷新"_s));
  pulse();
  EXPECT_TRUE(shows(u"余额查询失败:HTTP 500"_s));
}

TEST_F(ProvidersTab, CopySwitchAndMove) {
  save(provider("甲"));
  save(provider("乙"));
  pulse();
  EXPECT_FALSE(find<QPushButton>(u"provider-up-0"_s)->isEnabled());
  EXPECT_TRUE(find<QPushButton>(u"provider-down-0"_s)->isEnabled());
  EXPECT_FALSE(find<QPushButton>(u"provider-down-1"_s)->isEnabled());

  click(u"provider-copy-0"_s);
  EXPECT_TRUE(toasted(u"已复制一份,就在它下面"_s));
  auto ps = stored();
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[1].name, "甲 副本");
  pulse();
  EXPECT_FALSE(find<QPushButton>(u"provider-down-2"_s)->isEnabled());

  click(u"provider-on-0"_s);
  EXPECT_FALSE(stored()[0].enabled);
  pulse();
  EXPECT_TRUE(shows(u"已停用"_s));
  EXPECT_FALSE(find<QAbstractButton>(u"provider-on-0"_s)->isChecked());

  // Moves act on the record drawn in the row.
  click(u"provider-down-0"_s);
  EXPECT_EQ(stored()[1].name, "甲");
  pulse();
  click(u"provider-up-2"_s);
  EXPECT_EQ(stored()[1].name, "乙");

  click(u"provider-edit-0"_s);
  EXPECT_EQ(top_id(), u"provider-form"_s);
  EXPECT_EQ(text_of(u"provider-name"_s), QString::fromStdString(stored()[0].name));
}

// After a move a screen reader meets the cards as they are drawn, and Tab walks them so; every
// card's switch says whose it is.
TEST_F(ProvidersTab, ScreenReadersAndTabMeetTheCardsAsTheyAreDrawnAfterAMove) {
  save(provider("甲"));
  save(provider("乙"));
  save(provider("丙"));
  pulse();
  QWidget* cards = find(u"provider-edit-0"_s)->parentWidget()->parentWidget()->parentWidget();
  const auto names = [&] {
    QStringList out;
    for (const QString& read : zirozuru_ui::qt_test::reading_order(cards))
      if (read == u"甲"_s || read == u"乙"_s || read == u"丙"_s) out << read;
    return out;
  };
  EXPECT_EQ(names(), (QStringList{u"甲"_s, u"乙"_s, u"丙"_s}));
  // 丙 to the top, from the keyboard.
  for (const QString& up : {u"provider-up-2"_s, u"provider-up-1"_s}) {
    QWidget* button = find(up);
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Space);
    pulse();
  }
  ASSERT_EQ(stored()[0].name, "丙");
  EXPECT_EQ(names(), (QStringList{u"丙"_s, u"甲"_s, u"乙"_s}));
  const QStringList switches{u"provider-on-0"_s, u"provider-on-1"_s, u"provider-on-2"_s};
  QStringList whose;
  for (const QString& id : switches)
    whose << QAccessible::queryAccessibleInterface(find(id))->text(QAccessible::Name);
  EXPECT_EQ(whose, (QStringList{u"启用 丙"_s, u"启用 甲"_s, u"启用 乙"_s}));
  // Each card's buttons say whose they are; no two controls of the page read alike.
  QStringList first;
  for (const QString& id :
       {u"provider-edit-0"_s, u"provider-copy-0"_s, u"provider-up-0"_s, u"provider-down-0"_s})
    first << QAccessible::queryAccessibleInterface(find(id))->text(QAccessible::Name);
  EXPECT_EQ(first, (QStringList{u"编辑 丙"_s, u"复制 丙"_s, u"上移 丙"_s, u"下移 丙"_s}));
  EXPECT_EQ(repeated_names(), QStringList{});
  // From the first card's last button, Tab goes on to the second card's switch, as drawn.
  EXPECT_EQ(zirozuru_ui::qt_test::tab_through(find(u"provider-copy-0"_s), 3),
            (QStringList{u"provider-down-0"_s, u"provider-on-1"_s, u"provider-edit-1"_s}));
}

// A note typed without a space wraps anywhere: the cards keep their switches on screen.
TEST_F(ProvidersTab, ANoteWithoutSpacesNeverWidensTheCards) {
  model::Provider p = provider("甲");
  p.note = std::string(400, 'n');
  save(p);
  pulse();
  for (const int width : {1060, 400}) {
    SCOPED_TRACE(width);
    window.resize(width);
    EXPECT_EQ(zirozuru_ui::shots::overflows(window.root.get()), std::vector<std::string>{});
    QWidget* on = find(u"provider-on-0"_s);
    EXPECT_LE(on->mapTo(window.root.get(), QPoint(on->width(), 0)).x(), width);
  }
}

// Providers and routes named as long as the engine keeps them, without a space, Latin and Chinese,
// and a model named with 128 characters: in every
// window down to the narrowest, the cards keep their switches and buttons inside, every target
// line wraps whole (the one under a long one too) and no text is cut without "…".
TEST_F(ProvidersTab, LongNamesNeverWidenTheCards) {
  model::Provider latin = provider(long_latin_name("Acme"));
  latin.models[0].id = long_latin_name("model");
  latin.note = std::string(150, 'n');
  const std::string a = save(latin);
  const std::string b = save(provider(long_chinese_name()));
  model::Route weighted;
  weighted.name = long_latin_name("route", 100);
  weighted.strategy = model::Strategy::weighted;
  weighted.targets = {{a, latin.models[0].id, 3}, {b, "", 1}};
  model::Route chinese;
  chinese.name = long_chinese_name(100);
  chinese.targets = {{b, long_latin_name("up"), 1}, {a, "", 1}};
  for (const auto& r : {weighted, chinese}) ASSERT_TRUE(zirozuru::app_engine().save_route(r));
  pulse();
  for (const QString& segment : {u"providers-segment-0"_s, u"providers-segment-1"_s}) {
    click(segment);
    for (const int width : kWidths) {
      SCOPED_TRACE(segment.toStdString() + " " + std::to_string(width));
      window.resize(width);
      EXPECT_EQ(zirozuru_ui::shots::overflows(window.root.get()), std::vector<std::string>{});
      for (const QString& id : {u"provider-on-1"_s, u"route-on-1"_s, u"route-down-0"_s})
        if (has(id)) {
          QWidget* w = find(id);
          EXPECT_LE(w->mapTo(window.root.get(), QPoint(w->width(), 0)).x(), width)
              << id.toStdString();
        }
    }
  }
}

TEST_F(ProvidersTab, CopyRefusalIsAnErrorToast) {
  for (std::size_t i = 0; i < model::kMaxProviders; ++i) save(provider("p" + std::to_string(i)));
  pulse();
  click(u"provider-copy-0"_s);
  EXPECT_EQ(toasts.last(), QString(u"服务商最多 %1 个"_s).arg(model::kMaxProviders));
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
  click(u"providers-segment-1"_s);

  EXPECT_TRUE(shows(u"→ 甲 · m · 权重 3"_s));
  EXPECT_TRUE(shows(u"→ (已删除的服务商) · 原模型名 · 权重 1"_s));
  EXPECT_TRUE(shows(u"按权重"_s));
  EXPECT_TRUE(shows(u"会话保持 30 分钟"_s));
  EXPECT_TRUE(shows(u"用得最少优先"_s));
  EXPECT_TRUE(shows(u"→ 甲 · x"_s)) << "no weight unless weighted";
  EXPECT_TRUE(shows(u"没有目标"_s));
  EXPECT_TRUE(find<QPushButton>(u"route-add"_s)->isEnabled());
  EXPECT_FALSE(find<QPushButton>(u"route-up-0"_s)->isEnabled());
  EXPECT_TRUE(find<QPushButton>(u"route-down-0"_s)->isEnabled());
  EXPECT_FALSE(find<QPushButton>(u"route-down-2"_s)->isEnabled());

  click(u"route-on-1"_s);
  EXPECT_FALSE(zirozuru::app_engine().config().routes[1].enabled);
  pulse();
  EXPECT_TRUE(shows(u"已停用"_s));
  click(u"route-down-0"_s);
  EXPECT_EQ(zirozuru::app_engine().config().routes[0].name, "claude");

  click(u"route-add"_s);
  EXPECT_EQ(top_id(), u"route-form"_s);
  nav().back();
  click(u"route-edit-0"_s);
  EXPECT_EQ(top_id(), u"route-form"_s);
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
  // Three providers, the first used by three routes, shown.
  void three_cards_the_first_in_use() {
    const std::string a = save(provider("甲"));
    save(provider("乙"));
    save(provider("丙"));
    for (const char* name : {"r0", "r1", "r2"}) {
      model::Route r;
      r.name = name;
      r.targets = {{a, "m", 1}};
      ASSERT_TRUE(zirozuru::app_engine().save_route(r));
    }
    pulse();
  }
};

TEST_F(ProvidersInPlace, APulseThatChangesNothingBuildsNothingAndOneChangeTouchesOneCard) {
  save(provider("甲"));
  const std::string second = save(provider("乙"));
  model::Route route;
  route.name = "gpt-*";
  route.targets = {{second, "m", 1}};
  ASSERT_TRUE(zirozuru::app_engine().save_route(route));
  pulse();
  QPointer<QWidget> first_card =
      find<QPushButton>(u"provider-edit-0"_s)->parentWidget()->parentWidget();
  QPointer<QWidget> second_card =
      find<QPushButton>(u"provider-edit-1"_s)->parentWidget()->parentWidget();
  const auto labels_of = [](const QPointer<QWidget>& card) {
    return card ? card->findChildren<QLabel*>() : QList<QLabel*>();
  };
  const auto first_labels = labels_of(first_card);
  const auto second_labels = labels_of(second_card);

  for (int segment : {0, 1, 0}) {
    click(QString(u"providers-segment-%1"_s).arg(segment));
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
  EXPECT_TRUE(shows(u"乙二"_s));
  EXPECT_TRUE(shows(u"新备注"_s));
  EXPECT_EQ(labels_of(first_card), first_labels);
  EXPECT_EQ(labels_of(second_card), second_labels);
  ASSERT_TRUE(second_card);
  EXPECT_EQ(find<QPushButton>(u"provider-edit-1"_s)->parentWidget()->parentWidget(),
            second_card.data());

  // A new provider adds one card; the route's target line follows the rename.
  save(provider("丙"));
  pulse();
  EXPECT_TRUE(has(u"provider-edit-2"_s));
  EXPECT_EQ(labels_of(first_card), first_labels);
  click(u"providers-segment-1"_s);
  EXPECT_TRUE(shows(u"→ 乙二 · m"_s));
}

TEST_F(ProvidersInPlace, FocusOnACardSurvivesAPulseAndARecordedRequest) {
  auto spender = provider("花钱的");
  spender.models[0].price = model::Price{1, 1, 0, 0};
  spender.budget.limit = 20;
  const std::string id = save(spender);
  save(provider("另一个"));
  pulse();
  const QPointer<QWidget> edit = focus(u"provider-edit-0"_s);

  WidgetBirths births;
  pulse();
  EXPECT_TRUE(holds_focus(edit)) << focused().toStdString();

  // The gateway records a request: the engine's change signal re-renders the card's budget.
  spend(id, "m", 1'000'000);
  ASSERT_TRUE(
      zirozuru_ui::qt_test::wait_for([&] { return shows(u"每月预算:$1.00 / $20.00(估算)"_s); }));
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
    QString segment;
    QString id;
    std::function<bool()> enabled;
  };
  const Case cases[] = {
      {u"providers-segment-0"_s, u"provider-on-0"_s, [] { return stored()[0].enabled; }},
      {u"providers-segment-1"_s, u"route-on-0"_s,
       [] { return zirozuru::app_engine().config().routes[0].enabled; }},
  };
  for (const Case& c : cases) {
    click(c.segment);
    const QPointer<QWidget> on_widget = focus(c.id);
    auto* on = qobject_cast<QAbstractButton*>(on_widget.data());
    ASSERT_NE(on, nullptr);
    QTest::keyClick(on, Qt::Key_Space);
    EXPECT_FALSE(c.enabled()) << c.id.toStdString();
    // The engine's own change signal re-renders the card.
    ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return shows(u"已停用"_s); }))
        << c.id.toStdString();
    ASSERT_TRUE(holds_focus(on_widget)) << c.id.toStdString() << ": " << focused().toStdString();
    EXPECT_FALSE(on->isChecked());

    QTest::keyClick(on, Qt::Key_Space);
    EXPECT_TRUE(c.enabled()) << c.id.toStdString();
    ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return !shows(u"已停用"_s); }))
        << c.id.toStdString();
    EXPECT_TRUE(holds_focus(on_widget)) << c.id.toStdString() << ": " << focused().toStdString();
  }
}

// "下移" on the card before the last, from the keyboard or with the mouse: the card goes last and
// its own "下移" turns off. The focus stays on that card, on its "上移", never on the switch of
// the card that was last, which the next Space would flip; from there Space moves it back and
// the focus stays on the button it pressed.
TEST_F(ProvidersInPlace, MovingACardToTheEndKeepsTheFocusOnThatCard) {
  three_cards_the_first_in_use();
  struct Shown {
    std::vector<std::string> names;
    bool all_on = true;
    bool operator==(const Shown&) const = default;
  };
  const auto providers = [] {
    Shown out;
    for (const auto& p : stored()) {
      out.names.push_back(p.name);
      out.all_on = out.all_on && p.enabled;
    }
    return out;
  };
  const auto routes = [] {
    Shown out;
    for (const auto& r : zirozuru::app_engine().config().routes) {
      out.names.push_back(r.name);
      out.all_on = out.all_on && r.enabled;
    }
    return out;
  };
  struct Case {
    QString segment;
    QString prefix;
    bool mouse;
    std::function<Shown()> read;
  };
  const Case cases[] = {
      {u"providers-segment-0"_s, u"provider"_s, false, providers},
      {u"providers-segment-0"_s, u"provider"_s, true, providers},
      {u"providers-segment-1"_s, u"route"_s, false, routes},
      {u"providers-segment-1"_s, u"route"_s, true, routes},
  };
  for (const Case& c : cases) {
    const std::string name =
        c.prefix.toStdString() + (c.mouse ? " with the mouse" : " from the keyboard");
    click(c.segment);
    const Shown before = c.read();
    ASSERT_EQ(before.names.size(), 3u) << name;
    if (c.mouse) {
      QTest::mouseClick(find(c.prefix + u"-down-1"_s), Qt::LeftButton);
    } else {
      QTest::keyClick(focus(c.prefix + u"-down-1"_s), Qt::Key_Space);
    }
    pulse();
    const Shown moved = c.read();
    EXPECT_EQ(moved.names[2], before.names[1]) << name;
    EXPECT_TRUE(moved.all_on) << name;
    EXPECT_FALSE(find(c.prefix + u"-down-2"_s)->isEnabled()) << name;
    EXPECT_EQ(focus_widget(), find(c.prefix + u"-up-2"_s)) << name << ": " << focus_name();

    press(Qt::Key_Space);
    pulse();
    EXPECT_EQ(c.read(), before) << name;
    EXPECT_EQ(focus_widget(), find(c.prefix + u"-up-1"_s)) << name << ": " << focus_name();
  }
}

TEST_F(ProvidersInPlace, LeavingAFormGivesTheFocusBackToWhatOpenedIt) {
  save(provider("甲"));
  save(provider("乙"));
  pulse();

  // Saved: back on the card's "编辑".
  const QPointer<QWidget> edit = focus(u"provider-edit-1"_s);
  QTest::keyClick(edit, Qt::Key_Space);
  zirozuru_ui::qt_test::settle();
  ASSERT_EQ(top_id(), u"provider-form"_s);
  type(u"provider-name"_s, u"乙二"_s);
  click(u"provider-save"_s);
  ASSERT_EQ(top_id(), u"providers-page"_s);
  ASSERT_TRUE(holds_focus(edit)) << focused().toStdString();

  // Left with "取消" from the keyboard: the same.
  QTest::keyClick(edit, Qt::Key_Space);
  zirozuru_ui::qt_test::settle();
  ASSERT_EQ(top_id(), u"provider-form"_s);
  QTest::keyClick(focus(u"provider-cancel"_s), Qt::Key_Space);
  zirozuru_ui::qt_test::settle();
  ASSERT_EQ(top_id(), u"providers-page"_s);
  ASSERT_TRUE(holds_focus(edit)) << focused().toStdString();

  // Deleted: once the engine's change signal takes its card away, the list that held it has the
  // focus: no other provider's button, never the rail.
  QTest::keyClick(edit, Qt::Key_Space);
  zirozuru_ui::qt_test::settle();
  answer(true);
  click(u"provider-delete"_s);
  ASSERT_EQ(top_id(), u"providers-page"_s);
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return !has(u"provider-edit-1"_s); }));
  QWidget* now = QApplication::focusWidget();
  ASSERT_NE(now, nullptr);
  EXPECT_TRUE(now->isAncestorOf(find(u"provider-edit-0"_s))) << focused().toStdString();
}

// A card whose record went elsewhere (another device's deletion, brought by a sync) leaves with
// the engine's change signal; the keyboard, on its "编辑", waits on the list, which a screen reader
// names. From there Tab goes into the cards left and Shift+Tab to the control above the list,
// never to the rail's first tab.
TEST_F(ProvidersInPlace, TabGoesOnFromTheListWhoseFocusedCardWentAway) {
  three_cards_the_first_in_use();
  const auto drop_provider = [](std::size_t at) {
    zirozuru::app_engine().delete_provider(stored()[at].id);
  };
  const auto drop_route = [](std::size_t at) {
    zirozuru::app_engine().delete_route(zirozuru::app_engine().config().routes[at].id);
  };
  struct Case {
    QString segment;
    QString prefix;
    std::function<void(std::size_t)> drop;
    QString list;
    QString above;
  };
  const Case cases[] = {
      {u"providers-segment-0"_s, u"provider"_s, drop_provider, u"服务商列表"_s,
       u"provider-import"_s},
      {u"providers-segment-1"_s, u"route"_s, drop_route, u"路由列表"_s, u"route-add"_s},
  };
  for (const Case& c : cases) {
    click(c.segment);
    for (const bool forward : {true, false}) {
      const std::string name = c.prefix.toStdString() + (forward ? " Tab" : " Shift+Tab");
      focus(c.prefix + u"-edit-1"_s);
      c.drop(1);
      pulse();
      ASSERT_FALSE(has(c.prefix + u"-edit-2"_s)) << name;
      QWidget* waits = focus_widget();
      ASSERT_NE(waits, nullptr) << name;
      EXPECT_TRUE(waits->isAncestorOf(find(c.prefix + u"-edit-0"_s)))
          << name << ": " << focus_name();
      QAccessibleInterface* read = QAccessible::queryAccessibleInterface(waits);
      ASSERT_NE(read, nullptr) << name;
      EXPECT_EQ(read->text(QAccessible::Name), c.list) << name;
      if (forward) {
        press(Qt::Key_Tab);
        EXPECT_EQ(focus_name(), c.prefix.toStdString() + "-on-0") << name;
      } else {
        press_back_tab();
        EXPECT_EQ(focus_name(), c.above.toStdString()) << name;
      }
    }
  }
}

// The agents' location variables are set before the engine starts, which reads them on its own
// threads from then on.
struct AgentDirs {
  AgentDirs() {
    const fs::path home = test_home();
    qputenv("CODEX_HOME", QByteArray::fromStdString((home / "codex").string()));
    qputenv("OPENCODE_CONFIG_DIR", QByteArray::fromStdString((home / "opencode").string()));
  }
};

struct ImportPage : AgentDirs, ProvidersTest {
  ImportPage() { clear_files(); }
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
  EXPECT_EQ(top_id(), u"import-page"_s);
  EXPECT_TRUE(shows(u"没有找到可以导入的"_s));
  EXPECT_FALSE(has(u"import-add-0"_s));
}

TEST_F(ImportPage, CandidatesShowAddressModelsAndMarks) {
  claude(R"("ANTHROPIC_AUTH_TOKEN":"sk-ant-abcdefghijklmnop","ANTHROPIC_MODEL":"claude-x")");
  opencode(
      R"("relay":{"name":"中转","options":{"baseURL":"https://relay.example/v1","apiKey":"sk-relay"},)"
      R"("models":{"m1":{},"m2":{},"m3":{},"m4":{},"m5":{},"m6":{}}})");
  auto known = provider("已有", "https://relay.example/v1/");
  known.api_keys = {"sk-relay"};
  save(known);
  open();

  EXPECT_TRUE(shows(u"https://api.anthropic.com"_s));
  EXPECT_TRUE(shows(u"sk-ant-a…mnop"_s));
  EXPECT_TRUE(shows(u"1 个模型:claude-x"_s));
  EXPECT_TRUE(shows(u"6 个模型:m1、m2、m3、m4"_s));
  EXPECT_TRUE(shows(u"已添加"_s));
  EXPECT_TRUE(has(u"import-add-0"_s));
  EXPECT_FALSE(has(u"import-add-1"_s)) << "the known candidate has no button";

  // Deleting the known provider elsewhere brings its button back.
  zirozuru::app_engine().delete_provider(stored()[0].id);
  pulse();
  loaded();
  EXPECT_TRUE(has(u"import-add-1"_s));
  EXPECT_FALSE(shows(u"已添加"_s));

  // A changed file shows after "重新读取".
  clear_files();
  click(u"import-reload"_s);
  loaded();
  EXPECT_TRUE(shows(u"没有找到可以导入的"_s));
}

TEST_F(ImportPage, PulsesAndRereadsLeaveUnchangedCardsAlone) {
  claude(R"("ANTHROPIC_AUTH_TOKEN":"sk-ant-abcdefghijklmnop","ANTHROPIC_MODEL":"claude-x")");
  opencode(
      R"("relay":{"name":"中转","options":{"baseURL":"https://relay.example/v1","apiKey":"sk-relay"}})");
  open();
  ASSERT_TRUE(has(u"import-add-1"_s));
  const QList<QWidget*> before = top()->findChildren<QWidget*>();
  pulse();
  EXPECT_EQ(top()->findChildren<QWidget*>(), before);
  click(u"import-reload"_s);
  loaded();
  EXPECT_EQ(top()->findChildren<QWidget*>(), before) << "the same candidates read again";

  // One candidate changed: its card shows it in place.
  opencode(
      R"("relay":{"name":"中转","options":{"baseURL":"https://relay.example/v1","apiKey":"sk-relay"},)"
      R"("models":{"m1":{}}})");
  click(u"import-reload"_s);
  loaded();
  EXPECT_TRUE(shows(u"1 个模型:m1"_s));
  EXPECT_EQ(top()->findChildren<QWidget*>(), before);
}

TEST_F(ImportPage, AddingOpensTheNewProvidersForm) {
  claude(
      R"("ANTHROPIC_BASE_URL":"https://relay.example/api/","ANTHROPIC_AUTH_TOKEN":"sk-relay-token")");
  open();
  click(u"import-add-0"_s);
  EXPECT_EQ(toasts.last(), u"已添加。看一眼模型,再点保存"_s);
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kSuccess);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(top_id(), u"provider-form"_s);
  EXPECT_EQ(text_of(u"provider-base"_s), u"https://relay.example/api"_s);
  EXPECT_TRUE(has(u"provider-delete"_s));

  click(u"back"_s);
  EXPECT_EQ(top_id(), u"import-page"_s);
  loaded();
  EXPECT_TRUE(shows(u"已添加"_s));
  EXPECT_FALSE(has(u"import-add-0"_s));
}

TEST_F(ImportPage, ARefusalIsAnErrorToast) {
  opencode(R"("bad":{"options":{"baseURL":"ftp://relay.example","apiKey":"sk-x"}})");
  open();
  click(u"import-add-0"_s);
  EXPECT_EQ(toasts.last(), u"地址写得不对,要以 http:// 或 https:// 开头"_s);
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(top_id(), u"import-page"_s);
}

}  // namespace
}  // namespace zirozuru::testing
