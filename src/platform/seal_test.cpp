#include "platform/seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/tempdir.h"

namespace zv::platform {
namespace {

using testing::TempDir;

TEST(Seal, RoundTripCreatesKeyFileOnce) {
  TempDir t;
  std::string key = t.sub("seal.key");
  MachineSealer s(key, "machine-a");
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
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = s.unseal(bad, "e1");
    EXPECT_FALSE(r.isOk()) << "byte " << i;
  }
  EXPECT_EQ(s.unseal(*sealed, "e2").message(), "unseal: data not authentic");
  EXPECT_EQ(MachineSealer(key, "machine-b").unseal(*sealed, "e1").message(),
            "unseal: data not authentic");
  EXPECT_FALSE(s.unseal(sealed->substr(0, 20), "e1").isOk());
  EXPECT_FALSE(s.unseal("", "e1").isOk());

  // Another key file on the same machine cannot open it either.
  MachineSealer other(t.sub("k2"), "machine-a");
  ASSERT_TRUE(other.seal("x").isOk());
  EXPECT_FALSE(other.unseal(*sealed, "e1").isOk());
}

TEST(Seal, UnsealNeverCreatesAndRefusesLooseKeyFile) {
  TempDir t;
  std::string key = t.sub("k");
  MachineSealer s(key, "m");
  std::string blob(40, '\x01');
  EXPECT_FALSE(s.unseal(blob).isOk());
  EXPECT_NE(::access(key.c_str(), F_OK), 0);

  auto sealed = s.seal("v");
  ASSERT_TRUE(sealed.isOk());
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  auto r = s.unseal(*sealed);
  EXPECT_FALSE(r.isOk());
  EXPECT_NE(r.message().find("readable by other accounts"), std::string::npos) << r.message();
  EXPECT_FALSE(s.seal("w").isOk());

  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  testing::writeFile(key, "short", 0600);
  EXPECT_NE(s.unseal(*sealed).message().find("wrong size"), std::string::npos);

  std::string link = t.sub("link");
  ASSERT_EQ(::symlink(key.c_str(), link.c_str()), 0);
  EXPECT_FALSE(MachineSealer(link, "m").seal("x").isOk());
}

TEST(Seal, DefaultsToTheMachineId) {
  TempDir t;
  std::string key = t.sub("k");
  auto sealed = sealToMachine("hello", "ent", key);
  ASSERT_TRUE(sealed.isOk()) << sealed.message();
  auto opened = unsealFromMachine(*sealed, "ent", key);
  ASSERT_TRUE(opened.isOk()) << opened.message();
  EXPECT_EQ(*opened, "hello");
}

}  // namespace
}  // namespace zv::platform
