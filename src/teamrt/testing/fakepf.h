// An in-process lock service shared by several "machines" of one test: one
// table of locks keyed by team and path, each held by an account id until
// released, and one platform team transport per machine
// (team::PfActiveTeam, its lock operation only) that acts as that machine's
// account. A machine installed with use() becomes the process's transport.
// down(true) makes every call fail as a link without a connection does.
//
// Thread-safety: every member is safe from any thread (one mutex).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "team/pfactive.h"

namespace zv::teamrt::testing {

class FakeLockTable {
 public:
  static constexpr const char* kExpiry = "2025-03-01T10:15:00+02:00";

  team::PfActiveTeam machine(long long account) {
    team::PfActiveTeam t;
    t.lock = [this, account](const std::string& teamID, const std::string& path,
                             const std::string& op) -> Result<team::PfLockAnswer> {
      std::lock_guard lk(mu_);
      calls_.push_back(op + " " + teamID + " " + path + " by " + std::to_string(account));
      if (down_) return Status::error("realtime link is down");
      auto key = std::make_pair(teamID, path);
      auto it = held_.find(key);
      team::PfLockAnswer a;
      a.expiresAt = kExpiry;
      if (op == "release") {
        if (it != held_.end() && it->second == account) held_.erase(it);
        a.expiresAt.clear();
        return a;
      }
      if (it == held_.end() || it->second == account) {
        held_[key] = account;
        a.held = true;
        return a;
      }
      a.holderAccount = it->second;
      return a;
    };
    return t;
  }
  void use(long long account) { team::setPfActiveTeam(machine(account)); }
  void down(bool on) {
    std::lock_guard lk(mu_);
    down_ = on;
  }
  // The holder of the team's path, 0 when free.
  long long holder(const std::string& teamID, const std::string& path) {
    std::lock_guard lk(mu_);
    auto it = held_.find({teamID, path});
    return it == held_.end() ? 0 : it->second;
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, long long> held_;
  std::vector<std::string> calls_;
  bool down_ = false;
};

}  // namespace zv::teamrt::testing
