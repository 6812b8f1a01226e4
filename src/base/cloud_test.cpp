/*
 * Checks provider detection with a table of paths, then the drive kinds. Most rows are pure text
 * and need nothing on disk, since the environment lookup is a fake and the home is a parameter.
 * The folders that do have to exist are made in a temporary directory.
 */
#include "base/cloud.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/state_env.h"

namespace zv {
namespace {

TEST(Cloud, ProviderByPathTable) {
  testing::TempDir d;
  std::string home = d.sub("dev");
  // This row needs a real folder, because the "OneDrive*" check lists the home and stats what it
  // finds.
  std::filesystem::create_directories(home + "/OneDrive - Example/src");
  // The two other OneDrive variables come back empty, which must not match every path.
  auto env = [](const std::string& k) {
    return k == "OneDrive" ? std::string("/home/dev/OneDrive") : std::string();
  };
  struct Case {
    std::string path, home, provider;
    bool found;
  };
  // The lower-case onedrive row is no folder match; it is found by the segment search, which
  // ignores case.
  std::vector<Case> cases = {
      {"/home/dev/OneDrive/work/app", "/home/dev", "OneDrive", true},
      {home + "/OneDrive - Example/src", home, "OneDrive", true},
      {"/home/dev/onedrive - example/src", "/home/dev", "OneDrive", true},
      {"/data/Dropbox (Personal)/app", "/home/dev", "Dropbox", true},
      {"/home/dev/Sync/app", "/home/dev", "Sync.com", true},
      {"/home/dev/Box/app", "/home/dev", "Box", true},
      {"/srv/box/app", "/home/dev", "", false},
      {"/home/dev/Library/CloudStorage/GoogleDrive-x/a", "/home/dev", "Google Drive", true},
      {"/home/dev/Library/CloudStorage/Strange-x/a", "/home/dev", "", true},
      {"/home/dev/Library/Mobile Documents/x", "/home/dev", "iCloud Drive", true},
      {"/home/dev/My Drive/x", "/home/dev", "Google Drive", true},
      {"/home/dev/src/app", "/home/dev", "", false},
  };
  for (const Case& c : cases) {
    CloudAnswer a = cloudProviderByPath(c.path, c.home, env);
    EXPECT_EQ(a.found, c.found) << c.path;
    EXPECT_EQ(a.provider, c.provider) << c.path;
  }
  EXPECT_EQ(cloudProviderFromSegment(" MY DRIVE "), "Google Drive");
  EXPECT_EQ(cloudProviderFromSegment("icloud drive"), "iCloud Drive");
  EXPECT_EQ(cloudProviderFromSegment("drop"), "");
}

TEST(Cloud, DriveKinds) {
  EXPECT_EQ(driveKind("//server/share/proj"), "network");
  EXPECT_EQ(driveKind("\\\\server\\share\\proj"), "network");
  testing::TempDir d;
  EXPECT_EQ(driveKind(d.path()), "local");
  // A path that does not exist must answer local, not fail.
  EXPECT_EQ(driveKind("/no/such/folder/anywhere"), "local");
  EXPECT_FALSE(cloudAttributesOnPath(d.path()));
  EXPECT_FALSE(cloudSyncedFolder(d.path()).found);
}

}  // namespace
}  // namespace zv
