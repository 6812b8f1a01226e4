#include "platform/secure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/require.h"
#include "platform/testing/tempdir.h"

namespace zv::platform {
namespace {

using testing::TempDir;

constexpr uid_t kNobody = 65534;

unsigned modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Secure, CreatesMissingFoldersWith0700) {
  TempDir t;
  std::string d = t.sub("a/b/state");
  ASSERT_TRUE(secureFolder(d).isOk());
  EXPECT_EQ(modeOf(d), 0700u);
  EXPECT_EQ(modeOf(t.sub("a")), 0700u);
  EXPECT_TRUE(folderIsExclusive(d));
  // Idempotent.
  EXPECT_TRUE(secureFolder(d).isOk());
}

// A folder the program keeps is made private again, links never followed;
// left-over files named by the caller go.
TEST(Secure, TightenTree) {
  TempDir t;
  const std::string d = t.sub("data");
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/tasks").c_str(), 0775), 0);
  testing::writeFile(d + "/tasks/run.zip", "zip", 0644);
  testing::writeFile(d + "/tasks/run.zip.tmp-0a1b2c", "partial", 0644);
  testing::writeFile(d + "/tool.sh", "#!/bin/sh\n", 0755);
  testing::writeFile(d + "/claims.json", "{}", 0600);
  testing::writeFile(t.sub("outside.txt"), "x", 0644);
  ASSERT_EQ(::symlink(t.sub("outside.txt").c_str(), (d + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0644), 0);
  TightenCounts n = tightenTree(
      d, [](std::string_view name) { return name.find(".zip.tmp-") != std::string_view::npos; });
  EXPECT_EQ(n.changed, 4u);  // data, tasks, run.zip, tool.sh
  EXPECT_EQ(n.removed, 1u);
  EXPECT_EQ(modeOf(d), 0700u);
  EXPECT_EQ(modeOf(d + "/tasks"), 0700u);
  EXPECT_EQ(modeOf(d + "/tasks/run.zip"), 0600u);
  EXPECT_EQ(modeOf(d + "/tool.sh"), 0700u);
  EXPECT_EQ(modeOf(d + "/claims.json"), 0600u);
  EXPECT_EQ(::access((d + "/tasks/run.zip.tmp-0a1b2c").c_str(), F_OK), -1);
  EXPECT_EQ(modeOf(t.sub("outside.txt")), 0644u);  // through the link: untouched
  EXPECT_EQ(modeOf(d + "/pipe"), 0644u);
  // Again: nothing left to do; a missing folder is no error.
  TightenCounts again = tightenTree(d);
  EXPECT_EQ(again.changed + again.removed, 0u);
  EXPECT_EQ(tightenTree(t.sub("missing")).changed, 0u);
}

TEST(Secure, FixesLooseMode) {
  TempDir t;
  std::string d = t.sub("loose");
  ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  EXPECT_FALSE(folderIsExclusive(d));
  ASSERT_TRUE(secureFolder(d).isOk());
  EXPECT_EQ(modeOf(d), 0700u);
  EXPECT_TRUE(folderIsExclusive(d));
  ASSERT_EQ(::chmod(d.c_str(), 0710), 0);
  EXPECT_FALSE(folderIsExclusive(d));
}

TEST(Secure, RefusesLinkAndFile) {
  TempDir t;
  std::string target = t.sub("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  std::string link = t.sub("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto st = secureFolder(link);
  EXPECT_FALSE(st.isOk());
  EXPECT_NE(st.message().find("symbolic link"), std::string::npos) << st.message();
  EXPECT_FALSE(folderIsExclusive(link));

  std::string file = t.sub("file");
  testing::writeFile(file, "x", 0600);
  st = secureFolder(file);
  EXPECT_FALSE(st.isOk());
  EXPECT_NE(st.message().find("not a folder"), std::string::npos) << st.message();
  EXPECT_FALSE(secureFolder("").isOk());
}

TEST(Secure, OwnerRule) {
  EXPECT_TRUE(ownerAcceptable(1000, 1000));
  EXPECT_FALSE(ownerAcceptable(1000, 1001));
  EXPECT_TRUE(ownerAcceptable(0, 0));
  EXPECT_FALSE(ownerAcceptable(0, 1000));  // root's folder refused to others
  EXPECT_FALSE(ownerAcceptable(1000, 0));  // root does not take over a user's folder
}

TEST(Secure, ForeignOwnerRefused) {
  TempDir t;
  std::string d = t.sub("theirs");
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  if (::geteuid() != 0) {
    // Without root a folder cannot be given away; check the rule through the
    // explicit identity instead.
    auto st = secureFolderAs(d, ::geteuid() + 1);
    EXPECT_FALSE(st.isOk());
    EXPECT_FALSE(folderIsExclusiveAs(d, ::geteuid() + 1));
    return;
  }
  ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
  auto st = secureFolder(d);
  EXPECT_FALSE(st.isOk());
  EXPECT_NE(st.message().find("owned by uid 65534"), std::string::npos) << st.message();
  EXPECT_FALSE(folderIsExclusive(d));
  // Seen as that user, the folder is fine.
  EXPECT_TRUE(folderIsExclusiveAs(d, kNobody));
  // A root-owned folder is refused to an ordinary user.
  std::string r = t.sub("roots");
  ASSERT_EQ(::mkdir(r.c_str(), 0700), 0);
  EXPECT_TRUE(secureFolder(r).isOk());
  EXPECT_FALSE(secureFolderAs(r, kNobody).isOk());
}

TEST(Secure, ReadOnlyModeIsRepaired) {
  ZV_RUN_UNPRIVILEGED();  // root writes regardless of the mode
  TempDir t;
  std::string d = t.sub("ro");
  ASSERT_EQ(::mkdir(d.c_str(), 0500), 0);
  EXPECT_TRUE(secureFolder(d).isOk());  // mode is set to 0700 before the write check
  EXPECT_EQ(modeOf(d), 0700u);
}

}  // namespace
}  // namespace zv::platform
