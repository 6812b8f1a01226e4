#include "base/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/disk.h"

namespace zv {
namespace {

TEST(RunCommandCmd, ShellFormInFolder) {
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
  auto spec = runCommandCmd(&cancel, "/", "sleep 30 & sleep 30; echo never");
  auto p = platform::Process::start(spec);
  ASSERT_TRUE(p.isOk()) << p.message();
  std::thread t([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = (*p)->wait();
  t.join();
  ASSERT_TRUE(r.isOk());
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(DiskSpace, PlatformQueryAndReplaceable) {
  auto d = diskSpace("/tmp");
  ASSERT_TRUE(d.isOk()) << d.message();
  EXPECT_GT(d->totalBytes, 0u);
  EXPECT_LE(d->freeBytes, d->totalBytes);

  DiskSpaceFunc saved = diskSpaceFunc;
  diskSpaceFunc = [](const std::string&) -> Result<DiskSpace> { return DiskSpace{5, 10}; };
  EXPECT_EQ(diskSpace("/x")->freeBytes, 5u);
  diskSpaceFunc = saved;
}

}  // namespace
}  // namespace zv
