/*
 * Checks moving a configuration between devices as text, through export_config and import_config.
 * Exports are parsed again to see what they hold and what they leave out. Imports are judged by
 * their summary, the resulting configuration and the signals, and one of them also by the saved
 * file. Providers, routes and policies travel, while settings and access keys stay with the
 * device. An import is applied as a whole or not at all, so the failure cases compare with a
 * snapshot taken beforehand.
 */
#include "ops_support.hpp"

#include "codec/codec.hpp"

#include <boost/json.hpp>

namespace engine_test {
namespace {

using OpsImportTest = OpsFixture;

// The key name "laptop" is there to be searched for in the export, where it must not turn up.
model::Config device_config() {
  model::Config c = config_with(false);
  c.providers = {provider_named("p1", "One"), provider_named("p2", "Two")};
  c.routes = {route_to("r1", "gpt-4o", "p1"), route_to("r2", "claude-*", "p2")};
  c.keys = {client_key("k1", "laptop")};
  c.policies.mask.words = {"机密"};
  return c;
}

TEST_F(OpsImportTest, ExportHoldsProvidersRoutesAndPoliciesInOrder) {
  auto& e = start_on(device_config());
  const std::string text = e.export_config();
  EXPECT_FALSE(rx->try_receive()) << "an export changes nothing";
  auto v = codec::parse_value(text);
  ASSERT_TRUE(v.ok()) << v.message();
  std::vector<std::string> members;
  // Boost.JSON keeps members in the order they were written, so this list checks the order as well
  // as the names.
  for (const auto& m : v->as_object()) members.emplace_back(m.key());
  EXPECT_EQ(members, (std::vector<std::string>{"format", "version", "exported_at", "providers",
                                               "routes", "policies"}));
  const auto& o = v->as_object();
  EXPECT_EQ(o.at("format"), "zirozuru-config");
  EXPECT_EQ(o.at("version").to_number<int>(), 1);
  // The test clock counts milliseconds and the export holds whole seconds.
  EXPECT_EQ(o.at("exported_at").to_number<std::int64_t>(), *clock / 1000);
  EXPECT_EQ(o.at("providers").as_array().at(0).at("api_keys").at(0), "sk-p1")
      << "keys travel in plain text";
  EXPECT_EQ(text.find("laptop"), std::string::npos) << "access keys stay on the device";
  EXPECT_EQ(text.find("local_key"), std::string::npos);
}

TEST_F(OpsImportTest, ImportingTheOwnExportUpdatesEverything) {
  auto& e = start_on(device_config());
  const model::Config before = e.config();
  auto sum = e.import_config(e.export_config());
  ASSERT_TRUE(sum.ok()) << sum.message();
  // Nothing is added, two providers and two routes are updated, and the policies are taken over.
  EXPECT_EQ(*sum, (engine::config::ImportSummary{0, 2, 0, 2, 0, true}));
  EXPECT_EQ(e.config(), before);
  EXPECT_TRUE(dirty());
  // The whole import is one commit with one signal, and it is sent even though the configuration
  // ends up equal to what it was.
  EXPECT_EQ(rx->sent(), 1u);
}

TEST_F(OpsImportTest, APastedConfigFileBringsOnlyProvidersRoutesAndPolicies) {
  auto& e = start_on(device_config());
  const model::Config before = e.config();
  model::Config other = model::Config::make_default();
  // Settings and keys are made to differ from the device's, so that anything carried over would
  // show in the comparisons below.
  other.settings.port = 1;
  other.settings.local_key = "qv-from-the-other-machine";
  other.keys = {client_key("k9", "foreign")};
  other.providers = {provider_named("p7", "Seven")};
  // Differs from the stored route "gpt-4o" in id and case. The match goes by name regardless of
  // case, so r1 keeps its id and place and takes the new spelling and the target p7.
  other.routes = {route_to("r7", "GPT-4O", "p7")};
  other.policies.system.text = "Be brief.";

  auto sum = e.import_config(codec::to_pretty(other));
  ASSERT_TRUE(sum.ok()) << sum.message();
  EXPECT_EQ(*sum, (engine::config::ImportSummary{1, 0, 0, 1, 0, true}));
  const auto after = e.config();
  EXPECT_EQ(after.settings, before.settings);
  EXPECT_EQ(after.keys, before.keys);
  EXPECT_EQ(after.providers.back().id, "p7");
  EXPECT_EQ(after.routes.front(), route_to("r1", "GPT-4O", "p7")) << "the stored route, renamed";
  EXPECT_EQ(after.policies.system.text, "Be brief.");
  EXPECT_EQ(e.models().front(), "GPT-4O") << "pushed";

  eng->shutdown();
  auto file = model::Config::from_json(read_file(dir / "config.json"));
  ASSERT_TRUE(file.ok()) << file.message();
  EXPECT_EQ(file->providers, after.providers);
  EXPECT_EQ(file->routes, after.routes);
}

TEST_F(OpsImportTest, AFailingImportStoresNothingAtAll) {
  model::Config c = device_config();
  // Adds p3 to p99. With p1 and p2 that makes 99 providers, which leaves room for exactly one
  // more.
  for (int i = 2; i < 99; ++i) c.providers.push_back(provider_named(fmt::format("p{}", i + 1)));
  auto& e = start_on(c);
  const model::Config before = e.config();

  model::Policies many;
  many.mask.rules.assign(51, model::MaskRule{"r", "x"});
  struct Case {
    std::string what;
    engine::config::Export doc;
    std::string message;
  } cases[] = {
      // The first new provider fits as the 100th, the second does not.
      {"101 providers",
       {"zirozuru-config",
        1,
        0,
        {provider_named("n1"), provider_named("n2")},
        {route_to("", "fresh", "n1")},
        model::Policies{}},
       "服务商最多 100 个"},
      {"51 rules",
       {"zirozuru-config",
        1,
        0,
        {provider_named("p1", "Renamed")},
        {route_to("", "fresh", "p1")},
        many},
       "自定义规则最多 50 条"},
  };
  for (const auto& k : cases) {
    // Both documents begin with entries that would be accepted, such as a renamed p1 and a new
    // route. The comparison with the snapshot shows that these are not kept when a later part is
    // refused.
    EXPECT_EQ(refusal(e.import_config(k.doc.serialize())), k.message) << k.what;
    EXPECT_EQ(e.config(), before) << k.what;
    EXPECT_FALSE(dirty()) << k.what;
    EXPECT_FALSE(rx->try_receive()) << k.what;
  }
  // The text is checked before anything else.
  EXPECT_EQ(refusal(e.import_config("[]")), "这不是 Zirozuru 导出的配置");
  // Broken JSON has its own message. "[]" above parses, but it is not an object that could hold a
  // configuration.
  EXPECT_EQ(refusal(e.import_config("{")), "这段内容不是 JSON");
  // Only an empty provider list: accepted, nothing imported, policies untouched.
  auto empty = e.import_config(R"({"providers":[]})");
  ASSERT_TRUE(empty.ok()) << empty.message();
  // The document has no format or version member and is accepted all the same. Without policies in
  // it, the summary equals a default one and the device's own policies remain.
  EXPECT_EQ(*empty, engine::config::ImportSummary{});
  EXPECT_EQ(e.config(), before);
}

}  // namespace
}  // namespace engine_test
