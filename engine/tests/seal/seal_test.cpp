/*
 * Checks key derivation, the sealing of secrets under an account address, base64url and seals with
 * a random nonce. An account seal is `enc1:` followed by the unpadded base64url of a 24-byte
 * nonce, the ciphertext and a 16-byte tag. Its key comes from the normalised address and its nonce
 * depends on the plaintext, so equal inputs give equal text. `seal_random` returns the raw box and
 * differs on each call. Two tests call libsodium directly, which pins the byte layout apart from
 * the functions under test.
 */
#include "seal/seal.hpp"

#include "util/hex.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace {

// Consecutive byte values from `from` up to but not including `to`. The bounds are `int` so that
// 0x100 can be given: `range(0xb0, 0x100)` ends with the byte 0xff.
std::string range(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += static_cast<char>(i);
  return out;
}

// Borrows the key's bytes without copying them, so the key must outlive the view.
std::string_view view(const seal::Key& k) {
  return {reinterpret_cast<const char*>(k.data()), k.size()};
}

// RFC 5869, appendix A, test cases 1 to 3.
TEST(Hkdf, MatchesTheRfcVectors) {
  // `length` counts bytes while `prk` and `okm` are hex, so 42 bytes are 84 digits. The hash
  // yields 32 bytes a block: 42 takes two blocks and 82 takes three, each time with the last one
  // cut short.
  struct Case {
    std::string salt, ikm, info;
    std::size_t length;
    std::string prk, okm;
  };
  const Case cases[] = {
      {range(0, 13), std::string(22, '\x0b'), range(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x60, 0xb0), range(0, 0x50), range(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"", std::string(22, '\x0b'), "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const seal::Key prk = seal::hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(util::hex(view(prk)), c.prk);
    EXPECT_EQ(util::hex(seal::hkdf_expand(prk, c.info, c.length)), c.okm);
  }
}

TEST(AccountSeal, IsDeterministicPerAccountWhateverTheCaseOrSpacesOfTheAddress) {
  const std::string a = seal::account_seal("User@Example.COM", "sk-secret");
  EXPECT_EQ(a.rfind("enc1:", 0), 0u);
  EXPECT_EQ(seal::account_seal("  user@example.com\t", "sk-secret"), a);
  // Case folding reaches beyond ASCII: `Ä` and `ä` must lead to the same key.
  EXPECT_EQ(seal::account_key("ÄBC@x.io"), seal::account_key(" äbc@x.io "));
  EXPECT_NE(seal::account_seal("user@example.com", "sk-other"), a);
  // The nonce depends on the plaintext: the first 24 bytes differ.
  auto box1 = seal::from_base64url(a.substr(5));
  auto box2 = seal::from_base64url(seal::account_seal("user@example.com", "sk-other").substr(5));
  ASSERT_TRUE(box1 && box2);
  // Both boxes use the same account key, and a nonce repeated for two plaintexts would reuse the
  // keystream.
  EXPECT_NE(box1->substr(0, 24), box2->substr(0, 24));

  EXPECT_EQ(seal::account_unseal(" USER@example.com", a), "sk-secret");
  EXPECT_EQ(seal::account_unseal("other@example.com", a), std::nullopt);
}

TEST(AccountSeal, EmptyPlaintextSealsTo59CharactersAndBack) {
  const std::string e = seal::account_seal("a@b.co", "");
  // An empty plaintext still has 24 bytes of nonce and 16 of tag. 40 bytes take 54 characters, and
  // the prefix adds 5.
  EXPECT_EQ(e.size(), 59u);
  // An empty string is a successful result, distinct from the `nullopt` of a failed one.
  EXPECT_EQ(seal::account_unseal("a@b.co", e), "");
  // 5 + ⌈4 × (n + 40) / 3⌉ in general.
  EXPECT_EQ(seal::account_seal("a@b.co", "12345").size(), 5u + (4 * 45 + 2) / 3);
}

TEST(AccountSeal, AnythingButAnIntactSealUnsealsToNothing) {
  const std::string good = seal::account_seal("a@b.co", "secret");
  // Index 20 lies past the prefix, within the encoded nonce. The new character is still in the
  // alphabet, so the text decodes and it is the tag that no longer fits.
  std::string flipped = good;
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';

  // A box whose plaintext is not UTF-8, sealed the same way by hand.
  const seal::Key key = seal::account_key("a@b.co");
  std::string nonce(24, '\x07');
  const std::string bad_utf8 = "\xff\xfe";
  // Room for nonce, ciphertext and tag: 24 + 2 + 16 = 42 bytes. The encryption call writes after
  // the nonce and is not told the buffer size, so the string must have its full length beforehand.
  std::string box = nonce + std::string(bad_utf8.size() + 16, '\0');
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(box.data() + 24), &n,
      reinterpret_cast<const unsigned char*>(bad_utf8.data()), bad_utf8.size(),
      reinterpret_cast<const unsigned char*>("zirozuru-secret-v1"), 18, nullptr,
      reinterpret_cast<const unsigned char*>(nonce.data()), key.data());
  const std::string not_utf8 = "enc1:" + seal::base64url(box);

  // The prefix is case-sensitive. Of the 30 bytes in the second short box, 6 are left after the
  // nonce where the tag alone needs 16.
  const std::string cases[] = {
      "enc1:",
      "secret",  // stored in plain
      "ENC1:" + good.substr(5),
      good + "=",                                       // padded
      good.substr(0, good.size() - 1) + "+",            // outside the alphabet
      "enc1:" + seal::base64url(std::string(23, 'x')),  // shorter than a nonce
      "enc1:" + seal::base64url(std::string(30, 'x')),  // shorter than nonce and tag
      flipped,
      not_utf8,
  };
  for (const auto& c : cases) EXPECT_EQ(seal::account_unseal("a@b.co", c), std::nullopt) << c;
  // The sanity check of the hand-made box: with valid UTF-8 the same route opens.
  EXPECT_TRUE(seal::account_unseal("a@b.co", good));
}

TEST(Base64Url, OnlyTheCanonicalUnpaddedFormReads) {
  // The 16 bits split into 111110, 111111 and 1111 padded with 00, giving `-`, `_` and `8`. `9`
  // would set the last padding bit, so accepting it would give two spellings of the same bytes.
  EXPECT_EQ(seal::base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(seal::from_base64url("-_8"), "\xfb\xff");
  EXPECT_EQ(seal::from_base64url("-_9"), std::nullopt);  // left-over bits not zero
  EXPECT_EQ(seal::from_base64url("-_8="), std::nullopt);
  EXPECT_EQ(seal::from_base64url("+/8"), std::nullopt);
  EXPECT_EQ(seal::from_base64url(""), "");
}

TEST(RandomSeal, TwoBoxesDifferAndBothOpen) {
  seal::Key key{};
  key.fill(9);
  const std::string plain = "{\"providers\":[]}";
  const std::string a = seal::seal_random(key, seal::kBundleContext, plain);
  const std::string b = seal::seal_random(key, seal::kBundleContext, plain);
  EXPECT_NE(a, b);
  for (const auto& box : {a, b}) {
    ASSERT_EQ(box.size(), plain.size() + 40);
    std::string out(plain.size(), '\0');
    unsigned long long n = 0;
    // The nonce is read from the front of the box and the ciphertext with its tag from byte 24 on.
    // The context must be passed again as associated data; 0 is returned only if the tag fits all
    // of them.
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                  reinterpret_cast<unsigned char*>(out.data()), &n, nullptr,
                  reinterpret_cast<const unsigned char*>(box.data() + 24), box.size() - 24,
                  reinterpret_cast<const unsigned char*>(seal::kBundleContext.data()),
                  seal::kBundleContext.size(), reinterpret_cast<const unsigned char*>(box.data()),
                  key.data()),
              0);
    EXPECT_EQ(out, plain);
  }
}

}  // namespace
