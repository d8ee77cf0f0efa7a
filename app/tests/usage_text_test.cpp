// The texts of the overview, usage, request and price pages: pure functions as tables.

#include "pages/usage_text.hpp"
#include "forms/price.hpp"
#include "pages/figures_text.hpp"
#include "pages/overview_text.hpp"
#include "pages/prices.hpp"
#include "pages/request.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace zirozuru::pages {
namespace {

// The first argument already includes the failed requests: 8 requests with 1 error give 7/8 =
// 87.5%, shown as 88%. Rounding to the nearest percent has one exception, as 100% is reserved for
// a count without errors.
TEST(UsageTexts, SuccessRateNeverRoundsAFailureAway) {
  struct Case {
    std::uint64_t requests, errors;
    const char* text;
  };
  // 200 requests with 1 error is 99.5%, which plain rounding would turn into 100%, so 99% is
  // expected. No requests at all reads 100% instead of dividing by zero, and 9 errors in 5
  // requests must stop at 0%, since the unsigned difference would wrap.
  for (const Case& c : {Case{0, 0, "100%"}, Case{200, 0, "100%"}, Case{199, 1, "99%"},
                        Case{1999, 1, "99%"}, Case{200, 1, "99%"}, Case{8, 1, "88%"},
                        Case{3, 1, "67%"}, Case{2, 1, "50%"}, Case{5, 5, "0%"}, Case{5, 9, "0%"}})
    EXPECT_EQ(success_rate(c.requests, c.errors), c.text) << c.requests << "/" << c.errors;
}

// The first argument is in millionths of a dollar, so 1'230'000 is $1.23. The second counts
// requests without a price; a nonzero count adds a plus sign and leaves the amount alone.
TEST(UsageTexts, MoneyMarksUnpricedRequests) {
  EXPECT_EQ(money_plus(0, 0), "$0");
  EXPECT_EQ(money_plus(1'230'000, 0), "$1.23");
  EXPECT_EQ(money_plus(1'230'000, 2), "$1.23+");
}

// The summed wait is divided by requests minus errors: 3 requests with 1 error and 3080 ms give
// 3080 / 2 = 1540 ms, shown as 1.5 s.
TEST(UsageTexts, AverageFirstByteCountsOnlySuccesses) {
  const auto avg = [](std::uint64_t requests, std::uint64_t errors, std::uint64_t ttfb) {
    usage::Totals t;
    t.cell.requests = requests;
    t.cell.errors = errors;
    t.cell.ttfb_ms = ttfb;
    return usage_tab::average_first_byte(t);
  };
  EXPECT_EQ(avg(0, 0, 0), "0 ms");
  // With no success left the divisor is zero, and in the next case errors exceed requests, which
  // would wrap an unsigned subtraction. Both must give 0 ms although a wait was recorded.
  EXPECT_EQ(avg(2, 2, 500), "0 ms");
  EXPECT_EQ(avg(1, 3, 500), "0 ms");
  EXPECT_EQ(avg(1, 0, 999), "999 ms");
  EXPECT_EQ(avg(2, 0, 2000), "1.0 s");
  EXPECT_EQ(avg(3, 1, 3080), "1.5 s");
}

TEST(UsageTexts, ProviderLabels) {
  model::Config c;
  model::Provider p;
  p.id = "p1";
  p.name = "DeepSeek 官方";
  c.providers.push_back(p);
  EXPECT_EQ(usage_tab::provider_label("p1", c), "DeepSeek 官方");
  // An id that the config no longer holds gets the deleted-provider label, while an empty id means
  // no provider was chosen. The two must stay distinct.
  EXPECT_EQ(usage_tab::provider_label("gone", c), "已删除的服务商");
  EXPECT_EQ(usage_tab::provider_label("", c), "没选到服务商(出错的请求)");
  // Requests that failed before routing have no model either: their row is named like the provider's.
  EXPECT_EQ(usage_tab::model_label(""), "没选到服务商(出错的请求)");
  EXPECT_EQ(usage_tab::model_label("gpt-4o"), "gpt-4o");
  // Comparing whole vectors pins the order of the choices as well as their texts.
  EXPECT_EQ(usage_tab::range_options(),
            (std::vector<std::string>{"今天", "近 7 天", "近 30 天", "全部"}));
}

TEST(UsageTexts, ChartPeakIsTheLatestLargestDayAndTheAverageIsWhole) {
  usage::Report r;
  for (int d = 1; d <= 7; ++d) {
    usage::Cell c;
    // Days 3 and 5 tie at 700 + 300 = 1000 tokens, so the peak has to be settled by date. The
    // comma keeps both assignments under the condition.
    if (d == 3 || d == 5) c.input = 700, c.output = 300;
    r.days.emplace_back("2025-06-0" + std::to_string(d), c);
    // Only day 3 costs anything, so the cost chart peaks on another day than the token chart, and
    // a mix-up of the two series would show.
    r.day_costs.emplace_back(d == 3 ? 2'000'000 : 0, 0);
  }
  const auto tokens = usage_tab::chart_points(r, false);
  ASSERT_EQ(tokens.size(), 7u);
  EXPECT_EQ(tokens[0], (usage_tab::Point{"06-01", 0}));
  EXPECT_EQ(tokens[2], (usage_tab::Point{"06-03", 1000}));
  // The later of the tied days wins, hence 06-05. The average spans all seven days, idle ones
  // included, and drops the fraction: 2000 / 7 = 285.7 becomes 285.
  EXPECT_EQ(usage_tab::chart_hint(tokens, false), "峰值 1.0K(06-05) · 日均 285");
  const auto cost = usage_tab::chart_points(r, true);
  // 2'000'000 millionths over seven days is about 285'714, which shows as $0.29.
  EXPECT_EQ(usage_tab::chart_hint(cost, true), "峰值 $2.00(06-03) · 日均 $0.29");
  // When every point is zero there is no meaningful peak, so a plain sentence replaces the peak
  // and average.
  EXPECT_EQ(usage_tab::chart_hint(std::vector<usage_tab::Point>(7, {"06-01", 0}), false),
            "这段时间没有用量");
}

TEST(UsageTexts, ShareListOrderIsByTokensAndStable) {
  const auto share = [](std::string label, std::uint64_t in, std::uint64_t out) {
    usage_tab::Share s;
    s.label = std::move(label);
    s.group.totals.cell.input = in;
    s.group.totals.cell.output = out;
    return s;
  };
  // Input plus output gives b 100 tokens and a, c and d 10 each. The three tied entries must keep
  // their incoming order, which an unstable sort would not guarantee.
  const auto sorted = usage_tab::share_order(
      {share("a", 10, 0), share("b", 50, 50), share("c", 5, 5), share("d", 0, 10)});
  std::vector<std::string> labels;
  for (const auto& s : sorted) labels.push_back(s.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"b", "a", "c", "d"}));

  usage::Totals t;
  t.cell.requests = 1234;
  t.cell.input = 1'500'000;
  t.cell.output = 20'000;
  t.cost = 2'500'000;
  // Tokens are input plus output, 1'520'000 here, cut to 1.5M. One unpriced request then adds the
  // plus sign to the cost, as in the money test.
  EXPECT_EQ(usage_tab::share_text(t), "1.2K 次 · 1.5M tokens · $2.50");
  t.unpriced = 1;
  EXPECT_EQ(usage_tab::share_text(t), "1.2K 次 · 1.5M tokens · $2.50+");
}

// Baseline for a routed, successful request; tests overwrite just the fields they are about. An
// empty upstream name stands for a model that was not renamed.
gateway::RequestRecord record(std::string model, std::string upstream) {
  gateway::RequestRecord r;
  r.model = std::move(model);
  r.upstream_model = std::move(upstream);
  r.provider_name = "OpenRouter";
  r.input = 12'345;
  r.output = 678;
  r.latency_ms = 1540;
  r.status = 200;
  return r;
}

// The arrow appears only when the upstream name is set and differs. The comparison is case
// sensitive, so gpt-4o and GPT-4o count as different names.
TEST(UsageTexts, RequestRowTitleAndDetailLine) {
  EXPECT_EQ(usage_tab::request_title(record("gpt-4o", "")), "gpt-4o");
  EXPECT_EQ(usage_tab::request_title(record("gpt-4o", "gpt-4o")), "gpt-4o");
  EXPECT_EQ(usage_tab::request_title(record("gpt-4o", "GPT-4o")), "gpt-4o → GPT-4o");

  auto r = record("m", "");
  EXPECT_EQ(usage_tab::request_line(r, std::nullopt), "OpenRouter · 输入 12.3K 输出 678 · 1.5 s");
  // Small amounts need more digits: 1234 millionths shows as $0.0012, where two decimals would
  // read as $0.00.
  EXPECT_EQ(usage_tab::request_line(r, 1234), "OpenRouter · 输入 12.3K 输出 678 · 1.5 s · $0.0012");
  r.tool = "Codex";
  r.key = "laptop";
  r.attempts = 3;
  r.estimated = true;
  r.latency_ms = 80;
  EXPECT_EQ(usage_tab::request_line(r, std::nullopt),
            "Codex · laptop · OpenRouter · 输入 12.3K 输出 678 · 80 ms · 试了 3 次 · 估算");
  // A missing provider drops its part together with the separator, and a single attempt is not
  // worth a mention, unlike the three attempts above.
  auto unrouted = record("m", "");
  unrouted.provider_name.clear();
  unrouted.attempts = 1;
  EXPECT_EQ(usage_tab::request_line(unrouted, std::nullopt), "输入 12.3K 输出 678 · 1.5 s");
}

TEST(UsageTexts, FailedRequestsAreTheNonSuccessesUpToFifty) {
  std::vector<gateway::RequestRecord> records;
  for (int i = 0; i < 200; ++i) {
    auto r = record(std::to_string(i), "");
    // Statuses cycle through 200, 0 and 429, so 133 of the 200 records fail, well past the limit
    // of 50. Status 0 counts as a failure too.
    r.status = i % 3 == 0 ? 200 : i % 3 == 1 ? 0 : 429;
    records.push_back(r);
  }
  const auto failed = usage_tab::failed(records);
  ASSERT_EQ(failed.size(), 50u);
  // Record 0 succeeded, so the list starts at 1 and 2: the incoming order is kept and the cut
  // falls on the tail.
  EXPECT_EQ(failed[0].model, "1");
  EXPECT_EQ(failed[1].model, "2");
  for (const auto& r : failed) EXPECT_NE(r.status, 200);
  // What remains is record 0, a success, so the result must be empty.
  records.resize(1);
  EXPECT_TRUE(usage_tab::failed(records).empty());
}

TEST(UsageTexts, ExportNameCarriesTheLocalTime) {
  std::tm tm{};
  // The tm struct counts years from 1900 and months from 0, so 5 is June and matches the 06 in the
  // expected name.
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 3;
  tm.tm_sec = 5;
  // A negative value lets mktime work out daylight saving itself. The time goes in and comes out
  // as local time, so the expected name does not depend on the machine's time zone.
  tm.tm_isdst = -1;
  EXPECT_EQ(usage_tab::export_name("usage", std::mktime(&tm)),
            "zirozuru-usage-20250607-090305.csv");
}

TEST(RequestTexts, StatusBadges) {
  struct Case {
    std::uint16_t status;
    Badge badge;
  };
  // The cases sit on the edges: 200 to 299 is success, 400 and up is danger, and other codes such
  // as 101 or 399 are warnings. Status 0 has no number worth showing, so it gets a word.
  for (const Case& c : {Case{0, {"失败", Tone::danger}}, Case{200, {"200", Tone::success}},
                        Case{204, {"204", Tone::success}}, Case{299, {"299", Tone::success}},
                        Case{101, {"101", Tone::warning}}, Case{302, {"302", Tone::warning}},
                        Case{399, {"399", Tone::warning}}, Case{400, {"400", Tone::danger}},
                        Case{500, {"500", Tone::danger}}})
    EXPECT_EQ(request::status_look(c.status), c.badge) << c.status;
}

TEST(RequestTexts, AttemptsFindingsAndCost) {
  const auto hop = [](std::uint16_t status, std::string error = {}) {
    gateway::Hop h;
    h.provider = "Azure";
    h.model = "gpt-4o-2024";
    h.key = 2;
    h.status = status;
    h.ms = 1000;
    h.error = std::move(error);
    return h;
  };
  // The last hop decides the outcome: 429 then 200 is a success after a switch, while 200 then 0
  // counts as failed. A lone hop has its own wording for either result.
  EXPECT_EQ(request::attempts_summary({hop(200)}), "第一个就成功了。");
  EXPECT_EQ(request::attempts_summary({hop(500)}), "只有这一个候选,它失败了。");
  EXPECT_EQ(request::attempts_summary({hop(429), hop(200)}), "前面的失败了,所以换了下一个。");
  EXPECT_EQ(request::attempts_summary({hop(200), hop(0)}), "试了几个候选,都失败了。");
  EXPECT_EQ(request::hop_text(hop(200)), "Azure · gpt-4o-2024 · Key 2 · 1.0 s");
  EXPECT_EQ(request::hop_text(hop(429, "上游限流")),
            "Azure · gpt-4o-2024 · Key 2 · 1.0 s\n上游限流");

  gateway::MaskNote note;
  note.kind = "API_KEY";
  note.len = 51;
  note.head = "sk-p";
  EXPECT_EQ(request::finding_text(note), "51 位 · 开头 sk-p… · 已换成占位符");
  note.head.clear();
  note.warn = true;
  EXPECT_EQ(request::finding_text(note), "51 位 · 只提醒,没有换掉");
  // The warn flag is still set here, so this also checks that blocking takes precedence over
  // warning.
  note.block = true;
  EXPECT_EQ(request::finding_text(note), "51 位 · 拦截了,请求没有发出");

  EXPECT_EQ(request::cost_text(1'200, 200), "$0.0012");
  // A missing price is explained only for a successful request, 204 here. Failed ones, status 0 or
  // 502, get a dash.
  EXPECT_EQ(request::cost_text(std::nullopt, 204), "没有价格,没算进费用");
  EXPECT_EQ(request::cost_text(std::nullopt, 0), "—");
  EXPECT_EQ(request::cost_text(std::nullopt, 502), "—");
}

TEST(OverviewTexts, GatewayBadgeInOrder) {
  struct Case {
    engine::GatewayStatus status;
    Badge badge;
  };
  // Order matters: the switched-off state wins even over a leftover error text, an error wins over
  // starting, and starting is what remains when the gateway is on without running or failing.
  for (const Case& c :
       {Case{{"网关没能启动:端口 1 已被占用,请换一个端口", 18800, false, false, false},
             {"已关闭", Tone::muted}},
        Case{{"网关没能启动:x", 18800, true, false, false}, {"出错", Tone::danger}},
        Case{{"", 18800, true, true, false}, {"运行中", Tone::success}},
        Case{{"", 18800, true, false, false}, {"启动中", Tone::warning}}})
    EXPECT_EQ(overview::gateway_badge(c.status), c.badge) << c.badge.text;
  EXPECT_EQ(overview::base_address(18800), "http://127.0.0.1:18800");
  EXPECT_EQ(overview::start_error("端口 18800 已被占用,请换一个端口"),
            "网关没能启动:端口 18800 已被占用,请换一个端口");
  // The prefix must not be doubled when the message already carries it.
  EXPECT_EQ(overview::start_error("网关没能启动:无法监听端口 80: denied"),
            "网关没能启动:无法监听端口 80: denied");
}

TEST(OverviewTexts, SelfTestNotice) {
  engine::config::TestResult r{"alpha:连接正常,模型回复:ok", {}, 999, true};
  EXPECT_EQ(overview::test_notice(r), (Badge{"alpha:连接正常,模型回复:ok(999 ms)", Tone::success}));
  r.elapsed_ms = 1000;
  EXPECT_EQ(overview::test_notice(r).text, "alpha:连接正常,模型回复:ok(1.0 s)");
  // The elapsed time stays set, yet the failure text must leave it out and put its own prefix
  // before the message.
  r.ok = false;
  r.message = "还没有可用的模型:先添加服务商并填好模型";
  EXPECT_EQ(overview::test_notice(r),
            (Badge{"没有通:还没有可用的模型:先添加服务商并填好模型", Tone::danger}));
}

TEST(OverviewTexts, CoolingKeysOnlyWhileTheyCool) {
  model::Config c;
  model::Provider p;
  p.id = "p1";
  p.name = "Moonshot";
  c.providers.push_back(p);
  const std::int64_t now = 1'750'000'000'000;
  // The last field is the end of the cooldown in milliseconds, on the same clock as now. An end of
  // 0 or exactly now is over, so two entries drop out. Key positions count from 0 here but from 1
  // on the page, so position 1 reads Key 2. A deleted provider's key is still listed.
  std::vector<gateway::route::KeyHealth> health{
      {"p1", 1, "HTTP 429 rate limited", 3, static_cast<std::uint64_t>(now + 30'000)},
      {"p1", 0, "old", 1, 0},
      {"gone", 0, "HTTP 401", 1, static_cast<std::uint64_t>(now + 600'000)},
      {"p1", 2, "just over", 1, static_cast<std::uint64_t>(now)},
  };
  EXPECT_EQ(
      overview::cooling(health, c, now),
      (std::vector<overview::Cooling>{{"Moonshot · Key 2", "冷却 30 秒 · HTTP 429 rate limited"},
                                      {"已删除的服务商 · Key 1", "冷却 10 分钟 · HTTP 401"}}));
}

TEST(OverviewTexts, SnippetsShowTheKeyMasked) {
  const std::string key = "qv-abcdefghijklmnopqrstuvwxyz0123456789abcd";
  // Each occurrence is replaced, keeping the first 8 and last 4 characters of the key.
  EXPECT_EQ(overview::masked_snippet("export K=" + key + "\ncurl -H \"Bearer " + key + "\"", key),
            "export K=qv-abcde…abcd\ncurl -H \"Bearer qv-abcde…abcd\"");
  EXPECT_EQ(overview::masked_snippet("short key", "qv-short"), "short key");
  // An empty key must leave the text alone; a naive search for an empty string would match at
  // every position.
  EXPECT_EQ(overview::masked_snippet("x", ""), "x");
}

TEST(OverviewTexts, OnlyHttpsReleaseAddressesOpen) {
  for (const char* ok : {"https://download.zirozuru.app/zirozuru/Zirozuru-0.2.0.dmg",
                         "HTTPS://zirozuru.app/download"})
    EXPECT_TRUE(overview::openable_release(ok)) << ok;
  // The scheme alone is not enough, since an address without a host is refused as well. Plain
  // http, local paths and command options must fail too.
  for (const char* no : {"file:///Applications/Calculator.app", "http://zirozuru.app/download",
                         "https://", "", "/usr/bin/open", "-a Terminal", "javascript:alert(1)"})
    EXPECT_FALSE(overview::openable_release(no)) << no;
}

TEST(PriceTexts, PageLines) {
  EXPECT_EQ(prices::state_look(engine::extras::PriceState::own), (Badge{"自己填的", Tone::accent}));
  EXPECT_EQ(prices::state_look(engine::extras::PriceState::catalog),
            (Badge{"价格表", Tone::muted}));
  EXPECT_EQ(prices::state_look(engine::extras::PriceState::none),
            (Badge{"没有价格", Tone::warning}));
  // The four numbers are input, output, cache read and cache write, in that order.
  EXPECT_EQ(prices::price_line(model::Price{3, 15, 0.3, 3.75}),
            "输入 $3 · 输出 $15 · 缓存读 $0.3 · 缓存写 $3.75(每百万 token)");
  EXPECT_EQ(prices::price_line(std::nullopt), "没有价格");
  EXPECT_EQ(prices::limits_line(128000, 0), "上下文 128K");
  EXPECT_EQ(prices::limits_line(0, 8192), "最大输出 8.2K");
  // A zero limit is left out of the line. One decimal is shown below 100K, hence 64.0K beside
  // 200K.
  EXPECT_EQ(prices::limits_line(200000, 64000), "上下文 200K · 最大输出 64.0K");
  EXPECT_EQ(prices::limits_line(0, 0), "");
}

TEST(PriceTexts, ParsingPricesAndTokenCounts) {
  using forms::price::parse_price;
  using forms::price::parse_tokens;
  // Blank input is a success that holds no price, which differs from a parse error; the completion
  // rule below relies on blanks being allowed.
  EXPECT_EQ(*parse_price("", "输入价格"), std::nullopt);
  EXPECT_EQ(*parse_price("0.28", "输入价格"), 0.28);
  EXPECT_EQ(*parse_price("$1,250", "输入价格"), 1250.0);
  // 1e400 is too large for a double, so it must be rejected like a malformed number and not stored
  // as infinity.
  for (const char* bad : {"-1", "abc", "1e400"})
    EXPECT_EQ(parse_price(bad, "输入价格").message(),
              "输入价格写不对:写一个不小于 0 的数,如 3 或 0.28")
        << bad;

  EXPECT_EQ(*parse_tokens("", "上下文窗口"), 0u);
  EXPECT_EQ(*parse_tokens("131072", "上下文窗口"), 131072u);
  EXPECT_EQ(*parse_tokens("200k", "上下文窗口"), 200000u);
  EXPECT_EQ(*parse_tokens("1.5m", "上下文窗口"), 1500000u);
  // 100亿 is 10,000,000,000, more than 32 bits can hold, so the result is clamped to the largest
  // 32-bit value instead of wrapping.
  EXPECT_EQ(*parse_tokens("100亿", "上下文窗口"), 4294967295u);
  EXPECT_EQ(parse_tokens("12x", "上下文窗口").message(),
            "上下文窗口写不对:写一个整数,可以带单位,如 200000 或 200k");
  EXPECT_EQ(forms::price::plain_price(3), "3");
  EXPECT_EQ(forms::price::plain_price(0.28), "0.28");
  EXPECT_EQ(forms::price::plain_price(0), "0");
}

TEST(PriceTexts, CompletionRule) {
  using forms::price::complete;
  using forms::price::Entered;
  const model::Price table{2.5, 10, 1.25, 2.5};
  struct Case {
    Entered entered;
    std::optional<model::Price> base;
    std::optional<model::Price> stored;
    std::string error;
  };
  // Blank fields are taken from the base price, so 15 for output alone becomes 2.5, 15, 1.25, 2.5.
  // Without a base, input and output are required, with input reported first, and blank cache
  // prices take the input price: 3 and 15 become 3, 15, 3, 3. An entirely blank form stores
  // nothing, even when a base exists.
  for (const Case& c : {
           Case{{}, table, std::nullopt, ""},
           Case{{}, std::nullopt, std::nullopt, ""},
           Case{{std::nullopt, 15, std::nullopt, std::nullopt},
                table,
                model::Price{2.5, 15, 1.25, 2.5},
                ""},
           Case{{3, std::nullopt, std::nullopt, std::nullopt},
                table,
                model::Price{3, 10, 1.25, 2.5},
                ""},
           Case{{std::nullopt, 15, std::nullopt, std::nullopt},
                std::nullopt,
                std::nullopt,
                "输入价格要填"},
           Case{{std::nullopt, std::nullopt, 1, std::nullopt},
                std::nullopt,
                std::nullopt,
                "输入价格要填"},
           Case{{3, std::nullopt, std::nullopt, std::nullopt},
                std::nullopt,
                std::nullopt,
                "输出价格要填"},
           Case{{3, 15, std::nullopt, std::nullopt}, std::nullopt, model::Price{3, 15, 3, 3}, ""},
           Case{{3, 15, 0.3, std::nullopt}, std::nullopt, model::Price{3, 15, 0.3, 3}, ""},
       }) {
    auto got = complete(c.entered, c.base);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.message(), c.error);
      // A failed result holds no price to read, so the value checks below are skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.message();
    EXPECT_EQ(*got, c.stored);
  }
}

}  // namespace
}  // namespace zirozuru::pages
