// The team tests' surroundings: a state folder of their own (a fresh machine
// state, so the machine keys are derived again), a services object of their
// own with an in-memory team state and a key store user, and the Python
// oracle (teamoracle.py, python3-cryptography and python3-crcmod) that checks
// the byte formats from the outside.
//
// Thread-safety: test-only; build and use on the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/hash.h"
#include "base/machineid.h"
#include "base/statedir.h"
#include "base/testing/state_env.h"
#include "platform/process.h"
#include "projects/testing/ownservices.h"
#include "projects/testing/teamstate.h"
#include "team/runtime.h"

namespace zv::team::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

// One request to the oracle; the answer's JSON (a test failure when it ran badly).
inline nlohmann::json oracle(const nlohmann::json& req) {
  platform::ProcessSpec s;
  s.argv = {kPython, std::string(ZV_SOURCE_DIR) + "/src/team/testing/teamoracle.py"};
  s.stdinBytes = req.dump();
  s.timeout = std::chrono::seconds(60);
  auto r = platform::runProcess(s);
  EXPECT_TRUE(r.isOk()) << r.message();
  if (!r.isOk()) return nlohmann::json::object();
  EXPECT_EQ(r->exitCode, 0) << r->err;
  nlohmann::json j = nlohmann::json::parse(r->out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r->out << r->err;
  return j.is_discarded() ? nlohmann::json::object() : j;
}

// The oracle's view of a machine-sealed file of this test's state folder.
inline nlohmann::json oracleFile(const std::string& op, const std::string& path) {
  return oracle({{"op", op},
                 {"path", path},
                 {"kek_path", stateDir() + "/" + kekSecretFileName()},
                 {"fingerprint_text", fingerprintText()}});
}

class TeamEnv {
 public:
  explicit TeamEnv(std::string user = "42") : user_(std::move(user)) {
    team_.install();
    TeamTransport t;
    t.keyStoreUser = [this] { return user_; };
    t.sealAuthor = [this](const std::string&) { return author_; };
    setTeamTransport(std::move(t));
  }
  projects::testing::FakeTeamState& team() { return team_; }
  void setUser(std::string u) { user_ = std::move(u); }
  void setAuthor(std::string a) { author_ = std::move(a); }
  std::string storePath() const { return stateFile("zorvane.keys-u" + user_); }

 private:
  zv::testing::StateEnv state_;
  projects::testing::OwnServices services_;
  projects::testing::FakeTeamState team_;
  std::string user_;
  std::string author_ = "42";
};

}  // namespace zv::team::testing
