// The shares tab, the share form and the share detail on the shell, against the test executable's
// engine signed in at a fake cloud service on 127.0.0.1.

#include "census.hpp"
#include "common/clock.hpp"
#include "engine/inner.hpp"
#include "engine/shares/views.hpp"
#include "engine/testing.hpp"
#include "forms/share_text.hpp"
#include "kit/focus.hpp"
#include "page_support.hpp"
#include "shots.hpp"
#include "support/fake_cloud.hpp"
#include "support/run.hpp"
#include "text/text.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <atomic>

using namespace Qt::StringLiterals;

namespace {

using namespace zirozuru;
using namespace std::chrono_literals;
namespace json = boost::json;
using share::bundle::ShareConfig;
using zirozuru::testing::Census;
using zirozuru::testing::PageTest;

constexpr std::int64_t kPageNow = 1'800'000'000;

// The loop's cloud steps do nothing: each test refreshes when it means to.
struct NoSteps final : engine::CloudSteps {
  boost::asio::awaitable<void> round_step(engine::Engine) override { co_return; }
  boost::asio::awaitable<void> share_step(engine::Engine) override { co_return; }
};

fake::Cloud& cloud() {
  static fake::Cloud* c = new fake::Cloud;  // lives for the run, as the engine does
  return *c;
}

// Points the engine at the fake before the page fixture starts it.
struct AtFakeCloud {
  AtFakeCloud() {
    static const bool once = [] {
      fake::clear_proxy_environment();
      zirozuru::adjust_engine_options([](engine::Options& o) {
        o.cloud_base = cloud().base();
        o.cloud_timeout = 5s;
        o.cloud = std::make_shared<NoSteps>();
        o.site_base = "https://site.example.test";
      });
      return true;
    }();
    (void)once;
  }
};

template <class T>
common::Result<T> await(engine::Pending<T> p) {
  auto got = p.wait_for(30s);
  if (!got) return common::err("no answer");
  return engine::settle<T>(std::move(*got));
}

struct Shares : AtFakeCloud, PageTest {
  std::string email;

  Shares() {
    static std::atomic<int> n{0};
    email = fmt::format("owner{}@example.com", ++n);
    hold_time(kPageNow);
  }
  ~Shares() override { (void)await(eng().account_logout(false)); }

  engine::Engine eng() const { return zirozuru::app_engine(); }

  void sign_in() {
    ASSERT_TRUE(await(eng().account_send_code(email)).ok());
    auto in = await(eng().account_verify(email, cloud().code_for(email)));
    ASSERT_TRUE(in.ok()) << in.message();
  }
  void refresh() {
    auto r = await(eng().shares_refresh());
    ASSERT_TRUE(r.ok()) << r.message();
  }
  engine::shares::ShareView create(std::string name, std::uint64_t quota = 0) {
    // A code needs something to share.
    if (eng().config().providers.empty()) add_provider("Alpha", true, {"gpt-4o"});
    ShareConfig c;
    c.name = std::move(name);
    c.quota = quota;
    auto row = await(eng().share_create(c));
    EXPECT_TRUE(row.ok()) << row.message();
    return row.ok() ? *row : engine::shares::ShareView{};
  }
  std::size_t sent(std::string_view path) const { return cloud().requests(path).size(); }
  json::object last_body(std::string_view path) const {
    return json::parse(cloud().requests(path).back().body).as_object();
  }
  void add_provider(std::string name, bool enabled, std::vector<std::string> models) {
    model::Provider p;
    p.name = std::move(name);
    p.enabled = enabled;
    p.api_keys = {"sk-x"};
    for (auto& m : models) {
      model::ModelCfg cfg;
      cfg.id = std::move(m);
      p.models.push_back(cfg);
    }
    ASSERT_TRUE(eng().save_provider(p).ok());
  }
  bool wait(const std::function<bool()>& pred) const {
    return zirozuru_ui::qt_test::wait_for(pred, 15s);
  }
  // Signed in with a provider to share, "新建访问码" opened from the shares tab.
  void open_new_form() {
    sign_in();
    refresh();
    add_provider("Alpha", true, {"gpt-4o"});
    nav().tab(shell::Tab::shares);
    pulse();
    click(u"share-new"_s);
    ASSERT_EQ(top_id(), u"share-form"_s);
  }
  // The detail as it opens: its first usage read is still on its way.
  void open_detail(const std::string& id) { nav().push(shell::sub::ShareDetail{id}); }
  // Whether the button shows `text` and can be used now (on and not busy), or not.
  bool button_reads(const QString& id, const QString& text, bool usable) const {
    if (!has(id)) return false;
    auto* b = find<QPushButton>(id);
    return b->text() == text && (b->isEnabled() && !zirozuru_ui::kit::is_busy(b)) == usable;
  }
  bool usage_loaded() const { return button_reads(u"share-usage-reload"_s, u"刷新"_s, true); }
  // The visible label on the page on top that reads `text`.
  QLabel* label(const QString& text) const {
    for (auto* l : top()->findChildren<QLabel*>())
      if (l->isVisibleTo(top()) && l->text() == text) return l;
    return nullptr;
  }
  // A Pulse that finds nothing new makes and destroys no widget on the page on top.
  void expect_still(const char* what) const {
    // The engine's own refresh after a sign-in, the account's sync, or a reply the page is still
    // waiting for may land between two Pulses and rightly change the page. Once they have, a Pulse
    // changes nothing; a render that rebuilds does so on every Pulse and never gets there.
    int created = -1;
    int destroyed = -1;
    EXPECT_TRUE(wait([&] {
      if (eng().shares().refreshing || eng().account().syncing) return false;
      pulse();
      Census census;
      pulse();
      created = census.created();
      destroyed = census.destroyed();
      return created == 0 && destroyed == 0;
    })) << what
        << ": " << created << " widgets made, " << destroyed << " gone by one Pulse";
  }
  void set_usage(const std::string& id) const {
    cloud().set_usage(id, json::parse(R"({
        "total": [{"sub":"p1","requests":4,"input":10,"output":5,"charged":1500}],
        "days": [{"day":"2026-03-01","sub":"p1","requests":1,"input":1,"output":1,"charged":500},
                 {"day":"2026-03-02","sub":"p1","requests":3,"input":9,"output":4,"charged":1000}],
        "devices": [{"id":"d1","name":"iPad","platform":"ios","version":"1.2","first_seen_at":1000,
                     "last_seen_at":0,"removed":false,"requests":3,"input":1,"output":1,"charged":900},
                    {"id":"d2","name":"旧手机","platform":"android","version":"1.0","first_seen_at":1000,
                     "last_seen_at":0,"removed":true,"requests":1,"input":1,"output":1,"charged":600}]
    })")
                              .as_object());
  }
};

TEST_F(Shares, SignedOutShowsOnlyTheLoginCard) {
  {
    // Whatever the cache holds.
    auto in = engine::Testing::inner(eng());
    std::lock_guard lock(in->state_mu);
    engine::shares::ShareView v;
    v.id = "cached";
    in->state.shares.rows = {v};
    in->state.shares.loaded = true;
  }
  nav().tab(shell::Tab::shares);
  pulse();
  EXPECT_EQ(top_id(), u"shares-page"_s);
  EXPECT_TRUE(shows(u"分享"_s));
  EXPECT_TRUE(shows(u"需要先登录账号"_s));
  EXPECT_FALSE(has(u"share-new"_s));
  EXPECT_FALSE(has(u"share-open-0"_s));
  click(u"shares-login"_s);
  EXPECT_EQ(window.shell->current_tab(), shell::Tab::me);
  {
    auto in = engine::Testing::inner(eng());
    std::lock_guard lock(in->state_mu);
    in->state.shares = {};
  }
}

// "去登录" from the keyboard takes it to the e-mail field on 我的, where signing in starts: not to
// the rail, nor back to the control 我的 held when it was left.
TEST_F(Shares, GoingToSignInTakesTheKeyboardToTheAddressField) {
  nav().tab(shell::Tab::me);
  pulse();
  find(u"me-export"_s)->setFocus(Qt::TabFocusReason);
  nav().tab(shell::Tab::shares);
  pulse();
  find(u"shares-login"_s)->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  ASSERT_EQ(window.shell->current_tab(), shell::Tab::me);
  EXPECT_EQ(focus_name(), "me-email");
}

// A code deleted elsewhere leaves the list with the next refresh; the keyboard, on its "详情",
// waits on the list, which a screen reader names. From there Tab goes into the codes left and
// Shift+Tab to "刷新" above the list, never to the rail's first tab.
TEST_F(Shares, TabGoesOnFromTheListWhoseFocusedCodeWentAway) {
  sign_in();
  for (const char* name : {"a", "b", "c", "d"}) create(name);
  refresh();
  nav().tab(shell::Tab::shares);
  pulse();
  for (const bool forward : {true, false}) {
    const char* name = forward ? "Tab" : "Shift+Tab";
    find(u"share-open-1"_s)->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(await(eng().share_delete(eng().shares().rows[1].id)).ok());
    refresh();
    pulse();
    QWidget* waits = focus_widget();
    ASSERT_NE(waits, nullptr) << name;
    EXPECT_TRUE(waits->isAncestorOf(find(u"share-open-0"_s))) << name << ": " << focus_name();
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(waits);
    ASSERT_NE(read, nullptr) << name;
    EXPECT_EQ(read->text(QAccessible::Name), u"访问码列表"_s) << name;
    if (forward) {
      press(Qt::Key_Tab);
      EXPECT_EQ(focus_name(), "share-open-0") << name;
    } else {
      press_back_tab();
      EXPECT_EQ(focus_name(), "share-refresh") << name;
    }
  }
}

// Wherever on whatever page the keyboard comes to wait (a card, a list, a page: where it goes when
// the control it was on turns off, hides or leaves), a screen reader has a name to read. Every tab
// and every kind of sub-page, with a record of each kind to show.
TEST_F(Shares, EveryPlaceTheKeyboardCanWaitOnIsNamed) {
  sign_in();
  const auto code = create("家里", 1000);
  set_usage(code.id);
  refresh();
  model::ClientKey key;
  key.name = "笔记本";
  ASSERT_TRUE(eng().save_key(key).ok());
  const std::string provider = eng().config().providers[0].id;
  model::Route route;
  route.name = "gpt-*";
  route.targets = {{provider, "", 1}};
  ASSERT_TRUE(eng().save_route(route).ok());

  const auto check = [&](const std::string& where) {
    pulse();
    EXPECT_EQ(unnamed_waiting_places(), QStringList{})
        << where << " (" << top_id().toStdString() << ")";
  };
  for (const auto tab : {shell::Tab::overview, shell::Tab::providers, shell::Tab::usage,
                         shell::Tab::shares, shell::Tab::me}) {
    nav().tab(tab);
    check("a tab");
  }
  nav().tab(shell::Tab::providers);
  pulse();
  click(u"providers-segment-1"_s);
  check("the routes");
  const shell::Push subs[] = {shell::sub::ProviderForm{provider},
                              shell::sub::ProviderForm{},
                              shell::sub::RouteForm{eng().config().routes[0].id},
                              shell::sub::ShareForm{code.id},
                              shell::sub::PrivacyPage{},
                              shell::sub::RewritePage{},
                              shell::sub::KeysPage{},
                              shell::sub::KeyForm{eng().config().keys[0].id},
                              shell::sub::PricesPage{},
                              shell::sub::PriceForm{provider, "gpt-4o"},
                              shell::sub::ImportPage{},
                              shell::sub::RequestPage{}};
  for (const shell::Push& sub : subs) {
    nav().tab(shell::Tab::overview);
    nav().push(sub);
    check("a sub-page");
  }
  open_detail(code.id);
  ASSERT_TRUE(wait([&] { return usage_loaded(); }));
  check("the detail");
}

TEST_F(Shares, ListRowsAndRefresh) {
  sign_in();
  nav().tab(shell::Tab::shares);
  pulse();
  EXPECT_TRUE(shows(u"正在读取…"_s));
  EXPECT_TRUE(shows(u"稍等一下。"_s));
  click(u"share-refresh"_s);
  EXPECT_TRUE(wait([&] { return shows(u"还没有访问码"_s); }));

  const auto quota = create("妈妈的电脑", 1000);
  const auto plain = create("", 0);
  // Newest first: the plain code, the one past its expiry, then the unreadable one.
  cloud().set_share(email, plain.id, {{"created_at", 3'000'000}});
  cloud().set_share(email, quota.id,
                    {{"expires_at", common::now_ms() - 1000}, {"created_at", 2'000'000}});
  cloud().set_share(email, "unreadable-" + email,
                    {{"owner_blob", "enc1:AAAA"}, {"created_at", 1'000}});
  refresh();
  pulse();
  EXPECT_TRUE(shows(u"未命名"_s));
  EXPECT_TRUE(shows(u"妈妈的电脑"_s));
  EXPECT_TRUE(shows(u"已过期"_s));
  EXPECT_TRUE(shows(u"(读不出来的访问码)"_s));
  EXPECT_TRUE(shows(u"无法读取"_s));
  EXPECT_FALSE(has(u"share-quota-0"_s));
  EXPECT_TRUE(has(u"share-quota-1"_s));
  EXPECT_FALSE(has(u"share-quota-2"_s));
  EXPECT_TRUE(shows(u"设备 0/2 · 还没有人使用 · 永不过期"_s));

  click(u"share-open-1"_s);
  EXPECT_EQ(top_id(), u"share-detail"_s);
  EXPECT_TRUE(shows(u"妈妈的电脑"_s));
}

TEST_F(Shares, AFailedRefreshKeepsTheRows) {
  sign_in();
  create("a");
  nav().tab(shell::Tab::shares);
  pulse();
  EXPECT_TRUE(shows(u"a"_s));
  cloud().fail("/v1/shares", fake::Fault::hang());
  click(u"share-refresh"_s);
  EXPECT_TRUE(wait([&] { return button_reads(u"share-refresh"_s, u"刷新中…"_s, false); }));
  EXPECT_TRUE(wait(
      [&] { return !toasts.all().empty() && toasts.last_kind() == zirozuru_ui::kit::kFailure; }));
  pulse();
  EXPECT_TRUE(shows(u"a"_s));
  EXPECT_TRUE(shows(u"读取访问码失败:"_s + toasts.last()));
  EXPECT_EQ(text_of(u"share-refresh"_s), u"刷新"_s);
}

TEST_F(Shares, AFailedFirstRefreshShowsTheFailureInsteadOfTheLoad) {
  sign_in();
  nav().tab(shell::Tab::shares);
  pulse();
  ASSERT_TRUE(shows(u"正在读取…"_s));
  cloud().fail("/v1/shares", fake::Fault::html(502));
  click(u"share-refresh"_s);
  EXPECT_TRUE(wait(
      [&] { return !toasts.all().empty() && toasts.last_kind() == zirozuru_ui::kit::kFailure; }));
  pulse();
  EXPECT_TRUE(shows(u"读取访问码失败:"_s + toasts.last()));
  EXPECT_FALSE(shows(u"正在读取…"_s));
  EXPECT_FALSE(shows(u"稍等一下。"_s));
  EXPECT_FALSE(shows(u"还没有访问码"_s)) << "nothing was read, so nothing says the list is empty";

  // The next refresh answers: the list, and no failure.
  click(u"share-refresh"_s);
  EXPECT_TRUE(wait([&] {
    pulse();
    return shows(u"还没有访问码"_s);
  }));
  EXPECT_FALSE(shows(u"读取访问码失败:"_s + toasts.last()));
  EXPECT_FALSE(shows(u"正在读取…"_s));
}

TEST_F(Shares, NewFormDefaultsAndCreate) {
  open_new_form();
  EXPECT_EQ(text_of(u"share-day"_s), u"1"_s);
  EXPECT_EQ(text_of(u"share-devices"_s), u"2"_s);
  EXPECT_TRUE(find<QAbstractButton>(u"share-all"_s)->isChecked());
  EXPECT_TRUE(find<QAbstractButton>(u"share-monthly"_s)->isChecked());
  EXPECT_TRUE(find<QAbstractButton>(u"share-expiry-0"_s)->isChecked());
  EXPECT_EQ(text_of(u"share-expiry-0"_s), u"永不"_s);
  EXPECT_EQ(text_of(u"share-save"_s), u"创建"_s);
  EXPECT_TRUE(shows(u"不填就是不限额度。"_s));

  const auto puts = sent("/v1/shares/put");
  click(u"share-save"_s);
  EXPECT_TRUE(wait([&] { return toasted(u"访问码已创建"_s); }));
  ASSERT_EQ(sent("/v1/shares/put"), puts + 1);
  const auto body = last_body("/v1/shares/put");
  EXPECT_EQ(body.at("max_devices").as_int64(), 2);
  EXPECT_EQ(body.at("expires_at").as_int64(), 0);
  const auto rows = eng().shares().rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].config.quota, 0u);
  EXPECT_EQ(rows[0].config.day, 1);
  EXPECT_EQ(rows[0].config.max_devices, 2u);
  EXPECT_EQ(rows[0].config.expires_at, 0);
  EXPECT_EQ(top_id(), u"share-detail"_s);
  EXPECT_EQ(window.shell->current_tab(), shell::Tab::shares);
  EXPECT_EQ(window.shell->stack().size(), 1u);
}

// "创建" pressed from the keyboard while the service refuses: busy while it asks, then back with
// the keyboard on it and the reason above (never on "取消", whose Space and Enter would drop the
// form). Pressed again once the service takes it, the detail replaces the form and the keyboard
// starts at the detail's first control, not on the rail's first tab.
TEST_F(Shares, AFailedCreateKeepsTheKeyboardAndTheDetailTakesItOver) {
  open_new_form();
  type(u"share-name"_s, u"给家里"_s);

  find(u"share-save"_s)->setFocus(Qt::TabFocusReason);
  cloud().hold("/v1/shares/put");
  cloud().fail("/v1/shares/put", fake::Fault::error(500, {{"error", "busy"}}));
  press(Qt::Key_Space);
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(find(u"share-save"_s)));
  EXPECT_EQ(focus_name(), "share-save");
  cloud().release("/v1/shares/put");
  ASSERT_TRUE(wait([&] { return !zirozuru_ui::kit::is_busy(find(u"share-save"_s)); }));
  EXPECT_EQ(top_id(), u"share-form"_s);
  EXPECT_EQ(focus_name(), "share-save");
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());
  EXPECT_EQ(text_of(u"share-name"_s), u"给家里"_s);

  press(Qt::Key_Space);
  ASSERT_TRUE(wait([&] { return toasted(u"访问码已创建"_s); }));
  zirozuru_ui::qt_test::settle();
  ASSERT_EQ(top_id(), u"share-detail"_s);
  EXPECT_TRUE(focus_in(top())) << focus_name();
  EXPECT_EQ(focus_name(), "back");
  for (QWidget* tab : window.shell->findChildren<QWidget*>()) {
    if (tab->objectName().startsWith(u"rail-"_s)) {
      EXPECT_NE(focus_widget(), tab);
    }
  }
}

TEST_F(Shares, FormChecksSendNothing) {
  sign_in();
  add_provider("Alpha", true, {"gpt-4o"});
  nav().push(shell::sub::ShareForm{});
  const auto puts = sent("/v1/shares/put");
  const auto check = [&](const QString& message) {
    click(u"share-save"_s);
    EXPECT_TRUE(shows(message)) << message.toStdString();
    EXPECT_EQ(sent("/v1/shares/put"), puts);
  };
  click(u"share-all"_s);
  EXPECT_TRUE(has(u"share-provider-0"_s));
  check(QString::fromUtf8(forms::access_code::kNoProvider.data()));
  click(u"share-provider-0"_s);
  type(u"share-day"_s, u"29"_s);
  check(u"重置日要在 1 到 28 之间"_s);
  type(u"share-day"_s, u"1.5"_s);
  check(u"重置日要填整数"_s);
  // Hidden with the monthly switch off, the day is still checked.
  click(u"share-monthly"_s);
  EXPECT_FALSE(has(u"share-day"_s));
  check(u"重置日要填整数"_s);
  click(u"share-monthly"_s);
  type(u"share-day"_s, u"+7"_s);
  type(u"share-devices"_s, u"0"_s);
  check(u"至少允许 1 台设备"_s);
  type(u"share-devices"_s, u"x"_s);
  check(u"设备数要填整数"_s);
  type(u"share-devices"_s, u"2"_s);
  type(u"share-quota"_s, u"abc"_s);
  EXPECT_TRUE(shows(u"看不懂这个数字,可以写 5000000、500万、5M。"_s));
  check(QString::fromUtf8(forms::access_code::kQuotaBad.data()));
  type(u"share-quota"_s, u"500万"_s);
  EXPECT_TRUE(shows(u"= 5,000,000 token"_s));
  type(u"share-quota"_s, u"0"_s);
  EXPECT_TRUE(shows(u"0 就是不限额度。"_s));
}

TEST_F(Shares, PreviewAndDirtyState) {
  sign_in();
  std::vector<std::string> many;
  for (int i = 0; i < 13; ++i) many.push_back(fmt::format("model-{:02}", i));
  add_provider("Many", true, many);
  add_provider("Off", false, {"off-model"});
  nav().tab(shell::Tab::shares);
  nav().push(shell::sub::ShareForm{});
  EXPECT_TRUE(shows(u"对方能用的模型(13 个)"_s));
  EXPECT_TRUE(shows(u"model-11"_s));
  EXPECT_FALSE(shows(u"model-12"_s));
  EXPECT_TRUE(shows(u"…等共 13 个"_s));

  click(u"share-all"_s);
  click(u"share-provider-1"_s);
  EXPECT_TRUE(shows(QString::fromUtf8(forms::access_code::kNoModels.data())));
  type(u"share-include"_s, u"("_s);
  EXPECT_TRUE(shows(u"「只分享」的匹配规则不对:少了右括号「)」(在「(」这里)"_s));

  // Toggling a provider on and off again is no change; the expiry segment is.
  nav().back();
  nav().push(shell::sub::ShareForm{});
  click(u"share-all"_s);
  click(u"share-all"_s);
  click(u"share-expiry-1"_s);
  click(u"share-expiry-0"_s);
  click(u"back"_s);
  EXPECT_EQ(top_id(), u"shares-page"_s);
  nav().push(shell::sub::ShareForm{});
  click(u"share-expiry-2"_s);
  answer(false);
  click(u"back"_s);
  EXPECT_EQ(last_confirm_title(), u"放弃修改?"_s);
  EXPECT_EQ(top_id(), u"share-form"_s);
}

// A provider too large to sync, which the account never had: the form names it while the user
// chooses, its refusal says why, and the page of a code made beside another provider says it too.
TEST_F(Shares, AProviderTooLargeToSyncIsNamedWhereACodeIsMadeAndOnItsPage) {
  const QString why =
      u"服务商「Big」太大了(超过 48 KB,一般是模型太多),同步不到账号,所以不能分享:"
      u"删掉一些用不到的模型后就可以了"_s;
  open_new_form();
  std::vector<std::string> models;
  for (int i = 0; i < 600; ++i)
    models.push_back(fmt::format("big-model-{}-{}", i, std::string(80, 'x')));
  add_provider("Big", true, models);
  nav().back();
  click(u"share-new"_s);
  ASSERT_EQ(top_id(), u"share-form"_s);
  EXPECT_EQ(text_of(u"share-too-large"_s), why)
      << "every provider is shared, and this one cannot be";
  EXPECT_TRUE(shows(u"对方能用的模型(1 个)"_s)) << "the preview shows what holders get";

  click(u"share-all"_s);
  EXPECT_FALSE(has(u"share-too-large"_s)) << "nothing chosen yet";
  click(u"share-provider-1"_s);
  EXPECT_EQ(text_of(u"share-too-large"_s), why);
  const auto puts = sent("/v1/shares/put");
  click(u"share-save"_s);
  ASSERT_TRUE(wait([&] { return shows(u"没有可以分享的服务商:"_s + why); }));
  EXPECT_EQ(sent("/v1/shares/put"), puts);

  click(u"share-provider-0"_s);
  click(u"share-save"_s);
  ASSERT_TRUE(wait([&] { return toasted(u"访问码已创建"_s); }));
  ASSERT_EQ(top_id(), u"share-detail"_s);
  EXPECT_EQ(text_of(u"share-holders-note"_s), why);

  // Left with nothing it can share, the page says what its holders keep.
  ASSERT_TRUE(eng()
                  .save_provider([&] {
                    auto p = eng().config().providers.at(0);
                    p.enabled = false;
                    return p;
                  }())
                  .ok());
  pulse();
  EXPECT_EQ(text_of(u"share-holders-note"_s),
            why +
                u"\n按现在的设置,这个访问码没有可以分享的服务商和模型:对方还在用上次发布的内容,"
                u"要让对方停用,请暂停或撤销这个访问码"_s);
}

TEST_F(Shares, EditingKeepsOrMovesTheExpiry) {
  sign_in();
  const auto row = create("edit me");
  open_detail(row.id);
  EXPECT_TRUE(wait([&] { return usage_loaded(); }));
  click(u"share-edit"_s);
  ASSERT_EQ(top_id(), u"share-form"_s);
  EXPECT_EQ(text_of(u"share-expiry-0"_s), u"保持不变(永不)"_s);
  EXPECT_EQ(text_of(u"share-save"_s), u"保存"_s);
  EXPECT_EQ(text_of(u"share-name"_s), u"edit me"_s);
  click(u"share-expiry-2"_s);
  click(u"share-save"_s);
  EXPECT_TRUE(wait([&] { return toasted(u"已保存,对方下次联网时生效"_s); }));
  EXPECT_EQ(top_id(), u"share-detail"_s);
  EXPECT_EQ(window.shell->stack().size(), 1u);
  EXPECT_EQ(eng().shares().rows.at(0).config.expires_at, kPageNow + 604800);

  // Revoked meanwhile: the engine's refusal stays in the form's notice.
  click(u"share-edit"_s);
  ASSERT_TRUE(await(eng().share_set_state(row.id, "revoked")).ok());
  click(u"share-save"_s);
  EXPECT_TRUE(wait([&] { return shows(u"这个访问码已经被撤销,不能再修改"_s); }));
  EXPECT_EQ(top_id(), u"share-form"_s);
}

TEST_F(Shares, DetailActions) {
  sign_in();
  const auto row = create("actions");
  open_detail(row.id);
  EXPECT_EQ(text_of(u"share-usage-reload"_s), u"读取中…"_s);
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(find(u"share-usage-reload"_s)));
  EXPECT_TRUE(wait([&] { return usage_loaded(); }));
  EXPECT_TRUE(shows(u"从未"_s));
  EXPECT_TRUE(shows(u"还没有设备用过这个访问码。"_s));

  click(u"share-copy-code"_s);
  EXPECT_TRUE(toasted(u"已复制访问码"_s));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), row.config.code);
  click(u"share-copy-invite"_s);
  EXPECT_TRUE(toasted(u"已复制邀请文案"_s));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), eng().invite_text(row.config));

  click(u"share-pause"_s);
  EXPECT_TRUE(wait([&] { return toasted(u"已暂停"_s); }));
  EXPECT_EQ(last_body("/v1/shares/state").at("state").as_string(), "paused");
  pulse();
  click(u"share-resume"_s);
  EXPECT_TRUE(wait([&] { return toasted(u"已恢复"_s); }));
  EXPECT_EQ(last_body("/v1/shares/state").at("state").as_string(), "active");
  pulse();
  answer(true);
  click(u"share-revoke"_s);
  EXPECT_EQ(last_confirm_title(), u"撤销这个访问码?"_s);
  EXPECT_TRUE(wait([&] { return toasted(u"已撤销"_s); })) << toasts.last().toStdString();
  EXPECT_EQ(last_body("/v1/shares/state").at("state").as_string(), "revoked");
  pulse();
  EXPECT_FALSE(has(u"share-edit"_s));
  EXPECT_FALSE(has(u"share-pause"_s));
  EXPECT_FALSE(has(u"share-revoke"_s));
  answer(true);
  click(u"share-delete"_s);
  EXPECT_EQ(last_confirm_title(), u"删除这个访问码?"_s);
  EXPECT_TRUE(wait([&] { return toasted(u"已删除"_s); }));
  EXPECT_EQ(top_id(), u"shares-page"_s);
  EXPECT_FALSE(cloud().share(row.id));
}

// "暂停" from the keyboard is busy until the service answers and keeps the keyboard meanwhile and
// after, when it reads "恢复"; "撤销" and "删除" beside it wait, off, and never take it.
TEST_F(Shares, PausingFromTheKeyboardKeepsTheFocusOnThatButton) {
  sign_in();
  const auto row = create("keyboard");
  open_detail(row.id);
  ASSERT_TRUE(wait([&] { return usage_loaded(); }));

  find(u"share-pause"_s)->setFocus(Qt::TabFocusReason);
  const std::size_t before = sent("/v1/shares/state");
  cloud().hold("/v1/shares/state");
  press(Qt::Key_Space);
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(find(u"share-pause"_s)));
  EXPECT_FALSE(find(u"share-revoke"_s)->isEnabled());
  EXPECT_FALSE(find(u"share-delete"_s)->isEnabled());
  EXPECT_EQ(focus_name(), "share-pause");
  press(Qt::Key_Space);  // busy: nothing
  cloud().release("/v1/shares/state");
  ASSERT_TRUE(wait([&] { return toasted(u"已暂停"_s); }));
  pulse();
  EXPECT_EQ(focus_name(), "share-resume");
  EXPECT_EQ(sent("/v1/shares/state"), before + 1);
  EXPECT_TRUE(find(u"share-revoke"_s)->isEnabled());
}

// While a delete is on its way nothing else acts on the code. Its reply closes the detail it was
// asked from and nothing else: a page opened over it meanwhile stays, typed text and all, and
// leaving that page shows the list, not "找不到这个访问码".
TEST_F(Shares, ADeleteReplyClosesOnlyThePageThatAskedForIt) {
  sign_in();
  const auto row = create("deleting");
  set_usage(row.id);
  open_detail(row.id);
  ASSERT_TRUE(wait([&] { return usage_loaded() && has(u"share-device-remove-0"_s); }));
  QWidget* card = card_of(u"share-delete"_s);

  find(u"share-delete"_s)->setFocus(Qt::TabFocusReason);
  cloud().hold("/v1/shares/delete");
  press(Qt::Key_Space);
  ASSERT_EQ(zirozuru_ui::kit::open_confirms(window.root.get()).size(), 1);
  // The question opens on "取消": Tab to "删除", then Enter.
  QWidget* asked = zirozuru_ui::kit::open_confirms(window.root.get()).front();
  QTest::keyClick(asked->focusWidget(), Qt::Key_Tab);
  QTest::keyClick(asked->focusWidget(), Qt::Key_Return);
  zirozuru_ui::qt_test::settle();
  for (const char* id : {"share-edit", "share-pause", "share-revoke", "share-device-remove-0"})
    EXPECT_FALSE(find(QString::fromLatin1(id))->isEnabled()) << id;
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(find(u"share-delete"_s)));
  EXPECT_TRUE(focus_in(card)) << focus_name();

  // A page over the detail while the reply is on its way (the way there is closed to the user;
  // the reply must not count on that).
  nav().push(shell::sub::ShareForm{row.id});
  ASSERT_EQ(top_id(), u"share-form"_s);
  type(u"share-note"_s, u"还没保存"_s);
  cloud().release("/v1/shares/delete");
  ASSERT_TRUE(wait([&] { return toasted(u"已删除"_s); }));
  zirozuru_ui::qt_test::settle();
  EXPECT_EQ(top_id(), u"share-form"_s);
  EXPECT_EQ(text_of(u"share-note"_s), u"还没保存"_s);
  EXPECT_TRUE(zirozuru_ui::kit::open_confirms(window.root.get()).isEmpty());
  ASSERT_EQ(window.shell->stack().size(), 1u) << "the detail below is gone";

  answer(true);
  nav().leave();
  EXPECT_EQ(top_id(), u"shares-page"_s);
  EXPECT_FALSE(cloud().share(row.id));
}

// "刷新" goes busy on the click itself: a double click sends one list request.
TEST_F(Shares, ADoubleClickOnRefreshSendsOneListRequest) {
  sign_in();
  nav().tab(shell::Tab::shares);
  pulse();
  const std::size_t before = sent("/v1/shares");
  auto* again = find<QPushButton>(u"share-refresh"_s);
  cloud().hold("/v1/shares");
  QTest::mouseClick(again, Qt::LeftButton);
  EXPECT_EQ(again->text(), u"刷新中…"_s);
  EXPECT_TRUE(zirozuru_ui::kit::is_busy(again));
  EXPECT_EQ(focus_name(), "share-refresh");
  // The second press of the double click (QTest's double click is that event alone).
  QTest::mouseDClick(again, Qt::LeftButton);
  QTest::mouseRelease(again, Qt::LeftButton);
  cloud().release("/v1/shares");
  EXPECT_TRUE(wait([&] {
    pulse();
    return button_reads(u"share-refresh"_s, u"刷新"_s, true) && !eng().shares().refreshing;
  }));
  EXPECT_EQ(sent("/v1/shares"), before + 1);
}

TEST_F(Shares, DetailUsage) {
  sign_in();
  const auto row = create("usage");
  set_usage(row.id);
  open_detail(row.id);
  EXPECT_TRUE(wait([&] { return usage_loaded(); }));
  EXPECT_TRUE(shows(u"最近每天的计费用量"_s));
  EXPECT_TRUE(shows(u"iPad"_s));
  EXPECT_TRUE(shows(u"旧手机"_s));
  EXPECT_TRUE(shows(u"03-01"_s));
  EXPECT_TRUE(shows(u"03-02"_s));
  EXPECT_TRUE(shows(u"(已删除的服务商)"_s));
  EXPECT_TRUE(shows(u"已移除"_s));
  EXPECT_TRUE(has(u"share-device-remove-0"_s));
  EXPECT_FALSE(has(u"share-device-remove-1"_s));
  // A screen reader says whose device the button removes.
  EXPECT_EQ(find(u"share-device-remove-0"_s)->accessibleName(), u"移除 iPad"_s);

  const auto reads = sent("/v1/shares/usage");
  answer(true);
  click(u"share-device-remove-0"_s);
  EXPECT_EQ(last_confirm_title(), u"移除这台设备?"_s);
  EXPECT_TRUE(wait([&] { return toasted(u"已移除,名额空出来了"_s); }));
  EXPECT_EQ(last_body("/v1/shares/device_remove").at("device").as_string(), "d1");
  EXPECT_TRUE(wait([&] { return sent("/v1/shares/usage") == reads + 1 && usage_loaded(); }));
  EXPECT_FALSE(has(u"share-device-remove-0"_s));

  // A failed read keeps what was shown.
  cloud().fail("/v1/shares/usage", fake::Fault::html(502));
  click(u"share-usage-reload"_s);
  EXPECT_TRUE(wait([&] { return usage_loaded(); }));
  bool failed = false;
  for (auto* label : top()->findChildren<QLabel*>())
    failed = failed || (label->isVisibleTo(top()) && label->text().startsWith(u"读取用量失败:"_s));
  EXPECT_TRUE(failed);
  EXPECT_TRUE(shows(u"03-01"_s));

  // One day only: no chart.
  cloud().set_usage(
      row.id,
      json::parse(
          R"({"days": [{"day":"2026-03-01","sub":"p1","requests":1,"input":1,"output":1,"charged":5}]})")
          .as_object());
  click(u"share-usage-reload"_s);
  EXPECT_TRUE(wait([&] { return usage_loaded(); }));
  EXPECT_FALSE(shows(u"最近每天的计费用量"_s));
}

// Names as long as the engine keeps them and a note of 150 characters, without a space, on the
// list, the form (the providers' switches, fifteen models' badges) and the detail: in every
// window down to the narrowest, nothing is pushed out of reach or cut without "…".
TEST_F(Shares, LongNamesAndNotesNeverWidenThePages) {
  using zirozuru::testing::kWidths;
  sign_in();
  std::vector<std::string> models;
  for (int i = 0; i < 15; ++i)
    models.push_back(i % 3 == 0 ? zirozuru::testing::long_latin_name("model" + std::to_string(i))
                                : fmt::format("model-{:02}", i));
  add_provider(zirozuru::testing::long_latin_name("Acme"), true, models);
  add_provider(zirozuru::testing::long_chinese_name(), true, {"gpt-4o"});
  ShareConfig c;
  c.name = zirozuru::testing::long_latin_name("Share", share::bundle::kMaxNameChars);
  c.note = "备注:" + std::string(147, 'n');
  c.quota = 5'000'000;
  const auto row = await(eng().share_create(c));
  ASSERT_TRUE(row.ok()) << row.message();
  refresh();
  const auto fits = [&](const char* page) {
    for (const int width : kWidths) {
      SCOPED_TRACE(std::string(page) + " " + std::to_string(width));
      window.resize(width, 900);
      EXPECT_EQ(zirozuru_ui::shots::overflows(window.root.get()), std::vector<std::string>{});
    }
  };
  nav().tab(shell::Tab::shares);
  fits("list");
  nav().push(shell::sub::ShareForm{});
  click(u"share-all"_s);
  click(u"share-provider-0"_s);
  click(u"share-provider-1"_s);
  EXPECT_TRUE(shows(u"对方能用的模型(16 个)"_s));
  fits("form");
  nav().back();
  open_detail(row->id);
  EXPECT_TRUE(wait([&] { return usage_loaded(); }));
  fits("detail");
  window.resize(kWidths[0], 900);
  QWidget* copy = find(u"share-copy-code"_s);
  EXPECT_LE(copy->mapTo(window.root.get(), QPoint(copy->width(), 0)).x(), kWidths[0]);
}

TEST_F(Shares, MissingAndUnreadableCodes) {
  sign_in();
  // Codes live at the fake for the whole run: each test's own id.
  const std::string unreadable = "unreadable-" + email;
  cloud().set_share(email, unreadable, {{"owner_blob", "enc1:AAAA"}, {"created_at", 1}});
  refresh();
  open_detail(unreadable);
  EXPECT_TRUE(wait([&] { return usage_loaded(); }));
  EXPECT_TRUE(shows(u"(读不出来的访问码)"_s));
  EXPECT_FALSE(has(u"share-copy-code"_s));
  EXPECT_FALSE(has(u"share-copy-invite"_s));
  EXPECT_FALSE(find<QPushButton>(u"share-edit"_s)->isEnabled());
  EXPECT_TRUE(find<QPushButton>(u"share-pause"_s)->isEnabled());

  open_detail("missing");
  EXPECT_TRUE(shows(u"找不到这个访问码"_s));
  EXPECT_FALSE(has(u"share-delete"_s));

  nav().push(shell::sub::ShareForm{std::string("missing")});
  EXPECT_TRUE(shows(QString::fromUtf8(forms::access_code::kUnreadable.data())));
  EXPECT_FALSE(find<QPushButton>(u"share-save"_s)->isEnabled());
}

TEST_F(Shares, APulseThatFindsNothingNewLeavesEveryWidget) {
  nav().tab(shell::Tab::shares);
  expect_still("signed out");
  sign_in();
  const auto metered = create("metered", 1000);
  create("plain");
  set_usage(metered.id);
  refresh();
  expect_still("the list");
  open_detail(metered.id);
  EXPECT_TRUE(wait([&] { return usage_loaded(); }));
  ASSERT_TRUE(shows(u"iPad"_s));
  expect_still("the detail with its usage");
  open_detail("missing");
  expect_still("a missing code");
}

TEST_F(Shares, OneChangedCodeUpdatesItsCardOnly) {
  sign_in();
  const auto first = create("first");
  const auto second = create("second");
  refresh();
  nav().tab(shell::Tab::shares);
  pulse();
  ASSERT_TRUE(has(u"share-open-1"_s));
  QWidget* cards[] = {find(u"share-open-0"_s)->parentWidget()->parentWidget(),
                      find(u"share-open-1"_s)->parentWidget()->parentWidget()};
  const auto names_of = [&](QWidget* card) {
    QStringList out;
    for (auto* l : card->findChildren<QLabel*>())
      if (l->isVisibleTo(card)) out << l->text();
    return out;
  };
  const QStringList before[] = {names_of(cards[0]), names_of(cards[1])};
  ASSERT_EQ(before[0].count(u"使用中"_s) + before[1].count(u"使用中"_s), 2);

  ASSERT_TRUE(await(eng().share_set_state(second.id, "paused")).ok());
  refresh();
  Census census;
  pulse();
  EXPECT_EQ(census.created(), 0);
  EXPECT_EQ(census.destroyed(), 0);
  // The cards stand where they stood; only the paused one reads differently.
  EXPECT_EQ(find(u"share-open-0"_s)->parentWidget()->parentWidget(), cards[0]);
  EXPECT_EQ(find(u"share-open-1"_s)->parentWidget()->parentWidget(), cards[1]);
  int changed = 0;
  for (int i = 0; i < 2; ++i) {
    const QStringList now = names_of(cards[i]);
    if (now == before[i]) continue;
    ++changed;
    EXPECT_TRUE(now.contains(u"已暂停"_s)) << now.join(u"|"_s).toStdString();
    EXPECT_TRUE(now.contains(u"second"_s)) << now.join(u"|"_s).toStdString();
  }
  EXPECT_EQ(changed, 1);
  (void)first;

  // A new code gets a card of its own; the others stay the widgets they were.
  create("third");
  refresh();
  pulse();
  EXPECT_TRUE(has(u"share-open-2"_s));
  int kept = 0;
  for (int i = 0; i < 3; ++i)
    for (QWidget* card : cards)
      kept += find(QString(u"share-open-%1"_s).arg(i))->parentWidget()->parentWidget() == card;
  EXPECT_EQ(kept, 2);
}

TEST_F(Shares, FocusAndASelectionSurviveAPulse) {
  sign_in();
  const auto row = create("focus", 1000);
  open_detail(row.id);
  EXPECT_TRUE(wait([&] { return usage_loaded(); }));
  auto* copy = find<QPushButton>(u"share-copy-code"_s);
  copy->setFocus();
  ASSERT_TRUE(copy->hasFocus());
  // Part of the invite selected by hand, as a user copies a line of it.
  QLabel* invite = label(QString::fromStdString(eng().invite_text(row.config)));
  ASSERT_NE(invite, nullptr);
  invite->setSelection(0, 6);
  const QString selected = invite->selectedText();
  ASSERT_FALSE(selected.isEmpty());

  // The code used meanwhile: the list's refresh reaches the page with a Pulse.
  cloud().set_share(email, row.id, {{"devices", 1}, {"last_seen_at", common::now_ms()}});
  refresh();
  pulse();
  EXPECT_TRUE(shows(u"1 / 2"_s));
  EXPECT_TRUE(copy->hasFocus()) << QApplication::focusWidget();
  EXPECT_EQ(invite->selectedText(), selected);
}

TEST_F(Shares, AProviderSwitchFlippedWithSpaceKeepsTheFocus) {
  sign_in();
  add_provider("Alpha", true, {"gpt-4o"});
  add_provider("Beta", true, {"claude"});
  nav().push(shell::sub::ShareForm{});
  click(u"share-all"_s);
  auto* beta = find<QAbstractButton>(u"share-provider-1"_s);
  beta->setFocus();
  ASSERT_TRUE(beta->hasFocus());
  QTest::keyClick(beta, Qt::Key_Space);
  zirozuru_ui::qt_test::settle();
  EXPECT_TRUE(beta->isChecked());
  EXPECT_TRUE(beta->hasFocus()) << QApplication::focusWidget();
  EXPECT_TRUE(shows(u"对方能用的模型(1 个)"_s));
  EXPECT_TRUE(shows(u"claude"_s));
}

}  // namespace
