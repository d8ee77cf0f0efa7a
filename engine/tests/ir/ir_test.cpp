/*
 * Pins down the exact results of the ir helpers that turn loosely formed JSON, text and URLs into
 * typed values, and of the token estimates built on them. Most tests feed literal inputs to one
 * function and compare the whole result, so the tables double as a record of the edge cases
 * callers may rely on. Malformed input shows up as an empty optional or a neutral value such as an
 * empty object, not as an exception. The tests share no state and can run in any order.
 */
#include "ir/ir.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <limits>

namespace {

using ir::Part;
namespace json = boost::json;

// An explicit budget wins over the effort, even when it is 0. Effort names are case-sensitive, and
// an unknown or empty one falls back to 4096, so "HIGH" gives 4096 where "high" gives 16384. With
// neither field set the result is empty, which is distinct from the 0 of "none" and "minimal".
TEST(Reasoning, BudgetTokens) {
  struct Case {
    std::optional<std::string> effort;
    std::optional<std::uint32_t> budget;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"high", 500, 500},
      {"none", std::nullopt, 0},
      {"Medium", std::nullopt, 4096},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, 0, 0},
      {"minimal", std::nullopt, 0},
      {"low", std::nullopt, 1024},
      {"medium", std::nullopt, 4096},
      {"high", std::nullopt, 16384},
      {"xhigh", std::nullopt, 16384},
      {"max", std::nullopt, 16384},
      {"", std::nullopt, 4096},
      {"HIGH", std::nullopt, 4096},
  };
  for (const auto& c : cases) {
    ir::Reasoning r{c.effort, c.budget};
    EXPECT_EQ(r.budget_tokens(), c.want) << c.effort.value_or("<none>");
  }
}

// Blank or unparsable text, including valid JSON followed by more text, becomes an empty object.
// Valid JSON that is not an object, such as an array, is kept.
TEST(Args, ValueFromText) {
  EXPECT_EQ(ir::args_value(""), json::value(json::object()));
  EXPECT_EQ(ir::args_value("   "), json::value(json::object()));
  EXPECT_EQ(ir::args_value("{bad"), json::value(json::object()));
  EXPECT_EQ(ir::args_value("{} x"), json::value(json::object()));
  EXPECT_EQ(ir::args_value("[1,2]"), json::parse("[1,2]"));
  EXPECT_EQ(ir::args_value("  {\"a\": 1}\n"), json::parse(R"({"a":1})"));
}

TEST(Args, TextFromValue) {
  EXPECT_EQ(ir::args_text(nullptr), "{}");
  json::value null_v;
  EXPECT_EQ(ir::args_text(&null_v), "{}");
  json::value blank = "   ";
  EXPECT_EQ(ir::args_text(&blank), "{}");
  // A string value is taken as argument text already written, so it comes back verbatim with its
  // outer spaces and is not quoted again.
  json::value obj_text = R"( {"a": 1} )";
  EXPECT_EQ(ir::args_text(&obj_text), R"( {"a": 1} )");
  json::value obj = json::parse(R"({"a": [1, 2.5], "b": {}})");
  EXPECT_EQ(ir::args_text(&obj), R"({"a":[1,2.5],"b":{}})");
  json::value five = 5;
  EXPECT_EQ(ir::args_text(&five), "5");
}

TEST(PlainText, JoinsTextPartsOnly) {
  std::vector<Part> parts{Part::Text{"a"}, Part::Image{}, Part::Text{"b"}};
  EXPECT_EQ(ir::plain_text(parts), "a\nb");
  std::vector<Part> lone{Part::Image{}};
  EXPECT_EQ(ir::plain_text(lone), "");
  // An empty part in the middle still gets its separator, while a leading one adds none: "a", "",
  // "b" gives "a\n\nb", but "", "b" gives just "b".
  std::vector<Part> with_empty{Part::Text{"a"}, Part::Text{""}, Part::Text{"b"}};
  EXPECT_EQ(ir::plain_text(with_empty), "a\n\nb");
  std::vector<Part> leading_empty{Part::Text{""}, Part::Text{"b"}};
  EXPECT_EQ(ir::plain_text(leading_empty), "b");
}

// The media type ends at the first semicolon and further parameters are dropped; the payload
// starts after the first comma, so later commas stay in it. The "data:" prefix must be lower case,
// and a URL without the base64 marker is refused.
TEST(DataUrl, Split) {
  struct Case {
    std::string_view in;
    std::optional<ir::DataUrl> want;
  };
  const Case cases[] = {
      {"data:image/png;base64,AAAA", ir::DataUrl{"image/png", "AAAA"}},
      {"data:;base64,AAAA", ir::DataUrl{"application/octet-stream", "AAAA"}},
      {"data:base64,AAAA", ir::DataUrl{"base64", "AAAA"}},
      {"data:image/png,AAAA", std::nullopt},
      {"DATA:image/png;base64,AA", std::nullopt},
      {"data:image/png;charset=x;base64,AA", ir::DataUrl{"image/png", "AA"}},
      {"data:image/png;base64", std::nullopt},
      {"https://x/y.png", std::nullopt},
      {"data:image/png;base64,a,b", ir::DataUrl{"image/png", "a,b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ir::split_data_url(c.in), c.want) << c.in;
}

TEST(JsonReaders, Table) {
  auto v = json::parse(
      R"({"neg":-3,"f":2.9,"s":"5","arr":[1],"big":1e30,"u":18446744073709551615,"n":7})");
  // Numbers are clamped and truncated into range: -3 gives 0, 2.9 gives 2 and 1e30 gives the
  // maximum. Strings holding digits are not converted.
  EXPECT_EQ(ir::u64_of(v, "neg"), 0u);
  EXPECT_EQ(ir::u64_of(v, "f"), 2u);
  EXPECT_EQ(ir::u64_of(v, "s"), std::nullopt);
  EXPECT_EQ(ir::u64_of(v, "missing"), std::nullopt);
  EXPECT_EQ(ir::u64_of(v, "big"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ir::u64_of(v, "u"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ir::u64_of(v, "n"), 7u);
  EXPECT_EQ(ir::u64_of(json::parse("[1]"), "n"), std::nullopt);
  EXPECT_EQ(ir::number_to_u64(json::value(-1.5)), 0u);

  EXPECT_EQ(ir::str_of(v, "s"), "5");
  EXPECT_EQ(ir::str_of(v, "n"), std::nullopt);
  EXPECT_EQ(ir::arr_of(v, "arr").size(), 1u);
  // A member of the wrong kind and a root that is not an object both read as an empty array, so
  // callers cannot tell these from a real empty one.
  EXPECT_TRUE(ir::arr_of(v, "s").empty());
  EXPECT_TRUE(ir::arr_of(json::parse("[[1]]"), "arr").empty());
}

// Whether a body names a member twice in one object, for names of every length and form.
TEST(JsonReaders, ParseNotesRepeatedNames) {
  // Twenty distinct names, k0 to k19, with a trailing comma so that each case can append one more:
  // k0 repeats the very first, k20 is new.
  std::string many = "{";
  for (int i = 0; i < 20; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::pair<std::string, bool> cases[] = {
      {R"({"role":"user","content":"hi"})", false},
      {R"({"role":"user","role":"user"})", true},
      {R"({"a":1,"ab":2,"abc":3,"abcdefg":4,"abcdefgh":5,"b":6})", false},
      {R"({"a":1,"a\u0000":2,"\u0000":3,"":4})", false},
      {R"({"":1,"":2})", true},
      {R"({"abcdefg":1,"x":2,"abcdefg":3})", true},
      {R"({"abcdefgh":1,"abcdefgx":2})", false},
      {R"({"max_tokens":1,"messages":[],"max_tokens":2})", true},
      {R"({"r\u006fle":"user","role":"user"})", true},
      {R"({"r\u006fle":"user","rol":"user"})", false},
      {R"({"messages":[{"role":"a","content":"b"},{"role":"c","content":"d"}],"role":1})", false},
      {R"({"outer":{"a":1,"b":{"a":2},"a":3}})", true},
      {many + R"("k0":0})", true},
      {many + R"("k20":0})", false},
  };
  for (const auto& [body, repeated] : cases) {
    ir::JsonRead read;
    // A repeated name does not make parsing fail; it is only reported through the third argument.
    // Names are compared after escapes are decoded, and separately for each object.
    ASSERT_TRUE(ir::parse_json(body, {}, &read)) << body;
    EXPECT_EQ(read.repeated_keys, repeated) << body;
  }
}

TEST(JsonReaders, ParseAllowsDeepBodies) {
  // 200 levels is well past Boost.JSON's default depth limit of 32, so the parser has to raise it.
  std::string deep(200, '[');
  deep.append(200, ']');
  EXPECT_TRUE(ir::parse_json(deep).has_value());
  EXPECT_FALSE(ir::parse_json("{\"a\":1} trailing").has_value());
  // The brackets balance, so depth is the only reason for refusal.
  std::string too_deep(ir::kMaxJsonDepth + 10, '[');
  too_deep.append(ir::kMaxJsonDepth + 10, ']');
  EXPECT_FALSE(ir::parse_json(too_deep).has_value());
}

TEST(Estimates, Texts) {
  EXPECT_EQ(ir::estimate_text("abcd"), 1u);
  EXPECT_EQ(ir::estimate_text("abcde"), 2u);
  EXPECT_EQ(ir::estimate_text("你好"), 2u);
  EXPECT_EQ(ir::estimate_text(""), 0u);
  // ASCII counts four characters to a token, rounded up, and each Chinese character counts one: 1
  // + 1 here, although the text is four bytes long.
  EXPECT_EQ(ir::estimate_text("a你"), 2u);
}

TEST(Estimates, Request) {
  ir::Request req;
  req.messages.push_back({ir::Role::User, {Part::Text{"hello"}}});
  // "hello" rounds up to 2, plus 4 for the message itself.
  EXPECT_EQ(ir::estimate_request_tokens(req), 6u);
  req.messages[0].parts.push_back(Part::Image{std::nullopt, std::nullopt, "https://x"});
  // An image adds a flat 800, whatever its source.
  EXPECT_EQ(ir::estimate_request_tokens(req), 806u);
  req.tools.push_back({"f", "", json::object()});
  // The name "f" and the schema "{}" are rounded separately, 1 + 1; the empty description adds
  // nothing.
  EXPECT_EQ(ir::estimate_request_tokens(req), 808u);
  // Each text is rounded on its own: system "ab" and "cd" count 1 + 1.
  req.system = {"ab", "cd"};
  EXPECT_EQ(ir::estimate_request_tokens(req), 810u);
  // Tool results count their content, not their ids or names.
  ir::Request r2;
  r2.messages.push_back(
      {ir::Role::User,
       {Part::ToolResult{
            "call_long_identifier", {Part::Text{"abcd"}, Part::Image{}}, "name", false},
        Part::ToolCall{"id_not_counted", "ab", "{}", "sig_not_counted"},
        Part::Thinking{"abcd", "signature"}}});
  // In order: the result's text, its image, the call's name, its arguments, the thinking text, and
  // the 4 for the message. Signatures add nothing.
  EXPECT_EQ(ir::estimate_request_tokens(r2), 1u + 800u + 1u + 1u + 1u + 4u);
}

TEST(Estimates, Response) {
  std::vector<Part> parts{Part::Thinking{"abcd", std::nullopt}, Part::Text{"你"}};
  EXPECT_EQ(ir::estimate_response_tokens(parts), 2u);
  std::vector<Part> more{Part::Image{}, Part::ToolResult{"x", {Part::Text{"abcd"}}, {}, false},
                         Part::ToolCall{"id", "fn", "{\"a\":1}", {}}};
  // Images and tool results count nothing in a response. The call gives 1 for "fn" and 2 for its
  // seven characters of arguments, with no per-message 4.
  EXPECT_EQ(ir::estimate_response_tokens(more), 1u + 2u);
}

TEST(Types, CopyAndCompareDeep) {
  Part result =
      Part::ToolResult{"c1", {Part::Text{"x"}, Part::Image{"image/png", "AA", {}}}, "f", true};
  Part copy = result;
  EXPECT_EQ(copy, result);
  // Changes a nested part of the copy only; if copies shared their content, both would change and
  // still compare equal.
  copy.as<Part::ToolResult>()->content[0] = Part::Text{"y"};
  EXPECT_NE(copy, result);
  ir::Event e = ir::Event::ToolArgs{2, "{"};
  ASSERT_TRUE(e.is<ir::Event::ToolArgs>());
  EXPECT_EQ(e.as<ir::Event::ToolArgs>()->index, 2u);
  EXPECT_EQ(e.as<ir::Event::Text>(), nullptr);
}

}  // namespace
