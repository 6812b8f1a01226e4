// Clone and join over POST /api/teams/clone-join: real git clones from a
// file:// bare repository and from a smart-HTTP server with Basic
// authentication (git http-backend behind python3), the company hub's clone
// credential from the python3 HTTPS stand-in, the folder registration with
// the team service stand-in, and the fake Perforce client.
#include "teamrt/clonejoin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/hash.h"
#include "base/log.h"
#include "platform/testing/require.h"
#include "projects/teamstub.h"
#include "teamrt/testing/hubapi.h"
#include "teamrt/testing/joinworld.h"
#include "teamrt/testing/seams.h"
#include "vcs/testing/fakep4.h"

namespace zv::teamrt {
namespace {

namespace fs = std::filesystem;
namespace pt = peerwire::testing;
using nlohmann::json;
using testing::JoinAnswer;
using testing::project;
using testing::teamOf;

// Log lines written while alive.
class LogTap {
 public:
  LogTap() {
    prev_ = setLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_ += line;
    });
  }
  ~LogTap() { setLogSink(prev_); }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  LogSink prev_;
  std::mutex mu_;
  std::string text_;
};

class CloneJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"git", "python3"})
      if (!pt::haveProgram(p)) ZV_SKIP_MISSING(p) << "clones and serves repositories";
    ASSERT_TRUE(w.stub.running()) << "the team service stand-in did not start";
    fs::create_directories(w.tmp("repos"));
    ASSERT_TRUE(testing::makeBareRepo(w.tmp("work"), w.tmp("repos/code.git")));
    bare = "file://" + w.tmp("repos/code.git");
  }
  // Team t1 "Alpha" with the one project p1 and this descriptor.
  void team(const json& registry, const std::string& role = "member") {
    TeamProject p = project(pid);
    p.name = "Code";
    p.registry = registry;
    setTeamsFromMine({teamOf("t1", "Alpha", role, {p})}, {});
  }
  json gitRegistry(const std::string& url, const std::string& branch = "main") {
    return {{"repository", {{"provider", "github"}, {"url", url}, {"default_branch", branch}}}};
  }
  JoinAnswer join(const std::string& folder, const json& extra = json::object()) {
    json body = {{"team_id", "t1"}, {"project_id", pid}, {"folder", folder}};
    body.update(extra);
    return w.join(body);
  }
  size_t registrations() { return w.stub.received("POST", "/team/project-path").size(); }

  testing::JoinWorld w;
  std::string bare;
  std::string pid = "p1";  // the team project of team() and join()
  int next = 1;
  // The next joins are about a new project of the team.
  void another() { pid = "p" + std::to_string(++next); }
};

TEST_F(CloneJoin, FileCloneRegistersAndJoins) {
  team(gitRegistry(bare));
  const std::string dest = w.tmp("dest");
  JoinAnswer a = join(dest);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["ok"], true);
  EXPECT_EQ(a.body["cloned"], true);
  EXPECT_EQ(a.body["path"], dest);
  EXPECT_EQ(a.body["planning_source"], "zorvane");
  EXPECT_EQ(a.body["steps"], json({"clone", "folder", "planning", "key"}));
  EXPECT_EQ(a.body["project"]["state"], "joined");
  EXPECT_EQ(a.body["project"]["path_local"], dest);
  EXPECT_EQ(pt::readAll(dest + "/README.md"), "hello\n");
  ASSERT_EQ(registrations(), 1u);
  EXPECT_EQ(
      json::parse(w.stub.received("POST", "/team/project-path")[0]["body"].get<std::string>()),
      json({{"project_id", "p1"}, {"path", dest}}));
  EXPECT_EQ(teamProjectPath("p1"), dest);
  // The list shows it joined; a second join is refused with the folder.
  EXPECT_EQ(w.assigned().body["projects"][0]["state"], "joined");
  a = join(w.tmp("dest2"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["code"], "already_joined");
  EXPECT_EQ(a.body["path"], dest);
  EXPECT_FALSE(fs::exists(w.tmp("dest2")));
}

TEST_F(CloneJoin, MissingDefaultBranchIsClonedWithoutIt) {
  team(gitRegistry(bare, "no-such-branch"));
  const std::string dest = w.tmp("dest");
  JoinAnswer a = join(dest);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(pt::readAll(dest + "/README.md"), "hello\n");
  vcs::GitOut head = testing::gitIn(dest, {"rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_EQ(head.output, "main");
}

TEST_F(CloneJoin, FailuresCleanTheDestination) {
  // No address: the created folder is removed again.
  team(gitRegistry(""));
  JoinAnswer a = join(w.tmp("dest"));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, json({{"ok", false},
                          {"error", "clone_failed"},
                          {"code", "clone_failed"},
                          {"message", "the server gave no address to clone from"}}));
  EXPECT_FALSE(fs::exists(w.tmp("dest")));

  // A failing clone: user information never shown; an empty folder found
  // stays, emptied; a created one is gone.
  team(gitRegistry("http://bob:hunter2@127.0.0.1:1/x.git"));
  fs::create_directories(w.tmp("empty"));
  a = join(w.tmp("empty"));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body["code"], "clone_failed");
  const std::string msg = a.body["message"];
  EXPECT_FALSE(msg.empty());
  EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("bob:"), std::string::npos) << msg;
  EXPECT_TRUE(fs::is_directory(w.tmp("empty")));
  EXPECT_TRUE(fs::is_empty(w.tmp("empty")));
  EXPECT_EQ(join(w.tmp("fresh")).status, 502);
  EXPECT_FALSE(fs::exists(w.tmp("fresh")));
  EXPECT_EQ(registrations(), 0u);
}

TEST_F(CloneJoin, ARefusedRegistrationKeepsTheCode) {
  team(gitRegistry(bare));
  CloneJoinSources s;
  s.registerFolder = [](const std::string&, const std::string&) {
    return Status::ioError("team service: connection refused");
  };
  setCloneJoinSources(std::move(s));
  const std::string dest = w.tmp("dest");
  JoinAnswer a = join(dest);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, json({{"ok", false},
                          {"error", "server_unreachable"},
                          {"code", "server_unreachable"},
                          {"message", "team service: connection refused"}}));
  EXPECT_EQ(pt::readAll(dest + "/README.md"), "hello\n");
  EXPECT_EQ(teamProjectPath("p1"), "");
}

TEST_F(CloneJoin, DestinationChecks) {
  team(gitRegistry(bare));
  const std::string other = w.tmp("other");
  fs::create_directories(other);
  projectsUpdate([&](const std::vector<AppProject>&) {
    AppProject p;
    p.ID = "local1";
    p.Name = "Other";
    p.Path = other;
    return std::vector<AppProject>{p};
  });
  fs::create_directories(w.tmp("hidden"));
  pt::writeText(w.tmp("hidden/.keep"), "");
  pt::writeText(w.tmp("a-file"), "x");
  const struct {
    std::string folder;
    int status;
    std::string code, message;
  } cases[] = {
      {"  ", 400, "folder_required", "choose the folder where the project goes on this machine"},
      {"rel/dest", 400, "folder_invalid", "the folder must be an absolute path"},
      {w.tmp("CON"), 400, "folder_invalid", "the folder must be an absolute path"},
      {w.tmp("no/dest"), 400, "folder_invalid", "the parent folder does not exist: " + w.tmp("no")},
      {w.tmp("hidden"), 409, "folder_not_empty",
       "the folder is not empty: pick a new or empty folder"},
      {w.tmp("a-file"), 400, "folder_invalid", "not a folder: " + w.tmp("a-file")},
      {other + "/inner", 400, "folder_invalid", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    JoinAnswer a = join(c.folder);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    EXPECT_EQ(a.body["code"], c.code);
    EXPECT_EQ(a.body["error"], c.code);
    if (!c.message.empty()) EXPECT_EQ(a.body["message"], c.message);
  }
  // The refused folder inside another project was created and removed.
  EXPECT_FALSE(fs::exists(other + "/inner"));
  EXPECT_TRUE(fs::exists(w.tmp("hidden/.keep")));
  EXPECT_EQ(registrations(), 0u);
}

TEST_F(CloneJoin, LocalAndSharedFolders) {
  // No provider: an existing folder with content is linked in place.
  team({{"planning", {{"source", "tracker"}, {"provider_type", "Jira"}}}});
  const std::string local = w.tmp("local");
  fs::create_directories(local);
  pt::writeText(local + "/notes.txt", "mine\n");
  JoinAnswer a = join(local);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["steps"], json({"folder", "planning", "key"}));
  EXPECT_EQ(a.body["cloned"], false);
  EXPECT_EQ(a.body["planning_source"], "jira");
  EXPECT_EQ(pt::readAll(local + "/notes.txt"), "mine\n");

  // A local folder created and then refused (inside another project) is gone.
  const std::string other = w.tmp("other");
  fs::create_directories(other);
  projectsUpdate([&](const std::vector<AppProject>&) {
    AppProject p;
    p.ID = "local1";
    p.Name = "Other";
    p.Path = other;
    return std::vector<AppProject>{p};
  });
  another();
  team({{"planning", {{"source", "tracker"}}}});
  a = join(other + "/made");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["code"], "folder_invalid");
  EXPECT_FALSE(fs::exists(other + "/made"));
  EXPECT_EQ(join("").body["code"], "folder_required");
  EXPECT_EQ(join("x/y").body["message"], "the folder must be an absolute path");
  a = join(w.tmp("fresh"));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["planning_source"], "zorvane");

  // A shared folder from the repository path, and one not reachable.
  another();
  const std::string drive = w.tmp("drive");
  fs::create_directories(drive);
  team({{"repository", {{"provider", "shared-folder"}, {"path", drive}}}});
  a = w.join({{"team_id", "t1"}, {"project_id", pid}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["path"], drive);
  EXPECT_EQ(a.body["steps"], json({"folder", "planning", "key"}));
  another();
  team({{"repository", {{"provider", "shared-folder"}, {"path", drive + "/gone"}}}});
  a = w.join({{"team_id", "t1"}, {"project_id", pid}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["code"], "shared_folder_unreachable");
  EXPECT_EQ(a.body["message"],
            "the shared folder is not reachable from this machine: " + drive + "/gone");
}

TEST_F(CloneJoin, WhoMayJoinAndBadRequests) {
  const struct {
    std::string role;
    json registry;
    int status;
    std::string code;
  } cases[] = {
      {"member", {{"members", {"7"}}}, 403, "not_assigned"},
      {"owner", {{"members", {"7"}}}, 200, ""},
      {"member", {{"members", {"7"}}, {"manager_user_id", "42"}}, 200, ""},
      {"member", {{"members", {"42"}}}, 200, ""},
      {"member", {{"repository", {{"provider", "unity-vcs"}}}}, 501, "provider_not_available"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registry.dump());
    another();
    team(c.registry, c.role);
    JoinAnswer a = join(w.tmp("f" + std::to_string(n++)));
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    if (!c.code.empty()) EXPECT_EQ(a.body["code"], c.code);
  }
  team(gitRegistry(bare));
  JoinAnswer a = w.serve("POST", "/api/teams/clone-join", R"({"team_id":"t1"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["message"], "team_id and project_id are required");
  EXPECT_EQ(w.serve("POST", "/api/teams/clone-join", "not json").status, 400);
  a = w.join({{"team_id", "t1"}, {"project_id", "nope"}, {"folder", w.tmp("x")}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["code"], "not_found");
  EXPECT_EQ(w.serve("GET", "/api/teams/clone-join").status, 404);
}

TEST_F(CloneJoin, PerforceThroughTheFakeClient) {
  vcs::testing::FakeP4 p4;
  const json depot = {
      {"repository",
       {{"provider", "perforce"}, {"url", "ssl:p4.example:1666"}, {"path", "//game/main/..."}}}};
  team(depot);
  JoinAnswer a = join(w.tmp("ws"), {{"p4_user", "ann"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["steps"], json({"p4_workspace", "folder", "planning", "key"}));
  EXPECT_TRUE(fs::exists(w.tmp("ws/.p4config")));

  // The join's refusals come through with their status and code; a created
  // folder is removed, one found empty is emptied.
  another();
  team(depot);
  a = join(w.tmp("ws2"), {{"p4_user", "bad user"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["code"], "bad_request");
  EXPECT_FALSE(fs::exists(w.tmp("ws2")));
  p4.answer({"sync", "-q"}, "", "Perforce password (P4PASSWD) invalid or unset.", 1);
  fs::create_directories(w.tmp("ws3"));
  a = join(w.tmp("ws3"), {{"p4_user", "ann"}});
  EXPECT_EQ(a.status, 409) << a.body.dump();
  EXPECT_EQ(a.body["code"], "p4_login_required");
  EXPECT_TRUE(fs::is_directory(w.tmp("ws3")));
  EXPECT_TRUE(fs::is_empty(w.tmp("ws3")));
  p4.answer({"sync", "-q"}, "", "connect to server failed", 1);
  a = join(w.tmp("ws4"), {{"p4_user", "ann"}});
  EXPECT_EQ(a.status, 502) << a.body.dump();
  EXPECT_EQ(a.body["code"], "clone_failed");
  EXPECT_FALSE(fs::exists(w.tmp("ws4")));
  p4.hide();
  a = join(w.tmp("ws5"), {{"p4_user", "ann"}});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body["code"], "p4_missing");
  EXPECT_FALSE(fs::exists(w.tmp("ws5")));
  p4.show();
}

// A company hub hands out the clone credential of a "hub-git" project; the
// repository is served over smart HTTP and wants that token.
class HubGitJoin : public CloneJoin {
 protected:
  void SetUp() override {
    CloneJoin::SetUp();
    if (HasFatalFailure()) return;
    for (const char* p : {"openssl"})
      if (!pt::haveProgram(p)) ZV_SKIP_MISSING(p) << "runs the hub stand-in";
    ASSERT_TRUE(hub.start(w.tmp("hubsite")));
    testing::HubAPIStub::servers(json::array(
        {{{"team_id", "t1"}, {"mode", "hub"}, {"web_url", hub.web()}, {"hub_id", "hubA"}}}));
    HubCallSources s;
    s.token = [](bool, const TeamServerConf&) { return "hubtok"; };
    setHubCallSources(std::move(s));
    ASSERT_TRUE(git.start(w.tmp("githttp"), w.tmp("repos"), kToken));
    home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ASSERT_FALSE(home.empty());
    fs::create_directories(home);
    fs::remove(home + "/.git-credentials");
    pt::writeText(home + "/.gitconfig", "[credential]\n\thelper = store\n");
    // The hub's own list gives the project.
    setTeamsFromMine({teamOf("t1", "Alpha")}, {});
  }
  void TearDown() override {
    setHubCallSources({});
    if (!home.empty()) {
      fs::remove(home + "/.gitconfig");
      fs::remove(home + "/.git-credentials");
    }
  }
  // The hub's answers: the assigned list, then the credential.
  void answers(const json& credential) {
    json list = {{"projects",
                  {{{"team_id", "t1"},
                    {"project_id", "p1"},
                    {"name", "Code"},
                    {"assigned", true},
                    {"repository", {{"provider", "hub-git"}, {"default_branch", "main"}}}}}}};
    hub.answers({{{"status", 200}, {"body", list.dump()}},
                 {{"status", 200}, {"body", credential.dump()}},
                 {{"status", 200}, {"body", list.dump()}}});
  }
  std::string credentials() { return pt::readAll(home + "/.git-credentials"); }

  static constexpr const char* kToken = "s3cr3t-token";
  testing::HubAPIStub hub;
  testing::GitHTTP git;
  std::string home;
};

TEST_F(HubGitJoin, TheTokenReachesGitOnlyThroughTheEnvironment) {
  answers({{"clone_url", git.url("code.git")}, {"token", kToken}, {"expires_at", "later"}});
  const std::string dest = w.tmp("dest");
  JoinAnswer a = join(dest);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["steps"], json({"clone", "folder", "planning", "key"}));
  EXPECT_EQ(pt::readAll(dest + "/README.md"), "hello\n");
  std::vector<json> asked = hub.asked();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[1]["method"], "POST");
  EXPECT_EQ(asked[1]["path"], "/api/teams/t1/projects/p1/git-credential");
  EXPECT_EQ(asked[1]["body"], "{}");
  // The server saw the user "zorvane" with the token.
  EXPECT_NE(git.auths().find("Basic " + base64Encode(std::string("zorvane:") + kToken)),
            std::string::npos);
  const std::string config = pt::readAll(dest + "/.git/config");
  EXPECT_EQ(config.find(kToken), std::string::npos) << config;
  EXPECT_EQ(config.find("Authorization"), std::string::npos) << config;
  EXPECT_EQ(config.find("extraHeader"), std::string::npos) << config;
  // The person's credential helper holds the approved entry.
  EXPECT_NE(credentials().find(std::string("http://zorvane:") + kToken + "@127.0.0.1"),
            std::string::npos)
      << credentials();
}

TEST_F(HubGitJoin, ALineBreakInAFieldHandsNothingOver) {
  LogTap log;
  answers({{"clone_url", git.url("code.git")}, {"token", kToken}, {"username", "u\nhost=evil"}});
  JoinAnswer a = join(w.tmp("dest"));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(credentials(), "");
  const std::string text = log.text();
  EXPECT_NE(text.find("clone credential not handed to git: its username holds a line break"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("evil"), std::string::npos);
  EXPECT_EQ(text.find(kToken), std::string::npos);
}

TEST_F(HubGitJoin, AFailedCloneShowsNoToken) {
  // The address names the token itself; the server does not know the repository.
  answers({{"clone_url", git.url(std::string(kToken) + "/missing.git")}, {"token", kToken}});
  JoinAnswer a = join(w.tmp("dest"));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body["code"], "clone_failed");
  const std::string msg = a.body["message"];
  EXPECT_EQ(msg.find(kToken), std::string::npos) << msg;
  EXPECT_NE(msg.find("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"), std::string::npos) << msg;
  EXPECT_FALSE(fs::exists(w.tmp("dest")));
  EXPECT_EQ(credentials(), "");

  // A credential the hub refuses or garbles: the hub's failure, no folder.
  hub.answers({{{"status", 200},
                {"body", json({{"projects",
                                {{{"team_id", "t1"},
                                  {"project_id", "p1"},
                                  {"assigned", true},
                                  {"repository", {{"provider", "hub-git"}}}}}}})
                             .dump()}},
               {{"status", 200}, {"body", R"({"clone_url":"x"})"}}});
  a = join(w.tmp("dest"));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body["code"], "hub_error");
  EXPECT_EQ(a.body["message"], "the hub's answer is not valid");
  EXPECT_FALSE(fs::exists(w.tmp("dest")));

  // The hub refuses: its status and message.
  hub.answers({{{"status", 200},
                {"body", json({{"projects",
                                {{{"team_id", "t1"},
                                  {"project_id", "p1"},
                                  {"assigned", true},
                                  {"repository", {{"provider", "hub-git"}}}}}}})
                             .dump()}},
               {{"status", 403}, {"body", R"({"code":"no_seat","message":"no seat left"})"}}});
  a = join(w.tmp("dest"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["code"], "hub_error");
  EXPECT_EQ(a.body["hub_code"], "no_seat");
  EXPECT_EQ(a.body["message"], "no seat left");
  EXPECT_FALSE(fs::exists(w.tmp("dest")));
}

}  // namespace
}  // namespace zv::teamrt
