#include "util/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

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

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace util
