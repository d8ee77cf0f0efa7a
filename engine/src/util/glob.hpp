#pragma once

#include <string_view>

namespace util {

// Case-insensitive wildcard match of a model name (full Unicode lower-case mapping). Only "*" is
// special: it matches any run of characters, the empty run included; "?" is an ordinary
// character. The empty pattern matches only the empty name.
bool glob_match(std::string_view pattern, std::string_view name);

}  // namespace util
