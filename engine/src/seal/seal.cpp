/*
 * Seals texts and opens account seals again, with libsodium doing the cryptography. Both ways of
 * sealing end in one helper that lays out the box, and differ in where the nonce comes from: a
 * digest of key and plaintext, or a random draw. Opening walks the account path backwards, from
 * prefix through base64url to authentication and a UTF-8 check, and gives up at the first step
 * that fails. The HKDF pair stands apart and shares nothing with sealing but the key type.
 */
#include "seal/seal.hpp"

#include "common/utf8.hpp"
#include "util/text.hpp"

#include <sodium.h>

#include <cassert>

namespace seal {

namespace {

// Fixed in every installation: all devices of an account must derive the same key and use the
// same associated data.
constexpr std::string_view kAccountLabel = "zirozuru-account-v1";
constexpr std::string_view kAccountContext = "zirozuru-secret-v1";
constexpr std::string_view kPrefix = "enc1:";

static_assert(kAccountLabel.size() == 19 && kAccountContext.size() == 18 &&
              kBundleContext.size() == 22);

constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Runs during static initialisation, because libsodium wants sodium_init before its other calls; a
// repeated call returns 1, which also counts as ready.
[[maybe_unused]] const bool sodium_ready = [] { return sodium_init() >= 0; }();

// nonce ‖ ciphertext ‖ tag.
std::string seal_with(const Key& key, const unsigned char* nonce, std::string_view context,
                      std::string_view plaintext) {
  // Sized for all three parts up front: 5 bytes of plaintext give 24 + 5 + 16 = 45. The cipher
  // writes ciphertext and tag straight behind the nonce.
  std::string box(kNonce + plaintext.size() + kTag, '\0');
  auto* out = reinterpret_cast<unsigned char*>(box.data());
  std::copy(nonce, nonce + kNonce, out);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out + kNonce, &written, bytes(plaintext),
                                             plaintext.size(), bytes(context), context.size(),
                                             nullptr, nonce, key.data());
  return box;
}

void hmac(const unsigned char* key, std::size_t key_len, std::string_view a, std::string_view b,
          unsigned char tail, bool with_tail, unsigned char* out) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key, key_len);
  crypto_auth_hmacsha256_update(&st, bytes(a), a.size());
  crypto_auth_hmacsha256_update(&st, bytes(b), b.size());
  if (with_tail) crypto_auth_hmacsha256_update(&st, &tail, 1);
  crypto_auth_hmacsha256_final(&st, out);
}

}  // namespace

Key account_key(std::string_view email) {
  // Without this, a stray space or a capital in the address would give a different key, and seals
  // made on another device would not open.
  const std::string e = util::lower_unicode(util::trim(email));
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, bytes(kAccountLabel), kAccountLabel.size());
  const unsigned char zero = 0;
  crypto_hash_sha256_update(&st, &zero, 1);
  crypto_hash_sha256_update(&st, bytes(e), e.size());
  Key key;
  crypto_hash_sha256_final(&st, key.data());
  return key;
}

std::string account_seal(std::string_view email, std::string_view plaintext) {
  const Key key = account_key(email);
  // The nonce is the first 24 of the digest's 32 bytes. Hashing the plaintext in ties it to the
  // message: under one key another text gets, in practice, another nonce, while the same text
  // seals to the same string.
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, key.data(), key.size());
  static constexpr unsigned char mark[] = {0, 'n', 'o', 'n', 'c', 'e', 0};
  crypto_hash_sha256_update(&st, mark, sizeof mark);
  crypto_hash_sha256_update(&st, bytes(plaintext), plaintext.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return std::string(kPrefix) + base64url(seal_with(key, digest, kAccountContext, plaintext));
}

std::optional<std::string> account_unseal(std::string_view email, std::string_view sealed) {
  // A bare prefix passes here but decodes to an empty box, which the length test below turns away.
  if (sealed.size() <= 4 || !sealed.starts_with(kPrefix)) return std::nullopt;
  auto box = from_base64url(sealed.substr(kPrefix.size()));
  if (!box || box->size() < kNonce) return std::nullopt;
  const Key key = account_key(email);
  const std::string_view rest = std::string_view(*box).substr(kNonce);
  // Guards the unsigned subtraction below, which would wrap to a huge size with fewer than 16
  // bytes left.
  if (rest.size() < kTag) return std::nullopt;
  std::string plain(rest.size() - kTag, '\0');
  unsigned long long n = 0;
  // The nonce is read from the front of the box, not recomputed from the text. A wrong key,
  // another context or an altered byte fails the tag, and the buffer is dropped.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &n, nullptr, bytes(rest), rest.size(),
          bytes(kAccountContext), kAccountContext.size(), bytes(*box), key.data()) != 0)
    return std::nullopt;
  plain.resize(n);
  if (!common::utf8::is_valid(plain)) return std::nullopt;
  return plain;
}

std::string seal_random(const Key& key, std::string_view context, std::string_view plaintext) {
  unsigned char nonce[kNonce];
  randombytes_buf(nonce, sizeof nonce);
  return seal_with(key, nonce, context, plaintext);
}

std::string base64url(std::string_view data) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes(data), data.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> from_base64url(std::string_view text) {
  std::string out(text.size() * 3 / 4 + 1, '\0');
  std::size_t n = 0;
  // Without an end pointer libsodium refuses any character it cannot use, "=" included, and
  // left-over bits that are not zero.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(n);
  return out;
}

Key hkdf_extract(std::string_view salt, std::string_view ikm) {
  Key prk;
  hmac(bytes(salt), salt.size(), ikm, {}, 0, false, prk.data());
  return prk;
}

std::string hkdf_expand(const Key& prk, std::string_view info, std::size_t length) {
  assert(length <= 255 * crypto_auth_hmacsha256_BYTES);
  std::string okm;
  unsigned char t[crypto_auth_hmacsha256_BYTES];
  std::string previous;  // T(i-1); empty for T(1)
  // Each round's output feeds the next, with the counter as tail byte: for 42 bytes two rounds
  // give 64, cut to 42. The counter is a single byte starting at 1, hence the limit of 255 blocks;
  // a length of 0 runs no round.
  for (unsigned char i = 1; okm.size() < length; ++i) {
    hmac(prk.data(), prk.size(), previous, info, i, true, t);
    previous.assign(reinterpret_cast<const char*>(t), sizeof t);
    okm += previous;
  }
  okm.resize(length);
  return okm;
}

}  // namespace seal
