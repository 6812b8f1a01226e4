#include "vcs/gitagentroute.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/agentname.h"
#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/testing/state_env.h"
#include "vcs/testing/gitenv.h"

namespace zv::vcs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class GitAgentDoors : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.sub("proj");
    ASSERT_TRUE(testing::initRepo(root_, "base.txt"));
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Proj", root_, false}};
    });
  }
  void TearDown() override {
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
  }

  web::TestResponse call(void (*h)(web::Response&, web::Request&, const web::ProjectRouteArgs&),
                         const std::string& method, const std::string& word,
                         const std::string& body, const std::string& project = "p1",
                         const std::string& query = "") {
    web::Request r = web::Request::make(method, "/api/project/" + project + "/" + word + query);
    r.remoteAddr = "127.0.0.1:5000";
    r.setBody(body);
    web::TestResponse w;
    h(w, r, web::ProjectRouteArgs{project, word, ""});
    return w;
  }

  zv::testing::TempDir t_;
  std::string root_;
};

TEST_F(GitAgentDoors, BodiesAndTheAgentRule) {
  testing::writeFile(root_ + "/a.txt", "a\n");
  struct Case {
    void (*handler)(web::Response&, web::Request&, const web::ProjectRouteArgs&);
    std::string word, body, project;
    int status;
    std::string error;    // the JSON error, for status other than 200
    bool ok = false;      // the operation answer's ok
    std::string message;  // its message (or its beginning with a trailing "*")
  } cases[] = {
      {apiGitCommit, "git-commit", R"({"agent":"otter"})", "nope", 404, "project not found"},
      {apiGitCommit, "git-commit", R"({"message":)", "p1", 400, "invalid JSON body"},
      {apiGitCommit, "git-commit", "", "p1", 400, "invalid JSON body"},
      {apiGitCommit, "git-commit", R"(["x"])", "p1", 400, "invalid JSON body"},
      {apiGitCommit, "git-commit", R"({"paths":"a.txt","agent":"otter"})", "p1", 400,
       "invalid JSON body"},
      {apiGitPush, "git-push", R"({"remote":1})", "p1", 400, "invalid JSON body"},
      {apiGitBranch, "git-branch", R"({"create":"yes"})", "p1", 400, "invalid JSON body"},
      {apiGitCommit, "git-commit", std::string(kGitAgentBodyLimit + 1, ' '), "p1", 413,
       "request body too large"},
      {apiGitCommit, "git-commit", R"({"message":"m"})", "p1", 200, "", false,
       agentRequiredText("git_commit")},
      {apiGitPush, "git-push", R"({"owner":"otter"})", "p1", 200, "", false,
       agentMisusedFieldText("git_push", "owner")},
      {apiGitBranch, "git-branch", R"({"name":"dev"})", "p1", 200, "", false,
       agentRequiredText("git_branch")},
      {apiGitPush, "git-push", R"({"agent":"otter","remote":"nowhere"})", "p1", 200, "", false,
       "git_push: this repository has no remote called 'nowhere' (it has: ) — nothing was "
       "pushed."},
      {apiGitBranch, "git-branch", R"({"agent":"otter","name":" dev ","create":true})", "p1", 200,
       "", true, "1 branch(es); '*' marks the one you are on:\n*"},
      {apiGitCommit, "git-commit", R"({"message":"add a","paths":["a.txt"],"agent":"  otter  "})",
       "p1", 200, "", true, "✅ committed *"},
  };
  for (const Case& c : cases) {
    web::TestResponse w = call(c.handler, "POST", c.word, c.body, c.project);
    SCOPED_TRACE(c.word + " " + c.body.substr(0, 60));
    ASSERT_EQ(w.status(), c.status) << w.body;
    json j = json::parse(w.body, nullptr, false);
    if (c.status != 200) {
      EXPECT_EQ(j, json({{"error", c.error}}));
      continue;
    }
    EXPECT_EQ(j["ok"], c.ok);
    std::string msg = j["message"].get<std::string>();
    if (!c.message.empty() && c.message.back() == '*')
      EXPECT_EQ(msg.substr(0, c.message.size() - 1), c.message.substr(0, c.message.size() - 1));
    else
      EXPECT_EQ(msg, c.message);
  }
  // The agent is passed on trimmed.
  EXPECT_NE(testing::git(root_, {"log", "-1", "--format=%s"}).out.find("add a"), std::string::npos);
}

TEST_F(GitAgentDoors, BranchListOverGet) {
  web::TestResponse w = call(apiGitBranch, "GET", "git-branch", "", "p1", "?agent=otter");
  ASSERT_EQ(w.status(), 200);
  json j = json::parse(w.body);
  EXPECT_EQ(j["ok"], true);
  EXPECT_NE(j["message"].get<std::string>().find("* main  [local "), std::string::npos);
  EXPECT_EQ(call(apiGitBranch, "GET", "git-branch", "", "nope").status(), 404);
}

}  // namespace
}  // namespace zv::vcs
