#include "util/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

namespace util {

std::string clean_text(std::string_view s, std::size_t n) {
  std::string kept;
  kept.reserve(s.size());
  for (std::size_t i = 0, len; i < s.size(); i += len) {
    const char32_t c = common::utf8::decode(s, i, len);
    if ((c < 32 && c != '\n') || (c >= 127 && c <= 159)) continue;
    // A stray byte becomes U+FFFD so that what is stored is always well-formed UTF-8.
    if (c == common::utf8::replacement && len == 1)
      common::utf8::append(kept, c);
    else
      kept.append(s.substr(i, len));
  }
  return std::string(trim(common::utf8::cut(trim(kept), n)));
}

std::string lower_unicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  std::size_t i = 0;
  for (std::size_t len; i < s.size(); i += len) {
    const bool space = is_unicode_space(common::utf8::decode(s, i, len));
    if (space && in_word) {
      words.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = i;
      in_word = true;
    }
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

namespace {

// Eight bytes with their ASCII capitals lower-cased; bytes from 0x80 up stay as they are.
std::uint64_t lower_eight(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // Per byte, on its low seven bits (no sum carries into the next byte): at least 'A', above 'Z'.
  const std::uint64_t low = w & ~kHighs;
  const std::uint64_t from_a = low + kOnes * (0x80 - 'A');
  const std::uint64_t past_z = low + kOnes * (0x80 - 'Z' - 1);
  const std::uint64_t capital = from_a & ~past_z & ~w & kHighs;
  return w | (capital >> 2);
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size();
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }
  // Header names and the like are compared on every request: eight bytes at a time, the last eight
  // overlapping those before.
  for (std::size_t i = 0; i + 8 <= n; i += 8)
    if (lower_eight(a.data() + i) != lower_eight(b.data() + i)) return false;
  return n % 8 == 0 || lower_eight(a.data() + n - 8) == lower_eight(b.data() + n - 8);
}

}  // namespace util
