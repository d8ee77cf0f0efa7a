/*
 * Matches a wildcard pattern against a whole name without regard to case. Both texts are
 * lower-cased first, bytewise when both are ASCII and through ICU into code points otherwise, and
 * one walk template then compares them unit by unit.
 */
#include "util/glob.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>

namespace util {

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::u32string unicode_lower(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::u32string out(static_cast<std::size_t>(u.countChar32()), U'\0');
  UErrorCode ec = U_ZERO_ERROR;
  const int32_t n =
      u.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), ec);
  // The buffer has no room for a terminator, which ICU reports as a warning that U_SUCCESS
  // accepts; a real failure gives empty text.
  out.resize(U_SUCCESS(ec) && n >= 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Single-backtrack walk: on a mismatch, only the run of the last "*" grows.
template <class Str>
bool walk(const Str& pat, const Str& name) {
  const std::size_t none = static_cast<std::size_t>(-1);
  std::size_t p = 0, t = 0, star = none, mark = 0;
  while (t < name.size()) {
    // Tested before the literal comparison, so that a "*" in the name cannot use up the pattern's
    // star as an ordinary character.
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pat.size() && pat[p] == name[t]) {
      ++p;
      ++t;
    } else if (star != none) {
      // Pattern "a*bc" on "abbc": "c" fails at t = 2, so mark goes from 1 to 2 and "bc" is tried
      // again from there.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view name) {
  if (is_ascii(pattern) && is_ascii(name)) return walk(ascii_lower(pattern), ascii_lower(name));
  return walk(unicode_lower(pattern), unicode_lower(name));
}

}  // namespace util
