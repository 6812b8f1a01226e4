/*
 * Covers the secret buffer together with the X25519 and AES-GCM functions from base/hash.h that
 * work on key material. The buffer test compares the contents with a plain string after each kind
 * of change, and checks that sources are left empty. The cipher tests use fixed inputs, so their
 * results can be compared exactly.
 */
#include "base/secret.h"

#include <gtest/gtest.h>

#include "base/hash.h"

namespace zv {
namespace {

TEST(SecretBytes, KeepsItsBytesAcrossGrowthAndMovesAndWipesTheSource) {
  SecretBytes s;
  std::string want;
  // 300 single pushes exceed the first reserve of 64 bytes, so grow() has to carry the contents
  // into a larger buffer several times.
  for (int i = 0; i < 300; ++i) {
    s.push_back(static_cast<char>('a' + i % 26));
    want.push_back(static_cast<char>('a' + i % 26));
  }
  s.append("tail");
  want += "tail";
  EXPECT_EQ(s.view(), want);
  SecretBytes moved(std::move(s));
  EXPECT_EQ(moved.view(), want);
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): the source is left empty
  // The contents began with the letters from i = 0, 1 and 2, so shrinking to 3 leaves "abc".
  moved.resize(3);
  EXPECT_EQ(moved.view(), "abc");
  std::string taken = want;
  SecretBytes owner(std::move(taken));
  EXPECT_EQ(owner.view(), want);
  EXPECT_TRUE(taken.empty());
  owner.clear();
  EXPECT_TRUE(owner.empty());
  std::string plain = "key material";
  zeroBytes(plain);
  EXPECT_TRUE(plain.empty());
}

TEST(X25519, RfcVectorsAndBadKeys) {
  auto h = [](const char* hex) { return *hexDecode(hex); };
  const std::string alice = h("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = h("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hexEncode(*x25519Public(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexEncode(*x25519Public(bob)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(hexEncode(*x25519Shared(alice, *x25519Public(bob))), shared);
  EXPECT_EQ(hexEncode(*x25519Shared(bob, *x25519Public(alice))), shared);
  // One byte short of the 32 that an X25519 key needs.
  EXPECT_FALSE(x25519Public(std::string(31, 'x')).isOk());
  EXPECT_FALSE(x25519Shared(alice, std::string(32, '\0')).isOk());  // low order
}

TEST(AesGcm, SealWithTheCallersNonce) {
  const std::string key(32, 'k'), nonce(12, 'n');
  auto a = aesGcmSealNonce(key, nonce, "plain", "aad");
  ASSERT_TRUE(a.isOk());
  // The sealed text begins with its 12-byte nonce, which is why aesGcmOpen below is not given one.
  EXPECT_EQ(a->substr(0, 12), nonce);
  // With key, nonce, text and extra data all equal, sealing gives the same bytes again. In real
  // use a nonce must not repeat under one key, as that breaks GCM.
  EXPECT_EQ(*aesGcmSealNonce(key, nonce, "plain", "aad"), *a);
  EXPECT_EQ(*aesGcmOpen(key, *a, "aad"), "plain");
  EXPECT_EQ(aesGcmSealNonce(key, "short", "plain").message(), "aes-gcm: nonce must be 12 bytes");
}

}  // namespace
}  // namespace zv
