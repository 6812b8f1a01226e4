// The team log tests' surroundings: a state folder and services object of
// their own (projects::testing::ProjectsEnv), the in-memory team state with
// one team "T" whose project "P" has two folders on this machine (A and B,
// as two members' folders would be), the team event log installed, a team
// key v1 held, and a test transport that keeps an in-memory log per team
// project: it numbers the events it takes and records the sender's
// sealAuthor as "author_user_id", as the real log does.
//
// Thread-safety: test-only; the transport's log is guarded by its own lock
// (the flush may publish from a task); build and use on the test's main
// thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/hash.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "projects/testing/teamstate.h"
#include "team/install.h"
#include "team/lookup.h"
#include "team/runtime.h"

namespace zv::team::testing {

inline const std::string kTeam = "T";
inline const std::string kProject = "P";

class LogEnv {
 public:
  LogEnv() {
    a_ = env_.makeRoot("a");
    b_ = env_.makeRoot("b");
    team_.install();
    EXPECT_TRUE(installTeamLog().isOk());
    projects::TeamInfo t;
    t.teamID = kTeam;
    t.name = "Team";
    t.role = "member";
    t.keyVersion = 1;
    t.members = {{"42", "me@x.test", "member", "active", ""},
                 {"43", "boss@x.test", "admin", "active", ""}};
    team_.addKnown(t);
    team_.setFolder(kTeam, kProject, a_);
    key_ = std::string(32, '\x07');
    installTransport(true);
    EXPECT_TRUE(storeTeamKeyPolicy(kTeam, 1, key_, "test", false).isOk());
  }

  // The transport with (publishing) or without a publish operation.
  void installTransport(bool publishing) {
    TeamTransport t;
    t.keyStoreUser = [] { return std::string("42"); };
    t.sealAuthor = [this](const std::string&) {
      std::lock_guard lk(mu_);
      return sealer_;
    };
    t.online = [this] { return online_.load(); };
    t.onlineFor = [this](const std::string&) { return online_.load(); };
    if (publishing) {
      t.publish = [this](const std::string& team, const std::string& project, const std::string& id,
                         int v, const std::string& blob) -> Status {
        std::lock_guard lk(mu_);
        ++attempts_;
        if (answer_) {
          Status st = answer_();
          if (!st.isOk()) return st;
        }
        TeamEventIn in;
        in.seq = static_cast<int64_t>(log_[team + "/" + project].size()) + 1;
        in.eventID = id;
        in.authorUserID = sealer_;
        in.keyVersion = v;
        in.blobB64 = base64Encode(blob);
        log_[team + "/" + project].push_back(in);
        return Status::ok();
      };
    }
    t.catchUp = [this](const std::string& team, const std::string& project, int64_t after) {
      std::lock_guard lk(mu_);
      catchUps_.push_back(team + "/" + project + "@" + std::to_string(after));
      return Status::ok();
    };
    setTeamTransport(std::move(t));
  }

  projects::testing::ProjectsEnv& env() { return env_; }
  projects::testing::FakeTeamState& team() { return team_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& key() const { return key_; }
  projects::SessionsDBPtr store(const std::string& folder) {
    auto r = projects::sdbRegistryGet(folder);
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? *r : nullptr;
  }
  std::vector<TeamEventIn> log() {
    std::lock_guard lk(mu_);
    return log_[kTeam + "/" + kProject];
  }
  int attempts() {
    std::lock_guard lk(mu_);
    return attempts_;
  }
  std::vector<std::string> catchUps() {
    std::lock_guard lk(mu_);
    return catchUps_;
  }
  void setAnswer(std::function<Status()> f) {
    std::lock_guard lk(mu_);
    answer_ = std::move(f);
  }
  void setSealer(std::string s) {
    std::lock_guard lk(mu_);
    sealer_ = std::move(s);
  }
  void setOnline(bool on) { online_ = on; }

 private:
  projects::testing::ProjectsEnv env_;
  projects::testing::FakeTeamState team_;
  std::string a_, b_, key_;
  std::mutex mu_;
  std::map<std::string, std::vector<TeamEventIn>> log_;  // guarded by mu_
  std::vector<std::string> catchUps_;                    // guarded by mu_
  std::function<Status()> answer_;                       // guarded by mu_
  std::string sealer_ = "42";                            // guarded by mu_
  int attempts_ = 0;                                     // guarded by mu_
  std::atomic<bool> online_{true};
};

}  // namespace zv::team::testing
