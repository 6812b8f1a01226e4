/*
 * Checks sealing against fixed answers, by round trips, and by failures that are provoked one at a
 * time. Each test keeps its key files in its own temporary folder, so no key carries over from one
 * test to another. Where the cause of a failure matters the message is compared; elsewhere it is
 * enough that the call fails.
 */
#include "platform/seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/tempdir.h"

namespace zv::platform {
namespace {

using testing::TempDir;

// The loop variable is unsigned because a negative char would index before the table. Byte 0xab
// gives d[10] and d[11], "ab".
std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Takes two digits at a time, so "a0" becomes the byte 160. An odd last digit is ignored, and
// std::stoi throws on a pair that does not start with a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Known answers, computed apart from this code (Python: HKDF-SHA256 by hmac,
// AES-256-GCM by the cryptography package). Every sealed file depends on these
// bytes: a changed derivation or layout would leave them all unreadable.
TEST(Seal, KnownAnswer) {
  std::string keyBytes;
  for (int i = 0; i < 32; ++i)
    keyBytes.push_back(static_cast<char>(i));
  const std::string machine = "4c4c4544004235108052b4c04f4e3332";
  auto key = seal_detail::deriveSealKey(keyBytes, machine);
  ASSERT_TRUE(key.isOk()) << key.message();
  EXPECT_EQ(hex(*key), "0bf07df5340d83dfb11edb38343e7ded949c6232945abaaa07aacbce09cf8329");
  EXPECT_FALSE(seal_detail::deriveSealKey(keyBytes.substr(1), machine).isOk());

  // A blob sealed under that key file and machine id (nonce a0..ab, entropy
  // "team-keys") still opens, through the key file as it lies on disk.
  const std::string blob = unhex(
      "01a0a1a2a3a4a5a6a7a8a9aaabcf071e825d626b98ceeb02fb9acc0260e03e24cea6b851917db38a567f03"
      "4df698b489ce0e61");
  TempDir t;
  std::string file = t.sub("seal.key");
  testing::writeFile(file, keyBytes, 0600);
  MachineSealer s(file, machine);
  auto opened = s.unseal(blob, "team-keys");
  ASSERT_TRUE(opened.isOk()) << opened.message();
  // These 22 characters account for the blob's length: 1 + 12 + 22 + 16 = 51 bytes.
  EXPECT_EQ(*opened, "sealed to this machine");
  EXPECT_EQ(s.unseal(blob, "team-key").message(), "unseal: data not authentic");
}

TEST(Seal, RoundTripCreatesKeyFileOnce) {
  TempDir t;
  std::string key = t.sub("seal.key");
  MachineSealer s(key, "machine-a");
  // The length is given because the text holds a zero byte; built from the pointer alone, the
  // string would end after 7 characters.
  std::string plain("secret \0 bytes", 14);
  auto sealed = s.seal(plain, "entropy");
  ASSERT_TRUE(sealed.isOk()) << sealed.message();
  EXPECT_EQ(sealed->size(), 1 + 12 + plain.size() + 16);
  EXPECT_EQ(sealed->find("secret"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  std::string keyBytes = testing::readFile(key);

  auto opened = s.unseal(*sealed, "entropy");
  ASSERT_TRUE(opened.isOk()) << opened.message();
  EXPECT_EQ(*opened, plain);

  // The same plain text seals differently each time (fresh nonce); the key
  // file is kept.
  auto again = s.seal(plain, "entropy");
  ASSERT_TRUE(again.isOk());
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(testing::readFile(key), keyBytes);

  // Empty input and empty entropy.
  auto empty = s.seal("", "");
  ASSERT_TRUE(empty.isOk());
  auto emptyOpen = s.unseal(*empty, "");
  ASSERT_TRUE(emptyOpen.isOk()) << emptyOpen.message();
  EXPECT_EQ(*emptyOpen, "");
}

TEST(Seal, TamperWrongEntropyMachineOrKeyFail) {
  TempDir t;
  std::string key = t.sub("k");
  MachineSealer s(key, "machine-a");
  auto sealed = s.seal("payload", "e1");
  ASSERT_TRUE(sealed.isOk());
  // Covers version, nonce, ciphertext and tag in turn. A flip in byte 0 is refused as "not sealed
  // data" and the others by the tag, so the message is not compared.
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = s.unseal(bad, "e1");
    EXPECT_FALSE(r.isOk()) << "byte " << i;
  }
  EXPECT_EQ(s.unseal(*sealed, "e2").message(), "unseal: data not authentic");
  EXPECT_EQ(MachineSealer(key, "machine-b").unseal(*sealed, "e1").message(),
            "unseal: data not authentic");
  // 20 bytes is below the 29-byte minimum, so this is refused before the key file is read.
  EXPECT_FALSE(s.unseal(sealed->substr(0, 20), "e1").isOk());
  EXPECT_FALSE(s.unseal("", "e1").isOk());

  // Another key file on the same machine cannot open it either.
  MachineSealer other(t.sub("k2"), "machine-a");
  // Sealing something first creates k2; otherwise the next call would fail for want of a key file
  // and not because the key differs.
  ASSERT_TRUE(other.seal("x").isOk());
  EXPECT_FALSE(other.unseal(*sealed, "e1").isOk());
}

TEST(Seal, UnsealNeverCreatesAndRefusesLooseKeyFile) {
  TempDir t;
  std::string key = t.sub("k");
  MachineSealer s(key, "m");
  // Long enough and with the right version byte, so unseal gets past its format check and reaches
  // the missing key file.
  std::string blob(40, '\x01');
  EXPECT_FALSE(s.unseal(blob).isOk());
  EXPECT_NE(::access(key.c_str(), F_OK), 0);

  auto sealed = s.seal("v");
  ASSERT_TRUE(sealed.isOk());
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  auto r = s.unseal(*sealed);
  EXPECT_FALSE(r.isOk());
  EXPECT_NE(r.message().find("readable by other accounts"), std::string::npos) << r.message();
  // The file exists, so seal does not create a new one in its place but refuses it as unseal does.
  EXPECT_FALSE(s.seal("w").isOk());

  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  // The mode stays 0600 so that the earlier permission check passes and the size check is the one
  // that answers.
  testing::writeFile(key, "short", 0600);
  EXPECT_NE(s.unseal(*sealed).message().find("wrong size"), std::string::npos);

  std::string link = t.sub("link");
  ASSERT_EQ(::symlink(key.c_str(), link.c_str()), 0);
  EXPECT_FALSE(MachineSealer(link, "m").seal("x").isOk());
}

TEST(Seal, DefaultsToTheMachineId) {
  TempDir t;
  std::string key = t.sub("k");
  // The two calls build separate sealers, so they share only the key file and the machine's own
  // id.
  auto sealed = sealToMachine("hello", "ent", key);
  ASSERT_TRUE(sealed.isOk()) << sealed.message();
  auto opened = unsealFromMachine(*sealed, "ent", key);
  ASSERT_TRUE(opened.isOk()) << opened.message();
  EXPECT_EQ(*opened, "hello");
}

}  // namespace
}  // namespace zv::platform
