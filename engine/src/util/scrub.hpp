#pragma once

#include <string>
#include <string_view>

namespace util {

// Cuts API keys and tokens out of a text that leaves the request path (error texts, log lines).
// A run of at least eight characters of [A-Za-z0-9_.-] after one of the markers "bearer" plus white
// space, "sk-" plus up to six key characters, "key=" or "qv-" (any letter case) is replaced by the
// marker followed by "…", so the reader still sees what kind of secret was there.
//
// Thread safety: callable from any thread; the pattern is compiled once per process.
std::string scrub_secrets(std::string_view text);

}  // namespace util
