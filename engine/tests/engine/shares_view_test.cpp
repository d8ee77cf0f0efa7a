// The share rows, usage and invitation as pure functions of the service's records.

#include "engine/shares/views.hpp"
#include "share/sealed.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using engine::shares::view_of;
using share::bundle::ShareConfig;

// Builds service records by hand and checks the rows, usage tables and invitation text that
// engine::shares derives from them. The share tests seal a config into a record with record_with,
// then open it through view_of with an address, a clock skew in milliseconds and the current time
// in seconds. No engine or server runs, so each expected number follows from the inputs in its
// test.
constexpr std::string_view kViewEmail = "owner@example.com";
// 2024-03-14T20:00:00Z: local 2024-03-15 04:00 at UTC+8.
constexpr std::int64_t kViewNow = 1'710'446'400;

cloud::ShareRecord record_with(const ShareConfig& config) {
  cloud::ShareRecord r;
  r.id = "id1";
  r.state = "active";
  r.rev = 4;
  r.max_devices = 3;
  r.devices = 1;
  // Sealed under kViewEmail, so view_of reads the config back only when given the same address.
  r.owner_blob = share::bundle::seal_config(kViewEmail, config);
  r.total = {10, 100, 50, 900};
  // The days straddle the 15th, and the last number of each is what counts as spending.
  r.recent = {{"2024-03-14", 1, 1, 1, 7}, {"2024-03-15", 1, 1, 1, 20}, {"2024-04-02", 1, 1, 1, 5}};
  return r;
}

ShareConfig monthly_on_15th() {
  ShareConfig c;
  c.name = "n";
  c.day = 15;
  // Minutes east of UTC: 480 is UTC+8.
  c.tz = 480;
  return c;
}

TEST(ShareView, CycleSpendingAndEnd) {
  auto v = view_of(record_with(monthly_on_15th()), kViewEmail, 0, kViewNow);
  EXPECT_TRUE(v.readable);
  EXPECT_EQ(v.config, monthly_on_15th());
  EXPECT_EQ(v.spent, 25u) << "the cycle's first day and later count, the day before does not";
  // Midnight of 2024-04-15 at UTC+8, which is 16:00 UTC the day before.
  EXPECT_EQ(v.cycle_end, 1'713'110'400);
  EXPECT_EQ(v.id, "id1");
  EXPECT_EQ(v.rev, 4);
  EXPECT_EQ(v.state, "active");
  EXPECT_EQ(v.max_devices, 3u);
  EXPECT_EQ(v.devices, 1u);
  EXPECT_EQ(v.total, (share::ledger::Tally{10, 100, 50, 900}));
  EXPECT_EQ(v.recent.size(), 3u);

  // Five hours earlier the cycle began in February, so every listed day counts.
  v = view_of(record_with(monthly_on_15th()), kViewEmail, 0, kViewNow - 5 * 3600);
  // At 23:00 local time on the 14th the cycle still runs from February 15, giving 7 + 20 + 5 = 32.
  EXPECT_EQ(v.spent, 32u);

  // The end moves onto the local clock by the skew's whole seconds.
  v = view_of(record_with(monthly_on_15th()), kViewEmail, 1500, kViewNow);
  // A skew of 1500 ms takes off one second; flooring the difference in milliseconds would take off
  // two.
  EXPECT_EQ(v.cycle_end, 1'713'110'400 - 1);

  auto total = monthly_on_15th();
  total.monthly = false;
  v = view_of(record_with(total), kViewEmail, 0, kViewNow);
  // Without a monthly cycle the lifetime total is the spending and there is no end to show.
  EXPECT_EQ(v.spent, 900u);
  EXPECT_EQ(v.cycle_end, 0);
}

TEST(ShareView, UnreadableBlobGivesDefaultSettings) {
  // Two ways to fail: an intact blob opened with another address, and, for the empty entry, a
  // damaged blob opened with the right one.
  for (std::string_view email : {"other@example.com", ""}) {
    auto r = record_with(monthly_on_15th());
    if (email.empty()) r.owner_blob = "enc1:broken";
    auto v = view_of(r, email.empty() ? kViewEmail : email, 0, kViewNow);
    EXPECT_FALSE(v.readable);
    EXPECT_EQ(v.config, ShareConfig{});
    // Spending falls back to the lifetime total, not to the 32 that the listed days add up to.
    EXPECT_EQ(v.spent, 900u);
    EXPECT_EQ(v.cycle_end, 0);
  }
}

TEST(ShareView, TimesAndExpiry) {
  // Expiry is compared in whole seconds, so 999 ms past the current second still reads as expired
  // and 1000 ms does not. Only an active share turns into expired: paused and revoked keep their
  // state, and an expiry of 0 means none.
  struct Case {
    std::string state;
    std::int64_t expires_ms;
    std::int64_t now;
    std::string shown;
  } cases[] = {
      {"active", kViewNow * 1000, kViewNow, "expired"},
      {"active", kViewNow * 1000 + 999, kViewNow, "expired"},
      {"active", kViewNow * 1000 + 1000, kViewNow, "active"},
      {"paused", kViewNow * 1000 - 5000, kViewNow, "paused"},
      {"active", 0, kViewNow, "active"},
      {"revoked", 1000, kViewNow, "revoked"},
  };
  for (const auto& c : cases) {
    auto r = record_with(ShareConfig{});
    r.state = c.state;
    r.expires_at = c.expires_ms;
    EXPECT_EQ(view_of(r, kViewEmail, 0, c.now).state, c.shown) << c.state << " " << c.expires_ms;
  }

  auto r = record_with(ShareConfig{});
  r.created_at = 10'000;
  r.last_seen_at = 0;
  // Zero and negative times mean unset and give 0, without the skew being applied.
  r.expires_at = -5;
  auto v = view_of(r, kViewEmail, 1500, kViewNow);
  EXPECT_EQ(v.created_at, 8);
  EXPECT_EQ(v.last_seen_at, 0);
  EXPECT_EQ(v.expires_at, 0);
  EXPECT_EQ(engine::shares::local_seconds(10'000, -1500), 11);
  // Rounds down, not toward zero: -500 ms gives -1.
  EXPECT_EQ(engine::shares::local_seconds(1000, 1500), -1);
  // The subtraction would overflow here, so it stops at the largest value before the division.
  EXPECT_EQ(engine::shares::local_seconds(std::numeric_limits<std::int64_t>::max(),
                                          std::numeric_limits<std::int64_t>::min()),
            std::numeric_limits<std::int64_t>::max() / 1000);
}

TEST(ShareUsage, MergesByNameSaturatesAndNamesDevices) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  cloud::Usage u;
  // p1 and p2 share a display name and add up to one row; gone and gone2 have no name and share
  // the row for deleted providers.
  u.total = {{"p1", 1, 10, 10, 100},
             {"p2", 2, 20, 20, 200},
             {"gone", 1, 1, 1, 5},
             {"gone2", 1, 1, 1, 5},
             {"p3", max, 1, 1, 150}};
  u.days = {{"2024-03-02", "p1", 1, 1, 1, 1},
            {"2024-03-01", "p2", 1, 1, 1, max},
            {"2024-03-01", "p1", 1, 1, 1, 1}};
  cloud::DeviceRecord blank;
  blank.id = "d1";
  blank.name = "  \t";
  blank.first_seen_at = 10'000;
  blank.last_seen_at = 0;
  cloud::DeviceRecord named;
  named.id = "d2";
  named.name = " Phone ";
  u.devices = {blank, named};

  const std::unordered_map<std::string, std::string> names{
      {"p1", "Same"}, {"p2", "Same"}, {"p3", "Other"}};
  auto got = engine::shares::usage_of(u, names, 1500);
  using P = std::pair<std::string, share::ledger::Tally>;
  // Rows run from the highest spending down (300, 150, 10), so p3 comes second despite its huge
  // first count.
  EXPECT_EQ(got.providers, (std::vector<P>{{"Same", {3, 30, 30, 300}},
                                           {"Other", {max, 1, 1, 150}},
                                           {"(已删除的服务商)", {2, 2, 2, 10}}}));
  // Days are summed over providers and sorted by date; max + 1 stays at max instead of wrapping to
  // 0.
  EXPECT_EQ(got.days,
            (std::vector<P>{{"2024-03-01", {2, 2, 2, max}}, {"2024-03-02", {1, 1, 1, 1}}}));
  ASSERT_EQ(got.devices.size(), 2u);
  // A name of nothing but whitespace gets the placeholder, while " Phone " below keeps its spaces.
  EXPECT_EQ(got.devices[0].name, "未命名设备");
  EXPECT_EQ(got.devices[0].first_seen_at, 8);
  EXPECT_EQ(got.devices[0].last_seen_at, 0);
  EXPECT_EQ(got.devices[1].name, " Phone ");
}

TEST(Invitation, NameCodeSiteAndQuota) {
  ShareConfig c;
  c.code = "ABCDE-FGHJK-MNPQR-STVWX-YZ012";
  const std::string site = "https://zirozuru.app/download";
  const std::string body =
      "我给你分享了一个 ZirozuruLite 的访问码:\n\nABCDE-FGHJK-MNPQR-STVWX-YZ012\n\n"
      "1. 下载 ZirozuruLite:https://zirozuru.app/download\n"
      "2. 打开后粘贴上面的访问码就能用";
  // With no name and no quota set, both the greeting and the quota line are left out.
  EXPECT_EQ(engine::shares::invite_text(c, site), body);
  c.name = "小明";
  c.quota = 1'500'000;
  EXPECT_EQ(engine::shares::invite_text(c, site),
            "小明," + body + "\n\n额度:每月 1.5M token(按计费倍率折算)");
  c.monthly = false;
  EXPECT_TRUE(
      engine::shares::invite_text(c, site).ends_with("\n\n额度:总共 1.5M token(按计费倍率折算)"));
}

}  // namespace
