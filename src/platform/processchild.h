// The child-process layer's own pieces, shared by its files (process.cpp:
// Process and CancelToken; processdetach.cpp: spawnDetached; processquery.cpp:
// lookups by name and id; processchild.cpp: the plan of a child, the fork and
// the spawner thread). Not for use outside src/platform/process*.
//
// Thread-safety: as described in platform/process.h.
#pragma once

#include "platform/process.h"
#include "platform/tasks.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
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

#include "platform/errtext.h"

namespace zv::platform::procimpl {

using Clock = std::chrono::steady_clock;

// After the child has exited, its pipes are drained until end-of-file for at
// most this long: a process outside the group (one that called setsid) may
// still hold them open.
constexpr std::chrono::milliseconds kDrainGrace{1000};

using platform::errnoText;
void closeFd(int& fd);
int raiseFd(int fd);
bool makePipe(int fds[2]);
int openNull(int flags);
int pidfdOpen(pid_t pid);
ssize_t writeNoSigpipe(int fd, const char* data, size_t n);
std::string envLookup(const std::vector<std::string>& envp, std::string_view key);
std::vector<std::string> buildEnv(const ProcessSpec& spec);
bool isExecFile(const std::string& p);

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
  bool setIds = false;  // change to uid/gid/groups first
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  size_t nGroups = 0;
};

[[noreturn]] void childFail(int errFd, int stage, int err);
void closeFrom(int lo, int hi, int maxFd);
[[noreturn]] void runChild(const ChildPlan& p);
int maxFdGuess();

// A process-wide thread that does every fork of a child with a death
// signal: PR_SET_PDEATHSIG fires when the forking *thread* ends, and this
// thread lives as long as its task group (the program's, or the daemon's
// until its stop). A process forked from the program
// (by anyone) gets a fresh spawner state, its thread started on first use.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = [] {
      auto* p = new Spawner();  // never destroyed: fork handlers cannot be removed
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
      TaskGroup* group = &currentTasks();
      if (st->running && st->home != group && !group->stopRequested()) {
        // Another group is current now (a daemon started its run): the
        // thread of the old one ends and a new one starts in this group.
        st->gen++;
        st->running = false;
        st->cv.notify_all();
      }
      if (!st->running) {
        // A service task of the current group: the group's stop ends it
        // (pending forks are done first); a later fork starts it again.
        const uint64_t gen = st->gen;
        st->running = group
                          ->start(
                              "spawner", [st, gen](std::stop_token tok) { loop(st, tok, gen); },
                              TaskKind::Service)
                          .isOk();
        if (st->running) st->home = group;
        if (!st->running) {
          // The group is stopping: fork here; the death signal then follows
          // this thread instead of the spawner's.
          lk.unlock();
          pid_t pid = ::fork();
          if (pid == 0) runChild(plan);
          *err = pid < 0 ? errno : 0;
          return pid;
        }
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
    std::condition_variable_any cv;
    std::condition_variable done;
    std::deque<Job*> queue;
    bool running = false;
    uint64_t gen = 0;           // the thread of this generation serves the queue
    TaskGroup* home = nullptr;  // the group of that thread (compared, never used)
  };
  static void loop(State* st, std::stop_token tok, uint64_t gen) {
    // Signals belong to the program's other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lk(st->mu);
    for (;;) {
      st->cv.wait(lk, tok, [&] { return !st->queue.empty() || st->gen != gen; });
      if (st->gen != gen) return;  // replaced by the thread of another group
      if (st->queue.empty()) {     // the group's stop
        st->running = false;
        return;
      }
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
  // Process-wide, as the fork handlers are the process's.
  // No fork happens while the queue is being changed; the child of a fork
  // has no spawner thread, so it starts over with a new state (the old one,
  // possibly locked by a thread that does not exist there, is abandoned).
  static void beforeFork() { get().state_->mu.lock(); }
  static void afterForkParent() { get().state_->mu.unlock(); }
  static void afterForkChild() { get().state_ = new State(); }

  State* state_ = new State();
};

bool readChildError(int fd, ChildError* ce);
std::string childErrorText(const ChildError& ce, const ProcessSpec& spec);

struct Prepared {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
};

Result<Prepared> prepare(const ProcessSpec& spec);
void fillPlan(ChildPlan& plan, Prepared& pr, const ProcessSpec& spec);

}  // namespace zv::platform::procimpl
