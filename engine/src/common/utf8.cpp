/*
 * Decodes, encodes, trims, counts and cuts UTF-8 text by scalar value, keeping no state between
 * calls. The walks over a text start on a character boundary and step by the length decode
 * reports, which is at least 1 even for a malformed byte, so they all end. Text that may be
 * malformed therefore needs no check before it is passed in.
 */
#include "common/utf8.hpp"

namespace common::utf8 {

char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  // Set before any test, so that every early return below consumes exactly one byte and the caller
  // resumes at the next.
  len = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  std::size_t n;
  char32_t c;
  char32_t min;
  // C0 and C1 could only begin overlong forms and F5 upward only values above U+10FFFF, so they
  // fall to the last branch together with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return replacement;
  }
  if (i + n > s.size()) return replacement;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return replacement;
    c = (c << 6) | (b & 0x3F);
  }
  // Catches what the lead byte alone cannot show: E0 80 80 yields 0, below the minimum 0x800, and
  // ED A0 80 yields the surrogate 0xD800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return replacement;
  len = n;
  return c;
}

void append(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len;
    if (!is_unicode_space(decode(s, b, len))) break;
    b += len;
  }
  // Most texts end in an ASCII character, and an ASCII byte is always decoded on its own (it is
  // never part of another sequence): the trailing run of ASCII white space is found from the end.
  std::size_t e = s.size();
  while (e > b) {
    const auto c = static_cast<unsigned char>(s[e - 1]);
    if (c >= 0x80) break;
    if (!is_unicode_space(c)) return s.substr(b, e - b);
    --e;
  }
  // A text ending in a longer sequence: walk forward once to find where the trailing run of white
  // space begins, since decoding is only well defined from a sequence's first byte.
  const std::string_view head = s.substr(0, e);
  // From here e marks the end of the last character that is not white space. For "a" followed by
  // U+3000, e becomes 1 after the "a" and stays there.
  e = b;
  std::size_t i = b;
  while (i < head.size()) {
    std::size_t len;
    const bool space = is_unicode_space(decode(head, i, len));
    i += len;
    if (!space) e = i;
  }
  return s.substr(b, e - b);
}

bool is_valid(std::string_view s) {
  // A genuine U+FFFD in the text has length 3; only a failed decode gives the replacement with
  // length 1.
  for (std::size_t i = 0, len; i < s.size(); i += len)
    if (decode(s, i, len) == replacement && len == 1) return false;
  return true;
}

std::string repaired(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t c = decode(s, i, len);
    append(out, c);
    i += len;
  }
  return out;
}

std::size_t count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, len; i < s.size(); i += len, ++n) decode(s, i, len);
  return n;
}

std::string_view cut(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t len; i < s.size() && n > 0; i += len, --n) decode(s, i, len);
  return s.substr(0, i);
}

std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0, len; i < s.size(); i += len) out.push_back(decode(s, i, len));
  return out;
}

std::string truncate_chars(std::string_view s, std::size_t n) {
  const std::string_view t = trim(s);
  const std::string_view head = cut(t, n);
  std::string out(head);
  // The head is a prefix of the trimmed text, so comparing byte sizes is enough to tell whether
  // anything was cut.
  if (head.size() < t.size()) out += "\u2026";
  return out;
}

long json_escape_unit(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = s[i];
    int h = -1;
    if (c >= '0' && c <= '9') h = c - '0';
    if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
    if (h < 0) return -1;
    // The digits 00e9 take v through 0, 0, 14 and 233.
    v = v * 16 + h;
  }
  return v;
}

}  // namespace common::utf8
