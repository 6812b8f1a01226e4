// The world of the assigned-list and clone-join tests: the team state in
// process (TeamEnv), the daemon's router with the team routes and a
// dashboard session, the team service stand-in (tests/account/stub.py) for
// the folder registration, and helpers that run real git through the
// daemon's runner and serve a bare repository over smart HTTP with Basic
// authentication (testing/git_http.py).
//
// Thread-safety: test-only; use from the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/account.h"
#include "base/httprecorder.h"
#include "base/servicerequest.h"
#include "base/testing/poll.h"
#include "entry/testing/accountstub.h"
#include "peerwire/testing/peers.h"
#include "team/service.h"
#include "teamrt/assigned.h"
#include "teamrt/clonejoin.h"
#include "teamrt/install.h"
#include "teamrt/testing/env.h"
#include "teamrt/testing/seams.h"
#include "vcs/gitrun.h"
#include "vcs/teamroutes.h"
#include "web/guards.h"
#include "web/router.h"

namespace zv::teamrt::testing {

struct JoinAnswer {
  int status = 0;
  nlohmann::json body;
  nlohmann::ordered_json ordered;
};

class JoinWorld {
 public:
  JoinWorld() {
    EXPECT_TRUE(vcs::installTeamRoutes().isOk());
    EXPECT_TRUE(installTeamRuntime(env.projects().services()).isOk());
    web::setDashboardPort("8766");
    web::TestResponse w;
    EXPECT_TRUE(web::setWebSession(w));
    std::string c = w.header("Set-Cookie");
    cookie_ = c.substr(0, c.find(';'));
    setAccountUserID("42");
    if (stub.running())
      team::setTeamServiceTarget(ServiceTarget{stub.url(), stub.publicKey(), "42"});
  }
  ~JoinWorld() {
    env.idle();
    setAssignedSources({});
    setCloneJoinSources({});
    web::clearRoute("routeTeams");
    web::setDashboardPort("");
  }
  JoinAnswer serve(const std::string& method, const std::string& target,
                   const std::string& body = "") {
    web::Request r = web::Request::make(method, target);
    r.setHeader("Host", "127.0.0.1:8766");
    r.remoteAddr = "127.0.0.1:40000";
    r.headers.emplace("Cookie", cookie_);
    if (!body.empty()) r.setBody(body);
    web::TestResponse w;
    web::serveHTTP(w, r);
    return {w.status(), nlohmann::json::parse(w.body, nullptr, false),
            nlohmann::ordered_json::parse(w.body, nullptr, false)};
  }
  JoinAnswer assigned(bool refresh = false) {
    return serve("GET", refresh ? "/api/teams/assigned?refresh=1" : "/api/teams/assigned");
  }
  JoinAnswer join(const nlohmann::json& body) {
    return serve("POST", "/api/teams/clone-join", body.dump());
  }
  std::string tmp(const std::string& rel) { return env.projects().tmp().sub(rel); }

  entry::accounttest::AccountStub stub;
  TeamEnv env;

 private:
  std::string cookie_;
};

// git <args> in dir through the daemon's runner, with a fixed identity.
inline vcs::GitOut gitIn(const std::string& dir, const std::vector<std::string>& args) {
  return vcs::gitRunIn(dir, std::chrono::seconds(60),
                       {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@x.io", "GIT_COMMITTER_NAME=t",
                        "GIT_COMMITTER_EMAIL=t@x.io", "GIT_CONFIG_NOSYSTEM=1"},
                       args);
}

// A bare repository at bare whose branch "main" holds README.md; false when
// git failed.
inline bool makeBareRepo(const std::string& work, const std::string& bare) {
  std::filesystem::create_directories(work);
  peerwire::testing::writeText(work + "/README.md", "hello\n");
  for (const std::vector<std::string>& a : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                            {"add", "README.md"},
                                            {"commit", "-q", "-m", "first"}}) {
    vcs::GitOut g = gitIn(work, a);
    if (!g.ok()) {
      ADD_FAILURE() << g.output;
      return false;
    }
  }
  vcs::GitOut g = gitIn(std::filesystem::path(bare).parent_path().string(),
                        {"clone", "-q", "--bare", work, bare});
  if (!g.ok()) ADD_FAILURE() << g.output;
  return g.ok();
}

// git_http.py serving the bare repositories under root with Basic auth.
class GitHTTP {
 public:
  bool start(const std::string& dir, const std::string& root, const std::string& password) {
    using namespace std::chrono_literals;
    dir_ = dir;
    std::filesystem::create_directories(dir_);
    if (!child_.start({"python3", std::string(ZV_SOURCE_DIR) + "/src/teamrt/testing/git_http.py",
                       dir_, root, password},
                      dir_ + "/server.out"))
      return false;
    return zv::testing::pollUntil(
        [&] {
          port_ = peerwire::testing::readAll(dir_ + "/port");
          return !port_.empty();
        },
        40s, 20ms);
  }
  std::string url(const std::string& repo) const {
    return "http://127.0.0.1:" + port_ + "/" + repo;
  }
  std::string auths() const { return peerwire::testing::readAll(dir_ + "/auth.txt"); }

 private:
  peerwire::testing::Child child_;
  std::string dir_, port_;
};

}  // namespace zv::teamrt::testing
