// The project's git routes end to end: the real program over repositories
// made with real git, asked with curl under a dashboard session from the
// sign-in link, and the `zorvane git` command against the same daemon.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "entry/gitcmd.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using daemontest::Daemon;
using daemontest::Machine;
using nlohmann::json;

// More than the 5000 entries that the log route is expected to give at most, so a capped answer
// can be told from the whole history.
constexpr int kCommits = 5100;

// text keeps the raw bytes beside the parsed body, because some checks compare exact output such
// as "[]\n". When the answer is not JSON, parsing does not throw and body is a discarded value.
struct Reply {
  int status = 0;
  json body;
  std::string text;
};

// Three projects cover the cases: p1 a repository, p2 a folder without git, p3 an empty folder
// that the git-run test turns into a repository. cookie_ stays empty until a test signs in, so get
// and run are only useful after that.
class GitE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::findExecutable("curl").empty() || platform::findExecutable("git").empty())
      ZV_SKIP_MISSING("curl and git") << "curl or git not installed";
    base_ = "http://127.0.0.1:" + m_.port();
    std::ofstream(m_.dir() + "/gitconfig")
        << "[user]\n\tname = Test Person\n\temail = test@example.com\n"
           "[init]\n\tdefaultBranch = main\n";
    // Git reads this file in place of the user's own configuration, so identity and default branch
    // are the same on every machine. The next setting shuts out the system configuration too.
    m_.addEnv("GIT_CONFIG_GLOBAL", m_.dir() + "/gitconfig");
    m_.addEnv("GIT_CONFIG_NOSYSTEM", "1");
    repo_ = m_.dir() + "/repo";
    plain_ = m_.dir() + "/plain";
    fs::create_directories(repo_);
    fs::create_directories(plain_);
    std::ofstream(plain_ + "/a.txt") << "no git here\n";
    std::ofstream(m_.stateDir() + "/zorvane.projects.json")
        << "{\"projects\":[{\"id\":\"p1\",\"name\":\"repo\",\"path\":\"" << repo_
        << "\"},{\"id\":\"p2\",\"name\":\"plain\",\"path\":\"" << plain_
        << "\"},{\"id\":\"p3\",\"name\":\"fresh\",\"path\":\"" << fresh() << "\"}]}";
    fs::create_directories(fresh());
  }

  // Runs real git in repo_ unless dir names another folder. A failure is recorded with git's
  // output, stderr included, but does not stop the test. The trailing newline stays in the result,
  // so a caller that needs a bare value cuts it off.
  std::string git(const std::vector<std::string>& args, const std::string& stdinBytes = "",
                  const std::string& dir = "") {
    platform::ProcessSpec s;
    s.argv = {"git"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.workDir = dir.empty() ? repo_ : dir;
    s.env = m_.env();
    s.env.push_back({"GIT_AUTHOR_DATE", "@1765000000 +0000"});
    s.env.push_back({"GIT_COMMITTER_DATE", "@1765000000 +0000"});
    if (!stdinBytes.empty()) s.stdinBytes = stdinBytes;
    s.mergeStderr = true;
    s.timeout = std::chrono::seconds(60);
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk() && r.value().ok()) << (r.isOk() ? r.value().out : r.message());
    return r.isOk() ? r.value().out : "";
  }

  // A history of kCommits commits on main, written in one fast-import run.
  void history() {
    // Builds a fast-import stream in memory, since thousands of separate git commit runs would be
    // slow. Each commit is 60 seconds after the one before, so commit 1 is dated
    // 2025-12-06T05:47:40Z and the whole history lies after 2020-01-01.
    git({"init", "-q", "-b", "main"});
    std::string s;
    for (int i = 1; i <= kCommits; ++i) {
      // The stream gives each message's length in bytes before its text: "commit 1" is announced
      // as data 8. A wrong count would make git misread what follows.
      std::string msg = "commit " + std::to_string(i);
      s += "commit refs/heads/main\nmark :" + std::to_string(i) +
           "\ncommitter Test Person <test@example.com> " + std::to_string(1765000000 + i * 60) +
           " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "\n";
      // Links each commit to the mark before it, which gives one straight line of history with
      // commit 1 as its only root.
      if (i > 1) s += "from :" + std::to_string(i - 1) + "\n";
      // Only commit 1 touches a file. The 5 bytes are "base" and its newline.
      if (i == 1) s += "M 644 inline base.txt\ndata 5\nbase\n";
      s += "\n";
    }
    git({"fast-import", "--quiet"}, s);
    // fast-import writes objects and the branch but neither index nor working tree. Without this
    // reset base.txt would count as a staged deletion, and the status checks would see six staged
    // entries instead of five.
    git({"reset", "-q", "--hard", "main"});
  }

  // sub goes into the URL as it stands, so callers percent-encode it themselves, as in
  // since=%202020-01-01%20.
  Reply get(const std::string& sub) {
    auto c = daemontest::curlRequest("GET", base_ + "/api/project/" + sub, "", {cookie_});
    return {c.status, json::parse(c.body, nullptr, false), c.body};
  }

  std::string fresh() const { return m_.dir() + "/fresh"; }
  // POST git-run of p3 with the args; the {"output", "error"} answer.
  Reply run(const std::vector<std::string>& args) {
    // The body is an object such as {"args":["init"]}. Git's own failure is read from "error", not
    // from the HTTP status.
    auto c = daemontest::curlRequest("POST", base_ + "/api/project/p3/git-run",
                                     json{{"args", args}}.dump(), {cookie_});
    return {c.status, json::parse(c.body, nullptr, false), c.body};
  }

  Machine m_;
  std::string base_, repo_, plain_, cookie_;
};

// The order matters: history and staged files exist before the daemon starts, and the commit
// through the command line comes last because it uses up the five staged files that the status
// checks count.
TEST_F(GitE2E, ViewsOverRest) {
  history();
  for (int i = 0; i < 5; ++i)
    std::ofstream(repo_ + "/s" + std::to_string(i) + ".txt") << i << "\n";
  git({"add", "s0.txt", "s1.txt", "s2.txt", "s3.txt", "s4.txt"});
  Daemon d(m_);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  cookie_ = daemontest::signInCookie(m_.stateDir(), base_);
  ASSERT_FALSE(cookie_.empty());

  // Pins the limit rules: 150 by default, also for 0 or a word that is no number; 5000 once since
  // is given without a limit; and 9999 cut to 5000. Spaces around the since date do not matter.
  struct {
    const char* query;
    size_t count;
  } counts[] = {{"", 150},
                {"?since=2020-01-01", 5000},
                {"?limit=9999", 5000},
                {"?limit=0", 150},
                {"?limit=abc", 150},
                {"?limit=7", 7},
                {"?since=%202020-01-01%20", 5000}};
  for (const auto& c : counts) {
    Reply r = get(std::string("p1/git-log") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.text.substr(0, 200);
    ASSERT_TRUE(r.body["commits"].is_array()) << c.query;
    EXPECT_EQ(r.body["commits"].size(), c.count) << c.query;
  }
  // The newest commit comes first, so a limit of 1 shows the tip of main.
  Reply top = get("p1/git-log?limit=1");
  EXPECT_EQ(top.body["commits"][0]["subject"], "commit 5100");
  EXPECT_EQ(top.body["commits"][0]["refs"], "main");
  EXPECT_EQ(top.body["commits"][0]["slots"], json::array({0}));
  // An unreadable date is answered with 200 and an "error" member, with commits still an array, so
  // a client has to look into the body.
  Reply bad = get("p1/git-log?since=yesterday");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, json::parse(R"({"error":"invalid since","commits":[]})"));
  EXPECT_EQ(get("p2/git-log").body,
            json::parse(R"({"error":"not a git repository","commits":[]})"));

  // Five files are staged: with a cap of 2, two are listed and truncated counts the other three.
  Reply capped = get("p1/git-status?cap=2");
  ASSERT_EQ(capped.status, 200);
  EXPECT_EQ(capped.body["branch"], "main");
  EXPECT_EQ(capped.body["staged"].size(), 2u);
  EXPECT_EQ(capped.body["truncated"], 3);
  EXPECT_EQ(capped.body["cap"], 2);
  // With no untracked file the member is null, not an empty array.
  EXPECT_TRUE(capped.body["untracked"].is_null());
  Reply whole = get("p1/git-status");
  EXPECT_EQ(whole.body["staged"].size(), 5u);
  // When nothing is cut off the member is absent, not 0.
  EXPECT_FALSE(whole.body.contains("truncated"));
  EXPECT_EQ(get("p2/git-status").body,
            json::parse(R"({"has_git":false,"error":"not a git repository"})"));

  Reply branches = get("p1/git-branches");
  ASSERT_TRUE(branches.body.is_array());
  EXPECT_EQ(branches.body[0]["name"], "main");
  EXPECT_EQ(branches.body[0]["current"], true);
  EXPECT_EQ(get("p2/git-branches").text, "[]\n");

  // The one commit without a parent is commit 1. Its hash is 40 hex digits, and the cut drops the
  // newline that git prints after it.
  std::string root = git({"rev-list", "--max-parents=0", "HEAD"});
  root = root.substr(0, 40);
  // The root commit answers null although it adds base.txt.
  EXPECT_EQ(get("p1/git-commit-files?hash=" + root).text, "null\n");
  // HEAD~1 names a real commit to git, but this route answers it with 500.
  EXPECT_EQ(get("p1/git-commit-files?hash=HEAD~1").status, 500);
  Reply diff = get("p1/git-diff?ref=working&file=s0.txt");
  EXPECT_EQ(diff.status, 200);
  EXPECT_NE(diff.body["diff"].get<std::string>().find("+0"), std::string::npos) << diff.text;

  // A time that cannot be read is no error here: the answer falls back to the working tree.
  Reply fd = get("p1/git-file-diff?file=s1.txt&at=not-a-time");
  EXPECT_EQ(fd.body["source"], "working");
  // Asked directly and not through get, because Reply does not carry the headers checked below.
  auto out = daemontest::curlRequest("GET", base_ + "/api/project/p1/git-file-diff?file=../x", "",
                                     {cookie_});
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.body, R"({"error":"the file is outside the project","reason":"outside_project"})"
                      "\n");
  EXPECT_NE(out.headers.find("application/json; charset=utf-8"), std::string::npos);
  // By 05:54:00Z commits 1 to 7 exist, the seventh dated 05:53:40. The answer is still commit 1,
  // since no later commit touched base.txt.
  Reply base = get("p1/git-file-diff?file=base.txt&at=2025-12-06T05:54:00Z");
  EXPECT_EQ(base.body["source"], "commit");
  EXPECT_EQ(base.body["subject"], "commit 1");

  // Words and methods that no row names are declined here.
  EXPECT_EQ(get("p1/git-nothing").status, 404);
  EXPECT_EQ(get("nope/git-log").status, 404);

  // The command line: status needs no agent; commit reaches its route and
  // commits what is staged.
  auto st = m_.runSync({"git", "p1", "status", "--cap=1"});
  EXPECT_EQ(st.exitCode, 0) << st.err;
  json sj = json::parse(st.out, nullptr, false);
  EXPECT_EQ(sj["cap"], 1);
  // Five staged files less the one that the cap lets through.
  EXPECT_EQ(sj["truncated"], 4);
  // The loose words are joined to the message "fix it". The agent name is needed, as a commit
  // without one is refused before any request is made.
  auto commit = m_.runSync({"git", "p1", "commit", "fix", "it", "--agent=otter"});
  EXPECT_EQ(commit.exitCode, 0) << commit.err;
  json cj = json::parse(commit.out, nullptr, false);
  EXPECT_EQ(cj["ok"], true) << commit.out;
  EXPECT_NE(cj["message"].get<std::string>().find("(as 'otter')"), std::string::npos);
}

// The Git page's actions in the order the page offers them, and the guards of
// the route.
TEST_F(GitE2E, RunTheDashboardActions) {
  // The steps build on each other: init, a file to commit, the commit, a remote with an upstream,
  // then pull. Moving one breaks those after it.
  Daemon d(m_);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string url = base_ + "/api/project/p3/git-run";
  // Sent before signing in, so it shows that the route asks for a session first.
  auto anon = daemontest::curlRequest("POST", url, R"({"args":["status"]})");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, "{\"error\":\"unauthorized\"}\n");
  cookie_ = daemontest::signInCookie(m_.stateDir(), base_);
  ASSERT_FALSE(cookie_.empty());
  // The JSON ends in the middle of a string, which must give 400 without running git.
  auto cut = daemontest::curlRequest("POST", url, R"({"args":["sta)", {cookie_});
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(json::parse(cut.body, nullptr, false)["error"], "bad json");
  {
    const std::string big = m_.dir() + "/big.json";
    // One byte more than 64 MiB, 67108865 in all. It goes through a file because a body of this
    // size does not fit on a command line.
    std::ofstream(big) << std::string((size_t{64} << 20) + 1, ' ');
    platform::ProcessSpec s;
    // The answer's body is thrown away and -w prints the status code, so stdout is exactly the
    // three digits compared below.
    s.argv = {"curl",
              "-s",
              "-o",
              "/dev/null",
              "-w",
              "%{http_code}",
              "-X",
              "POST",
              "-H",
              cookie_,
              "-H",
              "Content-Type: application/json",
              "--data-binary",
              "@" + big,
              url};
    s.timeout = std::chrono::seconds(60);
    auto r = platform::runProcess(s);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(r.value().out, "413");
  }

  Reply init = run({"init"});
  ASSERT_EQ(init.status, 200) << init.text;
  EXPECT_EQ(init.body["error"], "");
  EXPECT_NE(init.body["output"].get<std::string>().find("Initialized empty Git repository"),
            std::string::npos);
  // Git refuses a commit without changes, so the new repository needs a file first.
  std::ofstream(fresh() + "/a.txt") << "a\n";
  EXPECT_EQ(run({"add", "--", "."}).body["error"], "");
  Reply commit = run({"commit", "-m", "first from the page"});
  EXPECT_EQ(commit.body["error"], "") << commit.text;
  EXPECT_NE(commit.body["output"].get<std::string>().find("first from the page"),
            std::string::npos);
  const std::string bare = m_.dir() + "/remote.git";
  git({"init", "-q", "--bare", bare}, "", m_.dir());
  git({"remote", "add", "origin", bare}, "", fresh());
  // The -u records origin/main as upstream. The pull below names no remote and would fail without
  // it.
  git({"push", "-q", "-u", "origin", "main"}, "", fresh());
  Reply remotes = run({"remote", "-v"});
  // git remote -v puts a tab between the name and the URL.
  EXPECT_NE(remotes.body["output"].get<std::string>().find("origin\t" + bare + " (fetch)"),
            std::string::npos)
      << remotes.text;
  Reply pull = run({"pull"});
  EXPECT_EQ(pull.body["error"], "") << pull.text;
  Reply up = run({"branch", "--set-upstream-to=origin/main"});
  EXPECT_EQ(up.body["error"], "") << up.text;
  EXPECT_NE(up.body["output"].get<std::string>().find("set up to track"), std::string::npos);
  // git log can write its output to a file. From the project folder ../x would be x in the
  // machine's folder, so the check below looks there to prove that nothing was written.
  Reply refused = run({"log", "--output=../x"});
  EXPECT_NE(refused.body["error"].get<std::string>(), "");
  EXPECT_FALSE(fs::exists(m_.dir() + "/x"));
  // The views see what the actions made.
  Reply log = get("p3/git-log");
  // One commit in all: neither the pull nor the refused log added any.
  ASSERT_EQ(log.body["commits"].size(), 1u);
  EXPECT_TRUE(log.body["commits"][0]["parents"].is_null());
  // The push left origin/main at the same commit as main.
  EXPECT_EQ(get("p3/git-status").body["behind"], 0);
}

// Checks the planning alone, with no daemon and no request. The rows cover an escaped project id,
// an upper-case operation, an extra word that status ignores, an empty piece between commas, and a
// --paths of blanks, which counts as not given.
TEST(GitCLI, WordsToRequests) {
  struct Case {
    CommandArgs words;
    std::string agent;
    std::string method, path, body;
    QueryValues query = {};
  } ok[] = {
      {{"p1", "status"}, "", "GET", "/api/project/p1/git-status", ""},
      {{"p 1", "STATUS", "x", "--cap=20"},
       "",
       "GET",
       "/api/project/p%201/git-status",
       "",
       {{"cap", {"20"}}}},
      {{"p1", "commit", "fix", "parser", "--paths=a.go,,b.go"},
       "ann",
       "POST",
       "/api/project/p1/git-commit",
       R"({"message":"fix parser","agent":"ann","paths":["a.go","b.go"]})"},
      {{"p1", "commit", "msg", "--paths= "},
       "ann",
       "POST",
       "/api/project/p1/git-commit",
       R"({"message":"msg","agent":"ann"})"},
      {{"p1", "branch"}, "ann", "GET", "/api/project/p1/git-branch", "", {{"agent", {"ann"}}}},
      {{"p1", "push", "--remote=up", "--branch=dev"},
       "ann",
       "POST",
       "/api/project/p1/git-push",
       R"({"agent":"ann","remote":"up","branch":"dev"})"},
      {{"p1", "push"}, "ann", "POST", "/api/project/p1/git-push", R"({"agent":"ann"})"},
  };
  for (const Case& c : ok) {
    GitCLIPlan p = gitCLIPlan(c.words, c.agent);
    ASSERT_FALSE(p.refused) << c.path << p.out << p.err;
    EXPECT_EQ(p.method, c.method);
    EXPECT_EQ(p.path, c.path);
    // A GET plan carries no body, which compares equal to the empty string in its row.
    EXPECT_EQ(p.body.value_or(""), c.body);
    EXPECT_EQ(p.query, c.query) << c.path;
  }
  // Expected for commit both with and without a message, which fixes the order of checks: the
  // agent is asked for before the message is.
  const std::string agentLine =
      "[zorvane] agent required: pass agent=<codename> (query/body) or header X-Zorvane-Agent "
      "(MCP: argument agent; CLI: --agent=<codename> or env ZORVANE_AGENT) — it names the audit "
      "trail. Nothing was done.\n";
  struct Refusal {
    CommandArgs words;
    std::string agent, out, err;
  } refused[] = {
      {{"p1"}, "", gitCLIUsage(), ""},
      {{"p1", "status", "--verbose"}, "", gitCLIUsage(), "[zorvane] unknown flag: --verbose\n"},
      {{"p1", "commit", "msg"}, "", "", agentLine},
      {{"p1", "commit"}, "", "", agentLine},
      {{"p1", "commit"}, "ann", gitCLIUsage(), ""},
      {{"p1", "branch", "main"},
       "ann",
       "",
       "[zorvane] git branch is read-only: it only lists branches, it cannot switch or create "
       "one. Do that in your own git client.\n"},
      {{"p1", "push", "origin"}, "ann", gitCLIUsage(), ""},
      {{"p1", "Rebase"}, "ann", "unknown git op: rebase (status|commit|branch|push)\n", ""},
  };
  for (const Refusal& c : refused) {
    GitCLIPlan p = gitCLIPlan(c.words, c.agent);
    EXPECT_TRUE(p.refused);
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, c.err);
  }
  // The first 48 bytes are the whole first usage line with its newline; the other lines are not
  // compared here.
  EXPECT_EQ(gitCLIUsage().substr(0, 48), "usage: zorvane git <projectid> status [--cap=N]\n");
}

}  // namespace
}  // namespace zv::entry
