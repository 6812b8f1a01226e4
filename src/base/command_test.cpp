/*
 * Starts real shell children from the prepared spec and checks what they print, how they exit and
 * how they die on a cancel. A last test covers the disk space query, once against the real disk
 * and once with a replaced function.
 */
#include "base/command.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/disk.h"
#include "base/testing/poll.h"

namespace zv {
namespace {

TEST(RunCommandCmd, ShellFormInFolder) {
  // The double blank, the redirection and the exit code would come out differently if the text
  // were split or quoted again on its way to the shell.
  auto spec = runCommandCmd(nullptr, "/tmp", "echo \"$PWD\" 'a  b' && echo err >&2; exit 3");
  ASSERT_EQ(spec.argv.size(), 3u);
  EXPECT_EQ(spec.argv[0], "/bin/sh");
  EXPECT_EQ(spec.argv[1], "-c");
  EXPECT_EQ(spec.argv[2], "echo \"$PWD\" 'a  b' && echo err >&2; exit 3");
  auto r = platform::runProcess(spec);
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_EQ(r->out, "/tmp a  b\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 3);
}

TEST(RunCommandCmd, CancelKillsTheGroup) {
  platform::CancelToken cancel;
  const std::string mark =
      ::testing::TempDir() + "/cancel-group-" + std::to_string(::getpid()) + ".started";
  std::remove(mark.c_str());
  // The mark is touched after the first sleep went to the background, so once it exists the group
  // has more than the shell in it. Both sleeps far outlast the five seconds allowed below.
  auto spec = runCommandCmd(&cancel, "/", "sleep 30 & touch '" + mark + "'; sleep 30; echo never");
  auto p = platform::Process::start(spec);
  ASSERT_TRUE(p.isOk()) << p.message();
  std::thread t([&cancel, mark] {  // the cancel comes once the group is running
    EXPECT_TRUE(zv::testing::pollUntil([&] { return ::access(mark.c_str(), F_OK) == 0; },
                                       std::chrono::seconds(10)));
    cancel.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = (*p)->wait();
  t.join();
  ASSERT_TRUE(r.isOk());
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::remove(mark.c_str());
}

TEST(DiskSpace, PlatformQueryAndReplaceable) {
  auto d = diskSpace("/tmp");
  ASSERT_TRUE(d.isOk()) << d.message();
  EXPECT_GT(d->totalBytes, 0u);
  EXPECT_LE(d->freeBytes, d->totalBytes);

  DiskSpaceFunc saved = diskSpaceFunc;
  diskSpaceFunc = [](const std::string&) -> Result<DiskSpace> { return DiskSpace{5, 10}; };
  EXPECT_EQ(diskSpace("/x")->freeBytes, 5u);
  // The function is shared by the whole process, so later tests need the real one back.
  diskSpaceFunc = saved;
}

}  // namespace
}  // namespace zv
