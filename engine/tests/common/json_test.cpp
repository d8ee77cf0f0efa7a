#include "common/json.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <utility>
#include <vector>

#include <cmath>
#include <limits>

namespace {

TEST(JsonWrite, DoublesKeepAFloatFormWithoutExponentsForOrdinaryMagnitudes) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {2.0, "2.0"},
      {0.5, "0.5"},
      {100000.0, "100000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {-0.0, "-0.0"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::json::double_text(c.in), c.out) << c.out;
    if (std::isfinite(c.in)) {
      EXPECT_EQ(boost::json::parse(common::json::double_text(c.in)).to_number<double>(), c.in);
    }
  }
}

TEST(JsonWrite, StringsEscapeOnlyWhatJsonRequires) {
  std::string out;
  common::json::append_string(out, "a\"b\\c/d\x01\n\t\x7f中文");
  EXPECT_EQ(out, "\"a\\\"b\\\\c/d\\u0001\\n\\t\x7f中文\"");
}

TEST(JsonWrite, EveryByteThatNeedsEscapingIsFoundWhereverItStands) {
  // Plain bytes are skipped thirty-two, sixteen or eight at a time, and the run after an escaped
  // byte again: a special byte at any offset, next to UTF-8 bytes, to the edges of a block and to
  // another special byte, must still be escaped, and nothing else.
  const std::vector<std::pair<char, std::string>> specials = {
      {'"', "\\\""},       {'\\', "\\\\"},      {'\n', "\\n"},
      {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
  for (const auto& [c, escaped] : specials) {
    for (std::size_t len :
         {1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 31u, 32u, 33u, 47u, 64u, 65u, 81u}) {
      for (std::size_t at = 0; at < len; ++at) {
        // Alone, and with a second one at every later offset.
        for (std::size_t second = at; second < len; ++second) {
          std::string text(len, 'a');
          for (std::size_t k = 0; k < len; k += 3)
            text[k] = '\xe4';  // high bytes among the plain ones
          text[at] = c;
          text[second] = c;
          std::string expected = "\"";
          for (char t : text) expected += t == c ? escaped : std::string(1, t);
          expected += "\"";
          std::string out = "[";
          common::json::append_string(out, text);
          ASSERT_EQ(out, "[" + expected) << "length " << len << ", at " << at << " and " << second;
          char room[6 * 81 + 2];
          ASSERT_EQ(std::string(room, common::json::put_string(room, text)), expected)
              << "length " << len << ", at " << at << " and " << second;
          // A document's strings and names are written the same way.
          ASSERT_EQ(common::json::write(boost::json::array{text, boost::json::object{{text, 1}}}),
                    "[" + expected + ",{" + expected + ":1}]")
              << "length " << len << ", at " << at << " and " << second;
        }
      }
    }
  }
  // The bytes either side of the ranges that are escaped stay as they are.
  std::string edges;
  for (int i = 0; i < 3; ++i) edges += std::string("\x20\x21\x23\x5b\x5d\x7e\x7f\x80\xff", 9);
  std::string edges_out;
  common::json::append_string(edges_out, edges);
  EXPECT_EQ(edges_out, "\"" + edges + "\"");
  std::string out;
  common::json::append_string(out, std::string(40, ' ') + "\x7f\xff");
  EXPECT_EQ(out, "\"" + std::string(40, ' ') + "\x7f\xff\"");
}

TEST(JsonWrite, PrettyUsesTwoSpacesAndKeepsMemberOrder) {
  auto v = boost::json::parse(R"({"z":1,"a":[],"m":{},"l":[1,{"x":null}],"f":2.0})");
  EXPECT_EQ(common::json::write_pretty(v),
            "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {},\n  \"l\": [\n    1,\n    {\n      \"x\": "
            "null\n    }\n  ],\n  \"f\": 2.0\n}");
  EXPECT_EQ(common::json::write(v), R"({"z":1,"a":[],"m":{},"l":[1,{"x":null}],"f":2.0})");
}

// The compact text goes after what the string held, however long it grows.
TEST(JsonWrite, CompactTextFollowsWhatTheStringHeldAtAnyLength) {
  for (const std::size_t n : {0u, 1u, 7u, 60u, 300u, 2000u}) {
    boost::json::array items;
    std::string want = "prefix[";
    for (std::size_t i = 0; i < n; ++i) {
      const std::string text(i % 37, static_cast<char>('a' + i % 26));
      if (i % 3 == 0) {
        items.emplace_back(text);
        want += "\"" + text + "\"";
      } else {
        items.emplace_back(
            boost::json::object{{"k" + std::to_string(i), i}, {"t", text}, {"n", nullptr}});
        want += "{\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",\"t\":\"" + text +
                "\",\"n\":null}";
      }
      if (i + 1 != n) want += ",";
    }
    want += "]";
    std::string out = "prefix";
    common::json::write_to(out, items);
    EXPECT_EQ(out, want) << n << " items";
  }
  EXPECT_EQ(common::json::write(boost::json::value{true, false, -1, 0.5, "", boost::json::array{}}),
            R"([true,false,-1,0.5,"",[]])");
}

TEST(JsonWrite, IntegersAtTheirLimits) {
  boost::json::array a{std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(common::json::write(a), "[-9223372036854775808,18446744073709551615]");
}

}  // namespace
