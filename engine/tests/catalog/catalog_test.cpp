/*
 * Checks how model names are reduced to catalog keys, how lookup uses those keys, and what the
 * built-in price table holds. A name is normalised first and then searched for, so the table's
 * keys must already be in normalised form, which one test checks row by row. The parser is also
 * run on a small text of its own, to show which bad lines are dropped and which are kept with
 * defaults. The tests only read shared data and need no order.
 */
#include "catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using catalog::Entry;

TEST(Normalize, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The part up to the last slash and the part from the next colon are cut, so "a/b/c:d:e" leaves
  // "c". Date suffixes are removed repeatedly, which takes both dates off x-20240101-20240202. A
  // month and year, as in 03-2025, is not a date suffix, and after "@" only the eight-digit form
  // is removed.
  const Case cases[] = {
      {"OpenAI/GPT-4.1-mini-2025-04-14", "gpt-4-1-mini"},
      {"claude-sonnet-4-5@20250929", "claude-sonnet-4-5"},
      {"deepseek/deepseek-chat-v3.1:free", "deepseek-chat-v3-1"},
      {"gpt_4o", "gpt-4o"},
      {"gpt-4o-2024-08-06", "gpt-4o"},
      {"x-20240101-20240202", "x"},
      {"x-2024-01-01-20240202", "x"},
      {"x.20240101_20240202", "x"},  // "." and "_" become "-" before the suffixes go
      {"command-a-03-2025", "command-a-03-2025"},
      {"a/", ""},
      {":x", ""},
      {"  \u3000GPT-4o\u00a0 ", "gpt-4o"},
      {"a/b/c:d:e", "c"},
      {"model-19991231", "model-19991231"},  // only years from 2000 are dates
      {"model-2024010", "model-2024010"},    // seven digits are no date
      {"model@2024-01-01", "model@2024-01-01"},
      {"ÄBC-Ω", "äbc-ω"},  // full Unicode lower-casing
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::normalize(c.in), c.want) << c.in;
}

TEST(Lookup, FindsNormalisedNamesAndNothingForEmptyKeys) {
  // Spelled as callers may send them, with provider prefixes, tags, dates and underscores, so
  // lookup must normalise before it searches.
  for (const char* name :
       {"OpenAI/GPT-4.1-mini-2025-04-14", "claude-sonnet-4-5@20250929",
        "deepseek/deepseek-chat-v3.1:free", "gpt_4o", "gpt-4o-2024-08-06", "command-a-03-2025"})
    EXPECT_TRUE(catalog::lookup(name).has_value()) << name;
  // These two normalise to an empty key, which must find nothing rather than some arbitrary row.
  EXPECT_FALSE(catalog::lookup("a/").has_value());
  EXPECT_FALSE(catalog::lookup(":x").has_value());
  EXPECT_FALSE(catalog::lookup("no-such-model-anywhere").has_value());
}

TEST(Builtin, HasEveryRowSortedAndUnique) {
  const auto& table = catalog::builtin_table();
  EXPECT_EQ(table.size(), 605u);
  // Asserted because front() and back() below need at least one row.
  ASSERT_EQ(table.rows().size(), 605u);
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < table.rows().size(); ++i) {
    const auto key = table.rows()[i].first;
    if (i > 0) {
      // Strictly less, so a repeated key fails here as well as a misplaced one.
      EXPECT_LT(table.rows()[i - 1].first, key);
    }
    EXPECT_TRUE(seen.insert(key).second) << key;
    // Lookup searches with a normalised name, so a key that normalising would change could not be
    // reached by its own name.
    EXPECT_EQ(catalog::normalize(key), key) << "keys are stored normalised";
    EXPECT_NE(table.find(key), nullptr);
  }
  // The text is the one constant the map refers into.
  const auto text = catalog::builtin_text();
  EXPECT_GE(table.rows().front().first.data(), text.data());
  EXPECT_LT(table.rows().back().first.data(), text.data() + text.size());
}

TEST(Builtin, TellingRowsAreExact) {
  struct Row {
    const char* key;
    // Values stand in this order: input price, output price, cache read, cache write, context,
    // maximum output. A seventh value of false marks a row without a known price.
    Entry want;
  };
  const Row rows[] = {
      {"active-speaker-detection", {0, 0, std::nullopt, std::nullopt, 0, 4096}},
      {"claude-sonnet-4-5", {3, 15, 0.3, 3.75, 1000000, 64000}},
      {"deepseek-chat", {0.28, 0.42, 0.028, std::nullopt, 128000, 8000}},
      {"glm-4-6", {0.6, 2.2, 0.11, 0.0, 202752, 131072}},
      {"gpt-4o", {2.5, 10, 1.25, std::nullopt, 128000, 16384}},
      {"grok-4", {3, 15, 0.75, std::nullopt, 256000, 0}},
      {"llama-4-scout", {0.1, 0.3, std::nullopt, std::nullopt, 327680, 16384}},
      {"qwen-long", {0.072, 0.287, std::nullopt, std::nullopt, 10000000, 8192}},
      {"qwen3-5-plus", {0.4, 2.4, std::nullopt, 0.5, 1000000, 65536}},
      {"zai-glm-5-3-flash", {0.15, 0.5, 0.03, std::nullopt, 1048576, 131072}},
  };
  for (const auto& r : rows) {
    const Entry* e = catalog::builtin_table().find(r.key);
    // Stops the test on a missing row, because the next line dereferences the pointer.
    ASSERT_NE(e, nullptr) << r.key;
    EXPECT_EQ(*e, r.want) << r.key;
  }
  // Present and zero is not the same as absent.
  EXPECT_TRUE(catalog::builtin_table().find("glm-4-6")->cache_write.has_value());
  // Free is a price; "-" is none.
  EXPECT_TRUE(catalog::builtin_table().find("active-speaker-detection")->priced);
  // The prices are 0 as for a free model, so the false flag alone tells an unknown price from a
  // free one.
  EXPECT_EQ(*catalog::builtin_table().find("aion-3-0"),
            (Entry{0, 0, std::nullopt, std::nullopt, 0, 0, false}));
  // Of the 605 rows 405 have a price, which leaves 200 that carry none. Changing the table means
  // updating both counts.
  std::size_t priced = 0;
  for (const auto& [key, e] : catalog::builtin_table().rows()) priced += e.priced ? 1 : 0;
  EXPECT_EQ(priced, 405u);
  EXPECT_FALSE(catalog::builtin_table().find("deepseek-chat")->cache_write.has_value());
}

TEST(Builtin, ParseSkipsLinesThatBreakTheRules) {
  // Ten lines give four entries: five are dropped, and the two "ok" lines share one key. A line
  // needs seven tab-separated fields; further fields are ignored, and the last line needs no line
  // break.
  const std::string text =
      "ok\t1\t2\t-\t0.5\t+100\t7\textra\r\n"
      "short\t1\t2\t-\t-\t3\n"
      "negative\t-1\t2\t-\t-\t3\t4\n"
      "notnum\tx\t2\t-\t-\t3\t4\n"
      "infinite\tinf\t2\t-\t-\t3\t4\n"
      "badcount\t1\t2\t-1\tnan\tlots\t99999999999\n"
      "ok\t5\t6\t-\t-\t0\t0\n"
      "unknown\t-\t-\t-\t-\t8192\t1024\n"
      "half\t-\t2\t-\t-\t3\t4\n"
      "last\t1\t1\t1\t1\t1\t1";
  auto b = catalog::Builtin::parse(text);
  EXPECT_EQ(b.size(), 4u);
  // No known price, but its limits.
  ASSERT_NE(b.find("unknown"), nullptr);
  EXPECT_EQ(*b.find("unknown"), (Entry{0, 0, std::nullopt, std::nullopt, 8192, 1024, false}));
  EXPECT_EQ(b.find("half"), nullptr) << "input and output are both known or both not";
  ASSERT_NE(b.find("ok"), nullptr);
  EXPECT_EQ(*b.find("ok"), (Entry{5, 6, std::nullopt, std::nullopt, 0, 0}));  // later line wins
  ASSERT_NE(b.find("badcount"), nullptr);
  // Bad optional fields do not drop a line. The cache prices -1 and nan become absent, and the
  // counts "lots" and 99999999999 become 0.
  EXPECT_EQ(*b.find("badcount"), (Entry{1, 2, std::nullopt, std::nullopt, 0, 0}));
  ASSERT_NE(b.find("last"), nullptr);
  EXPECT_EQ(*b.find("last"), (Entry{1, 1, 1.0, 1.0, 1, 1}));
  EXPECT_EQ(b.find("short"), nullptr);
  EXPECT_EQ(b.find("negative"), nullptr);
  EXPECT_EQ(b.find("notnum"), nullptr);
  EXPECT_EQ(b.find("infinite"), nullptr);
}

}  // namespace
