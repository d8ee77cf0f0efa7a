/*
 * Follows requests from records to totals: they are added into cells by local day, provider and
 * upstream model, then priced, pruned, stored as JSON and viewed per key. Ledger holds the cells
 * of each day, KeyUsage holds a ledger for each key id, and key_view reads one of those with a
 * pricing. A fixed noon serves as the current time, so the borders of day, week and month are
 * known. Costs are whole numbers in which one token at price 1 costs 1.
 */
#include "usage/ledger.hpp"

#include "helpers.hpp"
#include "usage/key_view.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using usage::Cell;
using usage::Ledger;
using usage_test::ms_at;
using usage_test::rec;

// A Saturday: its week began on Monday 10 March. Noon keeps the time well away from the day's
// borders.
const std::int64_t kNoon = ms_at(2025, 3, 15);

// Provider "p" prices "priced" at 1 / 4 / 0.5 / 2 and knows nothing else.
usage::Pricing test_pricing() {
  return usage_test::one_price("p", "priced", model::Price{1, 4, 0.5, 2});
}

TEST(Ledger, StatusDecidesErrorsAndFirstByteTime) {
  struct Case {
    std::uint16_t status;
    bool error;
  };
  // Status 0 and statuses from 400 up count as errors, and the rest, even 1, as success.
  for (Case c : {Case{0, true}, Case{1, false}, Case{200, false}, Case{399, false}, Case{400, true},
                 Case{502, true}}) {
    Ledger one;
    auto r = rec(kNoon, "p", "m", c.status);
    r.ttfb_ms = 70;
    r.input = 10;
    r.output = 5;
    r.cached = 3;
    r.cache_write = 2;
    r.charged = 15;
    r.reasoning = 4;
    r.latency_ms = 999;
    one.add(r);
    const Cell cell = one.day("2025-03-15");
    // The values are requests, errors, input, output, cached, cache_write, charged and ttfb_ms. An
    // error still adds its tokens but not its first-byte time. Reasoning and latency were set
    // above to show that they do not enter the cell.
    EXPECT_EQ(cell, (Cell{1, c.error ? 1u : 0u, 10, 5, 3, 2, 15, c.error ? 0u : 70u})) << c.status;
  }
}

TEST(Ledger, CellsByDayProviderAndUpstreamModel) {
  Ledger l;
  l.add(rec(kNoon, "p", "m"));
  l.add(rec(kNoon + 1000, "p", "m"));
  l.add(rec(kNoon, "p", "other"));
  l.add(rec(kNoon, "q", "m"));
  // One millisecond past local midnight is enough to start a new day.
  l.add(rec(ms_at(2025, 3, 16, 0) + 1, "p", "m"));
  ASSERT_EQ(l.days.size(), 2u);
  const auto& day = l.days.at("2025-03-15");
  ASSERT_EQ(day.size(), 3u);
  // A cell's key is the provider id, the byte 1 and the upstream model.
  EXPECT_EQ(day.at(std::string("p\x01m")).requests, 2u);
  EXPECT_EQ(day.at(std::string("p\x01other")).requests, 1u);
  EXPECT_EQ(day.at(std::string("q\x01m")).requests, 1u);
  EXPECT_EQ(l.days.at("2025-03-16").size(), 1u);
  // A day without requests reads as an empty cell. The sum since a day includes that day: 4
  // requests on the 15th and 1 on the 16th make 5.
  EXPECT_EQ(l.day("2025-03-14"), Cell{});
  EXPECT_EQ(l.since("2025-03-15").requests, 5u);
  EXPECT_EQ(l.since("2025-03-16").requests, 1u);
}

TEST(Ledger, CountersSaturateInsteadOfWrapping) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  Ledger l;
  auto r = rec(kNoon, "p", "m");
  // A single record still fits, but the second would carry the sum past the 64-bit limit, where it
  // must stop at the maximum.
  r.input = max - 1;
  r.charged = max;
  r.ttfb_ms = max;
  l.add(r);
  l.add(r);
  const Cell c = l.day("2025-03-15");
  EXPECT_EQ(c.input, max);
  EXPECT_EQ(c.charged, max);
  EXPECT_EQ(c.ttfb_ms, max);
  EXPECT_EQ(c.requests, 2u);

  // Merging two cells has to stop at the maximum as well, not just adding a record.
  Cell sum{max, 0, 0, 0, 0, 0, 0, 0};
  sum.add(Cell{5, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(sum.requests, max);
}

TEST(KeyUsage, RecordsUnderTheKeyIdOnly) {
  usage::KeyUsage k;
  auto r = rec(kNoon, "p", "m");
  k.add(r);
  EXPECT_TRUE(k.ledgers.empty());
  r.key_id = "key1";
  k.add(r);
  k.add(r);
  ASSERT_EQ(k.ledgers.size(), 1u);
  EXPECT_EQ(k.ledgers.at("key1").day("2025-03-15").requests, 2u);
}

TEST(CellCost, Cases) {
  const model::Price p{1, 4, 0.5, 2};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Cell cell;
    model::Price price;
    std::uint64_t want;
  };
  // The first case adds 80 × 0.5 for reads, 20 × 2 for writes and 10 × 4 for output, which is 120.
  // Negative, infinite and NaN prices give a cost of 0, while a cost too large for 64 bits becomes
  // the maximum.
  const Case cases[] = {
      // Cache reads clamped to input, cache writes to what remains: 80 reads, 20 writes, 0 plain.
      {Cell{1, 0, 100, 10, 80, 50, 0, 0}, p, 120},
      {Cell{1, 0, 100, 10, 200, 50, 0, 0}, p, 90},  // 100 reads × 0.5 + 10 × 4
      {Cell{1, 0, 100, 0, 0, 0, 0, 0}, p, 100},
      {Cell{1, 0, 3, 0, 0, 0, 0, 0}, model::Price{0.5, 0, 0, 0}, 2},  // 1.5 rounds away from zero
      {Cell{1, 0, 100, 10, 0, 0, 0, 0}, model::Price{0, 0, 0, 0}, 0},
      {Cell{1, 0, 100, 10, 0, 0, 0, 0}, model::Price{-1, 0, 0, 0}, 0},
      {Cell{1, 0, 100, 10, 0, 0, 0, 0}, model::Price{inf, 0, 0, 0}, 0},
      {Cell{1, 0, 100, 10, 0, 0, 0, 0}, model::Price{std::nan(""), 0, 0, 0}, 0},
      {Cell{1, 0, 0, 1000, 0, 0, 0, 0}, model::Price{0, 1e300, 0, 0},
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(usage::cell_cost(c.cell, c.price), c.want)
        << c.cell.input << " " << c.cell.cached << " " << c.price.input;
}

TEST(Ledger, SpentPricesCellsAndCountsUnpricedSuccesses) {
  const auto pricing = test_pricing();
  Ledger l;
  // 3 requests (1 error) on a priced model, 2 successes on an unknown model.
  for (std::uint16_t status : {200, 200, 500}) {
    auto r = rec(kNoon, "p", "priced", status);
    r.input = 100;
    r.cached = 80;
    r.cache_write = 50;
    r.output = 10;
    l.add(r);
  }
  l.add(rec(kNoon, "p", "no-such-model"));
  l.add(rec(kNoon, "p", "no-such-model"));
  auto t = l.spent(model::Period::day, std::nullopt, pricing, kNoon);
  EXPECT_EQ(t.cell.requests, 5u);
  EXPECT_EQ(t.cell.errors, 1u);
  // Of the 300 input tokens 240 are reads, which leaves room for 60 of the 150 writes: 240 × 0.5 +
  // 60 × 2 + 30 × 4 = 360. The failed request is priced like the others.
  EXPECT_EQ(t.cost, 360u);  // the summed cell: input 300, cached 240, cache_write 150, output 30
  EXPECT_EQ(t.unpriced, 2u);

  // More errors than requests never gives a negative count.
  Ledger odd;
  // Unpriced successes are requests minus errors, and 3 minus 5 would wrap to a huge unsigned
  // number without a floor at 0.
  odd.days["2025-03-15"][usage::cell_key("p", "no-such-model")] = Cell{3, 5, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(odd.spent(model::Period::day, std::nullopt, pricing, kNoon).unpriced, 0u);
}

TEST(Ledger, SpentPeriodsAndProviderFilter) {
  const auto pricing = test_pricing();
  Ledger l;
  l.add(rec(ms_at(2025, 2, 28), "abc", "m"));  // last month
  l.add(rec(ms_at(2025, 3, 9), "abc", "m"));   // Sunday before this week
  l.add(rec(ms_at(2025, 3, 10), "abc", "m"));  // Monday of this week
  l.add(rec(kNoon, "abc", "m"));               // today, Saturday 2025-03-15
  l.add(rec(ms_at(2026, 1, 1), "abc", "m"));   // a future day
  l.days["2025-03-15"]["no-separator"] = Cell{1, 0, 0, 0, 0, 0, 0, 0};
  auto count = [&](model::Period p, std::optional<std::string_view> prov) {
    return l.spent(p, prov, pricing, kNoon).cell.requests;
  };
  // Periods have a start but no end, so the day in 2026 counts in all four. Month drops the
  // February record, week also drops Sunday the 9th, and day keeps today's record, the cell
  // without separator and the future one.
  EXPECT_EQ(count(model::Period::total, std::nullopt), 6u);
  EXPECT_EQ(count(model::Period::month, std::nullopt), 5u);
  EXPECT_EQ(count(model::Period::week, std::nullopt), 4u);
  EXPECT_EQ(count(model::Period::day, std::nullopt), 3u);
  EXPECT_EQ(count(model::Period::total, "abc"), 5u);
  // The provider filter must match exactly, including case. A key without separator is matched as
  // a whole, and an empty filter finds nothing here instead of everything.
  EXPECT_EQ(count(model::Period::total, "ABC"), 0u);
  EXPECT_EQ(count(model::Period::total, "no-separator"), 1u);
  EXPECT_EQ(count(model::Period::total, ""), 0u);

  EXPECT_EQ(l.this_month(kNoon).requests, 5u);
}

TEST(Ledger, PruneKeepsTodayAndFourHundredDaysBefore) {
  Ledger l;
  // 400 days before 15 March 2025 is 9 February 2024, counting that year's leap day, so the 8th
  // goes and the 9th stays.
  l.add(rec(ms_at(2024, 2, 8), "p", "m"));
  l.add(rec(ms_at(2024, 2, 9), "p", "m"));
  l.add(rec(kNoon, "p", "m"));
  l.prune(kNoon);
  ASSERT_EQ(l.days.size(), 2u);
  EXPECT_EQ(l.days.begin()->first, "2024-02-09");

  usage::KeyUsage k;
  auto old = rec(ms_at(2024, 2, 8), "p", "m");
  old.key_id = "old";
  k.add(old);
  auto fresh = rec(kNoon, "p", "m");
  fresh.key_id = "fresh";
  k.add(fresh);
  k.prune(kNoon);
  // A key whose ledger has no days left is removed, not kept as an empty entry.
  ASSERT_EQ(k.ledgers.size(), 1u);
  EXPECT_TRUE(k.ledgers.contains("fresh"));
}

TEST(Ledger, StoredForm) {
  EXPECT_EQ(Ledger{}.to_pretty(), "{\n  \"days\": {}\n}");
  auto empty = Ledger::from_text("{\n  \"days\": {}\n}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->days.empty());
  EXPECT_EQ(usage::KeyUsage{}.to_pretty(), "{\n  \"ledgers\": {}\n}");

  Ledger l;
  auto r = rec(kNoon, "p", "m");
  r.input = 7;
  l.add(r);
  const std::string text = l.to_pretty();
  // Fixes the stored text to the byte: indentation, order of the counters and the separator
  // written as an escape.
  EXPECT_EQ(text,
            "{\n"
            "  \"days\": {\n"
            "    \"2025-03-15\": {\n"
            "      \"p\\u0001m\": {\n"
            "        \"requests\": 1,\n"
            "        \"errors\": 0,\n"
            "        \"input\": 7,\n"
            "        \"output\": 0,\n"
            "        \"cached\": 0,\n"
            "        \"cache_write\": 0,\n"
            "        \"charged\": 0,\n"
            "        \"ttfb_ms\": 0\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  auto back = Ledger::from_text(text);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, l);

  usage::KeyUsage k;
  r.key_id = "k1";
  k.add(r);
  auto kback = usage::KeyUsage::from_text(k.to_pretty());
  ASSERT_TRUE(kback.ok()) << kback.message();
  EXPECT_EQ(*kback, k);

  // Missing keys default; a repeated day keeps the last; a repeated record key is refused.
  auto partial = Ledger::from_text(R"({"days": {"2025-01-01": {"a\u0001b": {"requests": 2}},
                                                "2025-01-01": {"a\u0001b": {"errors": 1}}}})");
  ASSERT_TRUE(partial.ok()) << partial.message();
  // The literal is split because b is a hex digit and would otherwise become part of the \x01
  // escape. The second copy of the day replaces the first instead of merging with it, so requests
  // is 0, not 2.
  EXPECT_EQ(partial->days.at("2025-01-01").at(std::string("a\x01") + "b"),
            (Cell{0, 1, 0, 0, 0, 0, 0, 0}));
  // Repeats are refused for the top-level key and for a counter inside a cell. A negative counter
  // and an empty text fail too.
  EXPECT_FALSE(Ledger::from_text(R"({"days": {}, "days": {}})").ok());
  EXPECT_FALSE(Ledger::from_text(R"({"days": {"d": {"c": {"input": 1, "input": 2}}}})").ok());
  EXPECT_FALSE(Ledger::from_text(R"({"days": {"d": {"c": {"input": -1}}}})").ok());
  EXPECT_FALSE(Ledger::from_text("").ok());
}

TEST(KeyView, PeriodAndResetTime) {
  const auto pricing = test_pricing();
  usage::KeyUsage k;
  auto r = rec(kNoon, "p", "priced");
  r.key_id = "k1";
  r.output = 1000;
  k.add(r);
  auto old = rec(ms_at(2025, 3, 1), "p", "priced");
  old.key_id = "k1";
  k.add(old);

  model::ClientKey no_limit;
  no_limit.id = "k1";
  // Both amounts are 0, so there is no limit and its period is ignored: the view covers the month.
  // That takes in the record of 1 March, and 1000 output tokens at 4 cost 4000.
  no_limit.limit = {model::Period::day, 0, 0.0};
  auto v = usage::key_view(no_limit, k, pricing, kNoon);
  EXPECT_EQ(v.period, model::Period::month);
  EXPECT_EQ(v.spent.cell.requests, 2u);
  EXPECT_EQ(v.spent.cost, 4000u);
  ASSERT_TRUE(v.reset_secs.has_value());
  // The reset is the start of the next period in local time, here midnight on 1 April.
  EXPECT_EQ(*v.reset_secs, static_cast<std::uint64_t>((ms_at(2025, 4, 1, 0) - kNoon) / 1000));
  EXPECT_EQ(v.key, no_limit);

  model::ClientKey daily = no_limit;
  // One amount above 0 is enough to make the limit's own period count, which leaves just today's
  // request.
  daily.limit = {model::Period::day, 100, 0.0};
  v = usage::key_view(daily, k, pricing, kNoon);
  EXPECT_EQ(v.period, model::Period::day);
  EXPECT_EQ(v.spent.cell.requests, 1u);
  EXPECT_EQ(*v.reset_secs, static_cast<std::uint64_t>((ms_at(2025, 3, 16, 0) - kNoon) / 1000));

  model::ClientKey total = no_limit;
  // Here the other amount sets the limit. A total never starts over, so there is no reset time.
  total.limit = {model::Period::total, 0, 1.5};
  v = usage::key_view(total, k, pricing, kNoon);
  EXPECT_EQ(v.period, model::Period::total);
  EXPECT_FALSE(v.reset_secs.has_value());

  // An amount that is NaN, infinite or negative does not count as a limit, so the view falls back
  // to the month.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -1.0})
    EXPECT_EQ(usage::view_period({model::Period::week, 0, bad}), model::Period::month);

  // A key that has made no requests still gets a view, with zero totals and at its own place in
  // the list.
  model::ClientKey unknown;
  unknown.id = "nobody";
  auto views = usage::key_views({no_limit, unknown}, k, pricing, kNoon);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].spent, usage::Totals{});
}

}  // namespace
