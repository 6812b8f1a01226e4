#include "vcs/gitagent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/pathguard.h"
#include "base/testing/state_env.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "vcs/testing/fakep4.h"
#include "vcs/testing/gitenv.h"

namespace zv::vcs {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::writeFile;

std::string out(const std::string& dir, const std::vector<std::string>& args) {
  testing::GitRun r = git(dir, args);
  EXPECT_TRUE(r.ok()) << r.out;
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
  return s;
}

int commitCount(const std::string& dir) {
  return std::stoi(out(dir, {"rev-list", "--count", "HEAD"}));
}

struct AuditRow {
  std::string root, path, op, agent, detail;
};

class GitAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.sub("proj");
    ASSERT_TRUE(testing::initRepo(root_, "base.txt"));
    saved_ = projects::timelineServices();
    projects::TimelineServices s = saved_;
    s.recordAgentChange = [this](const std::string& root, const std::string& path,
                                 const std::string& op, const std::string& agent,
                                 const std::string& detail) {
      std::lock_guard<std::mutex> g(mu_);
      rows_.push_back({root, path, op, agent, detail});
    };
    projects::setTimelineServices(s);
  }
  void TearDown() override {
    projects::setTimelineServices(saved_);
    projects::setTeamServices({});
    setPlannerLinkAgentCommit({});
  }
  void write(const std::string& rel, const std::string& text) {
    writeFile(root_ + "/" + rel, text);
  }
  std::string show(const std::string& what = "HEAD") {
    return out(root_, {"show", "--name-only", "--format=", what});
  }

  zv::testing::TempDir t_;
  std::string root_;
  projects::TimelineServices saved_;
  std::mutex mu_;
  std::vector<AuditRow> rows_;
};

TEST(ConflictMarkers, BothMarkerLinesInEitherOrder) {
  struct {
    const char* text;
    bool want;
  } cases[] = {
      {"a\n<<<<<<< HEAD\nx\n=======\ny\n>>>>>>> other\n", true},
      {">>>>>>> b\r\n<<<<<<< a\r\n", true},
      {"<<<<<<< HEAD\nx\n=======\n", false},
      {"<<<<<<<HEAD\n>>>>>>>b\n", false},
      {" <<<<<<< a\n>>>>>>> b\n", false},
      {"=======\n", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hasConflictMarkers(c.text), c.want) << c.text;
}

TEST_F(GitAgent, CommitEverythingButTheDataFolder) {
  write("a.txt", "a\n");
  write("dir/b.txt", "b\n");
  write(".zorvane/settings.json", "{}\n");
  write(".zorvane/index.db", "x");
  std::string hash, title, linkAgent;
  setPlannerLinkAgentCommit([&](const std::string&, const std::string& agent, const std::string& h,
                                const std::string& t) { linkAgent = agent, hash = h, title = t; });
  GitOpReply r = gitAgentCommit(root_, "  Add a and b\n\nBody line  ", {}, "otter");
  ASSERT_TRUE(r.success) << r.reply;
  EXPECT_EQ(show(), "a.txt\ndir/b.txt");
  const std::string shortHash = out(root_, {"rev-parse", "--short", "HEAD"});
  EXPECT_EQ(r.reply, "✅ committed " + shortHash +
                         " on main: 2 file(s) (as 'otter').\n  a.txt\n  dir/b.txt\nThe commit is "
                         "LOCAL. It is not on any remote until git_push is called.");
  EXPECT_EQ(out(root_, {"log", "-1", "--format=%B"}), "Add a and b\n\nBody line");
  ASSERT_EQ(rows_.size(), 1u);
  EXPECT_EQ(rows_[0].root, root_);
  EXPECT_EQ(rows_[0].path, "");
  EXPECT_EQ(rows_[0].op, "commit");
  EXPECT_EQ(rows_[0].agent, "otter");
  EXPECT_EQ(rows_[0].detail, shortHash + " Add a and b");
  EXPECT_EQ(hash, out(root_, {"rev-parse", "HEAD"}));
  EXPECT_EQ(title, "Add a and b");
  EXPECT_EQ(linkAgent, "otter");
  EXPECT_NE(out(root_, {"status", "--porcelain"}).find("?? .zorvane/"), std::string::npos);
}

TEST_F(GitAgent, CommitMeetsTheTeamLockAndPerforce) {
  using V = std::vector<std::string>;
  write("a.txt", "a\n");
  write("b.txt", "b\n");
  auto log = std::make_shared<V>();
  auto install = [&](std::string colleagueHolds) {
    projects::TeamServices ts;
    ts.teamLockingActive = [](const std::string&) { return true; };
    ts.teamTryLock = [log, colleagueHolds](const std::string&, const std::string& p) {
      log->push_back("try " + p);
      projects::TeamLockTry t;
      t.held = p != colleagueHolds;
      t.holder = t.held ? "me@x.org" : "Ann";
      return t;
    };
    ts.teamReleaseMyLock = [log](const std::string&, const std::string& p) {
      log->push_back("release " + p);
      return Status::ok();
    };
    projects::setTeamServices(ts);
    log->clear();
  };
  const int before = commitCount(root_);
  install("b.txt");
  GitOpReply r = gitAgentCommit(root_, "Add a and b", {}, "otter");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.reply,
            "git_commit: \xE2\x9B\x94 Ann is editing b.txt right now \xE2\x80\x94 wait until they "
            "release the lock (cooperative team lock). The changes are still staged \xE2\x80\x94 "
            "nothing was committed.");
  EXPECT_EQ(commitCount(root_), before);
  EXPECT_EQ(*log, (V{"try a.txt", "try b.txt", "release a.txt"}));
  install("");
  r = gitAgentCommit(root_, "Add a and b", {}, "otter");
  ASSERT_TRUE(r.success) << r.reply;
  EXPECT_EQ(*log, (V{"try a.txt", "try b.txt", "release a.txt", "release b.txt"}));
  projects::setTeamServices({});  // no team: no lock is asked for

  // A file Perforce has locked for someone else stays out of the commit.
  testing::FakeP4 p4;
  write(".p4config", "P4PORT=ssl:p4:1666\nP4CLIENT=ws\n");
  write("c.txt", "c\n");
  p4.answer({"-ztag", "fstat", "-Ol", root_ + "/c.txt"},
            "... depotFile //depot/c.txt\n... headRev 1\n... headType text\n... otherLock\n"
            "... ... otherLock0 bob@bobws\n");
  r = gitAgentCommit(root_, "Add c", {"c.txt"}, "otter");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.reply.rfind("git_commit: \xE2\x9B\x94 [p4_locked] c.txt is locked in Perforce by "
                          "bob@bobws",
                          0),
            0u)
      << r.reply;
  EXPECT_EQ(commitCount(root_), before + 1);
}

TEST_F(GitAgent, GitSubFolderGetsNoExclusion) {
  const std::string sub = root_ + "/sub";
  ASSERT_TRUE(testing::initRepo(sub, "s.txt"));
  write(".zorvane/settings.json", R"({"git_dir": "sub"})");
  write("sub/.zorvane/kept.txt", "inside the working copy\n");
  write("sub/new.txt", "n\n");
  GitOpReply r = gitAgentCommit(root_, "sub commit", {}, "otter");
  ASSERT_TRUE(r.success) << r.reply;
  // Nothing is excluded by git; a data folder inside the working copy is
  // still no file an agent may write, so it is left out by the check.
  EXPECT_EQ(out(sub, {"show", "--name-only", "--format=", "HEAD"}), "new.txt");
  EXPECT_NE(r.reply.find("  sub/.zorvane/kept.txt \xE2\x80\x94 "), std::string::npos) << r.reply;
  // Replies name project paths.
  EXPECT_NE(r.reply.find("\n  sub/new.txt\n"), std::string::npos) << r.reply;
  // A path of the project outside the git folder is refused.
  write("top.txt", "t\n");
  GitOpReply outside = gitAgentCommit(root_, "x", {"top.txt"}, "otter");
  EXPECT_FALSE(outside.success);
  EXPECT_EQ(outside.reply,
            "git_commit: the path top.txt is outside the git folder of this project (sub) — "
            "nothing was staged or committed.");
}

// Commits take only what an agent may write: names, globs and folders are
// expanded by git and each path checked; pathspec magic is refused.
TEST_F(GitAgent, CommitRefusesWhatAnAgentMayNotWrite) {
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  write(".env.staging", "T=1\n");
  write("id_ed25519", key);
  write("ops/deploy_key", key);
  write(".github/workflows/ci.yml", "on: push\n");
  write(".zorvane/settings.json", R"({"protected_paths": ["secret/"]})");
  write("secret/plan.txt", "plan\n");
  write("src/ok.txt", "ok\n");
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {{".env.staging"},
       "git_commit: .env.staging may not be committed by an agent \xE2\x80\x94 it is a .env file"},
      {{"src/ok.txt", "id_ed25519"}, "id_ed25519 may not be committed"},
      {{"ops/deploy_key"}, kPrivateKeyTextReason},
      {{"ops"}, "ops/deploy_key may not be committed"},
      {{"*"}, "may not be committed"},
      {{"ops/*_key"}, "ops/deploy_key may not be committed"},
      {{".github"}, "a CI workflow"},
      {{"secret/plan.txt"}, "[protected_path]"},
      {{":(top)*"}, "uses git's pathspec magic"},
      {{":/src"}, "uses git's pathspec magic"},
      {{":!src"}, "uses git's pathspec magic"},
  };
  // The project's protected paths (the policy the daemon installs at start).
  setPolicyDeniedReason([](const std::string&, const std::string& rel) {
    return rel.rfind("secret/", 0) == 0 ? std::string("[protected_path] a protected path")
                                        : std::string();
  });
  const int before = commitCount(root_);
  for (const Case& c : cases) {
    GitOpReply r = gitAgentCommit(root_, "try", c.paths, "otter");
    EXPECT_FALSE(r.success) << c.paths[0];
    EXPECT_NE(r.reply.find(c.want), std::string::npos) << c.paths[0] << ": " << r.reply;
    EXPECT_EQ(out(root_, {"diff", "--cached", "--name-only"}), "") << c.paths[0];
  }
  EXPECT_EQ(commitCount(root_), before);
  setPolicyDeniedReason({});
  // Its own file it commits.
  GitOpReply own = gitAgentCommit(root_, "own", {"src/*.txt"}, "otter");
  ASSERT_TRUE(own.success) << own.reply;
  EXPECT_EQ(show(), "src/ok.txt");
}

// A commit without paths, and what someone staged before: denied files are
// taken out of the staged set and named; the rest is committed.
TEST_F(GitAgent, CommitLeavesOutStagedSecrets) {
  write(".env.production", "T=1\n");
  write("notes/key.txt", "x\n-----BEGIN RSA PRIVATE KEY-----\nAAAA\n");
  write("a.txt", "a\n");
  ASSERT_TRUE(git(root_, {"add", "-f", ".env.production", "notes/key.txt"}).ok());
  // The working file no longer holds the key; the staged one does.
  write("notes/key.txt", "clean now\n");
  GitOpReply r = gitAgentCommit(root_, "work", {"a.txt"}, "otter");
  ASSERT_TRUE(r.success) << r.reply;
  EXPECT_EQ(show(), "a.txt");
  EXPECT_NE(r.reply.find("Left out of the commit and unstaged"), std::string::npos) << r.reply;
  EXPECT_NE(r.reply.find("  .env.production \xE2\x80\x94 a .env file"), std::string::npos)
      << r.reply;
  EXPECT_NE(r.reply.find("  notes/key.txt \xE2\x80\x94 "), std::string::npos) << r.reply;
  EXPECT_EQ(out(root_, {"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(out(root_, {"ls-files", ".env.production"}), "");
  // Only denied files staged: nothing is committed, and they are named.
  fs::remove(root_ + "/notes/key.txt");
  ASSERT_TRUE(git(root_, {"add", "-f", ".env.production"}).ok());
  const int before = commitCount(root_);
  GitOpReply none = gitAgentCommit(root_, "again", {".env.production"}, "otter");
  EXPECT_FALSE(none.success);
  ASSERT_TRUE(git(root_, {"add", "-f", ".env.production"}).ok());
  GitOpReply all = gitAgentCommit(root_, "again", {}, "otter");
  EXPECT_FALSE(all.success) << all.reply;
  EXPECT_NE(all.reply.find(".env.production"), std::string::npos) << all.reply;
  EXPECT_EQ(commitCount(root_), before);
}

TEST_F(GitAgent, RefusalsCommitNothing) {
  write("a.txt", "changed\n");
  const std::string sentence =
      " A commit message is a sentence describing the change, e.g. \"Fix off-by-one in "
      "pagination\".";
  struct {
    std::string message;
    std::vector<std::string> paths;
    std::string reply;  // the whole reply, or its start when it ends in "…"
  } cases[] = {
      {"ok",
       {"base.txt"},
       "git_commit: nothing is staged — no commit was created (Zorvane never makes an empty "
       "commit). Either you have not changed anything yet, or the paths you passed match no "
       "modified file. Call git_status to see what the working tree actually holds."},
      {"ok",
       {"missing.txt"},
       "git_commit: staging failed: fatal: pathspec 'missing.txt' did not match any files — "
       "nothing was committed."},
      {"-m oops",
       {},
       "git_commit: 'message' starts with '-' (-m) — refused. A value that looks like an option "
       "is how a flag gets smuggled into git's argument list; Zorvane builds the flags itself "
       "and takes only values from you." +
           sentence},
      {"   ", {}, "git_commit: 'message' is empty — nothing was done." + sentence},
      {std::string(8001, 'x'),
       {},
       "git_commit: 'message' is 8001 characters, over the 8000 limit — nothing was committed. "
       "Put the summary on the first line and keep the body short."},
      {"ok",
       {"../out.txt"},
       "git_commit: the path ../out.txt is not inside the project — nothing was staged or "
       "committed. Paths are relative to the project root: no absolute path, no '..'."},
      {"ok",
       {"--force"},
       "git_commit: path \"--force\" starts with '-' (--force) — refused. A value that looks "
       "like an option is how a flag gets smuggled into git's argument list; Zorvane builds the "
       "flags itself and takes only values from you."},
  };
  for (const auto& c : cases) {
    GitOpReply r = gitAgentCommit(root_, c.message, c.paths, "otter");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.reply, c.reply);
  }
  EXPECT_EQ(commitCount(root_), 1);
  EXPECT_TRUE(rows_.empty());
  // Exactly 8000 bytes pass.
  GitOpReply r = gitAgentCommit(root_, std::string(8000, 'y'), {"a.txt"}, "otter");
  EXPECT_TRUE(r.success) << r.reply;
  EXPECT_EQ(commitCount(root_), 2);

  zv::testing::TempDir plain;
  EXPECT_EQ(gitAgentCommit(plain.path(), "m", {}, "otter").reply,
            "git_commit: this project is not a git repository (no .git) — nothing was "
            "committed.");
}

TEST_F(GitAgent, ConflictMarkersStopTheMergeUntilRemoved) {
  write("f.txt", "one\n");
  write("g.txt", "g\n");
  ASSERT_TRUE(testing::commitAll(root_, "add f"));
  out(root_, {"checkout", "-q", "-b", "side"});
  write("f.txt", "side\n");
  ASSERT_TRUE(testing::commitAll(root_, "side change"));
  out(root_, {"checkout", "-q", "main"});
  write("f.txt", "main\n");
  write("g.txt", "g2\n");
  ASSERT_TRUE(testing::commitAll(root_, "main change"));
  EXPECT_FALSE(git(root_, {"merge", "side"}).ok());

  GitOpReply r = gitAgentCommit(root_, "merge side", {}, "otter");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.reply.substr(0, r.reply.find("\nGit stopped")),
            "git_commit: this repository is in the middle of a merge and 1 file(s) still "
            "contain conflict markers — nothing was staged or committed:\n  f.txt");
  EXPECT_NE(r.reply.find("`git merge --abort`"), std::string::npos);
  const std::string tail = "Zorvane never commits conflict markers.";
  EXPECT_EQ(r.reply.substr(r.reply.size() - tail.size()), tail);
  EXPECT_EQ(gitUnresolvedConflicts(root_), std::vector<std::string>{"f.txt"});

  write("f.txt", "main and side\n");
  EXPECT_TRUE(gitUnresolvedConflicts(root_).empty());
  GitOpReply done = gitAgentCommit(root_, "merge side", {}, "otter");
  ASSERT_TRUE(done.success) << done.reply;
  EXPECT_EQ(out(root_, {"log", "-1", "--format=%P"}).find(' ') != std::string::npos, true);
  EXPECT_EQ(testing::readFile(root_ + "/f.txt"), "main and side\n");
}

TEST_F(GitAgent, DeletedConflictSideCountsAsConflicted) {
  write("f.txt", "one\n");
  ASSERT_TRUE(testing::commitAll(root_, "add f"));
  out(root_, {"checkout", "-q", "-b", "side"});
  out(root_, {"rm", "-q", "f.txt"});
  out(root_, {"commit", "-q", "-m", "drop f"});
  out(root_, {"checkout", "-q", "main"});
  write("f.txt", "changed\n");
  ASSERT_TRUE(testing::commitAll(root_, "change f"));
  EXPECT_FALSE(git(root_, {"merge", "side"}).ok());
  fs::remove(root_ + "/f.txt");
  EXPECT_EQ(gitUnresolvedConflicts(root_), std::vector<std::string>{"f.txt"});
}

TEST_F(GitAgent, FallbackIdentityWithoutAnEmail) {
  const std::string empty = t_.sub("empty.gitconfig");
  writeFile(empty, "");
  zv::testing::ScopedEnv cfg("GIT_CONFIG_GLOBAL", empty);
  zv::testing::ScopedEnv an("GIT_AUTHOR_NAME", std::nullopt), ae("GIT_AUTHOR_EMAIL", std::nullopt),
      cn("GIT_COMMITTER_NAME", std::nullopt), ce("GIT_COMMITTER_EMAIL", std::nullopt);
  EXPECT_EQ(gitAgentName(), "Zorvane Agent");
  EXPECT_EQ(gitAgentEmail(), "agent@zorvane.invalid");
  for (bool withName : {false, true}) {
    if (withName) out(root_, {"config", "--local", "user.name", "Local Name"});
    write("id.txt", withName ? "named\n" : "anonymous\n");
    GitOpReply r = gitAgentCommit(root_, "identity", {"id.txt"}, "otter");
    ASSERT_TRUE(r.success) << r.reply;
    EXPECT_EQ(out(root_, {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
              "Zorvane Agent <agent@zorvane.invalid>|Zorvane Agent <agent@zorvane.invalid>")
        << withName;
  }
  out(root_, {"config", "--local", "user.email", "me@example.invalid"});
  EXPECT_TRUE(gitIdentityEnv(root_).empty());
  write("id.txt", "configured\n");
  ASSERT_TRUE(gitAgentCommit(root_, "identity", {"id.txt"}, "otter").success);
  EXPECT_EQ(out(root_, {"log", "-1", "--format=%an <%ae>"}), "Local Name <me@example.invalid>");
}

TEST_F(GitAgent, LongListsStopAtTwenty) {
  for (int i = 0; i < 25; ++i)
    write("f" + std::string(i < 10 ? "0" : "") + std::to_string(i), "x");
  GitOpReply r = gitAgentCommit(root_, "many", {}, "otter");
  ASSERT_TRUE(r.success) << r.reply;
  EXPECT_NE(r.reply.find(": 25 file(s) (as 'otter').\n"), std::string::npos);
  EXPECT_NE(r.reply.find("  f19\n  … and 5 more\nThe commit is LOCAL."), std::string::npos)
      << r.reply;
  EXPECT_EQ(r.reply.find("f20"), std::string::npos);
}

TEST_F(GitAgent, ConcurrentCommitsAreServedOneAfterTheOther) {
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i) {
    write("a/" + std::to_string(i), "a");
    write("b/" + std::to_string(i), "b");
  }
  std::vector<std::string> pa, pb;
  for (int i = 0; i < kFiles; ++i)
    pa.push_back("a/" + std::to_string(i)), pb.push_back("b/" + std::to_string(i));
  GitOpReply ra, rb;
  std::thread ta([&] { ra = gitAgentCommit(root_, "from a", pa, "ann"); });
  std::thread tb([&] { rb = gitAgentCommit(root_, "from b", pb, "bob"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.success) << ra.reply;
  ASSERT_TRUE(rb.success) << rb.reply;
  EXPECT_EQ(commitCount(root_), 3);
  for (const char* rev : {"HEAD", "HEAD~1"}) {
    std::string files = show(rev);
    const bool a = files.find("a/") != std::string::npos;
    const bool b = files.find("b/") != std::string::npos;
    EXPECT_NE(a, b) << rev << ": " << files;
  }
  EXPECT_EQ(rows_.size(), 2u);
}

class GitAgentRemote : public GitAgent {
 protected:
  void SetUp() override {
    GitAgent::SetUp();
    bare_ = t_.sub("remote.git");
    fs::create_directories(bare_);
    out(bare_, {"init", "-q", "--bare"});
    out(root_, {"remote", "add", "origin", "file://" + bare_});
  }
  std::string bare_;
};

TEST_F(GitAgentRemote, PushSetsTheUpstreamOnce) {
  EXPECT_FALSE(git(root_, {"rev-parse", "--abbrev-ref", "main@{u}"}).ok());
  GitOpReply r = gitAgentPush(root_, "  ", "", "otter");
  ASSERT_TRUE(r.success) << r.reply;
  EXPECT_EQ(r.reply.substr(0, r.reply.find('\n')), "✅ pushed main to 'origin' (as 'otter').");
  EXPECT_EQ(out(root_, {"rev-parse", "--abbrev-ref", "main@{u}"}), "origin/main");
  EXPECT_EQ(out(bare_, {"rev-parse", "main"}), out(root_, {"rev-parse", "HEAD"}));
  write("a.txt", "a\n");
  ASSERT_TRUE(gitAgentCommit(root_, "second", {}, "otter").success);
  ASSERT_TRUE(gitAgentPush(root_, "origin", "main", "otter").success);
  EXPECT_EQ(out(bare_, {"rev-parse", "main"}), out(root_, {"rev-parse", "HEAD"}));
}

TEST_F(GitAgentRemote, RefusalsPushNothing) {
  out(root_, {"remote", "add", "backup", "file://" + bare_});
  struct {
    std::string remote, branch, reply;
  } cases[] = {
      {"upstream", "",
       "git_push: this repository has no remote called 'upstream' (it has: backup, origin) — "
       "nothing was pushed."},
      {"or;igin", "", "git_push: or;igin is not a valid remote name — refused."},
      {"origin", "ma in", "git_push: ma in is not a valid branch name — refused."},
      {"origin", "--force",
       "git_push: 'branch' starts with '-' (--force) — refused. A value that looks like an "
       "option is how a flag gets smuggled into git's argument list; Zorvane builds the flags "
       "itself and takes only values from you."},
  };
  for (const auto& c : cases) {
    GitOpReply r = gitAgentPush(root_, c.remote, c.branch, "otter");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.reply, c.reply);
  }
  EXPECT_FALSE(git(bare_, {"rev-parse", "--verify", "main"}).ok());
  out(root_, {"checkout", "-q", "--detach"});
  EXPECT_EQ(gitAgentPush(root_, "", "", "otter").reply,
            "git_push: cannot determine the current branch (detached HEAD?) — pass 'branch' "
            "explicitly.");
}

TEST_F(GitAgentRemote, RejectedPushIsNotRetried) {
  ASSERT_TRUE(gitAgentPush(root_, "", "", "otter").success);
  const std::string other = t_.sub("other");
  out(t_.path(), {"clone", "-q", "file://" + bare_, other});
  writeFile(other + "/theirs.txt", "t\n");
  ASSERT_TRUE(testing::commitAll(other, "theirs"));
  out(other, {"push", "-q"});
  const std::string theirs = out(other, {"rev-parse", "HEAD"});
  write("mine.txt", "m\n");
  ASSERT_TRUE(gitAgentCommit(root_, "mine", {}, "otter").success);
  GitOpReply r = gitAgentPush(root_, "", "", "otter");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.reply.rfind("git_push: push to origin/main failed: ", 0), 0u) << r.reply;
  EXPECT_NE(r.reply.find("rejected"), std::string::npos) << r.reply;
  EXPECT_NE(r.reply.find(". Nothing was pushed. A rejection usually means the remote moved on — "
                         "the human has to pull/rebase; Zorvane will not force-push under any "
                         "circumstances."),
            std::string::npos);
  EXPECT_EQ(out(bare_, {"rev-parse", "main"}), theirs);
}

TEST_F(GitAgent, BranchListIsReadOnly) {
  // 204 more branches at HEAD, written as loose refs in one go.
  const std::string head = out(root_, {"rev-parse", "HEAD"});
  for (int i = 0; i < 204; ++i)
    writeFile(root_ + "/.git/refs/heads/w" + std::to_string(1000 + i), head + "\n");
  GitOpReply all = gitAgentBranch(root_, "", false, false, "otter");
  ASSERT_TRUE(all.success) << all.reply.substr(0, 200);
  EXPECT_EQ(all.reply.rfind("205 branch(es); '*' marks the one you are on:\n", 0), 0u);
  EXPECT_NE(all.reply.find("  … and 5 more not listed\ngit_branch is read-only: listing only. "
                           "Ask the project owner to switch or create a branch."),
            std::string::npos);
  size_t rows = 0;
  for (size_t at = all.reply.find("  ["); at != std::string::npos;
       at = all.reply.find("  [", at + 1))
    ++rows;
  EXPECT_EQ(rows, 200u);
  const std::string hash = out(root_, {"rev-parse", "--short", "HEAD"});
  EXPECT_NE(all.reply.find("* main  [local " + hash + "]\n"), std::string::npos);
  EXPECT_NE(all.reply.find("\n  w1000  [local " + hash + "]\n"), std::string::npos);

  GitOpReply named = gitAgentBranch(root_, " w1000 ", true, true, "otter");
  EXPECT_TRUE(named.success);
  EXPECT_NE(named.reply.find("git_branch is read-only: it cannot switch to 'w1000' or any other "
                             "branch. Ask the project owner to switch it in their own git "
                             "client."),
            std::string::npos);
  EXPECT_EQ(out(root_, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  zv::testing::TempDir plain;
  EXPECT_EQ(gitAgentBranch(plain.path(), "", false, false, "").reply,
            "git_branch: this project is not a git repository (no .git).");
}

}  // namespace
}  // namespace zv::vcs
