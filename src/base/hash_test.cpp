/*
 * Tests the hash, key derivation, random, hex and base64 functions of hash.h. Fixed inputs are
 * compared with published results, random output is checked only for size and difference, and
 * encoders are checked by round trips and by malformed input that must be refused.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(Hash, KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashString("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(sha256("abc").size(), 32u);
  // RFC 4231 test case 2.
  EXPECT_EQ(hexEncode(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmacSha256("", "x").size(), 32u);
  // RFC 5869 test case 1.
  auto okm = hkdfSha256(std::string(22, '\x0b'), *hexDecode("000102030405060708090a0b0c"),
                        *hexDecode("f0f1f2f3f4f5f6f7f8f9"), 42);
  // Stops the test here on failure, so that the dereference below never touches a failed result.
  ASSERT_TRUE(okm.isOk()) << okm.message();
  EXPECT_EQ(hexEncode(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // A length of zero is refused, not answered with an empty key.
  EXPECT_FALSE(hkdfSha256("k", "", "", 0).isOk());
  // PBKDF2-HMAC-SHA256, RFC 7914 section 11.
  auto dk = pbkdf2Sha256("passwd", "salt", 1, 64);
  // 64 bytes take two 32-byte blocks, so the joining of blocks is covered too.
  ASSERT_TRUE(dk.isOk());
  EXPECT_EQ(hexEncode(*dk),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_FALSE(pbkdf2Sha256("p", "s", 0, 32).isOk());
}

TEST(Hash, RandomHexBase64) {
  EXPECT_EQ(randomBytes(32).size(), 32u);
  EXPECT_NE(randomBytes(16), randomBytes(16));
  EXPECT_EQ(randomHex(6).size(), 12u);
  // The explicit length is needed: as a C string the literal would end at its first byte.
  EXPECT_EQ(hexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*hexDecode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(hexDecode("abc").isOk());
  EXPECT_FALSE(hexDecode("zz").isOk());
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  // Lengths 0 to 6 cover each remainder modulo 3, hence each amount of padding.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto back = base64Decode(base64Encode(s));
    ASSERT_TRUE(back.isOk()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_FALSE(base64Decode("Zm8").isOk());
  EXPECT_FALSE(base64Decode("Zm!=").isOk());
}

}  // namespace
}  // namespace zv
