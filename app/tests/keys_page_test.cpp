// The keys page and the key form on the shell, against the test executable's engine.

#include "common/clock.hpp"
#include "engine/testing.hpp"
#include "engine/inner.hpp"
#include "text/text.hpp"
#include "forms/key_text.hpp"
#include "gateway/shared.hpp"
#include "page_support.hpp"
#include "widget_births.hpp"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QPointer>
#include <QProgressBar>

#include <ctime>

namespace {

using namespace zirozuru;
using zirozuru::testing::PageTest;

std::int64_t local(int y, int m, int d, int hh) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

struct Keys : PageTest {
  Keys() { hold_time(1'800'000'000); }

  engine::Engine eng() const { return zirozuru::app_engine(); }

  std::string add_key(model::ClientKey k) {
    auto id = eng().save_key(std::move(k));
    EXPECT_TRUE(id.ok()) << id.message();
    return id.ok() ? *id : std::string();
  }
  model::ClientKey stored(const std::string& id) const {
    for (auto& k : eng().config().keys)
      if (k.id == id) return k;
    return {};
  }
  void open_keys() {
    nav().push(shell::sub::KeysPage{});
    zirozuru_ui::qt_test::settle();
    ASSERT_EQ(top_id(), "keys-page");
  }
  double bar(const QString& id) const {
    auto* b = find<QProgressBar>(id);
    return b == nullptr ? -1 : static_cast<double>(b->value()) / b->maximum();
  }
};

model::ClientKey named(std::string name) {
  model::ClientKey k;
  k.name = std::move(name);
  return k;
}

TEST_F(Keys, NoKeysWithAndWithoutLan) {
  open_keys();
  EXPECT_TRUE(has("keys-lan"));
  EXPECT_TRUE(has("key-add"));
  EXPECT_TRUE(shows("还没有访问密钥"));
  EXPECT_FALSE(has("key-on-0"));

  (void)eng().edit_settings([](model::Settings& s) { s.lan = true; });
  pulse();
  EXPECT_FALSE(has("keys-lan"));
  EXPECT_TRUE(shows("还没有访问密钥"));

  (void)eng().edit_settings([](model::Settings& s) { s.lan = false; });
  pulse();
  click("keys-lan");
  EXPECT_EQ(window.shell->current_tab(), 4u);
  EXPECT_TRUE(window.shell->stack().empty());
}

TEST_F(Keys, StatusFirstMatchAndQuotaBars) {
  // A priced provider, so that a request has a cost: $10 per million input tokens.
  model::Provider p;
  p.name = "Priced";
  p.api_keys = {"sk-x"};
  model::ModelCfg m;
  m.id = "m";
  m.price = model::Price{10, 0, 0, 0};
  p.models = {m};
  auto pid = eng().save_provider(p);
  ASSERT_TRUE(pid.ok()) << pid.message();

  auto off = named("off-and-expired");
  off.enabled = false;
  off.expires_at = 1'800'000'000 - 100;
  add_key(off);
  auto gone = named("expired");
  gone.expires_at = 1'800'000'000 - 1;
  add_key(gone);
  auto spent = named("spent");
  spent.limit = {model::Period::month, 1'000'000, 1.0};
  const std::string spent_id = add_key(spent);
  auto plain = named("plain");
  const std::string plain_id = add_key(plain);

  for (const auto& [key_id, input] : {std::pair{spent_id, 100'000}, std::pair{plain_id, 1'000}}) {
    gateway::RequestRecord r;
    r.ts = common::now_ms();
    r.id = "r-" + key_id;
    r.model = "m";
    r.provider_id = *pid;
    r.provider_name = "Priced";
    r.upstream_model = "m";
    r.status = 200;
    r.input = static_cast<std::uint64_t>(input);
    r.key_id = key_id;
    r.key = "K";
    engine::Testing::inner(eng())->gateway->sink().record(r);
  }
  // A request whose model has no price makes the estimate a lower bound.
  gateway::RequestRecord unpriced;
  unpriced.ts = common::now_ms();
  unpriced.id = "r-unpriced";
  unpriced.model = "x";
  unpriced.provider_id = *pid;
  unpriced.upstream_model = "unknown-model";
  unpriced.status = 200;
  unpriced.input = 500;
  unpriced.key_id = plain_id;
  engine::Testing::inner(eng())->gateway->sink().record(unpriced);

  open_keys();
  EXPECT_TRUE(shows("已停用"));
  EXPECT_TRUE(shows("已过期"));
  EXPECT_TRUE(shows("有效期至 " + QString::fromStdString(zirozuru_ui::text::date(1'800'000'000 - 1)) + "(已过期)"));
  EXPECT_TRUE(shows("额度用完"));
  EXPECT_TRUE(shows("正常"));
  // Keys 0 and 1 have no limits; key 2 has both.
  EXPECT_FALSE(has("key-tokens-0"));
  EXPECT_FALSE(has("key-cost-1"));
  EXPECT_DOUBLE_EQ(bar("key-cost-2"), 1.0);
  EXPECT_DOUBLE_EQ(bar("key-tokens-2"), 0.1);
  EXPECT_TRUE(shows("每月费用额度:$1.00 / $1.00"));
  EXPECT_TRUE(shows("本月用了 1.5K tokens · 约 $0.01+ · 2 次请求"));
}

TEST_F(Keys, SwitchCopyAndRefusal) {
  auto k = named("laptop");
  k.models = {"claude-*"};
  k.note = "家里的";
  k.limit = {model::Period::week, 5000, 2.5};
  const std::string id = add_key(k);
  const model::ClientKey before = stored(id);
  open_keys();

  click("key-on-0");
  model::ClientKey after = stored(id);
  EXPECT_FALSE(after.enabled);
  after.enabled = true;
  EXPECT_EQ(after, before);
  pulse();
  EXPECT_TRUE(shows("已停用"));

  click("key-copy-0");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), before.key);
  EXPECT_TRUE(toasted("已复制访问密钥"));

  // The row still shows the old name when another key takes it: the engine refuses, and the page
  // says so instead of leaving the switch looking flipped.
  auto renamed = stored(id);
  renamed.name = "renamed";
  ASSERT_TRUE(eng().save_key(renamed).ok());
  add_key(named("LAPTOP"));
  click("key-on-0");
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);
  EXPECT_EQ(toasts.last(), "已经有一个叫「laptop」的访问密钥了");
  EXPECT_FALSE(stored(id).enabled);
}

TEST_F(Keys, RendersInPlaceAndKeepsTheFocus) {
  add_key(named("laptop"));
  const std::string phone = add_key(named("phone"));
  open_keys();
  window.root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.root.get()));
  // Held weakly: a render that rebuilt the card would delete them.
  const QPointer<QWidget> edit = find("key-edit-0");
  ASSERT_TRUE(edit);
  edit->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(edit->hasFocus());

  zirozuru::testing::WidgetBirths births;
  pulse();
  EXPECT_EQ(births.count(), 0);
  ASSERT_TRUE(edit && edit->hasFocus());

  // Space on a switch: the engine's change signal updates the card, the switch keeps the focus.
  const QPointer<QAbstractButton> on = find<QAbstractButton>("key-on-1");
  ASSERT_TRUE(on);
  on->setFocus(Qt::TabFocusReason);
  QTest::keyClick(on, Qt::Key_Space);
  EXPECT_FALSE(stored(phone).enabled);
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return shows("已停用"); }));
  ASSERT_TRUE(on && on->hasFocus());
  EXPECT_FALSE(on->isChecked());
  EXPECT_EQ(births.count(), 0);

  // A key added elsewhere: one card more, the others stay.
  add_key(named("tablet"));
  pulse();
  EXPECT_TRUE(has("key-edit-2"));
  EXPECT_EQ(find("key-edit-0"), edit.data());
  EXPECT_TRUE(on && on->hasFocus());
}

TEST_F(Keys, FormCreatesAndEdits) {
  open_keys();
  click("key-add");
  ASSERT_EQ(top_id(), "key-form");
  EXPECT_FALSE(has("key-enabled"));
  EXPECT_FALSE(has("key-delete"));
  click("key-save");
  EXPECT_TRUE(shows(QString::fromUtf8(forms::key::kNameMissing.data())));
  EXPECT_EQ(top_id(), "key-form");

  type("key-name", "laptop");
  type("key-tokens", "3x");
  click("key-save");
  EXPECT_TRUE(shows(QString::fromUtf8(forms::key::kTokensBad.data())));
  EXPECT_FALSE(shows(QString::fromUtf8(forms::key::kNameMissing.data())));
  type("key-tokens", "500万");
  type("key-cost", "$5");
  type("key-models", "claude-*\n\n gpt-4o ");
  type("key-expires", "2027-01-31");
  click("key-save");
  EXPECT_TRUE(toasted("已创建,在列表里可以复制密钥"));
  EXPECT_EQ(top_id(), "keys-page");
  const auto keys = eng().config().keys;
  ASSERT_EQ(keys.size(), 1u);
  const auto& k = keys[0];
  EXPECT_EQ(k.name, "laptop");
  ASSERT_EQ(k.key.size(), 43u);
  EXPECT_EQ(k.key.substr(0, 3), "qv-");
  EXPECT_EQ(k.limit.tokens, 5'000'000u);
  EXPECT_EQ(k.limit.cost, 5.0);
  EXPECT_EQ(k.models, (std::vector<std::string>{"claude-*", "gpt-4o"}));
  std::tm tm{};
  tm.tm_year = 127;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  tm.tm_isdst = -1;
  EXPECT_EQ(k.expires_at, std::mktime(&tm));

  pulse();
  click("key-edit-0");
  ASSERT_EQ(top_id(), "key-form");
  EXPECT_EQ(text_of("key-tokens"), "5000000");
  EXPECT_EQ(text_of("key-cost"), "5");
  EXPECT_EQ(text_of("key-expires"), "2027-01-31");
  click("key-enabled");
  type("key-note", "备注");
  click("key-save");
  EXPECT_TRUE(toasted("已保存"));
  EXPECT_FALSE(eng().config().keys[0].enabled);
  EXPECT_EQ(eng().config().keys[0].note, "备注");
  EXPECT_EQ(eng().config().keys[0].key, k.key);
}

TEST_F(Keys, ExpiryShortcutsAndPeriod) {
  hold_time(local(2026, 12, 28, 10));
  nav().push(shell::sub::KeyForm{});
  click("key-exp-7");
  EXPECT_EQ(text_of("key-expires"), "2027-01-04");
  click("key-exp-365");
  EXPECT_EQ(text_of("key-expires"), "2027-12-28");
  click("key-exp-none");
  EXPECT_EQ(text_of("key-expires"), "");

  // A period value outside the table saves the month.
  type("key-name", "odd");
  auto* period = find<QComboBox>("key-period");
  period->addItem("?", "9");
  period->setCurrentIndex(period->count() - 1);
  click("key-save");
  ASSERT_EQ(eng().config().keys.size(), 1u);
  EXPECT_EQ(eng().config().keys[0].limit.period, model::Period::month);
}

TEST_F(Keys, RegenerateDeleteAndLeaving) {
  auto k = named("laptop");
  const std::string id = add_key(k);
  const std::string secret = stored(id).key;
  open_keys();
  click("key-edit-0");

  // Unchanged: leaving does not ask.
  click("back");
  EXPECT_EQ(top_id(), "keys-page");
  click("key-edit-0");

  answer(true);
  click("key-regenerate");
  EXPECT_EQ(last_confirm_title(), "重新生成这个密钥?");
  EXPECT_TRUE(toasted("已重新生成,旧密钥已失效"));
  EXPECT_NE(stored(id).key, secret);
  click("key-form-copy");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), stored(id).key);
  click("back");
  EXPECT_EQ(top_id(), "keys-page");

  // Only the period changed: leaving asks.
  click("key-edit-0");
  find<QComboBox>("key-period")->setCurrentIndex(0);
  answer(false);
  click("back");
  EXPECT_EQ(last_confirm_title(), "放弃修改?");
  EXPECT_EQ(top_id(), "key-form");

  answer(true);
  click("key-delete");
  EXPECT_EQ(last_confirm_title(), "删除这个访问密钥?");
  EXPECT_EQ(top_id(), "keys-page");
  EXPECT_TRUE(eng().config().keys.empty());
  pulse();
  EXPECT_TRUE(shows("还没有访问密钥"));
}

}  // namespace
