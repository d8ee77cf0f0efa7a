/*
 * Checks how a configuration becomes a set of account items and how changed items come back into
 * it. snapshot() turns settings, policies, providers and routes into JSON items under digest keys,
 * with secrets sealed for an e-mail, and apply_replica() takes a replica of such items and updates
 * both the configuration and the replica. The snapshot passed along must describe the local
 * configuration, because its refs lead from a digest key back to a local provider or route. Later
 * tests cover the per-member edit times that understand() normalises and the merging of two id
 * orders.
 */
#include "engine/account/items.hpp"

#include "codec/codec.hpp"
#include "common/json.hpp"
#include "engine/account/secrets.hpp"
#include "model/config_json.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <functional>
#include <limits>

namespace {

namespace acc = engine::account;
using acc::ItemRef;
using replica::Entry;
using replica::Replica;

// Secrets are sealed for this e-mail and open only with the same one, so snapshot and apply must
// be given the same value.
constexpr std::string_view kEmail = "a@b.co";

model::Provider item_provider(std::string id, std::string key = "sk-1") {
  model::Provider p;
  p.id = std::move(id);
  p.name = "P " + p.id;
  p.base_url = "https://example.test/v1";
  p.api_keys = {std::move(key)};
  return p;
}

model::Route item_route(std::string id) {
  model::Route r;
  r.id = std::move(id);
  r.name = "R " + r.id;
  r.targets = {model::RouteTarget{"p1", "m", 1}};
  return r;
}

// Every item of the snapshot as a live entry of the account.
Replica replica_of(const acc::Snapshot& snap, std::int64_t at = 1) {
  Replica r;
  for (const auto& [key, value] : snap.items) r.entries[key] = Entry{at, false, value};
  return r;
}

// Comparing the written text also checks the order of members, which the tests of the type member
// rely on.
std::string text_of(const boost::json::value& v) { return common::json::write(v); }

TEST(SyncItems, KeysAreDigestsOfKindAndId) {
  EXPECT_EQ(acc::item_key("settings"), "cde0fb0dec1400c54a0f7e7eafa73624");
  EXPECT_EQ(acc::item_key("policies"), "5b3a02e57af9b55aae545b599baa6a67");
  EXPECT_EQ(acc::item_key("provider:a"), "8c4898d0a15d8303bb3068848b732b0e");
  EXPECT_EQ(acc::item_key("route:a"), "7071b31b29df48ea8c9c5ca4cd846df6");

  model::Config c;
  c.providers = {item_provider("a")};
  c.routes = {item_route("a")};
  const auto snap = acc::snapshot(c, kEmail);
  // Settings, policies, one provider and one route make four items. Only the provider and the
  // route get a ref, since settings and policies have fixed keys and no id to lead back to.
  EXPECT_EQ(snap.items.size(), 4u);
  EXPECT_EQ(snap.refs.at("8c4898d0a15d8303bb3068848b732b0e"), ItemRef::provider("a"));
  EXPECT_EQ(snap.refs.at("7071b31b29df48ea8c9c5ca4cd846df6"), ItemRef::route("a"));
  EXPECT_EQ(snap.refs.size(), 2u);
}

TEST(SyncItems, SecretsAreSealedAndNamesStayPlain) {
  model::Config c = model::Config::make_default();
  model::Provider p = item_provider("p1");
  // The second key is empty on purpose: API keys are sealed even when empty, while an empty mask
  // word or proxy stays an empty string.
  p.api_keys = {"sk-live", ""};
  p.headers = {{"X-Api-Token", "hv"}};
  p.proxy = "http://user:pw@proxy.test:8080";
  model::Provider bare = item_provider("p2");
  c.providers = {p, bare};
  c.settings.upstream_proxy = "socks5://u:p@127.0.0.1:1080";
  c.policies.mask.words = {"secret-word", ""};
  c.policies.mask.allow = {"ok@example.com"};
  c.policies.mask.rules = {model::MaskRule{"rule", "[0-9]+"}};
  c.policies.system.text = "be brief";

  const auto snap = acc::snapshot(c, kEmail);
  // A sealed text is recognised by its prefix alone. as_string() throws when the value is not a
  // string, so a member of the wrong kind fails the test as well.
  auto sealed = [](const boost::json::value& v) { return v.as_string().starts_with("enc1:"); };
  const auto& item = snap.items.at(acc::item_key("provider:p1")).as_object();
  EXPECT_EQ(item.at("type"), "provider");
  ASSERT_EQ(item.at("api_keys").as_array().size(), 2u);
  for (const auto& k : item.at("api_keys").as_array()) EXPECT_TRUE(sealed(k)) << text_of(k);
  ASSERT_TRUE(item.at("headers").as_object().contains("X-Api-Token"));
  EXPECT_TRUE(sealed(item.at("headers").at("X-Api-Token")));
  EXPECT_TRUE(sealed(item.at("proxy")));
  EXPECT_EQ(item.at("id"), "p1");
  EXPECT_EQ(snap.items.at(acc::item_key("provider:p2")).at("proxy"), "") << "no proxy stays empty";

  const auto& settings = snap.items.at(acc::item_key("settings")).as_object();
  EXPECT_TRUE(sealed(settings.at("upstream_proxy")));
  EXPECT_EQ(text_of(settings.at("provider_order")), R"(["p1","p2"])");
  EXPECT_EQ(settings.at("max_attempts"), 4);
  // The type member is expected last, where with_type appends it to an object that has none.
  EXPECT_EQ(std::prev(settings.end())->key(), "type");

  const auto& pol = snap.items.at(acc::item_key("policies"));
  EXPECT_TRUE(sealed(pol.at("mask").at("words").at(0)));
  EXPECT_EQ(pol.at("mask").at("words").at(1), "") << "empty texts are not sealed";
  EXPECT_TRUE(sealed(pol.at("mask").at("allow").at(0)));
  EXPECT_TRUE(sealed(pol.at("mask").at("rules").at(0).at("name")));
  EXPECT_TRUE(sealed(pol.at("mask").at("rules").at(0).at("pattern")));
  EXPECT_TRUE(sealed(pol.at("system").at("text")));
  EXPECT_EQ(pol.at("type"), "policies");

  // Deterministic: a second snapshot is equal, and the item opens back to the configuration.
  EXPECT_EQ(acc::snapshot(c, kEmail), snap);
  auto opened = acc::open_policies(pol, kEmail);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, c.policies);
  // Opening with another e-mail yields no policies at all rather than policies with some texts
  // missing.
  EXPECT_FALSE(acc::open_policies(pol, "other@b.co").has_value());
}

TEST(SyncItems, SizeLimitAndLaterItemsUnderOneKey) {
  acc::Snapshot snap;
  // {"s":"…"} is the text plus 8 bytes.
  acc::add_item(snap, "fits", boost::json::value{{"s", std::string(acc::kMaxItemBytes - 8, 'x')}},
                std::nullopt);
  // One byte more than the item above: kMaxItemBytes - 7 characters plus 8 bytes of JSON is
  // kMaxItemBytes + 1. The item is left out, but its key is recorded as oversize and its ref is
  // kept.
  acc::add_item(snap, "over", boost::json::value{{"s", std::string(acc::kMaxItemBytes - 7, 'x')}},
                ItemRef::route("r"));
  EXPECT_TRUE(snap.items.contains("fits"));
  EXPECT_FALSE(snap.items.contains("over"));
  EXPECT_EQ(snap.oversize, (std::set<std::string>{"over"}));
  EXPECT_EQ(snap.refs.at("over"), ItemRef::route("r"));
  // The key moves from oversize back to items, so the two sets never both describe this key. The
  // number 2.0 is written as 2.
  acc::add_item(snap, "over", boost::json::value{{"s", 2.0}}, std::nullopt);
  EXPECT_TRUE(snap.oversize.empty()) << "the later item under a key counts";
  EXPECT_EQ(text_of(snap.items.at("over")), R"({"s":2})");

  model::Config c;
  model::Provider big = item_provider("big");
  // The long note alone pushes this provider's item over the size limit.
  big.note = std::string(60000, 'n');
  model::Provider first = item_provider("dup", "k1");
  model::Provider second = item_provider("dup", "k2");
  // Two providers share the id dup and therefore one digest key, so the snapshot holds a single
  // item for them, made from the later one with key k2.
  c.providers = {big, first, second};
  const auto s = acc::snapshot(c, kEmail);
  const std::string big_key = acc::item_key("provider:big");
  EXPECT_FALSE(s.items.contains(big_key));
  EXPECT_TRUE(s.oversize.contains(big_key));
  EXPECT_EQ(s.refs.at(big_key), ItemRef::provider("big"));
  const auto& dup = s.items.at(acc::item_key("provider:dup"));
  EXPECT_EQ(acc::open_secret(kEmail, dup.at("api_keys").at(0).as_string()), "k2");

  // The account's tombstone for an oversize provider still removes it here.
  Replica r = replica_of(s);
  // replica_of copies only the items, so the oversize provider has no entry until this tombstone
  // is added. Removing the provider then depends on the ref that the snapshot kept for it.
  r.entries[big_key] = Entry{9, true, std::nullopt};
  model::Config changed = c;
  auto applied = acc::apply_replica(r, changed, s, kEmail);
  EXPECT_EQ(applied, (acc::Applied{1, 0}));
  // Only big is removed from the three providers; both entries with the id dup remain.
  ASSERT_EQ(changed.providers.size(), 2u);
  EXPECT_EQ(changed.providers[0].id, "dup");
}

// An existing type is overwritten where it stands, a missing one is appended, and a value that is
// not an object comes back unchanged.
TEST(SyncItems, WithType) {
  EXPECT_EQ(text_of(acc::with_type(boost::json::parse(R"({"type":"x","a":1})"), "route")),
            R"({"type":"route","a":1})");
  EXPECT_EQ(text_of(acc::with_type(boost::json::parse(R"({"a":1})"), "route")),
            R"({"a":1,"type":"route"})");
  EXPECT_EQ(text_of(acc::with_type(boost::json::parse(R"([1])"), "route")), "[1]");
}

// Listed ids come first in the listed order and the rest follow in their previous order. For a, b,
// c with the order c, x, a, c, the unknown x and the repeated c are ignored, giving c, a, b. Items
// that share an id move together.
TEST(SyncItems, ApplyOrder) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> order;
    std::vector<std::string> want;
  } cases[] = {
      {{"a", "b", "c"}, {"b"}, {"b", "a", "c"}},
      {{"a", "b", "c"}, {"c", "x", "a", "c"}, {"c", "a", "b"}},
      {{"a", "b", "a"}, {"a"}, {"a", "a", "b"}},
      {{"a", "b"}, {}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<model::Route> routes;
    for (const auto& id : c.ids) routes.push_back(item_route(id));
    acc::apply_order(routes, c.order);
    std::vector<std::string> got;
    for (const auto& r : routes) got.push_back(r.id);
    EXPECT_EQ(got, c.want) << c.order.size();
  }
}

// A device's configuration and a replica holding the same items, then one account item changed.
struct ApplyFixture : ::testing::Test {
  model::Config local = [] {
    model::Config c = model::Config::make_default();
    c.providers = {item_provider("p1"), item_provider("p2"), item_provider("p3")};
    c.routes = {item_route("r1")};
    c.settings.upstream_proxy = "http://proxy.test:3128";
    return c;
  }();
  // Members are initialised in the order they are declared, so local must stay above snap, and
  // snap above rep.
  acc::Snapshot snap = acc::snapshot(local, kEmail);
  Replica rep = replica_of(snap);

  // Gives direct access to a live entry for editing in place. The entry must exist and carry data:
  // at() throws on an unknown key, and a tombstone has no value to dereference. The entry's time
  // stays as it was.
  boost::json::value& data(std::string_view text) {
    return *rep.entries.at(acc::item_key(text)).data;
  }
  // Replaces the whole entry, so members absent from the JSON are absent from the account's item
  // too.
  void put(std::string_view text, std::string_view json) {
    rep.entries[acc::item_key(text)] = Entry{5, false, boost::json::parse(json)};
  }
  // Changes local and rep but does not refresh snap. A test that goes on from a changed local
  // takes a new snapshot where the next step needs one.
  acc::Applied apply() { return acc::apply_replica(rep, local, snap, kEmail); }
};

TEST_F(ApplyFixture, IdenticalConfigurationChangesNothing) {
  const model::Config before = local;
  const Replica rep_before = rep;
  // The first number counts changes made to the configuration, the second items dropped from the
  // replica, and a third, where given, members that were skipped.
  EXPECT_EQ(apply(), (acc::Applied{0, 0}));
  EXPECT_EQ(local, before);
  EXPECT_EQ(rep, rep_before);

  // A tombstone for a route no local route has changes nothing either.
  rep.entries[acc::item_key("route:gone")] = Entry{5, true, std::nullopt};
  EXPECT_EQ(apply(), (acc::Applied{0, 0}));
  EXPECT_EQ(local, before);
}

TEST_F(ApplyFixture, SettingsItemNumbersZeroKeepAndTextsAlwaysApply) {
  local.settings.max_attempts = 6;
  snap = acc::snapshot(local, kEmail);
  // A number of 0 means no value, so the local 6 attempts stay, while an empty text is a real
  // value and clears the proxy. The order names only p2, which moves to the front, with p1 and p3
  // behind it.
  put("settings",
      R"({"max_attempts":0,"first_byte_timeout_secs":30,"upstream_proxy":"","fallback_model":"m2",)"
      R"("provider_order":["p2"],"route_order":[],"type":"settings"})");
  EXPECT_EQ(apply(), (acc::Applied{1, 0}));
  EXPECT_EQ(local.settings.max_attempts, 6u);
  EXPECT_EQ(local.settings.first_byte_timeout_secs, 30u);
  EXPECT_EQ(local.settings.upstream_proxy, "");
  EXPECT_EQ(local.settings.fallback_model, "m2");
  ASSERT_EQ(local.providers.size(), 3u);
  EXPECT_EQ(local.providers[0].id, "p2");
  EXPECT_EQ(local.providers[1].id, "p1");
  EXPECT_EQ(local.providers[2].id, "p3");

  // A sealed proxy opens; a plain one is taken as it is.
  for (std::string proxy :
       {acc::seal_secret(kEmail, "http://u:p@x.test:1"), std::string("http://u:p@x.test:1")}) {
    // Without clearing the proxy, the second pass would find the address already in place and
    // count no change.
    local.settings.upstream_proxy.clear();
    put("settings", R"({"upstream_proxy":")" + proxy + R"(","type":"settings"})");
    EXPECT_EQ(apply(), (acc::Applied{1, 0}));
    EXPECT_EQ(local.settings.upstream_proxy, "http://u:p@x.test:1");
  }
  // Applied again, it changes nothing and counts nothing.
  EXPECT_EQ(apply(), (acc::Applied{0, 0}));

  // A proxy that is no address, from another device, is not taken in; the rest of the item is.
  snap = acc::snapshot(local, kEmail);
  const model::Settings kept = local.settings;
  put("settings", R"({"upstream_proxy":"not a url","fallback_model":"m3","type":"settings"})");
  EXPECT_EQ(apply(), (acc::Applied{1, 0, 1}));
  EXPECT_EQ(local.settings.upstream_proxy, kept.upstream_proxy);
  EXPECT_EQ(local.settings.fallback_model, "m3");
  EXPECT_TRUE(rep.entries.contains(acc::item_key("settings"))) << "the account's item stays";
}

TEST_F(ApplyFixture, ProvidersReplacedInPlaceAddedAndRemoved) {
  // Editing in place keeps the entry's old time, yet the change is still applied, so what counts
  // here is the content and not a newer time.
  auto& p2 = data("provider:p2").as_object();
  p2["name"] = "renamed";
  p2["api_keys"] = boost::json::array{"plain-key"};
  p2["proxy"] = "http://u:p@plain.test:1";
  model::Provider p4 = item_provider("p4", "k4");
  // The codec writes the provider's texts as they are, so the secrets are sealed by hand here to
  // look like an item uploaded by another device.
  p4.api_keys = {acc::seal_secret(kEmail, "k4")};
  p4.headers = {{"X-Key", acc::seal_secret(kEmail, "hv")}};
  p4.proxy = acc::seal_secret(kEmail, "http://u:p@sealed.test:1");
  put("provider:p4", text_of(acc::with_type(codec::to_value(p4), "provider")));
  rep.entries[acc::item_key("provider:p1")] = Entry{5, true, std::nullopt};

  // Three changes: p2 is replaced, p4 added and p1 removed. p4 is not in the account's provider
  // order, so it ends up last.
  EXPECT_EQ(apply(), (acc::Applied{3, 0}));
  ASSERT_EQ(local.providers.size(), 3u);
  EXPECT_EQ(local.providers[0].id, "p2");
  EXPECT_EQ(local.providers[0].name, "renamed");
  EXPECT_EQ(local.providers[0].api_keys, std::vector<std::string>{"plain-key"});
  EXPECT_EQ(local.providers[1].id, "p3");
  EXPECT_EQ(local.providers[2].id, "p4");
  EXPECT_EQ(local.providers[0].proxy, "http://u:p@plain.test:1");
  EXPECT_EQ(local.providers[2].api_keys, std::vector<std::string>{"k4"});
  EXPECT_EQ(local.providers[2].headers.at("X-Key"), "hv");
  EXPECT_EQ(local.providers[2].proxy, "http://u:p@sealed.test:1");
}

TEST_F(ApplyFixture, UnusableItemsLeaveTheReplicaAndChangeNothing) {
  // A key that does not open costs the whole provider, unlike a bad proxy, which costs only that
  // member.
  model::Provider foreign = item_provider("p1");
  foreign.api_keys = {acc::seal_secret("other@b.co", "sk-x")};
  // The item itself is well formed, but its id is r2 while it lies under the digest of route:r1.
  // An item is accepted only under the key that its own kind and id produce.
  model::Route moved = item_route("r2");
  const std::string moved_route = text_of(acc::with_type(codec::to_value(moved), "route"));
  struct Case {
    const char* name;
    std::string key_text;
    std::string json;
  } cases[] = {
      {"sealed under another e-mail", "provider:p1",
       text_of(acc::with_type(codec::to_value(foreign), "provider"))},
      {"route key from another id", "route:r1", moved_route},
      {"type keys", "route:r1", R"({"id":"r1","type":"keys"})"},
      {"no type", "route:r1", R"({"id":"r1"})"},
      {"type not a string", "route:r1", R"({"id":"r1","type":1})"},
      {"not an object", "route:r1", R"([1,2])"},
      {"blank id", "route: ", R"({"id":" ","type":"route"})"},
      {"settings under another key", "route:r1", R"({"type":"settings"})"},
      {"policies under another key", "route:r1", R"({"type":"policies"})"},
      {"policies sealed elsewhere", "policies",
       R"({"mask":{"words":[")" + acc::seal_secret("other@b.co", "w") +
           R"("]},"type":"policies"})"},
  };
  for (const auto& c : cases) {
    model::Config before = local;
    Replica saved = rep;
    put(c.key_text, c.json);
    // The item is dropped from the replica, but the local route or provider stays: a missing entry
    // is not a deletion, which takes a tombstone.
    EXPECT_EQ(apply(), (acc::Applied{0, 1})) << c.name;
    EXPECT_EQ(local, before) << c.name;
    EXPECT_FALSE(rep.entries.contains(acc::item_key(c.key_text))) << c.name;
    // The failed item has just been erased, so the replica is restored for the next case.
    rep = saved;
  }
}

// The usable members of an item are applied and counted as one change, while each refused member
// adds to the skipped count and keeps its local value. The item itself is not dropped, hence the 0
// in the middle.
TEST_F(ApplyFixture, AMemberThatCannotBeUsedCostsOnlyThatMember) {
  struct Case {
    const char* name;
    std::string key_text;
    std::function<void(boost::json::object&)> change;  // of the account's item, from the local one
    std::function<void(const model::Config&)> check;
    std::uint64_t changes;
    std::uint64_t skipped;
  } cases[] = {
      {"a settings proxy this version refuses", "settings",
       [](auto& o) {
         o["upstream_proxy"] = "socks4://127.0.0.1:1080";
         o["fallback_model"] = "m9";
         o["max_attempts"] = 9;
         o["provider_order"] = boost::json::array{"p3", "p1", "p2"};
       },
       [](const model::Config& c) {
         EXPECT_EQ(c.settings.upstream_proxy, "http://proxy.test:3128");
         EXPECT_EQ(c.settings.fallback_model, "m9");
         EXPECT_EQ(c.settings.max_attempts, 9u);
         EXPECT_EQ(c.providers[0].id, "p3");
       },
       1, 1},
      {"a provider note of the wrong kind", "provider:p1",
       [](auto& o) {
         o["note"] = 5;
         o["name"] = "renamed";
       },
       [](const model::Config& c) {
         EXPECT_EQ(c.providers[0].name, "renamed");
         EXPECT_EQ(c.providers[0].note, "");
       },
       1, 1},
      {"a provider proxy that is no address", "provider:p1",
       [](auto& o) {
         o["proxy"] = "not a url";
         o["api_keys"] = boost::json::array{"sk-new"};
       },
       [](const model::Config& c) {
         EXPECT_EQ(c.providers[0].api_keys, std::vector<std::string>{"sk-new"});
         EXPECT_EQ(c.providers[0].proxy, "");
       },
       1, 1},
      {"route targets that do not read", "route:r1",
       [](auto& o) {
         o["targets"] = 5;
         o["name"] = "R renamed";
       },
       [](const model::Config& c) {
         EXPECT_EQ(c.routes[0].name, "R renamed");
         EXPECT_EQ(c.routes[0].targets, item_route("r1").targets);
       },
       1, 1},
      {"a rule list over the limit", "policies",
       [](auto& o) {
         boost::json::array rules;
         // 51 rules are one too many, so the whole list is refused instead of being cut to its
         // first 50, while the system text in the same item still applies.
         for (int i = 0; i < 51; ++i) rules.push_back({{"name", "n"}, {"pattern", "x"}});
         o["mask"].as_object()["rules"] = std::move(rules);
         o["system"].as_object()["text"] = "be brief";
       },
       [](const model::Config& c) {
         EXPECT_TRUE(c.policies.mask.rules.empty());
         EXPECT_EQ(c.policies.system.text, "be brief");
       },
       1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Config before = local;
    const Replica saved = rep;
    auto& entry = rep.entries.at(acc::item_key(c.key_text));
    c.change(entry.data->as_object());
    // Copied after the edit and before the apply, so the later comparison shows that the refused
    // member was not overwritten with the local value in the account's item.
    const replica::Entry theirs = entry;
    EXPECT_EQ(apply(), (acc::Applied{c.changes, 0, c.skipped}));
    c.check(local);
    EXPECT_EQ(rep.entries.at(acc::item_key(c.key_text)), theirs) << "the account's item stays";
    // Applied again, it changes nothing more.
    snap = acc::snapshot(local, kEmail);
    // The refused member still differs from the local one, so it is reported as skipped on every
    // apply, but no change is counted and repeated syncing settles.
    EXPECT_EQ(apply(), (acc::Applied{0, 0, c.skipped}));
    local = before;
    // The snapshot has to be taken after local is restored, or the next case would start from a
    // snapshot of the wrong configuration.
    snap = acc::snapshot(local, kEmail);
    rep = saved;
  }

  // A new provider with one member this version refuses comes without it.
  model::Provider fresh = item_provider("p9", "k9");
  fresh.proxy = "not a url";
  // No local provider exists to supply the refused proxy, so the new one starts with an empty
  // proxy and keeps its key.
  put("provider:p9", text_of(acc::with_type(codec::to_value(fresh), "provider")));
  EXPECT_EQ(apply(), (acc::Applied{1, 0, 1}));
  ASSERT_EQ(local.providers.size(), 4u);
  EXPECT_EQ(local.providers[3].id, "p9");
  EXPECT_EQ(local.providers[3].api_keys, std::vector<std::string>{"k9"});
  EXPECT_EQ(local.providers[3].proxy, "");
}

// Guards against a member being added to a writer but not to the list of understood members.
// understand() drops what that list lacks, so such a member would be lost from account items.
TEST(SyncItems, UnderstoodMembersAreEveryMemberTheWritersWrite) {
  // Every field away from its default, so the writers leave nothing out.
  model::Provider p = item_provider("p");
  p.headers = {{"h", "v"}};
  p.proxy = "http://x.test:1";
  p.note = "n";
  p.models = {model::ModelCfg{}};
  p.price_ratio = 2;
  p.budget.limit = 5;
  p.body_set = "{}";
  p.body_drop = {"x"};
  p.think = model::Think::strip;
  p.balance.on = true;
  model::Route r = item_route("r");
  r.sticky_minutes = 5;
  model::Config c;
  c.providers = {p};
  c.routes = {r};
  const struct {
    const char* kind;
    boost::json::value item;
  } cases[] = {{"provider", acc::provider_item(p, "")},
               {"route", acc::route_item(r)},
               {"settings", acc::settings_item(c, "")},
               {"policies", acc::policies_item(c.policies, "")}};
  for (const auto& k : cases) {
    std::vector<std::string> names;
    for (const auto& [name, v] : replica::members_of(k.item)) names.push_back(name);
    auto understood = acc::understood_members(k.kind);
    // The comparison depends on order: the list is sorted here, and members_of is expected to
    // yield its names already sorted.
    std::sort(understood.begin(), understood.end());
    EXPECT_EQ(names, understood) << k.kind;
  }
  EXPECT_TRUE(acc::understood_members("keys").empty());
}

TEST(SyncItems, AnAccountItemIsKeptAsThisVersionReadsIt) {
  replica::WireItem deep{acc::item_key("provider:p"), 50, false, {}, {}};
  boost::json::value nested = boost::json::array{};
  // Wraps the empty array a hundred times, which gives a value nested 101 levels deep. It is built
  // in memory because Boost.JSON's parser refuses more than 32 levels by default.
  for (int i = 0; i < 100; ++i) nested = boost::json::array{std::move(nested)};
  model::Provider p = item_provider("p");
  deep.data = acc::with_type(codec::to_value(p), "provider");
  deep.data->as_object()["future"] = std::move(nested);
  acc::understand(deep);
  EXPECT_FALSE(deep.data->as_object().contains("future")) << "a member this version does not read";
  EXPECT_EQ(deep.stamps.size(), acc::understood_members("provider").size())
      << "without stamps: every member at the item's time";
  for (const auto& [name, at] : deep.stamps) EXPECT_EQ(at, 50) << name;

  // The members later and system are dropped, the first as unknown and the second because it
  // should be an object and not a text. The stamp of mask.later goes with its member, and
  // clamp_output's stamp of 90 is lowered to the item's 50.
  replica::WireItem stamped{acc::item_key("policies"),
                            50,
                            false,
                            boost::json::parse(R"({"mask":{"words":[],"later":1},"system":"x",)"
                                               R"("clamp_output":true,"type":"policies"})"),
                            {{"mask.words", 40}, {"mask.later", 40}, {"clamp_output", 90}}};
  acc::understand(stamped);
  EXPECT_EQ(text_of(*stamped.data),
            R"({"mask":{"words":[]},"clamp_output":true,"type":"policies"})");
  EXPECT_EQ(stamped.stamps, (replica::Stamps{{"mask.words", 40}, {"clamp_output", 50}}))
      << "none later than the item";

  // A kind without understood members is passed through whole and gets no stamps, so items of an
  // unknown kind are not stripped.
  replica::WireItem other{"k", 50, false, boost::json::parse(R"({"type":"keys","x":1})"), {}};
  acc::understand(other);
  EXPECT_EQ(text_of(*other.data), R"({"type":"keys","x":1})") << "a kind it does not know";
  EXPECT_TRUE(other.stamps.empty());
}

TEST(SyncItems, StampsFarAheadOfTheAccountsClockAreNoStamps) {
  // The largest possible time: adding to it would overflow, so it also exercises the arithmetic of
  // the far-ahead check.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kNow = 1'000'000;
  // The item must contain both fallback_model and max_attempts, since the loop looks up their
  // stamps with at(), which throws when one is missing.
  const boost::json::value data = acc::settings_item(model::Config::make_default(), "");
  struct Case {
    const char* name;
    replica::WireItem item;
    bool stuck;
    std::int64_t edited_at;
    std::int64_t fallback;  // the stamp of "fallback_model" as kept
    std::int64_t attempts;  // of "max_attempts"
  } cases[] = {
      // The item keeps its time, so that this device's next copy goes up above it; the members
      // stamped that far ahead count as edited at the earliest time, so that any edit beats them
      // and they beat what no edit made.
      {"a broken service's item",
       {"k", kMax, false, data, {{"fallback_model", kMax}}},
       true,
       kMax,
       acc::kEarliestEdit,
       acc::kEarliestEdit},
      {"one member far ahead",
       {"k", kMax, false, data, {{"fallback_model", kMax}, {"max_attempts", 400}}},
       true,
       kMax,
       acc::kEarliestEdit,
       400},
      {"a day ahead still counts",
       {"k", kNow + acc::kFarAheadMs, false, data, {{"fallback_model", kNow + acc::kFarAheadMs}}},
       false,
       kNow + acc::kFarAheadMs,
       kNow + acc::kFarAheadMs,
       kNow + acc::kFarAheadMs},
      {"a tombstone",
       {"k", kNow + acc::kFarAheadMs + 1, true, std::nullopt, {}},
       true,
       kNow + acc::kFarAheadMs + 1,
       0,
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result tells whether the item's own time lies too far ahead. The limit is inclusive:
    // kNow + kFarAheadMs still counts, and one millisecond more does not. In the first case
    // max_attempts has no stamp, so it takes the item's time and is then lowered to kEarliestEdit
    // like the stamped member.
    EXPECT_EQ(acc::understand(c.item, kNow), c.stuck);
    EXPECT_EQ(c.item.edited_at, c.edited_at);
    // A tombstone has no members, so the last two columns of its case are unused.
    if (!c.item.data) continue;
    EXPECT_EQ(c.item.stamps.at("fallback_model"), c.fallback);
    EXPECT_EQ(c.item.stamps.at("max_attempts"), c.attempts);
  }
}

// Local ids keep their local order, and an id only the account knows stays behind the id it
// follows there. With b, a locally and x, a, y, b in the account, x has nothing before it and
// stays first, and y follows a, giving x, b, a, y.
TEST(SyncItems, MergedOrderKeepsTheAccountsOtherIdsInPlace) {
  Replica rep;
  // The prefix and an id together give the entry's key. The tombstone makes gone drop out of the
  // order, while x, which has no entry at all, is kept.
  rep.entries[acc::item_key("provider:gone")] = Entry{5, true, std::nullopt, {}};
  struct Case {
    std::vector<std::string> local, account, want;
  } cases[] = {
      {{"a", "b"}, {"b", "x", "a"}, {"a", "b", "x"}},
      {{"b", "a"}, {"x", "a", "y", "b"}, {"x", "b", "a", "y"}},
      {{"a"}, {"gone", "a", "x"}, {"a", "x"}},
      {{"a", "c"}, {}, {"a", "c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(acc::merged_order(c.local, c.account, rep, "provider:"), c.want);
}

}  // namespace
