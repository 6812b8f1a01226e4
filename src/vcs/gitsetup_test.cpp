/*
 * Checks the git-setup value rules as plain functions, then calls the two handlers directly,
 * without a server or routing, against real git repositories in a temporary folder. The fixture
 * registers a project that is a repository and one that is a plain folder, opens a dashboard
 * session and prepares a bare repository to act as the remote. Effects are read back with git
 * itself. The long route test is one story: its later requests depend on what the earlier ones
 * left behind.
 */
#include "vcs/gitsetup.h"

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

// Output of a git command that is expected to succeed, without trailing newlines, so that it
// compares directly with a config value or URL. The failure is recorded with EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
std::string out(const std::string& dir, const std::vector<std::string>& args) {
  testing::GitRun r = git(dir, args);
  EXPECT_TRUE(r.ok()) << r.out;
  std::string s = r.out;
  while (!s.empty() && s.back() == '\n')
    s.pop_back();
  return s;
}

TEST(GitSetupValues, CleanValuesURLsAndRemoteNames) {
  // The cleaned text is compared for refused values too: "-x" comes back as "-x" with ok false.
  // The limit is inclusive, so with 3 "abc" passes and "abcd" does not. The NUL row gives its
  // length, since a string built from the bare literal would end at the NUL.
  struct {
    std::string value;
    size_t limit;
    std::string clean;
    bool ok;
  } values[] = {{"  Ann  ", 200, "Ann", true},
                {"", 200, "", false},
                {"-x", 200, "-x", false},
                {"a\nb", 200, "a\nb", false},
                {std::string("a\0b", 3), 200, std::string("a\0b", 3), false},
                {"abc", 3, "abc", true},
                {"abcd", 3, "abcd", false}};
  for (const auto& v : values) {
    auto [clean, ok] = gitSetupCleanValue(v.value, v.limit);
    EXPECT_EQ(clean, v.clean);
    EXPECT_EQ(ok, v.ok) << v.value;
  }
  struct {
    const char* url;
    bool bad;
  } urls[] = {{"https://example.invalid/r.git", false},
              {"git@example.invalid:r.git", false},
              {"ext::sh -c touch% /tmp/pwned", true},
              {"fd::17", true},
              {"ssh://[::1]/srv/r.git", false},
              {"ssh://[fe80::1]:22/r.git", false},
              {"-uhttps://x", true},
              {"", true},
              {"https://x\n", true}};
  for (const auto& u : urls)
    EXPECT_EQ(gitSetupBadURL(u.url), u.bad) << u.url;
  struct {
    std::string name;
    bool ok;
  } names[] = {{"origin", true},
               {"up-stream_2.x", true},
               {"-x", false},
               {".hidden", false},
               {"a b", false},
               {"", false},
               {std::string(64, 'a'), true},
               {std::string(65, 'a'), false},
               {"a/b", false}};
  for (const auto& n : names)
    EXPECT_EQ(gitSetupRemoteNameOK(n.name), n.ok) << n.name;
}

class GitSetupRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.sub("proj");
    plain_ = t_.sub("plain");
    fs::create_directories(plain_);
    ASSERT_TRUE(testing::initRepo(root_));
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Proj", root_, false}, {"p2", "Plain", plain_, false}};
    });
    // Must come after the services object is installed, which the member initialisers have done
    // before SetUp runs.
    cookie_ = testing::startDashboardSession();
    ASSERT_FALSE(cookie_.empty());
    bare_ = t_.sub("remote.git");
    fs::create_directories(bare_);
    out(bare_, {"init", "-q", "--bare"});
  }
  void TearDown() override { testing::endDashboardSession(); }

  // Hands back whatever the handler recorded, so refusals can be examined too. With session false
  // the Cookie header is left out, which is how the 401 case is made.
  web::TestResponse post(const std::string& body, bool session = true,
                         const std::string& project = "p1") {
    web::Request r = web::Request::make("POST", "/api/project/" + project + "/git-setup");
    r.remoteAddr = "127.0.0.1:5000";
    if (session) r.headers.emplace("Cookie", cookie_);
    r.setBody(body);
    web::TestResponse w;
    apiGitSetupPost(w, r, web::ProjectRouteArgs{project, "git-setup", ""});
    return w;
  }
  json postOK(const json& body) {
    web::TestResponse w = post(body.dump());
    EXPECT_EQ(w.status(), 200) << w.body;
    return json::parse(w.body, nullptr, false);
  }
  json get(const std::string& project) {
    web::Request r = web::Request::make("GET", "/api/project/" + project + "/git-setup");
    r.remoteAddr = "127.0.0.1:5000";
    web::TestResponse w;
    apiGitSetupGet(w, r, web::ProjectRouteArgs{project, "git-setup", ""});
    EXPECT_EQ(w.status(), 200) << w.body;
    return json::parse(w.body, nullptr, false);
  }

  // The sessions (and routes) of each test live in its own services object.
  projects::Services services_;
  // Must follow services_, which it takes at construction: members are built in declaration order
  // and destroyed in reverse, so the object outlives its installation.
  projects::Services::Install installed_{services_};
  zv::testing::TempDir t_;
  std::string root_, plain_, cookie_, bare_;
};

TEST_F(GitSetupRoute, RefusedRequests) {
  // The oversized body is 65537 blanks, one byte over the limit. The empty object on p2 shows that
  // the repository is checked even when there is no step to run, and the string in set_upstream
  // that a wrong type counts as bad JSON.
  struct {
    std::string body;
    bool session;
    std::string project;
    int status;
    std::string error;
  } cases[] = {
      {"{}", false, "p1", 401, "unauthorized"},
      {"{}", true, "nope", 404, "project not found"},
      {"{", true, "p1", 400, "bad json"},
      {R"({"set_upstream":"yes"})", true, "p1", 400, "bad json"},
      {std::string(kGitSetupBodyLimit + 1, ' '), true, "p1", 413, "request body too large"},
      {"{}", true, "p2", 400, "not a git repository"},
      {R"({"remote":"-x"})", true, "p1", 400, "invalid remote name"},
      {R"({"remote":".x"})", true, "p1", 400, "invalid remote name"},
      {json{{"remote", std::string(65, 'r')}}.dump(), true, "p1", 400, "invalid remote name"},
      {R"({"url":"ext::sh -c id"})", true, "p1", 400, "invalid repository URL"},
      {R"({"url":"-u x"})", true, "p1", 400, "invalid repository URL"},
      {R"({"user_name":"-n"})", true, "p1", 400, "invalid user name"},
      {R"({"user_email":"a b@c"})", true, "p1", 400, "invalid user email"},
      {R"({"user_email":"nobody"})", true, "p1", 400, "invalid user email"},
      {R"({"user_email":"-a@b"})", true, "p1", 400, "invalid user email"},
  };
  for (const auto& c : cases) {
    web::TestResponse w = post(c.body, c.session, c.project);
    EXPECT_EQ(w.status(), c.status) << c.body.substr(0, 40);
    EXPECT_EQ(json::parse(w.body, nullptr, false), json({{"error", c.error}}))
        << c.body.substr(0, 40);
  }
  // git config exits with a failure for an unset key, so this shows that no refused address was
  // stored.
  EXPECT_FALSE(git(root_, {"config", "--local", "user.email"}).ok());
}

TEST_F(GitSetupRoute, StepsInOrder) {
  // No field means no step; the remote name still defaults to origin, and the branch is empty
  // because HEAD names no commit yet.
  json none = postOK(json::object());
  EXPECT_EQ(none, json({{"steps", json::array()},
                        {"remote", "origin"},
                        {"url", ""},
                        {"branch", ""},
                        {"upstream_set", false},
                        {"has_upstream", false}}));
  // Before the first commit the upstream cannot be set.
  json early = postOK({{"url", " file://" + bare_ + " "}, {"set_upstream", true}});
  // The remote step stands although the step after it fails, and postOK has already required
  // status 200.
  EXPECT_EQ(early["steps"], json::parse(R"([{"step":"remote","ok":true},
      {"step":"upstream","ok":false,
       "error":"the current branch has no commit yet — commit once, then push"}])"));
  EXPECT_EQ(early["url"], "file://" + bare_);
  testing::writeFile(root_ + "/a.txt", "a\n");
  ASSERT_TRUE(testing::commitAll(root_, "first"));
  json never = postOK({{"set_upstream", true}});
  EXPECT_EQ(never["steps"][0]["error"],
            "the branch main does not exist on origin yet — the first push creates it and sets "
            "the tracking");
  EXPECT_EQ(never["branch"], "main");
  // Pushed without -u: the branch now exists on the remote but nothing tracks it yet, which leaves
  // the tracking for the next request to set.
  out(root_, {"push", "-q", "origin", "main"});
  json set = postOK({{"set_upstream", true}, {"user_name", " Ann "}});
  EXPECT_EQ(set["steps"], json::parse(R"([{"step":"user.name","ok":true},
                                           {"step":"upstream","ok":true}])"));
  EXPECT_EQ(set["upstream_set"], true);
  EXPECT_EQ(set["has_upstream"], true);
  EXPECT_EQ(out(root_, {"config", "--local", "user.name"}), "Ann");

  // A second URL replaces the first; a bad e-mail after it answers 400 with
  // the remote already changed.
  const std::string other = "https://[::1]/srv/r.git";
  // Without set_upstream nothing is fetched, so the address needs no server behind it.
  web::TestResponse late = post(json{{"url", other}, {"user_email", "a@b c"}}.dump());
  EXPECT_EQ(late.status(), 400);
  EXPECT_EQ(json::parse(late.body), json({{"error", "invalid user email"}}));
  EXPECT_EQ(out(root_, {"remote", "get-url", "origin"}), other);
  json mail = postOK(
      {{"user_email", "ann@example.invalid"}, {"remote", "backup"}, {"url", "file://" + bare_}});
  EXPECT_EQ(mail["steps"].size(), 2u);
  EXPECT_EQ(mail["remote"], "backup");
  EXPECT_EQ(out(root_, {"config", "--local", "user.email"}), "ann@example.invalid");

  json plainBody = postOK(json::object());
  EXPECT_EQ(plainBody["steps"], json::array());
  EXPECT_EQ(plainBody["remote"], "origin");
  EXPECT_EQ(plainBody["url"], other);

  json state = get("p1");
  EXPECT_EQ(state["is_repo"], true);
  EXPECT_EQ(state["branch"], "main");
  EXPECT_EQ(state["user_name"], "Ann");
  EXPECT_EQ(state["user_email"], "ann@example.invalid");
  // Giving origin another URL does not undo the tracking of main, so the upstream is still
  // reported.
  EXPECT_EQ(state["has_upstream"], true);
  EXPECT_EQ(state["upstream_error"], "");
}

TEST_F(GitSetupRoute, ReadingOutsideARepository) {
  // A folder inside another repository is no repository of its own either.
  testing::writeFile(root_ + "/a.txt", "a\n");
  // The outer repository gets a commit, so a lookup that climbed from inner to it would find a
  // branch and fail the checks below.
  ASSERT_TRUE(testing::commitAll(root_, "first"));
  fs::create_directories(root_ + "/inner");
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p2", "Plain", plain_, false},
                                   {"p3", "Inner", root_ + "/inner", false}};
  });
  for (const char* id : {"p2", "p3"}) {
    json j = get(id);
    EXPECT_EQ(j["is_repo"], false) << id;
    EXPECT_EQ(j["branch"], "") << id;
    EXPECT_EQ(j["has_upstream"], false) << id;
    EXPECT_EQ(j["account_email"], "");
    EXPECT_EQ(j["account_name"], "");
  }
}

}  // namespace
}  // namespace zv::vcs
