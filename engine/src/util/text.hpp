#pragma once

#include <string>
#include <string_view>

namespace util {

// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes Unicode white space at both ends (a view into the argument).
std::string_view trim(std::string_view s);

}  // namespace util
