/*
 * Turns bytes into hex text through a digit table; the SHA-256 digest from libsodium is cut to its
 * leading bytes and takes the same route.
 */
#include "util/hex.hpp"

#include <sodium.h>

#include <algorithm>

namespace util {

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // Where char is signed, bytes from 0x80 up would otherwise give a negative table index.
    const auto b = static_cast<unsigned char>(ch);
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes, std::size_t n) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  const std::size_t keep = std::min<std::size_t>(n, sizeof digest);
  return hex(std::string_view(reinterpret_cast<const char*>(digest), keep));
}

}  // namespace util
