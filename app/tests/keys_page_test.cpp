// The keys page and the key form on the shell, against the test executable's engine.

#include "common/clock.hpp"
#include "engine/inner.hpp"
#include "engine/testing.hpp"
#include "forms/key_text.hpp"
#include "gateway/shared.hpp"
#include "page_support.hpp"
#include "text/text.hpp"
#include "widget_births.hpp"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>

#include <ctime>

using namespace Qt::StringLiterals;

namespace {

using namespace zirozuru;
using zirozuru::testing::PageTest;

// Drives the keys page and the key form through the real shell: a test puts keys, settings and
// request records straight into the engine, opens the page, clicks or types by widget id, and then
// reads back both the screen and the engine's config. The fixture holds the clock at a fixed
// second, so expiry and month figures do not depend on the day of the run. After a change made
// behind the page's back, a test calls pulse() before it looks at the screen, and one test leaves
// that call out on purpose to get a stale row. Rows are addressed by position, in the order the
// keys were added.
std::int64_t local(int y, int m, int d, int hh) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  // With -1, mktime works out itself whether summer time applies on that date; a fixed 0 would be
  // an hour off in zones where it does.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

struct Keys : PageTest {
  // Each test starts at this second, and the expiry times below are written relative to the same
  // number. A test that needs another day calls hold_time again.
  Keys() { hold_time(1'800'000'000); }

  engine::Engine eng() const { return zirozuru::app_engine(); }

  // Checks with EXPECT because gtest's ASSERT macros only work in functions returning void. A
  // refused save therefore fails the test but lets it run on, with an empty id.
  std::string add_key(model::ClientKey k) {
    auto id = eng().save_key(std::move(k));
    EXPECT_TRUE(id.ok()) << id.message();
    return id.ok() ? *id : std::string();
  }
  // Reads the key back from the engine's config, not from the page. An unknown id gives a
  // default-made key and no failure of its own.
  model::ClientKey stored(const std::string& id) const {
    for (auto& k : eng().config().keys)
      if (k.id == id) return k;
    return {};
  }
  // The ASSERT in here leaves only this helper: if the page did not open, the test is marked
  // failed but its next lines still run.
  void open_keys() {
    nav().push(shell::sub::KeysPage{});
    zirozuru_ui::qt_test::settle();
    ASSERT_EQ(top_id(), u"keys-page"_s);
  }
  // How full a quota bar is, from 0 to 1. A bar that is not on the page gives -1, which no real
  // fill can equal, so a missing widget fails the comparison instead of crashing.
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
  EXPECT_TRUE(has(u"keys-lan"_s));
  EXPECT_TRUE(has(u"key-add"_s));
  EXPECT_TRUE(shows(u"还没有访问密钥"_s));
  EXPECT_FALSE(has(u"key-on-0"_s));

  (void)eng().edit_settings([](model::Settings& s) { s.lan = true; });
  pulse();
  EXPECT_FALSE(has(u"keys-lan"_s));
  EXPECT_TRUE(shows(u"还没有访问密钥"_s));

  (void)eng().edit_settings([](model::Settings& s) { s.lan = false; });
  pulse();
  // The button must lead to the bare 我的 tab: the empty stack shows that no page is left lying over
  // the setting.
  click(u"keys-lan"_s);
  EXPECT_EQ(window.shell->current_tab(), shell::Tab::me);
  EXPECT_TRUE(window.shell->stack().empty());
}

// "去设置" from the keyboard takes it to the switch it speaks of on 我的, scrolled into sight: not
// to the rail, nor back to the control 我的 held when it was left.
TEST_F(Keys, GoingToTheLanSettingTakesTheKeyboardToItsSwitch) {
  nav().tab(shell::Tab::me);
  pulse();
  // Focus is put on this row first so that 我的 has a remembered control other than the switch;
  // otherwise a wrongly restored focus would go unnoticed.
  find(u"me-keys"_s)->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  ASSERT_EQ(top_id(), u"keys-page"_s);
  find(u"keys-lan"_s)->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  ASSERT_EQ(window.shell->current_tab(), shell::Tab::me);
  ASSERT_EQ(top_id(), u"me-page"_s);
  EXPECT_EQ(focus_name(), "me-lan");
  auto* page = qobject_cast<QScrollArea*>(top());
  ASSERT_NE(page, nullptr);
  QWidget* lan = find(u"me-lan"_s);
  // The switch's rectangle in viewport coordinates. Requiring the viewport to contain all of it
  // means that a half-scrolled switch fails too.
  const QRect at(lan->mapTo(page->viewport(), QPoint(0, 0)), lan->size());
  EXPECT_TRUE(page->viewport()->rect().contains(at))
      << at.y() << " of " << page->viewport()->height();
}

TEST_F(Keys, StatusFirstMatchAndQuotaBars) {
  // A priced provider, so that a request has a cost: $10 per million input tokens.
  model::Provider p;
  p.name = "Priced";
  p.api_keys = {"sk-x"};
  model::ModelCfg m;
  m.id = "m";
  // The first figure is the input price; the others stay 0, so input tokens alone decide the cost
  // below.
  m.price = model::Price{10, 0, 0, 0};
  p.models = {m};
  auto pid = eng().save_provider(p);
  ASSERT_TRUE(pid.ok()) << pid.message();

  // Matches two states at once, disabled and 100 seconds past its expiry, to pit one against the
  // other.
  auto off = named("off-and-expired");
  off.enabled = false;
  off.expires_at = 1'800'000'000 - 100;
  add_key(off);
  auto gone = named("expired");
  gone.expires_at = 1'800'000'000 - 1;
  add_key(gone);
  auto spent = named("spent");
  // Both limits are set, but only the cost one will be reached: 100,000 input tokens at $10 per
  // million are exactly $1.00, while they are a tenth of the 1,000,000 tokens allowed.
  spent.limit = {model::Period::month, 1'000'000, 1.0};
  const std::string spent_id = add_key(spent);
  auto plain = named("plain");
  const std::string plain_id = add_key(plain);

  // Records go directly into the gateway's sink, so no HTTP request or upstream is needed. The key
  // is tied to its usage by key_id; the shown name is the same for both.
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
  // Goes to the plain key, which has no limits, so the lower-bound mark appears in its usage line
  // without touching the bars of the spent key.
  engine::Testing::inner(eng())->gateway->sink().record(unpriced);

  open_keys();
  EXPECT_TRUE(shows(u"已停用"_s));
  EXPECT_TRUE(shows(u"已过期"_s));
  EXPECT_TRUE(shows(u"有效期至 "_s +
                    QString::fromStdString(zirozuru_ui::text::date(1'800'000'000 - 1)) +
                    u"(已过期)"_s));
  EXPECT_TRUE(shows(u"额度用完"_s));
  EXPECT_TRUE(shows(u"正常"_s));
  // Keys 0 and 1 have no limits; key 2 has both.
  EXPECT_FALSE(has(u"key-tokens-0"_s));
  EXPECT_FALSE(has(u"key-cost-1"_s));
  // $1.00 used of $1.00 fills the cost bar, and 100,000 of 1,000,000 tokens give 0.1: each bar
  // follows its own limit, though one reached limit is enough for 额度用完.
  EXPECT_DOUBLE_EQ(bar(u"key-cost-2"_s), 1.0);
  EXPECT_DOUBLE_EQ(bar(u"key-tokens-2"_s), 0.1);
  EXPECT_TRUE(shows(u"每月费用额度:$1.00 / $1.00"_s));
  // The plain key's line: 1,000 + 500 tokens make 1.5K, the priced 1,000 cost $0.01, and the plus
  // sign comes from the request without a price.
  EXPECT_TRUE(shows(u"本月用了 1.5K tokens · 约 $0.01+ · 2 次请求"_s));
}

TEST_F(Keys, SwitchCopyAndRefusal) {
  auto k = named("laptop");
  k.models = {"claude-*"};
  k.note = "家里的";
  k.limit = {model::Period::week, 5000, 2.5};
  const std::string id = add_key(k);
  const model::ClientKey before = stored(id);
  open_keys();

  click(u"key-on-0"_s);
  model::ClientKey after = stored(id);
  EXPECT_FALSE(after.enabled);
  // Undoing the one expected change and comparing whole keys proves that the switch lost nothing
  // else, such as the models, the note or the limit.
  after.enabled = true;
  EXPECT_EQ(after, before);
  pulse();
  EXPECT_TRUE(shows(u"已停用"_s));

  click(u"key-copy-0"_s);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), before.key);
  EXPECT_TRUE(toasted(u"已复制访问密钥"_s));

  // The row still shows the old name when another key takes it: the engine refuses, and the page
  // says so instead of leaving the switch looking flipped.
  auto renamed = stored(id);
  renamed.name = "renamed";
  // No pulse() follows, so the row goes on holding the name "laptop". Once "LAPTOP" is taken, the
  // click sends the old name and collides, which also shows that names are compared without regard
  // to case.
  ASSERT_TRUE(eng().save_key(renamed).ok());
  add_key(named("LAPTOP"));
  click(u"key-on-0"_s);
  EXPECT_EQ(toasts.last_kind(), zirozuru_ui::kit::kFailure);
  EXPECT_EQ(toasts.last(), u"已经有一个叫「laptop」的访问密钥了"_s);
  // Still off from the first click: the refused save must not have switched the key on.
  EXPECT_FALSE(stored(id).enabled);
}

TEST_F(Keys, RendersInPlaceAndKeepsTheFocus) {
  add_key(named("laptop"));
  const std::string phone = add_key(named("phone"));
  open_keys();
  window.root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.root.get()));
  // Held weakly: a render that rebuilt the card would delete them.
  const QPointer<QWidget> edit = find(u"key-edit-0"_s);
  ASSERT_TRUE(edit);
  edit->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(edit->hasFocus());

  // Counting starts only now that the page is built, so any widget made by a later render shows up
  // as a birth.
  zirozuru::testing::WidgetBirths births;
  pulse();
  EXPECT_EQ(births.count(), 0);
  ASSERT_TRUE(edit && edit->hasFocus());

  // Space on a switch: the engine's change signal updates the card, the switch keeps the focus.
  const QPointer<QAbstractButton> on = find<QAbstractButton>(u"key-on-1"_s);
  ASSERT_TRUE(on);
  // Every card has one: a screen reader says whose it is.
  EXPECT_EQ(find(u"key-on-0"_s)->accessibleName(), u"启用 laptop"_s);
  EXPECT_EQ(on->accessibleName(), u"启用 phone"_s);
  EXPECT_EQ(find(u"key-copy-1"_s)->accessibleName(), u"复制 phone"_s);
  EXPECT_EQ(find(u"key-edit-1"_s)->accessibleName(), u"编辑 phone"_s);
  EXPECT_EQ(repeated_names(), QStringList{});
  on->setFocus(Qt::TabFocusReason);
  QTest::keyClick(on, Qt::Key_Space);
  EXPECT_FALSE(stored(phone).enabled);
  ASSERT_TRUE(zirozuru_ui::qt_test::wait_for([&] { return shows(u"已停用"_s); }));
  ASSERT_TRUE(on && on->hasFocus());
  EXPECT_FALSE(on->isChecked());
  EXPECT_EQ(births.count(), 0);

  // A key added elsewhere: one card more, the others stay.
  add_key(named("tablet"));
  pulse();
  EXPECT_TRUE(has(u"key-edit-2"_s));
  // Compares addresses: the first card must still be the same widget, not an equal one built anew.
  EXPECT_EQ(find(u"key-edit-0"_s), edit.data());
  EXPECT_TRUE(on && on->hasFocus());
}

TEST_F(Keys, FormCreatesAndEdits) {
  open_keys();
  click(u"key-add"_s);
  ASSERT_EQ(top_id(), u"key-form"_s);
  EXPECT_FALSE(has(u"key-enabled"_s));
  EXPECT_FALSE(has(u"key-delete"_s));
  // Saved with the name still empty: the form must stay open and show the reason.
  click(u"key-save"_s);
  EXPECT_TRUE(shows(QString::fromUtf8(forms::key::kNameMissing.data())));
  EXPECT_EQ(top_id(), u"key-form"_s);

  type(u"key-name"_s, u"laptop"_s);
  type(u"key-tokens"_s, u"3x"_s);
  click(u"key-save"_s);
  EXPECT_TRUE(shows(QString::fromUtf8(forms::key::kTokensBad.data())));
  // The name has been filled in by now, so its message must go when the token message comes.
  EXPECT_FALSE(shows(QString::fromUtf8(forms::key::kNameMissing.data())));
  type(u"key-tokens"_s, u"500万"_s);
  type(u"key-cost"_s, u"$5"_s);
  // A blank line and spaces around a name are typed on purpose; the saved list must hold just the
  // two trimmed patterns.
  type(u"key-models"_s, u"claude-*\n\n gpt-4o "_s);
  type(u"key-expires"_s, u"2027-01-31"_s);
  click(u"key-save"_s);
  EXPECT_TRUE(wait_toast(u"已创建,在列表里可以复制密钥"_s));
  EXPECT_EQ(top_id(), u"keys-page"_s);
  // A copy of the list, taken before the edit below, so that the last check can compare the secret
  // with the one from creation.
  const auto keys = eng().config().keys;
  ASSERT_EQ(keys.size(), 1u);
  const auto& k = keys[0];
  EXPECT_EQ(k.name, "laptop");
  // The prefix "qv-" and 40 more characters.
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
  // A typed day counts to its last second in local time, here 23:59:59 on 31 January (tm_year 127
  // is 2027, tm_mon counts from 0).
  EXPECT_EQ(k.expires_at, std::mktime(&tm));

  pulse();
  click(u"key-edit-0"_s);
  ASSERT_EQ(top_id(), u"key-form"_s);
  // The form shows plain digits, not the 500万 that was typed: the text is made anew from the
  // stored number.
  EXPECT_EQ(text_of(u"key-tokens"_s), u"5000000"_s);
  EXPECT_EQ(text_of(u"key-cost"_s), u"5"_s);
  EXPECT_EQ(text_of(u"key-expires"_s), u"2027-01-31"_s);
  click(u"key-enabled"_s);
  type(u"key-note"_s, u"备注"_s);
  click(u"key-save"_s);
  EXPECT_TRUE(wait_toast(u"已保存"_s));
  EXPECT_FALSE(eng().config().keys[0].enabled);
  EXPECT_EQ(eng().config().keys[0].note, "备注");
  EXPECT_EQ(eng().config().keys[0].key, k.key);
}

TEST_F(Keys, ExpiryShortcutsAndPeriod) {
  // Three days before the year's end, so that the 7-day shortcut has to cross both a month and a
  // year: 28 December + 7 gives 4 January.
  hold_time(local(2026, 12, 28, 10));
  nav().push(shell::sub::KeyForm{});
  click(u"key-exp-7"_s);
  EXPECT_EQ(text_of(u"key-expires"_s), u"2027-01-04"_s);
  click(u"key-exp-365"_s);
  EXPECT_EQ(text_of(u"key-expires"_s), u"2027-12-28"_s);
  click(u"key-exp-none"_s);
  EXPECT_EQ(text_of(u"key-expires"_s), u""_s);

  // A period value outside the table saves the month.
  type(u"key-name"_s, u"odd"_s);
  auto* period = find<QComboBox>(u"key-period"_s);
  // Adds an entry whose data is no known period, then selects it as the last one, to reach a value
  // that the form's own choices do not offer.
  period->addItem(u"?"_s, u"9"_s);
  period->setCurrentIndex(period->count() - 1);
  click(u"key-save"_s);
  ASSERT_EQ(eng().config().keys.size(), 1u);
  EXPECT_EQ(eng().config().keys[0].limit.period, model::Period::month);
}

TEST_F(Keys, RegenerateDeleteAndLeaving) {
  auto k = named("laptop");
  const std::string id = add_key(k);
  const std::string secret = stored(id).key;
  open_keys();
  click(u"key-edit-0"_s);

  // Unchanged: leaving does not ask.
  click(u"back"_s);
  EXPECT_EQ(top_id(), u"keys-page"_s);
  click(u"key-edit-0"_s);

  // The reply has to be set before the click, because the confirmation is asked while the click is
  // being handled.
  answer(true);
  click(u"key-regenerate"_s);
  EXPECT_EQ(last_confirm_title(), u"重新生成这个密钥?"_s);
  EXPECT_TRUE(wait_toast(u"已重新生成,旧密钥已失效"_s));
  // The engine already holds the new secret though key-save was not clicked: regenerating takes
  // effect at once.
  EXPECT_NE(stored(id).key, secret);
  click(u"key-form-copy"_s);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), stored(id).key);
  click(u"back"_s);
  EXPECT_EQ(top_id(), u"keys-page"_s);

  // Only the period changed: leaving asks.
  click(u"key-edit-0"_s);
  find<QComboBox>(u"key-period"_s)->setCurrentIndex(0);
  // Answering no must keep the form open with the change in it.
  answer(false);
  click(u"back"_s);
  EXPECT_EQ(last_confirm_title(), u"放弃修改?"_s);
  EXPECT_EQ(top_id(), u"key-form"_s);

  answer(true);
  // The period is still changed and unsaved here; after the deletion the form closes all the same.
  click(u"key-delete"_s);
  EXPECT_EQ(last_confirm_title(), u"删除这个访问密钥?"_s);
  EXPECT_EQ(top_id(), u"keys-page"_s);
  EXPECT_TRUE(eng().config().keys.empty());
  pulse();
  EXPECT_TRUE(shows(u"还没有访问密钥"_s));
}

}  // namespace
