#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Lower-case hexadecimal text, two characters per byte, high half first.
std::string hex(std::string_view bytes);

// Hexadecimal text of the first min(n, 32) bytes of the SHA-256 digest of the bytes.
std::string sha256_hex(std::string_view bytes, std::size_t n);

}  // namespace util
