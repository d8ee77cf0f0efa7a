/*
 * Checks how an owner's share settings and the gateway configuration become the bundle that
 * holders of a code receive. `ShareConfig::cleaned` brings the settings into range or refuses
 * them, `bundle` picks the providers, models and routes to share, and `seal_bundle` encrypts the
 * resulting JSON under a key from the share code. The fingerprint follows the bundle's content,
 * and `seal_config` keeps the owner's own settings under the account address. Most tests start
 * from `sample()`, whose providers and routes each stand for one case of the selection.
 */
#include "gateway/route/table.hpp"
#include "seal/seal.hpp"
#include "share/sealed.hpp"
#include "share/share_config.hpp"
#include "share/token.hpp"
#include "support/holder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <optional>
#include <string>

namespace {

using share::bundle::Bundle;
using share::bundle::ShareConfig;

// Fields other than the id keep their defaults, so a model built here can be compared whole with
// one taken from a bundle.
model::ModelCfg model_named(std::string id) {
  model::ModelCfg m;
  m.id = std::move(id);
  return m;
}

// Name, URL and key are built from the id, so a test can tell which provider a value came from:
// `a` has the key `sk-a`. The id is copied, not moved, because the lines after it still read it.
model::Provider provider(std::string id, std::vector<std::string> models, bool enabled = true) {
  model::Provider p;
  p.id = id;
  p.name = "P " + id;
  p.base_url = "https://" + id + ".example.test/v1";
  p.api_keys = {"sk-" + id};
  p.enabled = enabled;
  for (auto& m : models) p.models.push_back(model_named(std::move(m)));
  return p;
}

model::Route route(std::string name, std::vector<model::RouteTarget> targets, bool enabled = true) {
  model::Route r;
  // Must come before the name is moved away, or the id would be built from a moved-from string.
  r.id = "r-" + name;
  r.name = std::move(name);
  r.targets = std::move(targets);
  r.enabled = enabled;
  return r;
}

// a and b share models; c has none; d is switched off.
model::Config sample() {
  model::Config c;
  // The order matters: tests change providers by index, 0 being `a` and 3 the disabled `d`.
  c.providers = {provider("a", {"gpt-4o", "gpt-mini", "text-embed"}), provider("b", {"claude-3"}),
                 provider("c", {}), provider("d", {"gpt-4o"}, false)};
  // These values concern only the owner. They are set so that a test can see the bundle reset
  // them.
  c.providers[0].note = "private";
  c.providers[0].budget.limit = 5.0;
  c.providers[0].balance.on = true;
  c.providers[0].balance.url = "https://balance.example.test";
  // `chat` loses one target with `d`, `only-d` loses its only one, `off` is disabled though its
  // target is fine, and `gpt-any` has a target with an empty upstream model.
  c.routes = {route("chat", {{"a", "gpt-4o", 2}, {"b", "claude-3", 1}, {"d", "gpt-4o", 1}}),
              route("only-d", {{"d", "gpt-4o", 1}}), route("off", {{"a", "", 1}}, false),
              route("gpt-any", {{"a", "", 1}, {"b", "claude-3", 1}})};
  return c;
}

std::vector<std::string> ids(const std::vector<model::Provider>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.id);
  return out;
}

std::vector<std::string> names(const std::vector<model::Route>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.name);
  return out;
}

using fake::open_bundle;

TEST(ShareCleaned, ClampsSortsAndCleans) {
  ShareConfig c;
  c.code = "KEEP";
  // The name is trimmed, loses its control character and is cut to 40 characters, not bytes: 小明,
  // the space and 的 make 4, which leaves room for 36 of the 50 `x`.
  c.name = "  小明\x01 的" + std::string(50, 'x');
  c.note = "\tnote ";
  c.message = " hello\x7f ";
  c.day = 0;
  c.max_devices = 0;
  c.tz = -900;
  c.expires_at = -5;
  // The ids come back sorted and without the repeated `b`.
  c.providers = {"b", "a", "b"};
  c.all = false;
  c.monthly = false;
  c.created_at = 7;
  c.bundle_fp = "fp";
  c.include = "  gpt  ";
  auto got = ShareConfig::cleaned(c);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->name, "小明 的" + std::string(36, 'x'));
  EXPECT_EQ(got->note, "note");
  EXPECT_EQ(got->message, "hello");
  EXPECT_EQ(got->include, "gpt");
  EXPECT_EQ(got->day, 1);
  EXPECT_EQ(got->max_devices, 1u);
  EXPECT_EQ(got->tz, -840);
  EXPECT_EQ(got->expires_at, 0);
  EXPECT_EQ(got->providers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got->code, "KEEP");
  EXPECT_FALSE(got->all);
  EXPECT_FALSE(got->monthly);
  EXPECT_EQ(got->created_at, 7);
  EXPECT_EQ(got->bundle_fp, "fp");

  // The second round tries the upper ends: day 28, a day every month has, ten devices and a `tz`
  // of 840.
  c = ShareConfig{};
  c.day = 29;
  c.max_devices = 11;
  c.tz = 900;
  // The 201 ids are added from `p200` down to `p000`. Sorting has to come before the cut to 200:
  // cut first, the list would lose `p000` instead of `p200`.
  for (int i = 0; i < 201; ++i) c.providers.push_back(fmt::format("p{:03}", 200 - i));
  got = ShareConfig::cleaned(c);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->day, 28);
  EXPECT_EQ(got->max_devices, 10u);
  EXPECT_EQ(got->tz, 840);
  ASSERT_EQ(got->providers.size(), 200u);
  EXPECT_EQ(got->providers.front(), "p000");
  EXPECT_EQ(got->providers.back(), "p199");
}

TEST(ShareCleaned, PatternsAndQuota) {
  // Everything but the three arguments stays at its default, so a refusal can only come from them.
  auto with = [](std::string include, std::string exclude, std::uint64_t quota = 0) {
    ShareConfig c;
    c.include = std::move(include);
    c.exclude = std::move(exclude);
    c.quota = quota;
    return ShareConfig::cleaned(c);
  };
  // 500 characters of three bytes each are 1500 bytes, and they pass below: the limit counts
  // characters.
  std::string chinese;
  for (int i = 0; i < 500; ++i) chinese += "模";
  EXPECT_TRUE(with(std::string(500, 'a'), "").ok());
  EXPECT_TRUE(with(chinese, chinese).ok());
  // The exclude pattern is broken too, but the length of the include pattern is reported first.
  EXPECT_EQ(with(std::string(501, 'a'), "(").message(), "「只分享」的匹配规则太长了");
  EXPECT_EQ(with("", chinese + "模").message(), "「不分享」的匹配规则太长了");

  // Confirms that RE2 itself refuses this pattern, which the messages below depend on. `Quiet`
  // keeps it from logging the error.
  const RE2 bad("gpt(", RE2::Quiet);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(with("", "gpt(").message(), "「不分享」的匹配规则不对:少了右括号「)」(在「gpt(」这里)");
  EXPECT_EQ(with("gpt(", "[").message(), "「只分享」的匹配规则不对:少了右括号「)」(在「gpt(」这里)")
      << "the first failure only";

  // The quota limit of 10^15 is itself allowed; one more is refused.
  EXPECT_TRUE(with("", "", 1'000'000'000'000'000).ok());
  EXPECT_EQ(with("", "", 1'000'000'000'000'001).message(), "额度太大了");
}

TEST(ShareBundle, SharesEnabledProvidersWithModelsAndNarrowsRoutes) {
  const auto config = sample();
  ShareConfig s;
  s.name = "家人";
  s.quota = 1000;
  s.monthly = false;
  s.day = 9;
  s.tz = 480;
  s.message = "hi";
  s.expires_at = 123;
  const Bundle b = s.bundle(config);
  // `c` is left out for having no models, `d` for being disabled.
  EXPECT_EQ(ids(b.providers), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names(b.routes), (std::vector<std::string>{"chat", "gpt-any"}));
  // The target on `d` is gone; the others keep their order and their numbers.
  EXPECT_EQ(b.routes[0].targets,
            (std::vector<model::RouteTarget>{{"a", "gpt-4o", 2}, {"b", "claude-3", 1}}));
  EXPECT_EQ(b.routes[0].id, "r-chat");

  // Keys stay; what only concerns the owner is reset.
  const auto& a = b.providers[0];
  EXPECT_EQ(a.api_keys, (std::vector<std::string>{"sk-a"}));
  EXPECT_EQ(a.base_url, config.providers[0].base_url);
  EXPECT_TRUE(a.note.empty());
  EXPECT_EQ(a.budget, model::Budget{});
  EXPECT_EQ(a.balance, model::BalanceCfg{});

  EXPECT_EQ(b.v, 1u);
  EXPECT_EQ(b.name, "家人");
  EXPECT_EQ(b.quota, 1000u);
  EXPECT_FALSE(b.monthly);
  EXPECT_EQ(b.day, 9);
  EXPECT_EQ(b.tz, 480);
  EXPECT_EQ(b.message, "hi");
  EXPECT_EQ(b.expires_at, 123);

  // The list can only narrow the choice: naming `c` and `d` does not bring in a provider without
  // models or a disabled one. Both routes stay, since each still has a target on `b`.
  s.all = false;
  s.providers = {"b", "c", "d"};
  auto chosen = s.bundle(config);
  EXPECT_EQ(ids(chosen.providers), (std::vector<std::string>{"b"})) << "d is switched off";
  EXPECT_EQ(names(chosen.routes), (std::vector<std::string>{"chat", "gpt-any"}));
  // `all` is still false here, so an empty list shares nothing rather than everything.
  s.providers.clear();
  auto none = s.bundle(config);
  EXPECT_TRUE(none.providers.empty());
  EXPECT_TRUE(none.routes.empty());
}

TEST(ShareBundle, PatternsFilterModelsRouteNamesAndUpstreamModels) {
  const auto config = sample();
  ShareConfig s;
  // A pattern may match anywhere in a name. `a` keeps `gpt-4o` and `gpt-mini` but not
  // `text-embed`, and `b` drops out because none of its models match.
  s.include = "gpt";
  auto b = s.bundle(config);
  ASSERT_EQ(ids(b.providers), (std::vector<std::string>{"a"}));
  EXPECT_EQ(b.providers[0].models.size(), 2u);
  // "chat" fails the pattern although its targets would pass; "gpt-any" keeps its empty upstream
  // model and loses the target whose upstream model fails.
  ASSERT_EQ(names(b.routes), (std::vector<std::string>{"gpt-any"}));
  EXPECT_EQ(b.routes[0].targets, (std::vector<model::RouteTarget>{{"a", "", 1}}));

  s.include.clear();
  // `(?i)` also covers the second alternative. `gpt-mini` and `text-embed` both go, one by each
  // half, and `gpt-4o` is left.
  s.exclude = "(?i)MINI|embed";
  b = s.bundle(config);
  ASSERT_EQ(b.providers.size(), 2u);
  EXPECT_EQ(b.providers[0].models, (std::vector<model::ModelCfg>{model_named("gpt-4o")}));

  // `gpt-any` is excluded by its own name. The name `chat` passes, but the upstream models of its
  // targets do not, and a route without targets is dropped.
  s.exclude = "gpt|claude";
  b = s.bundle(config);
  EXPECT_EQ(ids(b.providers), (std::vector<std::string>{"a"})) << "only text-embed is left";
  EXPECT_TRUE(b.routes.empty());
}

TEST(ShareBundle, FallbackOnlyWhenTheSharedPartServesIt) {
  auto config = sample();
  ShareConfig s;
  // The spaces are trimmed before the lookup. A shared model's name will do as a fallback, and so
  // will a shared route's, as with `chat` next.
  config.settings.fallback_model = "  claude-3 ";
  EXPECT_EQ(s.bundle(config).fallback, "claude-3");
  config.settings.fallback_model = "chat";
  EXPECT_EQ(s.bundle(config).fallback, "chat");
  s.all = false;
  s.providers = {"a"};
  config.settings.fallback_model = "claude-3";
  EXPECT_EQ(s.bundle(config).fallback, "") << "only b serves it, and b is not shared";
  config.settings.fallback_model = "   ";
  // A fresh `ShareConfig` shares all providers, so the empty result comes from the blank setting
  // and not from the narrowed selection above.
  EXPECT_EQ(ShareConfig{}.bundle(config).fallback, "");
}

TEST(ShareBundle, JsonFormRoundTripsWithElevenKeys) {
  auto config = sample();
  config.settings.fallback_model = "chat";
  ShareConfig s;
  s.name = "n";
  const Bundle b = s.bundle(config);
  const std::string text = b.to_compact();
  // Member order is part of the form: `v`, `name` and `providers` lead, and the check below pins
  // the seven that follow `routes`.
  EXPECT_TRUE(text.starts_with(R"({"v":1,"name":"n","providers":[{"id":"a",)")) << text;
  EXPECT_NE(text.find(R"(],"fallback":"chat","quota":0,"monthly":true,"day":1,"tz":0,)"
                      R"("message":"","expires_at":0})"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("\": "), std::string::npos);
  auto back = Bundle::from_json(text);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, b);
}

TEST(ShareFingerprint, FollowsWhatHoldersReceive) {
  const auto config = sample();
  ShareConfig s;
  s.name = "n";
  // 24 lowercase hex digits, equal for equal input, so a kept fingerprint can later be compared
  // with a new one.
  const std::string fp = s.fingerprint(config);
  ASSERT_EQ(fp.size(), 24u);
  EXPECT_TRUE(RE2::FullMatch(fp, "[0-9a-f]{24}")) << fp;
  EXPECT_EQ(s.fingerprint(config), fp);

  // `change` edits copies of the settings and the configuration; `changes` says whether the
  // fingerprint must then differ. The rule is whether the edit reaches the bundle.
  struct Case {
    const char* what;
    std::function<void(ShareConfig&, model::Config&)> change;
    bool changes;
  };
  // Index 3 is the disabled `d` and index 2 is `c` without models, so edits to them must not show.
  // The private note and the device limit stay with the owner.
  const Case cases[] = {
      {"rename", [](ShareConfig& c, model::Config&) { c.name = "m"; }, true},
      {"shared key", [](ShareConfig&, model::Config& m) { m.providers[0].api_keys = {"sk-new"}; },
       true},
      {"shared models",
       [](ShareConfig&, model::Config& m) { m.providers[1].models.push_back(model_named("x")); },
       true},
      {"fallback", [](ShareConfig&, model::Config& m) { m.settings.fallback_model = "chat"; },
       true},
      {"note", [](ShareConfig& c, model::Config&) { c.note = "private"; }, false},
      {"max devices", [](ShareConfig& c, model::Config&) { c.max_devices = 9; }, false},
      {"provider note", [](ShareConfig&, model::Config& m) { m.providers[0].note = "x"; }, false},
      {"provider budget", [](ShareConfig&, model::Config& m) { m.providers[0].budget.limit = 9; },
       false},
      {"unshared provider", [](ShareConfig&, model::Config& m) { m.providers[3].api_keys = {"k"}; },
       false},
      {"empty provider", [](ShareConfig&, model::Config& m) { m.providers[2].name = "C"; }, false},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, so that one edit can't carry over into the next.
    ShareConfig s2 = s;
    model::Config m = config;
    c.change(s2, m);
    EXPECT_EQ(s2.fingerprint(m) != fp, c.changes) << c.what;
  }
}

TEST(SealedBundle, OpensWithTheCodesKeyToTheSameJson) {
  const auto keys = share::token::Token::generate().keys();
  ShareConfig s;
  s.name = "n";
  const Bundle b = s.bundle(sample());
  auto first = share::bundle::seal_bundle(keys.seal, b);
  auto second = share::bundle::seal_bundle(keys.seal, b);
  ASSERT_TRUE(first.ok() && second.ok());
  // Equal content gives different text each time, so comparing sealed bundles does not show
  // whether the content changed; the fingerprint does.
  EXPECT_NE(*first, *second);
  const std::string json = b.to_compact();
  // 3 characters for `b1.`, then nonce and tag as 40 extra bytes, with the base64 length rounded
  // up. 10 bytes of JSON would give 3 + 202 / 3 = 70.
  EXPECT_EQ(first->size(), 3 + ((json.size() + 40) * 4 + 2) / 3);
  EXPECT_TRUE(RE2::FullMatch(*first, "b1\\.[A-Za-z0-9_-]+")) << *first;
  EXPECT_EQ(open_bundle(keys.seal, *first), json);
  EXPECT_EQ(open_bundle(keys.seal, *second), json);
  EXPECT_EQ(open_bundle(share::token::Token::generate().keys().seal, *first), std::nullopt);
}

TEST(SealedBundle, SealsAtMost512KiB) {
  const auto keys = share::token::Token::generate().keys();
  Bundle b;
  // The size with an empty message. Each `x` needs no escaping and adds one byte, so the filler
  // brings the JSON to exactly the limit.
  const std::size_t bare = b.to_compact().size();
  b.message = std::string(share::bundle::kMaxBundleBytes - bare, 'x');
  ASSERT_EQ(b.to_compact().size(), 524'288u);
  auto fits = share::bundle::seal_bundle(keys.seal, b);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(open_bundle(keys.seal, *fits)->size(), 524'288u);
  // One byte over is refused. The limit is on the JSON, not on the sealed text, which at 524288
  // bytes of JSON is already 699107 characters long.
  b.message += 'x';
  EXPECT_EQ(
      share::bundle::seal_bundle(keys.seal, b).message(),
      "这个访问码要带的服务商和模型太多了,分享内容放不下(可以用「只分享」或「不分享」缩小范围)");
}

TEST(OwnerBlob, SameForSameInputsAndOpensOnlyUnderTheEmail) {
  ShareConfig c;
  c.code = "ABCDE-FGHJK-MNPQR-STVWX-YZ012";
  c.name = "家人";
  c.quota = 5;
  const std::string blob = share::bundle::seal_config("a@b.co", c);
  EXPECT_TRUE(blob.starts_with("enc1:"));
  // Unlike a bundle, the owner's blob is deterministic, so unchanged settings give the same text
  // again.
  EXPECT_EQ(share::bundle::seal_config("a@b.co", c), blob);
  EXPECT_NE(share::bundle::seal_config("x@b.co", c), blob);
  EXPECT_EQ(share::bundle::open_config("a@b.co", blob), c);
  EXPECT_EQ(share::bundle::open_config("x@b.co", blob), std::nullopt);
  EXPECT_EQ(share::bundle::open_config("a@b.co", blob.substr(5)), std::nullopt);
  // This seal opens, but its content is broken JSON; the next one holds valid JSON that is not an
  // object. Both end in `nullopt`, like a wrong address.
  EXPECT_EQ(share::bundle::open_config("a@b.co", seal::account_seal("a@b.co", "[1,")),
            std::nullopt);
  EXPECT_EQ(share::bundle::open_config("a@b.co", seal::account_seal("a@b.co", "\"text\"")),
            std::nullopt);

  // Written before day, max_devices, all and monthly existed.
  auto old = share::bundle::open_config(
      "a@b.co", seal::account_seal("a@b.co", R"({"code":"C","name":"n","quota":9})"));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->name, "n");
  EXPECT_EQ(old->quota, 9u);
  // These defaults decide what older blobs mean. If a missing `all` read as false, a blob without
  // a provider list would share nothing.
  EXPECT_EQ(old->day, 1);
  EXPECT_EQ(old->max_devices, 2u);
  EXPECT_TRUE(old->all);
  EXPECT_TRUE(old->monthly);
}

TEST(SealedBundle, HoldersSeeTheSharedModels) {
  // The bundle as the holder's application would turn it into a route table.
  auto config = sample();
  ShareConfig s;
  s.exclude = "embed";
  const auto keys = share::token::Token::generate().keys();
  auto sealed = share::bundle::seal_bundle(keys.seal, s.bundle(config));
  ASSERT_TRUE(sealed.ok());
  auto opened = Bundle::from_json(*open_bundle(keys.seal, *sealed));
  ASSERT_TRUE(opened.ok());
  // Built from the bundle after sealing, opening and parsing, so anything lost on the way would
  // show in the names.
  const auto table =
      gateway::route::RouteTable::build(opened->providers, opened->routes, opened->fallback);
  // Route names and model names form one sorted list. `gpt-4o` comes from `a` alone, `text-embed`
  // is excluded, and `only-d` and `off` never entered the bundle.
  EXPECT_EQ(table.model_names(),
            (std::vector<std::string>{"chat", "claude-3", "gpt-4o", "gpt-any", "gpt-mini"}));
}

}  // namespace
