/*
 * Checks the 25-symbol access code from typed text to derived keys. Token::parse turns loose text
 * into a token or a Problem with a sentence for the user; text() and display() write the token
 * back, and keys() derives proof, id and seal from it. Some tests use one fixed code with pinned
 * results, others fresh random codes on which the general rules must hold.
 */
#include "share/token.hpp"

#include "util/hex.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using share::token::Problem;
using share::token::Token;

constexpr std::string_view kOne = "000000000000000000000001Y";

// A code that parses comes back in brackets, so a case meant to fail shows what was accepted in
// its place.
std::string sentence(std::string_view text) {
  auto t = Token::parse(text);
  return t ? std::string("(token ") + t->text() + ")" : t.error().text();
}

TEST(AccessCode, CheckSymbolFoldsDoubledValuesInBase32) {
  std::uint8_t payload[24] = {};
  // The last payload value counts double and the one before it once; the check value fills the sum
  // up to a multiple of 32. Here 1 doubles to 2 and 30 is left, the value of Y; below, 5 counts
  // once and leaves 27.
  payload[23] = 1;
  EXPECT_EQ(share::token::kAlphabet[share::token::check_value(payload)], 'Y');
  payload[23] = 16;  // doubled: 32 folds to 1 + 0
  EXPECT_EQ(share::token::check_value(payload), 31);
  payload[23] = 0;
  payload[22] = 5;  // taken once
  EXPECT_EQ(share::token::check_value(payload), 27);
}

TEST(AccessCode, TypedPastedAndLookAlikeFormsReadAsOneCode) {
  const char* forms[] = {
      "000000000000000000000001Y",
      "00000-00000-00000-00000-0001y",
      "OOOOO OOOOO OOOOO OOOOO OOO1Y",
      "ooooo.ooooo_00000\u201300000\u20140001Y",
      "\uFEFF00000\u00A000000\u200B00000\u300000000 00 0 1 y\n",
      "00000000000000000000000iY",
      "00000000000000000000000LY",
      "我给你分享了模型服务。访问码:00000-00000-00000-00000-0001Y,粘贴进去就能用。",
      "Code: 00000-00000-00000-00000-0001Y (valid 30 days)",
  };
  for (const char* f : forms) {
    auto t = Token::parse(f);
    ASSERT_TRUE(t.ok()) << f << " → " << t.error().text();
    EXPECT_EQ(t->text(), kOne) << f;
    EXPECT_EQ(t->display(), "00000-00000-00000-00000-0001Y");
  }
}

TEST(AccessCode, ProblemsAndTheirSentences) {
  struct Case {
    std::string text;
    std::string sentence;
  };
  // Lengths count symbols without dashes. In the last case the longest code-like word has 22;
  // adding "ab" and "cd" would make 26.
  const Case cases[] = {
      {"", "请输入访问码"},
      {" -._\u00B7 ", "请输入访问码"},
      {"你好,世界", "请输入访问码"},
      {"U", "访问码里没有「U」这个字符,请检查是不是看错了"},
      {"0000u", "访问码里没有「u」这个字符,请检查是不是看错了"},
      {"12!", "访问码里没有「!」这个字符,请检查是不是看错了"},
      {"00000-00000-00000-00000-0001", "访问码一共 25 个字符,现在是 24 个,请检查有没有漏掉或多出"},
      {"00000-00000-00000-00000-00001Y",
       "访问码一共 25 个字符,现在是 26 个,请检查有没有漏掉或多出"},
      {"00000-00000-00000-00000-0001Z", "访问码不对,请检查有没有输错(建议直接复制粘贴)"},
      // A damaged code inside an invitation: the code-like word speaks, not the Chinese text.
      {"访问码:00000-00000-00000-00000-0002Y,请收好",
       "访问码不对,请检查有没有输错(建议直接复制粘贴)"},
      {"访问码:00000-00000-00000-0000-0001Y,请收好",
       "访问码一共 25 个字符,现在是 24 个,请检查有没有漏掉或多出"},
      {"码 ab 00000-00000-00000-00000-00 cd",
       "访问码一共 25 个字符,现在是 22 个,请检查有没有漏掉或多出"},
  };
  for (const auto& c : cases) EXPECT_EQ(sentence(c.text), c.sentence) << c.text;
}

TEST(AccessCode, EverySingleChangeAndMostSwapsAreCaught) {
  const Token t = Token::generate();
  const std::string code = t.text();
  // Doubling with folding sends v to 2v below 16 and to 2v - 31 from there on, which gives 32
  // different results. One changed symbol therefore shifts the sum, and as the length stays 25 the
  // error is Check.
  for (std::size_t i = 0; i < code.size(); ++i) {
    for (char s : share::token::kAlphabet) {
      if (s == code[i]) continue;
      std::string changed = code;
      changed[i] = s;
      auto got = Token::parse(changed);
      ASSERT_FALSE(got.ok()) << changed;
      EXPECT_EQ(got.error(), Problem(Problem::Check{})) << changed;
    }
  }
  for (std::size_t i = 0; i + 1 < code.size(); ++i) {
    const char a = code[i], b = code[i + 1];
    // 0 and Z, worth 0 and 31, fold to themselves (62 becomes 1 + 30), so swapping these two
    // neighbours leaves the sum unchanged.
    if (a == b || (a == '0' && b == 'Z') || (a == 'Z' && b == '0')) continue;
    std::string swapped = code;
    std::swap(swapped[i], swapped[i + 1]);
    EXPECT_FALSE(Token::parse(swapped).ok()) << swapped;
  }
}

TEST(AccessCode, GeneratedCodesUseTheAlphabetAndReadBack) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const Token t = Token::generate();
    ASSERT_EQ(t.text().size(), 25u);
    EXPECT_EQ(t.text().find_first_of("ILOU"), std::string::npos);
    // 25 symbols in groups of five, with four dashes between them.
    EXPECT_EQ(t.display().size(), 29u);
    auto back = Token::parse(t.display());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, t);
    seen.insert(t.text());
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(AccessCode, KeysAreFixedByTheCodeAlone) {
  const Token t = *Token::parse(kOne);
  const auto k = t.keys();
  // Pinned: every installation and the companion application must derive exactly these.
  EXPECT_EQ(k.proof, "qauLvJ-QHtY0A0Yim_ZpFY3bu43QdZUD3zBcIioAwZQ");
  EXPECT_EQ(k.id, "fe009d54fd860614bd1eed8c3a9788c1");
  EXPECT_EQ(util::hex(std::string_view(reinterpret_cast<const char*>(k.seal.data()), 32)),
            "a389caa316ed33143c34429e93b18714ec2cfb1f09fe11216072d6a9c7d8148f");

  const Token g = Token::generate();
  const auto gk = g.keys();
  // 43 characters are what 32 bytes take in base64 without padding.
  EXPECT_EQ(gk.proof.size(), 43u);
  EXPECT_EQ(gk.id.size(), 32u);
  EXPECT_EQ(gk.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string lower = g.display();
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& form : {g.display(), lower, "邀请你使用:" + g.display() + "。"})
    EXPECT_EQ(Token::parse(form)->keys(), gk) << form;
}

}  // namespace
