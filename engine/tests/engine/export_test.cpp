/*
 * Checks the exported configuration's text form and how leniently it is read back. One sample goes
 * through serialize, parse_value and from_value and must come back equal; hand-written JSON then
 * covers missing members, the array form and values that are refused.
 */
#include "engine/config/export.hpp"

#include "codec/codec.hpp"

#include <gtest/gtest.h>

namespace {

using engine::config::Export;

Export sample() {
  Export e;
  e.format = std::string(engine::config::kExportFormat);
  e.version = 1;
  e.exported_at = 1700000000;
  model::Provider p;
  p.id = "p1";
  p.name = "中转";
  p.api_keys = {"sk-1"};
  p.models = {model::ModelCfg{"m", 0.5, model::Price{1, 2, 0, 0}, 0, 0}};
  e.providers = {p};
  model::Route r;
  r.id = "r1";
  r.name = "gpt-*";
  r.targets = {model::RouteTarget{"p1", "", 1}};
  e.routes = {r};
  // The policies are optional, so they must be given a value before the next line writes through
  // them.
  e.policies = model::Policies{};
  e.policies->mask.words = {"机密"};
  return e;
}

TEST(Export, PrettyTextStartsWithFormatAndEndsWithPolicies) {
  std::string text = sample().serialize();
  EXPECT_TRUE(
      text.starts_with("{\n  \"format\": \"zirozuru-config\",\n  \"version\": 1,\n"
                       "  \"exported_at\": 1700000000,\n  \"providers\": [\n    {\n"))
      << text;
  auto policies = text.rfind("\n  \"policies\": {");
  ASSERT_NE(policies, std::string::npos) << text;
  // Top-level keys follow a newline and exactly two spaces, while nested ones are indented deeper
  // and do not match. Searching from one past the policies key skips that key itself.
  EXPECT_EQ(text.find("\n  \"", policies + 1), std::string::npos) << "policies is the last key";
  EXPECT_TRUE(text.ends_with("\n  }\n}")) << text;

  auto value = codec::parse_value(text);
  ASSERT_TRUE(value.ok()) << value.message();
  auto back = Export::from_value(*value);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, sample());
}

TEST(Export, ReadsDefaultsArraysAndNullPolicies) {
  // The unknown member "keys" is ignored, a null policies reads as absent, and members left out
  // get zero or empty values.
  auto v = codec::parse_value(R"({"format":"zirozuru-config","policies":null,"keys":[1]})");
  auto e = Export::from_value(*v);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(e->format, "zirozuru-config");
  EXPECT_EQ(e->version, 0u);
  EXPECT_EQ(e->exported_at, 0);
  EXPECT_TRUE(e->providers.empty());
  EXPECT_TRUE(e->routes.empty());
  EXPECT_FALSE(e->policies.has_value());

  Export without = *e;
  EXPECT_EQ(without.serialize().find("policies"), std::string::npos)
      << "absent policies are left out";

  // An array gives the members by position: format, version 2, exported_at 3, no providers, one
  // route, policies. Here the empty object yields default policies, not absent ones.
  auto arr = Export::from_value(*codec::parse_value(R"(["f",2,3,[],[{"name":"r"}],{}])"));
  ASSERT_TRUE(arr.ok()) << arr.message();
  EXPECT_EQ(arr->version, 2u);
  EXPECT_EQ(arr->routes.at(0).name, "r");
  EXPECT_EQ(arr->policies, model::Policies{});

  auto bad = Export::from_value(*codec::parse_value("\"x\""));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.message().find("struct Export"), std::string::npos) << bad.message();
  // The version is unsigned, so -1 is refused.
  EXPECT_FALSE(Export::from_value(*codec::parse_value(R"({"version":-1})")).ok());
  EXPECT_FALSE(Export::from_value(*codec::parse_value(R"([1,2,3,4,5,6,7])")).ok());
}

}  // namespace
