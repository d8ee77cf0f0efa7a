// The route form on a real engine: opening, checks, rows, chips, saving and deleting.

#include "kit/controls.hpp"
#include "policy_support.hpp"
#include "shots.hpp"

#include <QAccessible>

using namespace Qt::StringLiterals;

namespace zirozuru::testing {
namespace {

struct RouteForm : PolicyPageTest {
  void open(std::optional<std::string> id = std::nullopt) {
    nav().push(shell::sub::RouteForm{std::move(id)});
    zirozuru_ui::qt_test::settle();
    ASSERT_EQ(top_id(), u"route-form"_s);
  }
  std::vector<model::Route> routes() const { return zirozuru::app_engine().config().routes; }
  QStringList headers() const { return texts().filter(QRegularExpression(u"^目标 \\d+$"_s)); }
  QString form_provider() const {
    return find<QComboBox>(u"route-provider-0"_s)->currentData().toString();
  }
};

TEST_F(RouteForm, ANewRouteOpensWithOneRowAndSavesOneEnabledTarget) {
  const std::string p1 = add_provider("甲服务商", {"gpt-4o", "gpt-4o-mini"});
  add_provider("乙服务商", {"claude-sonnet-4"});
  open();
  EXPECT_TRUE(shows(u"添加路由"_s));
  EXPECT_EQ(headers(), QStringList{u"目标 1"_s});
  EXPECT_EQ(find<QComboBox>(u"route-provider-0"_s)->currentText(), u"甲服务商"_s);
  EXPECT_EQ(text_of(u"route-model-0"_s), u""_s);
  EXPECT_EQ(top()->findChild<QLineEdit*>(u"route-weight-0"_s)->text(),
            u"1"_s);  // shown when weighted
  EXPECT_FALSE(has(u"route-enabled"_s));
  EXPECT_FALSE(has(u"route-delete"_s));
  EXPECT_FALSE(has(u"route-sticky"_s));  // priority
  EXPECT_FALSE(has(u"route-weight-0"_s));

  type(u"route-name"_s, u"gpt-4o"_s);
  click(u"route-save"_s);
  const auto rs = routes();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].name, "gpt-4o");
  EXPECT_TRUE(rs[0].enabled);
  EXPECT_EQ(rs[0].strategy, model::Strategy::priority);
  EXPECT_EQ(rs[0].targets, (std::vector<model::RouteTarget>{{p1, "", 1}}));
  EXPECT_TRUE(wait_toast(u"已保存"_s));
  EXPECT_NE(top_id(), u"route-form"_s);
}

TEST_F(RouteForm, FormChecksShowInTheRedNoticeAndKeepTheEdits) {
  open();  // no providers at all
  EXPECT_EQ(find<QComboBox>(u"route-provider-0"_s)->count(), 0);
  type(u"route-name"_s, u"   "_s);
  click(u"route-save"_s);
  EXPECT_EQ(notices(), QStringList{u"写上请求里的模型名,如 gpt-4o 或 claude-*"_s});
  type(u"route-name"_s, u"gpt-4o"_s);
  type(u"route-model-0"_s, u"up"_s);
  click(u"route-save"_s);
  // The next attempt replaces the notice.
  EXPECT_EQ(notices(), QStringList{u"第 1 个目标还没选服务商"_s});
  EXPECT_EQ(text_of(u"route-name"_s), u"gpt-4o"_s);
  EXPECT_EQ(text_of(u"route-model-0"_s), u"up"_s);
  EXPECT_TRUE(routes().empty());
}

TEST_F(RouteForm, WeightsCountOnlyWhenWeighted) {
  const std::string p1 = add_provider("甲", {"m"});
  for (const QString& weight : {QString(u"0"_s), QString(u""_s), QString(u"ab"_s)}) {
    open();
    type(u"route-name"_s, u"r"_s);
    choose(u"route-strategy"_s, 2);
    click(u"route-add-row"_s);
    ASSERT_TRUE(has(u"route-weight-1"_s));
    type(u"route-weight-1"_s, weight);
    click(u"route-save"_s);
    EXPECT_EQ(notices(), QStringList{u"第 2 个目标的权重要填 1 以上的整数"_s})
        << weight.toStdString();

    // The same rows under priority save weight 1; a leftover sticky text is ignored.
    choose(u"route-strategy"_s, 1);
    type(u"route-sticky"_s, u"abc"_s);
    choose(u"route-strategy"_s, 0);
    EXPECT_FALSE(has(u"route-sticky"_s));
    EXPECT_FALSE(has(u"route-weight-1"_s));
    click(u"route-save"_s);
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
  } cases[] = {{u"+30"_s, 30},    {u" 30 "_s, 30}, {u""_s, 0},     {u"0"_s, 0},
               {u"2000"_s, 1440}, {u"-1"_s, {}},   {u"3 0"_s, {}}, {u"1.5"_s, {}}};
  int n = 0;
  for (const auto& c : cases) {
    open();
    const std::string name = "r" + std::to_string(n++);
    type(u"route-name"_s, QString::fromStdString(name));
    choose(u"route-strategy"_s, 1);
    type(u"route-sticky"_s, c.text);
    click(u"route-save"_s);
    if (!c.stored) {
      EXPECT_EQ(notices(), QStringList{u"会话保持写不对:写一个整数的分钟数,如 30"_s})
          << c.text.toStdString();
      nav().back();
      continue;
    }
    ASSERT_NE(top_id(), u"route-form"_s)
        << c.text.toStdString() << ": " << notices().join(u""_s).toStdString();
    const auto rs = routes();
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().name, name);
    EXPECT_EQ(rs.back().sticky_minutes, *c.stored) << c.text.toStdString();
  }
}

TEST_F(RouteForm, RowsMoveAndGoWhileTheirFieldsKeepTheirKeys) {
  add_provider("甲", {"m"});
  open();
  type(u"route-model-0"_s, u"first"_s);
  EXPECT_FALSE(enabled(u"route-row-up-0"_s));
  EXPECT_FALSE(enabled(u"route-row-remove-0"_s));
  click(u"route-add-row"_s);
  type(u"route-model-1"_s, u"second"_s);
  EXPECT_TRUE(enabled(u"route-row-up-1"_s));
  EXPECT_TRUE(enabled(u"route-row-remove-0"_s));

  click(u"route-row-up-1"_s);
  EXPECT_EQ(headers(), (QStringList{u"目标 1"_s, u"目标 2"_s}));
  EXPECT_EQ(text_of(u"route-model-0"_s), u"first"_s);
  EXPECT_EQ(text_of(u"route-model-1"_s), u"second"_s);
  EXPECT_LT(find(u"route-model-1"_s)->mapTo(top(), QPoint()).y(),
            find(u"route-model-0"_s)->mapTo(top(), QPoint()).y());
  EXPECT_FALSE(enabled(u"route-row-up-1"_s));
  EXPECT_TRUE(enabled(u"route-row-up-0"_s));

  click(u"route-row-remove-1"_s);
  EXPECT_FALSE(has(u"route-model-1"_s));
  EXPECT_EQ(headers(), QStringList{u"目标 1"_s});
  EXPECT_FALSE(enabled(u"route-row-remove-0"_s));
  EXPECT_FALSE(enabled(u"route-row-up-0"_s));
  EXPECT_EQ(text_of(u"route-model-0"_s), u"first"_s);
}

// Tab goes down the form as it is drawn: the target rows between the strategy and "添加目标",
// in the order they stand, also after a row was added and after one moved up.
TEST_F(RouteForm, TabWalksTheTargetRowsWhereTheyStand) {
  add_provider("甲", {"m"});
  open();
  QTest::keyClick(find(u"route-add-row"_s), Qt::Key_Space);
  zirozuru_ui::qt_test::settle();
  ASSERT_TRUE(has(u"route-model-1"_s));
  const QStringList row0{u"route-provider-0"_s, u"route-model-0"_s, u"route-pick-0"_s};
  const QStringList row1{u"route-provider-1"_s, u"route-model-1"_s, u"route-pick-1000"_s};
  const QStringList end{u"route-add-row"_s, u"route-save"_s, u"route-cancel"_s};
  // The first row's 上移 is off: Tab passes it by.
  EXPECT_EQ(zirozuru_ui::qt_test::tab_through(find(u"route-name"_s), 13),
            (QStringList{u"route-strategy"_s, u"route-row-remove-0"_s} + row0 +
             QStringList{u"route-row-up-1"_s, u"route-row-remove-1"_s} + row1 + end));

  QWidget* up = find(u"route-row-up-1"_s);
  up->setFocus(Qt::TabFocusReason);
  QTest::keyClick(up, Qt::Key_Space);
  zirozuru_ui::qt_test::settle();
  ASSERT_LT(find(u"route-model-1"_s)->mapTo(top(), QPoint()).y(),
            find(u"route-model-0"_s)->mapTo(top(), QPoint()).y());
  EXPECT_EQ(zirozuru_ui::qt_test::tab_through(find(u"route-name"_s), 13),
            (QStringList{u"route-strategy"_s, u"route-row-remove-1"_s} + row1 +
             QStringList{u"route-row-up-0"_s, u"route-row-remove-0"_s} + row0 + end));
}

// Editing a fail-over route from the keyboard: "上移" on target 2 takes it to the top, where its
// "上移" turns off. The keyboard stays on that target's card, never on its "移除" beside it, whose
// next Space would have dropped it without a question; a move that leaves "上移" on keeps it there.
TEST_F(RouteForm, MovingATargetUpKeepsTheKeyboardOnItAndOffItsRemove) {
  const std::string a = add_provider("甲", {"m"});
  const std::string b = add_provider("乙", {"m"});
  const std::string c = add_provider("丙", {"m"});
  model::Route failover;
  failover.name = "r-failover";
  failover.strategy = model::Strategy::priority;  // the first that answers
  failover.targets = {{a, "", 1}, {b, "", 1}, {c, "", 1}};
  auto id = zirozuru::app_engine().save_route(failover);
  ASSERT_TRUE(id) << id.message();
  open(*id);

  // Target 3 up to the middle: its "上移" is still on and keeps the keyboard.
  find(u"route-row-up-2"_s)->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  EXPECT_EQ(focus_name(), "route-row-up-2");
  EXPECT_EQ(accessible_name(u"route-row-up-2"_s), u"上移 目标 2"_s);

  // Up again, to the top: its "上移" turns off; the keyboard waits on its card.
  press(Qt::Key_Space);
  QWidget* moved = card_of(u"route-row-up-2"_s);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(focus_widget(), moved) << focus_name();
  EXPECT_EQ(find(u"route-row-remove-2"_s)->accessibleName(), u"移除 目标 1"_s);

  // The next keys remove nothing.
  press(Qt::Key_Space);
  press(Qt::Key_Return);
  EXPECT_EQ(headers(), (QStringList{u"目标 1"_s, u"目标 2"_s, u"目标 3"_s}));
  click(u"route-save"_s);
  ASSERT_EQ(routes().size(), 1u);
  EXPECT_EQ(routes()[0].targets,
            (std::vector<model::RouteTarget>{{c, "", 1}, {a, "", 1}, {b, "", 1}}));
}

// The card "上移" left the keyboard on stands in the Tab order where it is drawn, and a screen
// reader names it. The keys a user goes on pressing from there (Shift+Tab, Space, Enter) reach the
// route's "启用" above it, not its "删除"; Tab goes into the card. The route survives.
TEST_F(RouteForm, TheKeyboardGoesOnFromTheCardAMovedTargetLeftItOn) {
  const std::string a = add_provider("甲", {"m"});
  const std::string b = add_provider("乙", {"m"});
  model::Route failover;
  failover.name = "r-failover";
  failover.targets = {{a, "", 1}, {b, "", 1}};
  auto id = zirozuru::app_engine().save_route(failover);
  ASSERT_TRUE(id) << id.message();

  for (const bool forward : {false, true}) {
    open(*id);
    find(u"route-row-up-1"_s)->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    QWidget* moved = card_of(u"route-row-up-1"_s);
    ASSERT_NE(moved, nullptr);
    ASSERT_EQ(focus_widget(), moved) << focus_name();
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(moved);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->text(QAccessible::Name), u"目标 1"_s);

    if (forward) {
      press(Qt::Key_Tab);
      // Its "上移" is off at the top: the card's first control that is on.
      EXPECT_EQ(focus_name(), "route-row-remove-1");
    } else {
      press_back_tab();
      EXPECT_EQ(focus_name(), "route-enabled");
      press(Qt::Key_Space);
      press(Qt::Key_Return);
      EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());
      EXPECT_EQ(routes().size(), 1u);
    }
    nav().back();
  }
  EXPECT_EQ(routes().size(), 1u);
}

// "移除" from the keyboard: the target goes and the keyboard waits on the list of targets, never
// on the next target's "移除". A screen reader names the list; Tab goes on into it where it is
// drawn (the first target's "上移" is off), Shift+Tab back to the strategy above it.
TEST_F(RouteForm, RemovingATargetLeavesTheKeyboardOffTheNextRemove) {
  add_provider("甲", {"m"});
  for (const bool forward : {false, true}) {
    open();
    click(u"route-add-row"_s);
    click(u"route-add-row"_s);
    find(u"route-row-remove-1"_s)->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    EXPECT_FALSE(has(u"route-row-remove-1"_s));
    const QString now = QString::fromStdString(focus_name());
    EXPECT_FALSE(now.startsWith(u"route-row-remove"_s)) << focus_name();
    EXPECT_TRUE(focus_in(top())) << focus_name();
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(focus_widget());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->text(QAccessible::Name), u"目标列表"_s) << focus_name();
    press(Qt::Key_Space);
    EXPECT_EQ(headers(), (QStringList{u"目标 1"_s, u"目标 2"_s}));

    if (forward) {
      press(Qt::Key_Tab);
      EXPECT_EQ(focus_name(), "route-row-remove-0");
    } else {
      press_back_tab();
      EXPECT_EQ(focus_name(), "route-strategy");
    }
    nav().back();
  }
}

// A screen reader names each select by its caption and reads the choice as its value, and says
// which target each 移除 takes away.
// Two targets of one provider, weighted: every control a target repeats says which target it is,
// and says it again after the targets change places.
TEST_F(RouteForm, ControlsAreNamedByWhatTheyAreFor) {
  add_provider("甲", {"m", "n"});
  open();
  choose(u"route-strategy"_s, static_cast<int>(model::Strategy::weighted));
  click(u"route-add-row"_s);
  const auto read = [this](const QString& id, QAccessible::Text what) {
    return QAccessible::queryAccessibleInterface(find(id))->text(what);
  };
  EXPECT_EQ(read(u"route-strategy"_s, QAccessible::Name), u"策略"_s);
  EXPECT_EQ(read(u"route-strategy"_s, QAccessible::Value),
            find<QComboBox>(u"route-strategy"_s)->currentText());
  EXPECT_EQ(read(u"route-provider-1"_s, QAccessible::Value), u"甲"_s);
  EXPECT_EQ(repeated_names(), QStringList{});
  const std::pair<QString, QString> named[] = {
      {u"route-provider-0"_s, u"服务商 目标 1"_s},
      {u"route-provider-1"_s, u"服务商 目标 2"_s},
      {u"route-model-1"_s, u"上游模型(留空 = 原样使用请求里的模型名) 目标 2"_s},
      {u"route-weight-1"_s, u"权重(整数) 目标 2"_s},
      {u"route-pick-1001"_s, u"n 目标 2"_s},
      {u"route-row-remove-0"_s, u"移除 目标 1"_s},
      {u"route-row-remove-1"_s, u"移除 目标 2"_s},
  };
  for (const auto& [id, name] : named)
    EXPECT_EQ(read(id, QAccessible::Name), name) << id.toStdString();
  click(u"route-row-up-1"_s);
  // The row that moved up is the first target now.
  for (const auto& [id, name] : named) {
    QString now = name;
    now.replace(u"目标 2"_s, u"目标 *"_s).replace(u"目标 1"_s, u"目标 2"_s);
    now.replace(u"目标 *"_s, u"目标 1"_s);
    EXPECT_EQ(read(id, QAccessible::Name), now) << id.toStdString();
  }
  EXPECT_EQ(repeated_names(), QStringList{});
}

TEST_F(RouteForm, ChipsFollowTheRowsProviderAndReplaceTheModel) {
  add_provider("甲", {"gpt-4o", "gpt-4o-mini"});
  add_provider("乙", {"claude-sonnet-4"});
  open();
  EXPECT_TRUE(shows(u"这个服务商的模型,点一下填进去:"_s));
  EXPECT_EQ(text_of(u"route-pick-1"_s), u"gpt-4o-mini"_s);
  type(u"route-model-0"_s, u"typed"_s);
  click(u"route-pick-1"_s);
  EXPECT_EQ(text_of(u"route-model-0"_s), u"gpt-4o-mini"_s);

  choose(u"route-provider-0"_s, 1);
  EXPECT_EQ(text_of(u"route-pick-0"_s), u"claude-sonnet-4"_s);
  EXPECT_FALSE(has(u"route-pick-1"_s));

  // A second row's chips are keyed by its own key.
  click(u"route-add-row"_s);
  EXPECT_EQ(text_of(u"route-pick-1000"_s), u"gpt-4o"_s);
  click(u"route-pick-1000"_s);
  EXPECT_EQ(text_of(u"route-model-1"_s), u"gpt-4o"_s);
  EXPECT_EQ(text_of(u"route-model-0"_s), u"gpt-4o-mini"_s);
}

// Providers named as long as the engine keeps them and models named with 200 characters, all
// without a space: in every window down to the narrowest, each row keeps its buttons and its
// select inside, and shows every model of its provider, the long ones cut with "…".
TEST_F(RouteForm, LongNamesNeverWidenTheFormNorHideAChip) {
  std::vector<std::string> models;
  for (int i = 0; i < 13; ++i)
    models.push_back(i % 4 == 0 ? long_latin_name("model" + std::to_string(i), 200)
                                : "m-" + std::to_string(i) + std::string(i * 2, 'm'));
  const std::string latin = add_provider(long_latin_name("Acme"), models);
  const std::string chinese = add_provider(long_chinese_name(), {long_latin_name("up")});
  model::Route route;
  route.name = long_latin_name("route", 100);
  route.strategy = model::Strategy::weighted;
  route.targets = {{latin, models[0], 3}, {chinese, "", 1}};
  auto id = zirozuru::app_engine().save_route(route);
  ASSERT_TRUE(id) << id.message();
  open(*id);
  for (const int width : kWidths) {
    SCOPED_TRACE(width);
    window.resize(width, 900);
    EXPECT_EQ(zirozuru_ui::shots::overflows(window.root.get()), std::vector<std::string>{});
    for (const QString& control :
         {u"route-row-remove-0"_s, u"route-row-remove-1"_s, u"route-provider-1"_s}) {
      QWidget* w = find(control);
      EXPECT_LE(w->mapTo(window.root.get(), QPoint(w->width(), 0)).x(), width)
          << control.toStdString();
    }
    // Every model of the first row's provider has its chip, inside the row.
    for (std::size_t m = 0; m < models.size(); ++m) {
      auto* chip = find<zirozuru_ui::kit::Chip>(zirozuru_ui::kit::indexed("route-pick", m));
      ASSERT_NE(chip, nullptr) << m;
      EXPECT_TRUE(chip->isVisible()) << m;
    }
    EXPECT_TRUE(find<zirozuru_ui::kit::Chip>(u"route-pick-0"_s)->shown().endsWith(QChar(0x2026)));
  }
  // The chip still fills in the whole name.
  click(u"route-pick-4"_s);
  EXPECT_EQ(text_of(u"route-model-0"_s).toStdString(), models[4]);
}

TEST_F(RouteForm, EditingDuplicatesDeletingAndGoneProviders) {
  const std::string p1 = add_provider("甲", {"m"});
  model::Route stored;
  stored.name = "gpt-4o";
  stored.targets = {model::RouteTarget{"gone-provider", "up", 3}};
  auto id = zirozuru::app_engine().save_route(stored);
  ASSERT_TRUE(id) << id.message();

  open();
  type(u"route-name"_s, u"GPT-4o"_s);
  type(u"route-model-0"_s, u"kept"_s);
  click(u"route-save"_s);
  EXPECT_EQ(notices(), QStringList{u"已经有一条叫「GPT-4o」的路由了"_s});
  EXPECT_EQ(text_of(u"route-model-0"_s), u"kept"_s);
  nav().back();

  open(*id);
  EXPECT_TRUE(shows(u"编辑路由"_s));
  EXPECT_EQ(text_of(u"route-name"_s), u"gpt-4o"_s);
  EXPECT_EQ(text_of(u"route-model-0"_s), u"up"_s);
  // The stored target's provider is gone: the first one is chosen.
  EXPECT_EQ(form_provider(), QString::fromStdString(p1));
  ASSERT_TRUE(has(u"route-enabled"_s));
  click(u"route-enabled"_s);
  click(u"route-save"_s);
  ASSERT_EQ(routes().size(), 1u);
  EXPECT_EQ(routes()[0].id, *id);
  EXPECT_FALSE(routes()[0].enabled);
  EXPECT_EQ(routes()[0].targets, (std::vector<model::RouteTarget>{{p1, "up", 3}}));

  open(*id);
  answer(true);
  click(u"route-delete"_s);
  EXPECT_EQ(last_confirm_title(), u"删除这条路由?"_s);
  EXPECT_TRUE(routes().empty());
  EXPECT_NE(top_id(), u"route-form"_s);
  EXPECT_FALSE(toasted(u"已删除"_s));
}

TEST_F(RouteForm, LeavingAsksOnlyAfterAnEdit) {
  add_provider("甲", {"m"});
  open();
  click(u"back"_s);
  EXPECT_NE(top_id(), u"route-form"_s);  // nothing changed: no question

  open();
  click(u"route-add-row"_s);
  answer(false);
  click(u"route-cancel"_s);
  EXPECT_EQ(last_confirm_title(), u"放弃修改?"_s);
  EXPECT_EQ(top_id(), u"route-form"_s);
}

}  // namespace
}  // namespace zirozuru::testing
