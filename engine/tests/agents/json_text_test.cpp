/*
 * Checks a JSON document that is edited as text: parse takes the text, set and remove change
 * members by path, text() gives the edited bytes and object() the parsed values. The tests compare
 * exact bytes, since untouched members must keep their spelling and layout, and one of them also
 * checks that both views agree after edits. Parsing is looser than strict JSON in accepting
 * comments and trailing commas.
 */
#include "agents/json_text.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <string>

namespace {

using agents::JsonText;

// On a failed parse this records the failure and hands back an empty object, so the caller goes on
// without dereferencing an empty result.
JsonText doc_of(std::string text) {
  auto doc = JsonText::parse(std::move(text));
  EXPECT_TRUE(doc.has_value());
  return doc ? *doc : *JsonText::parse("{}");
}

// Only the members named change; everything else keeps its bytes, and new members take the
// file's own layout.
TEST(JsonText, EditsKeepTheFilesLayout) {
  struct Case {
    const char* what;
    std::string before, after;
  };
  // The layout comes from the file: its indent, its line ends, or the spacing of a one-line
  // object. An empty "env" opens over several lines if the file has them, the string "FOO=1" gives
  // way to an object, and a blank file gets two spaces and a final newline.
  const Case cases[] = {
      {"four spaces, CRLF, an inline array and escapes",
       "{\r\n    \"a\": [1, 2],\r\n    \"s\": \"caf\\u00e9\",\r\n    \"env\": {\r\n        \"X\": 1.50\r\n    }\r\n}\r\n",
       "{\r\n    \"a\": [1, 2],\r\n    \"s\": \"caf\\u00e9\",\r\n    \"env\": {\r\n        \"X\": 1.50,\r\n"
       "        \"K\": \"v\"\r\n    },\r\n    \"n\": {\r\n        \"K\": \"v\"\r\n    }\r\n}\r\n"},
      {"tabs", "{\n\t\"env\": {}\n}",
       "{\n\t\"env\": {\n\t\t\"K\": \"v\"\n\t},\n\t\"n\": {\n\t\t\"K\": \"v\"\n\t}\n}"},
      {"one line", R"({"env":{"X":"1"},"z":[1,2]})",
       R"({"env":{"X":"1","K":"v"},"z":[1,2],"n":{"K":"v"}})"},
      {"one line with spaces", R"({"env": "FOO=1", "z": 2})",
       R"({"env": {"K": "v"}, "z": 2, "n": {"K": "v"}})"},
      {"blank", " \n",
       "{\n  \"env\": {\n    \"K\": \"v\"\n  },\n  \"n\": {\n    \"K\": \"v\"\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JsonText doc = doc_of(c.before);
    doc.set({"env", "K"}, "v");
    doc.set({"n", "K"}, "v");
    EXPECT_EQ(doc.text(), c.after);
    // The parsed view has to follow the edits, so it is compared with a fresh parse of the text by
    // another parser.
    EXPECT_EQ(boost::json::value(doc.object()), boost::json::parse(doc.text()));
  }
}

// Members added and then removed leave the text exactly as it was.
TEST(JsonText, RemovingWhatWasAddedGivesTheTextBack) {
  for (const std::string& text :
       {std::string("{\n    \"a\": 1,\n    \"env\": {\n        \"X\": \"y\"\n    }\n}\n"),
        std::string(R"({"a":1,"env":{"X":"y"}})"), std::string("{\r\n  \"env\": {}\r\n}")}) {
    SCOPED_TRACE(text);
    JsonText doc = doc_of(text);
    doc.set({"env", "K1"}, "v");
    doc.set({"env", "K2"}, boost::json::object{{"deep", boost::json::array{1, "x"}}});
    doc.set({"top"}, true);
    // K1 goes while K2 still follows it, then K2 goes as the last one added, so commas are
    // repaired in both positions. In the third text that empties "env", which must close up to {}
    // again.
    doc.remove({"env", "K1"});
    doc.remove({"env", "K2"});
    doc.remove({"top"});
    EXPECT_EQ(doc.text(), text);
  }
}

TEST(JsonText, ReplacingAndRemoving) {
  JsonText doc = doc_of("{\n  \"a\": 1,\n  \"b\": \"x\",\n  \"c\": [\n    1\n  ]\n}\n");
  // A value that is no object becomes one in its place.
  doc.set({"b", "k"}, 2);
  EXPECT_EQ(doc.text(),
            "{\n  \"a\": 1,\n  \"b\": {\n    \"k\": 2\n  },\n  \"c\": [\n    1\n  ]\n}\n");
  doc.set({"a"}, "one");
  doc.remove({"b"});
  EXPECT_EQ(doc.text(), "{\n  \"a\": \"one\",\n  \"c\": [\n    1\n  ]\n}\n");
  // "c" is the last member, so the comma after "a" has to go with it. Removing "a" then leaves {}
  // with the final newline kept, and a path that does not exist changes nothing.
  doc.remove({"c"});
  doc.remove({"a"});
  doc.remove({"missing", "x"});
  EXPECT_EQ(doc.text(), "{}\n");

  // A member named twice counts with its last value, and goes whole.
  JsonText twice = doc_of(R"({"k": 1, "o": 2, "k": 3})");
  EXPECT_EQ(twice.object().at("k"), 3);
  // Only the last "k" is rewritten; the first keeps its 1, which readers that take the last value
  // ignore.
  twice.set({"k"}, 4);
  EXPECT_EQ(twice.text(), R"({"k": 1, "o": 2, "k": 4})");
  twice.remove({"k"});
  EXPECT_EQ(twice.text(), R"({"o": 2})");
}

TEST(JsonText, ReadsWhatTheAgentsRead) {
  auto doc =
      JsonText::parse("// c\n{\"a\": [1, {\"b\": null},], /* x */ \"t\": \"\\ud83d\\ude00\",}");
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->has_comments());
  EXPECT_EQ(boost::json::value(doc->object()),
            boost::json::parse(R"({"a": [1, {"b": null}], "t": "😀"})"));
  // The leniency ends here: a root that is no object, a second value after the first, a missing
  // colon, a cut-off literal, a raw tab inside a string, a minus without digits and single quotes
  // are all refused.
  for (const char* refused : {"", "[]", "{} {}", "{\"a\" 1}", "{\"a\": tru}", "{\"a\": \"\t\"}",
                              "{\"a\": -}", "{'a': 1}"}) {
    if (std::string_view(refused).empty()) continue;  // blank is an empty object
    EXPECT_FALSE(JsonText::parse(refused).has_value()) << refused;
  }
  std::string deep(200, '[');
  EXPECT_FALSE(JsonText::parse("{\"a\": " + deep + "}").has_value());
}

}  // namespace
