/*
 * Makes, reads and shows access codes and derives their keys. Typed text passes through
 * read_candidate, which normalises the characters, counts the symbols and compares the check
 * symbol; parse gives it the whole text first and then single words, to find a code inside a
 * longer message. A Token is built only there and in generate, so its text starts as 25 upper-case
 * symbols with a matching check symbol, which display and keys rely on.
 */
#include "share/token.hpp"

#include "common/utf8.hpp"
#include "util/hex.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <optional>
#include <vector>

namespace share::token {

namespace {

// Fixed in every installation and in the companion application, so a code gives the same keys
// wherever it is read.
constexpr std::string_view kSalt = "zirozuru-token1";
static_assert(kSalt.size() == 15);

std::optional<std::uint8_t> symbol_value(char c) {
  const auto at = kAlphabet.find(c);
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<std::uint8_t>(at);
}

bool skipped(char32_t c) {
  switch (c) {
    case U'-':
    case U'.':
    case U'_':
    case 0x00B7:
    case 0x200B:
    case 0x200C:
    case 0x200D:
    case 0x2013:
    case 0x2014:
    case 0xFEFF:
      return true;
    default:
      return common::utf8::is_unicode_space(c);
  }
}

// Spaces and dots end a word although read_candidate skips them, so inside a longer text a code is
// found only when unbroken or joined by dashes, underscores or middle dots.
bool word_char(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') ||
         c == U'-' || c == U'_' || c == 0x00B7 || c == 0x2013 || c == 0x2014;
}

bool ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// The maximal runs of word characters.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in = false;
  std::size_t i = 0;
  for (std::size_t len; i < s.size(); i += len) {
    const bool w = word_char(common::utf8::decode(s, i, len));
    if (w && !in) start = i;
    if (!w && in) out.push_back(s.substr(start, i - start));
    in = w;
  }
  if (in) out.push_back(s.substr(start));
  return out;
}

std::size_t alnum_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, len; i < s.size(); i += len)
    n += ascii_alnum(common::utf8::decode(s, i, len)) ? 1 : 0;
  return n;
}

}  // namespace

// The Luhn scheme in base 32; payload values have to be 0 to 31. A doubled value counts as the sum
// of its two base-32 digits: 20 becomes 40, which gives 1 + 8 = 9. With 20 last and zeros before
// it, the check value is 32 - 9 = 23. Any single wrong symbol changes the result.
std::uint8_t check_value(const std::uint8_t (&payload)[24]) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < 24; ++i) {
    // The symbol right before the check symbol is doubled, then every second one leftwards.
    const unsigned factor = (23 - i) % 2 == 0 ? 2 : 1;
    const unsigned p = payload[i] * factor;
    sum += p / 32 + p % 32;
  }
  return static_cast<std::uint8_t>((32 - sum % 32) % 32);
}

std::string Problem::text() const {
  if (std::holds_alternative<Empty>(case_)) return "请输入访问码";
  if (const auto* l = std::get_if<Length>(&case_))
    return fmt::format("访问码一共 25 个字符,现在是 {} 个,请检查有没有漏掉或多出", l->count);
  if (const auto* b = std::get_if<BadChar>(&case_)) {
    std::string ch;
    common::utf8::append(ch, b->ch);
    return "访问码里没有「" + ch + "」这个字符,请检查是不是看错了";
  }
  return "访问码不对,请检查有没有输错(建议直接复制粘贴)";
}

Parsed read_candidate(std::string_view text) {
  std::string symbols;
  for (std::size_t i = 0, len; i < text.size(); i += len) {
    const char32_t typed = common::utf8::decode(text, i, len);
    if (skipped(typed)) continue;
    char32_t c = typed;
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    if (c == U'I' || c == U'L') c = U'1';
    if (c == U'O') c = U'0';
    // The range test has to come before the narrowing cast, which would cut U+0130 to '0' and
    // accept it. The letter U is refused, being neither in the alphabet nor mapped.
    if (c >= 0x80 || !symbol_value(static_cast<char>(c))) return Problem(Problem::BadChar{typed});
    symbols += static_cast<char>(c);
  }
  if (symbols.empty()) return Problem(Problem::Empty{});
  if (symbols.size() != kLength) return Problem(Problem::Length{symbols.size()});
  std::uint8_t payload[24];
  for (std::size_t i = 0; i < 24; ++i) payload[i] = *symbol_value(symbols[i]);
  if (*symbol_value(symbols[24]) != check_value(payload)) return Problem(Problem::Check{});
  return Token(std::move(symbols));
}

Parsed Token::parse(std::string_view text) {
  Parsed whole = read_candidate(text);
  if (whole) return whole;
  const auto words = words_of(text);
  for (auto w : words)
    if (auto t = read_candidate(w)) return t;

  // A pasted invitation fails on its first Chinese character; the code-like word says more.
  const auto* bad = std::get_if<Problem::BadChar>(&whole.error().which());
  if (!bad || bad->ch < 0x80) return whole;
  if (words.empty()) return Problem(Problem::Empty{});
  std::string_view best = words.front();
  for (auto w : words)
    if (alnum_count(w) >= alnum_count(best)) best = w;
  // This word has failed once already; reading it again yields its own problem. For "访问码 ABCDE"
  // that is a length of 5 instead of the bad character 访.
  return read_candidate(best);
}

Token Token::generate() {
  unsigned char random[24];
  randombytes_buf(random, sizeof random);
  std::uint8_t payload[24];
  std::string text;
  for (std::size_t i = 0; i < 24; ++i) {
    // The low five bits give 0 to 31 with equal chance, as 256 is a multiple of 32; 24 symbols
    // carry 120 random bits.
    payload[i] = random[i] & 0x1F;
    text += kAlphabet[payload[i]];
  }
  text += kAlphabet[check_value(payload)];
  return Token(std::move(text));
}

std::string Token::display() const {
  std::string out;
  for (std::size_t i = 0; i < text_.size(); i += 5) {
    if (i) out += '-';
    out += text_.substr(i, 5);
  }
  return out;
}

Keys Token::keys() const {
  // The check symbol is left out, since it follows from the other 24 and adds no randomness.
  const seal::Key prk = seal::hkdf_extract(kSalt, std::string_view(text_).substr(0, 24));
  Keys k;
  k.proof = seal::base64url(seal::hkdf_expand(prk, "proof", 32));
  // The id hashes the base64url text of the proof, not its 32 raw bytes, so the proof has to be
  // set first.
  k.id = util::sha256_hex(k.proof, 16);
  const std::string key = seal::hkdf_expand(prk, "seal", 32);
  std::copy(key.begin(), key.end(), k.seal.begin());
  return k;
}

}  // namespace share::token
