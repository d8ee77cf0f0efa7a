// The route form's and the privacy page's readers, without widgets.

#include "forms/route_text.hpp"
#include "pages/privacy_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zirozuru {
namespace {

using forms::route::Input;
using forms::route::RowInput;

TEST(RouteRead, StrategyAndCounts) {
  EXPECT_EQ(forms::route::read_strategy(std::string("2")), model::Strategy::weighted);
  EXPECT_EQ(forms::route::read_strategy(std::string("4")), model::Strategy::least_used);
  // An index outside the range, an empty text, letters and a minus sign, like the missing value
  // below, fall back to priority and report no error.
  for (const char* bad : {"5", "", "x", "-1"})
    EXPECT_EQ(forms::route::read_strategy(std::string(bad)), model::Strategy::priority) << bad;
  EXPECT_EQ(forms::route::read_strategy(std::nullopt), model::Strategy::priority);

  const struct {
    const char* text;
    // Empty where read_count must refuse the text. One leading plus is accepted, but not a sign
    // alone, a minus, an inner space or a decimal point. 4294967295 is the largest 32-bit value,
    // and one more is refused, not wrapped round to 0.
    std::optional<std::uint32_t> n;
  } cases[] = {
      {"30", 30},         {"+30", 30},
      {"0", 0},           {"4294967295", std::numeric_limits<std::uint32_t>::max()},
      {"-1", {}},         {"3 0", {}},
      {"1.5", {}},        {"", {}},
      {"+", {}},          {"++1", {}},
      {"4294967296", {}}, {"ab", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(forms::route::read_count(c.text), c.n) << c.text;
}

// A readable form with two targets, from which each test spoils what it needs. The strategy is the
// index as text, as read_strategy takes it; the first weight stays 3 and only the second varies.
Input two_rows(std::string strategy, std::string second_weight) {
  Input in;
  in.name = "gpt-4o";
  in.strategy = std::move(strategy);
  in.rows = {RowInput{"p1", "", "3"}, RowInput{"p2", "gpt-4o-mini", std::move(second_weight)}};
  return in;
}

TEST(RouteRead, ChecksInOrderAndTheFirstFailureWins) {
  Input no_name = two_rows("0", "1");
  no_name.name = "";
  Input no_rows = two_rows("0", "1");
  no_rows.rows.clear();
  // Two faults at once under weighted: target 1 has no provider and target 2 has the weight "x".
  // The provider message must be the one returned.
  Input no_provider = two_rows("2", "x");
  no_provider.rows[0].provider_id.reset();
  // Uses round robin, because priority does not read the sticky text and the bad value would go
  // unnoticed.
  Input bad_sticky = two_rows("1", "1");
  bad_sticky.sticky = "3 0";

  const struct {
    const char* what;
    Input input;
    const char* message;
  } cases[] = {
      {"name", no_name, "写上请求里的模型名,如 gpt-4o 或 claude-*"},
      {"rows", no_rows, "至少要有一个目标"},
      {"provider before weight", no_provider, "第 1 个目标还没选服务商"},
      {"sticky", bad_sticky, "会话保持写不对:写一个整数的分钟数,如 30"},
      {"weight 0", two_rows("2", "0"), "第 2 个目标的权重要填 1 以上的整数"},
      {"weight empty", two_rows("2", ""), "第 2 个目标的权重要填 1 以上的整数"},
      {"weight letters", two_rows("2", "ab"), "第 2 个目标的权重要填 1 以上的整数"},
  };
  // Messages count targets from 1, so the bad weight in rows[1] is reported as target 2.
  for (const auto& c : cases) {
    auto r = forms::route::read(c.input, {});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.message(), c.message) << c.what;
  }
}

TEST(RouteRead, BuildsTheRouteKeepingOnlyTheBaseId) {
  // The name, sticky minutes and targets differ from the form's, so one carried over from the base
  // would show up below.
  model::Route base;
  base.id = "r1";
  base.name = "old";
  base.sticky_minutes = 9;
  base.targets = {model::RouteTarget{"old", "", 5}};

  // Outside weighted, unreadable weights count 1; outside priority, sticky minutes are read.
  Input in = two_rows("1", "ab");
  in.enabled = false;
  in.sticky = "+30";
  auto r = forms::route::read(in, base);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->id, "r1");
  EXPECT_EQ(r->name, "gpt-4o");
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->strategy, model::Strategy::round_robin);
  EXPECT_EQ(r->sticky_minutes, 30u);
  EXPECT_EQ(r->targets, (std::vector<model::RouteTarget>{{"p1", "", 3}, {"p2", "gpt-4o-mini", 1}}));

  // Priority ignores whatever the hidden sticky field still holds.
  Input prio = two_rows("0", "0");
  prio.sticky = "abc";
  auto p = forms::route::read(prio, {});
  ASSERT_TRUE(p) << p.message();
  EXPECT_EQ(p->id, "");
  EXPECT_EQ(p->sticky_minutes, 0u);
  // The form's weight "0" is refused only under weighted; here it becomes 1.
  EXPECT_EQ(p->targets[1].weight, 1u);
}

TEST(PrivacyRules, LinesReadBackOrTheFirstBadLine) {
  const struct {
    const char* text;
    std::vector<model::MaskRule> rules;
    // Empty means the text reads and rules is compared; null means it fails with a message whose
    // ending is not fixed; other text is the exact error. Blank lines are not counted as rules, so
    // in "a = x\n\nb" the bad line is number 2, though it is the third line of the text.
    const char* message;
  } cases[] = {
      {"a = x\n\nb", {}, "第 2 条规则缺少「=」(写成 名称 = 正则)"},
      {"= x", {}, "第 1 条规则没有名称(写在「=」前面)"},
      {"a = ", {}, "规则「a」写得不对:正则不能是空的"},
      {"a = (", {}, nullptr},  // the compiler's own words follow the name
      {"k = a=b", {{"k", "a=b"}}, ""},
      {"  工号 = EMP-\\d{6}  \n\n  b=c+ ", {{"工号", "EMP-\\d{6}"}, {"b", "c+"}}, ""},
      {"\n \n", {}, ""},
  };
  for (const auto& c : cases) {
    auto r = pages::privacy::read_rules(c.text);
    if (c.message != nullptr && std::string_view(c.message).empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.message();
      EXPECT_EQ(*r, c.rules) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      if (c.message != nullptr)
        EXPECT_EQ(r.message(), c.message);
      else
        EXPECT_TRUE(r.message().starts_with("规则「a」写得不对:")) << r.message();
    }
  }
}

TEST(PrivacyRules, TheStoredRulesReadBackAsTheyWere) {
  const std::vector<model::MaskRule> rules{{"工号", "EMP-\\d{6}"}, {"k", "a=b"}};
  // No line break follows the last rule. The second line has two equals signs and still reads
  // back, because a line is split at its first one: the name is k and the expression a=b.
  EXPECT_EQ(pages::privacy::rule_lines(rules), "工号 = EMP-\\d{6}\nk = a=b");
  auto back = pages::privacy::read_rules(pages::privacy::rule_lines(rules));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rules);

  auto cfg = pages::privacy::read_mask({model::MaskMode::mask, model::MaskMode::warn,
                                        model::MaskMode::block, " 代号A \n\n客户B", "k = a=b",
                                        "ok@corp.cn\n"});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->secrets, model::MaskMode::mask);
  EXPECT_EQ(cfg->personal, model::MaskMode::warn);
  EXPECT_EQ(cfg->custom, model::MaskMode::block);
  EXPECT_EQ(cfg->words, (std::vector<std::string>{"代号A", "客户B"}));
  EXPECT_EQ(cfg->rules, (std::vector<model::MaskRule>{{"k", "a=b"}}));
  EXPECT_EQ(cfg->allow, std::vector<std::string>{"ok@corp.cn"});
}

}  // namespace
}  // namespace zirozuru
