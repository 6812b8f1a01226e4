/*
 * Builds an in-memory lock table and installs lambdas over it as the team services and the claims'
 * team services. Acquires, releases and snapshots made by the code under test reach that table,
 * while a test seeds it with hold and failAcquire and reads it back with held, keys and released.
 * The lambdas capture this, so the object must outlive their use and the destructor swaps them
 * out.
 */
#include "writes/testing/fakelocks.h"

#include <utility>

#include "platform/paths.h"
#include "projects/teamstub.h"

namespace zv::writes::testing {

FakeLockService::FakeLockService(std::string root) : root_(std::move(root)) {
  projects::TeamServices t;
  t.teamProjectForRoot = [this](const std::string& r) -> std::optional<projects::TeamProjectRef> {
    // Both sides go through pathKey, so roots are compared by key and not by spelling.
    if (platform::pathKey(r) != platform::pathKey(root_)) return std::nullopt;
    return projects::TeamProjectRef{"team-1", "tp-1"};
  };
  t.teamLockingActive = [this](const std::string& r) {
    return active_.load() && platform::pathKey(r) == platform::pathKey(root_);
  };
  // An injected failure wins over the table, then another user's lock refuses and reports its
  // holder and expiry. A free key or one already held by kMyUserID is taken, with fixed times.
  t.teamTryLock = [this](const std::string&, const std::string& key) {
    projects::TeamLockTry out;
    std::lock_guard<std::mutex> lk(mu_);
    if (failing_.count(key)) {
      out.error = "lock service: connection reset";
      return out;
    }
    auto it = locks_.find(key);
    if (it != locks_.end() && it->second.userID != kMyUserID) {
      out.holder = it->second.email;
      out.expiry = it->second.expires;
      return out;
    }
    locks_[key] = Lock{kMyUserID, kMyEmail, "2026-12-16T10:00:00Z", "2026-12-16T12:00:00Z"};
    out.held = true;
    out.holder = kMyEmail;
    return out;
  };
  // Another user's lock stays in place, yet the key is still recorded and the answer is ok, so
  // released() lists each call, repeats included.
  t.teamReleaseMyLock = [this](const std::string&, const std::string& key) -> Status {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = locks_.find(key);
    if (it != locks_.end() && it->second.userID == kMyUserID) locks_.erase(it);
    released_.push_back(key);
    return Status::ok();
  };
  projects::setTeamServices(std::move(t));

  ClaimTeamServices c;
  c.lockSnapshot = [this](const std::string& team,
                          const std::string& project) -> Result<std::vector<RtLockSnapshotRow>> {
    // Counted before the failure check, so failed snapshots show in snapshotCalls() too.
    ++snapshotCalls_;
    if (snapshotFails_) return Status::ioError("lock snapshot: team link down");
    if (team != "team-1" || project != "tp-1") return std::vector<RtLockSnapshotRow>{};
    std::vector<RtLockSnapshotRow> rows;
    std::lock_guard<std::mutex> lk(mu_);
    // The map iterates in key order, so rows come out sorted by key.
    for (const auto& [key, l] : locks_)
      rows.push_back(RtLockSnapshotRow{key, l.userID, l.email, l.since, l.expires});
    return rows;
  };
  c.accountUserID = [] { return std::string(kMyUserID); };
  setClaimTeamServices(std::move(c));
}

FakeLockService::~FakeLockService() {
  projects::setTeamServices({});
  setClaimTeamServices({});
}

// Overwrites an existing entry without a conflict check, so a test can hand a key from one user to
// another.
void FakeLockService::hold(const std::string& key, const std::string& userID,
                           const std::string& email, const std::string& since,
                           const std::string& expires) {
  std::lock_guard<std::mutex> lk(mu_);
  locks_[key] = Lock{userID, email, since, expires};
}

bool FakeLockService::held(const std::string& key) const {
  std::lock_guard<std::mutex> lk(mu_);
  return locks_.count(key) > 0;
}

std::vector<std::string> FakeLockService::keys() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, l] : locks_)
    out.push_back(k);
  return out;
}

std::vector<std::string> FakeLockService::released() const {
  std::lock_guard<std::mutex> lk(mu_);
  return released_;
}

void FakeLockService::failAcquire(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  failing_.insert(key);
}

}  // namespace zv::writes::testing
