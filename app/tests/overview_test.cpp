// The overview tab over a real engine: the gateway card, the figures of real traffic, copying, the
// local key's reset, the self-test through the gateway, and the cards that come and go.

#include "usage_support.hpp"

#include "kit/controls.hpp"
#include "kit/focus.hpp"
#include "pages/overview.hpp"
#include "platform.hpp"
#include "shots.hpp"
#include "text/text.hpp"
#include "util/money.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include <fstream>

using namespace Qt::StringLiterals;

namespace zirozuru::testing {
namespace {

namespace qt_test = zirozuru_ui::qt_test;

struct Overview : PageTest {
  Scripted upstream;

  Overview() {
    upstream.reply(completion());
    nav().tab(shell::Tab::overview);
  }
  ~Overview() override { upstream.open(); }

  QString badge() const { return text_of(u"gateway-badge"_s); }
  QStringList stat(const QString& id) const { return label_texts(find(id)); }
  bool shows(const QString& text) const { return label_texts(top()).contains(text); }
  // An upstream proxy the settings edit refuses, stored behind its back as an old file could hold.
  static void store_invalid_proxy() {
    ASSERT_FALSE(inner().commit([](model::Config& c) -> std::optional<std::string> {
      c.settings.upstream_proxy = "ftp://proxy.example";
      return std::nullopt;
    }));
  }
};

TEST_F(Overview, GatewayCardFollowsTheSwitchAndTheEngine) {
  EXPECT_EQ(badge(), u"已关闭"_s);
  EXPECT_FALSE(find<QPushButton>(u"self-test"_s)->isEnabled());

  // A port someone else holds: the start fails.
  boost::asio::io_context io;
  // Not a port-0 one: once it is let go below, nobody else may be handed it before the gateway.
  boost::asio::ip::tcp::acceptor taken(io,
                                       {boost::asio::ip::make_address("127.0.0.1"), free_port()});
  const std::uint16_t port = taken.local_endpoint().port();
  ASSERT_FALSE(zirozuru::app_engine().edit_settings([&](model::Settings& s) {
    s.port = port;
    s.gateway_on = true;
  }));
  ASSERT_TRUE(qt_test::wait_for([] { return !zirozuru::app_engine().gateway().text.empty(); }));
  pulse();
  EXPECT_EQ(badge(), u"出错"_s);
  EXPECT_EQ(text_of(u"gateway-error"_s).toStdString(),
            fmt::format("网关没能启动:端口 {} 已被占用,请换一个端口", port));

  // Off with the old error still held: muted, no red notice.
  click(u"gateway-switch"_s);
  EXPECT_FALSE(zirozuru::app_engine().settings().gateway_on);
  pulse();
  EXPECT_EQ(badge(), u"已关闭"_s);
  EXPECT_FALSE(has(u"gateway-error"_s));
  EXPECT_FALSE(find<QAbstractButton>(u"gateway-switch"_s)->isChecked());

  taken.close();
  click(u"gateway-switch"_s);
  EXPECT_TRUE(zirozuru::app_engine().settings().gateway_on);
  ASSERT_TRUE(qt_test::wait_for([] { return zirozuru::app_engine().gateway().running; }));
  pulse();
  EXPECT_EQ(badge(), u"运行中"_s);
  EXPECT_TRUE(find<QPushButton>(u"self-test"_s)->isEnabled());
  EXPECT_EQ(text_of(u"gateway-base"_s),
            QString::fromStdString(fmt::format("http://127.0.0.1:{}", port)));
}

TEST_F(Overview, ARefusedSwitchIsShownAndChangesNothing) {
  store_invalid_proxy();
  pulse();
  click(u"gateway-switch"_s);
  EXPECT_TRUE(toasted(u"代理地址要以 http://、https:// 或 socks5:// 开头"_s));
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);
  EXPECT_FALSE(zirozuru::app_engine().settings().gateway_on);
  EXPECT_FALSE(find<QAbstractButton>(u"gateway-switch"_s)->isChecked());
}

TEST_F(Overview, FiguresCountTodaysTrafficAndMarkUnpricedCost) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"}, model::Price{2, 8, 0, 0});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chat("alpha"), 200);
  upstream.reply(json(400, R"({"error":{"message":"bad request"}})"));
  EXPECT_GE(chat("alpha"), 400);
  pulse();
  // 3 × (1200 in, 300 out) at $2 / $8 per million: 3 × $0.0048.
  const QString cost = QString::fromStdString(util::money(14'400));
  EXPECT_EQ(stat(u"stat-today-requests"_s), (QStringList{u"今天请求"_s, u"4"_s, u"成功率 75%"_s}));
  EXPECT_EQ(stat(u"stat-today-tokens"_s),
            (QStringList{u"今天 Token"_s, u"4.5K"_s, u"输入 3.6K · 输出 900"_s}));
  EXPECT_EQ(stat(u"stat-today-cost"_s),
            (QStringList{u"今天花费(估算)"_s, cost, u"本月 "_s + cost}));
  EXPECT_EQ(stat(u"stat-month-tokens"_s), (QStringList{u"本月 Token"_s, u"4.5K"_s, u"4 次请求"_s}));

  add_provider("Free", upstream, {"zz-unpriced-model"});
  upstream.reply(completion());
  EXPECT_EQ(chat("zz-unpriced-model"), 200);
  pulse();
  EXPECT_EQ(stat(u"stat-today-cost"_s),
            (QStringList{u"今天花费(估算)"_s, cost + u"+"_s, u"本月 "_s + cost + u"+"_s}));
}

TEST_F(Overview, CopiesAddressKeyModelsAndSnippets) {
  add_provider("Fake", upstream, {"alpha", "beta"});
  pulse();
  const std::string key = zirozuru::app_engine().settings().local_key;
  auto* clipboard = QGuiApplication::clipboard();

  click(u"copy-base"_s);
  EXPECT_EQ(clipboard->text(), u"http://127.0.0.1:18800"_s);
  EXPECT_TRUE(toasted(u"已复制接口地址"_s));
  click(u"copy-key"_s);
  EXPECT_EQ(clipboard->text().toStdString(), key);
  EXPECT_TRUE(toasted(u"已复制本地密钥"_s));
  EXPECT_EQ(text_of(u"local-key"_s).toStdString(), zirozuru_ui::text::mask(key));

  EXPECT_EQ(text_of(u"model-chip-1"_s), u"beta"_s);
  click(u"model-chip-1"_s);
  EXPECT_EQ(clipboard->text(), u"beta"_s);
  EXPECT_TRUE(toasted(u"已复制模型名"_s));

  const QString shown = text_of(u"snippet-0"_s);
  EXPECT_FALSE(shown.contains(QString::fromStdString(key)));
  EXPECT_TRUE(shown.contains(QString::fromStdString(zirozuru_ui::text::mask(key))));
  click(u"copy-snippet-0"_s);
  EXPECT_TRUE(clipboard->text().contains(QString::fromStdString(key)));
  EXPECT_TRUE(toasted(u"已复制配置"_s));
  EXPECT_TRUE(has(u"copy-snippet-5"_s));

  // Seven "复制" and two "设置"-like buttons: each says what it copies or sets.
  EXPECT_EQ(accessible_name(u"copy-base"_s), u"复制 接口地址"_s);
  EXPECT_EQ(accessible_name(u"copy-key"_s), u"复制 本地密钥"_s);
  EXPECT_EQ(accessible_name(u"reset-key"_s), u"重置 本地密钥"_s);
  EXPECT_EQ(accessible_name(u"overview-privacy"_s), u"设置 隐私遮蔽"_s);
  EXPECT_TRUE(accessible_name(u"copy-snippet-0"_s).startsWith(u"复制 "_s));
  EXPECT_EQ(repeated_names(), QStringList{});
}

TEST_F(Overview, ResettingTheKeyLocksTheOldOneOut) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  const std::string old_key = zirozuru::app_engine().settings().local_key;
  answer(true);
  click(u"reset-key"_s);
  EXPECT_EQ(last_confirm_title(), u"重置本地密钥?"_s);
  EXPECT_TRUE(wait_toast(u"本地密钥已重置"_s));
  const std::string new_key = zirozuru::app_engine().settings().local_key;
  EXPECT_NE(new_key, old_key);

  testing_http::Client client(zirozuru::app_engine().gateway().port);
  const auto old_reply = client.get("/v1/models", {{"authorization", "Bearer " + old_key}});
  EXPECT_EQ(old_reply.status, 401);
  EXPECT_EQ(client.get("/v1/models", {{"authorization", "Bearer " + new_key}}).status, 200);
  pulse();
  EXPECT_EQ(text_of(u"local-key"_s).toStdString(), zirozuru_ui::text::mask(new_key));
}

TEST_F(Overview, ARefusedResetSaysSoAndKeepsTheKey) {
  store_invalid_proxy();
  const std::string key = zirozuru::app_engine().settings().local_key;
  answer(true);
  click(u"reset-key"_s);
  EXPECT_TRUE(toasted(u"代理地址要以 http://、https:// 或 socks5:// 开头"_s));
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);
  EXPECT_FALSE(toasted(u"本地密钥已重置"_s));
  EXPECT_EQ(zirozuru::app_engine().settings().local_key, key);
}

TEST_F(Overview, SelfTestRunsThroughTheGateway) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  pulse();
  upstream.close();
  click(u"self-test"_s);
  auto* button = find<QPushButton>(u"self-test"_s);
  EXPECT_EQ(button->text(), u"检查中…"_s);
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(button));
  EXPECT_FALSE(has(u"self-test-result"_s));
  upstream.open();
  ASSERT_TRUE(qt_test::wait_for([&] { return has(u"self-test-result"_s); }));
  const QString result = text_of(u"self-test-result"_s);
  EXPECT_TRUE(result.startsWith(u"alpha:连接正常"_s)) << result.toStdString();
  EXPECT_TRUE(result.endsWith(u" ms)"_s) || result.endsWith(u" s)"_s)) << result.toStdString();
  EXPECT_EQ(find(u"self-test-result"_s)->property("tone").toString(), u"0"_s);
  EXPECT_EQ(find<QPushButton>(u"self-test"_s)->text(), u"检查整条链路"_s);
  EXPECT_TRUE(find<QPushButton>(u"self-test"_s)->isEnabled());
  EXPECT_FALSE(zirozuru_ui::kit::is_busy(find(u"self-test"_s)));
}

// "检查整条链路" pressed from the keyboard keeps the keyboard while it runs and after: "重置" (a
// new local key, every configured tool locked out) is never one key away. Space while it runs does
// nothing; once it has answered, Space runs it again.
TEST_F(Overview, TheSelfTestKeepsTheKeyboardAwayFromReset) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  pulse();
  const std::string key = zirozuru::app_engine().settings().local_key;
  upstream.close();
  find(u"self-test"_s)->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  EXPECT_EQ(text_of(u"self-test"_s), u"检查中…"_s);
  EXPECT_EQ(focus_name(), "self-test");
  press(Qt::Key_Space);
  press(Qt::Key_Return);
  EXPECT_EQ(focus_name(), "self-test");
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());

  upstream.open();
  ASSERT_TRUE(qt_test::wait_for([&] { return has(u"self-test-result"_s); }));
  EXPECT_EQ(focus_name(), "self-test");
  upstream.close();
  press(Qt::Key_Space);
  EXPECT_EQ(text_of(u"self-test"_s), u"检查中…"_s) << "Space ran the check again";
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());
  upstream.open();
  ASSERT_TRUE(qt_test::wait_for([&] { return text_of(u"self-test"_s) == u"检查整条链路"_s; }));
  EXPECT_EQ(zirozuru::app_engine().settings().local_key, key);

  // The gateway stopped: the check turns off, and the keyboard waits on the gateway's card.
  ASSERT_FALSE(
      zirozuru::app_engine().edit_settings([](model::Settings& s) { s.gateway_on = false; }));
  ASSERT_TRUE(qt_test::wait_for([&] {
    pulse();
    return !find(u"self-test"_s)->isEnabled();
  }));
  EXPECT_EQ(focus_widget(), card_of(u"copy-key"_s)) << focus_name();
  press(Qt::Key_Space);
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());
}

TEST_F(Overview, SelfTestWithoutModelsFailsInRed) {
  gateway_on();
  pulse();
  click(u"self-test"_s);
  ASSERT_TRUE(qt_test::wait_for([&] { return has(u"self-test-result"_s); }));
  EXPECT_EQ(text_of(u"self-test-result"_s), u"没有通:还没有可用的模型:先添加服务商并填好模型"_s);
  EXPECT_EQ(find(u"self-test-result"_s)->property("tone").toString(), u"2"_s);
}

TEST_F(Overview, EmptySetupShowsTheImportCardAndPlaceholders) {
  EXPECT_TRUE(shows(u"已经在用 Claude Code、Codex 或 OpenCode?"_s));
  EXPECT_TRUE(shows(u"还没有模型。先到「服务商」里添加一个服务商,再填上它的模型。"_s));
  EXPECT_FALSE(has(u"model-chip-0"_s));
  EXPECT_TRUE(text_of(u"snippet-0"_s).contains(u"模型名"_s));
  EXPECT_EQ(text_of(u"privacy-badge"_s), u"未开启"_s);

  model::Policies on;
  on.mask.secrets = model::MaskMode::mask;
  ASSERT_FALSE(zirozuru::app_engine().set_policies(on));
  pulse();
  EXPECT_EQ(text_of(u"privacy-badge"_s), u"已开启"_s);
  EXPECT_EQ(find(u"privacy-badge"_s)->property("tone").toString(), u"0"_s);

  click(u"overview-import"_s);
  EXPECT_EQ(top_id(), u"import-page"_s);
  nav().tab(shell::Tab::overview);
  click(u"overview-privacy"_s);
  EXPECT_EQ(top_id(), u"privacy-page"_s);
  nav().tab(shell::Tab::overview);

  add_provider("Fake", upstream, {"alpha"});
  pulse();
  EXPECT_FALSE(shows(u"已经在用 Claude Code、Codex 或 OpenCode?"_s));
}

TEST_F(Overview, AKeyThatFailsCoolsDownAndIsListed) {
  gateway_on();
  upstream.handle([](const fake::Seen& seen) {
    if (seen.header("authorization") == "Bearer sk-first")
      return json(429, R"({"error":{"message":"slow down"}})");
    return completion();
  });
  add_provider("Moonshot", upstream, {"kimi"}, std::nullopt, {"sk-first", "sk-second"});
  EXPECT_EQ(chat("kimi"), 200);
  ASSERT_FALSE(zirozuru::app_engine().key_health().empty());
  pulse();
  EXPECT_TRUE(shows(u"暂时不用的 Key"_s));
  EXPECT_TRUE(shows(u"Moonshot · Key 1"_s));
  bool cooling = false;
  for (const auto& t : label_texts(top()))
    if (t.startsWith(u"冷却 "_s) && t.endsWith(u" · slow down"_s)) cooling = true;
  EXPECT_TRUE(cooling) << label_texts(top()).join(u"|"_s).toStdString();
}

// Thirteen models, some named with 128 characters without a space, and a route named so, as a
// configuration from another device may hold them: in every window, from the narrowest to one
// wider than the column, every model has its chip inside its row (the long ones cut with "…"),
// the snippets wrap inside them, and the cards keep their buttons.
TEST_F(Overview, LongModelNamesNeverWidenThePageNorDropAChip) {
  std::vector<std::string> models;
  for (int i = 0; i < 12; ++i)
    models.push_back(i % 4 == 0 ? long_latin_name("model" + std::to_string(i))
                                : "m-" + std::to_string(i) + std::string(i * 3, 'm'));
  const std::string provider = add_provider("Acme", upstream, models);
  ASSERT_FALSE(inner().commit([&](model::Config& c) -> std::optional<std::string> {
    model::Route route;
    route.id = "r-long";
    route.name = long_chinese_name();
    route.targets = {{provider, "", 1}};
    c.routes.push_back(route);
    return std::nullopt;
  }));
  pulse();
  const std::size_t chips = zirozuru::app_engine().models().size();
  ASSERT_EQ(chips, 13u);
  for (const int width : kWidths) {
    SCOPED_TRACE(width);
    window.resize(width, 900);
    EXPECT_EQ(zirozuru_ui::shots::overflows(window.root.get()), std::vector<std::string>{});
    for (std::size_t i = 0; i < chips; ++i) {
      QWidget* chip = find(zirozuru_ui::kit::indexed("model-chip", i));
      ASSERT_NE(chip, nullptr) << i;
      EXPECT_TRUE(chip->isVisible()) << i;
    }
    QWidget* privacy = find(u"overview-privacy"_s);
    EXPECT_LE(privacy->mapTo(window.root.get(), QPoint(privacy->width(), 0)).x(), width);
  }
}

// A long provider name and a long error without a space: the cool-down row cuts each with "…"
// where it does not fit, and the page keeps to its column.
TEST_F(Overview, ALongCoolDownRowIsCutNotWider) {
  gateway_on();
  const std::string long_error(300, 'E');
  upstream.handle([&](const fake::Seen& seen) {
    if (seen.header("authorization") == "Bearer sk-first")
      return json(429, R"({"error":{"message":")" + long_error + R"("}})");
    return completion();
  });
  add_provider(std::string(120, 'P'), upstream, {"kimi"}, std::nullopt, {"sk-first", "sk-second"});
  EXPECT_EQ(chat("kimi"), 200);
  ASSERT_FALSE(zirozuru::app_engine().key_health().empty());
  pulse();
  ASSERT_TRUE(shows(u"暂时不用的 Key"_s));
  for (const int width : {1060, 400}) {
    SCOPED_TRACE(width);
    window.resize(width);
    EXPECT_EQ(zirozuru_ui::shots::overflows(window.root.get()), std::vector<std::string>{});
    // The error is cut in both windows; the name as well where the window is narrow.
    QStringList cut;
    for (auto* l : top()->findChildren<QLabel*>())
      if (l->isVisible() && (l->text().contains(u"EEEE"_s) || l->text().startsWith(u"PPPP"_s)) &&
          l->width() < l->fontMetrics().horizontalAdvance(l->text()))
        cut << l->text().left(3);
    EXPECT_EQ(cut, width < 500 ? (QStringList{u"PPP"_s, u"冷却 "_s}) : QStringList{u"冷却 "_s});
  }
}

TEST_F(Overview, NoticeAndReleaseBanner) {
  {
    std::lock_guard lock(inner().state_mu);
    inner().state.notice = "config.json 读不出来,已经放到一边。";
    inner().state.release = update::Release{
        "0.2.0", "网关更快了。", "https://download.zirozuru.app/zirozuru/Zirozuru-0.2.0.dmg"};
  }
  pulse();
  EXPECT_TRUE(shows(u"config.json 读不出来,已经放到一边。"_s));
  EXPECT_TRUE(shows(u"有新版本 0.2.0。网关更快了。"_s));

  // The platform's opener, recorded.
  const auto record = test_home() / "opened.txt";
  const auto opener = test_home() / "opener.sh";
  {
    std::ofstream script(opener);
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  zirozuru_platform::set_opener(opener.string());
  click(u"update-open"_s);
  ASSERT_TRUE(qt_test::wait_for([&] { return std::filesystem::exists(record); }));
  EXPECT_TRUE(qt_test::wait_for([&] {
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    return line == "https://download.zirozuru.app/zirozuru/Zirozuru-0.2.0.dmg";
  }));
  std::filesystem::remove(record);

  {
    std::lock_guard lock(inner().state_mu);
    inner().state.release->url = "file:///Applications/Calculator.app";
  }
  pulse();
  qt_test::LogCapture log("zirozuru::pages::overview");
  click(u"update-open"_s);
  EXPECT_NE(log.text().find("file:///Applications/Calculator.app"), std::string::npos)
      << log.text();
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_TRUE(has(u"update-open"_s));
  zirozuru_platform::set_opener({});

  click(u"notice-dismiss"_s);
  EXPECT_FALSE(zirozuru::app_engine().notice());
  pulse();
  EXPECT_FALSE(has(u"notice-dismiss"_s));
  {
    std::lock_guard lock(inner().state_mu);
    inner().state.release.reset();
  }
}

TEST_F(Overview, ARenderChangesOnlyWhatDiffersAndLeavesFocusAndSelectionAlone) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha", "beta"});
  pulse();
  QWidget* page = top();
  const QSet<QWidget*> built = widgets_of(page);
  const QStringList texts = label_texts(page);

  // Nothing changed: nothing is built, every text stays.
  pulse();
  EXPECT_EQ(widgets_of(page), built);
  EXPECT_EQ(label_texts(page), texts);

  // A selection in a snippet and the focus on a button outlast a Pulse and a recorded request.
  auto* snippet = find<QLabel>(u"snippet-1"_s);
  ASSERT_NE(snippet, nullptr);
  snippet->setSelection(0, 12);
  const QString selected = snippet->selectedText();
  ASSERT_FALSE(selected.isEmpty());
  QWidget* copy = find(u"copy-key"_s);
  copy->setFocus();
  ASSERT_TRUE(copy->hasFocus());
  pulse();
  EXPECT_EQ(snippet->selectedText(), selected);
  EXPECT_TRUE(copy->hasFocus()) << QApplication::focusWidget();

  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  EXPECT_EQ(stat(u"stat-today-requests"_s), (QStringList{u"今天请求"_s, u"1"_s, u"成功率 100%"_s}));
  EXPECT_EQ(widgets_of(page), built);
  EXPECT_EQ(snippet->selectedText(), selected);
  EXPECT_TRUE(copy->hasFocus()) << QApplication::focusWidget();

  // The switch flipped with Space keeps the focus through its own re-render.
  QWidget* gateway = find(u"gateway-switch"_s);
  gateway->setFocus();
  QTest::keyClick(gateway, Qt::Key_Space);
  qt_test::settle();
  EXPECT_FALSE(zirozuru::app_engine().settings().gateway_on);
  EXPECT_EQ(badge(), u"已关闭"_s);
  EXPECT_TRUE(gateway->hasFocus()) << QApplication::focusWidget();
  pulse();
  EXPECT_TRUE(gateway->hasFocus()) << QApplication::focusWidget();
}

TEST_F(Overview, ListsGainAndLoseOnlyTheirOwnRows) {
  add_provider("Fake", upstream, {"alpha"});
  pulse();
  QWidget* alpha = find(u"model-chip-0"_s);
  ASSERT_NE(alpha, nullptr);
  const std::string second = add_provider("Second", upstream, {"aaa-first"});
  pulse();
  // The new name sorts first: the old chip moves and takes the next id.
  EXPECT_EQ(text_of(u"model-chip-0"_s), u"aaa-first"_s);
  EXPECT_EQ(find(u"model-chip-1"_s), alpha);
  click(u"model-chip-1"_s);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), u"alpha"_s);
  zirozuru::app_engine().delete_provider(second);
  pulse();
  EXPECT_EQ(find(u"model-chip-0"_s), alpha);
  EXPECT_FALSE(has(u"model-chip-1"_s));
}

}  // namespace
}  // namespace zirozuru::testing

namespace zirozuru::testing {
namespace {

// Tab goes down the page as it is drawn: the model chips, then the snippets' copy buttons under
// them, whether the models were there when the window opened or came later.
TEST_F(Overview, TabWalksTheModelsBeforeTheSnippetsUnderThem) {
  add_provider("Fake", upstream, {"alpha", "beta"});
  // From the privacy card's button, the last control above the models.
  const auto walk = [](QWidget* page) {
    return qt_test::tab_through(qt_test::find(page, u"overview-privacy"_s), 4);
  };
  const QStringList expected{u"model-chip-0"_s, u"model-chip-1"_s, u"copy-snippet-0"_s,
                             u"copy-snippet-1"_s};
  // Came later: the page was built before the provider.
  pulse();
  EXPECT_EQ(walk(top()), expected);
  // There from the start: a window opened now.
  ShellWindow fresh;
  fresh.nav().tab(shell::Tab::overview);
  qt_test::settle();
  EXPECT_EQ(walk(fresh.top()), expected);
}

}  // namespace
}  // namespace zirozuru::testing
