#pragma once

// UTF-8 text by characters (Unicode scalar values), the unit in which the system counts and cuts
// user text. Malformed input never fails: each byte that does not start a well-formed sequence
// (overlong forms, surrogates and values above U+10FFFF included) counts as one character, decodes
// as U+FFFD and is kept unchanged by the cutting functions.
//
// These live in `common` because the event log needs them and sits below `util`; `util/text.hpp`
// re-exports them under the names the rest of the engine uses.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace common::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

// Decodes the character that starts at byte i (i < s.size()); `len` receives its length in bytes.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len);

// Appends the UTF-8 form of c (U+FFFD for a surrogate or a value above U+10FFFF).
void append(std::string& out, char32_t c);

// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes Unicode white space at both ends (a view into the argument).
std::string_view trim(std::string_view s);

// True when the text is well-formed UTF-8 throughout.
bool is_valid(std::string_view s);

// The text with each character that does not decode replaced by U+FFFD.
std::string repaired(std::string_view s);

// Number of characters.
std::size_t count(std::string_view s);

// The first n characters (the whole text when it has fewer); a view into the argument.
std::string_view cut(std::string_view s, std::size_t n);

// The characters in order.
std::vector<char32_t> chars_of(std::string_view s);

// Text cut for display: trimmed; when longer than n characters, its first n characters followed
// by "…" (not trimmed again).
std::string truncate_chars(std::string_view s, std::size_t n);

// The UTF-16 code unit of the JSON escape "\uXXXX" that starts at `at`, or -1 when none starts
// there (whether the backslash is itself escaped is the caller's to know).
long json_escape_unit(std::string_view s, std::size_t at);

}  // namespace common::utf8
