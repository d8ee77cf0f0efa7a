// The "我的" tab on the offscreen platform: a real engine on a temporary data directory, pointed
// at a fake cloud service and a fake release feed on 127.0.0.1; the agents' files in a temporary
// home; the platform's login item and updater replaced by a recording stand-in; the resend wait on
// a manual clock.

#include "engine/inner.hpp"
#include "engine/shares/views.hpp"
#include "engine/testing.hpp"
#include "page_support.hpp"
#include "pages/me.hpp"
#include "pages/privacy_text.hpp"
#include "shots.hpp"
#include "support/fake_cloud.hpp"

#include "catalog/overlay.hpp"
#include "kit/controls.hpp"
#include "kit/focus.hpp"

#include <QChildEvent>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include <boost/json.hpp>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

using namespace Qt::StringLiterals;

namespace zirozuru::testing {
namespace {

using engine::account::SyncTesting;

namespace me = zirozuru::pages::me;
using zirozuru_ui::qt_test::wait_for;

// Cloud rounds on a loaded machine can take a while; nothing here waits that long when it works.
constexpr std::chrono::seconds kSlow{30};

// The services the engine is pointed at; made once, before the engine starts, for the whole run.
struct Fakes {
  fake::Cloud cloud;
  std::mutex mu;
  fake::Reply feed_reply;
  fake::Server feed{[this](const fake::Seen&) {
    std::lock_guard lock(mu);
    return feed_reply;
  }};

  void answer_feed(int status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu);
    feed_reply = fake::Reply{};
    feed_reply.status = status;
    feed_reply.headers = {{"Content-Type", "application/json"}};
    feed_reply.body = std::move(body);
    feed_reply.head_delay = delay;
  }
};

Fakes& fakes() {
  static auto* f = new Fakes;  // lives for the run, like the engine pointed at it
  return *f;
}

std::string feed_of(std::string_view version) {
  return fmt::format(R"({{"version":"{}","notes":"修复","packages":[{{"format":"dmg",)"
                     R"("url":"https://dl.example/zirozuru/Zirozuru-{}.dmg"}}]}})",
                     version, version);
}

// A keep-awake tool that cannot take its lock, as one without a system bus: it says why and ends.
const std::string& failing_awake_tool() {
  static const std::string path = [] {
    static auto* dir = new zirozuru_ui::qt_test::TempDir;  // lives for the run, like the engine
    const auto p = dir->path() / "inhibit";
    std::ofstream(p)
        << "#!/bin/sh\necho 'Failed to connect to bus: No such file or directory' >&2\nexit 1\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  }();
  return path;
}

// Constructed before the page fixture, so the engine starts on the fakes.
struct PointAtFakes {
  PointAtFakes() {
    Fakes& f = fakes();
    zirozuru::adjust_engine_options([&f](engine::Options& o) {
      o.keep_awake_command = [tool = failing_awake_tool()](long pid) {
        return std::vector<std::string>{tool, std::to_string(pid)};
      };
      o.cloud_base = f.cloud.base();
      o.site_base = "http://127.0.0.1:" + std::to_string(f.feed.port());
      o.download_base = "https://dl.example";
      o.host_name = [] { return std::string("测试机"); };
    });
  }
};

// What the page asked of the platform.
struct PlatformLog {
  std::vector<bool> login_items;
  bool fail_login_item = false;
  bool updater = false;
  int update_checks = 0;
  std::vector<std::string> opened;
};

struct MePage : PointAtFakes, PageTest {
  MePage() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    shell::Seams& seams = window.shell->seams();
    seams.timers = &timers;
    seams.monotonic = [this] { return timers.now(); };
    seams.set_launch_at_login = [this](bool on) -> common::Status {
      platform.login_items.push_back(on);
      if (platform.fail_login_item) return common::err("写不了开机启动项:只读的文件夹");
      return {};
    };
    seams.updater_running = [this] { return platform.updater; };
    seams.check_for_updates = [this] { ++platform.update_checks; };
    seams.open = [this](std::string_view t) { platform.opened.emplace_back(t); };
    engine::Engine e = zirozuru::app_engine();
    if (e.account().signed_in) (void)e.account_logout(false).wait();
    for (const char* name : {"claude-code-previous.json", "codex-previous.json",
                             "opencode-previous.json", "gemini-previous.json"})
      std::filesystem::remove(e.data_dir() / name);
    // The engine keeps the agents' statuses; they are read again for this test's home.
    EXPECT_TRUE(e.refresh_agent_statuses().wait());
    nav().tab(shell::Tab::me);
    pulse();
  }
  ~MePage() override {
    // Nothing of the account may still run when the process ends: a sync round finishing on the
    // engine's threads during static destruction would use what is already gone.
    engine::Engine e = zirozuru::app_engine();
    (void)wait_for([&] { return !e.account().syncing; }, kSlow);
    if (e.account().signed_in) (void)e.account_logout(false).wait_for(kSlow);
    (void)wait_for([&] { return !e.account().syncing; }, kSlow);
    set_stored_proxy("");
  }

  me::MePage* page() const {
    return qobject_cast<me::MePage*>(window.shell->tab_page(shell::Tab::me));
  }
  // A control of the page whether shown or not.
  template <class W = QWidget>
  W* any(const QString& id) const {
    return page()->findChild<W*>(id);
  }
  model::Settings settings() const { return zirozuru::app_engine().settings(); }
  bool toasted_error(const QString& text) const {
    for (const auto& t : toasts.all())
      if (t.text == text && t.kind == zirozuru_ui::kit::kFailure) return true;
    return false;
  }
  // A stored proxy only a sync from elsewhere could bring in; the settings edit refuses every
  // change while it is there.
  static void set_stored_proxy(const std::string& proxy) {
    auto inner = engine::Testing::inner(zirozuru::app_engine());
    std::lock_guard lock(inner->state_mu);
    inner->state.config.settings.upstream_proxy = proxy;
  }
  // The import field's whole text, line breaks included, as a paste would leave it.
  void set_import(const QString& text) const {
    any<QPlainTextEdit>(u"me-import"_s)->setPlainText(text);
    zirozuru_ui::qt_test::settle();
  }
  void press_enter(const QString& id) const {
    QTest::keyClick(find(id), Qt::Key_Return);
    zirozuru_ui::qt_test::settle();
  }

  // Signs in through the page with the code the fake service mailed.
  void sign_in(const std::string& email = "lin@example.com") {
    type(u"me-email"_s, QString::fromStdString(email));
    click(u"me-send-code"_s);
    ASSERT_TRUE(wait_for([&] { return has(u"me-code"_s); }, kSlow));
    type(u"me-code"_s, QString::fromStdString(fakes().cloud.code_for(email)));
    const std::size_t before = login_toasts();
    click(u"me-login"_s);
    // The account card can show the signed-in page on the engine's change message before the
    // answer to the code, with its toast, is in: the test goes on once both are.
    ASSERT_TRUE(wait_for([&] { return has(u"me-sync"_s) && login_toasts() > before; }, kSlow));
  }
  std::size_t login_toasts() const {
    return static_cast<std::size_t>(
        std::count_if(toasts.all().begin(), toasts.all().end(), [](const Toast& t) {
          return t.text == u"登录成功"_s || t.text == u"账号已创建,已登录"_s;
        }));
  }
  std::size_t device_loads() const { return fakes().cloud.requests("/v1/devices").size(); }

  zirozuru_ui::qt_test::TempDir home;
  zirozuru_ui::qt_test::ManualTimers timers;
  PlatformLog platform;
};

// ---- Settings fields and edits.

TEST_F(MePage, SettingsFieldsKeepTypingUntilAnEngineValueChanges) {
  EXPECT_EQ(text_of(u"me-port"_s), u"18800"_s);
  EXPECT_EQ(text_of(u"me-attempts"_s), QString::number(settings().max_attempts));
  type(u"me-port"_s, u"19000"_s);
  type(u"me-attempts"_s, u"5"_s);
  pulse();
  EXPECT_EQ(text_of(u"me-port"_s), u"19000"_s) << "unsaved typing survives renders";

  // Another of the six values changes in the engine: all six show the engine's values again.
  ASSERT_FALSE(zirozuru::app_engine().edit_settings(
      [](model::Settings& s) { s.first_byte_timeout_secs = 33; }));
  pulse();
  EXPECT_EQ(text_of(u"me-first-byte"_s), u"33"_s);
  EXPECT_EQ(text_of(u"me-port"_s), u"18800"_s);
  EXPECT_EQ(text_of(u"me-attempts"_s), QString::number(settings().max_attempts));

  type(u"me-port"_s, u"19000"_s);
  click(u"me-port-save"_s);
  EXPECT_TRUE(wait_toast(u"端口已保存,网关会换到新端口"_s));
  EXPECT_EQ(settings().port, 19000);
  EXPECT_EQ(zirozuru::app_engine().gateway().port, 19000) << "the gateway moves to the new port";
  pulse();
  EXPECT_EQ(text_of(u"me-port"_s), u"19000"_s);
}

TEST_F(MePage, PortsOutsideTheRangeAreRefusedAndThePortInUseSavesAgain) {
  for (const QString& bad : {u"1023"_s, u"65536"_s, u""_s, u"abc"_s}) {
    toasts.clear();
    type(u"me-port"_s, bad);
    click(u"me-port-save"_s);
    EXPECT_TRUE(toasted_error(u"端口要填 1024 到 65535 之间的整数"_s)) << bad.toStdString();
    EXPECT_EQ(settings().port, 18800);
  }
  type(u"me-port"_s, u"+20000"_s);
  press_enter(u"me-port"_s);
  EXPECT_EQ(settings().port, 20000);
  toasts.clear();
  type(u"me-port"_s, u"20000"_s);
  click(u"me-port-save"_s);
  EXPECT_TRUE(wait_toast(u"端口已保存,网关会换到新端口"_s));
}

// The gateway runs: a saved port is told only once the gateway has tried it, and a port another
// program holds is reported with the gateway's own words, not as a success.
TEST_F(MePage, ASavedPortTellsWhetherTheGatewayCouldMoveThere) {
  boost::asio::io_context io;
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  boost::asio::ip::tcp::acceptor taken(io, {loopback, 0});
  const std::uint16_t busy = taken.local_endpoint().port();
  const auto free_port = [&] {
    boost::asio::ip::tcp::acceptor a(io, {loopback, 0});
    return a.local_endpoint().port();
  };
  // A port picked free may be taken by a test running beside this one before the gateway binds it:
  // pick again rather than fail.
  std::uint16_t first = 0;
  for (int attempt = 0; attempt < 5 && first == 0; ++attempt) {
    const std::uint16_t candidate = free_port();
    ASSERT_FALSE(zirozuru::app_engine().edit_settings([&](model::Settings& s) {
      s.port = candidate;
      s.gateway_on = true;
    }));
    if (wait_for(
            [&] {
              return zirozuru::app_engine().gateway().running &&
                     zirozuru::app_engine().gateway().port == candidate;
            },
            kSlow))
      first = candidate;
  }
  ASSERT_NE(first, 0) << "the gateway never listened on a free port";
  // The page takes the port set above before anything is typed: a render still queued from that
  // change would otherwise land in the middle of the typing and put the stored port back.
  pulse();
  toasts.clear();

  type(u"me-port"_s, QString::number(busy));
  click(u"me-port-save"_s);
  const QString why =
      QString(u"端口已保存,但网关没能启动:端口 %1 已被占用,请换一个端口"_s).arg(busy);
  EXPECT_TRUE(wait_for(
      [&] {
        pulse();
        return toasted_error(why);
      },
      kSlow));
  EXPECT_FALSE(toasted(u"端口已保存,网关会换到新端口"_s));
  EXPECT_EQ(settings().port, busy) << "the port is stored all the same";

  // A free port: the success comes once the gateway listens there.
  std::uint16_t next = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    toasts.clear();
    next = free_port();
    type(u"me-port"_s, QString::number(next));
    click(u"me-port-save"_s);
    const QString taken_meanwhile =
        QString(u"端口已保存,但网关没能启动:端口 %1 已被占用,请换一个端口"_s).arg(next);
    ASSERT_TRUE(wait_for(
        [&] {
          pulse();
          return toasted(u"端口已保存,网关会换到新端口"_s) || toasted_error(taken_meanwhile);
        },
        kSlow));
    if (!toasted_error(taken_meanwhile)) break;
  }
  EXPECT_TRUE(toasted(u"端口已保存,网关会换到新端口"_s));
  EXPECT_TRUE(zirozuru::app_engine().gateway().running);
  EXPECT_EQ(zirozuru::app_engine().gateway().port, next);
  EXPECT_EQ(toasts.all().size(), 1u) << "told once";
}

TEST_F(MePage, AdvancedSettingsAreCheckedThenSavedTogether) {
  struct Case {
    QString id;
    QString text;
    QString message;
  };
  for (const Case& c :
       {Case{u"me-attempts"_s, u"1.5"_s, u"尝试次数要填整数"_s},
        Case{u"me-attempts"_s, u"-3"_s, u"尝试次数要填整数"_s},
        Case{u"me-first-byte"_s, u"-1"_s, u"等待上游的时间要填整数"_s},
        Case{u"me-idle"_s, u""_s, u"流式停顿的时间要填整数"_s},
        Case{u"me-proxy"_s, u"ftp://x"_s, u"代理地址要以 http://、https:// 或 socks5:// 开头"_s}}) {
    for (const auto& [id, text] : {std::pair{"me-attempts", "4"}, std::pair{"me-first-byte", "90"},
                                   std::pair{"me-idle", "120"}, std::pair{"me-proxy", ""},
                                   std::pair{"me-fallback", "gpt-4o-mini"}})
      type(QString::fromUtf8(id), QString::fromUtf8(text));
    type(c.id, c.text);
    toasts.clear();
    click(u"me-advanced-save"_s);
    EXPECT_TRUE(toasted_error(c.message)) << c.id.toStdString();
    EXPECT_EQ(settings().fallback_model, "") << "nothing is saved: " << c.id.toStdString();
  }

  type(u"me-attempts"_s, u"99999999999"_s);
  type(u"me-first-byte"_s, u"+60"_s);
  type(u"me-idle"_s, u"5000"_s);
  type(u"me-proxy"_s, u"SOCKS5H://h:1"_s);
  type(u"me-fallback"_s, u"  deepseek-chat "_s);
  toasts.clear();
  press_enter(u"me-proxy"_s);
  EXPECT_TRUE(wait_toast(u"已保存"_s));
  const model::Settings s = settings();
  EXPECT_EQ(s.max_attempts, 12u);
  EXPECT_EQ(s.first_byte_timeout_secs, 60u);
  EXPECT_EQ(s.stream_idle_timeout_secs, 1800u);
  EXPECT_EQ(s.upstream_proxy, "SOCKS5H://h:1");
  EXPECT_EQ(s.fallback_model, "deepseek-chat");
  pulse();
  EXPECT_EQ(text_of(u"me-attempts"_s), u"12"_s);
  EXPECT_EQ(text_of(u"me-idle"_s), u"1800"_s);

  // Enter in the import field is a line break there, never a save.
  toasts.clear();
  type(u"me-attempts"_s, u"3"_s);
  press_enter(u"me-import"_s);
  EXPECT_TRUE(toasts.all().empty()) << toasts.texts();
  EXPECT_EQ(settings().max_attempts, 12u);
}

TEST_F(MePage, SwitchesShowTheStoredSetting) {
  click(u"me-lan"_s);
  EXPECT_TRUE(settings().lan);
  EXPECT_TRUE(zirozuru::app_engine().gateway().lan) << "the gateway restarts on every interface";
  EXPECT_TRUE(find<QAbstractButton>(u"me-lan"_s)->isChecked());

  // The login item cannot be written: nothing changes.
  platform.fail_login_item = true;
  click(u"me-launch"_s);
  EXPECT_TRUE(wait_for([&] { return toasted_error(u"写不了开机启动项:只读的文件夹"_s); }));
  EXPECT_FALSE(settings().launch_at_login);
  EXPECT_FALSE(find<QAbstractButton>(u"me-launch"_s)->isChecked());
  EXPECT_EQ(platform.login_items, std::vector<bool>{true});

  // The login item was written, then the edit refused: the item is put back as it was.
  platform.fail_login_item = false;
  platform.login_items.clear();
  set_stored_proxy("ftp://from-another-device");
  toasts.clear();
  click(u"me-launch"_s);
  EXPECT_TRUE(wait_for(
      [&] { return toasted_error(u"代理地址要以 http://、https:// 或 socks5:// 开头"_s); }));
  EXPECT_EQ(platform.login_items, (std::vector<bool>{true, false}));
  EXPECT_FALSE(settings().launch_at_login);
  EXPECT_FALSE(find<QAbstractButton>(u"me-launch"_s)->isChecked());
  // Every other switch is refused the same way and shows the stored state again.
  toasts.clear();
  click(u"me-log"_s);
  EXPECT_TRUE(toasted_error(u"代理地址要以 http://、https:// 或 socks5:// 开头"_s));
  EXPECT_EQ(find<QAbstractButton>(u"me-log"_s)->isChecked(), settings().log_requests);
  set_stored_proxy("");

  click(u"me-launch"_s);
  EXPECT_TRUE(wait_for([&] { return settings().launch_at_login; }));
  EXPECT_EQ(platform.login_items.back(), true);

  click(u"me-awake"_s);
  EXPECT_TRUE(settings().keep_awake);
  EXPECT_EQ(text_of(u"me-awake-hint"_s),
            u"合上盖子仍会休眠。网关停止或退出应用时自动恢复,这个选项只属于这台设备。"_s)
      << "with the gateway off no child keeps the Mac awake";

  click(u"me-theme-2"_s);
  EXPECT_EQ(settings().theme, model::Theme::dark);
  pulse();
  EXPECT_EQ(find<zirozuru_ui::kit::Segmented>(u"me-theme"_s)->selected(), 2);
}

TEST_F(MePage, TheKeepAwakeHintSaysWhySleepIsNotHeldOff) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = probe.local_endpoint().port();
  probe.close();
  ASSERT_FALSE(zirozuru::app_engine().edit_settings([&](model::Settings& s) {
    s.port = port;
    s.gateway_on = true;
  }));
  click(u"me-awake"_s);
  ASSERT_TRUE(settings().keep_awake);
  // The tool ends at once on every try: sleep is never held off, and the hint says why.
  EXPECT_TRUE(wait_for(
      [&] {
        pulse();
        return text_of(u"me-awake-hint"_s) ==
               u"没能阻止休眠:退出码 1:Failed to connect to bus: No such file or directory"_s;
      },
      kSlow));
  EXPECT_FALSE(zirozuru::app_engine().keeping_awake());

  click(u"me-awake"_s);
  EXPECT_TRUE(wait_for(
      [&] {
        pulse();
        return text_of(u"me-awake-hint"_s) ==
               u"合上盖子仍会休眠。网关停止或退出应用时自动恢复,这个选项只属于这台设备。"_s;
      },
      kSlow));
}

// ---- Account.

TEST_F(MePage, SignedOutAsksForAnAddressAndCountsTheResendWaitDown) {
  EXPECT_TRUE(has(u"me-email"_s));
  EXPECT_EQ(text_of(u"me-send-code"_s), u"发送验证码"_s);
  EXPECT_FALSE(has(u"me-code"_s));
  EXPECT_FALSE(has(u"me-login"_s));
  EXPECT_FALSE(has(u"me-devices-reload"_s));
  EXPECT_FALSE(has(u"me-delete"_s));
  EXPECT_FALSE(has(u"me-account-error"_s));

  type(u"me-email"_s, u"a@bc"_s);
  click(u"me-send-code"_s);
  EXPECT_EQ(text_of(u"me-account-error"_s), u"填一个有效的邮箱"_s);
  EXPECT_TRUE(fakes().cloud.code_for("a@bc").empty());

  type(u"me-email"_s, u" A@B.C "_s);
  press_enter(u"me-email"_s);
  ASSERT_TRUE(wait_toast(u"验证码已发送,请查收邮件"_s, kSlow));
  EXPECT_FALSE(fakes().cloud.code_for("a@b.c").empty()) << "sent in lower case";
  EXPECT_FALSE(has(u"me-account-error"_s));
  EXPECT_EQ(text_of(u"me-code-hint"_s), u"验证码已发到 a@b.c(几分钟内有效)。"_s);
  EXPECT_TRUE(wait_for([&] { return find(u"me-code"_s)->hasFocus(); }));
  auto* send = find<QPushButton>(u"me-send-code"_s);
  EXPECT_EQ(send->text(), u"60 秒后可重发"_s);
  EXPECT_FALSE(send->isEnabled());

  // Pressing again during the wait asks for nothing.
  const auto mails = fakes().cloud.inbox().size();
  press_enter(u"me-email"_s);
  EXPECT_EQ(fakes().cloud.inbox().size(), mails);

  timers.advance(std::chrono::seconds(1));
  EXPECT_EQ(send->text(), u"59 秒后可重发"_s);
  timers.advance(std::chrono::seconds(58));
  EXPECT_EQ(send->text(), u"1 秒后可重发"_s);
  timers.advance(std::chrono::seconds(1));
  EXPECT_EQ(send->text(), u"重新发送"_s);
  EXPECT_TRUE(send->isEnabled());
}

TEST_F(MePage, LoginUsesTheAddressTheCodeWentTo) {
  type(u"me-email"_s, u"new@example.com"_s);
  click(u"me-send-code"_s);
  ASSERT_TRUE(wait_toast(u"验证码已发送,请查收邮件"_s, kSlow));
  type(u"me-email"_s, u"someone-else@example.com"_s);

  click(u"me-login"_s);
  EXPECT_EQ(text_of(u"me-account-error"_s), u"填邮件里的验证码"_s);

  const std::string right = fakes().cloud.code_for("new@example.com");
  const QString wrong = right == "000000" ? u"111111"_s : u"000000"_s;
  type(u"me-code"_s, wrong);
  click(u"me-login"_s);
  ASSERT_TRUE(wait_for(
      [&] { return has(u"me-account-error"_s) && find<QPushButton>(u"me-login"_s)->isEnabled(); },
      kSlow));
  EXPECT_FALSE(text_of(u"me-account-error"_s).isEmpty());
  EXPECT_EQ(text_of(u"me-code"_s), wrong) << "the code stays for correcting";

  const std::size_t loads = device_loads();
  type(u"me-code"_s, QString::fromStdString(right));
  click(u"me-login"_s);
  ASSERT_TRUE(wait_toast(u"账号已创建,已登录"_s, kSlow));
  EXPECT_EQ(zirozuru::app_engine().account().email, "new@example.com");
  EXPECT_TRUE(any<QLineEdit>(u"me-code"_s)->text().isEmpty());
  ASSERT_TRUE(wait_for([&] { return has(u"me-devices"_s) && device_loads() > loads; }, kSlow));
  pulse();
  pulse();
  EXPECT_EQ(device_loads(), loads + 1) << "the device list loads once by itself";
  EXPECT_EQ(text_of(u"me-account-email"_s), u"new@example.com"_s);
}

TEST_F(MePage, AnExistingAccountSignsInAndSeesItsDevices) {
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  const std::string email = "devices@example.com";
  (void)fakes().cloud.sign_in(email, "办公室的 iMac");  // makes the account
  fakes().cloud.add_device(email, fake::CloudDevice{"", "从没来过", "", now_ms - 86'400'000, 0});

  type(u"me-email"_s, QString::fromStdString(email));
  click(u"me-send-code"_s);
  ASSERT_TRUE(wait_for([&] { return has(u"me-code"_s); }, kSlow));
  type(u"me-code"_s, QString::fromStdString(fakes().cloud.code_for(email)));
  click(u"me-login"_s);
  ASSERT_TRUE(wait_toast(u"登录成功"_s, kSlow));
  ASSERT_TRUE(wait_for([&] { return has(u"me-device-remove-2"_s); }, kSlow));

  // This device first, with its badge and without a remove button.
  const auto* current = find(u"me-devices"_s)->findChildren<QLabel*>().front();
  EXPECT_TRUE(current->text().contains(u"测试机"_s));
  EXPECT_FALSE(has(u"me-device-remove-0"_s));
  bool never_seen = false;
  for (auto* l : find(u"me-devices"_s)->findChildren<QLabel*>()) {
    if (l->text() == u"这台"_s) {
      EXPECT_EQ(l->property("tone").toString(), u"3"_s);
    }
    if (l->text().startsWith(u"最近 从未 · 加入于 "_s) &&
        l->text().size() == QString(u"最近 从未 · 加入于 2026-01-01"_s).size())
      never_seen = true;
  }
  EXPECT_TRUE(never_seen);

  // Every other device has its remove button, named for the device it removes.
  EXPECT_EQ(find(u"me-device-remove-1"_s)->accessibleName(), u"移除 办公室的 iMac"_s);
  EXPECT_EQ(find(u"me-device-remove-2"_s)->accessibleName(), u"移除 从没来过"_s);

  // Removing another device: a code first, then the code confirms it.
  click(u"me-device-remove-2"_s);
  ASSERT_TRUE(wait_toast(u"验证码已发送到你的邮箱"_s, kSlow));
  EXPECT_EQ(text_of(u"me-remove-notice"_s),
            QString::fromStdString("要移除「从没来过」,先输入发到 " + email + " 的验证码。"));
  click(u"me-remove-ok"_s);
  EXPECT_TRUE(toasted_error(u"填邮件里的验证码"_s));
  type(u"me-remove-code"_s, u"000001"_s);
  toasts.clear();
  click(u"me-remove-ok"_s);
  ASSERT_TRUE(wait_for([&] { return !toasts.all().empty(); }, kSlow));
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);
  EXPECT_TRUE(has(u"me-remove-notice"_s)) << "the device stays pending";
  EXPECT_EQ(text_of(u"me-remove-code"_s), u"000001"_s);

  const std::size_t loads = device_loads();
  type(u"me-remove-code"_s, QString::fromStdString(fakes().cloud.code_for(email)));
  press_enter(u"me-remove-code"_s);
  ASSERT_TRUE(wait_toast(u"设备已移除"_s, kSlow));
  EXPECT_FALSE(has(u"me-remove-notice"_s));
  // The new rows show once the list's layout has placed them.
  ASSERT_TRUE(wait_for(
      [&] { return !has(u"me-device-remove-2"_s) && has(u"me-device-remove-1"_s); }, kSlow));
  EXPECT_GT(device_loads(), loads) << "the list is read again";
  EXPECT_EQ(fakes().cloud.devices(email).size(), 2u);
  EXPECT_EQ(find(u"me-device-remove-1"_s)->accessibleName(), u"移除 办公室的 iMac"_s);

  // Cancelling drops the pending device.
  click(u"me-device-remove-1"_s);
  ASSERT_TRUE(wait_for([&] { return has(u"me-remove-notice"_s); }, kSlow));
  click(u"me-remove-cancel"_s);
  EXPECT_FALSE(has(u"me-remove-notice"_s));
}

// An address longer than the narrowest window: where the code went, the account's row and the
// removal of another device all keep it inside their cards.
TEST_F(MePage, ALongAddressStaysInsideTheNarrowestWindow) {
  const std::string email =
      "a.rather.long.mailbox.name.for.testing@mail.some-long-company-example.com";
  (void)fakes().cloud.sign_in(email, "办公室的 iMac");  // makes the account
  window.resize(zirozuru_ui::window::kMinimumWidth, 900);
  // What an answer shows is laid out over a few turns of the event loop.
  const auto fits = [this] {
    (void)wait_for([&] { return zirozuru_ui::shots::overflows(window.root.get()).empty(); }, kSlow);
    EXPECT_EQ(zirozuru_ui::shots::overflows(window.root.get()), std::vector<std::string>{});
  };
  type(u"me-email"_s, QString::fromStdString(email));
  click(u"me-send-code"_s);
  ASSERT_TRUE(wait_for([&] { return has(u"me-code"_s); }, kSlow));
  {
    SCOPED_TRACE("code sent");
    fits();
  }
  type(u"me-code"_s, QString::fromStdString(fakes().cloud.code_for(email)));
  click(u"me-login"_s);
  ASSERT_TRUE(wait_toast(u"登录成功"_s, kSlow));
  ASSERT_TRUE(wait_for([&] { return has(u"me-device-remove-1"_s); }, kSlow));
  EXPECT_EQ(text_of(u"me-account-email"_s), QString::fromStdString(email));
  {
    SCOPED_TRACE("signed in");
    fits();
  }
  click(u"me-device-remove-1"_s);
  ASSERT_TRUE(wait_for([&] { return has(u"me-remove-notice"_s); }, kSlow));
  {
    SCOPED_TRACE("removing a device");
    fits();
  }
  click(u"me-remove-cancel"_s);
}

TEST_F(MePage, AFailedDeviceListWaitsForReload) {
  fakes().cloud.fail("/v1/devices", fake::Fault::html(500));
  sign_in("reload@example.com");
  ASSERT_TRUE(wait_for([&] { return has(u"me-devices-error"_s); }, kSlow));
  EXPECT_TRUE(text_of(u"me-devices-error"_s).startsWith(u"读取设备失败:"_s));
  const std::size_t loads = device_loads();
  pulse();
  pulse();
  EXPECT_EQ(device_loads(), loads) << "no retry on its own";
  click(u"me-devices-reload"_s);
  ASSERT_TRUE(wait_for([&] { return !has(u"me-devices-error"_s); }, kSlow));
  EXPECT_EQ(device_loads(), loads + 1);
  EXPECT_TRUE(has(u"me-devices"_s));
}

TEST_F(MePage, SyncLogoutAndDeletion) {
  sign_in("sync@example.com");
  // The button is busy while the sign-in's first round runs; a click then would do nothing.
  ASSERT_TRUE(wait_for(
      [&] {
        pulse();
        return !zirozuru_ui::kit::is_busy(find(u"me-sync"_s));
      },
      kSlow));
  click(u"me-sync"_s);
  EXPECT_TRUE(wait_toast(u"已同步"_s, kSlow));

  // A failed round and items too large for the account, as the sync loop leaves them.
  ASSERT_TRUE(wait_for([&] { return !zirozuru::app_engine().account().syncing; }, kSlow));
  {
    auto inner = engine::Testing::inner(zirozuru::app_engine());
    std::lock_guard lock(inner->state_mu);
    SyncTesting::round(inner->state.sync).error = "网络断了";
    SyncTesting::round(inner->state.sync).oversize = 2;
  }
  pulse();
  EXPECT_EQ(text_of(u"me-sync-badge"_s), u"同步失败"_s);
  EXPECT_EQ(text_of(u"me-sync-error"_s), u"网络断了"_s);
  EXPECT_EQ(text_of(u"me-oversize"_s), u"有 2 项太大,放不进账号,只留在这台设备上。"_s);
  EXPECT_FALSE(has(u"me-expired"_s));

  // The service no longer takes the sign-in: the amber notice alone asks to sign in again.
  fakes().cloud.fail("/v1/sync", fake::Fault::expired());
  click(u"me-sync"_s);
  ASSERT_TRUE(wait_for([&] { return zirozuru::app_engine().account().expired; }, kSlow));
  pulse();
  EXPECT_EQ(text_of(u"me-sync-badge"_s), u"同步失败"_s);
  EXPECT_TRUE(has(u"me-expired"_s));
  EXPECT_FALSE(has(u"me-sync-error"_s));

  answer(true);
  click(u"me-logout"_s);
  EXPECT_EQ(last_confirm_title(), u"退出这台设备?"_s);
  ASSERT_TRUE(wait_toast(u"已退出这台设备"_s, kSlow));
  pulse();
  EXPECT_FALSE(has(u"me-devices-reload"_s));
  EXPECT_FALSE(has(u"me-delete"_s));
  EXPECT_TRUE(has(u"me-email"_s));

  sign_in("sync@example.com");
  answer(true);
  click(u"me-logout-all"_s);
  EXPECT_EQ(last_confirm_title(), u"退出所有设备?"_s);
  EXPECT_TRUE(zirozuru_ui::kit::last_answered_confirm()->danger);
  ASSERT_TRUE(wait_toast(u"已退出所有设备"_s, kSlow));

  pulse();
  sign_in("sync@example.com");
  answer(true);
  click(u"me-delete"_s);
  EXPECT_EQ(last_confirm_title(), u"删除账号?"_s);
  ASSERT_TRUE(wait_toast(u"账号已删除"_s, kSlow));
  EXPECT_FALSE(fakes().cloud.has_account("sync@example.com"));
}

// Signed in, the disk refuses the sync file (a folder where it belongs stops root too): the edit
// waits for it, and the account card speaks of the edit, not only of the round it holds back.
TEST_F(MePage, SignedInAnEditTheDiskRefusedIsWhatTheSyncStatusTellsUntilItIsOnDisk) {
  sign_in("disk@example.com");
  engine::Engine e = zirozuru::app_engine();
  ASSERT_TRUE(wait_for([&] { return !e.account().syncing; }, kSlow));
  const std::filesystem::path account = e.data_dir() / "account.json";
  struct Unblock {
    std::filesystem::path account;
    ~Unblock() {
      std::filesystem::remove_all(account);
      (void)zirozuru::app_engine().write_config().wait();
    }
  } const unblock{account};
  // The engine may be writing the file meanwhile: once the folder stands, no write replaces it.
  for (std::error_code ec; !std::filesystem::is_directory(account / "x");) {
    std::filesystem::remove_all(account, ec);
    std::filesystem::create_directories(account / "x", ec);
  }

  type(u"me-fallback"_s, u"deepseek-chat"_s);
  toasts.clear();
  click(u"me-advanced-save"_s);
  ASSERT_TRUE(wait_for([&] { return !toasts.all().empty(); }));
  EXPECT_FALSE(toasted(u"已保存"_s));
  EXPECT_TRUE(toasts.last().startsWith(u"改动已生效,但还没存进磁盘:"_s)) << toasts.texts();
  // The round that follows cannot send what the disk does not hold. The card drawn last may still
  // show the sign-in's round, and the edit may start one of its own: a busy button lets the press
  // go by. Either way the card is busy until a round's answer reaches it, which may be well after
  // the engine is done.
  ASSERT_TRUE(wait_for(
      [&] {
        pulse();
        return !zirozuru_ui::kit::is_busy(find(u"me-sync"_s));
      },
      kSlow));
  click(u"me-sync"_s);
  ASSERT_TRUE(wait_for(
      [&] {
        pulse();
        return !e.account().syncing && !e.account().error.empty() &&
               !zirozuru_ui::kit::is_busy(find(u"me-sync"_s));
      },
      kSlow));
  EXPECT_EQ(text_of(u"me-sync-badge"_s), u"改动没存进磁盘"_s);
  const QString notice = text_of(u"me-sync-error"_s);
  EXPECT_TRUE(notice.startsWith(u"改动还没存进磁盘,同步也停下了:config.json 要等 account.json"_s))
      << notice.toStdString();

  std::filesystem::remove_all(account);
  ASSERT_TRUE(e.write_config().wait().value_or(common::err("closed")));
  click(u"me-sync"_s);
  EXPECT_TRUE(wait_for(
      [&] {
        pulse();
        return text_of(u"me-sync-badge"_s).startsWith(u"已同步"_s);
      },
      kSlow));
  EXPECT_FALSE(has(u"me-sync-error"_s));
  EXPECT_EQ(e.config().settings.fallback_model, "deepseek-chat");
}

// From the keyboard alone, a device is removed in three steps ("移除", its code, Enter): after
// each, the focus is still on the devices card, never on "删除账号" below it, whose next Space
// and Enter would have deleted the account.
TEST_F(MePage, RemovingADeviceFromTheKeyboardKeepsTheFocusOnTheDevicesCard) {
  const std::string email = "keyboard@example.com";
  (void)fakes().cloud.sign_in(email, "办公室的 iMac");
  fakes().cloud.add_device(email, fake::CloudDevice{"", "旧手机", "", 0, 0});
  sign_in(email);
  ASSERT_TRUE(wait_for(
      [&] { return has(u"me-device-remove-2"_s) && find(u"me-device-remove-2"_s)->isEnabled(); },
      kSlow));
  QWidget* card = find(u"me-devices-card"_s);
  const auto on_card = [&] { return focus_in(card); };

  find(u"me-device-remove-2"_s)->setFocus(Qt::TabFocusReason);
  fakes().cloud.hold("/v1/devices/send_code");
  press(Qt::Key_Space);
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(find(u"me-device-remove-2"_s)))
      << "busy while the code is asked for";
  EXPECT_FALSE(find(u"me-device-remove-1"_s)->isEnabled()) << "one removal at a time";
  EXPECT_EQ(focus_name(), "me-device-remove-2");
  fakes().cloud.release("/v1/devices/send_code");
  ASSERT_TRUE(wait_toast(u"验证码已发送到你的邮箱"_s, kSlow));
  EXPECT_EQ(focus_name(), "me-remove-code");

  key_clicks(focus_widget(), QString::fromStdString(fakes().cloud.code_for(email)));
  fakes().cloud.hold("/v1/devices/revoke");
  press(Qt::Key_Return);
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(find(u"me-remove-ok"_s)))
      << "busy while the device is removed";
  EXPECT_TRUE(on_card()) << focus_name();
  fakes().cloud.release("/v1/devices/revoke");
  ASSERT_TRUE(wait_toast(u"设备已移除"_s, kSlow));
  ASSERT_TRUE(wait_for(
      [&] { return !has(u"me-device-remove-2"_s) && has(u"me-device-remove-1"_s); }, kSlow));
  EXPECT_FALSE(has(u"me-remove-code"_s));
  EXPECT_TRUE(on_card()) << focus_name();

  // The keys that deleted the account act on nothing now.
  press(Qt::Key_Space);
  press(Qt::Key_Return);
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());
  EXPECT_TRUE(on_card()) << focus_name();
  EXPECT_TRUE(fakes().cloud.has_account(email));
  EXPECT_EQ(fakes().cloud.devices(email).size(), 2u);
}

// Signing in with Enter in the code field: the form it was typed in goes, and the focus stays on
// the account card rather than going to the first control below it ("隐私遮蔽"'s "设置", which
// the next Space would open).
TEST_F(MePage, SigningInWithEnterKeepsTheFocusOnTheAccountCard) {
  const std::string email = "enter@example.com";
  find(u"me-email"_s)->setFocus(Qt::TabFocusReason);
  key_clicks(focus_widget(), QString::fromStdString(email));
  press(Qt::Key_Return);
  ASSERT_TRUE(wait_for([&] { return focus_name() == "me-code"; }, kSlow)) << focus_name();
  key_clicks(focus_widget(), QString::fromStdString(fakes().cloud.code_for(email)));
  press(Qt::Key_Return);
  ASSERT_TRUE(wait_for([&] { return has(u"me-sync"_s); }, kSlow));
  QWidget* card = card_of(u"me-sync"_s);
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(focus_in(card)) << focus_name();

  press(Qt::Key_Space);
  EXPECT_EQ(top_id(), u"me-page"_s);
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());
  EXPECT_TRUE(zirozuru::app_engine().account().signed_in);
}

// "退出所有设备" is busy from its confirmation until the service answers, keeping the keyboard: a
// double click asks once and sends one sign-out.
TEST_F(MePage, SigningOutEverywhereIsOneRequestHoweverOftenItIsClicked) {
  sign_in("everywhere@example.com");
  const std::size_t before = fakes().cloud.requests("/v1/auth/logout").size();
  fakes().cloud.hold("/v1/auth/logout");
  auto* all = find<QPushButton>(u"me-logout-all"_s);
  all->setFocus(Qt::TabFocusReason);
  answer(true);
  QTest::mouseClick(all, Qt::LeftButton);
  EXPECT_EQ(all->text(), u"退出中…"_s);
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(all));
  EXPECT_FALSE(find(u"me-logout"_s)->isEnabled());
  QWidget* card = card_of(u"me-logout-all"_s);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(focus_widget(), all) << focus_name();
  // The second press of the double click, on the button now busy.
  QTest::mouseDClick(all, Qt::LeftButton);
  QTest::mouseRelease(all, Qt::LeftButton);
  zirozuru_ui::qt_test::settle();
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty())
      << "the second click asked again";

  fakes().cloud.release("/v1/auth/logout");
  ASSERT_TRUE(wait_toast(u"已退出所有设备"_s, kSlow));
  pulse();
  EXPECT_EQ(fakes().cloud.requests("/v1/auth/logout").size(), before + 1);
  EXPECT_TRUE(has(u"me-email"_s));
  EXPECT_EQ(all->text(), u"退出所有设备"_s);
  EXPECT_TRUE(all->isEnabled());
}

// Signing out without an answer from the service waits for its time-out: the button says so
// meanwhile, and this device is signed out all the same.
TEST_F(MePage, SigningOutShowsItIsBusyUntilTheServiceAnswersOrTimesOut) {
  sign_in("busy@example.com");
  fakes().cloud.fail("/v1/auth/logout", fake::Fault::hang());
  toasts.clear();
  answer(true);
  click(u"me-logout"_s);
  auto* logout = any<QPushButton>(u"me-logout"_s);
  ASSERT_NE(logout, nullptr);
  EXPECT_TRUE(wait_for([&] { return logout->text() == u"退出中…"_s; }));
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(logout));
  EXPECT_EQ(logout->accessibleName(), u"退出中…"_s);
  EXPECT_TRUE(toasts.all().empty()) << toasts.texts();

  ASSERT_TRUE(wait_toast(u"已退出这台设备"_s, kSlow));
  pulse();
  EXPECT_TRUE(has(u"me-email"_s));
  EXPECT_EQ(logout->text(), u"退出这台设备"_s);
  EXPECT_TRUE(logout->isEnabled());
}

// ---- Feature links, tools, backup, about.

TEST_F(MePage, FeatureLinksSayWhereThingsStandAndOpenTheirPages) {
  engine::Engine e = zirozuru::app_engine();
  EXPECT_EQ(text_of(u"me-keys-status"_s), u"给别的设备或工具用的独立密钥,可限额"_s);
  for (const char* name : {"一", "二", "三"}) {
    model::ClientKey k;
    k.name = name;
    ASSERT_TRUE(e.save_key(k));
  }
  model::Policies p = e.policies();
  p.system.on = false;
  p.clamp_output = true;
  ASSERT_FALSE(e.set_policies(p));
  model::Provider provider;
  provider.name = "自建";
  provider.base_url = "https://llm.example";
  for (const char* id : {"no-such-model-a", "no-such-model-b", "gpt-4o"}) {
    model::ModelCfg m;
    m.id = id;
    provider.models.push_back(m);
  }
  ASSERT_TRUE(e.save_provider(provider));
  pulse();
  EXPECT_EQ(text_of(u"me-keys-status"_s), u"3 个"_s);
  EXPECT_EQ(text_of(u"me-rewrite-status"_s), u"系统提示词没加 · 压最大输出已开"_s);
  EXPECT_EQ(text_of(u"me-privacy-status"_s),
            QString::fromStdString(zirozuru::pages::privacy::status_text(p.mask).text));
  EXPECT_EQ(text_of(u"me-prices-status"_s), u"有 2 个模型没有价格,费用没算它们"_s);

  for (const auto& pr : e.config().providers) e.delete_provider(pr.id);
  pulse();
  const std::size_t builtin = catalog::builtin_table().size();
  const QString plain = QString::fromStdString(fmt::format("价格表里有 {} 个模型", builtin));
  if (catalog::overlay_info().count == 0)
    EXPECT_EQ(text_of(u"me-prices-status"_s), plain);
  else
    EXPECT_EQ(text_of(u"me-prices-status"_s), plain + u"(已联网更新)"_s);

  struct Link {
    const char* id;
    shell::Kind kind;
  };
  for (const Link& l :
       {Link{"me-privacy", shell::Kind::privacy_page},
        Link{"me-rewrite", shell::Kind::rewrite_page}, Link{"me-keys", shell::Kind::keys_page},
        Link{"me-prices", shell::Kind::prices_page},
        Link{"me-import-local", shell::Kind::import_page}}) {
    click(QString::fromUtf8(l.id));
    ASSERT_EQ(window.shell->stack().size(), 1u) << l.id;
    EXPECT_EQ(window.shell->stack().back().kind, l.kind) << l.id;
    nav().tab(shell::Tab::me);
    zirozuru_ui::qt_test::settle();
  }
}

TEST_F(MePage, CodingToolsAreWrittenAndRestored) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(text_of(QString(u"tool-status-%1"_s).arg(i)), u"没找到"_s);
    EXPECT_EQ(text_of(QString(u"tool-apply-%1"_s).arg(i)), u"写入配置"_s);
    EXPECT_FALSE(has(QString(u"tool-restore-%1"_s).arg(i)));
  }
  click(u"tool-apply-1"_s);
  ASSERT_TRUE(wait_for([&] { return !toasts.all().empty(); }));
  const QString path = text_of(u"tool-path-1"_s);
  EXPECT_TRUE(path.startsWith(QString::fromStdString(home.path().string())));
  EXPECT_TRUE(toasted(u"已写入 "_s + path));
  EXPECT_EQ(text_of(u"tool-status-1"_s), u"已接入"_s);
  EXPECT_EQ(find(u"tool-status-1"_s)->property("tone").toString(), u"0"_s);
  EXPECT_EQ(text_of(u"tool-apply-1"_s), u"重新写入"_s);
  ASSERT_TRUE(has(u"tool-restore-1"_s));

  answer(true);
  click(u"tool-restore-1"_s);
  EXPECT_EQ(last_confirm_title(), u"还原 Codex 的配置?"_s);
  EXPECT_TRUE(wait_toast(u"已还原 Codex 的配置"_s));
  EXPECT_FALSE(has(u"tool-restore-1"_s));
  EXPECT_EQ(text_of(u"tool-apply-1"_s), u"写入配置"_s);
}

// Written in, the Gemini CLI row says where the CLI meets a key before the file written here: the
// one place the user learns why a connected row and a 401 (or no gateway at all) go together.
TEST_F(MePage, TheGeminiRowSaysWhatTheCliTakesBeforeItsFile) {
  EXPECT_FALSE(has(u"tool-hint-3"_s));
  click(u"tool-apply-3"_s);
  ASSERT_TRUE(wait_for([&] { return has(u"tool-restore-3"_s); }));
  EXPECT_EQ(text_of(u"tool-status-3"_s), u"已接入"_s);
  ASSERT_TRUE(has(u"tool-hint-3"_s));
  EXPECT_EQ(
      text_of(u"tool-hint-3"_s),
      u"注意:终端里导出的 GEMINI_API_KEY 比这个文件优先,Gemini CLI 会带着它来网关,被拒绝(401);"
      u"项目文件夹里有自己的 .env 时,它读那个 .env、不读这个文件,不经过网关直连 Gemini API。"_s);
}

// "还原" of one agent from the keyboard: once confirmed it restores it, the button goes, and
// the keyboard waits on the tools card, never on the next agent's "写入配置" (whose next Space
// would write files nobody asked for). Every button says which agent it is for.
TEST_F(MePage, RestoringOneToolLeavesTheKeyboardOffTheNextToolsWrite) {
  click(u"tool-apply-0"_s);
  ASSERT_TRUE(wait_for([&] { return has(u"tool-restore-0"_s); }));
  EXPECT_EQ(accessible_name(u"tool-apply-0"_s), u"重新写入 Claude Code"_s);
  EXPECT_EQ(accessible_name(u"tool-restore-0"_s), u"还原 Claude Code"_s);
  EXPECT_EQ(accessible_name(u"tool-apply-1"_s), u"写入配置 Codex"_s);
  EXPECT_EQ(accessible_name(u"me-privacy"_s), u"设置 隐私遮蔽"_s);
  EXPECT_EQ(accessible_name(u"me-rewrite"_s), u"设置 请求改写"_s);
  EXPECT_EQ(repeated_names(), QStringList{});

  find(u"tool-restore-0"_s)->setFocus(Qt::TabFocusReason);
  answer(true);
  press(Qt::Key_Space);
  EXPECT_EQ(last_confirm_title(), u"还原 Claude Code 的配置?"_s);
  ASSERT_TRUE(wait_toast(u"已还原 Claude Code 的配置"_s));
  EXPECT_FALSE(has(u"tool-restore-0"_s));
  QWidget* card = card_of(u"tool-apply-0"_s);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(focus_widget(), card) << focus_name();

  toasts.clear();
  press(Qt::Key_Space);
  press(Qt::Key_Return);
  pulse();
  EXPECT_TRUE(toasts.all().empty());
  EXPECT_EQ(text_of(u"tool-status-1"_s), u"没找到"_s);
  EXPECT_EQ(text_of(u"tool-apply-0"_s), u"写入配置"_s);
}

// Every question of the application, each opened as a user opens it: one that deletes, resets,
// discards, restores or writes over what is there opens with the keyboard on "取消", and Enter
// there loses nothing; one that loses nothing opens on its confirm button.
TEST_F(MePage, EveryQuestionOpensOnTheButtonThatLosesNothing) {
  engine::Engine e = zirozuru::app_engine();
  sign_in("questions@example.com");
  model::Provider provider;
  provider.name = "甲";
  provider.base_url = "https://llm.example";
  provider.api_keys = {"sk-questions-00000000"};
  provider.models.push_back(model::ModelCfg{"gpt-4o", 1.0, std::nullopt, 0, 0});
  const auto provider_id = e.save_provider(provider);
  ASSERT_TRUE(provider_id) << provider_id.message();
  model::Route route;
  route.name = "gpt-*";
  route.targets = {{*provider_id, "", 1}};
  const auto route_id = e.save_route(route);
  ASSERT_TRUE(route_id) << route_id.message();
  model::ClientKey key;
  key.name = "笔记本";
  const auto key_id = e.save_key(key);
  ASSERT_TRUE(key_id) << key_id.message();
  share::bundle::ShareConfig config;
  config.name = "家里";
  auto created = e.share_create(config).wait_for(kSlow);
  ASSERT_TRUE(created);
  const auto code = engine::settle<engine::shares::ShareView>(std::move(*created));
  ASSERT_TRUE(code) << code.message();
  fakes().cloud.set_usage(code->id, boost::json::parse(R"({"total": [], "days": [],
      "devices": [{"id":"d1","name":"iPad","platform":"ios","version":"1.2","first_seen_at":1000,
                   "last_seen_at":0,"removed":false,"requests":1,"input":1,"output":1,
                   "charged":1}]})")
                                        .as_object());
  const std::string local_key = settings().local_key;
  const auto secret = [&] {
    for (const auto& k : e.config().keys)
      if (k.id == *key_id) return k.key;
    return std::string();
  };
  const std::string key_secret = secret();
  const auto code_state = [&] {
    for (const auto& row : e.shares().rows)
      if (row.id == code->id) return row.state;
    return std::string("gone");
  };
  const std::string state = code_state();

  const auto on_tab = [this](shell::Tab tab, const char* id) {
    return [this, tab, id] {
      nav().tab(tab);
      pulse();
      click(QString::fromLatin1(id));
    };
  };
  const auto on_sub = [this](shell::Push sub, const char* id,
                             std::function<bool()> ready = nullptr) {
    return [this, sub, id, ready] {
      nav().tab(shell::Tab::overview);
      nav().push(sub);
      pulse();
      if (ready) {
        ASSERT_TRUE(wait_for(ready, kSlow)) << id;
      }
      click(QString::fromLatin1(id));
    };
  };
  const auto in_config = [&e](auto member, const std::string& id) {
    return [&e, member, id] {
      const model::Config now = e.config();
      const auto& all = now.*member;
      return std::any_of(all.begin(), all.end(), [&](const auto& x) { return x.id == id; });
    };
  };
  const auto signed_in = [&e] { return e.account().signed_in; };
  struct Question {
    const char* title;
    const char* opens_on;
    std::function<void()> open;
    std::function<bool()> kept;
  };
  const Question questions[] = {
      {"放弃修改?", "dialog-cancel",
       [this] {
         nav().tab(shell::Tab::overview);
         nav().push(shell::sub::KeyForm{});
         type(u"key-name"_s, u"没保存"_s);
         click(u"back"_s);
       },
       [this] { return top_id() == u"key-form"_s; }},
      {"还原 Claude Code 的配置?", "dialog-cancel",
       [this] {
         nav().tab(shell::Tab::me);
         pulse();
         click(u"tool-apply-0"_s);
         ASSERT_TRUE(wait_for([&] { return has(u"tool-restore-0"_s); }, kSlow));
         click(u"tool-restore-0"_s);
       },
       [this] { return has(u"tool-restore-0"_s); }},
      {"复制配置?", "dialog-ok", on_tab(shell::Tab::me, "me-export"), [] { return true; }},
      {"退出这台设备?", "dialog-ok", on_tab(shell::Tab::me, "me-logout"), signed_in},
      {"退出所有设备?", "dialog-cancel", on_tab(shell::Tab::me, "me-logout-all"), signed_in},
      {"删除账号?", "dialog-cancel", on_tab(shell::Tab::me, "me-delete"),
       [] { return fakes().cloud.has_account("questions@example.com"); }},
      {"导入这份配置?", "dialog-cancel",
       [this] {
         nav().tab(shell::Tab::me);
         pulse();
         set_import(u"{}"_s);
         click(u"me-import-run"_s);
       },
       [this] { return text_of(u"me-import"_s) == u"{}"_s; }},
      {"删除这个服务商?", "dialog-cancel",
       on_sub(shell::sub::ProviderForm{*provider_id}, "provider-delete"),
       in_config(&model::Config::providers, *provider_id)},
      {"删除这条路由?", "dialog-cancel", on_sub(shell::sub::RouteForm{*route_id}, "route-delete"),
       in_config(&model::Config::routes, *route_id)},
      {"重新生成这个密钥?", "dialog-cancel", on_sub(shell::sub::KeyForm{*key_id}, "key-regenerate"),
       [&] { return secret() == key_secret; }},
      {"删除这个访问密钥?", "dialog-cancel", on_sub(shell::sub::KeyForm{*key_id}, "key-delete"),
       in_config(&model::Config::keys, *key_id)},
      {"撤销这个访问码?", "dialog-cancel",
       on_sub(shell::sub::ShareDetail{code->id}, "share-revoke"),
       [&] { return code_state() == state; }},
      {"删除这个访问码?", "dialog-cancel",
       on_sub(shell::sub::ShareDetail{code->id}, "share-delete"),
       [&] { return code_state() == state; }},
      {"移除这台设备?", "dialog-cancel",
       on_sub(shell::sub::ShareDetail{code->id}, "share-device-remove-0",
              [this] { return has(u"share-device-remove-0"_s); }),
       [] { return fakes().cloud.requests("/v1/shares/device_remove").empty(); }},
      {"清空用量记录?", "dialog-cancel", on_tab(shell::Tab::usage, "usage-clear"),
       [this] { return top_id() == u"usage-page"_s; }},
      {"重置本地密钥?", "dialog-cancel", on_tab(shell::Tab::overview, "reset-key"),
       [&] { return settings().local_key == local_key; }},
  };
  for (const Question& q : questions) {
    SCOPED_TRACE(q.title);
    q.open();
    const auto asked = zirozuru_ui::kit::open_confirms(window.root.get());
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.front()->windowTitle(), QString::fromUtf8(q.title));
    QWidget* on = asked.front()->focusWidget();
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(on->objectName(), QString::fromLatin1(q.opens_on));
    // Enter where the question opened on "取消"; a question that loses nothing is only closed.
    const bool cancels = on->objectName() == u"dialog-cancel"_s;
    QTest::keyClick(on, cancels ? Qt::Key_Return : Qt::Key_Escape);
    zirozuru_ui::qt_test::settle();
    EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());
    EXPECT_TRUE(q.kept());
  }
}

// "立即同步" with a sync that takes its time: busy and keeping the keyboard until the round
// answers, never handing it to "退出这台设备" beside it.
TEST_F(MePage, ASlowSyncKeepsTheKeyboardOnSyncNow) {
  sign_in("slow@example.com");
  ASSERT_TRUE(wait_for(
      [&] {
        pulse();
        return !zirozuru_ui::kit::is_busy(find(u"me-sync"_s));
      },
      kSlow));
  find(u"me-sync"_s)->setFocus(Qt::TabFocusReason);
  fakes().cloud.hold("/v1/sync");
  press(Qt::Key_Space);
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(find(u"me-sync"_s)));
  EXPECT_EQ(focus_name(), "me-sync");
  press(Qt::Key_Space);
  press(Qt::Key_Return);
  EXPECT_EQ(focus_name(), "me-sync");
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());
  fakes().cloud.release("/v1/sync");
  // The round it waited for may be one the engine began itself a moment before the press: the
  // button is busy for it all the same, and free again once it ends.
  ASSERT_TRUE(wait_for(
      [&] {
        pulse();
        return !zirozuru_ui::kit::is_busy(find(u"me-sync"_s));
      },
      kSlow));
  EXPECT_EQ(focus_name(), "me-sync");
  EXPECT_TRUE(zirozuru::app_engine().account().signed_in);
}

// OpenCode written in but kept on the user's own default model: the row says why it is not
// connected, and the reason goes with the model.
TEST_F(MePage, CodingToolRowSaysWhatKeepsOpenCodeOffTheGateway) {
  const std::filesystem::path file = home.path() / ".config" / "opencode" / "opencode.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"({"model": "anthropic/claude"})";
  EXPECT_TRUE(zirozuru::app_engine().refresh_agent_statuses().wait());
  pulse();
  EXPECT_FALSE(has(u"tool-hint-2"_s));

  click(u"tool-apply-2"_s);
  ASSERT_TRUE(wait_for([&] { return has(u"tool-restore-2"_s); }));
  EXPECT_EQ(text_of(u"tool-status-2"_s), u"未接入"_s);
  ASSERT_TRUE(has(u"tool-hint-2"_s));
  EXPECT_EQ(
      text_of(u"tool-hint-2"_s),
      u"默认模型是 anthropic/claude,OpenCode 默认不走网关;把 model 改成 zirozuru/ 开头的模型才会走"_s);

  answer(true);
  click(u"tool-restore-2"_s);
  EXPECT_TRUE(wait_toast(u"已还原 OpenCode 的配置"_s));
  EXPECT_FALSE(has(u"tool-hint-2"_s));
}

TEST_F(MePage, ExportPasteAndImport) {
  engine::Engine e = zirozuru::app_engine();
  std::string first_id;
  for (const char* name : {"甲", "乙"}) {
    model::Provider p;
    p.name = name;
    p.base_url = "https://llm.example";
    p.api_keys = {"sk-export-test-00000000"};
    auto id = e.save_provider(p);
    ASSERT_TRUE(id);
    if (first_id.empty()) first_id = *id;
  }
  model::Route r;
  r.name = "claude-*";
  r.targets = {model::RouteTarget{first_id, "", 1}};
  ASSERT_TRUE(e.save_route(r));
  answer(true);
  click(u"me-export"_s);
  EXPECT_EQ(last_confirm_title(), u"复制配置?"_s);
  EXPECT_TRUE(toasted(u"已复制配置"_s));
  const QString exported = QGuiApplication::clipboard()->text();
  const auto doc = boost::json::parse(exported.toStdString()).as_object();
  EXPECT_EQ(doc.at("format").as_string(), "zirozuru-config");

  QGuiApplication::clipboard()->clear();
  set_import(u"旧的内容"_s);
  click(u"me-import-paste"_s);
  EXPECT_TRUE(toasted_error(u"剪贴板里没有文字"_s));
  EXPECT_EQ(text_of(u"me-import"_s), u"旧的内容"_s);

  // Blank text opens no dialog.
  set_import(u"  \n "_s);
  click(u"me-import-run"_s);
  EXPECT_TRUE(toasted_error(u"先把导出的配置粘贴进来"_s));
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());

  set_import(u"{"_s);
  answer(true);
  click(u"me-import-run"_s);
  EXPECT_TRUE(toasted_error(u"这段内容不是 JSON"_s));
  EXPECT_EQ(text_of(u"me-import"_s), u"{"_s);

  // Two providers new to this configuration and a route whose provider is not in the text.
  for (const auto& p : e.config().providers) e.delete_provider(p.id);
  for (const auto& route : e.config().routes) e.delete_route(route.id);
  auto with_route = doc;
  // The route's one target names a provider the text does not hold.
  ASSERT_EQ(with_route.at("routes").as_array().size(), 1u);
  with_route.at("routes")
      .as_array()[0]
      .as_object()
      .at("targets")
      .as_array()[0]
      .as_object()["provider_id"] = "gone";
  with_route.erase("policies");
  QGuiApplication::clipboard()->setText(QString::fromStdString(boost::json::serialize(with_route)));
  click(u"me-import-paste"_s);
  EXPECT_EQ(text_of(u"me-import"_s), QGuiApplication::clipboard()->text())
      << "the paste replaces the whole field";
  answer(true);
  click(u"me-import-run"_s);
  EXPECT_EQ(last_confirm_title(), u"导入这份配置?"_s);
  EXPECT_TRUE(wait_toast(
      u"已导入:服务商 新增 2 个、更新 0 个;跳过 1 条路由(它的服务商不在导入的内容里)"_s));
  EXPECT_TRUE(text_of(u"me-import"_s).isEmpty());
  EXPECT_EQ(e.config().providers.size(), 2u);

  auto policies_only = doc;
  policies_only["providers"] = boost::json::array{};
  policies_only["routes"] = boost::json::array{};
  set_import(QString::fromStdString(boost::json::serialize(policies_only)));
  answer(true);
  click(u"me-import-run"_s);
  EXPECT_TRUE(wait_toast(u"已导入:隐私遮蔽与请求改写的设置已换成导入的"_s));

  policies_only.erase("policies");
  set_import(QString::fromStdString(boost::json::serialize(policies_only)));
  answer(true);
  click(u"me-import-run"_s);
  EXPECT_TRUE(wait_toast(u"里面没有可以导入的内容"_s));
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kSuccess);
  EXPECT_TRUE(text_of(u"me-import"_s).isEmpty());
}

TEST_F(MePage, UpdateCheckAndAbout) {
  bool version = false;
  for (auto* l : top()->findChildren<QLabel*>())
    version |= l->text() == u"0.1.0"_s && l->isVisible();
  EXPECT_TRUE(version);
  EXPECT_EQ(text_of(u"me-update"_s), u"检查更新"_s);
  fakes().answer_feed(200, feed_of("0.2.0"), std::chrono::milliseconds(400));
  click(u"me-update"_s);
  EXPECT_EQ(text_of(u"me-update"_s), u"检查中…"_s);
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(find(u"me-update"_s)));
  ASSERT_TRUE(wait_toast(u"有新版本 0.2.0"_s, kSlow));
  EXPECT_EQ(text_of(u"me-update"_s), u"检查更新"_s);
  EXPECT_FALSE(zirozuru_ui::kit::is_busy(find(u"me-update"_s)));

  fakes().answer_feed(200, feed_of("0.1.0"));
  click(u"me-update"_s);
  ASSERT_TRUE(wait_toast(u"已经是最新版本"_s, kSlow));

  fakes().answer_feed(500, "{}");
  toasts.clear();
  click(u"me-update"_s);
  ASSERT_TRUE(wait_for([&] { return !toasts.all().empty(); }, kSlow));
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);
  EXPECT_TRUE(find<QPushButton>(u"me-update"_s)->isEnabled());

  // With the application's updater running, it checks instead; the page shows nothing.
  platform.updater = true;
  toasts.clear();
  click(u"me-update"_s);
  EXPECT_EQ(platform.update_checks, 1);
  EXPECT_EQ(text_of(u"me-update"_s), u"检查更新"_s);
  zirozuru_ui::qt_test::settle();
  EXPECT_TRUE(toasts.all().empty()) << toasts.texts();

  click(u"me-site"_s);
  EXPECT_EQ(platform.opened, std::vector<std::string>{std::string(me::kSite)});
}

// ---- Renders update in place.

// Counts the widgets that join `scope` or any widget inside it while it lives.
class WidgetsBuilt : public QObject {
 public:
  explicit WidgetsBuilt(QWidget* scope) : scope_(scope) { qApp->installEventFilter(this); }
  ~WidgetsBuilt() override { qApp->removeEventFilter(this); }
  WidgetsBuilt(const WidgetsBuilt&) = delete;
  WidgetsBuilt& operator=(const WidgetsBuilt&) = delete;
  int count() const { return count_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded &&
        static_cast<QChildEvent*>(event)->child()->isWidgetType()) {
      auto* parent = qobject_cast<QWidget*>(watched);
      if (parent != nullptr && (parent == scope_ || scope_->isAncestorOf(parent))) ++count_;
    }
    return false;
  }

 private:
  QWidget* scope_;
  int count_ = 0;
};

TEST_F(MePage, APulseThatChangesNothingBuildsNothingAndReadsNoAgentFile) {
  // Something in every list and row: a written agent, the event log with entries.
  click(u"tool-apply-0"_s);
  ASSERT_TRUE(wait_for([&] { return has(u"tool-restore-0"_s); }));
  engine::Testing::inner(zirozuru::app_engine())
      ->log_event(common::EventLevel::info, "网关", "一条记录");
  click(u"me-events"_s);
  pulse();
  const QList<QWidget*> before = page()->findChildren<QWidget*>();

  WidgetsBuilt built(page());
  const std::uint64_t reads = engine::agent_reads_on_this_thread();
  pulse();
  EXPECT_EQ(built.count(), 0);
  EXPECT_EQ(page()->findChildren<QWidget*>(), before) << "no widget replaced";
  EXPECT_EQ(engine::agent_reads_on_this_thread(), reads) << "the statuses are the engine's copy";
  EXPECT_EQ(text_of(u"tool-status-0"_s), u"已接入"_s);

  // A new entry adds its line and leaves the others alone.
  engine::Testing::inner(zirozuru::app_engine())
      ->log_event(common::EventLevel::warning, "网关", "又一条");
  pulse();
  EXPECT_EQ(built.count(), 1);
  // In the order shown, which for an inserted row is not the order it was made in.
  QLayout* log = find(u"me-event-log"_s)->layout();
  ASSERT_GE(log->count(), 2);
  EXPECT_EQ(log->itemAt(0)->widget()->findChildren<QLabel*>()[2]->text(), u"又一条"_s);
  EXPECT_TRUE(before.contains(log->itemAt(1)->widget()));
  EXPECT_FALSE(before.contains(log->itemAt(0)->widget()));
}

// A control used from the keyboard keeps the focus through what its action and later Pulses
// re-render.
TEST_F(MePage, FocusSurvivesActionsAndPulses) {
  struct Case {
    const char* id;
    std::function<bool()> done;
  };
  const Case cases[] = {
      {"me-log", [&] { return !settings().log_requests; }},
      {"me-launch", [&] { return settings().launch_at_login; }},
      {"tool-apply-2", [&] { return !toasts.all().empty(); }},
  };
  for (const Case& c : cases) {
    auto* control = find<QAbstractButton>(QString::fromUtf8(c.id));
    ASSERT_NE(control, nullptr) << c.id;
    control->setFocus(Qt::TabFocusReason);
    QTest::keyClick(control, Qt::Key_Space);
    ASSERT_TRUE(wait_for(c.done)) << c.id;
    engine::Testing::inner(zirozuru::app_engine())
        ->log_event(common::EventLevel::info, "网关", "一条记录");
    pulse();
    pulse();
    EXPECT_EQ(control->window()->focusWidget(), control) << c.id;
  }
}

TEST_F(MePage, EventLogShowsTheNewestHundredInTheirTones) {
  auto inner = engine::Testing::inner(zirozuru::app_engine());
  {
    std::lock_guard lock(inner->state_mu);
    inner->state.events.clear();
  }
  EXPECT_FALSE(has(u"me-event-log"_s));
  click(u"me-events"_s);
  EXPECT_EQ(text_of(u"me-events"_s), u"收起日志"_s);
  auto lines = [&] {
    return find(u"me-event-log"_s)
        ->findChildren<QWidget*>(u"me-event"_s, Qt::FindDirectChildrenOnly);
  };
  EXPECT_TRUE(lines().isEmpty());
  bool empty_hint = false;
  for (auto* l : find(u"me-event-log"_s)->findChildren<QLabel*>())
    empty_hint |= l->text() == u"还没有记录。"_s;
  EXPECT_TRUE(empty_hint);

  for (int i = 0; i < 150; ++i)
    inner->log_event(static_cast<common::EventLevel>(i % 3), "网关", fmt::format("第 {} 条", i));
  pulse();
  ASSERT_EQ(lines().size(), 100);
  const auto labels = lines().front()->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 3);
  EXPECT_EQ(labels[2]->text(), u"第 149 条"_s) << "newest first";
  EXPECT_EQ(labels[1]->text(), u"网关"_s);
  EXPECT_EQ(labels[1]->property("tone").toString(), u"2"_s) << "149 % 3 = 2: an error";
  EXPECT_EQ(lines()[1]->findChildren<QLabel*>()[1]->property("tone").toString(), u"1"_s);
  EXPECT_EQ(lines()[2]->findChildren<QLabel*>()[1]->property("tone").toString(), u"n"_s);

  click(u"me-events"_s);
  EXPECT_EQ(text_of(u"me-events"_s), u"查看日志"_s);
  EXPECT_FALSE(has(u"me-event-log"_s));
}

}  // namespace
}  // namespace zirozuru::testing
