#include "platform/fdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zv::platform {
namespace {

using namespace std::chrono_literals;

struct TempFile {
  std::string path;
  TempFile() {
    char tmpl[] = "/tmp/zv-fdio-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    path = tmpl;
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

// The wait ends at once when the file is ours alone, runs out while another
// program holds it open, and ends as soon as that program closes it.
TEST(WaitNoOtherOpener, TellsWhetherAnotherProgramHoldsTheFileOpen) {
  TempFile f;
  int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(waitNoOtherOpener(fd, 50ms), OpenersState::None);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int w = ::open(f.path.c_str(), O_WRONLY | O_APPEND);
    char c = w >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::usleep(300 * 1000);  // holds the file open, then ends
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(waitNoOtherOpener(fd, 20ms), OpenersState::Open);
  EXPECT_EQ(waitNoOtherOpener(fd, 10s), OpenersState::None);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fd);
}

// The opening road: a last link is not followed unless asked, a FIFO opens
// at once (and is no regular file), the status is the descriptor's.
TEST(OpenForRead, LinksFifosAndMissingFiles) {
  TempFile f;
  {
    FILE* out = std::fopen(f.path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("twelve bytes", out);
    std::fclose(out);
  }
  const std::string link = f.path + ".link";
  const std::string fifo = f.path + ".fifo";
  ASSERT_EQ(::symlink(f.path.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool follow;
    OpenReadError error;
    bool regular;
  } cases[] = {
      {f.path, false, OpenReadError::None, true},
      {link, false, OpenReadError::Link, false},
      {link, true, OpenReadError::None, true},
      {fifo, false, OpenReadError::None, false},
      {f.path + ".missing", false, OpenReadError::Missing, false},
      {f.path + "/below", false, OpenReadError::Missing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.follow ? " followed" : ""));
    OpenedForRead o = openForRead(c.path, c.follow);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.file.open(), c.error == OpenReadError::None);
    EXPECT_EQ(o.file.regular(), c.regular);
    if (!c.regular) continue;
    EXPECT_EQ(o.file.size(), 12);
    struct stat sb {};
    ASSERT_EQ(::stat(f.path.c_str(), &sb), 0);
    EXPECT_EQ(o.file.modNs(),
              static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec);
    // Moved, the descriptor goes with it and is closed once.
    ReadDescriptor moved = std::move(o.file);
    EXPECT_FALSE(o.file.open());
    char buf[16] = {};
    EXPECT_EQ(::read(moved.fd(), buf, sizeof buf), 12);
  }
  ::unlink(link.c_str());
  ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace zv::platform
