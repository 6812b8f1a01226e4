#include "platform/fdio.h"

#include <fcntl.h>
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

}  // namespace
}  // namespace zv::platform
