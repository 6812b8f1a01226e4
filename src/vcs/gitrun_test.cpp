/*
 * Runs real git in temporary repositories to check the runner's output, errors, time limit and
 * environment, plus tables for the text helpers. Shell aliases, given with "-c alias.x=!...", make
 * git run small commands whose output, input and duration the tests choose. processesWith looks
 * through /proc to see whether killed children are gone. The ownership test needs root for its
 * second half and skips that part without it.
 */
#include "vcs/gitrun.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/testing/poll.h"
#include "base/testing/state_env.h"
#include "platform/process.h"
#include "platform/testing/require.h"
#include "vcs/gitdir.h"
#include "vcs/testing/gitenv.h"

namespace zv::vcs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::testing::ScopedEnv;
using zv::testing::TempDir;

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Processes whose command line holds the marker.
int processesWith(const std::string& marker) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    // atoi gives 0 for names such as "self" or "meminfo", which leaves the process folders.
    if (pid <= 0 || !platform::processAlive(pid)) continue;
    std::string cmd = testing::readFile("/proc/" + std::string(e->d_name) + "/cmdline");
    // cmdline separates arguments with NUL, so the marker must lie within one argument.
    if (cmd.find(marker) != std::string::npos) ++n;
  }
  ::closedir(d);
  return n;
}

TEST(GitRunner, OutputErrorsAndStart) {
  TempDir t;
  const std::string root = t.path();
  ASSERT_TRUE(testing::initRepo(root, "a.txt"));

  // Only trailing CR and LF go; leading blanks and inner text stay.
  GitOut out = gitRunBare(root, {"-c", "alias.say=!printf '  lead\\n mid  \\r\\n\\r\\n'", "say"});
  // The printf ends with CR LF twice; those four characters go, and the two blanks before them
  // stop the trim.
  ASSERT_TRUE(out.ok()) << out.err.message();
  EXPECT_EQ(out.output, "  lead\n mid  ");

  // Standard error is merged in the order written.
  GitOut both = gitRunBare(root, {"-c", "alias.mix=!echo one; echo two >&2; echo three", "mix"});
  EXPECT_EQ(both.output, "one\ntwo\nthree");

  // A non-zero exit keeps git's message as the output.
  GitOut bad = gitRun(root, {"rev-parse", "--verify", "nope"});
  EXPECT_EQ(bad.err.message(), "exit status 128");
  EXPECT_NE(bad.output.find("fatal"), std::string::npos) << bad.output;
  EXPECT_EQ(gitErrText(bad.output, bad.err), bad.output);

  // git that cannot start: the start failure, no output.
  {
    // With PATH naming one folder without git, the start itself fails.
    ScopedEnv path("PATH", t.sub("nogit"));
    GitOut none = gitRunBare(root, {"status"});
    EXPECT_EQ(none.output, "");
    EXPECT_EQ(none.err.message().rfind("start git: ", 0), 0u) << none.err.message();
  }

  // The arguments reach git as they are, never through a shell.
  GitOut literal = gitRunBare(root, {"log", "-1", "--format=$(id) `id` ; %s"});
  // A shell would have replaced $(id) and the backquotes and split at ";". "first" is the subject
  // of the commit that initRepo makes.
  EXPECT_EQ(literal.output, "$(id) `id` ; first");
}

TEST(GitRunner, ErrTextTable) {
  // White space alone counts as no output, so the second row falls through to the error; the third
  // has neither and gets the fixed text.
  struct Case {
    std::string out;
    Status err;
    std::string want;
  } cases[] = {
      {"  message \n", Status::error("exit status 1"), "message"},
      {" \n", Status::error("exit status 1"), "exit status 1"},
      {"", Status::ok(), "unknown git error"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gitErrText(c.out, c.err), c.want);
}

TEST(GitRunner, TimeLimitKillsTheWholeGroup) {
  TempDir t;
  ASSERT_TRUE(testing::initRepo(t.path()));
  // An unusual duration for sleep that also serves as the text to look for in command lines, so
  // that other sleeps are not counted.
  const std::string marker = "37.125";
  auto start = std::chrono::steady_clock::now();
  GitOut r = gitRunEnv(t.path(), 1s, {}, {"-c", "alias.nap=!sleep " + marker, "nap"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.err.message(), "killed after the time limit of 1s");
  EXPECT_TRUE(r.err.isTimeout());
  EXPECT_GE(took, 900ms);
  // Far below the sleep's own duration of 37 s, so the run ended because of the limit; the slack
  // is for a slow machine.
  EXPECT_LT(took, 4s);
  // Nothing of the group is left: the alias's shell and its sleep are gone.
  zv::testing::pollUntil([&] { return processesWith(marker) == 0; }, 2s, 50ms);
  // The poll's result is not looked at; this check decides.
  EXPECT_EQ(processesWith(marker), 0);
}

TEST(GitRunner, InAWorkingFolderWithInputAndHeaderEnvironment) {
  TempDir t;
  const std::string plain = t.sub("plain");
  fs::create_directories(plain);
  // No repository needed; the folder is git's working folder.
  GitOut where = gitRunIn(plain, kGitTimeLimit, {}, {"-c", "alias.here=!pwd", "here"});
  ASSERT_TRUE(where.ok()) << where.output;
  // Compared in canonical form, because pwd may print the same folder through other symbolic
  // links.
  EXPECT_EQ(fs::canonical(where.output), fs::canonical(plain));
  // Given bytes are git's standard input; without them it reads nothing.
  GitOut fed = gitRunIn(plain, kGitTimeLimit, {}, {"-c", "alias.in=!cat", "in"}, "a=1\nb=2\n");
  EXPECT_EQ(fed.output, "a=1\nb=2");
  // cat meets the end of input at once; with an inherited terminal it would wait until the limit.
  EXPECT_EQ(gitRunIn(plain, kGitTimeLimit, {}, {"-c", "alias.in=!cat", "in"}).output, "");

  // The header travels as configuration by environment, in this order.
  const std::string header = "Authorization: Basic dXNlcjp0b2s=";
  const std::vector<std::string> env = p43GitConfigEnv(header);
  EXPECT_EQ(env,
            (std::vector<std::string>{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.extraHeader",
                                      "GIT_CONFIG_VALUE_0=" + header}));
  EXPECT_TRUE(p43GitConfigEnv("").empty());
  // The folder becomes a repository at this point, so that its .git/config can be searched for the
  // header.
  ASSERT_TRUE(testing::initRepo(plain));
  GitOut got = gitRunIn(plain, kGitTimeLimit, env, {"config", "--get", "http.extraHeader"});
  EXPECT_EQ(got.output, header);
  EXPECT_EQ(testing::readFile(plain + "/.git/config").find("dXNlcjp0b2s"), std::string::npos);

  // The time limit kills the whole group here too.
  const std::string marker = "41.375";
  // The marker differs from that of the other time-limit test, so a process left by that one is
  // not counted here.
  GitOut slow = gitRunIn(plain, 1s, {}, {"-c", "alias.nap=!sleep " + marker, "nap"});
  EXPECT_TRUE(slow.err.isTimeout());
  zv::testing::pollUntil([&] { return processesWith(marker) == 0; }, 2s, 50ms);
  EXPECT_EQ(processesWith(marker), 0);
}

TEST(GitRunner, NonInteractiveEnvironment) {
  TempDir t;
  const std::string plain = t.sub("plain"), own = t.sub("own");
  ASSERT_TRUE(testing::initRepo(plain));
  ASSERT_TRUE(testing::initRepo(own));
  ASSERT_TRUE(testing::git(own, {"config", "core.sshCommand", "ssh -i key"}).ok());
  const std::string batch = "GIT_SSH_COMMAND=ssh -o BatchMode=yes -o ConnectTimeout=20";

  // The first lookup for this folder, which caches false; the later checks on plain depend on it.
  std::vector<std::string> env = gitNonInteractiveEnv(plain);
  EXPECT_EQ(env, (std::vector<std::string>{"GIT_TERMINAL_PROMPT=0", batch}));
  // The entries reach git.
  GitOut seen =
      gitRun(plain, {"-c", "alias.env=!echo \"$GIT_TERMINAL_PROMPT|$GIT_SSH_COMMAND\"", "env"});
  EXPECT_EQ(seen.output, "0|ssh -o BatchMode=yes -o ConnectTimeout=20");

  // The repository's own ssh command stands.
  EXPECT_TRUE(gitRepoHasOwnSSHCommand(own));
  EXPECT_EQ(gitNonInteractiveEnv(own), (std::vector<std::string>{"GIT_TERMINAL_PROMPT=0"}));
  // Set later: not seen while the daemon runs (cached per git folder).
  ASSERT_TRUE(testing::git(plain, {"config", "core.sshCommand", "ssh -i key"}).ok());
  EXPECT_TRUE(contains(gitNonInteractiveEnv(plain), batch));

  // The user's own values are respected.
  {
    ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
    ScopedEnv ssh("GIT_SSH", "/usr/bin/ssh");
    // plain is cached as having no ssh command, so the missing entry comes from GIT_SSH in the
    // environment.
    EXPECT_TRUE(gitNonInteractiveEnv(plain).empty());
    GitOut kept = gitRun(plain, {"-c", "alias.env=!echo \"$GIT_TERMINAL_PROMPT\"", "env"});
    EXPECT_EQ(kept.output, "1");
  }
  {
    ScopedEnv cmd("GIT_SSH_COMMAND", "ssh -v");
    EXPECT_EQ(gitNonInteractiveEnv(plain), (std::vector<std::string>{"GIT_TERMINAL_PROMPT=0"}));
  }
  // An empty value counts as unset.
  {
    ScopedEnv prompt("GIT_TERMINAL_PROMPT", "");
    EXPECT_TRUE(contains(gitNonInteractiveEnv(plain), "GIT_TERMINAL_PROMPT=0"));
  }
  // Extra entries: the later entry of a name counts.
  GitOut later =
      gitRunEnv(plain, kGitTimeLimit, {"ZV_X=1", "ZV_X=2"}, {"-c", "alias.x=!echo $ZV_X", "x"});
  EXPECT_EQ(later.output, "2");
}

TEST(GitRunner, IsRepoForLinkedWorkTree) {
  TempDir t;
  const std::string main = t.sub("main"), linked = t.sub("linked");
  ASSERT_TRUE(testing::initRepo(main, "a.txt"));
  ASSERT_TRUE(testing::git(main, {"worktree", "add", "-q", linked}).ok());
  // In a linked work tree .git is a file that points to the main repository, so a test for a
  // folder would miss it.
  ASSERT_TRUE(fs::is_regular_file(linked + "/.git"));
  EXPECT_TRUE(gitIsRepo(main));
  EXPECT_TRUE(gitIsRepo(linked));
  // The parent of both has no .git of its own, and gitIsRepo does not look into sub-folders.
  EXPECT_FALSE(gitIsRepo(t.path()));
}

TEST(GitRunner, SafeGitRevTable) {
  // Git itself accepts forms such as "HEAD^" and "a~1", but their signs are outside the allowed
  // set; "caf\xc3\xa9" fails on its bytes above ASCII.
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"feature/x-1.2", true}, {"origin/main", true}, {"a1b2c3", true},
      {"v_1", true},           {"", false},           {"-x", false},
      {"a b", false},          {"a~1", false},        {"HEAD^", false},
      {"caf\xc3\xa9", false},  {"a:b", false},        {"a\nb", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(safeGitRev(c.in), c.ok) << c.in;
}

TEST(GitRunner, OwnershipHint) {
  EXPECT_EQ(gitSafeDirectoryCommand("C:\\Work Space\\app"),
            "git config --global --add safe.directory \"C:/Work Space/app\"");
  EXPECT_EQ(gitSafeDirectoryPath("/srv/a//b/"), "/srv/a/b");
  EXPECT_EQ(gitOwnershipHint("/x", "fatal: not a git repository"), "");

  // The text checks above need no special rights; what follows changes file owners.
  if (::geteuid() != 0)
    ZV_SKIP_MISSING("root") << "needs root to give the repository to another account";
  TempDir t;
  const std::string root = t.sub("repo");
  ASSERT_TRUE(testing::initRepo(root, "a.txt"));
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(e.path().c_str(), 12345, 12345), 0);
  // The iterator gives what is inside the folder but not the folder itself, whose owner git checks
  // too.
  ASSERT_EQ(::lchown(root.c_str(), 12345, 12345), 0);

  GitOut r = gitRun(root, {"status"});
  // The hint replaces the output, while the error keeps git's own exit code.
  EXPECT_EQ(r.err.message(), "exit status 128");
  const std::string head = "git refuses to run in " + root +
                           ": dubious ownership — git's safe.directory protection blocks every "
                           "command there, because the folder is not owned by the account "
                           "running Zorvane.";
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(r.output.rfind(head, 0), 0u) << r.output;
  EXPECT_NE(r.output.find("(a system service runs as root). Nothing was done"), std::string::npos);
  EXPECT_NE(r.output.find("terminal:\n\n    git config --global --add safe.directory " + root +
                          "\n\nthen continue without git for this run. (original git message: "),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.back(), ')');
  // A hint passed in again comes back unchanged.
  EXPECT_EQ(gitOwnershipHint(root, r.output), r.output);
}

}  // namespace
}  // namespace zv::vcs
