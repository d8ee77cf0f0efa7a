// The settings tab's texts and readers, as tables.

#include "pages/me_text.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zirozuru::pages::me {
namespace {

using engine::account::AccountView;
using engine::config::ImportSummary;
using std::chrono::milliseconds;

// ImportSummary is filled by position: providers added and updated, routes added and updated,
// routes skipped, then whether the privacy and rewrite settings were replaced. A group appears as
// soon as either of its two counts is nonzero, and then prints both, so {0, 3, ...} still says 0
// added. A summary with nothing in it gets its own sentence instead of an empty list.
TEST(MeText, ImportResultNamesOnlyWhatHappened) {
  struct Case {
    ImportSummary summary;
    std::string want;
  };
  const Case cases[] = {
      {{2, 0, 0, 0, 1, false},
       "已导入:服务商 新增 2 个、更新 0 个;跳过 1 条路由(它的服务商不在导入的内容里)"},
      {{0, 0, 0, 0, 0, true}, "已导入:隐私遮蔽与请求改写的设置已换成导入的"},
      {{0, 3, 0, 2, 0, true},
       "已导入:服务商 新增 0 个、更新 3 个;路由 新增 0 条、更新 2 条;隐私遮蔽与请求改写的设置已换成导入的"},
      {{0, 0, 1, 0, 0, false}, "已导入:路由 新增 1 条、更新 0 条"},
      {{1000000, 0, 0, 0, 0, false}, "已导入:服务商 新增 1000000 个、更新 0 个"},
      {{}, "里面没有可以导入的内容"},
  };
  for (const auto& c : cases) EXPECT_EQ(import_result_text(c.summary), c.want);
}

TEST(MeText, CountsAreDigitsAfterAtMostOnePlus) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // The two longest numbers sit on either side of the 64-bit limit: 18446744073709551615 is the
  // largest value that fits, and one more has to be refused rather than wrap round to 0. Leading
  // zeros are accepted, while separators, spaces, a second sign and full-width digits are not.
  const Case cases[] = {
      {"0", 0},
      {"12", 12},
      {"+20", 20},
      {"007", 7},
      {"99999999999", 99999999999ull},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"1,000", std::nullopt},
      {"１２", std::nullopt},
  };
  for (const auto& c : cases) {
    // The second argument is the field's label, which opens the error message checked below.
    const auto got = parse_count(c.text, "尝试次数");
    if (c.want) {
      // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
      // leaves the remaining rows unchecked.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.message(), "尝试次数要填整数") << c.text;
    }
  }
}

TEST(MeText, PortsRunFrom1024To65535) {
  // Both ends of the range are accepted, and a leading plus is allowed just as it is for counts.
  EXPECT_EQ(parse_port("1024"), 1024);
  EXPECT_EQ(parse_port("65535"), 65535);
  EXPECT_EQ(parse_port("+20000"), 20000);
  // 1023 and 65536 are the nearest values outside the range. The 23-digit number is too big for 64
  // bits, so it must fail as a number and not wrap into a valid port.
  for (std::string_view bad :
       {"1023", "65536", "", "0", "-18800", "18800.0", "99999999999999999999999", "端口"})
    EXPECT_FALSE(parse_port(bad)) << bad;
}

TEST(MeText, LoginAddressesAreTrimmedLowerCaseAndPlausible) {
  EXPECT_EQ(login_email("  A@B.C "), "a@b.c");
  EXPECT_EQ(login_email("Lin.XiaoYu@Example.COM"), "lin.xiaoyu@example.com");
  // Having an at sign is not enough: "a@bc" and "@@@@" are refused too, as is input that is empty
  // once trimmed.
  for (std::string_view bad : {"a@bc", "abcdef", "", "   ", "@@@@"})
    EXPECT_FALSE(login_email(bad)) << bad;
}

// The rows pin an order of precedence: a running sync hides everything else, an edit that is not
// on disk comes before a sync error, and an error or an expired login comes before pending
// changes. Only an account with none of these shows the time of its last sync.
TEST(MeText, SyncBadgeTakesTheFirstStateThatApplies) {
  // A fixed clock in seconds keeps the ages exact: 310 seconds ago reads as 5 minutes, and 50
  // seconds already reads as 1 minute, while 30 still counts as just now.
  constexpr std::int64_t now = 1'800'000'000;
  // Each row starts from a signed-in account with default fields and sets only what it is about,
  // so synced_at left alone gives the "never" text.
  const auto view = [](auto edit) {
    AccountView a;
    a.signed_in = true;
    edit(a);
    return a;
  };
  struct Case {
    AccountView account;
    Badge want;
  };
  const Case cases[] = {
      {view([](AccountView& a) { a.syncing = true, a.error = "旧的错误"; }),
       {"同步中", Tone::accent}},
      {view([](AccountView& a) { a.expired = true, a.error = "登录失效", a.pending = true; }),
       {"同步失败", Tone::danger}},
      {view([](AccountView& a) { a.expired = true; }), {"同步失败", Tone::danger}},
      {view([](AccountView& a) { a.error = "网络断了"; }), {"同步失败", Tone::danger}},
      {view([](AccountView& a) {
         // The error and the pending flag are set as well, to show that the unsaved edit wins over
         // both.
         a.unsaved = "磁盘满了", a.error = "同步暂停了", a.pending = true;
       }),
       {"改动没存进磁盘", Tone::danger}},
      {view([](AccountView& a) { a.unsaved = "磁盘满了", a.syncing = true; }),
       {"同步中", Tone::accent}},
      {view([](AccountView& a) { a.pending = true, a.synced_at = now - 10; }),
       {"有改动待同步", Tone::warning}},
      {view([](AccountView&) {}), {"已同步 · 从未", Tone::success}},
      {view([](AccountView& a) { a.synced_at = now - 30; }), {"已同步 · 刚刚", Tone::success}},
      {view([](AccountView& a) { a.synced_at = now - 50; }), {"已同步 · 1 分钟前", Tone::success}},
      {view([](AccountView& a) { a.synced_at = now - 310; }), {"已同步 · 5 分钟前", Tone::success}},
  };
  for (const auto& c : cases) EXPECT_EQ(sync_badge(c.account, now), c.want) << c.want.text;
}

// An expired login yields no notice, even with an error or an unsaved edit present. When both
// texts are set, the notice says that sync has stopped too but quotes only the disk failure,
// leaving out the error's own words.
TEST(MeText, SyncNoticeSpeaksOfTheEditNotOnDiskBeforeTheRoundItHeldBack) {
  struct Case {
    std::string unsaved;
    std::string error;
    bool expired;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", "", false, std::nullopt},
      {"", "网络断了", false, "网络断了"},
      {"", "网络断了", true, std::nullopt},
      {"创建临时文件失败:Read-only file system", "同步暂停了:本机的同步记录没能写进磁盘", false,
       "改动还没存进磁盘,同步也停下了:创建临时文件失败:Read-only file system"},
      {"磁盘满了", "", false, "改动还没存进磁盘:磁盘满了"},
      {"磁盘满了", "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    AccountView a;
    a.signed_in = true;
    a.unsaved = c.unsaved;
    a.error = c.error;
    a.expired = c.expired;
    EXPECT_EQ(sync_notice(a), c.want) << c.unsaved << " / " << c.error;
  }
}

TEST(MeText, SendCodeLabelCountsTheWaitDown) {
  struct Case {
    bool sending;
    std::optional<milliseconds> left;
    bool sent;
    std::string want;
  };
  // The remaining time is rounded up to whole seconds: 59,999 ms shows 60, 59,000 shows 59, and 1
  // ms still shows 1, so the label never counts 0 seconds. At exactly 0 it offers a resend, as it
  // does with no wait at all. Sending takes priority over a countdown still running.
  const Case cases[] = {
      {false, std::nullopt, false, "发送验证码"},
      {false, std::nullopt, true, "重新发送"},
      {false, milliseconds(60'000), true, "60 秒后可重发"},
      {false, milliseconds(59'999), true, "60 秒后可重发"},
      {false, milliseconds(59'000), true, "59 秒后可重发"},
      {false, milliseconds(1), true, "1 秒后可重发"},
      {false, milliseconds(0), true, "重新发送"},
      {true, milliseconds(30'000), true, "发送中…"},
      {true, std::nullopt, false, "发送中…"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(send_code_label(c.sending, c.left, c.sent), c.want) << c.want;
}

TEST(MeText, FeatureLinkLines) {
  model::Policies p;
  p.clamp_output = true;
  EXPECT_EQ(rewrite_status(p), "系统提示词没加 · 压最大输出已开");
  p.system.on = true;
  p.clamp_output = false;
  EXPECT_EQ(rewrite_status(p), "系统提示词已加 · 压最大输出没开");

  EXPECT_EQ(keys_status(0), "给别的设备或工具用的独立密钥,可限额");
  EXPECT_EQ(keys_status(3), "3 个");

  // Models without a price come first: with 2 of them, neither the table's size nor its online
  // update is mentioned. In the next two lines a zero third argument means no online update.
  EXPECT_EQ(prices_status(2, 600, 1500), "有 2 个模型没有价格,费用没算它们");
  EXPECT_EQ(prices_status(0, 600, 0), "价格表里有 600 个模型");
  EXPECT_EQ(prices_status(0, 600, 1500), "价格表里有 600 个模型(已联网更新)");

  EXPECT_EQ(awake_hint(false, ""),
            "合上盖子仍会休眠。网关停止或退出应用时自动恢复,这个选项只属于这台设备。");
  EXPECT_EQ(awake_hint(true, ""),
            "现在正在阻止休眠。网关停止或退出应用就会恢复(合上盖子仍会休眠)。");
  // An error text replaces the usual hint and is quoted in full.
  EXPECT_EQ(awake_hint(false, "退出码 1:Failed to connect to bus"),
            "没能阻止休眠:退出码 1:Failed to connect to bus");
}

TEST(MeText, ToolsThemesAndEventTones) {
  // The flags are, in order, whether the state has been read, whether the tool was found and
  // whether it is connected.
  EXPECT_EQ(tool_badge(true, false, false), (Badge{"没找到", Tone::muted}));
  EXPECT_EQ(tool_badge(true, true, false), (Badge{"未接入", Tone::muted}));
  EXPECT_EQ(tool_badge(true, true, true), (Badge{"已接入", Tone::success}));
  // Not read yet, it says so and nothing else, whatever the rest would say.
  EXPECT_EQ(tool_badge(false, false, false), (Badge{"读取中…", Tone::muted}));
  EXPECT_EQ(tool_badge(false, true, true), (Badge{"读取中…", Tone::muted}));

  // Positions 0 to 2 must survive the round trip through a theme, since the selector's index and
  // the stored theme are converted both ways.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(theme_position(theme_at(i)), i);
  EXPECT_EQ(theme_label(theme_at(0)), "跟随系统");
  EXPECT_EQ(theme_label(theme_at(1)), "浅色");
  EXPECT_EQ(theme_label(theme_at(2)), "深色");
  // An index outside the three choices, on either side, falls back to following the system.
  EXPECT_EQ(theme_at(3), model::Theme::system);
  EXPECT_EQ(theme_at(-1), model::Theme::system);

  EXPECT_EQ(event_tone(common::EventLevel::info), Tone::muted);
  EXPECT_EQ(event_tone(common::EventLevel::warning), Tone::warning);
  EXPECT_EQ(event_tone(common::EventLevel::error), Tone::danger);
}

}  // namespace
}  // namespace zirozuru::pages::me
