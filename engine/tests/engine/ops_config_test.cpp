/*
 * Checks the engine's configuration edits by starting it on a prepared configuration and calling
 * the facade's operations one after another. An accepted edit shows in e.config(), and the tests
 * follow it further into the dirty mark, the signals counted by rx, the price table or the saved
 * file. A refused edit comes back as a message, which refusal() turns into plain text to compare,
 * with "(accepted)" standing for success. Limits, name clashes, generated ids, moves, copies and
 * the proxy fallback each get their own starting configuration, so the tests do not depend on one
 * another.
 */
#include "ops_support.hpp"

#include <functional>

namespace engine_test {
namespace {

using OpsConfigTest = OpsFixture;

// Every list at its limit, so each kind of refusal can be met in one engine.
model::Config config_at_limits() {
  // Ids count up from zero, so the last entries are p99, r149 and k49 under limits of 100, 150 and
  // 50. Tests pick entries by these ids, for instance r149 as the route at the back of the list.
  model::Config c = config_with(false);
  for (std::size_t i = 0; i < model::kMaxProviders; ++i)
    c.providers.push_back(provider_named(fmt::format("p{}", i)));
  for (std::size_t i = 0; i < model::kMaxRoutes; ++i)
    c.routes.push_back(route_to(fmt::format("r{}", i), fmt::format("model-{}", i), "p0"));
  // The literal 50 has to match the engine's key limit: with fewer keys the "51st key" case would
  // be accepted.
  for (std::size_t i = 0; i < 50; ++i)
    c.keys.push_back(client_key(fmt::format("k{}", i), fmt::format("key {}", i)));
  // The price cases need one provider and model that exist, so that the NaN price or the unknown
  // model is the only ground for refusal.
  c.providers[0].models.push_back(model::ModelCfg{"gpt-4o", 1.0, std::nullopt, 0, 0});
  return c;
}

// One snapshot serves the whole table. A refused call that altered the configuration would
// therefore fail its own row and also the rows after it.
TEST_F(OpsConfigTest, RefusalsChangeNothingAndSignalNothing) {
  auto& e = start_on(config_at_limits());
  const model::Config before = e.config();
  model::Policies too_many_rules;
  // 51 copies of a rule, one more than the 50 the message allows.
  too_many_rules.mask.rules.assign(51, model::MaskRule{"r", "x+"});
  // NaN compares false with everything, so a plain "price < 0" check would let it through. The
  // case makes sure it is caught as well.
  const double nan = std::numeric_limits<double>::quiet_NaN();

  struct Case {
    std::string what;
    // Wrapped in a function so that the call runs inside the loop, right before the checks on its
    // effects, and not while the table is being built.
    std::function<std::string()> call;
    std::string message;
  } cases[] = {
      {"route without a name", [&] { return refusal(e.save_route(route_to("", " ", "p0"))); },
       "请填写路由名称(客户端请求里的模型名)"},
      {"route name taken", [&] { return refusal(e.save_route(route_to("", "MODEL-3", "p0"))); },
       "已经有一条叫「MODEL-3」的路由了"},
      {"151st route", [&] { return refusal(e.save_route(route_to("", "new", "p0"))); },
       "路由最多 150 条"},
      {"151st route under its own id",
       [&] { return refusal(e.save_route(route_to("mine", "new", "p0"))); }, "路由最多 150 条"},
      {"101st provider", [&] { return refusal(e.save_provider(provider_named(""))); },
       "服务商最多 100 个"},
      {"unknown provider id at 100", [&] { return refusal(e.save_provider(provider_named("zz"))); },
       "服务商最多 100 个"},
      {"provider with a bad address",
       [&] {
         // p1 already exists, so the provider limit does not apply to this save and the address
         // alone causes the refusal.
         auto p = provider_named("p1");
         p.base_url = "ftp://x";
         return refusal(e.save_provider(p));
       },
       "地址写得不对,要以 http:// 或 https:// 开头"},
      {"duplicate at 100", [&] { return refusal(e.duplicate_provider("p1")); },
       "服务商最多 100 个"},
      {"duplicate of an unknown id at 100", [&] { return refusal(e.duplicate_provider("zz")); },
       "服务商最多 100 个"},
      {"key name taken", [&] { return refusal(e.save_key(client_key("", "KEY 7"))); },
       "已经有一个叫「KEY 7」的访问密钥了"},
      {"51st key", [&] { return refusal(e.save_key(client_key("", "another"))); },
       "访问密钥最多 50 个"},
      {"key without a name", [&] { return refusal(e.save_key(client_key("k1", " "))); },
       "请给这个访问密钥起个名字"},
      {"regenerate an unknown key", [&] { return refusal(e.regenerate_key("zz")); },
       "这个访问密钥已经不存在了"},
      {"51 custom rules", [&] { return refusal(e.set_policies(too_many_rules)); },
       "自定义规则最多 50 条"},
      {"NaN price",
       [&] {
         return refusal(e.set_model_price("p0", "gpt-4o", model::Price{nan, 1, 0, 0}, 0, 0));
       },
       "价格要是不小于 0 的数"},
      {"price of an unknown provider",
       [&] { return refusal(e.set_model_price("zz", "gpt-4o", std::nullopt, 0, 0)); },
       "这个服务商已经不存在了"},
      {"price of an unknown model",
       [&] { return refusal(e.set_model_price("p0", "gpt-5", std::nullopt, 0, 0)); },
       "这个模型已经不存在了"},
      {"import of nothing", [&] { return refusal(e.import_config(" \n")); }, "没有内容可以导入"},
      {"import past the provider limit",
       [&] { return refusal(e.import_config(R"({"providers":[{"id":"new","name":"N"}]})")); },
       "服务商最多 100 个"},
  };
  // The message is compared first, then each place where a commit would leave a trace: the
  // configuration, the dirty mark, the change time and the signal channel.
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.message) << c.what;
    EXPECT_EQ(e.config(), before) << c.what;
    EXPECT_FALSE(dirty()) << c.what;
    EXPECT_FALSE(changed_at()) << c.what;
    EXPECT_FALSE(rx->try_receive()) << c.what;
  }
  // Refused calls must not add a serve run either, so the total is still one after the whole
  // table.
  EXPECT_EQ(inner().serve_runs.load(), 1u);
  // At the limit an existing route and an existing key can still be edited.
  auto edited = route_to("r149", "renamed", "p1");
  EXPECT_EQ(refusal(e.save_route(edited)), "(accepted)");
  EXPECT_EQ(e.config().routes.back(), edited);
  // k49 is the last of the 50 keys. Saving under a known id replaces the entry, so the list does
  // not grow and the limit is not reached.
  EXPECT_EQ(refusal(e.save_key(client_key("k49", "renamed key"))), "(accepted)");
  EXPECT_EQ(e.config().keys.back().name, "renamed key");
}

TEST_F(OpsConfigTest, SavingRoutesAppendsReplacesAndKeepsGivenIds) {
  model::Config c = config_with(false);
  c.providers = {provider_named("p1"), provider_named("p2")};
  c.routes = {route_to("r1", "alpha", "p1"), route_to("r2", "beta", "p1")};
  auto& e = start_on(c);

  // An empty id asks for a new entry. The engine makes up a 12-character id and returns it, and
  // the padded name is trimmed before it is stored.
  auto fresh = e.save_route(route_to("", "  gamma ", "p2"));
  ASSERT_TRUE(fresh.ok()) << fresh.message();
  EXPECT_EQ(fresh->size(), 12u);
  EXPECT_TRUE(dirty());
  EXPECT_TRUE(changed_at());
  EXPECT_EQ(rx->sent(), 1u);
  EXPECT_EQ(e.config().routes.back().name, "gamma") << "cleaned on the way in";

  // An id the configuration does not know is kept as given.
  EXPECT_EQ(*e.save_route(route_to("from-elsewhere", "delta", "p2")), "from-elsewhere");
  EXPECT_EQ(ids(e.config().routes),
            (std::vector<std::string>{"r1", "r2", *fresh, "from-elsewhere"}));

  // A replacement keeps its place; renaming a route to its own name in other case is no clash.
  EXPECT_EQ(*e.save_route(route_to("r1", "ALPHA", "p2")), "r1");
  // The whole record is compared, so the new target p2 must have replaced p1 along with the name.
  EXPECT_EQ(e.config().routes.front(), route_to("r1", "ALPHA", "p2"));
  EXPECT_EQ(e.models().front(), "ALPHA") << "pushed to the gateway's table";

  e.set_route_enabled("r2", false);
  // An id that matches nothing is not an error here: no route changes, but the call still counts
  // as a commit below.
  e.set_route_enabled("nobody", true);
  EXPECT_FALSE(e.config().routes[1].enabled);
  e.delete_route("r2");
  e.delete_route("nobody");
  EXPECT_EQ(ids(e.config().routes), (std::vector<std::string>{"r1", *fresh, "from-elsewhere"}));
  // Three saves, two set_route_enabled calls and two deletes make seven, with the two calls for
  // "nobody" included.
  EXPECT_EQ(rx->sent(), 7u) << "every operation commits, unknown ids too";
}

TEST_F(OpsConfigTest, SavingAndDeletingProviders) {
  model::Config c = config_with(false);
  c.providers = {provider_named("p1"), provider_named("p2")};
  // A price of the provider's own, under a model name that has no price from elsewhere. Once p1 is
  // deleted the lookup must come back empty.
  c.providers[0].models.push_back(model::ModelCfg{"zz-own", 1.0, model::Price{7, 7, 7, 7}, 0, 0});
  c.routes = {route_to("r1", "both", "p1"), route_to("r2", "only-p1", "p1")};
  // r1 gets a second target and r2 keeps only p1, so deleting p1 shows both outcomes: r1 is left
  // with p2, and r2 stays with an empty target list.
  c.routes[0].targets.push_back(model::RouteTarget{"p2", "m", 3});
  auto& e = start_on(c);

  auto fresh = e.save_provider(provider_named("", " New "));
  ASSERT_TRUE(fresh.ok()) << fresh.message();
  EXPECT_EQ(fresh->size(), 12u);
  EXPECT_EQ(e.config().providers.back().name, "New");
  EXPECT_EQ(*e.save_provider(provider_named("given")), "given");

  // A replacement is the record as sent: nothing of the stored one survives.
  model::Provider bare;
  // Only id and name are set. If the save merged with the stored record, the old api_keys would
  // still be there afterwards.
  bare.id = "p2";
  bare.name = "Bare";
  EXPECT_EQ(*e.save_provider(bare), "p2");
  EXPECT_EQ(e.config().providers[1].name, "Bare");
  EXPECT_TRUE(e.config().providers[1].api_keys.empty());

  e.set_provider_enabled("p2", false);
  EXPECT_FALSE(e.config().providers[1].enabled);

  ASSERT_TRUE(inner().prices()->price("p1", "zz-own"));
  e.delete_provider("p1");
  const auto after = e.config();
  EXPECT_EQ(ids(after.providers), (std::vector<std::string>{"p2", *fresh, "given"}));
  ASSERT_EQ(after.routes.size(), 2u) << "a route left without targets stays";
  EXPECT_EQ(after.routes[0].targets, (std::vector<model::RouteTarget>{{"p2", "m", 3}}));
  EXPECT_TRUE(after.routes[1].targets.empty());
  EXPECT_FALSE(inner().prices()->price("p1", "zz-own")) << "the price table followed";

  // The file is read only after shutdown, so the comparison does not depend on when the engine
  // writes its changes out.
  eng->shutdown();
  auto stored = model::Config::from_json(read_file(dir / "config.json"));
  ASSERT_TRUE(stored.ok()) << stored.message();
  EXPECT_EQ(stored->providers, after.providers);
  EXPECT_EQ(stored->routes, after.routes);
}

// A move swaps the entry with the one step places away and does not shift those between: "a" by 2
// goes from index 0 to 2 and gives c b a d. A target outside the list leaves the order alone.
TEST_F(OpsConfigTest, MovesSwapTwoEntriesAndAlwaysCommit) {
  model::Config c = config_with(false);
  for (const char* id : {"a", "b", "c", "d"}) {
    c.providers.push_back(provider_named(id));
    c.routes.push_back(route_to(id, std::string("route-") + id, "a"));
  }
  auto& e = start_on(c);
  struct Case {
    std::string id;
    // The extremes check the index arithmetic: "b" sits at index 1, and 1 + INT32_MAX does not fit
    // in 32 bits.
    std::int32_t step;
    std::vector<std::string> order;  // after the move, starting from a b c d each time
  } cases[] = {
      {"a", -1, {"a", "b", "c", "d"}},        {"d", 1, {"a", "b", "c", "d"}},
      {"a", 2, {"c", "b", "a", "d"}},         {"c", -1, {"a", "c", "b", "d"}},
      {"b", 0, {"a", "b", "c", "d"}},         {"a", 4, {"a", "b", "c", "d"}},
      {"zz", 1, {"a", "b", "c", "d"}},        {"d", -3, {"d", "b", "c", "a"}},
      {"b", INT32_MIN, {"a", "b", "c", "d"}}, {"b", INT32_MAX, {"a", "b", "c", "d"}},
  };
  for (const auto& k : cases) {
    // Providers and routes share the ids a to d, so one table of expected orders serves both move
    // functions.
    for (bool routes : {true, false}) {
      // Back to a b c d: moving through the facade itself would commit too.
      ASSERT_FALSE(inner().commit([&](model::Config& cfg) -> std::optional<std::string> {
        cfg.providers = c.providers;
        cfg.routes = c.routes;
        return std::nullopt;
      }));
      // The reset above is a commit itself. Its dirty mark is cleared and the signal count taken
      // afterwards, so that the checks below see the move alone.
      forget_dirty();
      const auto sent = rx->sent();
      if (routes) {
        e.move_route(k.id, k.step);
        EXPECT_EQ(ids(e.config().routes), k.order) << k.id << " " << k.step;
      } else {
        e.move_provider(k.id, k.step);
        EXPECT_EQ(ids(e.config().providers), k.order) << k.id << " " << k.step;
      }
      // This holds for the rows that leave the order unchanged too, such as step 0 or the unknown
      // id "zz".
      EXPECT_TRUE(dirty()) << k.id << " " << k.step;
      EXPECT_EQ(rx->sent(), sent + 1) << k.id << " " << k.step;
    }
  }
}

TEST_F(OpsConfigTest, DuplicatingAProvider) {
  model::Config c = config_with(false);
  auto work = provider_named("w", "Work");
  // The fields are filled in so that the whole-record comparison below would notice one that the
  // copy dropped. The copy of a disabled provider stays disabled.
  work.api_keys = {"sk-1", "sk-2"};
  work.models = {model::ModelCfg{"m1", 2.0, model::Price{1, 2, 3, 4}, 1000, 100}};
  work.headers = {{"x-team", "a"}};
  work.enabled = false;
  // 38 letters, a space and the two characters of the suffix make 41, one over the name limit of
  // 40. The cut counts characters, not bytes: the shortened name is 42 bytes long in UTF-8.
  c.providers = {work, provider_named("next"), provider_named("long", std::string(38, 'n'))};
  auto& e = start_on(c);

  auto copy = e.duplicate_provider("w");
  ASSERT_TRUE(copy.ok()) << copy.message();
  const auto after = e.config().providers;
  // The copy goes directly behind its source, not to the end of the list.
  EXPECT_EQ(ids(after), (std::vector<std::string>{"w", *copy, "next", "long"}));
  model::Provider expected = work;
  expected.id = *copy;
  expected.name = "Work 副本";
  EXPECT_EQ(after[1], expected);
  EXPECT_EQ(copy->size(), 12u);

  auto long_copy = e.duplicate_provider("long");
  ASSERT_TRUE(long_copy.ok());
  EXPECT_EQ(e.config().providers.back().name, std::string(38, 'n') + " 副")
      << "41 characters cut to 40";
  EXPECT_EQ(e.config().providers.back().id, *long_copy);

  const auto sent = rx->sent();
  // With room in the list an unknown id gets its own message. At 100 providers the same mistake is
  // answered with the limit, as the refusal table shows.
  EXPECT_EQ(refusal(e.duplicate_provider("gone")), "这个服务商已经不存在了");
  EXPECT_EQ(e.config().providers.size(), 5u);
  EXPECT_EQ(rx->sent(), sent);
}

TEST_F(OpsConfigTest, ProxyOfAProviderFallsBackToTheSettings) {
  model::Config c = config_with(false);
  c.settings.upstream_proxy = "socks5://127.0.0.1:1080";
  auto& e = start_on(c);
  auto p = provider_named("p");
  // p is never saved: proxy_of works from the record it is given and looks only to the stored
  // settings for the fallback.
  EXPECT_EQ(inner().proxy_of(p), "socks5://127.0.0.1:1080");
  p.proxy = "  http://127.0.0.1:3128 ";
  EXPECT_EQ(inner().proxy_of(p), "http://127.0.0.1:3128");
  // A proxy of nothing but blanks counts as not set. With the settings' proxy cleared as well, the
  // result is empty and not the blanks.
  p.proxy = " \t";
  ASSERT_FALSE(e.edit_settings([](model::Settings& s) { s.upstream_proxy.clear(); }));
  EXPECT_EQ(inner().proxy_of(p), "");
}

}  // namespace
}  // namespace engine_test
