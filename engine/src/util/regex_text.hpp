#pragma once

// What is wrong with a pattern the regular-expression engine refused, said for the user in
// Chinese: what, then where ("少了右括号「)」(在「(abc」这里)"). The engine's own English
// description is for the log only.
//
// A pure function; safe from any thread.

#include <string>

namespace re2 {
class RE2;
}

namespace util {

std::string regex_refusal(const re2::RE2& re);

}  // namespace util
