#include "platform/processchild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

extern char** environ;

namespace zv::platform::procimpl {

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Moves a descriptor to 3 or above, so that setting up 0, 1 and 2 in the
// child never overwrites a source descriptor.
int raiseFd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return n;
}

bool makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = raiseFd(fds[0]);
  fds[1] = raiseFd(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    closeFd(fds[0]);
    closeFd(fds[1]);
    return false;
  }
  return true;
}

int openNull(int flags) {
  return raiseFd(::open("/dev/null", flags | O_CLOEXEC));
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  long r = ::syscall(SYS_pidfd_open, pid, 0);
  if (r >= 0) {
    int fd = raiseFd(static_cast<int>(r));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
#endif
  return -1;
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in the
// program: SIGPIPE is blocked on this thread for the call and one the call
// raised is consumed. A write that had moved some bytes when the reader went
// away returns their count and still raises the signal, so the check does not
// depend on the result.
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipeSet, old, before;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&before);
  ssize_t w;
  do {
    w = ::write(fd, data, n);
  } while (w < 0 && errno == EINTR);
  int saved = errno;
  if (!sigismember(&before, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      struct timespec zero {};
      while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

std::string envLookup(const std::vector<std::string>& envp, std::string_view key) {
  for (const auto& e : envp) {
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=')
      return e.substr(key.size() + 1);
  }
  return {};
}

std::vector<std::string> buildEnv(const ProcessSpec& spec) {
  std::vector<std::string> out;
  auto keyOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  auto dropped = [&](std::string_view k) {
    for (const auto& u : spec.unsetEnv)
      if (k == u) return true;
    for (const auto& kv : spec.env)
      if (k == kv.first) return true;
    return false;
  };
  if (spec.inheritEnv && environ) {
    for (char** e = environ; *e; ++e) {
      std::string_view s(*e);
      if (!dropped(keyOf(s))) out.emplace_back(s);
    }
  }
  for (const auto& kv : spec.env) {
    std::string entry = kv.first + "=" + kv.second;
    // A later entry of the same key wins.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const std::string& e) { return keyOf(e) == kv.first; });
    if (it != out.end())
      *it = std::move(entry);
    else
      out.push_back(std::move(entry));
  }
  return out;
}

bool isExecFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

[[noreturn]] void childFail(int errFd, int stage, int err) {
  ChildError ce{stage, err};
  if (errFd >= 0) {
    ssize_t r = ::write(errFd, &ce, sizeof ce);
    (void)r;
  }
  ::_exit(127);
}

void closeFrom(int lo, int hi, int maxFd) {
  if (lo > hi) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(lo), static_cast<unsigned>(hi), 0u) == 0)
    return;
#endif
  int top = std::min(hi, maxFd);
  for (int fd = lo; fd <= top; ++fd)
    ::close(fd);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void runChild(const ChildPlan& p) {
  // Signal dispositions and mask as a fresh program expects them: the
  // program may block or ignore signals that its children must receive.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    ::sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (p.newSession) {
    if (::setsid() < 0) childFail(p.errFd, 3, errno);
  } else if (p.newGroup) {
    if (::setpgid(0, 0) != 0) childFail(p.errFd, 3, errno);
  }
  if (p.setIds) {
    // Groups first (they need the privilege the id change gives up).
    if (::setgroups(p.nGroups, p.groups) != 0) childFail(p.errFd, 3, errno);
    if (::setgid(p.gid) != 0) childFail(p.errFd, 3, errno);
    if (::setuid(p.uid) != 0) childFail(p.errFd, 3, errno);
  }
  if (p.deathSignal) {
    // Armed after the id change, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the death signal was armed.
    if (::getppid() != p.parentPid) ::_exit(127);
  }
  if (p.memLimit > 0) {
    struct rlimit rl {};
    rl.rlim_cur = rl.rlim_max = p.memLimit;
    ::setrlimit(RLIMIT_DATA, &rl);
  }
  const int src[3] = {p.fd0, p.fd1, p.fd2};
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0) {
      if (::dup2(src[i], i) < 0) childFail(p.errFd, 3, errno);
    } else {
      // Inherited: make sure it survives exec.
      int fl = ::fcntl(i, F_GETFD);
      if (fl >= 0 && (fl & FD_CLOEXEC)) ::fcntl(i, F_SETFD, fl & ~FD_CLOEXEC);
    }
  }
  if (p.workDir && ::chdir(p.workDir) != 0) childFail(p.errFd, 1, errno);
  // Only 0, 1, 2 (and the close-on-exec error pipe) stay open.
  closeFrom(3, p.errFd - 1, p.maxFd);
  closeFrom(p.errFd + 1, ~0u >> 1, p.maxFd);
  ::execve(p.path, p.argv.data(), p.envp.data());
  childFail(p.errFd, 2, errno);
}

int maxFdGuess() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  return 65536;
}

// Reads the child's report from the error pipe (until end-of-file, which
// comes at exec). Returns true when the child reported a failure.
bool readChildError(int fd, ChildError* ce) {
  size_t got = 0;
  char* buf = reinterpret_cast<char*>(ce);
  while (got < sizeof *ce) {
    ssize_t n = ::read(fd, buf + got, sizeof *ce - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof *ce;
}

std::string childErrorText(const ChildError& ce, const ProcessSpec& spec) {
  switch (ce.stage) {
    case 1:
      return "working folder " + spec.workDir + ": " + errnoText(ce.err);
    case 2:
      return errnoText(ce.err);
    default:
      return "set-up: " + errnoText(ce.err);
  }
}

Result<Prepared> prepare(const ProcessSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return zv::Status::error("start: empty command");
  Prepared pr;
  pr.argv = spec.argv;
  pr.envp = buildEnv(spec);
  const std::string& name = spec.argv[0];
  std::string pathList = envLookup(pr.envp, "PATH");
  if (pathList.empty()) {
    const char* own = std::getenv("PATH");
    pathList = own ? own : "/usr/local/bin:/usr/bin:/bin";
  }
  if (name.find('/') == std::string::npos) {
    pr.path = findExecutable(name, pathList);
    if (pr.path.empty())
      return zv::Status::error("start " + name + ": executable file not found in PATH");
  } else {
    // A relative path with a "/" is resolved by exec in the child, after the
    // change to its working folder.
    pr.path = name;
  }
  return pr;
}

void fillPlan(ChildPlan& plan, Prepared& pr, const ProcessSpec& spec) {
  plan.path = pr.path.c_str();
  for (auto& a : pr.argv)
    plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : pr.envp)
    plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.workDir = spec.workDir.empty() ? nullptr : spec.workDir.c_str();
  plan.parentPid = ::getpid();
  plan.memLimit = spec.memoryLimitBytes;
  plan.maxFd = maxFdGuess();
  if (spec.runAs) {
    plan.setIds = true;
    plan.uid = spec.runAs->uid;
    plan.gid = spec.runAs->gid;
    plan.groups = spec.runAs->groups.data();
    plan.nGroups = spec.runAs->groups.size();
  }
}

}  // namespace zv::platform::procimpl
