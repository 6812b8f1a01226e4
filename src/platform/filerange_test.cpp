/*
 * Exercises file appends and ranged reads in a scratch folder, then child processes: which files
 * count as executable, who owns a path, how much memory a process group holds, and how a write
 * ends when its reader leaves. The process tests start real programs by bare name (sleep, head),
 * so those must be found on the machine. A started child is killed or runs out of input, and is
 * then waited for before its test ends.
 */
#include "platform/filerange.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "platform/testing/tempdir.h"

namespace zv::platform {
namespace {

TEST(FileRange, AppendsWholeBatchesAndReadsRanges) {
  testing::TempDir t;
  std::string p = t.sub("s.jsonl");
  EXPECT_EQ(fileSizeOf(p), -1);
  ASSERT_TRUE(appendOnce(p, "abc\n", 0600).isOk());
  ASSERT_TRUE(appendOnce(p, "defg\n", 0644).isOk());  // the mode of a new file only
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // "abc\n" is 4 bytes and "defg\n" is 5, so the second batch starts at offset 4 and the file ends
  // at 9.
  EXPECT_EQ(fileSizeOf(p), 9);

  FileReader r;
  ASSERT_TRUE(r.open(p));
  EXPECT_EQ(r.size(), 9);
  std::string out;
  EXPECT_EQ(r.readAt(4, 3, out), 3);
  EXPECT_EQ(out, "def");
  // Offsets 7 and 8 are all that is left of the 9 bytes, so a request for 100 gives 2.
  EXPECT_EQ(r.readAt(7, 100, out), 2);
  EXPECT_EQ(out, "g\n");
  EXPECT_EQ(r.readAt(50, 10, out), 0);
  EXPECT_FALSE(FileReader().open(t.sub("missing")));

  // The link's target is the file appended to above, so the refusal is due to the link and not to
  // a missing target.
  ASSERT_EQ(::symlink(p.c_str(), t.sub("link").c_str()), 0);
  EXPECT_FALSE(appendOnce(t.sub("link"), "x", 0600).isOk());
  EXPECT_FALSE(appendOnce(t.sub("no/such/dir"), "x", 0600).isOk());
}

TEST(ProcessAccounts, ExecutableFilesSignalsAndGroupMemory) {
  testing::TempDir t;
  std::ofstream(t.sub("plain")) << "x";
  std::ofstream(t.sub("prog")) << "#!/bin/sh\n";
  ::chmod(t.sub("prog").c_str(), 0700);
  ASSERT_EQ(::symlink(t.sub("prog").c_str(), t.sub("via").c_str()), 0);
  // The folder has execute bits in its 0755 mode and still must not count, while "via" is judged
  // by the program it links to.
  ASSERT_EQ(::mkdir(t.sub("dir").c_str(), 0755), 0);
  struct Case {
    std::string path;
    bool want;
  } cases[] = {{t.sub("prog"), true}, {t.sub("via"), true},   {t.sub("plain"), false},
               {t.sub("dir"), false}, {t.sub("gone"), false}, {"", false}};
  for (const Case& c : cases)
    EXPECT_EQ(isExecutableFile(c.path), c.want) << c.path;

  EXPECT_EQ(signalName(9), "SIGKILL");
  EXPECT_EQ(signalName(15), "SIGTERM");

  Result<RunAs> own = ownerAccountOf(t.path());
  ASSERT_TRUE(own.isOk()) << own.message();
  EXPECT_EQ(own->uid, ::getuid());
  EXPECT_FALSE(ownerAccountOf(t.sub("gone")).isOk());

  ProcessSpec spec;
  spec.argv = {"sleep", "30"};
  spec.stdoutMode = StreamMode::Null;
  spec.stderrMode = StreamMode::Null;
  Result<std::unique_ptr<Process>> p = Process::start(spec);
  ASSERT_TRUE(p.isOk()) << p.message();
  // The child joins its own group and maps its pages as it starts: the
  // group is looked at until it shows, bounded by the child's life.
  uint64_t resident = 0;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       (resident = groupResidentBytes((*p)->pid())) == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(resident, 0u);
  EXPECT_EQ(groupResidentBytes(0), 0u);
  (*p)->kill();
  ignoreError((*p)->wait().status(), "killed on purpose");
  // This has to come after wait(): until the killed child has ended, its group may still hold
  // pages.
  EXPECT_EQ(groupResidentBytes((*p)->pid()), 0u);
}

TEST(ProcessAccounts, AWriteCutShortByTheReadersEndRaisesNoSignal) {
  // The reader takes a few bytes and leaves: the write has moved some bytes
  // when it finds the pipe closed, and must fail without a SIGPIPE.
  ProcessSpec spec;
  spec.argv = {"head", "-c", "10"};
  spec.stdinMode = StreamMode::Pipe;
  spec.stdoutMode = StreamMode::Null;
  Result<std::unique_ptr<Process>> p = Process::start(spec);
  ASSERT_TRUE(p.isOk()) << p.message();
  // 8 MiB is far more than a pipe holds by default (64 KiB on Linux), so the write is still under
  // way when head leaves. A short text would fit in the pipe whole and the write could succeed.
  std::string big(8u << 20, 'x');
  Status s = (*p)->writeStdin(big);
  EXPECT_FALSE(s.isOk());
  ignoreError((*p)->wait().status(), "its exit does not matter");
}

}  // namespace
}  // namespace zv::platform
