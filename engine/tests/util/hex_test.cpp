/*
 * Checks that hex writes each byte as two lower-case digits and that sha256_hex gives the leading
 * bytes of the digest in that form.
 */
#include "util/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(util::hex(""), "");
  // The explicit length keeps the leading zero byte, where a C string would end.
  EXPECT_EQ(util::hex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(util::hex("AZ"), "415a");
}

TEST(Sha256Hex, KnownDigestsCutToTheBytesAsked) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(util::sha256_hex("abc", 32), abc);
  EXPECT_EQ(util::sha256_hex("abc", 16), abc.substr(0, 32));
  // A digest has 32 bytes, so a larger count yields all 64 digits.
  EXPECT_EQ(util::sha256_hex("abc", 100), abc);
  EXPECT_EQ(util::sha256_hex("abc", 0), "");
  EXPECT_EQ(util::sha256_hex("", 32), empty);
  EXPECT_EQ(util::sha256_hex("settings", 16).size(), 32u);
}

}  // namespace
