// The review routes on a running daemon, asked with curl with and without the
// dashboard session of the sign-in link: the plan door's codename rule, the
// session guard of every team review route, a held write approved and applied
// once, a plan approved so that the next write at level "plan" passes, and a
// held commit approved through real git with its audit row.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/files.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using daemontest::curlRequest;
using daemontest::Daemon;
using daemontest::Machine;
using nlohmann::json;

using zv::testing::slurp;

class ReviewE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::findExecutable("curl").empty() || platform::findExecutable("git").empty())
      ZV_SKIP_MISSING("curl and git") << "curl or git not installed";
    std::ofstream(m_.dir() + "/gitconfig") << "[init]\n\tdefaultBranch = main\n";
    m_.addEnv("GIT_CONFIG_GLOBAL", m_.dir() + "/gitconfig");
    m_.addEnv("GIT_CONFIG_NOSYSTEM", "1");
    root_ = m_.addProject();
    base_ = "http://127.0.0.1:" + m_.port();
  }
  json call(const std::string& method, const std::string& path, const json& body,
            const std::vector<std::string>& headers, int* status) {
    auto c = curlRequest(method, base_ + path, body.is_null() ? "" : body.dump(), headers);
    *status = c.status;
    return json::parse(c.body, nullptr, false);
  }
  std::string git(const std::vector<std::string>& args) {
    platform::ProcessSpec s;
    s.argv = {"git"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.workDir = root_;
    s.env = m_.env();
    s.mergeStderr = true;
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk() && r.value().ok()) << (r.isOk() ? r.value().out : r.message());
    return r.isOk() ? r.value().out : "";
  }
  Machine m_;
  std::string root_, base_;
};

TEST_F(ReviewE2E, PlansWritesCommitsAndTheSessionGuard) {
  // A held commit placed in the queue as its item would stand there.
  git({"init", "-q"});
  std::ofstream(root_ + "/src/new.txt") << "new\n";
  fs::create_directories(root_ + "/.zorvane");
  std::ofstream(root_ + "/.zorvane/reviews.json")
      << R"({"pending":[{"id":"rv_00000000c0de","kind":"commit","agent":"otter",)"
         R"("at":"2026-12-16T08:00:00Z","summary":"otter wants to commit",)"
         R"("message":"Add new.txt","paths":["src/new.txt"]},)"
         R"({"id":"rv_00000000bad0","kind":"commit","agent":"otter",)"
         R"("at":"2026-12-16T08:00:01Z","summary":"otter wants to commit",)"
         R"("message":"-x","paths":["src/new.txt"]}],"plans":{}})";
  Daemon d(m_);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  int st = 0;

  // Every team review route needs the dashboard session.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/teams/reviews?project=p1"},
                                                        {"POST", "/api/teams/reviews/approve"},
                                                        {"POST", "/api/teams/reviews/reject"}}) {
    call(method, path, json{{"project", "p1"}, {"id", "rv_00000000c0de"}}, {}, &st);
    EXPECT_EQ(st, 401) << method << " " << path;
  }
  const std::string cookie = daemontest::signInCookie(m_.stateDir(), base_);
  ASSERT_FALSE(cookie.empty());

  // The plan door: a codename is required.
  json noAgent =
      call("POST", "/api/project/p1/review-plan", json{{"plan", "change main.go"}}, {}, &st);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(noAgent.dump().find("agent_required") != std::string::npos, true) << noAgent.dump();
  json plan = call("POST", "/api/project/p1/review-plan",
                   json{{"plan", "change main.go"}, {"agent", "heron"}}, {}, &st);
  ASSERT_EQ(st, 200);
  const std::string msg = plan["message"];
  ASSERT_EQ(msg.rfind("\xE2\x8F\xB8 plan submitted for review (rv_", 0), 0u) << msg;
  const std::string planID = msg.substr(msg.find("(rv_") + 1, 15);

  json listed = call("GET", "/api/teams/reviews?project=p1", json(), {cookie}, &st);
  ASSERT_EQ(st, 200) << listed.dump();
  ASSERT_EQ(listed["pending"].size(), 3u);
  EXPECT_EQ(listed["pending"][2]["id"], planID);

  // The commit: made through git, its audit row carries the approval.
  json made = call("POST", "/api/teams/reviews/approve",
                   json{{"project", "p1"}, {"id", "rv_00000000c0de"}}, {cookie}, &st);
  EXPECT_EQ(st, 200) << made.dump();
  EXPECT_EQ(made["applied"], true);
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Add new.txt\n");
  const std::string audit = slurp(root_ + "/.zorvane/agent-audit.jsonl");
  EXPECT_NE(audit.find(R"("action":"commit")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("approval":"commit")"), std::string::npos) << audit;
  // A commit that fails: 409 and no event.
  json failed = call("POST", "/api/teams/reviews/approve",
                     json{{"project", "p1"}, {"id", "rv_00000000bad0"}}, {cookie}, &st);
  EXPECT_EQ(st, 409) << failed.dump();
  EXPECT_EQ(failed["error"], "commit_failed");
  json evs = call("GET", "/api/project/p1/events?kind=review&limit=50", json(), {cookie}, &st);
  const std::string evText = evs.dump();
  EXPECT_EQ(evText.find("rv_00000000bad0"), std::string::npos) << evText;
  EXPECT_NE(evText.find("rv_00000000c0de"), std::string::npos) << evText;

  // The plan, approved: heron may write at level "plan", another agent not.
  std::ofstream(root_ + "/.zorvane/settings.json") << R"({"review_required":"plan"})";
  json ok = call("POST", "/api/teams/reviews/approve", json{{"project", "p1"}, {"id", planID}},
                 {cookie}, &st);
  EXPECT_EQ(st, 200) << ok.dump();
  EXPECT_EQ(ok["applied"], false);
  json w1 = call("POST", "/api/project/p1/file-edit",
                 json{{"file", "src/plan.txt"}, {"content", "x"}, {"agent", "heron"}}, {}, &st);
  EXPECT_EQ(w1["ok"], true) << w1.dump();
  json w2 = call("POST", "/api/project/p1/file-edit",
                 json{{"file", "src/other.txt"}, {"content", "x"}, {"agent", "otter"}}, {}, &st);
  EXPECT_EQ(w2["ok"], false) << w2.dump();

  // A held write: applied once, then gone.
  std::ofstream(root_ + "/.zorvane/settings.json") << R"({"review_required":"write"})";
  json held =
      call("POST", "/api/project/p1/file-edit",
           json{{"file", "src/held.txt"}, {"content", "held\n"}, {"agent", "otter"}}, {}, &st);
  EXPECT_EQ(held["ok"], false) << held.dump();
  json queue = call("GET", "/api/teams/reviews?project=p1", json(), {cookie}, &st);
  ASSERT_EQ(queue["pending"].size(), 1u) << queue.dump();
  EXPECT_EQ(queue["pending"][0]["diff"]["after"], "held\n");
  const std::string heldID = queue["pending"][0]["id"];
  json team = call("GET", "/api/teams/reviews?project=p1&scope=team", json(), {cookie}, &st);
  EXPECT_EQ(team["scope"], "team");
  ASSERT_EQ(team["pending"].size(), 1u) << team.dump();
  EXPECT_EQ(team["pending"][0]["id"], heldID);
  json applied = call("POST", "/api/teams/reviews/approve", json{{"project", "p1"}, {"id", heldID}},
                      {cookie}, &st);
  EXPECT_EQ(st, 200) << applied.dump();
  EXPECT_EQ(slurp(root_ + "/src/held.txt"), "held\n");
  call("POST", "/api/teams/reviews/approve", json{{"project", "p1"}, {"id", heldID}}, {cookie},
       &st);
  EXPECT_EQ(st, 404);
  json after = call("GET", "/api/teams/reviews?project=p1&scope=team", json(), {cookie}, &st);
  EXPECT_TRUE(after["pending"].empty()) << after.dump();
}

}  // namespace
}  // namespace zv::entry
