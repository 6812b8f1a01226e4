/*
 * Starts a program that is not tied to its caller. It forks twice: the intermediate process forks
 * the program and exits, so the caller can reap it at once and is never the program's own parent.
 * One pipe carries back the program's pid or a negated fork errno, and the report of a failed
 * set-up or exec.
 */
#include "platform/process.h"

#include "platform/processchild.h"

namespace zv::platform {

using namespace procimpl;

Result<int> spawnDetached(const ProcessSpec& spec) {
  auto prep = prepare(spec);
  if (!prep) return prep.status();
  Prepared& pr = prep.value();
  const std::string& name = spec.argv[0];
  auto failStart = [&](const std::string& why) {
    return zv::Status::error("start " + name + ": " + why);
  };
  int c0 = spec.stdinMode == StreamMode::Inherit ? -1 : openNull(O_RDONLY);
  int c1 = spec.stdoutMode == StreamMode::Inherit ? -1 : openNull(O_WRONLY);
  int c2 = spec.stderrMode == StreamMode::Inherit ? -1 : openNull(O_WRONLY);
  int ep[2];
  if (!makePipe(ep)) {
    for (int fd : {c0, c1, c2})
      if (fd >= 0) ::close(fd);
    return failStart("pipe: " + errnoText(errno));
  }
  ChildPlan plan;
  fillPlan(plan, pr, spec);
  plan.fd0 = c0;
  plan.fd1 = c1;
  plan.fd2 = c2;
  plan.errFd = ep[1];
  // The program's parent is the intermediate, not the caller: with the death signal on, runChild
  // would see a parent other than parentPid and exit with 127.
  plan.deathSignal = false;
  plan.newGroup = false;
  plan.newSession = true;

  pid_t mid = ::fork();
  if (mid == 0) {
    // Intermediate: forks the program and ends at once, so that init adopts
    // and reaps it.
    pid_t gc = ::fork();
    if (gc == 0) runChild(plan);
    // Pids are positive, so a negated errno fits the same field: EAGAIN (11) travels as -11 and is
    // negated again for errnoText.
    int32_t v = static_cast<int32_t>(gc < 0 ? -errno : gc);
    ssize_t r = ::write(ep[1], &v, sizeof v);
    (void)r;
    ::_exit(0);
  }
  // Kept before the closes below, which may change errno.
  int forkErr = errno;
  ::close(ep[1]);
  for (int fd : {c0, c1, c2})
    if (fd >= 0) ::close(fd);
  if (mid < 0) {
    ::close(ep[0]);
    return failStart("fork: " + errnoText(forkErr));
  }
  int st = 0;
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  int32_t v = 0;
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof v)) {
    ssize_t n = ::read(ep[0], reinterpret_cast<char*>(&v) + got, sizeof v - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  if (got != sizeof v) {
    ::close(ep[0]);
    return failStart("fork: no report");
  }
  if (v < 0) {
    ::close(ep[0]);
    return failStart("fork: " + errnoText(-v));
  }
  ChildError ce{};
  bool failed = readChildError(ep[0], &ce);
  ::close(ep[0]);
  if (failed) return failStart(childErrorText(ce, spec));
  return static_cast<int>(v);
}

}  // namespace zv::platform
