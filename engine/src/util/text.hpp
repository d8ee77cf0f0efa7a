#pragma once

// Text helpers for user text. Characters are Unicode scalar values of UTF-8 text (never bytes);
// the low-level pieces (decode, count, cut) are in common/utf8.hpp.

#include "common/utf8.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// True for a code point with the Unicode White_Space property.
using common::utf8::is_unicode_space;

// Removes Unicode white space at both ends (a view into the argument).
using common::utf8::trim;

// Trimmed, and when longer than n characters its first n characters followed by "…".
using common::utf8::truncate_chars;

// The characters (Unicode scalar values) in order.
using common::utf8::chars_of;

// Text as a user typed it, made fit to store: control characters removed (0-31 except LF, and
// 127-159), trimmed, cut to n characters, trimmed again.
std::string clean_text(std::string_view s, std::size_t n);

// Equal but for the case of ASCII letters; every other byte must match exactly (names of models,
// headers and time zones, which are ASCII by contract).
bool ascii_iequals(std::string_view a, std::string_view b);

// The Unicode default lower-case mapping of the whole text (locale-independent).
std::string lower_unicode(std::string_view s);

// ASCII letters lower-cased, every other byte kept (header names, media types, host names).
std::string lower_ascii(std::string_view s);

// The pieces between runs of Unicode white space, in order, none empty (views into the argument).
std::vector<std::string_view> split_words(std::string_view s);

}  // namespace util
