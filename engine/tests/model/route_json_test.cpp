/*
 * Checks how Route, with its list of targets, and Policies, with its nested mask and system parts,
 * are read from JSON and written back. One template helper reads either type and reports a failed
 * read, so the cases can compare whole structs. Both types are tried as objects and as arrays of
 * values by position, along with number limits, exact enum texts and error messages. Texts that
 * must be refused go straight to codec::from_text, since the helper would count them as failures.
 */
#include "model/route_json.hpp"

#include <gtest/gtest.h>

namespace {

using model::Policies;
using model::Route;

// The list follows the object's own order, so a key written in the wrong place fails the
// comparison too.
std::vector<std::string> route_keys(const boost::json::value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  return keys;
}

// Callers must name T, as it cannot be deduced from the text. It has to be default constructible,
// because T{} is returned after a failed read.
template <class T>
T read_as(std::string_view text) {
  auto r = codec::from_text<T>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.message());
  return r.ok() ? *r : T{};
}

TEST(RouteJson, EmptyRouteAndStickyMinutes) {
  Route r = read_as<Route>("{}");
  EXPECT_EQ(r, Route{});
  EXPECT_EQ(r.strategy, model::Strategy::priority);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(codec::to_pretty(r),
            "{\n  \"id\": \"\",\n  \"name\": \"\",\n  \"strategy\": \"priority\",\n"
            "  \"enabled\": true,\n  \"targets\": []\n}");

  // Any value but zero brings the key out, and it goes last, after targets.
  r.sticky_minutes = 30;
  EXPECT_EQ(
      route_keys(codec::to_value(r)),
      (std::vector<std::string>{"id", "name", "strategy", "enabled", "targets", "sticky_minutes"}));
  EXPECT_NE(codec::to_pretty(r).find("\"targets\": [],\n  \"sticky_minutes\": 30\n}"),
            std::string::npos);
  // Zero means the key is left out, and each of the three writers has to agree on that.
  r.sticky_minutes = 0;
  EXPECT_EQ(codec::to_pretty(r).find("sticky"), std::string::npos);
  EXPECT_EQ(codec::to_compact(r).find("sticky"), std::string::npos);
  EXPECT_EQ(codec::to_value(r).as_object().count("sticky_minutes"), 0u);
}

TEST(RouteJson, Targets) {
  // An absent weight becomes 1, so an explicit 0 has to stay 0 and not be taken for a missing
  // value.
  Route r = read_as<Route>(R"({"targets": [{"provider_id": "p"}, {"weight": 0}]})");
  ASSERT_EQ(r.targets.size(), 2u);
  EXPECT_EQ(r.targets[0], (model::RouteTarget{"p", "", 1}));
  EXPECT_EQ(r.targets[1].weight, 0u);
  EXPECT_EQ(read_as<Route>(R"({"targets": [{"weight": 4294967295}]})").targets[0].weight,
            4294967295u);
  // Each text is spliced in without added quotes, so null is a real JSON null and only the last
  // one, which brings its own quotes, is a string.
  for (const char* w : {"4294967296", "-1", "1.5", "null", "\"1\""}) {
    auto bad = codec::from_text<Route>(std::string(R"({"targets": [{"weight": )") + w + "}]}");
    EXPECT_FALSE(bad.ok()) << w;
  }
  // A number that is too large is reported by the expected type, the same way as a value of the
  // wrong kind.
  EXPECT_NE(codec::from_text<Route>(R"({"targets": [{"weight": 4294967296}]})")
                .message()
                .find("expected u32"),
            std::string::npos);
  EXPECT_EQ(codec::to_compact(model::RouteTarget{"p", "m", 3}),
            R"({"provider_id":"p","model":"m","weight":3})");
}

TEST(RouteJson, ArrayFormsAndExactTexts) {
  // The sixth value is sticky_minutes, which has its position here although objects leave it out
  // at zero.
  Route r = read_as<Route>(R"(["r1", "gpt-*", "weighted", true, [], 5])");
  EXPECT_EQ(r, (Route{"r1", "gpt-*", model::Strategy::weighted, true, {}, 5}));
  r = read_as<Route>(R"({"targets": [["p", "m"]]})");
  // The missing third value falls back to a weight of 1.
  EXPECT_EQ(r.targets[0], (model::RouteTarget{"p", "m", 1}));
  auto four = codec::from_text<Route>(R"({"targets": [["p", "m", 1, 2]]})");
  ASSERT_FALSE(four.ok());
  EXPECT_NE(four.message().find("invalid length 4, expected struct RouteTarget with 3 elements"),
            std::string::npos);
  // Seven values for the six fields of a route.
  EXPECT_FALSE(codec::from_text<Route>(R"(["a", "b", "priority", true, [], 0, 1])").ok());

  EXPECT_FALSE(codec::from_text<Route>(R"({"strategy": "Weighted"})").ok());
  EXPECT_FALSE(codec::from_text<Route>(R"({"strategy": "random"})").ok());
  // Both keys differ in letter case from the real ones, so they are ignored and the route stays at
  // its defaults.
  r = read_as<Route>(R"({"Strategy": "weighted", "ID": "x"})");
  EXPECT_EQ(r, Route{});
  auto dup = codec::from_text<Route>(R"({"id": "a", "name": "n", "id": "b"})");
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.message().find("duplicate field `id`"), std::string::npos);
}

TEST(PoliciesJson, AllOffAndPartialObjects) {
  EXPECT_EQ(read_as<Policies>("{}"), Policies{});
  // Defaults are filled in at each level: naming only secrets leaves the other mask fields alone,
  // and a text does not switch the system prompt on.
  Policies p = read_as<Policies>(R"({"mask": {"secrets": "block"}, "system": {"text": "hi"}})");
  EXPECT_EQ(p.mask.secrets, model::MaskMode::block);
  EXPECT_EQ(p.mask.personal, model::MaskMode::off);
  EXPECT_EQ(p.mask.custom, model::MaskMode::off);
  EXPECT_TRUE(p.mask.words.empty());
  EXPECT_EQ(p.system, (model::SystemPrompt{false, "hi", false}));

  // The nested parts are written in full even when everything in them is off or empty.
  Policies clamp;
  clamp.clamp_output = true;
  EXPECT_EQ(codec::to_pretty(clamp),
            "{\n"
            "  \"mask\": {\n"
            "    \"secrets\": \"off\",\n"
            "    \"personal\": \"off\",\n"
            "    \"custom\": \"off\",\n"
            "    \"words\": [],\n"
            "    \"rules\": [],\n"
            "    \"allow\": []\n"
            "  },\n"
            "  \"system\": {\n"
            "    \"on\": false,\n"
            "    \"text\": \"\",\n"
            "    \"append\": false\n"
            "  },\n"
            "  \"clamp_output\": true\n"
            "}");

  Policies full;
  // The values stand for secrets, personal, custom, words, rules and allow in that order. The
  // rule's pattern contains a backslash, which must survive being escaped and read back.
  full.mask = {model::MaskMode::mask,  model::MaskMode::warn,
               model::MaskMode::block, {"秘密"},
               {{"工号", "E\\d{6}"}},  {"a@b.c"}};
  full.system = {true, "be brief", true};
  full.clamp_output = true;
  EXPECT_EQ(read_as<Policies>(codec::to_pretty(full)), full);
  EXPECT_EQ(*codec::from_value<Policies>(codec::to_value(full)), full);
  // Arrays nest at every level here. The system part gives only its first value, so text stays
  // empty and append stays false.
  EXPECT_EQ(read_as<Policies>(R"([["mask", "off", "off", ["w"], [["n", "p"]], []], [true], true])"),
            (Policies{{model::MaskMode::mask,
                       model::MaskMode::off,
                       model::MaskMode::off,
                       {"w"},
                       {{"n", "p"}},
                       {}},
                      {true, "", false},
                      true}));

  // These faults sit inside nested parts, yet each must fail the whole read. The last one gives
  // four values to system, which has three fields.
  for (const char* bad :
       {R"({"mask": {"words": [1]}})", R"({"mask": {"allow": [null]}})",
        R"({"mask": {"secrets": "Mask"}})", R"({"clamp_output": 1})",
        R"({"mask": {"rules": [{"name": 1}]}})", R"({"system": [true, "", false, 1]})"})
    EXPECT_FALSE(codec::from_text<Policies>(bad).ok()) << bad;
}

}  // namespace
