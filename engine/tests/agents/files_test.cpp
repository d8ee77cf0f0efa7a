/*
 * Pins down how agent settings are read, edited and written back without losing what the user
 * wrote. The .env helpers turn one text into another and touch no file, so their tests compare
 * strings directly, byte for byte. The file helpers run against a temporary home folder and keep
 * three outcomes apart: content, an absent file (success with an empty optional) and a failure
 * with a message. For JSON, the object that read_json_object returns is what write_json puts back,
 * while read_json_for_edit accepts less than a plain read does.
 */
#include "agents/files.hpp"

#include "temp_home.hpp"

#include <boost/json/parse.hpp>

namespace fs = std::filesystem;

namespace {

using agents::env_get;
using agents::env_line_key;
using agents::env_set;

TEST(EnvText, KeysAndValuesOfLines) {
  // An empty key and no key differ: "export =1" has an "=" and gives "", while a comment or a line
  // without "=" gives nullopt. Only "export" followed by a space is dropped, so a tab after it
  // leaves the word in the key.
  const std::pair<std::string_view, std::optional<std::string>> keys[] = {
      {"export GEMINI_API_KEY = 'abc'", "GEMINI_API_KEY"},
      {"  export\tA=1", "export\tA"},
      {"exportA=1", "exportA"},
      {"export =1", ""},
      {"   # K=1", std::nullopt},
      {"K", std::nullopt},
      {"\u3000K = v", "K"},
  };
  for (const auto& [line, key] : keys) EXPECT_EQ(env_line_key(line), key) << line;

  // Quotes come off only as a pair, so a lone one stays part of the value. Backslash escapes are
  // returned undecoded, "#" after a value does not start a comment, and the first of several lines
  // with the key wins.
  const std::pair<std::string_view, std::optional<std::string>> values[] = {
      {"export GEMINI_API_KEY = 'abc'", "abc"},
      {"GEMINI_API_KEY=\"abc\"\r\n", "abc"},
      {"GEMINI_API_KEY=\"abc", "\"abc"},
      {"GEMINI_API_KEY='", "'"},
      {"GEMINI_API_KEY=\"a\\nb\"", "a\\nb"},
      {"GEMINI_API_KEY=a=b # not a comment", "a=b # not a comment"},
      {"# GEMINI_API_KEY=x\nGEMINI_API_KEY=first\nGEMINI_API_KEY=second", "first"},
      {"gemini_api_key=x\nOTHER=y", std::nullopt},
  };
  for (const auto& [text, value] : values)
    EXPECT_EQ(env_get(text, "GEMINI_API_KEY"), value) << text;
}

TEST(EnvText, SettingAndRemovingKeys) {
  struct Case {
    std::string_view text, key;
    // nullopt removes every line of the key.
    std::optional<std::string_view> value;
    std::string_view want;
  };
  // Quotes are kept only if the new value does not contain them: setting it's over 'a' drops them.
  // Blanks after the old value go, and of two lines for K one remains. A text with no line break
  // to copy gets "\n".
  const Case cases[] = {
      // Line ends stay as they were; a last line without one gets the text's own.
      {"A=1\r\nB=2", "B", "3", "A=1\r\nB=3\r\n"},
      {"A=1", "C", "4", "A=1\nC=4\n"},
      {"A=1\r\n", "C", "4", "A=1\r\nC=4\r\n"},
      {"", "C", "4", "C=4\n"},
      {"K=1\nA=1\nexport K = '2'\n", "K", std::nullopt, "A=1\n"},
      {"A=1\r\nB=2", "K", std::nullopt, "A=1\r\nB=2\r\n"},
      // What leads up to the value and the quotes around it stay.
      {"# keys\nexport GEMINI_API_KEY = 'abc'\nZ=9", "GEMINI_API_KEY", "new",
       "# keys\nexport GEMINI_API_KEY = 'new'\nZ=9\n"},
      {"  K=\"a b\"  \n", "K", "c", "  K=\"c\"\n"},
      {"K='a'\n", "K", "it's", "K=it's\n"},
      {"A=1\n\n", "B", "2", "A=1\n\nB=2\n"},
      {"K=1\nK=2\n", "K", "3", "K=3\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(env_set(c.text, c.key, c.value), c.want) << c.text;
}

// Every line of a key can be taken out and put back, in its place and order, as it stood.
TEST(EnvText, LinesOfAKeyComeBackWhole) {
  const std::string_view text = "export K='a'\r\nA=1\r\nK = \"b\"  # the one in use\r\n";
  // The lines come back without their line ends, so they can be put into a text that uses another
  // kind.
  const std::vector<std::string> lines = agents::env_key_lines(text, "K");
  EXPECT_EQ(lines, (std::vector<std::string>{"export K='a'", "K = \"b\"  # the one in use"}));
  const std::string set = env_set(text, "K", "new");
  EXPECT_EQ(set, "export K='new'\r\nA=1\r\n");
  // Both saved lines go where the one remaining K line stands, so the second now comes before A=1.
  EXPECT_EQ(agents::env_put_lines(set, "K", lines),
            "export K='a'\r\nK = \"b\"  # the one in use\r\nA=1\r\n");
  // With no K line to replace, the lines go at the end and take "\n", though they were taken from
  // a CRLF text.
  EXPECT_EQ(agents::env_put_lines("A=1", "K", lines),
            "A=1\nexport K='a'\nK = \"b\"  # the one in use\n");
  EXPECT_EQ(agents::env_put_lines(set, "K", {}), "A=1\r\n");
}

// A hand-edited key holding a line break cannot smuggle a line of its own into the file.
TEST(EnvText, ValueWithALineBreakStaysOnItsLine) {
  const std::string out = env_set("A=1\n", "K", "x\nB=2\r\\\"");
  // The line feed, carriage return, backslash and quote are each written as a two-character escape
  // inside double quotes.
  EXPECT_EQ(out, "A=1\nK=\"x\\nB=2\\r\\\\\\\"\"\n");
  EXPECT_EQ(env_get(out, "B"), std::nullopt);
  // One real line break ends A=1 and one ends K; a third would mean the value had split its line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

TEST(JsonPaths, StringsAtPaths) {
  // Held by value, since the parsed document is a temporary that is gone after this statement.
  const auto o =
      boost::json::parse(
          R"({"env":{"A":"a","N":1,"O":{"B":"b"}},"s":"x","e":{"x":{"y":{"z":"deep"}}}})")
          .as_object();
  EXPECT_EQ(agents::json_str_at(o, {"env", "A"}), "a");
  EXPECT_EQ(agents::json_str_at(o, {"env", "O", "B"}), "b");
  EXPECT_EQ(agents::json_str_at(o, {"e", "x", "y", "z"}), "deep");
  // A path that ends on a number or an object, or tries to go through a string, gives nullopt
  // instead of a conversion or an exception.
  EXPECT_EQ(agents::json_str_at(o, {"env", "N"}), std::nullopt);
  EXPECT_EQ(agents::json_str_at(o, {"env", "O"}), std::nullopt);
  EXPECT_EQ(agents::json_str_at(o, {"s", "x"}), std::nullopt);
  EXPECT_EQ(agents::json_str_at(o, {"missing", "A"}), std::nullopt);
}

// Gives these tests a suite name of their own on top of the shared fixture.
class AgentFiles : public TempHome {};

TEST_F(AgentFiles, ReadingText) {
  const fs::path file = home_ / "a.txt";
  auto none = agents::read_text(file);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  write(file, "héllo");
  EXPECT_EQ(agents::read_text(file).value(), "héllo");

  fs::create_directories(home_ / "folder");
  auto folder = agents::read_text(home_ / "folder");
  ASSERT_FALSE(folder.ok());
  // rfind with position 0 matches only at the start, so just the prefix is fixed and the reason
  // after the colon may vary.
  EXPECT_EQ(folder.message().rfind(fmt::format("读不了 {}:", (home_ / "folder").string()), 0), 0u)
      << folder.message();

  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the read fails instead of returning damaged
  // text.
  write(file, "\xff\xfe bad");
  auto bad = agents::read_text(file);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message().rfind(fmt::format("读不了 {}:", file.string()), 0), 0u);
}

TEST_F(AgentFiles, ReadingJsonObjects) {
  const fs::path file = home_ / "s.json";
  EXPECT_FALSE(agents::read_json_object(file).value().has_value());

  // A file of nothing but whitespace counts as an empty object, and its exact text is kept beside
  // it.
  write(file, " \n\t");
  auto blank = agents::read_json_object(file);
  ASSERT_TRUE(blank.ok() && blank->has_value());
  EXPECT_TRUE((*blank)->object.empty());
  EXPECT_EQ((*blank)->text, " \n\t");

  for (std::string_view refused :
       {"[1, 2]", "\"text\"", "{\"a\": 1,,}", "{\"a\": 1} x", "{\"a\": 1 /* open", "{\"a\": 01}",
        "{\"a\": \"\\ud800\"}", "{,}"}) {
    write(file, refused);
    auto r = agents::read_json_object(file);
    ASSERT_FALSE(r.ok()) << refused;
    EXPECT_EQ(r.message(),
              fmt::format("{} 不是合法的 JSON 对象,没有做任何改动,请先修好它", file.string()));
    EXPECT_EQ(agents::read_json_for_edit(file).message(), r.message());
  }

  // Comments and a comma before a closing bracket read as the agents read them.
  write(file, "// mine\n{\"a\": [1, 2,], /* why */ \"b\": {\"c\": \"\\u00e9\",},}\n");
  auto lenient = agents::read_json_object(file);
  ASSERT_TRUE(lenient.ok()) << lenient.message();
  EXPECT_TRUE((*lenient)->commented);
  EXPECT_EQ(boost::json::value((*lenient)->object),
            boost::json::parse(R"({"a": [1, 2], "b": {"c": "\u00e9"}})"));
  EXPECT_EQ(agents::read_json_for_edit(file).message(),
            fmt::format("{} 里带有注释,这里不去改它,没有做任何改动", file.string()));
  // A trailing comma alone does not block editing, unlike a comment; original holds the file's
  // text with the commas still in it.
  write(file, "{\"a\": [1, 2,],}");
  auto trailing = agents::read_json_for_edit(file);
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(trailing->original, "{\"a\": [1, 2,],}");

  write(file, R"({"z": 1, "a": {"y": 2, "b": 3}})");
  auto kept = agents::read_json_object(file);
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE((*kept)->commented);
  ASSERT_TRUE(agents::write_json(file, (*kept)->object).ok());
  // Members keep their order, "z" before "a", instead of being sorted.
  EXPECT_EQ(read(file), "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": 2,\n    \"b\": 3\n  }\n}\n");

  fs::create_directories(home_ / "dir.json");
  EXPECT_FALSE(agents::read_json_object(home_ / "dir.json").ok());
}

// A file keeps exactly the access its owner gave it (shared or private); a new file is private;
// a file its owner may not write is not written.
TEST_F(AgentFiles, WritingKeepsTheFilesAccess) {
  // Mode before and mode after: no first value means no file yet, no second means the write is
  // refused. 0400, 0444 and 0555 all lack the owner's write bit, 0200.
  const std::pair<std::optional<unsigned>, std::optional<unsigned>> cases[] = {
      {std::nullopt, 0600}, {0600, 0600},         {0644, 0644},
      {0640, 0640},         {0604, 0604},         {0700, 0700},
      {0400, std::nullopt}, {0444, std::nullopt}, {0555, std::nullopt},
  };
  int n = 0;
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(fmt::format("{:o}", before.value_or(0)));
    // A fresh name for each case keeps one case's mode from carrying over to the next. The first
    // case writes no file beforehand, so write_text has to cope with "sub" not having been made
    // here.
    const fs::path file = home_ / "sub" / fmt::format("f{}", n++);
    if (before) {
      write(file, "old");
      fs::permissions(file, static_cast<fs::perms>(*before));
    }
    auto written = agents::write_text(file, "new");
    if (after) {
      ASSERT_TRUE(written.ok()) << written.message();
      EXPECT_EQ(read(file), "new");
      EXPECT_EQ(mode_of(file), *after);
    } else {
      EXPECT_EQ(written.message(),
                fmt::format("写不了 {}:文件是只读的,没有做任何改动", file.string()));
      EXPECT_EQ(read(file), "old");
      EXPECT_EQ(mode_of(file), *before);
    }
  }

  fs::create_directories(home_ / "taken");
  auto refused = agents::write_text(home_ / "taken", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message().rfind(fmt::format("写不了 {}:", (home_ / "taken").string()), 0), 0u);
}

TEST_F(AgentFiles, Locations) {
  EXPECT_EQ(agents::codex_config_path().value(), home_ / ".codex" / "config.toml");
  EXPECT_EQ(agents::claude_settings_path().value(), home_ / ".claude" / "settings.json");
  EXPECT_EQ(agents::gemini_dir().value(), home_ / ".gemini");
  EXPECT_EQ(agents::opencode_config_path().value(),
            home_ / ".config" / "opencode" / "opencode.json");

  // Blank values, the ideographic space U+3000 included, count as unset; otherwise the path would
  // be built from a blank folder name.
  for (const char* blank : {"", "  \t", "\u3000"}) {
    ::setenv("CODEX_HOME", blank, 1);
    ::setenv("OPENCODE_CONFIG_DIR", blank, 1);
    EXPECT_EQ(agents::codex_config_path().value(), home_ / ".codex" / "config.toml") << blank;
    EXPECT_EQ(agents::opencode_config_path().value(),
              home_ / ".config" / "opencode" / "opencode.json");
  }
  // Whitespace around the value is trimmed, but the space inside "alt codex" belongs to the path
  // and stays.
  const fs::path alt = home_ / "alt codex";
  ::setenv("CODEX_HOME", (" " + alt.string() + "\n").c_str(), 1);
  EXPECT_EQ(agents::codex_config_path().value(), alt / "config.toml");
  ::setenv("CODEX_HOME", "\xff", 1);
  // A value that is not UTF-8 falls back to the default folder rather than failing.
  EXPECT_EQ(agents::codex_config_path().value(), home_ / ".codex" / "config.toml");

  EXPECT_EQ(agents::gateway_address(18800), "http://127.0.0.1:18800");
  EXPECT_EQ(agents::gateway_address_v1(1024), "http://127.0.0.1:1024/v1");
}

}  // namespace
