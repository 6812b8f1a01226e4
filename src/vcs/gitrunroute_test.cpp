/*
 * Drives apiGitRun directly, without the router, against a temporary project and a real git. One
 * test walks a table of refused and odd bodies; the other plays a sequence of page actions in
 * which each step builds on the repository state left by the earlier ones. Results are checked
 * both in the JSON answer and by asking git itself.
 */
#include "vcs/gitrunroute.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/testing/state_env.h"
#include "projects/services.h"
#include "vcs/testing/dashsession.h"
#include "vcs/testing/gitenv.h"
#include "web/guards.h"

namespace zv::vcs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::git;
using testing::writeFile;

// Each test gets a fresh project "p1" in a temporary folder that is not yet a repository, plus a
// dashboard session whose cookie post() sends.
class GitRunRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.sub("proj");
    fs::create_directories(root_);
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Proj", root_, false}};
    });
    cookie_ = testing::startDashboardSession();
    ASSERT_FALSE(cookie_.empty());
  }
  void TearDown() override { testing::endDashboardSession(); }

  web::TestResponse post(const std::string& body, bool session = true,
                         const std::string& project = "p1") {
    web::Request r = web::Request::make("POST", "/api/project/" + project + "/git-run");
    r.remoteAddr = "127.0.0.1:5000";
    if (session) r.headers.emplace("Cookie", cookie_);
    r.setBody(body);
    web::TestResponse w;
    apiGitRun(w, r, web::ProjectRouteArgs{project, "git-run", ""});
    return w;
  }
  json run(const std::vector<std::string>& args) {
    web::TestResponse w = post(json{{"args", args}}.dump());
    EXPECT_EQ(w.status(), 200) << w.body;
    // With exceptions turned off, a malformed answer becomes a discarded value, so the test fails
    // on its expectations and does not throw.
    return json::parse(w.body, nullptr, false);
  }

  // The sessions (and routes) of each test live in its own services object.
  projects::Services services_;
  // Must stay below services_: members are built in order and destroyed in reverse, so the
  // services object exists before it is installed and outlives the installation.
  projects::Services::Install installed_{services_};
  zv::testing::TempDir t_;
  std::string root_, cookie_;
};

// The oversized body is 67108865 spaces, which would also be bad JSON; the 413 shows that the size
// is judged before the text is parsed. The last two rows answer 200 because the request was well
// formed and only the command failed.
TEST_F(GitRunRoute, GuardsAndBodies) {
  struct Case {
    std::string body;
    bool session;
    std::string project;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"args":["status"]})", false, "p1", 401, R"({"error":"unauthorized"})"},
      {R"({"args":["status"]})", true, "nope", 404, R"({"error":"project not found"})"},
      {R"({"args":["sta)", true, "p1", 400, R"({"error":"bad json"})"},
      {R"({"args":"status"})", true, "p1", 400, R"({"error":"bad json"})"},
      {R"({"args":["status",1]})", true, "p1", 400, R"({"error":"bad json"})"},
      {R"(["status"])", true, "p1", 400, R"({"error":"bad json"})"},
      {"", true, "p1", 400, R"({"error":"bad json"})"},
      {std::string(kGitRunBodyLimit + 1, ' '), true, "p1", 413,
       R"({"error":"request body too large"})"},
      {"{}", true, "p1", 200, R"({"output":"","error":"no command provided"})"},
      {R"({"args":["status"]})", true, "p1", 200,
       R"({"output":"","error":"not a git repository"})"},
  };
  for (const Case& c : cases) {
    web::TestResponse w = post(c.body, c.session, c.project);
    // The body is cut to 40 characters so that a failure of the oversized row does not print 64
    // MiB.
    EXPECT_EQ(w.status(), c.status) << c.body.substr(0, 40);
    EXPECT_EQ(json::parse(w.body, nullptr, false), json::parse(c.answer)) << w.body;
  }
  // A body of exactly the limit is read.
  std::string big = R"({"args":["status"]})";
  // Padding with spaces after the closing brace reaches the limit exactly and keeps the JSON
  // valid, since trailing whitespace is allowed.
  big.resize(kGitRunBodyLimit, ' ');
  EXPECT_EQ(post(big).status(), 200);
}

TEST_F(GitRunRoute, TheDashboardActionsInOrder) {
  writeFile(root_ + "/main.go", "package main\n");
  json r = run({"init"});
  EXPECT_EQ(r["error"], "") << r;
  EXPECT_TRUE(fs::is_directory(root_ + "/.git"));
  r = run({"add", "--", "."});
  EXPECT_EQ(r["error"], "") << r;
  r = run({"commit", "-m", "first commit"});
  EXPECT_EQ(r["error"], "") << r;
  // Asks git directly, so the commit is proven apart from what the route reported.
  EXPECT_EQ(git(root_, {"log", "-1", "--format=%s"}).out, "first commit\n");

  // The remote is set up elsewhere (the setup page); another clone moves it on.
  const std::string bare = t_.sub("origin.git");
  fs::create_directories(bare);
  ASSERT_TRUE(git(bare, {"init", "-q", "--bare"}).ok());
  ASSERT_TRUE(git(root_, {"remote", "add", "origin", bare}).ok());
  // The -u records origin/main as the upstream, which the bare "pull" further down relies on.
  ASSERT_TRUE(git(root_, {"push", "-q", "-u", "origin", "main"}).ok());
  const std::string other = t_.sub("other");
  ASSERT_TRUE(git(t_.path(), {"clone", "-q", bare, other}).ok());
  writeFile(other + "/lib.go", "package main\n");
  ASSERT_TRUE(testing::commitAll(other, "from elsewhere"));
  ASSERT_TRUE(git(other, {"push", "-q", "origin", "main"}).ok());

  r = run({"remote", "-v"});
  EXPECT_EQ(r["error"], "") << r;
  EXPECT_NE(r["output"].get<std::string>().find("origin\t" + bare + " (fetch)"), std::string::npos)
      << r;
  r = run({"pull"});
  EXPECT_EQ(r["error"], "") << r;
  EXPECT_TRUE(fs::exists(root_ + "/lib.go"));
  // The upstream is attached with "=", so the list holds no plain word that the branch screen
  // could take for a new branch name.
  r = run({"branch", "--set-upstream-to=origin/main"});
  EXPECT_EQ(r["error"], "") << r;
  EXPECT_EQ(git(root_, {"rev-parse", "--abbrev-ref", "main@{upstream}"}).out, "origin/main\n");
  r = run({"pull", "origin", "main"});
  EXPECT_EQ(r["error"], "") << r;

  // A refusal and a failing git command answer 200 with the error.
  r = run({"push"});
  EXPECT_EQ(r["output"], "");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r["error"].get<std::string>().rfind("push is not available here", 0), 0u) << r;
  // "nope" passes the screens as a plain word, so it is git that fails; its message arrives in
  // "output" and the exit status in "error".
  r = run({"log", "nope"});
  EXPECT_EQ(r["error"], "exit status 128");
  EXPECT_NE(r["output"].get<std::string>().find("nope"), std::string::npos) << r;
}

}  // namespace
}  // namespace zv::vcs
