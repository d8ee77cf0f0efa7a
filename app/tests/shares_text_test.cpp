// The share pages' texts and the share form's readers, as tables at fixed times.

#include "pages/shares_text.hpp"
#include "forms/share_text.hpp"
#include "text/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zirozuru;
namespace text = zirozuru::pages::shares;
namespace read = zirozuru::forms::access_code;
using engine::shares::ShareView;
using share::bundle::ShareConfig;

// Seconds, with a day written as 86400. Every text and reader below gets this value as its "now",
// so results like "3 天后" depend only on the offsets in the tables and not on the clock.
constexpr std::int64_t kNow = 1'800'000'000;

// Only the varying parts are parameters. Spent 1500 is what appears as "1.5K" and day 5 as "每月 5
// 日", while the name stays unset, which the "未命名" check relies on.
ShareView row(std::uint64_t quota, bool monthly, std::int64_t cycle_end,
              std::string state = "active", std::int64_t expires_at = 0) {
  ShareView v;
  v.id = "c1";
  v.readable = true;
  v.state = std::move(state);
  v.config.quota = quota;
  v.config.monthly = monthly;
  v.config.day = 5;
  v.spent = 1500;
  v.cycle_end = cycle_end;
  v.expires_at = expires_at;
  return v;
}

TEST(ShareTexts, QuotaAndExpiryLines) {
  // Taken from date() instead of being spelled out, so the expected text follows whatever that
  // function gives for this second.
  const std::string d = zirozuru_ui::text::date(kNow - 100);
  // Quota 0 means no limit, whatever the monthly flag and cycle end say. With a quota, a monthly
  // row counts down to cycle_end, or names the reset day when cycle_end is 0; a row that isn't
  // monthly reads "总量" even with a cycle_end set.
  const std::pair<ShareView, std::string> quotas[] = {
      {row(0, true, kNow + 3 * 86400), "已用 1.5K(不限额度)"},
      {row(0, false, 0), "已用 1.5K(不限额度)"},
      {row(5'000'000, true, 0), "已用 1.5K / 5.0M(每月 5 日重置)"},
      {row(5'000'000, false, kNow + 86400 * 9), "已用 1.5K / 5.0M(总量)"},
      {row(5'000'000, true, kNow + 3 * 86400), "已用 1.5K / 5.0M(3 天后 重置)"},
  };
  for (const auto& [v, want] : quotas) EXPECT_EQ(text::quota_text(v, kNow), want);

  // A past expiry is worded by state: only "expired" gets the short form, while paused and revoked
  // rows keep "到期" with the note in brackets.
  const std::pair<ShareView, std::string> expiries[] = {
      {row(0, true, 0, "active", 0), "永不过期"},
      {row(0, true, 0, "expired", kNow - 100), d + " 已过期"},
      {row(0, true, 0, "paused", kNow - 100), d + " 到期(已过期)"},
      {row(0, true, 0, "revoked", kNow - 100), d + " 到期(已过期)"},
      {row(0, true, 0, "active", kNow + 30 * 86400),
       zirozuru_ui::text::date(kNow + 30 * 86400) + " 到期(30 天后)"},
  };
  for (const auto& [v, want] : expiries) EXPECT_EQ(text::expiry_text(v, kNow), want);

  EXPECT_EQ(text::state_badge("active").text, "使用中");
  EXPECT_EQ(text::state_badge("expired").tone, zirozuru_ui::kit::Tone::muted);
  EXPECT_EQ(text::state_badge("paused").tone, zirozuru_ui::kit::Tone::warning);
  EXPECT_EQ(text::state_badge("weird").text, "未知");
  // A view left at its defaults counts as unreadable, and that label wins over the one for a
  // missing name.
  ShareView unreadable;
  EXPECT_EQ(text::display_name(unreadable), "(读不出来的访问码)");
  EXPECT_EQ(text::display_name(row(0, true, 0)), "未命名");
}

TEST(ShareTexts, FindRowIsExactAndTakesTheFirst) {
  // The quotas 1, 2 and 3 serve as markers: they tell which row came back when b and c share an
  // id.
  ShareView a = row(1, true, 0);
  a.id = "Abc";
  ShareView b = row(2, true, 0);
  b.id = "abc";
  ShareView c = row(3, true, 0);
  c.id = "abc";
  const std::vector<ShareView> rows{a, b, c};
  EXPECT_EQ(read::find_row(rows, "abc")->config.quota, 2u);
  EXPECT_EQ(read::find_row(rows, "Abc")->config.quota, 1u);
  EXPECT_FALSE(read::find_row(rows, "ABC"));
}

TEST(ShareForm, QuotaHint) {
  EXPECT_EQ(read::quota_hint(""), "不填就是不限额度。");
  // 500 × 10,000 and 5 × 1,000,000 give the same number, so both spellings must produce the same
  // grouped hint.
  EXPECT_EQ(read::quota_hint("500万"), "= 5,000,000 token");
  EXPECT_EQ(read::quota_hint("5M"), "= 5,000,000 token");
  EXPECT_EQ(read::quota_hint("0"), "0 就是不限额度。");
  EXPECT_EQ(read::quota_hint("abc"), "看不懂这个数字,可以写 5000000、500万、5M。");
}

TEST(ShareForm, ChecksInOrder) {
  // Each case starts from fresh, otherwise valid fields, so its one change is the sole reason for
  // the refusal.
  const auto fields = [] {
    read::ShareFields f;
    f.name = "妈妈";
    return f;
  };
  struct Case {
    std::function<void(read::ShareFields&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](auto& f) { f.all = false; }, std::string(read::kNoProvider)},
      {[](auto& f) { f.quota = "abc"; }, std::string(read::kQuotaBad)},
      {[](auto& f) { f.day = "0"; }, std::string(read::kDayRange)},
      {[](auto& f) { f.day = "29"; }, std::string(read::kDayRange)},
      {[](auto& f) { f.day = "1.5"; }, "重置日要填整数"},
      {[](auto& f) { f.day = "300"; }, "重置日要填整数"},
      {[](auto& f) { f.day = "-1"; }, "重置日要填整数"},
      {[](auto& f) { f.day = "+"; }, "重置日要填整数"},
      {[](auto& f) {
         // The day is checked even when the share isn't monthly, so a bad value can't be hidden by
         // switching that off.
         f.day = "0";
         f.monthly = false;
       },
       std::string(read::kDayRange)},
      {[](auto& f) { f.devices = "0"; }, std::string(read::kNoDevice)},
      {[](auto& f) { f.devices = "x"; }, "设备数要填整数"},
  };
  for (const auto& c : cases) {
    auto f = fields();
    c.change(f);
    auto r = read::read_share(f, ShareConfig{}, kNow, 480);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }

  auto f = fields();
  auto plain = read::read_share(f, ShareConfig{}, kNow, 480);
  ASSERT_TRUE(plain.ok());
  // An untouched form reads as unlimited quota, reset day 1, two devices and no expiry; tz is the
  // last argument handed back.
  EXPECT_EQ(plain->quota, 0u);
  EXPECT_EQ(plain->day, 1);
  EXPECT_EQ(plain->max_devices, 2u);
  EXPECT_EQ(plain->expires_at, 0);
  EXPECT_EQ(plain->tz, 480);
  EXPECT_EQ(plain->name, "妈妈");

  // The same f is changed from here on, so the editing checks further down also run with this
  // quota, day and choice of providers. A leading plus is accepted, though "+" alone was refused
  // above.
  f.day = "+7";
  f.devices = "50";
  f.quota = "500万";
  f.all = false;
  // Given out of order on purpose: the result is expected sorted, p1 before p2.
  f.chosen = {"p2", "p1"};
  f.expiry = 1;
  auto full = read::read_share(f, ShareConfig{}, kNow, 0);
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(full->day, 7);
  EXPECT_EQ(full->max_devices, 50u);
  EXPECT_EQ(full->quota, 5'000'000u);
  EXPECT_EQ(full->providers, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(full->expires_at, kNow + 7 * 86400);

  // Editing: segment 0 keeps the stored expiry, segment 2 ("7 天") moves it.
  ShareConfig base;
  base.code = "CODE";
  base.expires_at = 123;
  f.editing = true;
  f.expiry = 0;
  auto kept = read::read_share(f, base, kNow, 0);
  EXPECT_EQ(kept->expires_at, 123);
  EXPECT_EQ(kept->code, "CODE");
  f.expiry = 2;
  EXPECT_EQ(read::read_share(f, base, kNow, 0)->expires_at, kNow + 604800);
  // Editing puts "keep" in front, which shifts the other segments by one: 1 meant 7 days for a new
  // share and means never here.
  f.expiry = 1;
  EXPECT_EQ(read::read_share(f, base, kNow, 0)->expires_at, 0);

  EXPECT_EQ(read::expiry_labels(false, 0).front(), "永不");
  EXPECT_EQ(read::expiry_labels(true, 0).front(), "保持不变(永不)");
  EXPECT_EQ(read::expiry_labels(true, kNow).front(),
            "保持不变(" + zirozuru_ui::text::date(kNow) + ")");
  EXPECT_EQ(read::expiry_labels(true, kNow).size(), 6u);
}

TEST(ShareForm, PreviewFollowsTheChoice) {
  model::Config config;
  model::Provider on;
  on.id = "on";
  on.name = "On";
  on.api_keys = {"k"};
  for (int i = 0; i < 13; ++i) {
    model::ModelCfg m;
    m.id = "model-" + std::string(1, static_cast<char>('a' + i));
    on.models.push_back(m);
  }
  // The copy has the same 13 models and differs only in id and enabled. A total of 13 could
  // therefore also come from merging duplicates; the only_off check is what shows that a disabled
  // provider adds nothing.
  model::Provider off = on;
  off.id = "off";
  off.enabled = false;
  config.providers = {on, off};

  auto all = read::preview_models(ShareConfig{}, {}, "", "", true, config);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 13u);
  EXPECT_EQ(all->front(), "model-a");
  auto only_off = read::preview_models(ShareConfig{}, {"off"}, "", "", false, config);
  ASSERT_TRUE(only_off.ok());
  EXPECT_TRUE(only_off->empty());
  // An unclosed bracket is an invalid pattern. Just the start of the message is compared, leaving
  // the detail after the colon open.
  auto bad = read::preview_models(ShareConfig{}, {}, "(", "", true, config);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message().find("「只分享」的匹配规则不对:"), 0u);
}

// What the code's page says of what its holders get, and the share form of its choice.
TEST(ShareTexts, HoldersNoteNamesWhatTheCodeCannotShareAsShown) {
  const std::string copy =
      "服务商「Big」在这台设备上太大了(超过 48 KB,一般是模型太多),同步不到账号:"
      "对方拿到的是它上次同步到账号时的内容,这台设备上之后的修改不会分享出去";
  const std::string left =
      "服务商「Big」、「Huge」太大了(超过 48 KB,一般是模型太多),同步不到账号,"
      "所以不能分享:删掉一些用不到的模型后就可以了";
  const std::string kept =
      "按现在的设置,这个访问码没有可以分享的服务商和模型:对方还在用上次发布的内容,"
      "要让对方停用,请暂停或撤销这个访问码";

  engine::shares::Shareable shared;
  model::Provider a;
  a.id = "a";
  a.name = "A";
  a.models = {model::ModelCfg{}};
  a.models[0].id = "m";
  shared.config.providers = {a};
  // As the cases below show, the first flag says whether the provider is switched on, the second
  // whether the account holds an earlier copy. That copy decides between the two notes: with one,
  // holders get old content; without one, the provider is left out.
  const engine::shares::TooLarge big{"big", "Big", true, true};
  const engine::shares::TooLarge huge{"huge", "Huge", true, false};
  const auto with = [&](std::vector<engine::shares::TooLarge> too_large, bool a_on = true) {
    auto s = shared;
    s.too_large = std::move(too_large);
    s.config.providers[0].enabled = a_on;
    return s;
  };
  const auto code = [](std::vector<std::string> chosen, std::string state = "active",
                       bool readable = true) {
    ShareView v;
    v.readable = readable;
    v.state = std::move(state);
    // Must come before the move on the next line, which may leave chosen empty. An empty choice
    // stands for all providers.
    v.config.all = chosen.empty();
    v.config.providers = std::move(chosen);
    return v;
  };
  struct Case {
    const char* what;
    ShareView view;
    engine::shares::Shareable shareable;
    std::string want;
  };
  // The "kept" sentence is added when nothing shareable remains, as when the sole chosen provider
  // is left out, but not for a paused code, whose holders use nothing. Revoked and unreadable
  // codes get no note at all.
  const Case cases[] = {
      {"all as shown", code({}), with({}), ""},
      {"the account's copy shared", code({}), with({big}), copy},
      {"left out beside another", code({}), with({{"big", "Big", true, false}, huge}), left},
      {"not this code's", code({"a"}), with({big, huge}), ""},
      {"switched off", code({}), with({{"big", "Big", false, true}}), ""},
      {"only what is left out", code({"huge"}), with({huge}),
       "服务商「Huge」太大了(超过 48 KB,一般是模型太多),同步不到账号,所以不能分享:"
       "删掉一些用不到的模型后就可以了\n" +
           kept},
      {"paused: holders use nothing", code({"huge"}, "paused"), with({huge}),
       "服务商「Huge」太大了(超过 48 KB,一般是模型太多),同步不到账号,所以不能分享:"
       "删掉一些用不到的模型后就可以了"},
      {"every provider off", code({"a"}), with({}, false), kept},
      {"revoked", code({"huge"}, "revoked"), with({huge}), ""},
      {"unreadable", code({}, "active", false), with({big}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::holders_note(c.view, c.shareable), c.want) << c.what;

  // The form says it of the choice as it stands.
  EXPECT_EQ(read::too_large_text(ShareConfig{}, {"a"}, false, {big}), "");
  // The second call passes all = true, so Big counts although the chosen list names only "a".
  EXPECT_EQ(read::too_large_text(ShareConfig{}, {"big"}, false, {big}), copy);
  EXPECT_EQ(read::too_large_text(ShareConfig{}, {"a"}, true, {big}), copy);
}

}  // namespace
