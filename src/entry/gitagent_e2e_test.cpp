// The agents' git commit, push and branch list, the git setup and the git
// folder routes end to end: the real program over a repository made with
// real git (HOME an empty folder, a test global configuration without an
// identity, no system configuration), a bare repository as the remote over
// file://, asked with curl as an agent (X-Zorvane-Agent) and under the
// dashboard session of the sign-in link.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using daemontest::Daemon;
using daemontest::Machine;
using nlohmann::json;

// body is a discarded value when the answer is not JSON; text still holds it for failure messages
// and exact comparisons.
struct Reply {
  int status = 0;
  json body;
  std::string text;
};

// A project with one commit and a bare remote that nothing has been pushed to yet. No git
// configuration names a user, so a name or address that turns up later comes from the program or
// from the setup route.
class GitAgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::findExecutable("curl").empty() || platform::findExecutable("git").empty())
      ZV_SKIP_MISSING("curl and git") << "curl or git not installed";
    base_ = "http://127.0.0.1:" + m_.port();
    std::ofstream(m_.dir() + "/gitconfig") << "[init]\n\tdefaultBranch = main\n";
    m_.addEnv("GIT_CONFIG_GLOBAL", m_.dir() + "/gitconfig");
    m_.addEnv("GIT_CONFIG_NOSYSTEM", "1");
    repo_ = m_.dir() + "/repo";
    bare_ = m_.dir() + "/remote.git";
    fs::create_directories(repo_);
    fs::create_directories(bare_);
    git({"init", "-q"});
    std::ofstream(repo_ + "/base.txt") << "base\n";
    git({"add", "base.txt"});
    // The identity holds for this one command and is not stored. The later checks for an empty
    // user_email and for the agent's own author line depend on that.
    git({"-c", "user.name=Setup", "-c", "user.email=setup@example.invalid", "commit", "-q", "-m",
         "first"});
    git({"init", "-q", "--bare"}, bare_);
    git({"remote", "add", "origin", "file://" + bare_});
    m_.registerRoot(repo_);
  }

  // Takes off the trailing newlines, unlike a plain run of git, so results can be compared
  // directly with hashes and names. A failing command is recorded and the test goes on.
  std::string git(const std::vector<std::string>& args, const std::string& dir = "") {
    platform::ProcessSpec s;
    s.argv = {"git"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.workDir = dir.empty() ? repo_ : dir;
    s.env = m_.env();
    s.mergeStderr = true;
    s.timeout = std::chrono::seconds(60);
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk() && r.value().ok()) << (r.isOk() ? r.value().out : r.message());
    std::string out = r.isOk() ? r.value().out : "";
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }

  // The headers alone decide who is asking: a codename, a session cookie or nobody.
  Reply req(const std::string& method, const std::string& word, const std::string& body,
            const std::vector<std::string>& headers) {
    auto c = daemontest::curlRequest(method, base_ + "/api/project/p1/" + word, body, headers);
    return {c.status, json::parse(c.body, nullptr, false), c.body};
  }
  Reply agent(const std::string& method, const std::string& word, const std::string& body = "") {
    return req(method, word, body, {"X-Zorvane-Agent: otter"});
  }
  // Sends the session cookie without a codename. cookie_ is empty until the test has signed in.
  Reply dash(const std::string& method, const std::string& word, const std::string& body = "") {
    return req(method, word, body, {cookie_});
  }

  Machine m_;
  std::string base_, repo_, bare_, cookie_;
};

TEST_F(GitAgentE2E, AgentsCommitPushAndList) {
  Daemon d(m_);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  cookie_ = daemontest::signInCookie(m_.stateDir(), base_);
  ASSERT_FALSE(cookie_.empty());
  // Only the exclusion keeps the data folder out.
  std::error_code ec;
  // With the ignore file gone, git itself would pick up note.txt. The error code keeps a file that
  // was never there from throwing.
  fs::remove(repo_ + "/.zorvane/.gitignore", ec);
  fs::create_directories(repo_ + "/.zorvane");
  std::ofstream(repo_ + "/.zorvane/note.txt") << "never committed\n";
  std::ofstream(repo_ + "/a.txt") << "a\n";

  // Nothing has been staged and the body names no paths, so the route must stage a.txt itself for
  // this to succeed.
  Reply c = agent("POST", "git-commit", R"({"message":"Add a\n\nwith a body"})");
  ASSERT_EQ(c.status, 200) << c.text;
  ASSERT_EQ(c.body["ok"], true) << c.text;
  // Asked from git, because the length of a short hash is git's choice.
  const std::string shortHash = git({"rev-parse", "--short", "HEAD"});
  EXPECT_EQ(
      c.body["message"].get<std::string>().rfind("✅ committed " + shortHash + " on main: ", 0), 0u)
      << c.text;
  // The empty format drops the commit header and leaves only file names.
  std::string files = git({"show", "--name-only", "--format=", "HEAD"});
  EXPECT_NE(files.find("a.txt"), std::string::npos) << files;
  EXPECT_EQ(files.find(".zorvane"), std::string::npos) << files;
  // With no user configured, both author and committer must be the program's own identity. The
  // codename otter is found in the audit row instead.
  EXPECT_EQ(git({"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
            "Zorvane Agent <agent@zorvane.invalid>|Zorvane Agent <agent@zorvane.invalid>");
  {
    std::ifstream f(repo_ + "/.zorvane/agent-audit.jsonl");
    std::string line, last;
    // The file holds one JSON object per line, and the last line with the quoted word commit is
    // the newest such entry.
    while (std::getline(f, line))
      if (line.find("\"commit\"") != std::string::npos) last = line;
    json row = json::parse(last, nullptr, false);
    EXPECT_EQ(row["action"], "commit") << last;
    EXPECT_EQ(row["agent"], "otter");
    // Only the first line of the message is kept: "with a body" is missing here.
    EXPECT_EQ(row["detail"], shortHash + " Add a");
  }
  // a.txt has not changed since the last commit, so naming it leaves nothing to commit. The
  // refusal is in ok and message.
  Reply again = agent("POST", "git-commit", R"({"message":"again","paths":["a.txt"]})");
  EXPECT_EQ(again.body["ok"], false);
  EXPECT_EQ(again.body["message"].get<std::string>().rfind("git_commit: nothing is staged", 0), 0u);

  // An empty object is enough: main goes to origin. The two checks below compare the remote's
  // commit with HEAD and show that the push also set the upstream, which SetUp never did.
  Reply push = agent("POST", "git-push", "{}");
  ASSERT_EQ(push.body["ok"], true) << push.text;
  EXPECT_EQ(git({"rev-parse", "main"}, bare_), git({"rev-parse", "HEAD"}));
  EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "main@{u}"}), "origin/main");
  Reply nowhere = agent("POST", "git-push", R"({"remote":"elsewhere"})");
  EXPECT_EQ(nowhere.body["message"],
            "git_push: this repository has no remote called 'elsewhere' (it has: origin) — "
            "nothing was pushed.");

  // The branch list: a codename is asked for; a dashboard call meets the
  // agent rule.
  Reply anon = req("GET", "git-branch", "", {});
  // No codename gives 400 and a code to act on, not the 401 of a missing session.
  EXPECT_EQ(anon.status, 400);
  EXPECT_EQ(anon.body["code"], "agent_required") << anon.text;
  Reply list = agent("GET", "git-branch");
  EXPECT_EQ(list.body["ok"], true);
  EXPECT_NE(list.body["message"].get<std::string>().find("* main  [local "), std::string::npos);
  // Asking for a new branch still succeeds as a call, but the message says that it cannot switch.
  // The later look at HEAD confirms that main is still checked out.
  Reply named = agent("POST", "git-branch", R"({"name":"dev","create":true})");
  EXPECT_EQ(named.body["ok"], true);
  EXPECT_NE(named.body["message"].get<std::string>().find("cannot switch to 'dev'"),
            std::string::npos);
  // The session alone does not stand in for a codename. Unlike the anonymous call, this one gets
  // 200 with ok false.
  Reply fromPage = dash("POST", "git-branch", R"({"name":"dev"})");
  EXPECT_EQ(fromPage.status, 200) << fromPage.text;
  EXPECT_EQ(fromPage.body["ok"], false);
  EXPECT_EQ(fromPage.body["message"].get<std::string>().rfind("git_branch: agent required", 0), 0u)
      << fromPage.text;
  EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  Reply badBody = agent("POST", "git-commit", "{nope");
  EXPECT_EQ(badBody.status, 400);
  EXPECT_EQ(badBody.body["error"], "invalid JSON body");
}

TEST_F(GitAgentE2E, SetupAndGitFolder) {
  // This second repository is made before the daemon starts and has no commit. It serves as the
  // candidate folder and later as the chosen one.
  fs::create_directories(repo_ + "/tools/sub");
  git({"init", "-q"}, repo_ + "/tools/sub");
  Daemon d(m_);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();

  // A codename may read the setup and the folder, as the calls below show, but changing them takes
  // a session.
  EXPECT_EQ(agent("POST", "git-setup", "{}").status, 401);
  EXPECT_EQ(agent("PUT", "git-dir", R"({"git_dir":"tools/sub"})").status, 401);
  Reply state = agent("GET", "git-setup");
  ASSERT_EQ(state.status, 200) << state.text;
  EXPECT_EQ(state.body["is_repo"], true);
  EXPECT_EQ(state.body["branch"], "main");
  EXPECT_EQ(state.body["user_email"], "");
  Reply folder = agent("GET", "git-dir");
  // An empty git_dir stands for the project folder itself, which is a valid repository here.
  EXPECT_EQ(folder.body, json::parse(R"({"git_dir":"","valid":true,"is_repo":true,
                                         "candidates":["tools/sub"]})"))
      << folder.text;

  cookie_ = daemontest::signInCookie(m_.stateDir(), base_);
  ASSERT_FALSE(cookie_.empty());
  // An empty object changes nothing, so no steps are listed, but the current state still comes
  // back.
  Reply none = dash("POST", "git-setup", "{}");
  ASSERT_EQ(none.status, 200) << none.text;
  EXPECT_EQ(none.body["steps"], json::array());
  EXPECT_EQ(none.body["url"], "file://" + bare_);
  Reply set =
      dash("POST", "git-setup", R"({"user_name":"Ann","user_email":"ann@example.invalid"})");
  // One step for each value that was set: name and address.
  EXPECT_EQ(set.body["steps"].size(), 2u) << set.text;
  // --local reads only the repository's own configuration, so this shows where the value was
  // stored.
  EXPECT_EQ(git({"config", "--local", "user.email"}), "ann@example.invalid");
  // Git's ext:: form runs a command as its transport, so such a URL must be turned down.
  EXPECT_EQ(dash("POST", "git-setup", R"({"url":"ext::sh -c id"})").body["error"],
            "invalid repository URL");

  Reply bad = dash("PUT", "git-dir", R"({"git_dir":"nothere"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "the folder does not exist: nothere");
  Reply put = dash("PUT", "git-dir", R"({"git_dir":"tools/sub"})");
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.body["git_dir"], "tools/sub");
  // The next git call runs in that folder: it has no commit yet.
  Reply sub = agent("GET", "git-setup");
  // The same call gave main before the folder changed; the empty branch shows that git now runs in
  // tools/sub.
  EXPECT_EQ(sub.body["branch"], "");
  auto other = daemontest::curlRequest("DELETE", base_ + "/api/project/p1/git-dir", "", {cookie_});
  // The path exists for GET and PUT, yet another method gets a plain 404 and not 405.
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
  // A word of no row is still declined.
  EXPECT_EQ(dash("GET", "git-nothing").status, 404);
}

}  // namespace
}  // namespace zv::entry
