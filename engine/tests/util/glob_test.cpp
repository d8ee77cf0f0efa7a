/*
 * Checks that glob_match compares the whole name with the pattern, where "*" stands for a run of
 * characters, even an empty one, and letter case is ignored by lower-casing.
 */
#include "util/glob.hpp"

#include <gtest/gtest.h>

namespace {

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // In "acb" the only b comes last, so no c is left for "a*b*c". The row of repeated "*a" has no b
  // to find, and a matcher that retries every split between the stars would take extremely long to
  // say so.
  const Case cases[] = {
      {"gpt-4*", "GPT-4o", true},
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "acb", false},
      {"claude-?", "claude-3", false},  // "?" is an ordinary character
      {"claude-?", "claude-?", true},
      {"**", "x", true},
      {"*-mini", "gpt-4o-mini", true},
      {"*-mini", "gpt-4o-mini-2", false},
      {"gpt-4o", "gpt-4o-mini", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"Claude*", "claude-sonnet", true},
      // Full Unicode lower-casing, beyond ASCII.
      {"ÉCOLE*", "école-v1", true},
      {"δ*", "Δέλτα", true},
      {"straße", "STRASSE", false},  // lower-casing, not case folding
      {"模型-*", "模型-大", true},
      {"模型-*", "模型", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::glob_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(GlobMatch, UsesTheFullLowerCaseMapping) {
  // U+0130 lower-cases to "i" followed by a combining dot: two characters.
  EXPECT_TRUE(util::glob_match("i\u0307x", "\u0130X"));
  EXPECT_TRUE(util::glob_match("i*", "\u0130"));
  // The combining dot stays unmatched; mapping U+0130 to a bare "i" would make this match.
  EXPECT_FALSE(util::glob_match("i", "\u0130"));
}

}  // namespace
