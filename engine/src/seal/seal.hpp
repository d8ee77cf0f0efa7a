#pragma once

// Sealing of secrets that leave the device through the cloud service, with XChaCha20-Poly1305
// (24-byte nonce, 16-byte tag). A sealed box is nonce, ciphertext and tag, in that order.
//
// Account seals are deterministic: the key comes from the account's e-mail address alone and the
// nonce from the key and the plaintext, so every device of an account derives the same key
// without any exchange, and equal inputs give equal texts. Because the key comes from the
// address, account seals do not hide anything from someone who knows it (the service included).
// Random seals use a given key and a fresh random nonce.
//
// Pure functions (apart from the random draw); callable from any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace seal {

using Key = std::array<unsigned char, 32>;

// The associated data of every share-bundle seal; the companion application opens bundles with it.
inline constexpr std::string_view kBundleContext = "zirozuru-share-bundle1";

// SHA-256 of the fixed label, a zero byte and the e-mail trimmed and lower-cased.
Key account_key(std::string_view email);

// "enc1:" and the base64url form (no padding) of the sealed box.
std::string account_seal(std::string_view email, std::string_view plaintext);

// The plaintext of an account seal; none for a text that is not "enc1:" and canonical unpadded
// base64url of at least 24 bytes, that fails authentication under this e-mail's key, or whose
// plaintext is not UTF-8.
std::optional<std::string> account_unseal(std::string_view email, std::string_view sealed);

// The sealed box (bytes) of the plaintext under the key, with `context` as associated data and a
// random nonce: 40 bytes longer than the plaintext.
std::string seal_random(const Key& key, std::string_view context, std::string_view plaintext);

// Base64url without padding (RFC 4648 section 5), and its strict reading: padding, characters
// outside the alphabet or non-zero left-over bits give none.
std::string base64url(std::string_view bytes);
std::optional<std::string> from_base64url(std::string_view text);

// HKDF with SHA-256 (RFC 5869): the pseudorandom key of the salt and the input keying material,
// and `length` bytes (at most 255 × 32) expanded from it with `info`.
Key hkdf_extract(std::string_view salt, std::string_view ikm);
std::string hkdf_expand(const Key& prk, std::string_view info, std::size_t length);

}  // namespace seal
