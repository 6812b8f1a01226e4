#include "base/localuser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "base/files.h"
#include "base/hash.h"
#include "base/machineid.h"
#include "base/machinestate.h"
#include "base/statedir.h"
#include "base/testing/state_env.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv {
namespace {

class LocalUserTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stateDirSecured()); }
  std::string file() const { return stateFile(localUserFileName()); }
  // A later run on the same machine: nobody in memory, the key derived again.
  void restart() {
    later_.reset();
    later_ = std::make_unique<Later>();
  }
  // Its own machine state: the key and the person start unknown.
  testing::StateEnv env_;
  struct Later {
    MachineState state;
    MachineState::Install installed{state};
  };
  std::unique_ptr<Later> later_;
};

TEST_F(LocalUserTest, SaveLoadAndClear) {
  saveActiveUser("ann@example.com", "Ann", "", "owner", 42);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is sealed: no plain text of the record on disk.
  EXPECT_EQ(testing::slurp(file()).find("ann@"), std::string::npos);

  restart();
  EXPECT_EQ(loginIdentity().email, "");
  loadLocalUser();
  EXPECT_EQ(loginIdentity().email, "ann@example.com");
  EXPECT_EQ(loginIdentity().role, "owner");
  EXPECT_EQ(localIdentity().memberID, 42);

  clearActiveUser();
  EXPECT_EQ(localIdentity().email, "");
  restart();
  loadLocalUser();
  EXPECT_EQ(loginIdentity().email, "");
  // The map is kept after sign-out.
  auto plain = machineOpen(testing::slurp(file()));
  ASSERT_TRUE(plain.isOk()) << plain.message();
  auto store = localuser_detail::decodeStore(plain.value());
  ASSERT_TRUE(store.isOk());
  EXPECT_EQ(store->Users.count("ann@example.com"), 1u);
  EXPECT_EQ(store->Users.at("ann@example.com").Name, "Ann");
}

TEST_F(LocalUserTest, ForeignOrDamagedFilesAreNobody) {
  std::string json = R"({"active_user":"x@y","users":{"x@y":{"email":"x@y","role":"r"}}})";
  auto foreign = aesGcmSeal(randomBytes(32), json);
  ASSERT_TRUE(foreign.isOk());
  ASSERT_TRUE(writeFileAtomic(file(), foreign.value(), 0600).isOk());
  loadLocalUser();
  EXPECT_EQ(loginIdentity().email, "");
  EXPECT_EQ(machineOpen("short").message(), "user file too short");
  // Sealed for real, one byte changed.
  auto good = machineSeal(json);
  ASSERT_TRUE(good.isOk());
  std::string bad = good.value();
  bad[bad.size() / 2] ^= 1;
  ASSERT_TRUE(writeFileAtomic(file(), bad, 0600).isOk());
  loadLocalUser();
  EXPECT_EQ(loginIdentity().email, "");
  ASSERT_TRUE(writeFileAtomic(file(), good.value(), 0600).isOk());
  loadLocalUser();
  EXPECT_EQ(loginIdentity().email, "x@y");
}

TEST_F(LocalUserTest, ActiveIdWithoutRecord) {
  auto sealed = machineSeal(R"({"active_user":"ghost@x","users":{}})");
  ASSERT_TRUE(sealed.isOk());
  ASSERT_TRUE(writeFileAtomic(file(), sealed.value(), 0600).isOk());
  loadLocalUser();
  EXPECT_EQ(loginIdentity().email, "ghost@x");
  EXPECT_EQ(loginIdentity().role, "");
}

// An independent reading of the file layout: Python's cryptography derives the
// machine key from the fingerprint text and the secret and opens the file.
TEST_F(LocalUserTest, LayoutReadByAnIndependentImplementation) {
  const char* py = "/usr/bin/python3";
  platform::ProcessSpec probe;
  probe.argv = {py, "-c", "import cryptography"};
  auto p = platform::runProcess(probe);
  if (!p || p->exitCode != 0)
    ZV_SKIP_MISSING("python3-cryptography") << "python3-cryptography not installed";
  saveActiveUser("bo@example.com", "Bo", "pic", "member", 0);
  std::string script = R"(
import sys, hashlib, json
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
text, secret_file, user_file = sys.argv[1:4]
secret = open(secret_file, 'rb').read()
pw = (text + '|kek=' + secret.hex()).encode()
key = hashlib.pbkdf2_hmac('sha256', pw, b'host-kek-local-seal-v01', 50000, 32)
blob = open(user_file, 'rb').read()
doc = json.loads(AESGCM(key).decrypt(blob[:12], blob[12:], None))
u = doc['users'][doc['active_user']]
print(doc['active_user'], u['name'], u['avatar'], u['role'], 'member_id' in u)
)";
  platform::ProcessSpec run;
  run.argv = {py, "-c", script, fingerprintText(), stateFile(kekSecretFileName()), file()};
  auto r = platform::runProcess(run);
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_EQ(r->exitCode, 0) << r->err;
  EXPECT_EQ(r->out, "bo@example.com Bo pic member False\n");
}

}  // namespace
}  // namespace zv
