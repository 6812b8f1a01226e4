/*
 * Checks the disk queries against the running machine, using statvfs and the kernel's mount list
 * as the reference, and checks the type number mapping against a fixed table. Only stable values
 * are compared for equality, since free space can change between two calls.
 */
#include "platform/disk.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <fstream>
#include <sstream>

#include "platform/testing/tempdir.h"

namespace zv::platform {
namespace {

// The file-system type of a mount point from /proc/self/mounts ("" if none).
std::string fsTypeOf(const std::string& mnt) {
  std::ifstream f("/proc/self/mounts");
  std::string line, type;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string dev, m, t;
    // The last match is kept, because a later mount on the same point covers the earlier one.
    if (in >> dev >> m >> t && m == mnt) type = t;
  }
  return type;
}

TEST(Disk, SpaceOfRoot) {
  uint64_t freeB = 0, total = 0;
  ASSERT_TRUE(diskSpace("/", &freeB, &total).isOk());
  EXPECT_GT(total, 0u);
  EXPECT_LE(freeB, total);
  struct statvfs vs {};
  ASSERT_EQ(::statvfs("/", &vs), 0);
  // Recomputes the total from a separate statvfs call; available space is only bounded by the
  // total.
  EXPECT_EQ(total, static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize);
  // Null outputs are allowed.
  EXPECT_TRUE(diskSpace("/", nullptr, nullptr).isOk());
}

TEST(Disk, MissingPathUsesItsParent) {
  testing::TempDir t;
  uint64_t a = 0, b = 0, ta = 0, tb = 0;
  ASSERT_TRUE(diskSpace(t.path(), &a, &ta).isOk());
  // None of the three folders exists, so the lookup has to climb back to the temporary folder.
  ASSERT_TRUE(diskSpace(t.sub("not/yet/made"), &b, &tb).isOk());
  EXPECT_EQ(ta, tb);
  EXPECT_EQ(mountPointOf(t.sub("not/yet/made")), mountPointOf(t.path()));
}

TEST(Disk, KindsOfMagic) {
  struct Case {
    int64_t magic;
    DriveKind want;
  };
  // Types above 0x7FFFFFFF are held here as positive 64-bit values; the last Local rows show that
  // an unlisted type falls to the default.
  const Case cases[] = {
      {0x6969, DriveKind::Network},       {0xFF534D42, DriveKind::Network},
      {0xFE534D42, DriveKind::Network},   {0x517B, DriveKind::Network},
      {0x01021997, DriveKind::Network},   {0x65735546, DriveKind::Network},
      {0xEF53, DriveKind::Local},         {0x01021994, DriveKind::Local},  // tmpfs
      {0x9123683E, DriveKind::Local},     {0x9660, DriveKind::Removable},
      {0x15013346, DriveKind::Removable},
  };
  for (const auto& c : cases)
    EXPECT_EQ(driveKindOfMagic(c.magic), c.want) << std::hex << c.magic;
  EXPECT_STREQ(driveKindName(DriveKind::Network), "network");
  EXPECT_STREQ(driveKindName(DriveKind::Local), "local");
}

TEST(Disk, KindOfRealMounts) {
  EXPECT_EQ(driveKind("/"), DriveKind::Local);
  EXPECT_EQ(mountPointOf("/"), "/");
  std::string t = fsTypeOf("/dev/shm");
  // Checked only where /dev/shm is a tmpfs mount, as not every machine has one. The file below it
  // need not exist.
  if (t == "tmpfs") {
    EXPECT_EQ(driveKind("/dev/shm"), DriveKind::Local);
    EXPECT_EQ(mountPointOf("/dev/shm/some/file"), "/dev/shm");
  }
  // /proc is a local, virtual file system.
  EXPECT_EQ(driveKind("/proc/self"), DriveKind::Local);
}

}  // namespace
}  // namespace zv::platform
