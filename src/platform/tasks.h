// Task groups: every background thread of the program is a task of a group,
// started with a stop signal, so that its owner can stop it and join it.
//
// A task is a function of a std::stop_token, run on a thread of its own named
// after the task (cut to 15 bytes). requestStop() stops the token of every
// task of the group, running or not yet started, and the group refuses new
// tasks from then on. join(deadline) waits for every task to end and joins
// its thread; a task still running at the deadline is abandoned: its thread is
// detached, its name is returned, and it ends on its own. A task therefore
// owns what it uses (captures by value or shared_ptr): the group's own
// bookkeeping is shared with its threads and outlives the group object.
//
// Tasks that never look at the token (the plain goSafe form) can read it on
// their own thread with thisTaskStopToken(); a task that blocks in a system
// call wakes itself with a std::stop_callback (eventfd, signal, condition).
//
// Two kinds: Work tasks (one job each: an indexing run, a flush) and Service
// tasks (long-lived workers that idle until work comes: the process
// spawner, the parse workers, the signal taker). Both are stopped and joined
// alike; running() and waitIdle() count Work tasks only, so a test can wait
// for the work it started while the service workers stay up.
//
// The current group: the daemon owns one group for its whole run and
// installs it (TaskGroup::Install); currentTasks() answers it from every
// thread while it is installed. Outside a daemon (commands, tests) it answers
// the process's own group, which is never stopped: its tasks end on their
// own, as before there were groups.
//
// Thread-safety: every member may be called from any thread, a task's own
// thread included (a task never joins itself: join() skips the caller).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"

namespace zv::platform {

enum class TaskKind { Work, Service };

class TaskGroup {
 public:
  using TaskFn = std::function<void(std::stop_token)>;

  explicit TaskGroup(std::string name);
  // Stops the group and joins its tasks for at most kDestroyDeadline; tasks
  // still running then are abandoned.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  static constexpr std::chrono::milliseconds kDestroyDeadline{5000};

  // Starts fn as a task. Errors: "task <name>: the group is stopping" after
  // requestStop(); the system's text when no thread can be started.
  Status start(std::string name, TaskFn fn, TaskKind kind = TaskKind::Work);

  void requestStop();
  bool stopRequested() const;
  std::stop_token stopToken() const;

  // Waits up to `deadline` for every task (both kinds) to end and joins the
  // threads of those that ended. Returns the names of the tasks abandoned at
  // the deadline (empty: everything joined).
  std::vector<std::string> join(std::chrono::milliseconds deadline);
  // The same with the deadline kept by the caller (a test's manual clock):
  // `left()` answers how long join may block in real time before it asks
  // again, zero once the deadline has passed. join asks it before each block,
  // without holding the group's lock, and looks again whenever a task ends.
  using DeadlineFn = std::function<std::chrono::milliseconds()>;
  std::vector<std::string> joinWithin(const DeadlineFn& left);

  // Waits up to `deadline`, without stopping anything, until no Work task
  // runs. True when none runs.
  bool waitIdle(std::chrono::milliseconds deadline) const;

  // Work tasks running now.
  int running() const;
  // Names of every task running now (both kinds), in start order.
  std::vector<std::string> runningNames() const;
  const std::string& name() const { return name_; }

  // Makes a group the current one for as long as the object lives (the
  // daemon's run). Installs nest: the previous group comes back at the end.
  class Install {
   public:
    explicit Install(TaskGroup& g);
    ~Install();
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

   private:
    TaskGroup* prev_;
  };

  struct State;

 private:
  std::string name_;
  std::shared_ptr<State> st_;
};

// The installed group, else the process's own group.
TaskGroup& currentTasks();

// The stop token of the task running on this thread; outside a task a token
// that is never stopped.
std::stop_token thisTaskStopToken();

// Waits for d or until tok is stopped, whichever comes first. True when
// stopped (a task's pause that a stop must cut short).
bool waitForStop(const std::stop_token& tok, std::chrono::milliseconds d);

}  // namespace zv::platform
