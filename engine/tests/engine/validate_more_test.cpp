/*
 * Pins the rules that turn user-entered routes, access keys and policies into their stored form:
 * small defects are repaired silently, while the rest is refused with an exact message. A typical
 * case builds a model value, hands it to a cleaner, then compares the repaired copy or the refusal
 * text. Values are often reused and changed step by step inside a test, so a later check depends
 * on the assignments before it. Import parsing follows another rule: it judges only the shape of
 * the text and leaves the values as they were written.
 */
#include "engine/config/validate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

namespace cfg = engine::config;

// An accepted result turns into a fixed marker, so an unexpected success shows up as a plain text
// mismatch and message() is called only on a refusal.
template <class T>
std::string refusal_of(const common::Result<T>& r) {
  return r.ok() ? "(accepted)" : r.message();
}

// Fields other than these three keep their defaults; a test that needs the sticky time sets it
// afterwards.
model::Route checked_route(std::string id, std::string name,
                           std::vector<model::RouteTarget> targets) {
  model::Route r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.targets = std::move(targets);
  return r;
}

// Needs no repair itself, so a refusal in a test using it comes from the name or the number of
// targets.
const model::RouteTarget kTarget{"p1", "", 1};

TEST(CleanRoute, RepairsTargetsAndSticky) {
  // Four targets become three: the one with an empty provider id is dropped, weight 0 rises to 1
  // and 5000 falls to 1000. Model names are trimmed, provider ids are not.
  auto r = checked_route("r1", "  claude-*  ",
                         {{"p1", " m ", 0}, {"", "x", 3}, {" p2 ", "", 5000}, {"p3", "", 1000}});
  r.sticky_minutes = 10000;
  // The second argument holds the routes already stored; with an empty list the duplicate check
  // has nothing to find.
  auto got = cfg::clean_route(r, {});
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->name, "claude-*");
  ASSERT_EQ(got->targets.size(), 3u);
  EXPECT_EQ(got->targets[0], (model::RouteTarget{"p1", "m", 1}));
  EXPECT_EQ(got->targets[1], (model::RouteTarget{" p2 ", "", 1000}))
      << "provider ids are kept as given";
  EXPECT_EQ(got->targets[2].weight, 1000u);
  // 10000 minutes is cut to 1440, which is one day (24 × 60).
  EXPECT_EQ(got->sticky_minutes, 1440u);

  r.sticky_minutes = 30;
  EXPECT_EQ(cfg::clean_route(r, {})->sticky_minutes, 30u);
}

TEST(CleanRoute, Refusals) {
  // U+3000 is the ideographic space. It is trimmed like an ASCII space, which leaves this name
  // empty.
  EXPECT_EQ(refusal_of(cfg::clean_route(checked_route("r", " \u3000", {kTarget}), {})),
            "请填写路由名称(客户端请求里的模型名)");
  // The limit is 100 characters, measured after trimming: 101 fail, while 100 plus two trailing
  // spaces pass.
  EXPECT_EQ(refusal_of(cfg::clean_route(checked_route("r", std::string(101, 'x'), {kTarget}), {})),
            "路由名称太长了");
  EXPECT_TRUE(cfg::clean_route(checked_route("r", std::string(100, 'x'), {kTarget}), {}).ok());
  EXPECT_TRUE(
      cfg::clean_route(checked_route("r", std::string(100, 'x') + "  ", {kTarget}), {}).ok());
  // A target without a provider id is dropped before the list is checked for emptiness, hence the
  // same answer as for no targets at all.
  EXPECT_EQ(refusal_of(cfg::clean_route(checked_route("r", "n", {{"", "m", 1}}), {})),
            "请至少添加一个目标服务商");
  EXPECT_EQ(refusal_of(cfg::clean_route(checked_route("r", "n", {}), {})),
            "请至少添加一个目标服务商");
  // Identical targets are not merged: 51 copies exceed the limit and 50 are accepted.
  std::vector<model::RouteTarget> many(51, kTarget);
  EXPECT_EQ(refusal_of(cfg::clean_route(checked_route("r", "n", many), {})),
            "一条路由最多 50 个目标");
  many.pop_back();
  EXPECT_TRUE(cfg::clean_route(checked_route("r", "n", many), {}).ok());
}

TEST(CleanRoute, NamesAreUniqueWithoutRegardToCase) {
  const std::vector<model::Route> existing = {checked_route("a", "gpt-4o", {kTarget}),
                                              checked_route("b", "Ärger", {kTarget})};
  // The message quotes the new name after trimming, in the spelling just typed and not the stored
  // one.
  EXPECT_EQ(refusal_of(cfg::clean_route(checked_route("new", " GPT-4o ", {kTarget}), existing)),
            "已经有一条叫「GPT-4o」的路由了");
  EXPECT_EQ(refusal_of(cfg::clean_route(checked_route("new", "ärger", {kTarget}), existing)),
            "已经有一条叫「ärger」的路由了");
  // The id "a" matches the stored route, so only its own name collides and saving with new
  // capitals is allowed.
  EXPECT_TRUE(cfg::clean_route(checked_route("a", "GPT-4O", {kTarget}), existing).ok())
      << "a route saved again is no duplicate of itself";
  EXPECT_TRUE(cfg::clean_route(checked_route("new", "gpt-4o-mini", {kTarget}), existing).ok());
}

TEST(CleanKey, RepairsAndRefusals) {
  model::ClientKey k;
  k.name = " 家里\t的电脑 ";
  k.note = std::string(300, 'n');
  // Six patterns become three. "gpt*" and "äb" repeat earlier entries when case is ignored, the
  // blank one goes, and the first spelling is the one kept.
  k.models = {"GPT*", "gpt*", " ", " claude-? ", "ÄB", "äb"};
  k.expires_at = -5;
  // Both amounts lie above their caps and are lowered, not refused: tokens to 10^15 and cost to
  // 10^9.
  k.limit = model::KeyLimit{model::Period::day, 2'000'000'000'000'000'000ull, 5e9};
  k.key = " qv-keep ";
  auto got = cfg::clean_key(k);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->name, "家里的电脑");
  EXPECT_EQ(got->note.size(), 200u);
  EXPECT_EQ(got->models, (std::vector<std::string>{"GPT*", "claude-?", "ÄB"}));
  EXPECT_EQ(got->expires_at, 0);
  EXPECT_EQ(got->limit.tokens, 1'000'000'000'000'000u);
  EXPECT_EQ(got->limit.cost, 1e9);
  EXPECT_EQ(got->limit.period, model::Period::day);
  EXPECT_EQ(got->key, " qv-keep ") << "the key text passes through";

  // A finite cost that is too high is capped, but negative, infinite and NaN costs all become 0.
  for (double cost :
       {-1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    k.limit.cost = cost;
    EXPECT_EQ(cfg::clean_key(k)->limit.cost, 0.0);
  }
  k.limit.cost = 2.5;
  k.expires_at = 99;
  EXPECT_EQ(cfg::clean_key(k)->limit.cost, 2.5);
  EXPECT_EQ(cfg::clean_key(k)->expires_at, 99);

  model::ClientKey unnamed;
  // The control character is removed and the space trimmed, so nothing remains of the name.
  unnamed.name = "\x01 ";
  EXPECT_EQ(refusal_of(cfg::clean_key(unnamed)), "请给这个访问密钥起个名字");

  k.models.clear();
  // The names are all different, so dropping repeats cannot bring 51 down to the limit.
  for (int i = 0; i < 51; ++i) k.models.push_back("m" + std::to_string(i));
  EXPECT_EQ(refusal_of(cfg::clean_key(k)), "可用的模型最多 50 个");
  k.models = {std::string(201, 'x')};
  EXPECT_EQ(refusal_of(cfg::clean_key(k)), "模型名太长了");
}

// Everything but the mask rules stays at its default, so a refusal can only come from the rules.
model::Policies with_rules(std::vector<model::MaskRule> rules) {
  model::Policies p;
  p.mask.rules = std::move(rules);
  return p;
}

TEST(CleanPolicies, ListsRulesPromptAndSize) {
  model::Policies p;
  // Trimming happens before repeats are dropped, which is why " 机密 " and "机密" end up as one word.
  p.mask.words = {" 机密 ", "机密", "", "Secret"};
  p.mask.allow = {" a@b.c "};
  p.mask.rules = {{" 工号\t", "  EMP-(\\d+) "}};
  p.system = model::SystemPrompt{true, "  be brief  ", true};
  p.clamp_output = true;
  auto got = cfg::clean_policies(p);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->mask.words, (std::vector<std::string>{"机密", "Secret"}));
  EXPECT_EQ(got->mask.allow, (std::vector<std::string>{"a@b.c"}));
  EXPECT_EQ(got->mask.rules.at(0), (model::MaskRule{"工号", "EMP-(\\d+)"}));
  EXPECT_EQ(got->system, (model::SystemPrompt{true, "be brief", true}));

  // Rules are numbered from 1 in messages, and a missing pattern is reported by position even if
  // the rule has a name.
  EXPECT_EQ(refusal_of(cfg::clean_policies(with_rules({{"x", "  "}}))), "第 1 条规则没有写正则");
  EXPECT_EQ(refusal_of(cfg::clean_policies(with_rules({{"ok", "a"}, {"named", ""}}))),
            "第 2 条规则没有写正则");
  EXPECT_EQ(refusal_of(cfg::clean_policies(with_rules({{"x", "a*"}}))),
            "规则「x」写得不对:这条正则连空文字都能匹配,会把所有内容都换掉");
  // "b|" has an empty second alternative and so matches empty text. The rule's name is blank, so
  // the message falls back to its position.
  EXPECT_EQ(refusal_of(cfg::clean_policies(with_rules({{"ok", "a"}, {" ", "b|"}}))),
            "规则第 2 条写得不对:这条正则连空文字都能匹配,会把所有内容都换掉");
  auto broken = cfg::clean_policies(with_rules({{"坏", "a(b"}}));
  ASSERT_FALSE(broken.ok());
  // Only the opening of the message is fixed; what follows must stay on one line.
  EXPECT_TRUE(broken.message().starts_with("规则「坏」写得不对:")) << broken.message();
  EXPECT_EQ(broken.message().find('\n'), std::string::npos) << broken.message();

  std::vector<model::MaskRule> rules(51, model::MaskRule{"r", "a"});
  EXPECT_EQ(refusal_of(cfg::clean_policies(with_rules(rules))), "自定义规则最多 50 条");
  rules.pop_back();
  EXPECT_TRUE(cfg::clean_policies(with_rules(rules)).ok());

  model::Policies words;
  for (int i = 0; i < 201; ++i) words.mask.words.push_back("w" + std::to_string(i));
  EXPECT_EQ(refusal_of(cfg::clean_policies(words)), "自定义词最多 200 个");
  words.mask.words = {std::string(201, 'w')};
  EXPECT_EQ(refusal_of(cfg::clean_policies(words)), "自定义词里有太长的内容(最多 200 个字)");
  words.mask.words.clear();
  words.mask.allow = {std::string(67, 'x') + "值"};
  // 67 + 1 + 132 makes exactly 200 characters, but 202 bytes, because "值" takes three bytes in
  // UTF-8.
  words.mask.allow[0] += std::string(132, 'y');
  EXPECT_TRUE(cfg::clean_policies(words).ok()) << "200 characters, more bytes";
  words.mask.allow[0] += "z";
  EXPECT_EQ(refusal_of(cfg::clean_policies(words)), "白名单里有太长的内容(最多 200 个字)");

  model::Policies prompt;
  prompt.system.text = " " + std::string(8000, 'p') + " ";
  EXPECT_TRUE(cfg::clean_policies(prompt).ok());
  // The former trailing space now lies inside the text, where trimming cannot reach it: 8000 + 1 +
  // 1 = 8002 characters.
  prompt.system.text += "q";
  EXPECT_EQ(refusal_of(cfg::clean_policies(prompt)), "系统提示词太长了(最多 8000 个字)");

  model::Policies big;
  for (int i = 0; i < 200; ++i)
    big.mask.words.push_back(std::to_string(1000 + i) + std::string(196, 'w'));
  EXPECT_TRUE(cfg::clean_policies(big).ok()) << "about 40,600 bytes";
  // Each entry is within its own limit of 200 characters and both lists are short enough; only the
  // combined size is now too large.
  big.mask.allow = {std::string(200, 'a'), std::string(200, 'b')};
  EXPECT_EQ(refusal_of(cfg::clean_policies(big)), "遮蔽与改写的内容加起来太多了,请删掉一些");
}

// The list is rewritten in place. Unlike model patterns, items are compared with case, so "a" and
// "A" both stay.
TEST(CleanItems, TrimsAndDropsRepeatsExactly) {
  std::vector<std::string> items = {" a", "A", "a ", "", "b"};
  EXPECT_TRUE(cfg::clean_items(items, "标签").ok());
  EXPECT_EQ(items, (std::vector<std::string>{"a", "A", "b"}));
}

TEST(ParseImport, WhatCountsAsAnExport) {
  // Blank text is told apart from broken JSON, then comes the question whether it is an export at
  // all, then whether the fields have the right types. A wrong format marker is not rescued by a
  // providers array, and the marker is compared with case.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"  \n ", "没有内容可以导入"},
      {"", "没有内容可以导入"},
      {"{", "这段内容不是 JSON"},
      {"{} {}", "这段内容不是 JSON"},
      {"[]", "这不是 Zirozuru 导出的配置"},
      {"5", "这不是 Zirozuru 导出的配置"},
      {"{}", "这不是 Zirozuru 导出的配置"},
      {R"({"format":"x","providers":[]})", "这不是 Zirozuru 导出的配置"},
      {R"({"format":"Zirozuru-Config"})", "这不是 Zirozuru 导出的配置"},
      {R"({"providers":{}})", "这不是 Zirozuru 导出的配置"},
      {R"({"format":"zirozuru-config","version":"1"})", "配置的格式看不懂"},
      {R"({"providers":[{"kind":"grok"}]})", "配置的格式看不懂"},
      {R"({"providers":[],"routes":[{"targets":[{"weight":1.5}]}]})", "配置的格式看不懂"},
      {R"({"format":7,"providers":[]})", "配置的格式看不懂"},
  };
  for (auto [text, message] : refused)
    EXPECT_EQ(refusal_of(cfg::parse_import(text)), message) << text;

  // A providers array is enough without any format marker.
  auto bare = cfg::parse_import(R"( {"providers": []} )");
  ASSERT_TRUE(bare.ok()) << bare.message();
  EXPECT_EQ(*bare, cfg::Export{});

  // The marker alone is enough too; a missing version reads as 0 and missing policies stay unset.
  auto marked = cfg::parse_import(R"({"format":"zirozuru-config"})");
  ASSERT_TRUE(marked.ok()) << marked.message();
  EXPECT_EQ(marked->version, 0u);
  EXPECT_FALSE(marked->policies.has_value());

  auto raw = cfg::parse_import(R"({"providers":[{"name":" n "}],"policies":null})");
  ASSERT_TRUE(raw.ok()) << raw.message();
  ASSERT_EQ(raw->providers.size(), 1u);
  EXPECT_EQ(raw->providers[0].name, " n ") << "nothing is cleaned here";
}

}  // namespace
