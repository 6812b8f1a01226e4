/*
 * Tests the git folder search and its endpoint on real folders. The handler is called directly
 * with a recorded response, so no server or router takes part. The fixture registers one project,
 * p1, and opens a dashboard session whose cookie call() adds unless told not to. The long GET and
 * PUT test runs in a fixed order: refusals first, while no settings file exists, then a save, then
 * the loss of the saved folder.
 */
#include "vcs/gitdirroute.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/testing/state_env.h"
#include "projects/services.h"
#include "vcs/gitdir.h"
#include "vcs/gitrun.h"
#include "vcs/testing/dashsession.h"
#include "vcs/testing/gitenv.h"
#include "web/guards.h"

namespace zv::vcs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class GitDirRoute : public ::testing::Test {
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
  // A failed ASSERT ends only this helper; the test body goes on with the failure recorded.
  void repo(const std::string& rel) { ASSERT_TRUE(testing::initRepo(root_ + "/" + rel)); }

  // The project id goes into both the URL and the route arguments, because no router is there to
  // derive one from the other.
  web::TestResponse call(const std::string& method, const std::string& body = "",
                         bool session = true, const std::string& project = "p1") {
    web::Request r = web::Request::make(method, "/api/project/" + project + "/git-dir");
    r.remoteAddr = "127.0.0.1:5000";
    if (session) r.headers.emplace("Cookie", cookie_);
    r.setBody(body);
    web::TestResponse w;
    apiGitDir(w, r, web::ProjectRouteArgs{project, "git-dir", ""});
    return w;
  }

  // The sessions (and routes) of each test live in its own services object.
  projects::Services services_;
  // Declared after services_, which it refers to, so it is destroyed first.
  projects::Services::Install installed_{services_};
  zv::testing::TempDir t_;
  std::string root_, cookie_;
};

TEST_F(GitDirRoute, CandidatesSkipWhatIsNoWorkingCopy) {
  EXPECT_EQ(gitDirCandidates(root_), std::vector<std::string>{});
  // Three of these are expected. a/b/c/d and app/inner lie inside other repositories, w/x/y/z is
  // on the fourth level, "Build" is skipped in any case, and libs/excluded is ruled out by the
  // settings written below.
  for (const char* rel : {"app", "libs/core", "a/b/c", "a/b/c/d", "w/x/y/z", "node_modules/pkg",
                          "Build/out", ".idea/x", "app/inner", "libs/excluded/x", ".zorvane/r"})
    repo(rel);
  fs::create_directories(root_ + "/.zorvane");
  testing::writeFile(root_ + "/.zorvane/settings.json", R"({"exclude": ["libs/excluded"]})");
  // If links were followed, this would offer app a second time under another name.
  fs::create_directory_symlink(root_ + "/app", root_ + "/linked");
  fs::create_directories(root_ + "/deep/one");
  fs::create_directory_symlink(root_ + "/libs", root_ + "/deep/one/libs");
  EXPECT_EQ(gitDirCandidates(root_), (std::vector<std::string>{"a/b/c", "app", "libs/core"}));
  // A clock that has run out stops the search before anything is read.
  auto start = std::chrono::steady_clock::now();
  // The first call sets the deadline to start plus the budget. The second returns exactly that
  // moment, which already counts as run out.
  int calls = 0;
  EXPECT_TRUE(gitDirCandidates(root_, [&] {
                return calls++ == 0 ? start : start + kGitDirBudget;
              }).empty());
}

TEST_F(GitDirRoute, CandidateCountIsBounded) {
  for (int i = 0; i < 25; ++i)
    repo("r" + std::to_string(100 + i));
  // Which 20 of the 25 are found depends on the directory order, so only the count is compared.
  EXPECT_EQ(gitDirCandidates(root_).size(), kGitDirMaxCandidates);
}

TEST_F(GitDirRoute, GetAndPut) {
  web::TestResponse first = call("GET");
  ASSERT_EQ(first.status(), 200);
  EXPECT_EQ(json::parse(first.body), json::parse(R"({"git_dir":"","valid":true,"is_repo":false,
                                                    "candidates":[]})"));
  repo("sub");
  ASSERT_FALSE(fs::exists(settingsPath(root_)));
  // The body is valid and the folder exists, so only the missing session can cause the 401.
  EXPECT_EQ(call("PUT", R"({"git_dir":"sub"})", false).status(), 401);
  // In the oversized case the JSON around the value takes 14 bytes, making 4110 in all. The cut at
  // 4096 loses the closing quote and brace, hence "bad json" and not the message for a path that
  // is too long.
  struct {
    std::string body;
    int status;
    std::string error;
  } bad[] = {
      {R"({"git_dir":1})", 400, "bad json"},
      {R"({})", 400, "bad json"},
      {"{", 400, "bad json"},
      {json{{"git_dir", std::string(kGitDirBodyLimit, 'a')}}.dump(), 400, "bad json"},
      {R"({"git_dir":"../x"})", 400, ""},
      {R"({"git_dir":"nothere"})", 400, "the folder does not exist: nothere"},
  };
  for (const auto& c : bad) {
    web::TestResponse w = call("PUT", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body.substr(0, 40);
    std::string err = json::parse(w.body, nullptr, false)["error"].get<std::string>();
    // An empty expected text stands for the message of cleanGitDir, which the route must pass on
    // unchanged.
    if (!c.error.empty())
      EXPECT_EQ(err, c.error);
    else
      EXPECT_EQ(err, cleanGitDir("../x").message());
  }
  // None of the refused requests may have created the settings file.
  EXPECT_FALSE(fs::exists(settingsPath(root_)));
  // The git folder is read (and cached) before the save, so that the save is
  // seen to drop the cache.
  EXPECT_EQ(gitRepoDir(root_).value(), root_);

  web::TestResponse put = call("PUT", R"({"git_dir":"./sub/"})");
  ASSERT_EQ(put.status(), 200) << put.body;
  EXPECT_EQ(json::parse(put.body), json::parse(R"({"git_dir":"sub","valid":true,"is_repo":true,
                                                  "candidates":["sub"]})"));
  Result<Json> saved = parseJSON(testing::readFile(settingsPath(root_)));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["git_dir"], "sub");
  // No settings file existed before the save, so this key can only come from the defaults written
  // with it.
  EXPECT_TRUE(saved->contains("exclude"));
  EXPECT_EQ(gitRepoDir(root_).value(), root_ + "/sub");
  GitOut top = gitRun(root_, {"rev-parse", "--show-toplevel"});
  // git reports the path with links resolved, and the temporary directory may itself lie behind a
  // link.
  EXPECT_EQ(top.output, fs::canonical(root_ + "/sub").string());

  // A stored value that is no longer usable is shown with its error.
  fs::remove_all(root_ + "/sub");
  // The settings file is unchanged; validity is worked out anew for each reply.
  json gone = json::parse(call("GET").body);
  EXPECT_EQ(gone["valid"], false);
  EXPECT_EQ(gone["git_dir"], "sub");
  EXPECT_EQ(gone["error"], "the folder does not exist: sub");

  web::TestResponse other = call("DELETE");
  EXPECT_EQ(other.status(), 404);
  EXPECT_EQ(other.body, "404 page not found\n");
  EXPECT_EQ(call("GET", "", true, "nope").status(), 404);
}

}  // namespace
}  // namespace zv::vcs
