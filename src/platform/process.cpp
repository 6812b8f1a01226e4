#include "platform/process.h"
#include "platform/errtext.h"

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

namespace zv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// After the child has exited, its pipes are drained until end-of-file for at
// most this long: a process outside the group (one that called setsid) may
// still hold them open.
constexpr std::chrono::milliseconds kDrainGrace{1000};

using platform::errnoText;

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
// program: SIGPIPE is blocked on this thread for the call and a pending one is
// consumed.
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w;
  do {
    w = ::write(fd, data, n);
  } while (w < 0 && errno == EINTR);
  int saved = errno;
  if (w < 0 && saved == EPIPE) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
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

// What the child reports through the error pipe when it cannot exec.
struct ChildError {
  int stage;  // 1 chdir, 2 exec, 3 setup
  int err;
};

// Everything the child needs, prepared before fork so that the child only
// makes async-signal-safe calls.
struct ChildPlan {
  const char* path = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* workDir = nullptr;
  int fd0 = -1, fd1 = -1, fd2 = -1;  // -1: inherit
  int errFd = -1;
  bool newGroup = true;
  bool deathSignal = true;
  bool newSession = false;
  pid_t parentPid = 0;
  uint64_t memLimit = 0;
  int maxFd = 1024;
};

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
  if (p.deathSignal) {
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

// A process-wide thread that does every fork of a child with a death
// signal: PR_SET_PDEATHSIG fires when the forking *thread* ends, and this
// thread lives as long as the program. A process forked from the program
// (by anyone) gets a fresh spawner state, its thread started on first use.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = [] {
      auto* p = new Spawner();  // never destroyed: the thread runs to the end
      ::pthread_atfork(&Spawner::beforeFork, &Spawner::afterForkParent, &Spawner::afterForkChild);
      return p;
    }();
    return *s;
  }
  pid_t fork(const ChildPlan& plan, int* err) {
    Job job{&plan};
    State* st = state_;
    {
      std::unique_lock<std::mutex> lk(st->mu);
      if (!st->running) {
        std::thread([st] { loop(st); }).detach();
        st->running = true;
      }
      st->queue.push_back(&job);
      st->cv.notify_all();
      st->done.wait(lk, [&] { return job.done; });
    }
    *err = job.err;
    return job.pid;
  }

 private:
  struct Job {
    const ChildPlan* plan;
    pid_t pid = -1;
    int err = 0;
    bool done = false;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable done;
    std::deque<Job*> queue;
    bool running = false;
  };
  static void loop(State* st) {
    // Signals belong to the program's other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lk(st->mu);
    for (;;) {
      st->cv.wait(lk, [&] { return !st->queue.empty(); });
      Job* job = st->queue.front();
      st->queue.pop_front();
      lk.unlock();  // the fork handlers take the lock
      pid_t pid = ::fork();
      if (pid == 0) runChild(*job->plan);
      int e = errno;
      lk.lock();
      job->pid = pid;
      job->err = pid < 0 ? e : 0;
      job->done = true;
      st->done.notify_all();
    }
  }
  // No fork happens while the queue is being changed; the child of a fork
  // has no spawner thread, so it starts over with a new state (the old one,
  // possibly locked by a thread that does not exist there, is abandoned).
  static void beforeFork() { get().state_->mu.lock(); }
  static void afterForkParent() { get().state_->mu.unlock(); }
  static void afterForkChild() { get().state_ = new State(); }

  State* state_ = new State();
};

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

struct Prepared {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
};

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
}

}  // namespace

// ---------------------------------------------------------------- CancelToken

CancelToken::CancelToken() {
  fd_ = raiseFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

CancelToken::~CancelToken() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelToken::cancel() {
  uint64_t one = 1;
  if (fd_ >= 0) {
    ssize_t r = ::write(fd_, &one, sizeof one);
    (void)r;
  }
}

bool CancelToken::cancelled() const {
  if (fd_ < 0) return false;
  struct pollfd p {
    fd_, POLLIN, 0
  };
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

int CancelToken::fd() const {
  return fd_;
}

// -------------------------------------------------------------------- Process

struct Process::Impl {
  pid_t pid = -1;
  int pidfd = -1;
  int inFd = -1;   // parent's end of the child's stdin (bytes or Pipe mode)
  int outFd = -1;  // parent's end of the child's stdout (Capture)
  int errFd = -1;  // parent's end of the child's stderr (Capture, not merged)
  bool pipeStdin = false;
  std::string stdinBytes;
  size_t stdinOff = 0;

  size_t maxCapture = 0;
  std::function<void(std::string_view)> onStdout, onStderr;
  std::chrono::milliseconds timeout{0};
  CancelToken* cancel = nullptr;
  bool keepGroup = false;
  bool ownGroup = true;
  Clock::time_point started;

  std::mutex mu;  // guards reaped, and the kill of the group against the reap
  bool reaped = false;
  bool exited = false;  // exit seen (child may still be an unreaped zombie)
  std::mutex inMu;      // guards inFd in Pipe mode
  std::optional<Result<ProcessResult>> result;

  void signalGroup(int sig) {
    std::lock_guard<std::mutex> lk(mu);
    if (reaped || pid <= 0) return;
    // While the leader is not reaped its pid cannot be reused, so the group
    // id is still ours.
    if (ownGroup) ::kill(-pid, sig);
    ::kill(pid, sig);
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!reaped && pid > 0) {
        if (ownGroup) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
      }
    }
    closeFd(pidfd);
    closeFd(outFd);
    closeFd(errFd);
    std::lock_guard<std::mutex> lk(inMu);
    closeFd(inFd);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), pid_(impl_->pid) {}

Process::~Process() = default;

ProcessSpec shellSpec(std::string command) {
  ProcessSpec s;
  s.argv = {shellPath(), "-c", std::move(command)};
  return s;
}

const char* shellPath() {
  return "/bin/sh";
}

Result<std::unique_ptr<Process>> Process::start(const ProcessSpec& spec) {
  auto prep = prepare(spec);
  if (!prep) return prep.status();
  Prepared& pr = prep.value();
  const std::string& name = spec.argv[0];
  auto failStart = [&](const std::string& why) {
    return zv::Status::error("start " + name + ": " + why);
  };

  auto impl = std::make_unique<Impl>();
  impl->maxCapture = spec.maxCapture;
  impl->onStdout = spec.onStdout;
  impl->onStderr = spec.onStderr;
  impl->timeout = spec.timeout;
  impl->cancel = spec.cancel;
  impl->keepGroup = spec.keepGroupOnExit;
  impl->ownGroup = spec.ownGroup;

  // Child ends, closed in the parent after fork.
  int c0 = -1, c1 = -1, c2 = -1;
  struct ChildEnds {
    int* a;
    int* b;
    int* c;
    ~ChildEnds() {
      closeFd(*a);
      if (*b != *a) closeFd(*b);
      if (*c != *a && *c != *b) closeFd(*c);
      *b = *c = -1;
    }
  } ends{&c0, &c1, &c2};

  // stdin
  if (spec.stdinBytes.has_value() || spec.stdinMode == StreamMode::Pipe) {
    int p[2];
    if (!makePipe(p)) return failStart("pipe: " + errnoText(errno));
    c0 = p[0];
    impl->inFd = p[1];
    if (spec.stdinBytes.has_value()) {
      impl->stdinBytes = *spec.stdinBytes;
      ::fcntl(impl->inFd, F_SETFL, ::fcntl(impl->inFd, F_GETFL) | O_NONBLOCK);
    } else {
      impl->pipeStdin = true;
    }
  } else if (spec.stdinMode != StreamMode::Inherit) {
    c0 = openNull(O_RDONLY);
    if (c0 < 0) return failStart("open /dev/null: " + errnoText(errno));
  }
  // stdout
  if (spec.stdoutMode == StreamMode::Capture) {
    int p[2];
    if (!makePipe(p)) return failStart("pipe: " + errnoText(errno));
    impl->outFd = p[0];
    c1 = p[1];
  } else if (spec.stdoutMode != StreamMode::Inherit) {
    c1 = openNull(O_WRONLY);
    if (c1 < 0) return failStart("open /dev/null: " + errnoText(errno));
  }
  // stderr
  if (spec.mergeStderr) {
    c2 = c1;
  } else if (spec.stderrMode == StreamMode::Capture) {
    int p[2];
    if (!makePipe(p)) return failStart("pipe: " + errnoText(errno));
    impl->errFd = p[0];
    c2 = p[1];
  } else if (spec.stderrMode != StreamMode::Inherit) {
    c2 = openNull(O_WRONLY);
    if (c2 < 0) return failStart("open /dev/null: " + errnoText(errno));
  }
  int ep[2];
  if (!makePipe(ep)) return failStart("pipe: " + errnoText(errno));

  ChildPlan plan;
  fillPlan(plan, pr, spec);
  plan.fd0 = c0;
  plan.fd1 = c1;
  plan.fd2 = c2;
  plan.errFd = ep[1];
  plan.deathSignal = spec.dieWithParent;
  plan.newGroup = spec.ownGroup;

  impl->started = Clock::now();
  pid_t pid;
  int forkErr = 0;
  if (spec.dieWithParent) {
    pid = Spawner::get().fork(plan, &forkErr);
  } else {
    pid = ::fork();
    if (pid == 0) runChild(plan);
    forkErr = errno;
  }
  ::close(ep[1]);
  if (pid < 0) {
    ::close(ep[0]);
    return failStart("fork: " + errnoText(forkErr));
  }
  impl->pid = pid;
  // Set the group from this side too, so that a kill right after start
  // reaches the group even before the child ran setpgid.
  if (spec.ownGroup) ::setpgid(pid, pid);
  ChildError ce{};
  bool failed = readChildError(ep[0], &ce);
  ::close(ep[0]);
  if (failed) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    impl->reaped = true;
    return failStart(childErrorText(ce, spec));
  }
  impl->pidfd = pidfdOpen(pid);
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

bool Process::running() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return !impl_->reaped;
}

void Process::kill() {
  impl_->signalGroup(SIGKILL);
}

void Process::terminate() {
  impl_->signalGroup(SIGTERM);
}

zv::Status Process::writeStdin(std::string_view bytes) {
  std::lock_guard<std::mutex> lk(impl_->inMu);
  if (!impl_->pipeStdin || impl_->inFd < 0) return zv::Status::error("write stdin: closed");
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = writeNoSigpipe(impl_->inFd, bytes.data() + off, bytes.size() - off);
    if (w < 0) return zv::Status::error("write stdin: " + errnoText(errno));
    off += static_cast<size_t>(w);
  }
  return zv::Status::ok();
}

void Process::closeStdin() {
  std::lock_guard<std::mutex> lk(impl_->inMu);
  if (impl_->pipeStdin) closeFd(impl_->inFd);
}

Result<ProcessResult> Process::wait() {
  Impl& im = *impl_;
  if (im.result) return *im.result;
  ProcessResult res;
  std::optional<Clock::time_point> deadline;
  if (im.timeout.count() > 0) deadline = im.started + im.timeout;
  std::optional<Clock::time_point> drainUntil;
  bool killed = false;
  char buf[65536];

  auto readInto = [&](int& fd, std::string& sink, bool& truncated,
                      const std::function<void(std::string_view)>& cb) {
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        closeFd(fd);
        return;
      }
      size_t len = static_cast<size_t>(n);
      size_t room = sink.size() < im.maxCapture ? im.maxCapture - sink.size() : 0;
      if (len > room) truncated = true;
      sink.append(buf, std::min(len, room));
      if (cb) cb(std::string_view(buf, len));
      return;  // one read per wake-up keeps both streams served
    }
  };

  auto checkExited = [&]() {
    if (im.exited) return;
    siginfo_t si{};
    si.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(im.pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        si.si_pid == im.pid) {
      im.exited = true;
      // Like closing a job object: what the child left running in its group
      // goes with it. The unreaped leader keeps the group id ours.
      if (!im.keepGroup && im.ownGroup) ::kill(-im.pid, SIGKILL);
      drainUntil = Clock::now() + kDrainGrace;
    }
  };

  for (;;) {
    checkExited();
    bool pipesOpen = im.outFd >= 0 || im.errFd >= 0;
    if (im.exited && (!pipesOpen || (drainUntil && Clock::now() >= *drainUntil))) break;

    struct pollfd fds[5];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iCancel = -1;
    if (im.outFd >= 0) {
      iOut = n;
      fds[n++] = {im.outFd, POLLIN, 0};
    }
    if (im.errFd >= 0) {
      iErr = n;
      fds[n++] = {im.errFd, POLLIN, 0};
    }
    if (!im.pipeStdin && im.inFd >= 0 && !im.exited) {
      iIn = n;
      fds[n++] = {im.inFd, POLLOUT, 0};
    }
    if (im.pidfd >= 0 && !im.exited) {
      fds[n++] = {im.pidfd, POLLIN, 0};
    }
    if (im.cancel && im.cancel->fd() >= 0 && !killed && !im.exited) {
      iCancel = n;
      fds[n++] = {im.cancel->fd(), POLLIN, 0};
    }
    int waitMs = -1;
    auto now = Clock::now();
    auto limitBy = [&](Clock::time_point t) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
      int m = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(ms, 1 << 30)));
      if (waitMs < 0 || m < waitMs) waitMs = m;
    };
    if (deadline && !killed && !im.exited) limitBy(*deadline);
    if (drainUntil) limitBy(*drainUntil);
    if (im.pidfd < 0 && !im.exited) {
      if (waitMs < 0 || waitMs > 20) waitMs = 20;  // no pidfd: look for the exit by ticks
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), waitMs);
    if (r < 0 && errno != EINTR) {
      // Should not happen; fall back to a plain wait so that nothing leaks.
      im.signalGroup(SIGKILL);
      killed = true;
      closeFd(im.outFd);
      closeFd(im.errFd);
      im.exited = true;
      break;
    }
    now = Clock::now();
    if (r > 0) {
      if (iOut >= 0 && fds[iOut].revents)
        readInto(im.outFd, res.out, res.outTruncated, im.onStdout);
      if (iErr >= 0 && fds[iErr].revents)
        readInto(im.errFd, res.err, res.errTruncated, im.onStderr);
      if (iIn >= 0 && fds[iIn].revents) {
        if (fds[iIn].revents & (POLLERR | POLLHUP)) {
          closeFd(im.inFd);
        } else {
          ssize_t w = writeNoSigpipe(im.inFd, im.stdinBytes.data() + im.stdinOff,
                                     std::min<size_t>(im.stdinBytes.size() - im.stdinOff, 65536));
          if (w > 0) im.stdinOff += static_cast<size_t>(w);
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || im.stdinOff >= im.stdinBytes.size())
            closeFd(im.inFd);
        }
      }
      if (iCancel >= 0 && (fds[iCancel].revents & POLLIN)) {
        im.signalGroup(SIGKILL);
        killed = true;
        res.cancelled = true;
      }
    }
    if (!im.pipeStdin && im.inFd >= 0 && im.stdinOff >= im.stdinBytes.size()) closeFd(im.inFd);
    if (deadline && !killed && !im.exited && now >= *deadline) {
      im.signalGroup(SIGKILL);
      killed = true;
      res.timedOut = true;
    }
  }
  closeFd(im.outFd);
  closeFd(im.errFd);
  if (!im.pipeStdin) closeFd(im.inFd);

  int st = 0;
  bool haveStatus = false;
  {
    std::lock_guard<std::mutex> lk(im.mu);
    if (!im.reaped) {
      pid_t w;
      while ((w = ::waitpid(im.pid, &st, 0)) < 0 && errno == EINTR) {
      }
      // ECHILD means the program set SIGCHLD to SIG_IGN and the system reaped
      // the child: its status is lost.
      haveStatus = w == im.pid;
      im.reaped = true;
    }
  }
  closeFd(im.pidfd);
  {
    std::lock_guard<std::mutex> lk(im.inMu);
    closeFd(im.inFd);
  }
  if (!haveStatus) {
    res.exitCode = -1;
  } else if (WIFEXITED(st)) {
    res.exitCode = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    res.exitCode = -1;
    res.signal = WTERMSIG(st);
  }
  res.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - im.started);
  im.result = res;
  return res;
}

Result<ProcessResult> runProcess(const ProcessSpec& spec) {
  auto p = Process::start(spec);
  if (!p) return p.status();
  return p.value()->wait();
}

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
  plan.deathSignal = false;
  plan.newGroup = false;
  plan.newSession = true;

  pid_t mid = ::fork();
  if (mid == 0) {
    // Intermediate: forks the program and ends at once, so that init adopts
    // and reaps it.
    pid_t gc = ::fork();
    if (gc == 0) runChild(plan);
    int32_t v = static_cast<int32_t>(gc < 0 ? -errno : gc);
    ssize_t r = ::write(ep[1], &v, sizeof v);
    (void)r;
    ::_exit(0);
  }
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

std::string findExecutable(std::string_view name, std::string_view pathList) {
  if (name.empty()) return {};
  std::string n(name);
  if (n.find('/') != std::string::npos) return isExecFile(n) ? n : std::string();
  std::string list;
  if (!pathList.empty()) {
    list = std::string(pathList);
  } else {
    const char* own = std::getenv("PATH");
    list = own ? own : "/usr/local/bin:/usr/bin:/bin";
  }
  size_t i = 0;
  for (;;) {
    size_t j = list.find(':', i);
    std::string dir = list.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + n;
    if (isExecFile(cand)) return cand;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return {};
}

bool processAlive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie answers kill(0) but is no longer running.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;  // no /proc: trust kill()
  size_t k = line.rfind(')');
  if (k == std::string::npos || k + 2 >= line.size()) return true;
  char state = line[k + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

std::string processExecutable(int pid) {
  if (pid <= 0) return {};
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace zv::platform
