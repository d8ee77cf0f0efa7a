/*
 * Checks the JSON codec through sample records that describe themselves with read_json and
 * write_json. from_text parses text strictly, reports the place of an error and refuses repeated
 * keys in records, while from_value applies the same type rules to JSON that is already parsed.
 * The write side is checked for exact text, and many cases go both ways to show that a value
 * survives. Most tests use Sample; Inner and Entry serve for nesting, full arrays and required
 * fields.
 */
#include "codec/codec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

namespace sample {

// The numeric values are indexes into kThemes, so the two lists must keep the same order.
enum class Theme { system = 0, light = 1, dark = 2 };
constexpr std::string_view kThemes[] = {"system", "light", "dark"};

common::Status read_json(const codec::In& in, Theme& t) {
  return codec::read_enum(in, t, kThemes, "Theme");
}
boost::json::value write_json(Theme t) { return codec::enum_value(kThemes, static_cast<int>(t)); }

// Small enough to give every field in an array, and also used as the element of a list inside
// Sample.
struct Inner {
  std::string name;
  std::uint32_t weight = 1;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// The order of the fields is also their position in the array form, so ["x", 3] means name x and
// weight 3.
common::Status read_json(const codec::In& in, Inner& r) {
  return codec::read_struct(in, "Inner",
                            {codec::field("name", r.name), codec::field("weight", r.weight)});
}
boost::json::value write_json(const Inner& r) {
  return codec::ObjectOut().put("name", r.name).put("weight", r.weight).done();
}

// Has one field for each kind of value the codec handles. A field missing from the input keeps the
// default given here, and several tests rely on that: port, for one, must still be 18800.
struct Sample {
  std::string id;
  std::uint16_t port = 18800;
  double rate = 1.0;
  std::optional<double> price;
  std::vector<Inner> items;
  std::map<std::string, std::string> headers;
  Theme theme = Theme::system;
  std::int64_t when = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Reordering these fields would change what an array such as ["a", 8080] means, though objects
// would read as before.
common::Status read_json(const codec::In& in, Sample& r) {
  return codec::read_struct(in, "Sample",
                            {codec::field("id", r.id), codec::field("port", r.port),
                             codec::field("rate", r.rate), codec::field("price", r.price),
                             codec::field("items", r.items), codec::field("headers", r.headers),
                             codec::field("theme", r.theme), codec::field("when", r.when)});
}
// Members are written in the order of the put calls, and the exact-text test depends on it.
boost::json::value write_json(const Sample& r) {
  codec::ObjectOut o;
  o.put("id", r.id).put("port", r.port).put("rate", r.rate);
  // An unset price is left out completely, so it never shows up as null in the text.
  if (r.price) o.put("price", r.price);
  o.put("items", r.items).put("headers", r.headers).put("theme", r.theme).put("when", r.when);
  return o.done();
}

// A record with a required field, read only from an object or a full array.
struct Entry {
  // The required field comes first, so [5] is enough to read an Entry while [] is not.
  std::int64_t edited_at = 0;
  bool deleted = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};
common::Status read_json(const codec::In& in, Entry& r) {
  return codec::read_struct(
      in, "Entry",
      {codec::field("edited_at", r.edited_at).required(), codec::field("deleted", r.deleted)});
}

}  // namespace sample

namespace {

using sample::Sample;

template <class T>
std::string error_of(std::string_view text) {
  // Expects the failure itself, so a test can call this and ignore the returned message and still
  // check that the text is refused.
  auto r = codec::from_text<T>(text);
  EXPECT_FALSE(r.ok()) << text;
  // The expectation above does not stop the function, so an unexpected success returns an empty
  // string instead of asking a good result for its message.
  return r.ok() ? std::string() : r.message();
}

// A float is written with a decimal point even when it is whole, so 2 is read and 2.0 comes out.
// Infinity and NaN have no JSON form and become null, which a plain float then refuses to read:
// such a record can be written but not read back.
TEST(CodecFloat, WholeNumbersKeepTheirPointAndNonFiniteIsNull) {
  auto r = codec::from_text<Sample>(R"({"rate": 2})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->rate, 2.0);
  EXPECT_NE(codec::to_compact(*r).find(R"("rate":2.0)"), std::string::npos);

  Sample s;
  s.rate = 100000.0;
  EXPECT_NE(codec::to_compact(s).find(R"("rate":100000.0,)"), std::string::npos);
  s.rate = std::numeric_limits<double>::infinity();
  EXPECT_NE(codec::to_compact(s).find(R"("rate":null,)"), std::string::npos);
  s.rate = std::nan("");
  EXPECT_NE(codec::to_compact(s).find(R"("rate":null,)"), std::string::npos);

  EXPECT_NE(error_of<Sample>(R"({"rate": null})").find("invalid type: null, expected f64"),
            std::string::npos);
  // An optional float takes null as absent.
  auto p = codec::from_text<Sample>(R"({"price": null})");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->price.has_value());
}

TEST(CodecFloat, EveryDoubleReadsBackExactly) {
  // The fixed seed gives the same doubles on every run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Any 64-bit pattern is taken as a double, which covers subnormals and extreme exponents as
    // well as ordinary values. Patterns that are infinite or NaN are skipped, since they would be
    // written as null.
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    Sample s;
    s.rate = d;
    auto back = codec::from_text<Sample>(codec::to_pretty(s));
    ASSERT_TRUE(back.ok()) << back.message();
    // The bits are compared and not the values, because -0.0 == 0.0 would hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->rate), std::bit_cast<std::uint64_t>(d))
        << codec::to_compact(s);
  }
  // Decimal texts people type read as the nearest double.
  for (std::string_view t : {"0.1", "0.3", "2.675", "1e23", "9007199254740993", "5e-324"}) {
    // 9007199254740993 is 2^53 + 1 and has no double of its own, and 5e-324 is read as the
    // smallest subnormal. strtod supplies the expected rounding.
    auto r = codec::from_text<Sample>(std::string(R"({"rate": )") + std::string(t) + "}");
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_EQ(r->rate, std::strtod(std::string(t).c_str(), nullptr)) << t;
  }
}

// The two ends differ: a number too large is an error, while one too small to represent quietly
// reads as 0.
TEST(CodecFloat, NumbersBeyondDoubleRangeAreRefused) {
  EXPECT_NE(error_of<Sample>(R"({"rate": 1e400})").find("number out of range"), std::string::npos);
  auto tiny = codec::from_text<Sample>(R"({"rate": 1e-400})");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->rate, 0.0);
}

// A variant is given by its exact name, or by an object with that name as its single member and
// null as the value. Numbers are refused even though Theme has numeric values, so 2 does not mean
// dark.
TEST(CodecEnum, TextOrSingleNullMember) {
  struct Case {
    std::string_view text;
    bool ok;
    sample::Theme want;
  };
  const Case cases[] = {
      {R"("dark")", true, sample::Theme::dark},
      {R"({"dark": null})", true, sample::Theme::dark},
      {R"("Dark")", false, {}},
      {R"("DARK")", false, {}},
      {R"({"dark": 1})", false, {}},
      {R"({})", false, {}},
      {R"({"dark": null, "light": null})", false, {}},
      {R"({"dark": null, "dark": null})", false, {}},
      {R"({"Dark": null})", false, {}},
      {R"(2)", false, {}},
      {R"(null)", false, {}},
  };
  for (const auto& c : cases) {
    auto r = codec::from_text<Sample>(std::string(R"({"theme": )") + std::string(c.text) + "}");
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // If the outcome was not the expected one, the check above has already failed, and there may
    // be no value to compare.
    if (r.ok() && c.ok) {
      EXPECT_EQ(r->theme, c.want) << c.text;
    }
  }
  EXPECT_NE(error_of<Sample>(R"({"theme": "Dark"})")
                .find("unknown variant `Dark`, expected one of `system`, `light`, `dark`"),
            std::string::npos);

  // JSON values follow the same rules.
  boost::json::object one{{"dark", nullptr}};
  // A parsed object cannot repeat a key, so two different names stand in for the case of more than
  // one member.
  boost::json::object two{{"dark", nullptr}, {"light", nullptr}};
  EXPECT_TRUE(codec::from_value<Sample>(boost::json::object{{"theme", one}}).ok());
  EXPECT_FALSE(codec::from_value<Sample>(boost::json::object{{"theme", two}}).ok());
  EXPECT_FALSE(codec::from_value<Sample>(boost::json::object{{"theme", "Dark"}}).ok());

  Sample s;
  s.theme = sample::Theme::light;
  EXPECT_NE(codec::to_compact(s).find(R"("theme":"light")"), std::string::npos);
}

TEST(CodecRead, RepeatedKeyInARecordFails) {
  std::string err = error_of<Sample>("{\n  \"id\": \"a\",\n  \"id\": \"b\"\n}");
  EXPECT_EQ(err, "duplicate field `id` at line 3 column 3");
  // Deeper: inside a record in a list.
  err = error_of<Sample>(R"({"items": [{"name": "x"}, {"weight": 1, "weight": 2}]})");
  EXPECT_NE(err.find("duplicate field `weight`"), std::string::npos);
  // A JSON value of the same record reads (it cannot hold duplicates).
  EXPECT_TRUE(codec::from_value<Sample>(boost::json::object{{"id", "a"}}).ok());
}

// Repeated keys are an error only for the fields of a record. A map takes the last value, so b
// ends as 3, and a repeat inside the value of an unknown key does not matter.
TEST(CodecRead, RepeatsOutsideRecordsFollowTheirOwnRules) {
  // A sorted map keeps the later value; an unknown key's value is only checked to be JSON.
  auto r = codec::from_text<Sample>(
      R"({"headers": {"b": "1", "a": "2", "b": "3"}, "extra": {"x": [1, 2], "x": 1}})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->headers, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  // Unknown members are not kept, so reading a text and writing it again loses them.
  EXPECT_EQ(codec::to_compact(*r).find("extra"), std::string::npos);
  EXPECT_NE(codec::to_compact(*r).find(R"("headers":{"a":"2","b":"3"})"), std::string::npos);
}

TEST(CodecRead, DepthTrailingDataAndBadText) {
  // Builds n levels in total: the object is the first and n - 1 arrays follow. They sit under a
  // key that Sample does not know, so the limit of 128 also holds for values that are skipped.
  auto nested = [](int n) {
    return std::string(R"({"x": )") + std::string(n - 1, '[') + std::string(n - 1, ']') + "}";
  };
  EXPECT_TRUE(codec::from_text<Sample>(nested(128)).ok());
  EXPECT_NE(error_of<Sample>(nested(129)).find("recursion limit exceeded"), std::string::npos);

  // The first object ends at column 2 and the space is column 3, so the second brace at column 4
  // is the first character too many.
  EXPECT_EQ(error_of<Sample>("{} {}"), "trailing characters at line 1 column 4");
  EXPECT_TRUE(codec::from_text<Sample>("  {}\r\n\t ").ok());
  EXPECT_NE(error_of<Sample>("").find("EOF while parsing"), std::string::npos);
  // The results are dropped on purpose, since error_of itself expects each of these texts to fail.
  error_of<Sample>("{\"id\": \"a\",}");
  error_of<Sample>("{\"id\": \"\xff\"}");  // invalid UTF-8
  error_of<Sample>("\xef\xbb\xbf{}");      // byte-order mark
  error_of<Sample>("// c\n{}");            // comments are not JSON
  error_of<Sample>(R"({"id": 'a'})");
}

// Where a read fails: line and column count from 1, a column never points past its line (its line
// feed included), and an error at the very end names the last character.
TEST(CodecRead, ErrorPositions) {
  struct Case {
    std::string_view text;
    std::size_t line;
    std::size_t column;
  };
  const Case cases[] = {
      {"x", 1, 1},                 // byte 0 of a one-line text
      {"x\n{}\n", 1, 1},           // byte 0, with line feeds later in the text
      {"\xef\xbb\xbf{}\n", 1, 1},  // a byte-order mark is refused where it starts
      {"\xef\xbb\xbf", 1, 1},
      {"{}\r\nx", 2, 1},  // first byte after a CRLF
      {"{\r\n  \"id\": x}", 2, 9},
      {"{\"id\": \"a\"", 1, 10},  // ends early: names the last byte
      {"{\n", 1, 2},              // ends early after a line feed: names that line feed
      {"", 1, 1},
      {"{} {}", 1, 4},
  };
  for (const auto& c : cases) {
    const std::string err = error_of<Sample>(c.text);
    // Only the end of the message is compared, so the wording before the position can change
    // without touching this table.
    const std::string want = fmt::format(" at line {} column {}", c.line, c.column);
    EXPECT_TRUE(err.ends_with(want)) << testing::PrintToString(std::string(c.text)) << ": " << err;

    // Whatever the case: the column fits the line it names.
    const auto at = err.rfind(" at line ");
    // This must stop the test case on failure, because the next step adds the offset to a pointer.
    ASSERT_NE(at, std::string::npos) << err;
    std::size_t line = 0;
    std::size_t column = 0;
    ASSERT_EQ(std::sscanf(err.c_str() + at, " at line %zu column %zu", &line, &column), 2) << err;
    std::string_view rest = c.text;
    // Skips line - 1 line feeds, which leaves the text starting at the named line.
    for (std::size_t l = 1; l < line; ++l) rest.remove_prefix(rest.find('\n') + 1);
    // The extra 1 allows for the line feed itself. For "{\n" the first line has one character, and
    // column 2, the line feed, is the highest column allowed.
    EXPECT_LE(column, rest.substr(0, rest.find('\n')).size() + 1) << err;
  }
}

// Tries values at and just beyond the limits of the 16, 32 and 64-bit fields. A number written
// with a point or an exponent is a float and is refused even if whole, as 8080.0 and 1e3 show. An
// integer out of range is reported as an invalid value, and a wrong kind of value as an invalid
// type.
TEST(CodecRead, IntegerRanges) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"port": 8080})", ""},
      {R"({"port": 0})", ""},
      {R"({"port": 65535})", ""},
      {R"({"port": 8080.0})", "invalid type: floating point `8080.0`, expected u16"},
      {R"({"port": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"port": 70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"port": "80"})", "invalid type: string \"80\", expected u16"},
      {R"({"port": 1e3})", "invalid type: floating point"},
      {R"({"items": [{"weight": 4294967295}]})", ""},
      {R"({"items": [{"weight": 4294967296}]})", "expected u32"},
      {R"({"items": [{"weight": -1}]})", "expected u32"},
      {R"({"items": [{"weight": 1.5}]})", "expected u32"},
      {R"({"when": -9223372036854775808})", ""},
      {R"({"when": 9223372036854775807})", ""},
      {R"({"when": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"when": 18446744073709551616})", "expected i64"},
  };
  for (const auto& c : cases) {
    auto r = codec::from_text<Sample>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.message());
    } else {
      // The message may be read only from a failed result, so an unexpected success has to stop
      // here.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.message().find(c.error), std::string::npos) << c.text << ": " << r.message();
    }
  }
  // The position names the offending value.
  EXPECT_EQ(error_of<Sample>("{\n  \"port\": 70000\n}"),
            "invalid value: integer `70000`, expected u16 at line 2 column 11");
}

// A record can also be an array with its fields by position. A short array is fine as long as the
// required fields are covered: ["a", 8080] sets id and port, and the others keep their defaults.
TEST(CodecRead, ArrayForm) {
  auto r = codec::from_text<Sample>(R"(["a", 8080])");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->id, "a");
  EXPECT_EQ(r->port, 8080);
  EXPECT_EQ(r->rate, 1.0);
  EXPECT_EQ(r->theme, sample::Theme::system);

  auto full = codec::from_text<sample::Inner>(R"(["x", 3])");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, (sample::Inner{"x", 3}));
  // Too many elements fail instead of being ignored. The error points at the start of the array
  // and not at the extra element.
  EXPECT_EQ(error_of<sample::Inner>(R"(["x", 3, 4])"),
            "invalid length 3, expected struct Inner with 2 elements at line 1 column 1");
  EXPECT_TRUE(codec::from_text<sample::Inner>("[]").ok());

  // A required field must be there in either form.
  EXPECT_TRUE(codec::from_text<sample::Entry>("[5]").ok());
  // Without its required field an Entry fails in both forms, but with different messages: the
  // array reports its length, the object the name of the missing field.
  EXPECT_EQ(error_of<sample::Entry>("[]"),
            "invalid length 0, expected struct Entry with 2 elements at line 1 column 1");
  EXPECT_EQ(error_of<sample::Entry>(R"({"deleted": true})"),
            "missing field `edited_at` at line 1 column 1");

  EXPECT_NE(error_of<Sample>(R"("x")").find("invalid type: string \"x\", expected struct Sample"),
            std::string::npos);
  EXPECT_NE(error_of<Sample>("null").find("expected struct Sample"), std::string::npos);
}

// Keys that differ only in case are unknown keys. They are skipped without an error, so Port does
// not set port and ID does not clash with id.
TEST(CodecRead, KeysAreExact) {
  auto r = codec::from_text<Sample>(R"({"ID": "x", "Port": 1, "id": "y"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, "y");
  EXPECT_EQ(r->port, 18800);
}

TEST(CodecRead, NoPartialRecordOnError) {
  // Reading stops at the first error and the whole text is rejected.
  auto r = codec::from_text<Sample>(R"({"id": "x", "items": [{"name": "a"}, {"name": 5}]})");
  // The first list element was fine and the second was not, yet the caller gets an error for the
  // whole text and no half-filled Sample.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("invalid type: integer `5`, expected a string"), std::string::npos);
}

TEST(CodecWrite, PrettyAndCompactText) {
  Sample s;
  // Mixes characters that must be escaped with ones that must not: the control character, quote,
  // backslash and line feed are escaped, while the slash and the Chinese text are written as they
  // are.
  s.id = "a/b 中文\x01\"\\\n";
  s.items = {{"m", 2}};
  // Given as b then a, but the map sorts its keys, so the text below has a first.
  s.headers = {{"b", "1"}, {"a", "2"}};
  const std::string want =
      "{\n"
      "  \"id\": \"a/b 中文\\u0001\\\"\\\\\\n\",\n"
      "  \"port\": 18800,\n"
      "  \"rate\": 1.0,\n"
      "  \"items\": [\n"
      "    {\n"
      "      \"name\": \"m\",\n"
      "      \"weight\": 2\n"
      "    }\n"
      "  ],\n"
      "  \"headers\": {\n"
      "    \"a\": \"2\",\n"
      "    \"b\": \"1\"\n"
      "  },\n"
      "  \"theme\": \"system\",\n"
      "  \"when\": 0\n"
      "}";
  EXPECT_EQ(codec::to_pretty(s), want);
  EXPECT_EQ(
      codec::to_compact(s),
      R"({"id":"a/b 中文\u0001\"\\\n","port":18800,"rate":1.0,"items":[{"name":"m","weight":2}],)"
      R"("headers":{"a":"2","b":"1"},"theme":"system","when":0})");

  Sample empty;
  // Empty lists and maps stay on one line even in the indented form.
  EXPECT_NE(codec::to_pretty(empty).find("\"items\": [],\n  \"headers\": {},"), std::string::npos);

  // The JSON value keeps the written order and reads back equal.
  auto v = codec::to_value(s);
  ASSERT_TRUE(v.is_object());
  // Checks that the first member in the JSON value is the first one put, so the value has not been
  // sorted by key.
  EXPECT_EQ(v.get_object().begin()->key(), "id");
  auto back = codec::from_value<Sample>(v);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  auto back_text = codec::from_text<Sample>(codec::to_pretty(s));
  ASSERT_TRUE(back_text.ok());
  EXPECT_EQ(*back_text, s);
}

// Without a record type there are no fields to protect, so a repeated key is accepted and the last
// value wins. The rules about trailing text and depth still hold, and here 129 bare arrays are one
// level too many.
TEST(CodecParseValue, KeepsLastOfRepeatedKeysAndChecksText) {
  auto v = codec::parse_value(R"({"a": 1, "a": 2.5, "b": [true, null]})");
  ASSERT_TRUE(v.ok());
  // as_double throws for an integer, so a 1 left over from the first key could not pass unnoticed.
  EXPECT_EQ(v->at("a").as_double(), 2.5);
  EXPECT_FALSE(codec::parse_value("[1] x").ok());
  EXPECT_FALSE(codec::parse_value(std::string(129, '[') + std::string(129, ']')).ok());
}

}  // namespace
