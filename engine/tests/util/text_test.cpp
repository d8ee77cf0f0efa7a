#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CleanText, RemovesControlCharactersTrimsAndCuts) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  a\tb\r\nc  ", 10, "ab\nc"},  // TAB and CR go, LF stays
      {"  a\tb\r\nc  ", 2, "ab"},
      {"x  y", 2, "x"},  // the blank the cut exposes is trimmed
      {"\x01\x1f\x7f", 5, ""},
      {"\u00a0\u3000", 5, ""},
      {"a\u0085b\u009fc", 5, "abc"},  // C1 controls (127-159) go, U+0085 among them
      {"名字很长很长", 3, "名字很"},
      {"\u3000 名 \u3000", 10, "名"},
      {"abc", 0, ""},
      {"", 4, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::clean_text(c.in, c.n), c.want) << c.in << " n=" << c.n;
}

TEST(CleanText, StrayBytesBecomeReplacementCharacters) {
  EXPECT_EQ(util::clean_text("a\xff"
                             "b",
                             10),
            "a\uFFFDb");
  EXPECT_EQ(util::clean_text("\xc3", 10), "\uFFFD");
  // A cut never splits a character.
  EXPECT_EQ(util::clean_text("é\xe9", 1), "é");
}

TEST(TruncateChars, TrimsThenCutsWithEllipsis) {
  EXPECT_EQ(util::truncate_chars("  abcdef  ", 3), "abc\u2026");
  EXPECT_EQ(util::truncate_chars("  abcdef  ", 6), "abcdef");
  EXPECT_EQ(util::truncate_chars("abc def", 4), "abc \u2026");  // not trimmed after the cut
  EXPECT_EQ(util::truncate_chars("日本語テキスト", 3), "日本語\u2026");
  EXPECT_EQ(util::truncate_chars(" \t\n ", 3), "");
}

TEST(Utf8, CountsAndCutsByCharacterNotByte) {
  namespace u = common::utf8;
  EXPECT_EQ(u::count(""), 0u);
  EXPECT_EQ(u::count("aé日😀"), 4u);
  EXPECT_EQ(u::cut("aé日😀", 3), "aé日");
  EXPECT_EQ(u::cut("aé", 9), "aé");
  // Malformed sequences count one character per byte: a lone continuation byte, an overlong
  // slash, an encoded surrogate, a truncated sequence.
  EXPECT_EQ(u::count("\x80"), 1u);
  EXPECT_EQ(u::count("\xc0\xaf"), 2u);
  EXPECT_EQ(u::count("\xed\xa0\x80"), 3u);
  EXPECT_EQ(u::count("\xe6\x97"), 2u);
  EXPECT_TRUE(u::is_valid("aé日😀\uFFFD"));
  EXPECT_FALSE(u::is_valid("a\xff"));
  EXPECT_FALSE(u::is_valid("\xed\xa0\x80"));
  EXPECT_EQ(u::chars_of("a\xff"
                        "é"),
            (std::vector<char32_t>{U'a', 0xFFFD, U'é'}));
  std::string out;
  for (char32_t c : {U'a', U'é', U'日', U'😀'}) u::append(out, c);
  EXPECT_EQ(out, "aé日😀");
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(util::trim("\u3000\u00a0 x y\u2028\u0085"), "x y");
  EXPECT_EQ(util::trim("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not white space
  EXPECT_EQ(util::trim("x\xa0"), "x\xa0");                  // a stray byte is no space
  EXPECT_EQ(util::trim(""), "");
}

// The trailing run of white space as one forward walk finds it, for texts of every shape: ASCII
// and longer white space, stray and truncated sequences, at either end.
std::string_view trim_by_walking(std::string_view s) {
  std::size_t b = 0, e = 0, i = 0;
  bool started = false;
  while (i < s.size()) {
    std::size_t len;
    const bool space = common::utf8::is_unicode_space(common::utf8::decode(s, i, len));
    if (!space && !started) {
      started = true;
      b = i;
    }
    i += len;
    if (!space) e = i;
  }
  return started ? s.substr(b, e - b) : s.substr(s.size());
}

TEST(Trim, AgreesWithAForwardWalkOnMixedBytes) {
  const std::vector<std::string> pieces = {" ",
                                           "\t",
                                           "\n",
                                           "x",
                                           "}",
                                           "\xc2\xa0",
                                           "\xc2\x85",
                                           "\xe3\x80\x80",
                                           "\xe2\x80\xa8",
                                           "\xe6\x97\xa5",
                                           "\xa0",
                                           "\x80",
                                           "\xc2",
                                           "\xe3\x80",
                                           "\xf0\x9f\x98\x80",
                                           "\xff"};
  std::uint32_t seed = 12345;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    seed = seed * 1103515245u + 12345u;
    const int n = static_cast<int>(seed >> 28);
    for (int k = 0; k < n; ++k) {
      seed = seed * 1103515245u + 12345u;
      text += pieces[(seed >> 16) % pieces.size()];
    }
    ASSERT_EQ(util::trim(text), trim_by_walking(text)) << ::testing::PrintToString(text);
  }
}

TEST(SplitWords, SplitsOnRunsOfUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(util::split_words("  hello \t wide\u3000world\n"), (V{"hello", "wide", "world"}));
  EXPECT_EQ(util::split_words("one"), (V{"one"}));
  EXPECT_EQ(util::split_words(""), V{});
  EXPECT_EQ(util::split_words(" \u2003\t "), V{});
  EXPECT_EQ(util::split_words("a\u00a0b"), (V{"a", "b"}));
}

TEST(AsciiIequals, FoldsOnlyAsciiCapitalsAtAnyLength) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Host", "host", true},
      {"Host", "hosts", false},
      {"Content-Type", "content-type", true},
      {"access-control-allow-HEADERS", "access-control-allow-headers", true},
      {"access-control-allow-headers", "access-control-allow-methods", false},
      // A difference in the last bytes, which the word at the end overlaps.
      {"x-request-identifier", "x-request-identifiez", false},
      {"X-REQUEST-IDENTIFIER", "x-request-identifier", true},
      // Only A to Z fold: the neighbours of the range and bytes from 0x80 up stay as they are.
      {"@[`{@[`{@[", "`{@[`{@[`{", false},
      {"abcdefgh@", "abcdefgh`", false},
      {"abcdefgh[", "abcdefgh{", false},
      {"\xc0\xc1\xc2\xc3\xc4\xc5\xc6\xc7\xc8", "\xe0\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8", false},
      {"\xc0", "\xe0", false},
      {"\xc3\xa9t\xc3\xa9-Caf\xc3\xa9", "\xc3\xa9T\xc3\xa9-cAF\xc3\xa9", true},
      {"ZzZzZzZzZ", "zZzZzZzZz", true},
      {"AAAAAAAAAAAAAAAA", "aaaaaaaaaaaaaaab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.a)) + " vs " +
                 ::testing::PrintToString(std::string(c.b)));
    EXPECT_EQ(util::ascii_iequals(c.a, c.b), c.equal);
    EXPECT_EQ(util::ascii_iequals(c.b, c.a), c.equal);
  }
}

TEST(CharsOf, ListsScalarValuesInOrder) {
  EXPECT_EQ(util::chars_of("ab"), (std::vector<char32_t>{U'a', U'b'}));
  EXPECT_EQ(util::chars_of("价😀"), (std::vector<char32_t>{U'价', U'😀'}));
  EXPECT_TRUE(util::chars_of("").empty());
}

}  // namespace
