// The provider form's reading and checks, the providers tab's lines and the import page's texts,
// without widgets.

#include "forms/provider_text.hpp"
#include "labels/labels.hpp"
#include "pages/import.hpp"
#include "pages/providers.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace fp = zirozuru::forms::provider;
namespace pp = zirozuru::pages::providers;
namespace labels = zirozuru::labels;

// validate refuses a blank name, so a test that means to get past that check starts from these
// values and changes only the fields it is about.
fp::Values named(std::string name = "P") {
  fp::Values v;
  v.name = std::move(name);
  return v;
}

TEST(ProviderText, ModelLinesReadWithRatesRepeatsAndKnownPrices) {
  // The model already known to the caller. A line that names it takes over its price and context,
  // which the text itself has no place for.
  model::ModelCfg priced;
  priced.id = "gpt-4o";
  priced.price = model::Price{1, 2, 0, 0};
  priced.context = 128000;

  // Of the four lines, the blank one is skipped and "GPT-4O" is dropped as a repeat of the first,
  // since names compare without regard to case. The first spelling and its rate 2 stay. An "x" in
  // front of a rate is accepted, so "claude x1.5" reads as 1.5, and two models remain.
  auto got = fp::parse_models("gpt-4o 2\n\nGPT-4O\nclaude x1.5\n", {priced});
  ASSERT_TRUE(got) << got.message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, "gpt-4o");
  EXPECT_EQ((*got)[0].rate, 2);
  EXPECT_EQ((*got)[0].price, priced.price);
  EXPECT_EQ((*got)[0].context, 128000u);
  EXPECT_EQ((*got)[1].id, "claude");
  EXPECT_EQ((*got)[1].rate, 1.5);
  EXPECT_FALSE((*got)[1].price);

  // Changing only the letter case keeps the price; the name is taken as typed.
  auto upper = fp::parse_models("GPT-4o", {priced});
  ASSERT_TRUE(upper);
  EXPECT_EQ((*upper)[0].id, "GPT-4o");
  EXPECT_EQ((*upper)[0].price, priced.price);

  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  for (const Case& c : {
           Case{"a\nb\nc abc",
                "第 3 行的倍率「abc」不是数字(模型名后面可以写一个 0 或更大的数,如 gpt-4o 2)"},
           Case{"a -1",
                "第 1 行的倍率「-1」不是数字(模型名后面可以写一个 0 或更大的数,如 gpt-4o 2)"},
           Case{"a\na x",
                "第 2 行的倍率「x」不是数字(模型名后面可以写一个 0 或更大的数,如 gpt-4o 2)"},
           Case{"a inf",
                "第 1 行的倍率「inf」不是数字(模型名后面可以写一个 0 或更大的数,如 gpt-4o 2)"},
           Case{"a 0", ""},
           Case{"a \u00d72 extra words", ""},
           Case{"a\r\nb 3\r\n", ""},
           Case{"", ""},
       }) {
    auto r = fp::parse_models(c.text, {});
    // A text that reads gives an empty string here, so one comparison covers both the accepted and
    // the refused cases.
    EXPECT_EQ(r ? std::string() : r.message(), c.error) << c.text;
  }
  auto crlf = fp::parse_models("a\r\nb 3\r\n", {});
  ASSERT_EQ(crlf->size(), 2u);
  // The carriage return of a Windows line end must not stick to the rate: "b 3\r" has to read as
  // 3, not be refused as a word.
  EXPECT_EQ((*crlf)[1].rate, 3);
}

TEST(ProviderText, ModelLinesAndNumbersWriteBackShortest) {
  std::vector<model::ModelCfg> models(3);
  models[0].id = "a";
  models[1].id = "b";
  models[1].rate = 0.5;
  models[2].id = "c";
  // The next double above 1. It is written as a bare "c", so a rate this close to 1 counts as the
  // default and is left out, unlike 0.5 on the line before.
  models[2].rate = 1.0 + std::numeric_limits<double>::epsilon();
  EXPECT_EQ(fp::model_lines(models), "a\nb 0.5\nc");
  EXPECT_EQ(fp::model_lines({}), "");
  // Numbers come out in plain decimals without an exponent or idle zeros: 1e-7 gives "0.0000001"
  // and 20.0 gives "20". The user edits this text, and it is read back later.
  for (auto [v, text] : {std::pair{20.0, "20"}, {0.5, "0.5"}, {1e-7, "0.0000001"}, {2.25, "2.25"}})
    EXPECT_EQ(fp::shortest(v), text);
}

TEST(ProviderText, HeaderLinesReadAndWriteBack) {
  // A line splits at its first colon and both halves are trimmed, so "X-B: a: b" keeps the value
  // "a: b". Blank lines are skipped, and the later X-A replaces the earlier one, leaving "2".
  auto h = fp::parse_headers(" X-A : 1 \r\n\nX-B: a: b\nX-A: 2");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (std::map<std::string, std::string>{{"X-A", "2"}, {"X-B", "a: b"}}));
  EXPECT_EQ(fp::header_lines(*h), "X-A: 2\nX-B: a: b");
  // The message quotes the line without its outer spaces.
  EXPECT_EQ(fp::parse_headers("  Authorization Bearer x ").message(),
            "请求头「Authorization Bearer x」缺少冒号(写成 名称: 值)");
  // This line has a colon, so it passes the check above and fails on the empty name before it.
  EXPECT_EQ(fp::parse_headers(":x").message(), "请求头「:x」的名称是空的");
}

TEST(ProviderText, ChecksRunInOrder) {
  struct Case {
    fp::Values v;
    const char* error;
  };
  // Starts from values without a name. A case that changes only the models and still reports the
  // rate error therefore shows that the model lines, too, are read before the name is checked.
  const auto with = [](auto change) {
    fp::Values v;
    change(v);
    return v;
  };
  for (const Case& c : {
           // Headers come before the name, the name before ratio and budget.
           Case{with([](fp::Values& v) { v.headers = "Authorization Bearer x"; }),
                "请求头「Authorization Bearer x」缺少冒号(写成 名称: 值)"},
           Case{with([](fp::Values& v) { v.headers = ":x"; }), "请求头「:x」的名称是空的"},
           Case{with([](fp::Values& v) { v.models = "a\nb\nabc abc"; }),
                "第 3 行的倍率「abc」不是数字(模型名后面可以写一个 0 或更大的数,如 gpt-4o 2)"},
           Case{with([](fp::Values& v) { v.ratio = "x"; }), "给服务商起个名字"},
           Case{with([](fp::Values& v) { v.name = "  "; }), "给服务商起个名字"},
           Case{with([](fp::Values& v) {
                  v.name = "P";
                  v.ratio = "-1";
                }),
                "价格倍率写不对:写一个不小于 0 的数,如 0.5"},
           Case{with([](fp::Values& v) {
                  v.name = "P";
                  // A comma is no decimal point here: "0,5" is refused, while "1,000" reads as
                  // 1000 in ReadsEveryFieldOverTheStoredRecord.
                  v.ratio = "0,5";
                }),
                "价格倍率写不对:写一个不小于 0 的数,如 0.5"},
           Case{with([](fp::Values& v) {
                  v.name = "P";
                  v.ratio = "x";
                  // Both numbers are wrong and the ratio is the one reported, so it is checked
                  // before the budget.
                  v.budget = "abc";
                }),
                "价格倍率写不对:写一个不小于 0 的数,如 0.5"},
           Case{with([](fp::Values& v) {
                  v.name = "P";
                  v.budget = "abc";
                }),
                "预算写不对:写一个美元数,如 20"},
       }) {
    auto r = fp::validate(c.v, std::nullopt);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.message(), c.error);
  }
}

TEST(ProviderText, ReadsEveryFieldOverTheStoredRecord) {
  model::Provider stored;
  // The id and max_output are not among the values filled in below, so the result can have them
  // only from this record. Without that carry-over, saving an edit would lose them.
  stored.id = "p1";
  stored.models.resize(1);
  stored.models[0].id = "m";
  stored.models[0].max_output = 4096;

  fp::Values v = named("  我的  ");
  v.base = " https://x/v1 ";
  v.keys = " k1 \n\n k2";
  v.headers = "X-A: 1";
  v.proxy = " socks5://127.0.0.1:1 ";
  v.note = " n ";
  // Matches the stored "m" despite the capital: the result takes the name as typed, "M", and keeps
  // the stored max_output of 4096.
  v.models = "M 2";
  v.ratio = "1,000";
  // The dollar sign and the spaces around the amount are dropped, which leaves 20.
  v.budget = " $20 ";
  v.body_set = " {\"a\":1} ";
  v.body_drop = "top_p\n\n x.y ";
  v.kind = "Anthropic";
  // The period and think selects hold numbers as text, and a leading plus is accepted: "+1" is the
  // week. The kind above is held by its name instead.
  v.period = "+1";
  v.think = "2";
  v.enabled = false;
  v.balance_on = true;
  v.balance_url = " u ";
  v.balance_path = " data.x ";
  v.balance_unit = " ¥ ";
  auto r = fp::validate(v, stored);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->id, "p1");
  EXPECT_EQ(r->name, "我的");
  EXPECT_EQ(r->base_url, "https://x/v1");
  EXPECT_EQ(r->api_keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(r->headers.at("X-A"), "1");
  EXPECT_EQ(r->proxy, "socks5://127.0.0.1:1");
  EXPECT_EQ(r->note, "n");
  ASSERT_EQ(r->models.size(), 1u);
  EXPECT_EQ(r->models[0].id, "M");
  EXPECT_EQ(r->models[0].max_output, 4096u);
  EXPECT_EQ(r->price_ratio, 1000);
  EXPECT_EQ(r->budget.limit, 20);
  EXPECT_EQ(r->budget.period, model::Period::week);
  EXPECT_EQ(r->body_set, "{\"a\":1}");
  EXPECT_EQ(r->body_drop, (std::vector<std::string>{"top_p", "x.y"}));
  EXPECT_EQ(r->kind, model::Kind::anthropic);
  EXPECT_EQ(r->think, model::Think::strip);
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->balance, (model::BalanceCfg{true, "u", "data.x", "¥"}));

  // Empty ratio and budget: the defaults.
  auto d = fp::validate(named(), std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, "");
  EXPECT_EQ(d->price_ratio, 1);
  EXPECT_EQ(d->budget.limit, 0);
  EXPECT_EQ(d->kind, model::Kind::openai_chat);
  EXPECT_EQ(d->budget.period, model::Period::month);
}

TEST(ProviderText, SelectsReadBackToDefaults) {
  struct Case {
    std::optional<std::string> value;
    model::Kind kind;
    model::Period period;
    model::Think think;
  };
  for (const Case& c : {
           Case{"Anthropic", model::Kind::anthropic, model::Period::month, model::Think::keep},
           Case{"x", model::Kind::openai_chat, model::Period::month, model::Think::keep},
           Case{std::nullopt, model::Kind::openai_chat, model::Period::month, model::Think::keep},
           Case{"7", model::Kind::openai_chat, model::Period::month, model::Think::keep},
           Case{"+1", model::Kind::openai_chat, model::Period::week, model::Think::split},
           Case{"3", model::Kind::openai_chat, model::Period::total, model::Think::keep},
       }) {
    fp::Values v = named();
    // One value goes into all three selects, so a case shows that they fall back separately. "3"
    // is a period (total) but no think choice, which gives keep. "Anthropic" is a kind but no
    // number, so period and think take their defaults. "7" is out of range for both.
    v.kind = v.period = v.think = c.value;
    auto r = fp::validate(v, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, c.kind) << c.value.value_or("(none)");
    EXPECT_EQ(r->budget.period, c.period) << c.value.value_or("(none)");
    EXPECT_EQ(r->think, c.think) << c.value.value_or("(none)");
  }
}

TEST(ProviderText, FieldsOfAStoredProviderAndTheSnapshot) {
  model::Provider p;
  p.name = "A";
  p.kind = model::Kind::anthropic;
  p.api_keys = {"k1", "k2"};
  // Given out of order on purpose: the header text comes out sorted by name, A before B.
  p.headers = {{"B", "2"}, {"A", "1"}};
  p.price_ratio = 0.5;
  p.budget.limit = 20;
  auto v = fp::values_of(p);
  EXPECT_EQ(v.keys, "k1\nk2");
  EXPECT_EQ(v.headers, "A: 1\nB: 2");
  EXPECT_EQ(v.ratio, "0.5");
  EXPECT_EQ(v.budget, "20");
  EXPECT_EQ(v.kind, "Anthropic");
  EXPECT_EQ(v.period, "2");
  EXPECT_EQ(v.think, "0");
  EXPECT_TRUE(fp::advanced_in_use(p));
  // Read back unchanged, the record is the same.
  auto back = fp::validate(v, p);
  ASSERT_TRUE(back);
  // Compares the whole record, so a field that values_of writes in a form validate reads
  // differently fails here, even without a line of its own above.
  EXPECT_EQ(*back, p);

  const auto fresh = fp::values_of(model::Provider{});
  // The default ratio and limit show as empty fields, not as "1" and "0". validate turns the empty
  // texts back into those defaults.
  EXPECT_EQ(fresh.ratio, "");
  EXPECT_EQ(fresh.budget, "");
  EXPECT_FALSE(fp::advanced_in_use(model::Provider{}));
  const std::string snap = fp::snapshot(fresh);
  // The count is exact: a value added to the snapshot with its own separator means changing this
  // number as well.
  EXPECT_EQ(std::count(snap.begin(), snap.end(), '\x1f'), 18);
  fp::Values off = fresh;
  off.enabled = false;
  EXPECT_NE(fp::snapshot(off), snap);
  // Undoing an edit must give the same snapshot again, since it depends on the current values and
  // not on whether something was touched.
  off.enabled = true;
  EXPECT_EQ(fp::snapshot(off), snap);
  off.name = " ";
  EXPECT_NE(fp::snapshot(off), snap) << "texts go in untrimmed";
}

TEST(ProviderText, FingerprintFollowsKindAddressAndKeys) {
  model::Provider p;
  p.base_url = "https://x";
  p.api_keys = {"a", "b"};
  // The kind, the address and the keys joined by commas, with bars between the three. The name and
  // note changed below leave it as it is.
  EXPECT_EQ(fp::fingerprint(p), "openai_chat|https://x|a,b");
  model::Provider q = p;
  q.name = "other";
  q.note = "n";
  EXPECT_EQ(fp::fingerprint(q), fp::fingerprint(p));
  // The plus turns each lambda into a plain function pointer. Without it the three would have
  // different types and could not share one list.
  for (auto change : {+[](model::Provider& x) { x.kind = model::Kind::gemini; },
                      +[](model::Provider& x) { x.base_url += "/v1"; },
                      +[](model::Provider& x) { x.api_keys[1] = "c"; }}) {
    // A fresh copy for each change, so that one difference alone has to alter the fingerprint.
    model::Provider r = p;
    change(r);
    EXPECT_NE(fp::fingerprint(r), fp::fingerprint(p));
  }
}

TEST(ProviderText, FetchedNamesMergeIntoTheModelText) {
  struct Case {
    const char* text;
    std::vector<std::string> fetched;
    const char* merged;
    std::size_t added;
  };
  // Names compare without regard to case: with "B 2" in the text, the fetched "b" is already
  // there, so only "a" is appended and the user's spelling and rate stay. A line break is put in
  // before the first added name when the text lacks one, and not doubled when it has one.
  for (const Case& c : {
           Case{"", {"a", "b"}, "a\nb", 2},
           Case{"a\nb", {"a", "b"}, "a\nb", 0},
           Case{"B 2\n", {"a", "b"}, "B 2\na", 1},
           // A text with a bad rate stays; only names that start no line are added.
           Case{"a abc\n", {"A", "b"}, "a abc\nb", 1},
           Case{"a abc", {"b", "c"}, "a abc\nb\nc", 2},
       }) {
    auto m = fp::merge_fetched(c.text, {}, c.fetched);
    EXPECT_EQ(m.text, c.merged) << c.text;
    EXPECT_EQ(m.added, c.added) << c.text;
  }
}

TEST(ProviderText, TestResultsReadAsNotices) {
  using engine::config::KeyCheck;
  using engine::config::TestResult;
  struct Case {
    TestResult r;
    zirozuru_ui::kit::Tone tone;
    const char* text;
  };
  const KeyCheck good{"Key 1", "连接正常", 5, true};
  const KeyCheck bad{"Key 2 · …abcd", "HTTP 401:no", 7, false};
  // A success carries its time, in milliseconds up to 999 and in seconds from 1000. A failure with
  // some good keys is a warning, and one with none is a danger. With no key checks at all, the
  // message gets the prefix "连接失败:". The failures show no time.
  for (const Case& c : {
           Case{TestResult{"连接正常", {}, 999, true}, fp::Tone::success, "连接正常(999 ms)"},
           Case{TestResult{"连接正常", {}, 1000, true}, fp::Tone::success, "连接正常(1.0 s)"},
           Case{TestResult{"2 个 Key 里有 1 个不能用", {good, bad}, 5, false}, fp::Tone::warning,
                "2 个 Key 里有 1 个不能用"},
           Case{TestResult{"所有 Key 都不能用", {bad, bad}, 0, false}, fp::Tone::danger,
                "所有 Key 都不能用"},
           Case{TestResult{"连不上", {}, 0, false}, fp::Tone::danger, "连接失败:连不上"},
       }) {
    const auto n = fp::test_notice(c.r);
    EXPECT_EQ(n.tone, c.tone) << c.text;
    EXPECT_EQ(n.text, c.text);
  }
  EXPECT_EQ(fp::verdict_line(bad), "Key 2 · …abcd · 7 ms · HTTP 401:no");
  EXPECT_EQ(fp::verdict_line(KeyCheck{"Key 1", "ok", 1500, true}), "Key 1 · 1.5 s · ok");
}

TEST(ProviderText, PresetsAreOfficialAddresses) {
  // The checks below address presets by position, so inserting or moving one means adjusting the
  // indexes here too.
  ASSERT_EQ(fp::PRESETS.size(), 26u);
  EXPECT_EQ(fp::PRESETS[1].base, fp::PRESETS[0].base);
  EXPECT_EQ(fp::PRESETS[2].kind, model::Kind::anthropic);
  EXPECT_EQ(fp::PRESETS[25].name, "自定义");
  EXPECT_EQ(fp::PRESETS[25].base, "");
  // The first 23 are reached over https. The next two are servers on this machine, over plain
  // http, and the last has no address.
  for (std::size_t i = 0; i < 23; ++i)
    EXPECT_TRUE(fp::PRESETS[i].base.starts_with("https://")) << i;
  EXPECT_EQ(fp::PRESETS[23].base, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(fp::PRESETS[24].base, "http://127.0.0.1:1234/v1");
  const std::pair<std::size_t, std::size_t> same_host[] = {{5, 4}, {7, 6}, {9, 8}};
  for (auto [a, b] : same_host) {
    const auto host = [](std::string_view u) { return u.substr(0, u.find('/', 8)); };
    EXPECT_EQ(host(fp::PRESETS[a].base), host(fp::PRESETS[b].base));
  }
}

TEST(ProvidersText, BudgetBalanceCoolingAndTargets) {
  // Spending is counted in millionths of a dollar and the limit in dollars: 25'000'000 against 20
  // reads as $25.00 of $20.00.
  EXPECT_EQ(pp::budget_text(model::Period::month, 25'000'000, 20),
            "每月预算:$25.00 / $20.00(估算)");
  // 25 of 20 would be 1.25, but the bar stops at full.
  EXPECT_EQ(pp::budget_fill(25'000'000, 20), 1.0);
  EXPECT_EQ(pp::budget_fill(5'000'000, 20), 0.25);
  // Reaching the limit exactly already uses it up, and one millionth less does not.
  EXPECT_TRUE(pp::budget_used_up(20'000'000, 20));
  EXPECT_FALSE(pp::budget_used_up(19'999'999, 20));
  // A limit of 0 means no budget, so no spending uses it up.
  EXPECT_FALSE(pp::budget_used_up(5, 0));
  // A limit beyond every range saturates instead of wrapping.
  EXPECT_EQ(pp::budget_text(model::Period::day, 0, 1e300).find("每天预算:$0 / $"), 0u);
  // A limit that is not a number gives an empty bar, where a plain division would hand the same
  // non-number on.
  EXPECT_EQ(pp::budget_fill(1, std::numeric_limits<double>::quiet_NaN()), 0.0);

  const std::int64_t now = 1'700'000'000;
  // With both a balance and an error present, the balance is shown. The error appears when the
  // balance is empty, and with both empty the line reads the same as with no entry at all.
  EXPECT_EQ(pp::balance_line(engine::extras::BalanceEntry{"$5.00", "x", now - 10}, now),
            "余额 $5.00 · 刚刚");
  EXPECT_EQ(pp::balance_line(engine::extras::BalanceEntry{"", "HTTP 500", now}, now),
            "余额查询失败:HTTP 500");
  EXPECT_EQ(pp::balance_line(engine::extras::BalanceEntry{}, now), "余额:还没查到");
  EXPECT_EQ(pp::balance_line(std::nullopt, now), "余额:还没查到");

  const std::vector<gateway::route::KeyHealth> health{{"a", 0, "x", 1, 1000},
                                                      {"b", 1, "y", 3, 5000}};
  // Key "a" has 1000 as its last number and is asked about at 1000, so it no longer cools, while
  // "b" with 5000 still does. A key without a health record, such as "c", does not count as
  // cooling.
  EXPECT_FALSE(pp::cooling("a", health, 1000));
  EXPECT_TRUE(pp::cooling("b", health, 1000));
  EXPECT_FALSE(pp::cooling("c", health, 0));

  std::vector<model::Provider> providers(1);
  providers[0].id = "p";
  providers[0].name = "甲";
  // A provider id that is not in the list gets a fixed text instead of a name, and an empty model
  // reads "原模型名". The weight 3 is given in all three calls but shows only under the weighted
  // strategy.
  EXPECT_EQ(pp::target_line({"gone", "", 3}, providers, model::Strategy::priority),
            "→ (已删除的服务商) · 原模型名");
  EXPECT_EQ(pp::target_line({"p", " m ", 3}, providers, model::Strategy::weighted),
            "→ 甲 · m · 权重 3");
  EXPECT_EQ(pp::target_line({"p", "m", 3}, providers, model::Strategy::least_used), "→ 甲 · m");
  EXPECT_EQ(labels::strategy_short(model::Strategy::least_used), "用得最少优先");
}

TEST(ImportText, AddressesAndModelLists) {
  agents::Candidate c;
  c.kind = model::Kind::anthropic;
  // Without an address of its own, the candidate shows the default address of its kind. Once
  // base_url is set, that one wins.
  EXPECT_EQ(zirozuru::pages::import::shown_base(c), "https://api.anthropic.com");
  c.base_url = "https://relay.example";
  EXPECT_EQ(zirozuru::pages::import::shown_base(c), "https://relay.example");
  // The count covers all six models, but only the first four are listed, with nothing to mark the
  // cut.
  EXPECT_EQ(zirozuru::pages::import::models_hint({"a", "b", "c", "d", "e", "f"}),
            "6 个模型:a、b、c、d");
  EXPECT_EQ(zirozuru::pages::import::models_hint({"a"}), "1 个模型:a");
  EXPECT_EQ(zirozuru::pages::import::models_hint({}), "没有写模型,添加后可以从上游获取");
}

}  // namespace
