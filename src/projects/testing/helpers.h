// Test helpers of the project layer: a test environment whose state folder,
// home and XDG folders are temporary (and whose run state starts
// empty), bucket listings through the real lmdb-utils, a lock held on a file
// by another process, and a manual timer for the savings flush.
//
// Thread-safety: test-only; construct and destroy on the test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/testing/state_env.h"
#include "projects/dbs.h"
#include "projects/services.h"
#include "projects/testing/ownservices.h"

namespace zv::projects::testing {

// StateEnv plus the instance lock flag set as asked, and a services object of
// the test's own (installed while the environment lives, so the data-folder,
// split and registry state start empty) with a short project database lock
// wait.
class ProjectsEnv {
 public:
  explicit ProjectsEnv(bool holdsInstanceLock = true);
  ~ProjectsEnv();
  const zv::testing::TempDir& tmp() const { return env_.tmp(); }
  // A new project folder under the temporary folder.
  std::string makeRoot(const std::string& name) const;
  // The test's services (waits, clock, handles); change them before the code
  // under test runs.
  Services& services() { return services_; }

 private:
  Services services_;
  Services::Install installed_{services_};
  zv::testing::StateEnv env_;
};

// A later run in the same test (as after a restart): a fresh services object,
// installed while it lives, with the environment's project database lock
// wait. Destroy it before the environment.
inline std::unique_ptr<OwnServices> laterRun(ProjectsEnv& env) {
  auto run = std::make_unique<OwnServices>();
  run->services.projectDBTimeout = env.services().projectDBTimeout.load();
  return run;
}

// Top-level bucket names of a database file as `mdb_stat -a` lists them.
std::set<std::string> mdbBuckets(const std::string& dbFile);
// The keys of one bucket as `mdb_dump -p -s` prints them.
std::vector<std::string> mdbKeys(const std::string& dbFile, const std::string& bucket);

// Holds an exclusive flock on a file from a child process until destroyed.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& path);
  ~ForeignLock();
  bool held() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // write end of the pipe the child waits on
};

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& part) const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Timers that fire only when the test says so.
class ManualTimers {
 public:
  ManualTimers();   // installs itself as the savings timer factory
  ~ManualTimers();  // restores the real timers
  // Timers started and not stopped.
  size_t pending() const;
  // The delay asked for by the last timer started.
  std::chrono::milliseconds lastDelay() const;
  // Fires every pending timer once.
  void fireAll();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace zv::projects::testing
