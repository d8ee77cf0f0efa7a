// The overview tab over a real engine: the gateway card, the figures of real traffic, copying, the
// local key's reset, the self-test through the gateway, and the cards that come and go.

#include "usage_support.hpp"

#include "text/text.hpp"
#include "util/money.hpp"
#include "pages/overview.hpp"
#include "platform.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include <fstream>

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

  QString badge() const { return text_of("gateway-badge"); }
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
  EXPECT_EQ(badge(), "已关闭");
  EXPECT_FALSE(find<QPushButton>("self-test")->isEnabled());

  // A port someone else holds: the start fails.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = taken.local_endpoint().port();
  ASSERT_FALSE(zirozuru::app_engine().edit_settings([&](model::Settings& s) {
    s.port = port;
    s.gateway_on = true;
  }));
  ASSERT_TRUE(qt_test::wait_for([] { return !zirozuru::app_engine().gateway().text.empty(); }));
  pulse();
  EXPECT_EQ(badge(), "出错");
  EXPECT_EQ(text_of("gateway-error").toStdString(), fmt::format("网关没能启动:端口 {} 已被占用,请换一个端口", port));

  // Off with the old error still held: muted, no red notice.
  click("gateway-switch");
  EXPECT_FALSE(zirozuru::app_engine().settings().gateway_on);
  pulse();
  EXPECT_EQ(badge(), "已关闭");
  EXPECT_FALSE(has("gateway-error"));
  EXPECT_FALSE(find<QAbstractButton>("gateway-switch")->isChecked());

  taken.close();
  click("gateway-switch");
  EXPECT_TRUE(zirozuru::app_engine().settings().gateway_on);
  ASSERT_TRUE(qt_test::wait_for([] { return zirozuru::app_engine().gateway().running; }));
  pulse();
  EXPECT_EQ(badge(), "运行中");
  EXPECT_TRUE(find<QPushButton>("self-test")->isEnabled());
  EXPECT_EQ(text_of("gateway-base"), QString::fromStdString(fmt::format("http://127.0.0.1:{}", port)));
}

TEST_F(Overview, ARefusedSwitchIsShownAndChangesNothing) {
  store_invalid_proxy();
  pulse();
  click("gateway-switch");
  EXPECT_TRUE(toasted("代理地址要以 http://、https:// 或 socks5:// 开头"));
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);
  EXPECT_FALSE(zirozuru::app_engine().settings().gateway_on);
  EXPECT_FALSE(find<QAbstractButton>("gateway-switch")->isChecked());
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
  EXPECT_EQ(stat("stat-today-requests"), (QStringList{"今天请求", "4", "成功率 75%"}));
  EXPECT_EQ(stat("stat-today-tokens"), (QStringList{"今天 Token", "4.5K", "输入 3.6K · 输出 900"}));
  EXPECT_EQ(stat("stat-today-cost"), (QStringList{"今天花费(估算)", cost, "本月 " + cost}));
  EXPECT_EQ(stat("stat-month-tokens"), (QStringList{"本月 Token", "4.5K", "4 次请求"}));

  add_provider("Free", upstream, {"zz-unpriced-model"});
  upstream.reply(completion());
  EXPECT_EQ(chat("zz-unpriced-model"), 200);
  pulse();
  EXPECT_EQ(stat("stat-today-cost"), (QStringList{"今天花费(估算)", cost + "+", "本月 " + cost + "+"}));
}

TEST_F(Overview, CopiesAddressKeyModelsAndSnippets) {
  add_provider("Fake", upstream, {"alpha", "beta"});
  pulse();
  const std::string key = zirozuru::app_engine().settings().local_key;
  auto* clipboard = QGuiApplication::clipboard();

  click("copy-base");
  EXPECT_EQ(clipboard->text(), "http://127.0.0.1:18800");
  EXPECT_TRUE(toasted("已复制接口地址"));
  click("copy-key");
  EXPECT_EQ(clipboard->text().toStdString(), key);
  EXPECT_TRUE(toasted("已复制本地密钥"));
  EXPECT_EQ(text_of("local-key").toStdString(), zirozuru_ui::text::mask(key));

  EXPECT_EQ(text_of("model-chip-1"), "beta");
  click("model-chip-1");
  EXPECT_EQ(clipboard->text(), "beta");
  EXPECT_TRUE(toasted("已复制模型名"));

  const QString shown = text_of("snippet-0");
  EXPECT_FALSE(shown.contains(QString::fromStdString(key)));
  EXPECT_TRUE(shown.contains(QString::fromStdString(zirozuru_ui::text::mask(key))));
  click("copy-snippet-0");
  EXPECT_TRUE(clipboard->text().contains(QString::fromStdString(key)));
  EXPECT_TRUE(toasted("已复制配置"));
  EXPECT_TRUE(has("copy-snippet-5"));
}

TEST_F(Overview, ResettingTheKeyLocksTheOldOneOut) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  const std::string old_key = zirozuru::app_engine().settings().local_key;
  answer(true);
  click("reset-key");
  EXPECT_EQ(last_confirm_title(), "重置本地密钥?");
  EXPECT_TRUE(toasted("本地密钥已重置"));
  const std::string new_key = zirozuru::app_engine().settings().local_key;
  EXPECT_NE(new_key, old_key);

  testing_http::Client client(zirozuru::app_engine().gateway().port);
  const auto old_reply = client.get("/v1/models", {{"authorization", "Bearer " + old_key}});
  EXPECT_EQ(old_reply.status, 401);
  EXPECT_EQ(client.get("/v1/models", {{"authorization", "Bearer " + new_key}}).status, 200);
  pulse();
  EXPECT_EQ(text_of("local-key").toStdString(), zirozuru_ui::text::mask(new_key));
}

TEST_F(Overview, ARefusedResetSaysSoAndKeepsTheKey) {
  store_invalid_proxy();
  const std::string key = zirozuru::app_engine().settings().local_key;
  answer(true);
  click("reset-key");
  EXPECT_TRUE(toasted("代理地址要以 http://、https:// 或 socks5:// 开头"));
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);
  EXPECT_FALSE(toasted("本地密钥已重置"));
  EXPECT_EQ(zirozuru::app_engine().settings().local_key, key);
}

TEST_F(Overview, SelfTestRunsThroughTheGateway) {
  gateway_on();
  add_provider("Fake", upstream, {"alpha"});
  pulse();
  upstream.close();
  click("self-test");
  auto* button = find<QPushButton>("self-test");
  EXPECT_EQ(button->text(), "检查中…");
  EXPECT_FALSE(button->isEnabled());
  EXPECT_FALSE(has("self-test-result"));
  upstream.open();
  ASSERT_TRUE(qt_test::wait_for([&] { return has("self-test-result"); }));
  const QString result = text_of("self-test-result");
  EXPECT_TRUE(result.startsWith("alpha:连接正常")) << result.toStdString();
  EXPECT_TRUE(result.endsWith(" ms)") || result.endsWith(" s)")) << result.toStdString();
  EXPECT_EQ(find("self-test-result")->property("tone").toString(), "0");
  EXPECT_EQ(find<QPushButton>("self-test")->text(), "检查整条链路");
  EXPECT_TRUE(find<QPushButton>("self-test")->isEnabled());
}

TEST_F(Overview, SelfTestWithoutModelsFailsInRed) {
  gateway_on();
  pulse();
  click("self-test");
  ASSERT_TRUE(qt_test::wait_for([&] { return has("self-test-result"); }));
  EXPECT_EQ(text_of("self-test-result"), "没有通:还没有可用的模型:先添加服务商并填好模型");
  EXPECT_EQ(find("self-test-result")->property("tone").toString(), "2");
}

TEST_F(Overview, EmptySetupShowsTheImportCardAndPlaceholders) {
  EXPECT_TRUE(shows("已经在用 Claude Code、Codex 或 OpenCode?"));
  EXPECT_TRUE(shows("还没有模型。先到「服务商」里添加一个服务商,再填上它的模型。"));
  EXPECT_FALSE(has("model-chip-0"));
  EXPECT_TRUE(text_of("snippet-0").contains("模型名"));
  EXPECT_EQ(text_of("privacy-badge"), "未开启");

  model::Policies on;
  on.mask.secrets = model::MaskMode::mask;
  ASSERT_FALSE(zirozuru::app_engine().set_policies(on));
  pulse();
  EXPECT_EQ(text_of("privacy-badge"), "已开启");
  EXPECT_EQ(find("privacy-badge")->property("tone").toString(), "0");

  click("overview-import");
  EXPECT_EQ(top_id(), "import-page");
  nav().tab(shell::Tab::overview);
  click("overview-privacy");
  EXPECT_EQ(top_id(), "privacy-page");
  nav().tab(shell::Tab::overview);

  add_provider("Fake", upstream, {"alpha"});
  pulse();
  EXPECT_FALSE(shows("已经在用 Claude Code、Codex 或 OpenCode?"));
}

TEST_F(Overview, AKeyThatFailsCoolsDownAndIsListed) {
  gateway_on();
  upstream.handle([](const fake::Seen& seen) {
    if (seen.header("authorization") == "Bearer sk-first") return json(429, R"({"error":{"message":"slow down"}})");
    return completion();
  });
  add_provider("Moonshot", upstream, {"kimi"}, std::nullopt, {"sk-first", "sk-second"});
  EXPECT_EQ(chat("kimi"), 200);
  ASSERT_FALSE(zirozuru::app_engine().key_health().empty());
  pulse();
  EXPECT_TRUE(shows("暂时不用的 Key"));
  EXPECT_TRUE(shows("Moonshot · Key 1"));
  bool cooling = false;
  for (const auto& t : label_texts(top()))
    if (t.startsWith("冷却 ") && t.endsWith(" · slow down")) cooling = true;
  EXPECT_TRUE(cooling) << label_texts(top()).join("|").toStdString();
}

TEST_F(Overview, NoticeAndReleaseBanner) {
  {
    std::lock_guard lock(inner().state_mu);
    inner().state.notice = "config.json 读不出来,已经放到一边。";
    inner().state.release = update::Release{"0.2.0", "网关更快了。", "https://download.zirozuru.app/zirozuru/Zirozuru-0.2.0.dmg"};
  }
  pulse();
  EXPECT_TRUE(shows("config.json 读不出来,已经放到一边。"));
  EXPECT_TRUE(shows("有新版本 0.2.0。网关更快了。"));

  // The platform's opener, recorded.
  const auto record = test_home() / "opened.txt";
  const auto opener = test_home() / "opener.sh";
  {
    std::ofstream script(opener);
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  zirozuru_platform::set_opener(opener.string());
  click("update-open");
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
  click("update-open");
  EXPECT_NE(log.text().find("file:///Applications/Calculator.app"), std::string::npos) << log.text();
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_TRUE(has("update-open"));
  zirozuru_platform::set_opener({});

  click("notice-dismiss");
  EXPECT_FALSE(zirozuru::app_engine().notice());
  pulse();
  EXPECT_FALSE(has("notice-dismiss"));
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
  auto* snippet = find<QLabel>("snippet-1");
  ASSERT_NE(snippet, nullptr);
  snippet->setSelection(0, 12);
  const QString selected = snippet->selectedText();
  ASSERT_FALSE(selected.isEmpty());
  QWidget* copy = find("copy-key");
  copy->setFocus();
  ASSERT_TRUE(copy->hasFocus());
  pulse();
  EXPECT_EQ(snippet->selectedText(), selected);
  EXPECT_TRUE(copy->hasFocus()) << QApplication::focusWidget();

  EXPECT_EQ(chat("alpha"), 200);
  pulse();
  EXPECT_EQ(stat("stat-today-requests"), (QStringList{"今天请求", "1", "成功率 100%"}));
  EXPECT_EQ(widgets_of(page), built);
  EXPECT_EQ(snippet->selectedText(), selected);
  EXPECT_TRUE(copy->hasFocus()) << QApplication::focusWidget();

  // The switch flipped with Space keeps the focus through its own re-render.
  QWidget* gateway = find("gateway-switch");
  gateway->setFocus();
  QTest::keyClick(gateway, Qt::Key_Space);
  qt_test::settle();
  EXPECT_FALSE(zirozuru::app_engine().settings().gateway_on);
  EXPECT_EQ(badge(), "已关闭");
  EXPECT_TRUE(gateway->hasFocus()) << QApplication::focusWidget();
  pulse();
  EXPECT_TRUE(gateway->hasFocus()) << QApplication::focusWidget();
}

TEST_F(Overview, ListsGainAndLoseOnlyTheirOwnRows) {
  add_provider("Fake", upstream, {"alpha"});
  pulse();
  QWidget* alpha = find("model-chip-0");
  ASSERT_NE(alpha, nullptr);
  const std::string second = add_provider("Second", upstream, {"aaa-first"});
  pulse();
  // The new name sorts first: the old chip moves and takes the next id.
  EXPECT_EQ(text_of("model-chip-0"), "aaa-first");
  EXPECT_EQ(find("model-chip-1"), alpha);
  click("model-chip-1");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "alpha");
  zirozuru::app_engine().delete_provider(second);
  pulse();
  EXPECT_EQ(find("model-chip-0"), alpha);
  EXPECT_FALSE(has("model-chip-1"));
}

}  // namespace
}  // namespace zirozuru::testing
