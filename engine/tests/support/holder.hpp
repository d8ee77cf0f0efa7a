#pragma once

// The holders' side of an access code, as the companion application plays it: a sealed bundle
// opened with the code's seal key alone.

#include "seal/seal.hpp"

#include <sodium.h>

#include <optional>
#include <string>
#include <string_view>

namespace fake {

// The bundle's JSON; none when the text is not a sealed bundle or does not open under the key.
inline std::optional<std::string> open_bundle(const seal::Key& key, std::string_view text) {
  if (!text.starts_with("b1.")) return std::nullopt;
  auto box = seal::from_base64url(text.substr(3));
  if (!box || box->size() < 40) return std::nullopt;
  std::string plain(box->size() - 40, '\0');
  unsigned long long n = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(box->data());
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &n, nullptr, bytes + 24, box->size() - 24,
          reinterpret_cast<const unsigned char*>(seal::kBundleContext.data()),
          seal::kBundleContext.size(), bytes, key.data()) != 0)
    return std::nullopt;
  plain.resize(n);
  return plain;
}

}  // namespace fake
