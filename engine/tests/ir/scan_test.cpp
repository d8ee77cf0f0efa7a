// Reading a few top-level members must give exactly what parsing the whole text gives for them.
#include "ir/scan.hpp"

#include "ir/ir.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>

namespace {

namespace json = boost::json;

TEST(ScanMembers, KeepsTheNamedTopLevelMembersAsParsingDoes) {
  struct Case {
    const char* text;
    std::optional<const char*> expected;  // none: not read (the caller parses the whole text)
  } cases[] = {
      {R"({"id":"x","choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       R"({"choices":[null],"usage":{"prompt_tokens":3,"completion_tokens":4}})"},
      // The names inside strings, as values, and deeper down are not members.
      {R"({"choices":[{"message":{"content":"\"usage\":{\"prompt_tokens\":9},\"error\":1"}}]})",
       R"({"choices":[null]})"},
      {R"({"id":"usage","model":"error","x":["usage","error"]})", "{}"},
      {R"({"choices":[{"usage":{"prompt_tokens":9},"error":{"message":"no"}}],"data":{"usage":1}})",
       R"({"choices":[null]})"},
      // A name spelt with escapes is the same name.
      {R"({"us\u0061ge":{"a":1},"\u0065rror":null})", R"({"usage":{"a":1},"error":null})"},
      // A repeated name keeps its last member.
      {R"({"usage":{"a":1},"choices":[],"usage":{"b":2},"choices":[1]})",
       R"({"usage":{"b":2},"choices":[null]})"},
      {R"({"choices":[1],"choices":[]})", R"({"choices":[]})"},
      // Values kept whole keep their escapes decoded, their nesting and their numbers.
      {R"({"error":{"message":"a\"b\\c\u00e9\ud83d\ude00\n","code":[1,[2,{"f":"g"}],{}],"t":true}})",
       R"({"error":{"message":"a\"b\\c\u00e9\ud83d\ude00\n","code":[1,[2,{"f":"g"}],{}],"t":true}})"},
      {R"({"usage":{"prompt_tokens":1e2,"completion_tokens":-1,"x":18446744073709551615,"y":1.5,"z":null}})",
       R"({"usage":{"prompt_tokens":1e2,"completion_tokens":-1,"x":18446744073709551615,"y":1.5,"z":null}})"},
      {R"({"usage":"text","error":7})", R"({"usage":"text","error":7})"},
      // The outline keeps the kind and whether an array holds anything.
      {R"({"choices":{"a":1}})", R"({"choices":{}})"},
      {R"({"choices":"many"})", R"({"choices":""})"},
      {R"({"choices":12.5})", R"({"choices":0})"},
      {R"({"choices":false})", R"({"choices":false})"},
      {R"({"choices":null})", R"({"choices":null})"},
      {R"({"choices":[[]]})", R"({"choices":[null]})"},
      {" \n{}\t", "{}"},
      // Not an object, not JSON, or more than one document: not read.
      {R"([{"usage":1}])", std::nullopt},
      {R"("usage")", std::nullopt},
      {R"({"usage":{})", std::nullopt},
      {R"({"usage":{}} {})", std::nullopt},
      {R"({"usage":{}}x)", std::nullopt},
      {"", std::nullopt},
      {R"({"a":"\ud800"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ir::scan_members(c.text, {"usage", "error"}, {"choices"});
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(json::value(*got), json::parse(*c.expected)) << json::serialize(*got);
    // Whatever it kept whole is what the whole document holds.
    auto doc = ir::parse_json(c.text);
    ASSERT_TRUE(doc && doc->is_object());
    for (const char* name : {"usage", "error"}) {
      const auto* mine = got->if_contains(name);
      const auto* theirs = doc->as_object().if_contains(name);
      ASSERT_EQ(mine != nullptr, theirs != nullptr) << name;
      if (mine) {
        EXPECT_EQ(*mine, *theirs) << name;
      }
    }
  }
}

TEST(ScanMembers, ARefusedNameAnywhereLeavesTheTextToTheParser) {
  static constexpr std::string_view whole[] = {"usage"};
  static constexpr std::string_view outline[] = {"choices"};
  static constexpr std::string_view refuse[] = {"call", "fn"};
  const std::string long_key(3000, 'k');
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {R"({"choices":[{"call":1}],"usage":{}})", false},
      {R"({"usage":{"a":{"fn":null}}})", false},
      {R"({"call":1})", false},
      {R"({"x":{"call":[]}})", false},
      // As values, inside strings, or as part of a longer name, the names are no keys.
      {R"({"choices":["call",{"callx":1,"xfn":"fn"}],"usage":{"t":"\"call\":1"}})", true},
      {R"({")" + long_key + R"(":{")" + long_key + R"(":1},"usage":{"a":1}})", true},
      {R"({")" + long_key + R"(":{"fn":1}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    auto got = ir::scan_members(c.text, whole, outline, refuse);
    EXPECT_EQ(got.has_value(), c.read);
    // Without names to refuse the same text is read as ever.
    EXPECT_TRUE(ir::scan_members(c.text, {"usage"}, {"choices"}));
  }
  auto kept = ir::scan_members(R"({"usage":{"a":{"b":1}},"choices":[2]})", whole, outline, refuse);
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::value(*kept), json::parse(R"({"usage":{"a":{"b":1}},"choices":[null]})"));
}

TEST(ScanMembers, LongAndDeepValuesArriveWhole) {
  // Longer than the scanner's scratch space, and nested as deep as parsing allows.
  const std::string long_text(100'000, 'x');
  const auto nested = [](int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  const std::string deep = nested(static_cast<int>(ir::kMaxJsonDepth) - 2);
  const std::string text = R"({"error":{"message":")" + long_text + R"("},"choices":)" + deep +
                           R"(,"usage":)" + deep + "}";
  auto got = ir::scan_members(text, {"usage", "error"}, {"choices"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("error").at("message").as_string(), long_text);
  EXPECT_EQ(got->at("choices"), json::parse("[null]"));
  EXPECT_EQ(got->at("usage"), ir::parse_json(deep).value());
  // One level deeper than parsing allows is refused as parsing refuses it.
  const std::string too_deep = R"({"choices":)" + nested(static_cast<int>(ir::kMaxJsonDepth)) + "}";
  EXPECT_FALSE(ir::parse_json(too_deep));
  EXPECT_FALSE(ir::scan_members(too_deep, {"usage"}, {"choices"}));
}

}  // namespace
