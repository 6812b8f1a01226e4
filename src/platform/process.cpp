#include "platform/process.h"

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

namespace zv::platform {

using namespace procimpl;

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

}  // namespace zv::platform
