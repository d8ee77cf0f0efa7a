/*
 * Parses TOML text into an editable Document, changes it through key paths and compares the
 * printed text byte for byte with what is expected. The toml++ library serves as the second
 * opinion: it has to accept and refuse the same texts, see the same tree and read back what was
 * written. Fixture files and short corner texts feed the reading tests, and the fixtures come back
 * for the round trips of inserting and removing. An edit may touch only the bytes it owns, so most
 * expectations spell out comments, blank lines and line ends as well as values.
 */
#include "tomledit/document.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

using tomledit::Document;
using tomledit::Kind;
using tomledit::Path;

// Reads in binary so that the carriage returns of a CRLF fixture reach the parser unchanged. A
// file that does not open is reported as a failure, and the test goes on with an empty string.
std::string fixture(const std::string& name) {
  std::ifstream in(fs::path(ZZ_AGENT_DATA) / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// For texts that have to parse. A refusal is reported with its text and message, then an empty
// document stands in, so that the caller can go on without checking the result itself.
Document parsed(std::string_view text) {
  auto doc = Document::parse(text);
  EXPECT_TRUE(doc.ok()) << text << "\n" << (doc.ok() ? "" : doc.message());
  return doc.ok() ? std::move(doc).value() : *Document::parse("");
}

// Names under ZZ_AGENT_DATA. The tests that loop over them copy the list and swap each name for
// the file's content.
const char* const kFixtures[] = {"config.toml", "config_crlf.toml", "config_no_provider.toml",
                                 "config_inline.toml"};

// Small texts that each lean on one corner of the grammar.
const char* const kCorners[] = {
    "",
    "\n\n",
    "# only a comment",
    "a = 1",
    "a = 1\n\n# trailing comment\n",
    "\xEF\xBB\xBF"
    "a = 'bom'\n",
    "\t a\t=\t\"tabs\"\t# c\n",
    "\"quoted key\" = 1\n'lit.key' = 2\na . \"b.c\" . d = 3\n",
    "s = \"esc \\\" \\\\ \\t \\u00E9 \\U0001F600\"\n",
    "m = \"\"\"ends with quotes\"\"\"\"\"\nl = '''it's'''''\n",
    "m = \"\"\"\\\n    joined \\\n    lines\"\"\"\n",
    "m = \"\"\"a\\\n \u3000\xEF\xBB\xBF\\\n  b\"\"\"\n",  // wide blanks after a line-ending backslash
    "when = 1979-05-27 07:32:00Z\nday = 1979-05-27\nt = 07:32:00\n",
    "n = [1, [2, 3], { a = 4 }, ] # c\nf = -inf\nh = 0xDEAD_BEEF\n",
    "arr = [\n  # lead\n  1, # one\n  2\n  ,3\n]\n",
    "t = {}\nu = { a.b = 1, c = { d = \"e\" } }\n",
    "[a]\n[a.b]\nx = 1\n[[a.c]]\ny = 2\n[[a.c]]\n[a.c.d]\nz = 3\n",
    "  [ indented . header ]  # c\n  k = 1\n",
    "[\"quoted header\".'x']\r\nk = 1\r\n",
    "x = 1\r\ny = 2\n",  // a lone CR: refused by both
};

TEST(TomlDocument, PrintsItsInputExactly) {
  for (const char* name : kFixtures) {
    const std::string text = fixture(name);
    EXPECT_EQ(parsed(text).text(), text) << name;
  }
  // A corner text may be refused, and then there is nothing to print. Whether refusing it was
  // right is settled against the library in the next test.
  for (const char* text : kCorners) {
    auto doc = Document::parse(text);
    if (doc) {
      EXPECT_EQ(doc->text(), text);
    }
  }
}

TEST(TomlDocument, RefusesWhatTheTomlLibraryRefuses) {
  const std::pair<std::string_view, bool> cases[] = {
      {"a = 1\na = 2\n", false},            // a duplicate key
      {"[t]\nx = 1\n[t]\ny = 2\n", false},  // a table defined twice
      {"s = \"bad \\q escape\"\n", false},  // an unknown escape
      {"a.b = 1\n[a]\nc = 2\n", false},     // a dotted table reopened by a header
      {"x = 1\r\ny = 2\n", true},
      {"x = 1\ry = 2\n", false},  // a lone carriage return
      {"x = \n", false},
      {"[a\n", false},
      {"k = \"\"\"open", false},
      {"[a]\nb = 1\n[a.c]\nd = 2\n", true},
  };
  for (const auto& [text, valid] : cases) {
    // toml++ reports a refused text by throwing parse_error, so the flag starts as true and only
    // the catch clears it.
    bool library = true;
    try {
      (void)::toml::parse(text);
    } catch (const ::toml::parse_error&) {
      library = false;
    }
    // Holds the table itself to the library first: a wrong `valid` shows up here, apart from a
    // wrong answer of our parser on the next line.
    EXPECT_EQ(library, valid) << text;
    EXPECT_EQ(Document::parse(text).ok(), valid) << text;
  }
  // The corner texts carry no verdict of their own; whatever the library decides is what our
  // parser has to decide.
  for (const char* text : kCorners) {
    bool library = true;
    try {
      (void)::toml::parse(text);
    } catch (const ::toml::parse_error&) {
      library = false;
    }
    EXPECT_EQ(Document::parse(text).ok(), library) << text;
  }
}

// Every key the library reads has the same kind and string value through our lookups.
void expect_same_tree(const Document& doc, const ::toml::table& table, const Path& at) {
  // Walks the library's table and asks our document for the same path at each step, going down
  // into header, dotted and inline tables alike. Keys are gathered on the way, so that one which
  // only our side reports is caught at the end.
  std::vector<std::string> library_keys;
  for (const auto& [k, node] : table) {
    Path path = at;
    path.emplace_back(k.str());
    library_keys.emplace_back(k.str());
    SCOPED_TRACE(k.str());
    if (const auto* s = node.as_string()) {
      EXPECT_EQ(doc.kind(path), Kind::string);
      EXPECT_EQ(doc.string_at(path), s->get());
    } else if (const auto* t = node.as_table()) {
      EXPECT_EQ(doc.kind(path), t->is_inline() ? Kind::inline_table : Kind::table);
      expect_same_tree(doc, *t, path);
    } else {
      // Numbers, dates, booleans and arrays all land here. Arrays are not entered, so for
      // "[[a.c]]" the check stops at a.c, which has to be `other` and give no string.
      EXPECT_EQ(doc.kind(path), Kind::other);
      EXPECT_EQ(doc.string_at(path), std::nullopt);
    }
  }
  std::vector<std::string> ours = doc.keys(at);
  // Both lists are sorted because only the set of keys is compared here, not their order.
  std::sort(ours.begin(), ours.end());
  std::sort(library_keys.begin(), library_keys.end());
  EXPECT_EQ(ours, library_keys);
}

TEST(TomlDocument, LookupsAgreeWithTheTomlLibrary) {
  std::vector<std::string> texts(std::begin(kFixtures), std::end(kFixtures));
  // The names turn into contents before the corner texts are appended; the other way round, each
  // corner text would be opened as a file.
  for (auto& name : texts) name = fixture(name);
  texts.insert(texts.end(), std::begin(kCorners), std::end(kCorners));
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto doc = Document::parse(text);
    // A text we refuse is skipped before the library sees it, since its parse_error would end the
    // test.
    if (!doc) continue;
    expect_same_tree(*doc, ::toml::parse(text), {});
  }
  const Document doc = parsed(fixture("config.toml"));
  // Compared unsorted: "openai" comes before "local-llm", so the keys are not given back in
  // alphabetical order.
  EXPECT_EQ(doc.keys({"model_providers"}), (std::vector<std::string>{"openai", "local-llm"}));
  EXPECT_EQ(doc.kind({"projects", "path"}), Kind::missing);  // inside an array of tables
  EXPECT_EQ(doc.kind({"nothing", "here"}), Kind::missing);
  EXPECT_EQ(doc.keys({"model"}), std::vector<std::string>{});
}

TEST(TomlDocument, SettingAStringChangesOnlyItsValue) {
  const std::string text = fixture("config.toml");
  Document doc = parsed(text);
  ASSERT_TRUE(doc.set_string({"model_provider"}, "zirozuru").ok());
  std::string want = text;
  // The search takes in the spaces and the comment behind the value, so it finds this line and not
  // another "openai" in the file.
  const auto at = want.find("\"openai\"        # who serves it");
  ASSERT_NE(at, std::string::npos);
  // The 8 bytes are the six letters of openai and their two quotes. The spaces and the comment
  // behind them have to stay, though the longer value pushes them to the right.
  want.replace(at, 8, "\"zirozuru\"");
  EXPECT_EQ(doc.text(), want);

  // Inside a header table, inside an inline table, and a literal string replaced by a basic one.
  ASSERT_TRUE(doc.set_string({"model_providers", "local-llm", "base_url"}, "x").ok());
  ASSERT_TRUE(doc.set_string({"sandbox_workspace_write", "network_access"}, "y").ok());
  // Each search runs on into the text after the new value, which shows that the neighbouring key
  // kept its place and spelling.
  EXPECT_NE(doc.text().find("base_url = \"x\"\nquery_params"), std::string::npos);
  EXPECT_NE(doc.text().find("{ network_access = \"y\", writable_roots"), std::string::npos);

  // A table is no place for a string.
  const std::string before = doc.text();
  EXPECT_FALSE(doc.set_string({"profiles"}, "z").ok());
  EXPECT_FALSE(doc.set_string({"projects", "path"}, "z").ok());
  EXPECT_EQ(doc.text(), before);
}

TEST(TomlDocument, WrittenStringsCannotAddLinesOrKeys) {
  // Holds what could end a basic string or break its line: a quote, line ends, a backslash and
  // control characters. The é is there to show that text outside ASCII is written as it is, not
  // escaped.
  const std::string nasty = "a\"\nb = 1\r\n[c]\t\\\x01\x7F é";
  Document doc = parsed("k = 'old'\n");
  ASSERT_TRUE(doc.set_string({"k"}, nasty).ok());
  ASSERT_TRUE(doc.set_string({"new key"}, nasty).ok());
  EXPECT_EQ(doc.text(),
            "k = \"a\\\"\\nb = 1\\r\\n[c]\\t\\\\\\u0001\\u007F é\"\n"
            "\"new key\" = \"a\\\"\\nb = 1\\r\\n[c]\\t\\\\\\u0001\\u007F é\"\n");
  // The library reads the result back: exactly two keys mean that neither "b = 1" nor "[c]" got
  // out of the string.
  const auto table = ::toml::parse(doc.text());
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table["k"].value<std::string>(), nasty);
  EXPECT_EQ(doc.string_at({"new key"}), nasty);
}

// A text without a final line end stays without one: "a = 1" becomes "a = 1", a line end, then the
// new key with nothing after it. With no key line to follow, the new key goes to the very top,
// ahead of comments.
TEST(TomlDocument, NewKeysGoAfterTheLastKeyLineInTheFilesOwnLineEnd) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "p = \"v\"\n"},
      {"a = 1", "a = 1\np = \"v\""},
      {"a = 1\n\n# about t\n[t]\n", "a = 1\np = \"v\"\n\n# about t\n[t]\n"},
      {"# about t\n[t]\n", "p = \"v\"\n# about t\n[t]\n"},
      {"a = 1\r\n[t]\r\n", "a = 1\r\np = \"v\"\r\n[t]\r\n"},
      {"# just a comment\n", "p = \"v\"\n# just a comment\n"},
  };
  for (const auto& [text, want] : cases) {
    Document doc = parsed(text);
    ASSERT_TRUE(doc.set_string({"p"}, "v").ok()) << text;
    EXPECT_EQ(doc.text(), want);
    ASSERT_TRUE(doc.remove({"p"}).ok());
    EXPECT_EQ(doc.text(), text) << "removing the new key gives back the text";
  }
  // In a header table the new key follows x = 1 directly, so the blank line still separates [t]
  // from [u].
  Document doc = parsed("[t] # c\nx = 1\n\n[u]\n");
  ASSERT_TRUE(doc.set_string({"t", "y"}, "v").ok());
  EXPECT_EQ(doc.text(), "[t] # c\nx = 1\ny = \"v\"\n\n[u]\n");
  // An inline table gets a comma before the new key only when it holds one already; the empty {}
  // gains inner spaces instead.
  doc = parsed("t = { x = 1 }\ne = {}\n");
  ASSERT_TRUE(doc.set_string({"t", "y"}, "v").ok());
  ASSERT_TRUE(doc.set_string({"e", "y"}, "v").ok());
  EXPECT_EQ(doc.text(), "t = { x = 1, y = \"v\" }\ne = { y = \"v\" }\n");
}

// The expected texts below list name before base_url, the order given here.
const tomledit::Entries kEntry = {{"name", "Zirozuru"}, {"base_url", "http://127.0.0.1:18800/v1"}};

TEST(TomlDocument, InsertedTableTakesTheParentsForm) {
  // A missing parent gets no header of its own.
  Document doc = parsed("model = \"m\"\n");
  ASSERT_TRUE(doc.insert_table({"model_providers"}, "zirozuru", kEntry).ok());
  EXPECT_EQ(doc.text(),
            "model = \"m\"\n\n[model_providers.zirozuru]\nname = \"Zirozuru\"\n"
            "base_url = \"http://127.0.0.1:18800/v1\"\n");
  // The parent has no line of its own, yet it counts as a table because the longer header implies
  // it.
  EXPECT_EQ(doc.kind({"model_providers"}), Kind::table);

  // A header parent: after its last sub-table, before the next table's comments.
  const std::string text = fixture("config.toml");
  doc = parsed(text);
  ASSERT_TRUE(doc.insert_table({"model_providers"}, "zirozuru", kEntry).ok());
  std::string want = text;
  // The position is that of the line end right before [profiles.fast]. The inserted piece brings
  // its own leading line end, and the one found here stays in front of that header.
  want.insert(want.find("\n[profiles.fast]"),
              "\n[model_providers.zirozuru]\nname = \"Zirozuru\"\n"
              "base_url = \"http://127.0.0.1:18800/v1\"\n");
  EXPECT_EQ(doc.text(), want);

  // An inline parent gets an inline entry.
  doc = parsed("p = { a = { name = \"A\" } }  # c\n");
  ASSERT_TRUE(doc.insert_table({"p"}, "zirozuru", kEntry).ok());
  EXPECT_EQ(doc.text(),
            "p = { a = { name = \"A\" }, zirozuru = { name = \"Zirozuru\", "
            "base_url = \"http://127.0.0.1:18800/v1\" } }  # c\n");
  EXPECT_EQ(doc.kind({"p", "zirozuru"}), Kind::inline_table);

  // Something that is not a table is left alone.
  doc = parsed("p = \"x\"\n");
  EXPECT_FALSE(doc.insert_table({"p"}, "zirozuru", kEntry).ok());
  EXPECT_EQ(doc.text(), "p = \"x\"\n");
}

TEST(TomlDocument, AnExistingEntryIsReplacedWholeInItsPlace) {
  Document doc = parsed(
      "# mine\n[p.zirozuru] # keep\nname = \"old\"\nextra = 1\n[p.zirozuru.headers]\nx = \"y\"\n"
      "\n[p.other]\nname = \"o\"\n");
  // The old entry's extra key and its headers sub-table go too, while the comment above the header
  // and the one beside it stay.
  ASSERT_TRUE(doc.insert_table({"p"}, "zirozuru", kEntry).ok());
  EXPECT_EQ(doc.text(),
            "# mine\n[p.zirozuru] # keep\nname = \"Zirozuru\"\nbase_url = "
            "\"http://127.0.0.1:18800/v1\"\n\n[p.other]\nname = \"o\"\n");

  doc = parsed("[p]\nzirozuru = { name = \"old\", x = 1 } # c\nother = 2\n");
  // An inline entry stays inline and keeps its place before `other`.
  ASSERT_TRUE(doc.insert_table({"p"}, "zirozuru", kEntry).ok());
  EXPECT_EQ(doc.text(),
            "[p]\nzirozuru = { name = \"Zirozuru\", base_url = \"http://127.0.0.1:18800/v1\" } "
            "# c\nother = 2\n");

  // Made of dotted keys: those go, and the entry is written as a table of its own.
  doc = parsed("[p]\nzirozuru.name = \"old\"\nother = 2\n");
  ASSERT_TRUE(doc.insert_table({"p"}, "zirozuru", kEntry).ok());
  EXPECT_EQ(doc.text(),
            "[p]\nother = 2\n\n[p.zirozuru]\nname = \"Zirozuru\"\nbase_url = "
            "\"http://127.0.0.1:18800/v1\"\n");
}

// Inserting the entry and then removing it, and its parent when that is left empty and was not
// there before, gives back the bytes we started with.
TEST(TomlDocument, RemovingWhatWasInsertedGivesBackTheBytes) {
  std::vector<std::string> texts(std::begin(kFixtures), std::end(kFixtures));
  for (auto& name : texts) name = fixture(name);
  for (const char* extra : {"", "a = 1", "a = 1\n", "# c\n", "[model_providers]\n",
                            "model_providers = {}\n", "[t]\nx = 1", "[t]\r\nx = 1\r\n# tail\r\n"})
    texts.emplace_back(extra);
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    Document doc = parsed(text);
    // Tells a parent that was there already, such as "[model_providers]" or "{}", from one that
    // came with the entry. The first has to survive being empty, or the bytes would differ.
    const bool had = doc.kind({"model_providers"}) != Kind::missing;
    ASSERT_TRUE(doc.insert_table({"model_providers"}, "zirozuru", kEntry).ok());
    EXPECT_EQ(doc.string_at({"model_providers", "zirozuru", "name"}), "Zirozuru");
    // A text with CRLF anywhere is taken to use it throughout, so after the insertion each line
    // feed, old or new, needs a carriage return before it.
    if (text.find("\r\n") != std::string::npos) {
      for (std::size_t i = 0; i < doc.text().size(); ++i)
        if (doc.text()[i] == '\n') {
          EXPECT_EQ(doc.text()[i - 1], '\r') << "at " << i;
        }
    }
    ASSERT_TRUE(doc.remove({"model_providers", "zirozuru"}).ok());
    // Asking for the keys of a parent that went away with its entry is fine, and so is removing
    // it: removing a missing path succeeds and changes nothing.
    if (!had && doc.keys({"model_providers"}).empty()) {
      ASSERT_TRUE(doc.remove({"model_providers"}).ok());
    }
    EXPECT_EQ(doc.text(), text);
  }
}

TEST(TomlDocument, RemovalTakesTheTriviaItOwns) {
  const std::string text =
      "a = 1\n# about b\nb = 2 # two\n\n# about t\n[t]\nx = 1\n[t.s]\ny = 2\n# tail\n";
  // A key takes the comment directly above it and the one on its line: removing b drops "# about
  // b" and "# two". Table t also takes the blank line before its comment and its sub-table t.s,
  // but "# tail" at the end of the file stays.
  const std::pair<Path, std::string_view> cases[] = {
      {{"b"}, "a = 1\n\n# about t\n[t]\nx = 1\n[t.s]\ny = 2\n# tail\n"},
      {{"t"}, "a = 1\n# about b\nb = 2 # two\n# tail\n"},
      {{"t", "x"}, "a = 1\n# about b\nb = 2 # two\n\n# about t\n[t]\n[t.s]\ny = 2\n# tail\n"},
      {{"t", "s"}, "a = 1\n# about b\nb = 2 # two\n\n# about t\n[t]\nx = 1\n# tail\n"},
      {{"missing"}, text},
  };
  for (const auto& [path, want] : cases) {
    Document doc = parsed(text);
    ASSERT_TRUE(doc.remove(path).ok());
    EXPECT_EQ(doc.text(), want);
  }

  // Removes z as first, middle, last and only key, since a different comma has to go each time;
  // the last case also closes up to {} without inner spaces.
  const std::pair<std::string_view, std::string_view> inline_cases[] = {
      {"p = { z = 1, a = 2, b = 3 }\n", "p = { a = 2, b = 3 }\n"},
      {"p = { a = 2, z = 1, b = 3 }\n", "p = { a = 2, b = 3 }\n"},
      {"p = { a = 2, b = 3, z = 1 }\n", "p = { a = 2, b = 3 }\n"},
      {"p = { z = 1 }\n", "p = {}\n"},
  };
  for (const auto& [before, after] : inline_cases) {
    Document doc = parsed(before);
    ASSERT_TRUE(doc.remove({"p", "z"}).ok());
    EXPECT_EQ(doc.text(), after);
  }

  // A table made by dotted keys goes with all of them.
  Document doc = parsed("p.a = 1\nq = 2\np.b = 3\n[p.c]\nx = 1\n");
  // The parts of p are scattered: two dotted keys with q between them and a [p.c] header. One call
  // has to find them all and leave q alone.
  ASSERT_TRUE(doc.remove({"p"}).ok());
  EXPECT_EQ(doc.text(), "q = 2\n");
  // A second removal finds nothing and still succeeds. The document counts as empty only once q is
  // gone too.
  EXPECT_TRUE(doc.remove({"p"}).ok());
  EXPECT_FALSE(doc.empty());
  ASSERT_TRUE(doc.remove({"q"}).ok());
  EXPECT_TRUE(doc.empty());
}

}  // namespace
