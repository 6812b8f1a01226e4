// The daemon's services object: what a running daemon shares between its
// areas instead of process-wide setters and leaked singletons.
//
// One `Services` is built by the daemon's start (src/entry/) and installed for
// the whole run; the project layer and every area above it (index, web, mcp,
// ...) reach it through services(). It holds:
// - the request handler's project accessors (stores and SessionsDB by project
//   word, the default root "local"), which the REST routes, the MCP
//   transports and the project management share;
// - the waits and delays of the project layer (database lock wait, the late
//   release of an abandoned folder, the pause between deletion tries);
// - the clock the project layer's timers read;
// - the state each part of the project layer keeps for the run (data-folder
//   cache, moved roots, moved-away ids, the team hooks), made on first use;
// - the run's loops (startLoop): background loops that belong to this run and
//   use its states (the audit uploader, the claims sweeper, the outbox
//   flusher). Each is a task of the current group, so the daemon's stop
//   signals and joins it; it is also stopped when the object goes, whose end
//   waits for it before the states are destroyed.
//
// A test builds its own object with fakes (short waits, a ManualClock, its own
// handles) and installs it for its duration with Services::Install; outside a
// daemon and a test, services() answers the process's own object, built with
// the defaults below. Installs nest: the previous object comes back at the
// end of an Install.
//
// Thread-safety: install before the tasks that use the object start, and end
// the install after they are joined (the daemon's task group is joined before
// its start returns; a test installs on its main thread). The plain fields are
// set before installing and only read while installed; ProjectHandles and the
// states lock themselves (state() takes one short lock to find its object); the waits and the
// savings cap are atomic, so a test may change them on its own object while tasks read them.
// startLoop and runningLoops may be called from any thread; the destructor runs
// on the owner's thread, never on a loop's. services() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <typeindex>

#include "base/clock.h"
#include "projects/dbs.h"
#include "projects/registry.h"
#include "projects/savingsbound.h"

namespace zv::projects {

class Services {
 public:
  using Wait = std::atomic<std::chrono::milliseconds>;
  // Lock wait of sessions.db, knowledge.db, writes.db and the split.
  Wait projectDBTimeout{kProjectDBTimeout};
  // How long after a project left a folder its databases are released.
  Wait lateReleaseDelay{std::chrono::seconds(45)};
  // The pause after one failed try of deleting a project's index data.
  Wait deleteRetryWait{std::chrono::milliseconds(100)};
  // How long an MCP /messages POST waits for room in its session's queue.
  Wait messagesWait{std::chrono::seconds(10)};
  // The record cap of the savings log (savingsbound.h).
  std::atomic<uint64_t> savingsMaxRecords{kSavingsMaxRecords};
  // The clock of the project layer's timers and the index's status cache (the
  // system clock when null).
  // Shared, so a task that took it keeps it alive.
  ClockPtr clock;

  Services() = default;
  // Stops the run's loops and waits for them (at most kLoopsDeadline; one
  // still running then is left to end on its own), then destroys the states.
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The request handler's project accessors: this object's own, unless
  // useHandles gave others.
  ProjectHandles& handles() { return handles_ ? *handles_ : ownHandles_; }
  // Uses h (not owned; must outlive this object) as the accessors; null goes
  // back to the own ones.
  void useHandles(ProjectHandles* h) { handles_ = h; }

  // The state an area of the project layer keeps for the run (its tables
  // and caches: data folders, moved roots, the team hooks ...), made on first
  // use and destroyed with this object, so a test's own object starts empty.
  // T is the area's own type (defined in its .cpp); one object per type.
  template <class T>
  T& state() {
    std::lock_guard lk(statesMu_);
    std::shared_ptr<void>& slot = states_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  // Starts fn as a loop of this run: a task of the current group
  // (base/gosafe.h) whose token stops at the group's stop and at this object's
  // end. fn may use this object's states until it returns. A loop the group
  // refuses (it is stopping) never runs.
  void startLoop(std::string name, std::function<void(std::stop_token)> fn);
  // Loops of this run still running.
  int runningLoops() const;
  static constexpr std::chrono::milliseconds kLoopsDeadline{5000};
  struct Loops;  // the count and stop of the run's loops (services.cpp)

  const Clock& timerClock() const { return clock ? *clock : systemClock(); }
  // The clock as a shared pointer (one that owns nothing for the system clock).
  ClockPtr timerClockPtr() const { return clock ? clock : ClockPtr(ClockPtr(), &systemClock()); }

  // Makes s the answer of services() until the end of the scope.
  class Install {
   public:
    explicit Install(Services& s);
    ~Install();
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

   private:
    Services* prev_;
  };

 private:
  std::mutex statesMu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;  // guarded by statesMu_
  ProjectHandles ownHandles_;
  ProjectHandles* handles_ = nullptr;
  std::shared_ptr<Loops> loops_;  // made by the first startLoop; shared with the loops
  mutable std::mutex loopsMu_;    // guards loops_ itself
};

// The installed services, else the process's own.
Services& services();

}  // namespace zv::projects
