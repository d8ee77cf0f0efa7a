/*
 * Pins the JSON form of model::Provider in both directions: texts are read through
 * codec::from_text, and records are written by to_value, to_pretty and to_compact. Two helpers
 * turn a text into a Provider and a value into its list of keys, so the cases can compare whole
 * structs and key order. The cases go from the empty object, through keys left out at their
 * default, to reading rules and refused texts. The last one writes a fully filled provider and
 * compares its compact text byte for byte.
 */
#include "model/provider_json.hpp"

#include <gtest/gtest.h>

namespace {

using model::Provider;

// Keeps the order in which the object holds its keys, so comparing the list checks order as well
// as presence.
std::vector<std::string> provider_keys(const boost::json::value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  return keys;
}

// EXPECT_TRUE marks the case as failed but does not stop it, so a failed read hands back a default
// Provider for the caller to go on with.
Provider read_provider(std::string_view text) {
  auto r = codec::from_text<Provider>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.message());
  return r.ok() ? *r : Provider{};
}

// Gives each key that can be left out a value other than its default; at the default it would
// vanish from the text and the round trip would not cover it.
Provider full_provider() {
  Provider p;
  p.id = "p1";
  p.name = "名字";
  p.kind = model::Kind::anthropic;
  p.base_url = "https://x.example/v1";
  p.api_keys = {"k1", "k2"};
  // x-b goes in before x-a, yet the expected text lists x-a first: headers are written in key
  // order.
  p.headers = {{"x-b", "2"}, {"x-a", "1"}};
  p.proxy = "socks5h://127.0.0.1:1080";
  p.enabled = false;
  p.note = "n";
  model::ModelCfg m;
  m.id = "m";
  m.rate = 0.5;
  m.price = model::Price{1.0, 2.5, 0.1, 0.0};
  m.context = 200000;
  m.max_output = 8192;
  // The second model has no price and zero limits, so it is written as id and rate alone, while
  // the first writes all its keys.
  p.models = {m, model::ModelCfg{"plain", 1.0, std::nullopt, 0, 0}};
  p.price_ratio = 1.5;
  p.budget = {model::Period::week, 5.0};
  p.body_set = R"({"a": 1})";
  p.body_drop = {"temperature"};
  p.think = model::Think::split;
  p.balance = {true, "https://x.example/balance", "data.total / 100", "USD"};
  return p;
}

TEST(ProviderJson, EmptyObjectIsTheDefaultAndWritesTenKeys) {
  Provider p = read_provider("{}");
  EXPECT_EQ(p, Provider{});
  // Equality with Provider{} holds whatever the defaults are, so these lines pin the actual
  // values.
  EXPECT_EQ(p.kind, model::Kind::openai_chat);
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.price_ratio, 1.0);
  EXPECT_EQ(p.budget, (model::Budget{model::Period::month, 0.0}));
  EXPECT_EQ(provider_keys(codec::to_value(p)),
            (std::vector<std::string>{"id", "name", "kind", "base_url", "api_keys", "headers",
                                      "proxy", "enabled", "note", "models"}));
  EXPECT_EQ(codec::to_pretty(p),
            "{\n"
            "  \"id\": \"\",\n"
            "  \"name\": \"\",\n"
            "  \"kind\": \"openai_chat\",\n"
            "  \"base_url\": \"\",\n"
            "  \"api_keys\": [],\n"
            "  \"headers\": {},\n"
            "  \"proxy\": \"\",\n"
            "  \"enabled\": true,\n"
            "  \"note\": \"\",\n"
            "  \"models\": []\n"
            "}");
}

TEST(ProviderJson, LeftOutKeys) {
  Provider p;
  p.price_ratio = 1.5;
  EXPECT_NE(codec::to_compact(p).find(R"("price_ratio":1.5)"), std::string::npos);
  p.price_ratio = 1.0;
  EXPECT_EQ(codec::to_compact(p).find("price_ratio"), std::string::npos);

  // Negative zero compares equal to 0.0, so this still counts as the default budget and the key is
  // left out.
  p.budget = {model::Period::month, -0.0};
  EXPECT_EQ(codec::to_compact(p).find("budget"), std::string::npos);
  // The period counts too: a limit of 0.0 with day instead of month is not the default, and both
  // fields are written.
  p.budget = {model::Period::day, 0.0};
  EXPECT_NE(codec::to_compact(p).find(R"("budget":{"period":"day","limit":0.0})"),
            std::string::npos);
  p.budget = {};

  // One changed field brings out the whole object, its empty texts and false flag included.
  p.balance.unit = "CNY";
  EXPECT_NE(codec::to_compact(p).find(R"("balance":{"on":false,"url":"","path":"","unit":"CNY"})"),
            std::string::npos);
  p.balance = {};

  // The closing brace right after the rate shows that price, context and max_output are left out
  // here.
  p.models = {model::ModelCfg{"gpt", 1.0, std::nullopt, 0, 0}};
  EXPECT_NE(codec::to_compact(p).find(R"("models":[{"id":"gpt","rate":1.0}])"), std::string::npos);

  // body_set is a text that happens to hold JSON, so its quotes are escaped instead of the object
  // being nested.
  p.body_set = R"({"a":"b"})";
  EXPECT_NE(codec::to_compact(p).find(R"("body_set":"{\"a\":\"b\"}")"), std::string::npos);
}

TEST(ProviderJson, ReadingRules) {
  EXPECT_EQ(read_provider(R"({"budget": {"limit": -0.0}})").budget.limit, 0.0);
  EXPECT_EQ(read_provider(R"({"budget": {"limit": 3}})").budget,
            (model::Budget{model::Period::month, 3.0}));

  // null stands for "no price" because price is optional; a null rate is refused in the list
  // below.
  Provider p = read_provider(R"({"models": [{"id": "m", "price": null, "rate": 2}]})");
  ASSERT_EQ(p.models.size(), 1u);
  EXPECT_FALSE(p.models[0].price.has_value());
  EXPECT_EQ(p.models[0].rate, 2.0);
  // This search would also match price_ratio, which is absent because it is still at its default.
  EXPECT_EQ(codec::to_compact(p).find("price"), std::string::npos);
  EXPECT_EQ(read_provider(R"({"models": [{}]})").models[0], model::ModelCfg{});

  p = read_provider(R"({"headers": {"b": "2", "a": "1"}})");
  EXPECT_NE(codec::to_compact(p).find(R"("headers":{"a":"1","b":"2"})"), std::string::npos);

  // Array forms.
  p = read_provider(R"(["id1", "name1"])");
  EXPECT_EQ(p.id, "id1");
  EXPECT_EQ(p.name, "name1");
  // With the two given values cleared, the rest must equal a default Provider: a short array
  // leaves the later fields at their defaults.
  p.id.clear();
  p.name.clear();
  EXPECT_EQ(p, Provider{});
  EXPECT_EQ(read_provider(R"({"budget": ["week", 5]})").budget,
            (model::Budget{model::Period::week, 5.0}));
  EXPECT_EQ(read_provider(R"({"models": [["m", 0.5, [1, 2, 3, 4], 10, 20]]})").models[0],
            (model::ModelCfg{"m", 0.5, model::Price{1, 2, 3, 4}, 10, 20}));

  // Keys differing only in letter case are other keys.
  p = read_provider(R"({"Kind": "gemini", "NAME": "x"})");
  // The miscased keys are skipped as unknown, without an error, so both fields keep their
  // defaults.
  EXPECT_EQ(p.kind, model::Kind::openai_chat);
  EXPECT_EQ(p.name, "");

  // Each text breaks one rule. 4294967296 is one past the largest 32-bit unsigned value, and the
  // long array holds 17 values where a provider has 16 fields. Letter case matters differently
  // here: a miscased key is ignored, but a miscased enum text is an error.
  const char* bad[] = {
      R"({"kind": "Anthropic"})",
      R"({"think": "Keep"})",
      R"({"api_keys": [1]})",
      R"({"headers": {"a": 1}})",
      R"({"body_drop": [null]})",
      R"({"models": [{"context": -1}]})",
      R"({"models": [{"max_output": 4294967296}]})",
      R"({"models": [{"context": 1.5}]})",
      R"({"models": [{"rate": null}]})",
      R"({"price_ratio": "1"})",
      R"({"id": "a", "id": "b"})",
      R"({"budget": {"period": "month", "period": "day"}})",
      R"(["a", "b", "openai_chat", "", [], {}, "", true, "", [], 1.0, {}, "", [], "keep", {}, 1])",
      R"("provider")",
  };
  for (const char* text : bad) EXPECT_FALSE(codec::from_text<Provider>(text).ok()) << text;
  // The first array value is the id, so a number there is reported as a wrong type for a string,
  // not as a wrong shape for the provider.
  EXPECT_NE(codec::from_text<Provider>("[1]").message().find("expected a string"),
            std::string::npos);
  EXPECT_NE(codec::from_text<Provider>("true").message().find("expected struct Provider"),
            std::string::npos);
}

TEST(ProviderJson, EveryFormRoundTrips) {
  const Provider p = full_provider();
  auto from_pretty = codec::from_text<Provider>(codec::to_pretty(p));
  auto from_compact = codec::from_text<Provider>(codec::to_compact(p));
  auto from_value = codec::from_value<Provider>(codec::to_value(p));
  // Stops the case before the results are dereferenced below, which needs all three reads to have
  // succeeded.
  ASSERT_TRUE(from_pretty.ok() && from_compact.ok() && from_value.ok());
  EXPECT_EQ(*from_pretty, p);
  EXPECT_EQ(*from_compact, p);
  EXPECT_EQ(*from_value, p);
  // Share fingerprints hash this text: key order, omissions and numbers are fixed.
  EXPECT_EQ(codec::to_compact(p),
            R"({"id":"p1","name":"名字","kind":"anthropic","base_url":"https://x.example/v1",)"
            R"("api_keys":["k1","k2"],"headers":{"x-a":"1","x-b":"2"},)"
            R"("proxy":"socks5h://127.0.0.1:1080","enabled":false,"note":"n",)"
            R"("models":[{"id":"m","rate":0.5,"price":{"input":1.0,"output":2.5,"cache_read":0.1,)"
            R"("cache_write":0.0},"context":200000,"max_output":8192},{"id":"plain","rate":1.0}],)"
            R"("price_ratio":1.5,"budget":{"period":"week","limit":5.0},"body_set":"{\"a\": 1}",)"
            R"("body_drop":["temperature"],"think":"split",)"
            R"("balance":{"on":true,"url":"https://x.example/balance","path":"data.total / 100",)"
            R"("unit":"USD"}})");
  // Writing by way of a JSON value must give the same bytes as writing the struct directly.
  EXPECT_EQ(codec::to_compact(codec::to_value(p)), codec::to_compact(p));
}

}  // namespace
