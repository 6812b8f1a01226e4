// An in-process team lock service for the claims tests: one team project
// ("team-1" / "tp-1") mapped to one root, with team locking active, a table
// of held locks (key -> holder), the snapshot of that table and counts of the
// calls. Installs itself into the team services (teamProjectForRoot,
// teamLockingActive, teamTryLock, teamReleaseMyLock) and the claims' team
// services (lockSnapshot, accountUserID) and restores the least forms when
// destroyed.
//
// Thread-safety: every member may be called from any thread (releases come
// from background tasks); one mutex guards the table.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "writes/claimteam.h"

namespace zv::writes::testing {

class FakeLockService {
 public:
  // The person of this machine as the service knows them.
  static constexpr const char* kMyUserID = "42";
  static constexpr const char* kMyEmail = "me@example.com";

  explicit FakeLockService(std::string root);
  ~FakeLockService();
  FakeLockService(const FakeLockService&) = delete;
  FakeLockService& operator=(const FakeLockService&) = delete;

  // A lock held by someone (times as RFC 3339 texts).
  void hold(const std::string& key, const std::string& userID, const std::string& email,
            const std::string& since = "2026-12-16T09:00:00Z",
            const std::string& expires = "2026-12-16T11:00:00Z");
  bool held(const std::string& key) const;
  std::vector<std::string> keys() const;
  // Keys released by this person, in order.
  std::vector<std::string> released() const;

  void setActive(bool on) { active_ = on; }
  void setSnapshotFails(bool on) { snapshotFails_ = on; }
  // Acquires of these keys answer with an error.
  void failAcquire(const std::string& key);
  int snapshotCalls() const { return snapshotCalls_; }

 private:
  struct Lock {
    std::string userID, email, since, expires;
  };
  std::string root_;
  mutable std::mutex mu_;
  std::map<std::string, Lock> locks_;
  std::vector<std::string> released_;
  std::set<std::string> failing_;
  std::atomic<bool> active_{true};
  std::atomic<bool> snapshotFails_{false};
  std::atomic<int> snapshotCalls_{0};
};

}  // namespace zv::writes::testing
