/*
 * Checks how a table built from providers, routes and a fallback name turns a requested model name
 * into a route with its targets. Inputs come largely from the two builder helpers, go through
 * RouteTable::build, and are then queried by resolve, limits, model_names or describe. Exact route
 * names win over wildcards; a name that no usable route serves goes to the enabled providers' own
 * model lists and then to the fallback. The tests share no state, so each can be read and changed
 * alone.
 */
#include "gateway/route/table.hpp"

#include <gtest/gtest.h>

namespace {

using gateway::route::RouteTable;

// The name differs from the id, so a test can tell which of the two the table handed back.
model::Provider table_provider(std::string id, std::vector<std::string> models = {},
                               bool enabled = true) {
  model::Provider p;
  p.id = id;
  p.name = "P-" + id;
  p.enabled = enabled;
  for (auto& m : models) {
    model::ModelCfg cfg;
    cfg.id = m;
    p.models.push_back(cfg);
  }
  return p;
}

model::Route table_route(std::string name, std::vector<std::string> provider_ids,
                         model::Strategy strategy = model::Strategy::priority) {
  model::Route r;
  r.name = name;
  r.strategy = strategy;
  // The blanks around the upstream name are deliberate: " up-a " must come back from build as
  // "up-a".
  for (auto& id : provider_ids) r.targets.push_back(model::RouteTarget{id, " up-" + id + " ", 1});
  return r;
}

// A miss becomes the text "(none)", so a failed comparison prints a name and an empty result is
// not dereferenced.
std::string resolved_name(const RouteTable& t, std::string_view model) {
  auto r = t.resolve(model);
  return r ? r->name : "(none)";
}

TEST(RouteTable, NamesAreTrimmedAtBuildAndMatchedIgnoringCase) {
  auto t = RouteTable::build({table_provider("a")}, {table_route(" GPT-4o ", {"a"})}, "");
  auto r = t.resolve("gpt-4O");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "GPT-4o");
  ASSERT_EQ(r->targets.size(), 1u);
  EXPECT_EQ(r->targets[0].model, "up-a");
  EXPECT_EQ(r->targets[0].provider->name, "P-a");
  // Blanks are trimmed from the table's names but not from the requested one, so the leading blank
  // makes this a miss.
  EXPECT_FALSE(t.resolve(" gpt-4o"));

  // Case folding has to reach past ASCII: Ä and Ω in the route match ä and ω in the request.
  auto u = RouteTable::build({table_provider("a")}, {table_route("ÄBC-Ω", {"a"})}, "");
  EXPECT_EQ(resolved_name(u, "äbc-ω"), "ÄBC-Ω");
}

TEST(RouteTable, ExactBeatsWildcardAndTheMostSpecificWildcardWins) {
  auto t = RouteTable::build(
      {table_provider("a")},
      {table_route("gpt-*", {"a"}), table_route("gpt-4*", {"a"}), table_route("GPT-4o", {"a"})},
      "");
  EXPECT_EQ(resolved_name(t, "gpt-4o"), "GPT-4o");
  // Both wildcards match here; "gpt-4*" has more literal characters and wins although it was
  // listed second.
  EXPECT_EQ(resolved_name(t, "gpt-4o-mini"), "gpt-4*");
  EXPECT_EQ(resolved_name(t, "gpt-3.5"), "gpt-*");
  EXPECT_TRUE(t.routes()[0].glob);
  EXPECT_FALSE(t.routes()[2].glob);

  // Equally specific: the earlier route wins.
  auto tie1 = RouteTable::build({table_provider("a")},
                                {table_route("a*", {"a"}), table_route("*a", {"a"})}, "");
  auto tie2 = RouteTable::build({table_provider("a")},
                                {table_route("*a", {"a"}), table_route("a*", {"a"})}, "");
  // "aa" fits both patterns, each with one literal character, so the order of the routes decides.
  EXPECT_EQ(resolved_name(tie1, "aa"), "a*");
  EXPECT_EQ(resolved_name(tie2, "aa"), "*a");
}

TEST(RouteTable, UnusableRoutesFallThroughToProviderModelsThenFallback) {
  std::vector<model::Provider> providers{table_provider("on", {"m1"}),
                                         table_provider("off", {"m2"}, false)};
  // One target is a disabled provider and the other names no provider at all, which leaves the
  // route with nothing to call.
  auto dead = table_route("m1", {"off", "gone"});
  auto disabled = table_route("m1", {"on"});
  disabled.enabled = false;
  auto t = RouteTable::build(providers, {dead, disabled, table_route("  ", {"on"})}, "m1");
  // Each of the three routes is dropped for its own reason: no live target, disabled, and a name
  // that is empty once trimmed.
  EXPECT_TRUE(t.routes().empty());
  auto r = t.resolve("m1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "m1");
  EXPECT_EQ(r->targets[0].provider->id, "on");
  // m2 belongs to a disabled provider: only the fallback serves it.
  auto f = t.resolve("m2");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "m1");
}

TEST(RouteTable, ProviderModelEntriesMergeByLowerCasedName) {
  // The first two names are equal after trimming and lower-casing, so they give one target, and
  // the empty name gives none.
  auto a = table_provider("a", {"Model-X", " model-x ", ""});
  auto b = table_provider("b", {"model-x"});
  auto t = RouteTable::build({a, b}, {}, "");
  auto r = t.resolve("MODEL-X");
  ASSERT_TRUE(r);
  // The first spelling met names the merged entry, while each target keeps the spelling of its own
  // provider.
  EXPECT_EQ(r->name, "Model-X");
  ASSERT_EQ(r->targets.size(), 2u);
  EXPECT_EQ(r->targets[0].provider->id, "a");
  EXPECT_EQ(r->targets[0].model, "Model-X");
  EXPECT_EQ(r->targets[1].provider->id, "b");
  EXPECT_EQ(r->targets[1].model, "model-x");
  EXPECT_EQ(r->targets[1].weight, 1u);
  EXPECT_EQ(r->strategy, model::Strategy::priority);
  EXPECT_EQ(r->sticky_minutes, 0u);
  // One shared copy per provider however many targets refer to it.
  auto two = RouteTable::build({a}, {table_route("x", {"a", "a"})}, "");
  EXPECT_EQ(two.routes()[0].targets[0].provider, two.routes()[0].targets[1].provider);
}

TEST(RouteTable, FallbackIsConsultedOnceAndNeverForItself) {
  // The fallback equals the requested name apart from case and nothing serves it, so the lookup
  // must end with no route instead of going round again.
  auto t = RouteTable::build({table_provider("a")}, {table_route("gpt-4o-mini", {"a"})}, "GPT-4O");
  EXPECT_FALSE(t.resolve("gpt-4o"));
  auto m = RouteTable::build({table_provider("a")}, {table_route("gpt-4o-mini", {"a"})},
                             " gpt-4o-mini ");
  EXPECT_EQ(m.fallback(), "gpt-4o-mini");
  EXPECT_EQ(resolved_name(m, "gpt-4o"), "gpt-4o-mini");
  auto chain = RouteTable::build({table_provider("a")}, {}, "nothing-here");
  EXPECT_FALSE(chain.resolve("gpt-4o"));
  auto star = RouteTable::build({table_provider("a")}, {table_route("*", {"a"})}, "other");
  // The "*" route catches the name before the fallback is needed.
  EXPECT_EQ(resolved_name(star, "anything at all"), "*");
  EXPECT_FALSE(RouteTable().resolve("x"));
}

TEST(RouteTable, RouteFieldsAreCopiedAndWeightZeroCountsAsOne) {
  auto r = table_route("x", {"a"}, model::Strategy::weighted);
  r.sticky_minutes = 30;
  r.targets[0].weight = 0;
  auto t = RouteTable::build({table_provider("a")}, {r}, "");
  auto got = t.resolve("x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->strategy, model::Strategy::weighted);
  EXPECT_EQ(got->sticky_minutes, 30u);
  EXPECT_EQ(got->targets[0].weight, 1u);
}

TEST(RouteTable, LimitsAreTheSmallestKnownOverTargets) {
  auto a = table_provider("a");
  a.models.push_back(model::ModelCfg{"zz-route-test-1", 1.0, std::nullopt, 100, 0});
  auto b = table_provider("b");
  b.models.push_back(model::ModelCfg{"zz-route-test-2", 1.0, std::nullopt, 200, 50});
  model::Route r;
  r.name = "pair";
  r.targets = {{"a", "zz-route-test-1", 1}, {"b", "zz-route-test-2", 1}};
  auto t = RouteTable::build({a, b}, {r}, "");
  // The first limit is min(100, 200) = 100. The 0 of the first model means unknown and is skipped,
  // so the second limit is 50, not 0.
  EXPECT_EQ(t.limits("pair"), (model::Limits{100, 50}));
  EXPECT_EQ(t.limits("unserved-zz-name"), (model::Limits{0, 0}));
  // A target without its own model name asks about the requested name.
  model::Route wild;
  wild.name = "zz-route-*";
  wild.targets = {{"b", "", 1}};
  auto w = RouteTable::build({a, b}, {wild}, "");
  // The target has an empty model name, so the requested name is looked up at provider b and gives
  // its 200 and 50.
  EXPECT_EQ(w.limits("zz-route-test-2"), (model::Limits{200, 50}));
}

TEST(RouteTable, ModelNamesAreSortedByLowerCaseAndDescribeAddsWildcards) {
  auto t = RouteTable::build({table_provider("a", {"Beta", "zeta"})},
                             {table_route("Zeta", {"a"}), table_route("alpha", {"a"}),
                              table_route("al*", {"a"}), table_route("ZETA", {"a"})},
                             "");
  // "Zeta", "ZETA" and the provider's "zeta" count as one name, shown in the spelling of the first
  // route. Sorting by bytes would put "Beta" before "alpha".
  EXPECT_EQ(t.model_names(), (std::vector<std::string>{"alpha", "Beta", "Zeta"}));
  EXPECT_EQ(t.describe(), (std::vector<std::string>{"alpha", "Beta", "Zeta", "al*"}));
}

}  // namespace
