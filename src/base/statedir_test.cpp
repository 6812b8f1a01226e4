/*
 * Exercises the choice of state folder, the legacy copy and the serious-error log inside temporary
 * folders. Most tests set up a StateEnv, under whose roots the decision then falls, and LogCapture
 * collects the log text for comparison. Two tests need root: they create folders owned by root and
 * ask for a decision on behalf of another uid.
 */
#include "base/statedir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/testing/files.h"
#include "base/testing/logcapture.h"
#include "base/testing/state_env.h"
#include "platform/folders.h"
#include "platform/testing/require.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using zv::testing::StateEnv;
using zv::testing::TempDir;

// No account with this number has to exist, since chown and the owner checks work on bare numbers.
constexpr uid_t kOtherUser = 54321;

using zv::testing::slurp;

// The mask drops the file type bits, so a folder compares as 0700 and not as 040700. A path that
// cannot be read gives 0.
unsigned stateModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

using zv::testing::LogCapture;

// The plain case: the first candidate can be created and secured, and the other paths are built
// from it.
TEST(StateDir, MachineFolderIsUsedAndSecured) {
  StateEnv env;
  const std::string want = env.programData() + "/Zorvane";
  EXPECT_EQ(stateDir(), want);
  EXPECT_TRUE(stateDirSecured());
  EXPECT_EQ(stateModeOf(want), 0700u);
  EXPECT_EQ(stateDir(), want);  // decided once
  EXPECT_EQ(criticalLogPath(), want + "/zorvane-error.log");
  EXPECT_EQ(stateFile("zorvane.cfg"), want + "/zorvane.cfg");
  EXPECT_EQ(zorvaneSelfDir(), env.userConfig() + "/zorvane");
}

// The machine folder exists but belongs to uid 0, so the owner check turns uid 54321 away and the
// second candidate is taken.
TEST(StateDir, RootOwnedMachineFolderSendsAUserToThePerUserFolder) {
  if (::geteuid() != 0) ZV_SKIP_MISSING("root") << "needs root to create folders owned by others";
  StateEnv env;
  // Left by an earlier sudo run: owned by root.
  fs::create_directories(env.programData() + "/Zorvane");
  const std::string user = env.userState() + "/zorvane";
  fs::create_directories(user);
  // Without this change of owner the second candidate would be refused for the same reason as the
  // first.
  ASSERT_EQ(::chown(user.c_str(), kOtherUser, 0), 0);

  LogCapture log;
  auto d = statedir_detail::decideStateDir(kOtherUser);
  EXPECT_EQ(d.dir, user);
  EXPECT_TRUE(d.secured);
  // Falling back to a secured folder is only logged; a notice is reserved for the unsecured
  // outcome.
  EXPECT_TRUE(d.notice.empty());
  EXPECT_NE(log.text().find("is owned by uid 0"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("— falling back to a per-user state directory"), std::string::npos);
  // create_directories applied the default mode, so 0700 here comes from the securing step.
  EXPECT_EQ(stateModeOf(user), 0700u);
}

// Both candidates belong to root, so uid 54321 is left with the executable's folder.
TEST(StateDir, NoSecuredCandidateFallsToTheProgramFolderUnsecured) {
  if (::geteuid() != 0) ZV_SKIP_MISSING("root") << "needs root to create folders owned by others";
  StateEnv env;
  fs::create_directories(env.programData() + "/Zorvane");
  fs::create_directories(env.userState() + "/zorvane");  // root-owned too
  LogCapture log;
  // Calling decideStateDir directly only returns the notice; printing it and appending it to the
  // error log is the work of decided().
  auto d = statedir_detail::decideStateDir(kOtherUser);
  EXPECT_FALSE(d.secured);
  EXPECT_EQ(d.dir, platform::executableDir());
  EXPECT_NE(d.notice.find("credentials will not be stored"), std::string::npos);
}

TEST(StateDir, SecureStateDirRefusesLinksAndForeignOwners) {
  TempDir tmp;
  fs::create_directories(tmp.sub("real"));
  fs::create_directory_symlink(tmp.sub("real"), tmp.sub("link"));
  // The link belongs to this user and so does its target, so the owner check has no objection; the
  // link is refused for being one.
  EXPECT_FALSE(secureStateDir(tmp.sub("link")).isOk());
  fs::create_directories(tmp.sub("open"));
  fs::permissions(tmp.sub("open"), fs::perms::all);
  // Mode 0777 is no ground for refusal when the owner is right: the folder is tightened to 0700
  // instead.
  ASSERT_TRUE(secureStateDir(tmp.sub("open")).isOk());
  EXPECT_EQ(stateModeOf(tmp.sub("open")), 0700u);
  // The same folder that was just accepted is now judged for another uid. Only numbers are
  // compared, so this works without root.
  Status s = statedir_detail::secureStateDirAs(tmp.sub("open"), kOtherUser);
  ASSERT_FALSE(s.isOk());
  EXPECT_NE(s.message().find("refusing to store credentials there"), std::string::npos);
}

TEST(StateFile, LegacyCopyIsMadeOnce) {
  StateEnv env;
  TempDir legacy;
  const std::string dir = env.tmp().sub("state");
  fs::create_directories(dir);
  std::ofstream(legacy.sub("zorvane.upd")) << "{\"policy\":\"manual\"}";

  std::string p = statedir_detail::stateFileIn(dir, legacy.path(), "zorvane.upd");
  EXPECT_EQ(p, dir + "/zorvane.upd");
  EXPECT_EQ(slurp(p), "{\"policy\":\"manual\"}");
  EXPECT_EQ(stateModeOf(p), 0600u);
  EXPECT_TRUE(fs::exists(legacy.sub("zorvane.upd")));  // the legacy file stays

  // Changing the legacy file makes a second copy visible: the new path would then hold "changed".
  std::ofstream(legacy.sub("zorvane.upd")) << "changed";
  EXPECT_EQ(statedir_detail::stateFileIn(dir, legacy.path(), "zorvane.upd"), p);
  EXPECT_EQ(slurp(p), "{\"policy\":\"manual\"}");  // not copied again

  // No legacy file, or the legacy folder is the state folder: the new path.
  EXPECT_EQ(statedir_detail::stateFileIn(dir, legacy.path(), "none"), dir + "/none");
  EXPECT_EQ(statedir_detail::stateFileIn(dir, dir, "none"), dir + "/none");
  // Asking for a path must not leave an empty file behind, which would block a later legacy copy.
  EXPECT_FALSE(fs::exists(dir + "/none"));
}

TEST(StateFile, FailedCopyKeepsTheLegacyPath) {
  // The failed copy is reported through logCritical, which writes into the state folder; this
  // environment keeps that line inside the temporary roots.
  StateEnv env;
  TempDir legacy;
  std::ofstream(legacy.sub("zorvane.iid")) << "abc";
  LogCapture log;
  // The parent folders do not exist, so the write fails even for root, which a read-only mode
  // would not stop.
  std::string missingDir = env.tmp().sub("no/such/folder");
  EXPECT_EQ(statedir_detail::stateFileIn(missingDir, legacy.path(), "zorvane.iid"),
            legacy.sub("zorvane.iid"));
  EXPECT_NE(log.text().find("state migrate "), std::string::npos);
  EXPECT_NE(log.text().find("(still using legacy path)"), std::string::npos);
}

// Tests both sides of the limit: 1048576 bytes stay, 1048577 are emptied before the append.
TEST(CriticalLog, SizeLimitIsExactlyOneMiB) {
  TempDir tmp;
  const std::string log = tmp.sub("zorvane-error.log");
  const uint64_t limit = statedir_detail::kCriticalLogLimit;
  ASSERT_EQ(limit, 1048576u);

  { std::ofstream create(log); }
  // Resizing brings the file to the limit without writing a megabyte of text.
  fs::resize_file(log, limit);
  statedir_detail::appendCriticalLog(log, "kept");
  EXPECT_GT(fs::file_size(log), limit);  // exactly 1 MiB is not emptied

  fs::resize_file(log, limit + 1);
  statedir_detail::appendCriticalLog(log, "fresh start");
  std::string text = slurp(log);
  // Over a megabyte before the call, so a length below 100 shows that the old content is gone and
  // one line remains.
  ASSERT_LT(text.size(), 100u);
  // The time contains no blank, so the first blank ends it and the rest can be compared exactly.
  EXPECT_EQ(text.substr(text.find(' ')), " fresh start\n");
  EXPECT_EQ(text[4], '-');  // an RFC 3339 time first
}

TEST(CriticalLog, LogCriticalWritesBothPlaces) {
  StateEnv env;
  LogCapture log;
  logCriticalf("zorvane.cfg: ignoring invalid port {} — using {}", "\"99999\"", "8766");
  // Compared as a whole, so a stray line, such as a notice from the folder decision, would fail
  // the test too.
  EXPECT_EQ(log.text(), "[zorvane] zorvane.cfg: ignoring invalid port \"99999\" — using 8766\n");
  std::string file = slurp(criticalLogPath());
  // The file's line starts with a time that varies, so only the part from the blank onwards is
  // searched for.
  EXPECT_NE(file.find(" zorvane.cfg: ignoring invalid port \"99999\" — using 8766\n"),
            std::string::npos);
  EXPECT_EQ(stateModeOf(criticalLogPath()), 0600u);
}

}  // namespace
}  // namespace zv
