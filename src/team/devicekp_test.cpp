/*
 * Checks the device key pair through real files in the state folder: creation and reuse, a
 * replaced provider, unusable content, a refused read, and a machine without a secured folder. The
 * tests compare what the calls return with the bytes, mode and names found on disk afterwards. The
 * failure cases differ mainly in what may happen to the existing file: content that opens but is
 * unusable is moved aside whole, while a failed read must leave it untouched. Fixtures come first
 * in each test, because the file paths depend on them.
 */
#include "team/devicekp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "platform/testing/require.h"
#include "team/keystore.h"
#include "team/labels.h"
#include "team/testing/seams.h"
#include "team/testing/teamenv.h"

namespace zv::team {
namespace {

using testing::TeamEnv;
namespace fs = std::filesystem;

// The aside name ends in a time that a test cannot predict, so only the part up to ".corrupt-" is
// matched. Comparing rfind at position 0 with 0 is a starts-with test. The folder must exist, or
// directory_iterator throws.
std::vector<std::string> asideFiles(const std::string& dir, std::string_view stem) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind(std::string(stem) + ".corrupt-", 0) == 0) out.push_back(n);
  }
  return out;
}

TEST(DeviceKeyPair, MadeOnceKeptAndOpensInPython) {
  TeamEnv env;
  auto kp = loadOrCreateDeviceKP();
  ASSERT_TRUE(kp.isOk()) << kp.message();
  EXPECT_EQ(kp->publicKey.size(), 32u);
  // Deriving the public half again shows that the two halves belong together, which the size check
  // alone would not.
  EXPECT_EQ(*x25519Public(kp->privateKey), kp->publicKey);
  auto again = loadOrCreateDeviceKP();
  EXPECT_EQ(again->publicKey, kp->publicKey);
  DeviceReportKey rk = deviceReportKey();
  ASSERT_TRUE(rk.err.isOk()) << rk.err.message();
  EXPECT_EQ(rk.priv, kp->privateKey);
  EXPECT_EQ(rk.pubB64, base64Encode(kp->publicKey));
  EXPECT_EQ(deviceReportKey().pubB64, rk.pubB64);
  const std::string path = stateFile(deviceKeyPairFileName());
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  nlohmann::json py = testing::oracleFile("devicekp", path);
  EXPECT_EQ(py.value("pub_hex", ""), hexEncode(kp->publicKey));
  EXPECT_EQ(py.value("computed_pub_hex", ""), hexEncode(kp->publicKey));
  EXPECT_EQ(py.value("created_at", "").size(), 20u);  // 2026-01-02T03:04:05Z

  // A later run reads the same pair.
  projects::testing::OwnServices next;
  auto read = loadOrCreateDeviceKP();
  ASSERT_TRUE(read.isOk());
  EXPECT_EQ(read->privateKey, kp->privateKey);
}

TEST(DeviceKeyPair, AReplacedReportKeyProviderIsWhatCallersGet) {
  TeamEnv env;
  setDeviceReportKey([] { return DeviceReportKey{std::string(32, 'k'), "cHVi", Status::ok()}; });
  EXPECT_EQ(deviceReportKey().pubB64, "cHVi");
  EXPECT_EQ(deviceReportKey().priv, std::string(32, 'k'));
  // Nothing was made on disk for it.
  EXPECT_FALSE(fs::exists(stateFile(deviceKeyPairFileName())));
  // A null provider brings the default back, so the next call yields a real 32-byte private half.
  setDeviceReportKey(nullptr);
  DeviceReportKey def = deviceReportKey();
  ASSERT_TRUE(def.err.isOk()) << def.err.message();
  EXPECT_EQ(def.priv.size(), 32u);
}

TEST(DeviceKeyPair, AnUnusablePairIsMovedAsideBeforeTheNewOne) {
  TeamEnv env;
  const std::string path = stateFile(deviceKeyPairFileName());
  // This is properly sealed to the machine, so opening succeeds and the refusal has to come from
  // the content: four base64 characters carry at most 3 bytes, not the 32 of a key.
  auto sealed =
      sealToMachine(kDeviceKeyPairSalt, R"({"priv_x25519_b64":"AAAA","pub_x25519_b64":""})");
  ASSERT_TRUE(sealed.isOk());
  ASSERT_TRUE(writeFileAtomic(path, *sealed, 0600).isOk());
  std::vector<std::string> lines;
  // The sink holds a reference to a local vector, so the previous one is put back right after the
  // call, before an ASSERT can leave the test.
  LogSink prev = setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  auto kp = loadOrCreateDeviceKP();
  setLogSink(prev);
  ASSERT_TRUE(kp.isOk()) << kp.message();
  auto asides = asideFiles(fs::path(path).parent_path().string(), "zorvane.kp");
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(zv::testing::slurp(fs::path(path).parent_path().string() + "/" + asides[0]), *sealed);
  bool logged = false;
  for (const auto& l : lines)
    logged |= l.find("device key pair unreadable (different machine?)") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(DeviceKeyPair, AnUnreadablePairIsLeftInPlaceWithTheError) {
  // Root may read a file whatever its mode, so the refusal below needs an unprivileged user.
  ZV_RUN_UNPRIVILEGED();
  TeamEnv env;
  const std::string path = stateFile(deviceKeyPairFileName());
  ASSERT_TRUE(writeFileAtomic(path, "sealed bytes", 0000).isOk());
  auto kp = loadOrCreateDeviceKP();
  EXPECT_FALSE(kp.isOk());
  EXPECT_TRUE(kp.status().isPermissionDenied()) << kp.message();
  EXPECT_TRUE(asideFiles(fs::path(path).parent_path().string(), "zorvane.kp").empty());
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(zv::testing::slurp(path), "sealed bytes");
}

TEST(MachineSealing, WithoutASecuredStateFolderThereIsNoKeyAndNothingIsWritten) {
  // No secured candidate: the state folder falls back to the program's own.
  zv::testing::ScopedEnv pd("ProgramData", "/dev/null/programdata");
  // /dev/null is a device and not a folder, so nothing can be created beneath these paths.
  zv::testing::ScopedEnv xs("XDG_STATE_HOME", "/dev/null/state");
  zv::testing::ScopedEnv home("HOME", "/dev/null/home");
  zv::MachineState machine;
  zv::MachineState::Install in(machine);
  projects::testing::OwnServices own;
  projects::testing::FakeTeamState team;
  team.install();
  TeamTransport t;
  t.keyStoreUser = [] { return std::string("42"); };
  setTeamTransport(std::move(t));
  // If a secured folder were found after all, the checks below would be testing the ordinary path.
  ASSERT_FALSE(stateDirSecured());
  const std::string store = *keyStorePath();
  const std::string kp = stateFile(deviceKeyPairFileName());
  // These checks run before the cleanup object exists, so files found here by surprise stop the
  // test and are not deleted by it.
  ASSERT_FALSE(fs::exists(store));
  ASSERT_FALSE(fs::exists(kp));
  Status st = updateTeamKeys([](KeyStore& s) {
    s.master = std::string(32, 'm');
    return Status::ok();
  });
  EXPECT_EQ(st.message().rfind("cache key: ", 0), 0u) << st.message();
  EXPECT_FALSE(isKeyStoreUnreadable(st));
  auto pair = loadOrCreateDeviceKP();
  EXPECT_EQ(pair.message().rfind("cache key: ", 0), 0u) << pair.message();
  EXPECT_FALSE(fs::exists(store));
  EXPECT_FALSE(fs::exists(kp));
  EXPECT_FALSE(fs::exists(stateDir() + "/" + kekSecretFileName()));

  // Files already there are neither taken for unreadable nor moved or replaced.
  struct Remove {
    std::vector<std::string> paths;
    // Declared before the files are written, so they are removed even when a later ASSERT returns
    // early.
    ~Remove() {
      for (const auto& p : paths)
        fs::remove(p);
    }
  } cleanup{{store, kp}};
  ASSERT_TRUE(writeFileAtomic(store, std::string(64, 's'), 0600).isOk());
  ASSERT_TRUE(writeFileAtomic(kp, std::string(64, 'k'), 0600).isOk());
  auto read = readTeamKeys();
  EXPECT_EQ(read.message().rfind("cache key: ", 0), 0u) << read.message();
  EXPECT_FALSE(isKeyStoreUnreadable(read.status()));
  Status write = updateTeamKeys([](KeyStore&) { return Status::ok(); });
  // With a store file present the update fails while reading it, so the key error arrives wrapped;
  // with no file, above, it came bare.
  EXPECT_EQ(write.message().rfind("team key store cannot be read (cache key: ", 0), 0u)
      << write.message();
  EXPECT_FALSE(loadOrCreateDeviceKP().isOk());
  EXPECT_EQ(zv::testing::slurp(store), std::string(64, 's'));
  EXPECT_EQ(zv::testing::slurp(kp), std::string(64, 'k'));
  // The whole folder is searched, so an aside of either file would be caught.
  for (const auto& e : fs::directory_iterator(stateDir()))
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace zv::team
