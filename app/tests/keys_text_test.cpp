// The keys page's texts and the key form's readers, as tables at fixed times.

#include "pages/keys_text.hpp"
#include "forms/key_text.hpp"
#include "text/text.hpp"

#include "qt_test.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

using namespace zirozuru;
namespace keys = zirozuru::pages::keys;
namespace key = zirozuru::forms::key;

// Checks the pure functions behind the keys page and the key form, with no window and no engine.
// One half builds a key view by hand and compares the status, usage, quota, reset and expiry texts
// made from it; the other feeds typed text to the form's readers and compares the value or the
// exact refusal message. Times are passed in as arguments, so the results hold on any day, and the
// tests that depend on zone rules set their own time zone.
constexpr std::int64_t kNow = 1'800'000'000;

// Builds the view that the text functions take. The cost is in millionths of a dollar, so 120'000
// reads as $0.12; input and output are added up in the texts. The reset lies three days ahead,
// except for a total period, which has none.
engine::KeyView view_of(model::KeyLimit limit, std::uint64_t input, std::uint64_t output,
                        std::uint64_t cost, std::uint64_t requests = 3,
                        std::uint64_t unpriced = 0) {
  engine::KeyView v;
  v.key.name = "laptop";
  v.key.limit = limit;
  v.spent.cell.input = input;
  v.spent.cell.output = output;
  v.spent.cell.requests = requests;
  v.spent.cost = cost;
  v.spent.unpriced = unpriced;
  v.period = usage::view_period(limit);
  v.reset_secs =
      limit.period == model::Period::total ? std::nullopt : std::optional<std::uint64_t>(3 * 86400);
  return v;
}

model::KeyLimit limit(model::Period period, std::uint64_t tokens, double cost) {
  return {period, tokens, cost};
}

// Disabled beats expired, expired beats spent, and only a key with none of these is 正常. The first
// row meets all three conditions at once, the second the last two.
TEST(KeyStatus, FirstMatchWins) {
  struct Case {
    bool enabled;
    std::int64_t expires_at;
    model::KeyLimit limit;
    std::uint64_t tokens_used;
    std::uint64_t cost_used;
    std::string_view text;
    zirozuru_ui::kit::Tone tone;
  };
  // The rows sit on the borders: a key is expired at the very second of expires_at and valid one
  // second before it, and 0 means no expiry. A quota is spent at 10 of 10 tokens but not at 10 of
  // 11. A cost limit that is NaN, negative or infinite counts as no limit, even with $5 used.
  const Case cases[] = {
      {false, kNow - 10, limit(model::Period::month, 10, 0), 100, 0, "已停用", keys::Tone::muted},
      {true, kNow - 1, limit(model::Period::month, 10, 0), 100, 0, "已过期", keys::Tone::danger},
      {true, kNow, {}, 0, 0, "已过期", keys::Tone::danger},
      {true, kNow + 1, {}, 0, 0, "正常", keys::Tone::success},
      {true, 0, limit(model::Period::month, 1000, 1.0), 10, 1'000'000, "额度用完",
       keys::Tone::warning},
      {true, 0, limit(model::Period::month, 10, 0), 10, 0, "额度用完", keys::Tone::warning},
      {true, 0, limit(model::Period::month, 11, 0), 10, 0, "正常", keys::Tone::success},
      {true, 0, limit(model::Period::month, 0, std::nan("")), 10, 5'000'000, "正常",
       keys::Tone::success},
      {true, 0, limit(model::Period::month, 0, -1), 10, 5'000'000, "正常", keys::Tone::success},
      {true, 0, limit(model::Period::month, 0, std::numeric_limits<double>::infinity()), 10,
       5'000'000, "正常", keys::Tone::success},
  };
  for (const auto& c : cases) {
    auto v = view_of(c.limit, c.tokens_used, 0, c.cost_used);
    v.key.enabled = c.enabled;
    v.key.expires_at = c.expires_at;
    const auto s = keys::status(v, kNow);
    EXPECT_EQ(s.text, c.text) << c.text << " " << c.expires_at;
    EXPECT_EQ(s.tone, c.tone) << c.text;
  }
}

TEST(KeyLines, UsageQuotaAndResetFollowTheLimits) {
  // No limits: the month, no bars, no reset.
  auto none = view_of({}, 1200, 300, 120'000);
  // 1,200 input and 300 output tokens make 1.5K; 120,000 millionths make $0.12.
  EXPECT_EQ(keys::usage_line(none), "本月用了 1.5K tokens · 约 $0.12 · 3 次请求");
  EXPECT_FALSE(keys::token_quota(none));
  EXPECT_FALSE(keys::cost_quota(none));
  EXPECT_FALSE(keys::reset_line(none, kNow));

  // A total period: "累计", "总共额度:", no reset.
  auto total = view_of(limit(model::Period::total, 5'000'000, 0), 1000, 0, 0);
  // The prefix is cut by its length in bytes, since these are UTF-8 strings and one Chinese
  // character takes several.
  EXPECT_EQ(keys::usage_line(total).substr(0, std::string("累计用了").size()), "累计用了");
  ASSERT_TRUE(keys::token_quota(total));
  EXPECT_EQ(keys::token_quota(total)->text, "总共额度:1.0K / 5.0M tokens");
  EXPECT_FALSE(keys::reset_line(total, kNow));

  // Only the cost reached: the cost bar full, the token bar partial, the real figures in the hints.
  auto both = view_of(limit(model::Period::week, 4000, 5), 1000, 0, 7'500'000);
  EXPECT_EQ(keys::status(both, kNow).text, "额度用完");
  // $7.50 of $5.00 would be 1.5; the fraction stops at 1 so that the bar stays in range, while the
  // text keeps the true amounts.
  EXPECT_DOUBLE_EQ(keys::cost_quota(both)->fraction, 1.0);
  EXPECT_EQ(keys::cost_quota(both)->text, "每周费用额度:$7.50 / $5.00");
  // 1,000 of 4,000 tokens.
  EXPECT_DOUBLE_EQ(keys::token_quota(both)->fraction, 0.25);
  EXPECT_EQ(keys::reset_line(both, kNow), "额度 3 天后 重置");
  EXPECT_EQ(keys::usage_line(both).substr(0, std::string("本周").size()), "本周");

  // An unpriced request makes the cost a lower bound.
  EXPECT_EQ(keys::usage_line(view_of({}, 0, 0, 120'000, 2, 1)),
            "本月用了 0 tokens · 约 $0.12+ · 2 次请求");

  // A cost limit beyond any dollar amount saturates instead of wrapping.
  auto huge = view_of(limit(model::Period::day, 0, 1e300), 0, 0, 0);
  // $1e300 in millionths is far beyond what 64 bits can hold, so the conversion has to be capped.
  // Only the start of the text is compared, which leaves the capped amount open.
  ASSERT_TRUE(keys::cost_quota(huge));
  EXPECT_EQ(keys::cost_quota(huge)->text.find("每天费用额度:$0 / $"), 0u);
  EXPECT_DOUBLE_EQ(keys::cost_quota(huge)->fraction, 0.0);
}

TEST(KeyLines, ModelsAndExpiry) {
  model::ClientKey k;
  EXPECT_EQ(keys::models_line(k), "可以用全部模型");
  k.models = {"claude-*", "gpt-4o"};
  EXPECT_EQ(keys::models_line(k), "只能用:claude-*、gpt-4o");
  // expires_at is still 0 here, so there is no line at all.
  EXPECT_FALSE(keys::expiry_line(k, kNow));
  k.expires_at = kNow - 1;
  EXPECT_EQ(keys::expiry_line(k, kNow),
            "有效期至 " + zirozuru_ui::text::date(kNow - 1) + "(已过期)");
}

std::int64_t local(int y, int m, int d, int hh, int mm, int ss) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // Leaves the question of summer time to mktime, so the expected instants are right in whatever
  // zone the tests run.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(KeyForm, TokenAndCostQuotas) {
  // 万 multiplies by 10,000, k by 1,000 and M by 1,000,000, in either case for M; commas between
  // digits are dropped. Empty text means 0, that is no limit, and a unit without a number is
  // refused.
  const std::pair<std::string_view, std::optional<std::uint64_t>> tokens[] = {
      {"500万", 5'000'000}, {"2M", 2'000'000}, {"2m", 2'000'000}, {"1.5k", 1500},
      {"1,000", 1000},      {"0", 0},          {"", 0},           {"3x", std::nullopt},
      {"万", std::nullopt}};
  for (const auto& [text, want] : tokens) {
    auto got = key::read_tokens(text);
    if (want) {
      ASSERT_TRUE(got.ok()) << text;
      EXPECT_EQ(*got, *want) << text;
    } else {
      ASSERT_FALSE(got.ok()) << text;
      EXPECT_EQ(got.message(), key::kTokensBad);
    }
  }
  // The dollar sign may be left out, and empty text again means no limit. A negative amount is
  // refused here, although the status function would merely ignore it.
  const std::pair<std::string_view, std::optional<double>> costs[] = {
      {"$5", 5.0},      {"0", 0.0},           {"", 0.0},
      {"12.25", 12.25}, {"-1", std::nullopt}, {"五", std::nullopt}};
  for (const auto& [text, want] : costs) {
    auto got = key::read_cost(text);
    if (want) {
      ASSERT_TRUE(got.ok()) << text;
      EXPECT_EQ(*got, *want) << text;
    } else {
      ASSERT_FALSE(got.ok()) << text;
      EXPECT_EQ(got.message(), key::kCostBad);
    }
  }
  // The way back, from number to field: no trailing zeros and no dollar sign. 0 and NaN both give
  // an empty field, which read_cost turns into 0 again.
  EXPECT_EQ(key::cost_text(5), "5");
  EXPECT_EQ(key::cost_text(0.5), "0.5");
  EXPECT_EQ(key::cost_text(12.25), "12.25");
  EXPECT_EQ(key::cost_text(0.1), "0.1");
  EXPECT_EQ(key::cost_text(0), "");
  EXPECT_EQ(key::cost_text(std::nan("")), "");
  EXPECT_EQ(key::tokens_text(0), "");
  EXPECT_EQ(key::tokens_text(5'000'000), "5000000");
}

TEST(KeyForm, ExpiryIsTheEndOfTheLocalDay) {
  auto day = key::read_expiry("2027-01-31");
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(*day, local(2027, 1, 31, 23, 59, 59));
  // An empty field is accepted as 0, the value that stands for no expiry.
  EXPECT_EQ(*key::read_expiry(""), 0);
  for (std::string_view bad :
       {"2027-02-30", "2027/01/31", "27-01-31", "2027-13-01", "2027-01-31x", "2027--1"}) {
    // 30 February must be refused, not rolled over into March as mktime would do by itself; the
    // other texts break the fixed year-month-day form.
    auto r = key::read_expiry(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.message(), key::kDateBad) << bad;
  }
  // 29 February passes in a leap year.
  EXPECT_TRUE(key::read_expiry("2028-02-29").ok());
}

TEST(KeyForm, ExpiryFollowsTheTimeZoneRules) {
  {
    // Summer time ended at midnight: 23:00 to 23:59:59 of 16 February 2019 came twice; the later
    // instant (UTC−3) is the one kept.
    zirozuru_ui::qt_test::TimeZone zone("America/Sao_Paulo");
    // 23:59:59 happens twice on this day, an hour apart. Taking the first would end the key 3,600
    // seconds before the day is over.
    auto r = key::read_expiry("2019-02-16");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1550372399);  // 02:59:59 UTC, not the first pass at 01:59:59 UTC
  }
  {
    // Samoa skipped 30 December 2011 altogether.
    zirozuru_ui::qt_test::TimeZone zone("Pacific/Apia");
    auto r = key::read_expiry("2011-12-30");
    ASSERT_FALSE(r.ok());
    // The text is well formed, so the refusal has a message of its own, different from the one for
    // a mistyped date.
    EXPECT_EQ(r.message(), key::kDateMissing);
  }
}

TEST(KeyForm, DatesAfterToday) {
  const std::int64_t dec28 = local(2026, 12, 28, 10, 0, 0);
  // 28 + 7 = 35, less the 31 days of December, is 4 January.
  EXPECT_EQ(key::date_after(dec28, 7), "2027-01-04");
  EXPECT_EQ(key::date_after(dec28, 30), "2027-01-27");
  EXPECT_EQ(key::date_after(dec28, 365), "2027-12-28");
  // Whole calendar days are added to the local date, so even the last second of the day gives the
  // next date and not the one after.
  EXPECT_EQ(key::date_after(local(2026, 12, 28, 23, 59, 59), 1), "2026-12-29");
}

TEST(KeyForm, ReadKeyStopsAtTheFirstBadField) {
  model::ClientKey base;
  base.id = "k1";
  base.key = "qv-secret";
  base.created_at = 77;
  key::KeyFields f;
  f.name = "";
  // Two fields are wrong at once, and the name is reported first. From here on each step mends the
  // reported field, and the tests move on through tokens, cost and date.
  f.tokens = "3x";
  EXPECT_EQ(key::read_key(f, base).message(), key::kNameMissing);
  f.name = "laptop";
  EXPECT_EQ(key::read_key(f, base).message(), key::kTokensBad);
  f.tokens = "2M";
  f.cost = "-1";
  EXPECT_EQ(key::read_key(f, base).message(), key::kCostBad);
  f.cost = "$5";
  f.expires = "2027/01/31";
  EXPECT_EQ(key::read_key(f, base).message(), key::kDateBad);
  f.expires = "2027-01-31";
  // An unknown period is not an error: it falls back to the month, unlike the bad fields above,
  // which stop the reading.
  f.period = "9";
  f.models = {"claude-*"};
  f.note = "n";
  f.enabled = false;
  auto k = key::read_key(f, base);
  ASSERT_TRUE(k.ok()) << k.message();
  // The id, the secret and the creation time have no field in the form; they must come over from
  // base, or saving an edit would change the key's identity.
  EXPECT_EQ(k->id, "k1");
  EXPECT_EQ(k->key, "qv-secret");
  EXPECT_EQ(k->created_at, 77);
  EXPECT_EQ(k->limit.period, model::Period::month);
  EXPECT_EQ(k->limit.tokens, 2'000'000u);
  EXPECT_EQ(k->limit.cost, 5.0);
  EXPECT_EQ(k->expires_at, local(2027, 1, 31, 23, 59, 59));
  EXPECT_FALSE(k->enabled);
  EXPECT_EQ(k->models, std::vector<std::string>{"claude-*"});
  f.period = "0";
  EXPECT_EQ(key::read_key(f, base)->limit.period, model::Period::day);
}

}  // namespace
