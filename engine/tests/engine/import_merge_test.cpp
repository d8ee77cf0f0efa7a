/*
 * Checks how an exported document is merged into a stored configuration through merge_import,
 * which changes the configuration it is given and returns either a summary or a message saying why
 * it refused. The tests start from stored(), fill an Export with the small provider and route
 * builders, merge, and compare the outcome. Providers match by id and routes by trimmed name
 * without regard to case, so a matched route keeps its stored id but takes the imported name and
 * targets. The result must pass ok() before its value is read.
 */
#include "engine/config/import.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace cfg = engine::config;

model::Provider merge_provider(std::string id, std::string name) {
  model::Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.api_keys = {"sk-1"};
  return p;
}

model::Route merge_route(std::string id, std::string name, std::vector<std::string> providers) {
  model::Route r;
  r.id = std::move(id);
  r.name = std::move(name);
  for (auto& p : providers) r.targets.push_back(model::RouteTarget{std::move(p), "", 1});
  return r;
}

std::vector<std::string> ids_of(const std::vector<model::Route>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r.id);
  return out;
}

// The one mask word tells replaced policies from kept ones: importing default policies clears it,
// importing none leaves it.
model::Config stored() {
  model::Config c;
  c.providers = {merge_provider("p1", "One"), merge_provider("p2", "Two")};
  c.routes = {merge_route("r1", "gpt-4o", {"p1"}), merge_route("r2", "claude-*", {"p2", "p1"})};
  c.policies.mask.words = {"old"};
  return c;
}

TEST(MergeImport, OwnExportUpdatesEverythingInPlace) {
  model::Config c = stored();
  cfg::Export doc;
  doc.providers = c.providers;
  doc.routes = c.routes;
  doc.policies = model::Policies{};
  auto sum = cfg::merge_import(c, doc);
  ASSERT_TRUE(sum.ok()) << sum.message();
  // The counts are providers added and updated, then routes added, updated and skipped, then
  // whether the policies were replaced.
  EXPECT_EQ(*sum, (cfg::ImportSummary{0, 2, 0, 2, 0, true}));
  model::Config expected = stored();
  expected.policies = model::Policies{};
  EXPECT_EQ(c, expected);
}

TEST(MergeImport, RoutesMatchByNameAndLoseUnknownTargets) {
  model::Config c = stored();
  cfg::Export doc;
  // The first route below targets p9, which is not stored, so imported providers have to be known
  // before route targets are filtered.
  doc.providers = {merge_provider("", "Fresh"), merge_provider("p9", "Nine")};
  doc.routes = {
      merge_route("elsewhere", " GPT-4O ", {"p9"}),    // the stored gpt-4o, under its id
      merge_route("r3", "all-unknown", {"zz", "yy"}),  // skipped
      merge_route("r4", "half-known", {"zz", "p2"}),   // keeps p2
      merge_route("", "empty", {}),                    // skipped: nothing to route to
      merge_route("", "twice", {"p1"}),
      merge_route("", "TWICE", {"p2"}),  // replaces the one just added
  };
  auto sum = cfg::merge_import(c, doc);
  ASSERT_TRUE(sum.ok()) << sum.message();
  // Fresh and p9 are the added providers. The routes half-known and twice are added, GPT-4O and
  // TWICE update a route, and all-unknown and empty are skipped.
  EXPECT_EQ(*sum, (cfg::ImportSummary{2, 0, 2, 2, 2, false}));

  ASSERT_EQ(c.providers.size(), 4u);
  EXPECT_EQ(c.providers[2].id.size(), 12u) << "an empty id gets a new one";
  EXPECT_EQ(c.providers[3].id, "p9") << "an unknown id is kept";
  ASSERT_EQ(c.routes.size(), 4u);
  EXPECT_EQ(c.routes[0], merge_route("r1", "GPT-4O", {"p9"}));
  EXPECT_EQ(c.routes[2], merge_route("r4", "half-known", {"p2"}));
  EXPECT_EQ(c.routes[3].name, "TWICE");
  // The route came without an id, so its name and targets are compared instead of the whole route.
  EXPECT_EQ(c.routes[3].targets, merge_route("", "", {"p2"}).targets);
  EXPECT_EQ(ids_of(c.routes)[1], "r2");
  EXPECT_EQ(c.policies.mask.words, std::vector<std::string>{"old"}) << "no policies, none replaced";
}

// Names that differ only in the case of a letter beyond ASCII are one route, as the gateway and
// the route cleaner see them.
TEST(MergeImport, RoutesMatchByNameInAnyScript) {
  const std::pair<std::string, std::string> cases[] = {
      {"ärger", "Ärger"}, {"ΣΟΦΊΑ", "σοφία"}, {"Straße", "STRAßE"}};
  for (const auto& [stored_name, imported_name] : cases) {
    SCOPED_TRACE(imported_name);
    model::Config c = stored();
    c.routes.push_back(merge_route("r7", stored_name, {"p1"}));
    cfg::Export doc;
    doc.routes = {merge_route("elsewhere", imported_name, {"p2"})};
    auto sum = cfg::merge_import(c, doc);
    ASSERT_TRUE(sum.ok()) << sum.message();
    EXPECT_EQ(*sum, (cfg::ImportSummary{0, 0, 0, 1, 0, false}));
    ASSERT_EQ(c.routes.size(), 3u);
    EXPECT_EQ(c.routes[2], merge_route("r7", imported_name, {"p2"}));
  }
}

TEST(MergeImport, RefusalsNameTheFirstFault) {
  model::Policies many;
  // One rule past the limit of 50.
  many.mask.rules.assign(51, model::MaskRule{"r", "x"});
  auto bad_address = merge_provider("p1", "One");
  bad_address.base_url = "mailto:x";
  std::vector<model::Route> too_many;
  // Together with the two stored routes these make 151, one past the limit of 150. The names m0 to
  // m148 differ, so none merges into another.
  for (int i = 0; i < 149; ++i)
    too_many.push_back(merge_route("", "m" + std::to_string(i), {"p1"}));

  struct Case {
    std::string what;
    cfg::Export doc;
    std::string message;
  } cases[] = {
      {"policies", cfg::Export{"", 0, 0, {merge_provider("p3", "Three")}, {}, many},
       "自定义规则最多 50 条"},
      {"provider", cfg::Export{"", 0, 0, {bad_address}, {}, {}},
       "地址写得不对,要以 http:// 或 https:// 开头"},
      {"routes", cfg::Export{"", 0, 0, {}, too_many, {}}, "路由最多 150 条"},
      {"route name", cfg::Export{"", 0, 0, {}, {merge_route("", "  ", {"p1"})}, {}},
       "请填写路由名称(客户端请求里的模型名)"},
  };
  for (auto& k : cases) {
    model::Config c = stored();
    auto sum = cfg::merge_import(c, k.doc);
    ASSERT_FALSE(sum.ok()) << k.what;
    EXPECT_EQ(sum.message(), k.message) << k.what;
  }
}

}  // namespace
