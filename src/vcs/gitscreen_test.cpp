/*
 * Runs the screens against real repositories in temporary folders and checks the exact refusal
 * texts as well as what git changed or left alone. The fixture gives a test its own repository
 * with a bare origin, and most tests go through gitRunCmd, so that argument screens, path checks,
 * write gate and git itself work together. The last test calls the agent-side functions directly
 * on a repository of its own. Repository state is mostly read back with the testing git helper
 * instead of the code under test, so a fault in gitRunCmd cannot hide itself.
 */
#include "vcs/gitscreen.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "base/testing/state_env.h"
#include "projects/teamstub.h"
#include "vcs/gitdir.h"
#include "vcs/testing/gitenv.h"

namespace zv::vcs {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing::git;
using testing::writeFile;

// Starts with the closing backtick, because a case supplies the opening one with the sub-command:
// "`git checkout" + kWorkTree reads "`git checkout` moves or discards ...". The sub-command stands
// alone there, so `reset --hard` is expected as `git reset`.
const std::string kWorkTree =
    "` moves or discards the working tree, and Zorvane never does that on its own: an agent or a "
    "panel that switches branch, merges, rebases or resets can carry away — or destroy — work "
    "somebody has not committed yet, and nothing here can put it back. Reading the repository "
    "(status, diff, log, show, branch, blame), staging, committing, fetching and pulling are "
    "available. For anything else the project owner uses their own git client";
// Also starts with the closing backtick, but here the case puts the whole argument list in front,
// as in "`git remote add x /tmp/elsewhere`: here `remote` only lists ...".
const std::string kRemoteOnly =
    "`: here `remote` only lists the remotes (remote, remote -v, remote show <name>, remote "
    "get-url <name>)";

// The argument is expected exactly as the caller spelled it, attached value and abbreviation
// included: "--outp=../x" is named as such, not as the option it shortens. With a separate value
// the option alone is named, "--out" and not "../x".
std::string notAllowed(const std::string& a) {
  return "argument not allowed: " + a;
}
std::string outside(const std::string& a) {
  return a + " is outside the git folder of this project";
}
// The name is the first word that fails as a remote. For {"fetch", "--depth", "1", "origin"} that
// is "1", because a separated option value is read as a remote name; hence the hint about the "="
// form.
std::string notRemote(const std::string& sub, const std::string& name) {
  return "`git " + sub + "`: " + name + " is not a remote configured in this repository; here " +
         sub +
         " takes only a configured remote name, and option values go in the \"=\" form "
         "(--depth=1)";
}
// Takes the option alone: `branch -m main x` must name "-m" without the two branch names. Creating
// a branch by a bare name has a text of its own in the table below.
std::string branchWrite(const std::string& a) {
  return "git branch " + a +
         " creates, deletes or renames a branch: Zorvane never moves a repository's branches. Ask "
         "the project owner to do it in their own git client";
}

// gtest builds the fixture anew for each test, so commits, remotes and config of one test do not
// reach the next. The team services are not part of it and have to be reset by the test that sets
// them.
class GitScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.sub("proj");
    ASSERT_TRUE(testing::initRepo(root_, "a.txt"));
    // The origin must hold main as well: later tests clone it, and set origin/main as the upstream
    // without a push of their own.
    ASSERT_TRUE(testing::addBareOrigin(root_, t_.sub("origin.git")));
    // The template folder really exists, so the refused `init --templat=` case cannot pass merely
    // because its path is missing.
    fs::create_directories(t_.sub("tmpl/hooks"));
  }
  zv::testing::TempDir t_;
  std::string root_;
};

TEST_F(GitScreens, RefusalsThroughGitRunCmd) {
  const std::string tmpl = t_.sub("tmpl");
  // Whole messages are compared, so the table also fixes which screen answers first: `fetch
  // --multiple origin /tmp/other` is refused for the flag, not for the path. The clusters mix
  // harmless and refused letters: in "-aFx" the a passes and F refuses, "-nm" falls at n (short
  // for --no-verify), and in "-la" of tag the l lists while a would make an annotated tag.
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{}, "no command provided"},
      {{"push", "origin"},
       "push is not available here: use POST /api/project/{id}/git-push (the git_push tool). "
       "Zorvane never force-pushes"},
      {{"checkout", "main"}, "`git checkout" + kWorkTree},
      {{"reset", "--hard"}, "`git reset" + kWorkTree},
      {{"stash"}, "`git stash" + kWorkTree},
      {{"clean", "-fd"}, "`git clean" + kWorkTree},
      {{"gc"}, "command not allowed: gc"},
      {{"config", "core.fsmonitor", "x"}, "command not allowed: config"},
      // Files written or read anywhere.
      {{"log", "--output=../x"}, notAllowed("--output=../x")},
      {{"log", "--outp=../x"}, notAllowed("--outp=../x")},
      {{"show", "--out", "../x"}, notAllowed("--out")},
      {{"diff", "--no-index", "a.txt", "/dev/null"}, notAllowed("--no-index")},
      {{"diff", "/etc/hostname", "/dev/null"}, outside("/etc/hostname")},
      {{"diff", "../proj/a.txt", "x"}, outside("../proj/a.txt")},
      {{"blame", "--contents", "/etc/hostname", "a.txt"}, notAllowed("--contents")},
      {{"blame", "-S", "/etc/hostname", "a.txt"}, notAllowed("-S")},
      {{"blame", "-lS/etc/hostname", "a.txt"}, notAllowed("-lS/etc/hostname")},
      {{"blame", "--ignore-revs=/etc/hostname", "a.txt"},
       notAllowed("--ignore-revs=/etc/hostname")},
      {{"ls-files", "-X", "/etc/hostname"}, notAllowed("-X")},
      {{"ls-files", "-oX/etc/hostname"}, notAllowed("-oX/etc/hostname")},
      {{"ls-files", "--exclude-fr=/etc/hostname"}, notAllowed("--exclude-fr=/etc/hostname")},
      {{"add", "--pathspec-from=/etc/hostname"}, notAllowed("--pathspec-from=/etc/hostname")},
      {{"commit", "-F", "x"}, notAllowed("-F")},
      {{"commit", "-aFx"}, notAllowed("-aFx")},
      {{"commit", "--fil=x"}, notAllowed("--fil=x")},
      {{"commit", "-t", "x"}, notAllowed("-t")},
      {{"init", "--templat=" + tmpl}, notAllowed("--templat=" + tmpl)},
      {{"fetch", "--upload-pac=x"}, notAllowed("--upload-pac=x")},
      {{"fetch", "--upload-pack=x"}, notAllowed("--upload-pack=x")},
      {{"log", "--exec=x"}, notAllowed("--exec=x")},
      {{"status", "-C", "/tmp"}, notAllowed("-C")},
      {{"log", "-c", "core.pager=x"}, notAllowed("-c")},
      {{"log", "-ccore.pager=x"}, notAllowed("-ccore.pager=x")},
      {{"log", "--grep=a\nb"}, "argument contains a newline"},
      // Paths after "--".
      {{"status", "--", "../outside"}, outside("../outside")},
      {{"add", "--", "/etc/hostname"}, outside("/etc/hostname")},
      {{"status", "--", ":(top)x"}, notAllowed(":(top)x")},
      {{"status", "--", ":!a.txt"}, notAllowed(":!a.txt")},
      // init only in the git folder, values in the "=" form.
      {{"init", "sub"},
       "`git init sub`: here `init` creates the repository in the project's git folder only, and "
       "option values go in the \"=\" form (--initial-branch=main)"},
      {{"init", "-b", "main"},
       "`git init main`: here `init` creates the repository in the project's git folder only, and "
       "option values go in the \"=\" form (--initial-branch=main)"},
      // remote only lists.
      {{"remote", "add", "x", "/tmp/elsewhere"}, "`git remote add x /tmp/elsewhere" + kRemoteOnly},
      {{"remote", "set-url", "origin", "/tmp/x"},
       "`git remote set-url origin /tmp/x" + kRemoteOnly},
      {{"remote", "-v", "extra"}, "`git remote -v extra" + kRemoteOnly},
      {{"remote", "show", "nope"}, notRemote("remote", "nope")},
      // fetch and pull: configured remotes, no ":" refspecs.
      {{"fetch", "file:///tmp/other"}, notRemote("fetch", "file:///tmp/other")},
      {{"pull", "/tmp/other", "main"}, notRemote("pull", "/tmp/other")},
      {{"fetch", "origin", "+main:main"}, notAllowed("+main:main")},
      {{"fetch", "--depth", "1", "origin"}, notRemote("fetch", "1")},
      {{"fetch", "--multiple", "origin", "/tmp/other"}, notAllowed("--multiple")},
      {{"fetch", "--", "origin"}, notAllowed("--")},
      // commit is screened like the agents' commit.
      {{"commit", "--amend", "-m", "x"}, notAllowed("--amend")},
      {{"commit", "--amen", "-m", "x"}, notAllowed("--amen")},
      {{"commit", "--no-verify", "-m", "x"}, notAllowed("--no-verify")},
      {{"commit", "--no-ver", "-m", "x"}, notAllowed("--no-ver")},
      {{"commit", "-nm", "x"}, notAllowed("-nm")},
      {{"commit", "--author=A <a@b>", "-m", "x"}, notAllowed("--author=A <a@b>")},
      {{"commit", "--allow-empty", "-m", "x"}, notAllowed("--allow-empty")},
      {{"commit", "-m", "two\nlines"}, "argument contains a newline"},
      // branch and tag only list.
      {{"branch", "newname"},
       "`git branch newname` would CREATE a branch: here `branch` only lists them. Ask the project "
       "owner to create it in their own git client"},
      {{"branch", "-D", "main"}, branchWrite("-D")},
      {{"branch", "--del", "main"}, branchWrite("--del")},
      {{"branch", "-vD", "main"}, branchWrite("-vD")},
      {{"branch", "-m", "main", "x"}, branchWrite("-m")},
      {{"tag", "v1"}, "`git tag v1` would CREATE a tag: here `tag` only lists them (`tag -l`)"},
      {{"tag", "-d", "v1"},
       "git tag -d creates or deletes a tag: here `tag` only lists them (`tag -l`)"},
      {{"tag", "-la"},
       "git tag -la creates or deletes a tag: here `tag` only lists them (`tag -l`)"},
  };
  for (const Case& c : cases) {
    GitOut r = gitRunCmd(root_, c.args);
    std::string shown;
    for (const auto& a : c.args)
      shown += a + " ";
    EXPECT_EQ(r.err.message(), c.err) << shown;
    // An empty output shows that the refusal came before git started; a git failure would have
    // left git's own text here.
    EXPECT_EQ(r.output, "") << shown;
  }
  // Seen from root_, "../x" of the --output cases is this path, and "sub" is what `init sub` would
  // have made. Together with the unchanged remote and branch lists this proves that the refused
  // commands had no effect, which the error text alone does not.
  EXPECT_FALSE(fs::exists(t_.sub("x")));
  EXPECT_FALSE(fs::exists(root_ + "/sub"));
  EXPECT_EQ(git(root_, {"remote"}).out, "origin\n");
  EXPECT_EQ(git(root_, {"branch", "--list"}).out, "* main\n");
}

// Option values in the attached forms are screened as the separate forms are,
// and the reads hold to the read rule.
TEST_F(GitScreens, AttachedValuesAndDeniedFiles) {
  // The token has to be in the history, or the searches for it below would pass with nothing to
  // hide. The -f stages the file even where an ignore rule covers it.
  writeFile(root_ + "/.env", "TOKEN=screen-secret\n");
  ASSERT_TRUE(git(root_, {"add", "-f", ".env"}).ok());
  ASSERT_TRUE(git(root_, {"commit", "-q", "-m", "env"}).ok());
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"log", "-O/etc/shadow"}, outside("-O/etc/shadow")},
      {{"diff", "-O../../x"}, outside("-O../../x")},
      {{"log", "-nO/etc/shadow"}, outside("-nO/etc/shadow")},
      {{"ls-files", "--exclude-per-directory=../../etc/passwd"},
       outside("--exclude-per-directory=../../etc/passwd")},
      {{"ls-files", "--exclude-per-directory=/etc/passwd"},
       outside("--exclude-per-directory=/etc/passwd")},
      {{"show", "HEAD:.env"}, ".env is not shown: it is a .env file"},
      {{"blame", ".env"}, ".env is not shown: it is a .env file"},
      {{"log", "-p", "--", ".env"}, ".env is not shown: it is a .env file"},
  };
  for (const Case& c : cases) {
    GitOut r = gitRunCmd(root_, c.args);
    // Each case here has at least two arguments, which args[1] relies on; a one-word case would
    // need the size check used in AllowedCommandsRun.
    EXPECT_FALSE(r.ok()) << c.args[1];
    // A substring match, unlike the table in the first test: a case states the part that matters,
    // and other text may stand around it.
    EXPECT_NE(r.err.message().find(c.err), std::string::npos) << r.err.message();
    EXPECT_EQ(r.output.find("screen-secret"), std::string::npos);
  }
  // Without a path argument the command is not refused. It succeeds, and a notice takes the place
  // of the denied file's part of the patch, so both the missing token and the notice are checked.
  GitOut all = gitRunCmd(root_, {"log", "-p"});
  ASSERT_TRUE(all.ok()) << all.output;
  EXPECT_EQ(all.output.find("screen-secret"), std::string::npos) << all.output;
  EXPECT_NE(all.output.find("denied: .env is not shown"), std::string::npos) << all.output;
  // Ordinary attached values must still pass: neither "%s" nor a date may be mistaken for a path
  // outside the git folder.
  EXPECT_TRUE(gitRunCmd(root_, {"log", "--format=%s", "--since=2000-01-01"}).ok());
}

TEST_F(GitScreens, AllowedCommandsRun) {
  writeFile(root_ + "/b.txt", "b\n");
  writeFile(root_ + "/a.txt", "changed\n");
  // The commands run in this order on one repository and build on each other: `add -- .` stages
  // the changed a.txt and the new b.txt, `commit --all` records them, and the reads after it see
  // that commit. "--all" and "--exclude=*.o" are here because their names are prefixes of refused
  // ones, "--allow-empty" and "--exclude-from", and must pass all the same.
  const Args runs[] = {
      {"status"},
      {"status", "--", "."},
      {"status", "--porcelain", "--", "b.txt"},
      {"add", "--", "."},
      {"diff", "--cached", "--stat"},
      {"diff", "HEAD", "--", "a.txt"},
      {"commit", "--all", "-m", "second"},
      {"log", "-1", "--format=%s"},
      {"log", "-n1", "--oneline"},
      {"show", "--stat", "HEAD"},
      {"blame", "-l", "a.txt"},
      {"ls-files", "--exclude=*.o", "-o"},
      {"branch", "-a"},
      {"branch", "-vv"},
      {"branch", "--list"},
      {"branch", "-u", "origin/main"},
      {"branch", "--set-upstream-to=origin/main"},
      {"tag"},
      {"tag", "-l"},
      {"remote"},
      {"remote", "-v"},
      {"remote", "show", "-n", "origin"},
      {"remote", "get-url", "origin"},
      {"fetch", "--depth=1", "origin"},
      {"fetch"},
  };
  for (const Args& a : runs) {
    GitOut r = gitRunCmd(root_, a);
    EXPECT_TRUE(r.ok()) << a[0] << " " << (a.size() > 1 ? a[1] : "") << ": " << r.err.message()
                        << "\n"
                        << r.output;
  }
  EXPECT_EQ(git(root_, {"log", "-1", "--format=%s"}).out, "second\n");
  // No trailing newline is expected, unlike in the results of the git helper above: gitRunCmd
  // hands the output back without it.
  EXPECT_EQ(gitRunCmd(root_, {"remote", "get-url", "origin"}).output, t_.sub("origin.git"));
}

// The same `status` is refused before `init` and accepted after it, so the order of the calls is
// what is tested.
TEST_F(GitScreens, InitOnlyWithoutRepository) {
  const std::string fresh = t_.sub("fresh");
  fs::create_directories(fresh);
  EXPECT_EQ(gitRunCmd(fresh, {"status"}).err.message(), "not a git repository");
  EXPECT_EQ(gitRunCmd(fresh, {"add", "--", "."}).err.message(), "not a git repository");
  GitOut r = gitRunCmd(fresh, {"init", "--initial-branch=trunk"});
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_TRUE(fs::is_directory(fresh + "/.git"));
  // symbolic-ref answers although there is no commit yet. The name trunk, rather than a usual
  // default, shows that the option's value reached git.
  EXPECT_EQ(git(fresh, {"symbolic-ref", "HEAD"}).out, "refs/heads/trunk\n");
  EXPECT_TRUE(gitRunCmd(fresh, {"status"}).ok());
}

// The two sides add different files, so the merge can finish without a conflict; a conflict would
// make the pull fail for another reason than the one tested.
TEST_F(GitScreens, PullWithoutStrategyMergesDivergentHistory) {
  // Another clone moves the remote on; the local branch moves elsewhere.
  const std::string other = t_.sub("other");
  // Runs from the temporary folder because the clone's own folder does not exist yet.
  ASSERT_TRUE(git(t_.path(), {"clone", "-q", t_.sub("origin.git"), other}).ok());
  writeFile(other + "/remote.txt", "r\n");
  ASSERT_TRUE(testing::commitAll(other, "remote side"));
  ASSERT_TRUE(git(other, {"push", "-q", "origin", "main"}).ok());
  writeFile(root_ + "/local.txt", "l\n");
  ASSERT_TRUE(testing::commitAll(root_, "local side"));

  // These calls compute a list and pull nothing, so the histories are still apart when gitRunCmd
  // pulls below.
  EXPECT_EQ(gitPullReconcile(root_, {"pull"}), (Args{"pull", "--no-rebase"}));
  EXPECT_EQ(gitPullReconcile(root_, {"pull", "origin", "main"}),
            (Args{"pull", "--no-rebase", "origin", "main"}));
  EXPECT_EQ(gitPullReconcile(root_, {"pull", "--ff-only"}), (Args{"pull", "--ff-only"}));
  EXPECT_EQ(gitPullReconcile(root_, {"fetch"}), (Args{"fetch"}));

  // Git versions that ask for a strategy when branches have diverged would refuse a bare pull
  // here, so success depends on the added --no-rebase.
  GitOut r = gitRunCmd(root_, {"pull"});
  ASSERT_TRUE(r.ok()) << r.err.message() << "\n" << r.output;
  // %p prints the short parent hashes with blanks between them, so a blank means two parents or
  // more. A rebase would have left a single parent and no blank.
  EXPECT_EQ(git(root_, {"log", "-1", "--format=%p"}).out.find(' ') != std::string::npos, true)
      << "a merge commit";
  EXPECT_TRUE(fs::exists(root_ + "/remote.txt"));

  // A repository that chose its own strategy keeps it.
  ASSERT_TRUE(git(root_, {"config", "pull.rebase", "true"}).ok());
  EXPECT_EQ(gitPullReconcile(root_, {"pull"}), (Args{"pull"}));
}

// Project folder and git folder differ here: the repository lies in mono/app and the git_dir
// setting points to it. Callers name paths from the project, while git needs them from its own
// folder.
TEST_F(GitScreens, PathsRelativeToTheGitFolder) {
  const std::string proj = t_.sub("mono");
  ASSERT_TRUE(testing::initRepo(proj + "/app", "a.txt"));
  writeFile(settingsPath(proj), nlohmann::json{{"git_dir", "app"}}.dump());
  writeFile(proj + "/app/a.txt", "changed\n");
  writeFile(proj + "/top.txt", "t\n");
  // A link inside the git folder that leads out of it: by its text app/out/x is inside, and it
  // shows as outside once the link is followed.
  fs::create_directory_symlink(t_.path(), proj + "/app/out");

  GitOut d = gitRunCmd(proj, {"diff", "--", "app/a.txt"});
  ASSERT_TRUE(d.ok()) << d.output;
  // The header counts from the repository's root. Had "app/a.txt" reached git unchanged, it would
  // have matched nothing and the diff would be empty.
  EXPECT_NE(d.output.find("+++ b/a.txt"), std::string::npos) << d.output;
  // "." is accepted although it names the project folder, which lies above the git folder.
  EXPECT_TRUE(gitRunCmd(proj, {"status", "--", "."}).ok());
  EXPECT_TRUE(gitRunCmd(proj, {"status", "--", "app"}).ok());
  // Each path is outside in its own way: beside the git folder, out of it through "..", different
  // in letter case, through the link, and out of the project altogether.
  for (std::string p : {"top.txt", "app/../top.txt", "App/a.txt", "app/out/x", "../x"})
    EXPECT_EQ(gitRunCmd(proj, {"add", "--", p}).err.message(), outside(p)) << p;
}

TEST_F(GitScreens, TeamWriteGate) {
  // Compact on purpose: the gate's parsed JSON is written out again as the error text and compared
  // with this string, so added blanks would break the match.
  const std::string refusal = R"({"code":"team_lock_unavailable"})";
  projects::TeamServices s;
  // The lambda holds references to this test's locals and fixture, so it must not stay installed
  // after the test ends.
  s.teamWriteGate = [&](const std::string& root) -> std::optional<projects::TeamWriteRefusal> {
    if (root == root_) return projects::TeamWriteRefusal{Json::parse(refusal)};
    return std::nullopt;
  };
  projects::setTeamServices(s);
  // Bare sub-commands leave the argument screens nothing to refuse. `tag` and `remote` would
  // merely list in this form and are gated even so: the gate goes by the sub-command.
  for (const char* sub : {"add", "commit", "tag", "remote", "init", "pull"})
    EXPECT_EQ(gitRunCmd(root_, {sub}).err.message(), refusal) << sub;
  EXPECT_TRUE(gitRunCmd(root_, {"status"}).ok());
  EXPECT_TRUE(gitRunCmd(root_, {"fetch"}).ok());
  // Reached even when a check above fails, since EXPECT does not end the test. Without it later
  // tests would call a lambda whose captures are gone.
  projects::setTeamServices({});
  EXPECT_FALSE(projects::teamWriteGate(root_).has_value());
}

TEST(GitOpScreens, AgentListsAndValues) {
  // {"commit", "-m"} passes with its value missing, because gitRunOpMsg adds the message after the
  // screen has run.
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"commit", "-m"}, ""},
      {{"commit", "--", "a.txt"}, ""},
      {{"commit", "--no-verify", "-m"}, notAllowed("--no-verify")},
      {{"commit", "-n", "-m"}, notAllowed("-n")},
      {{"push", "--force"}, notAllowed("--force")},
      {{"push", "--force-with-lease"}, notAllowed("--force-with-lease")},
      {{"push", "--receive-pack=x"}, notAllowed("--receive-pack=x")},
      {{"reset", "--hard"}, notAllowed("--hard")},
      {{"push", "origin", "a\nb"}, "argument contains a newline"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(screenGitOpArgs(c.args).message(), c.err) << c.args[1];

  zv::testing::TempDir t;
  ASSERT_TRUE(testing::initRepo(t.path(), "a.txt"));
  writeFile(t.path() + "/a.txt", "two\n");
  // The message is not screened: several lines, even one that looks like an option.
  GitOut ok = gitRunOpMsg(t.path(), kGitTimeLimit, {}, "--amend\n\nbody", {"commit", "-a", "-m"});
  ASSERT_TRUE(ok.ok()) << ok.output;
  // Two newlines at the end: git stores the message with one, and log adds its own after the
  // entry.
  EXPECT_EQ(git(t.path(), {"log", "-1", "--format=%B"}).out, "--amend\n\nbody\n\n");
  // Two commits prove that "--amend" was taken as text; as an option it would have rewritten the
  // first commit and left the count at 1.
  EXPECT_EQ(git(t.path(), {"rev-list", "--count", "HEAD"}).out, "2\n");
  GitOut no = gitRunOp(t.path(), kGitTimeLimit, {}, {"commit", "--amend", "-m", "x"});
  EXPECT_EQ(no.err.message(), notAllowed("--amend"));

  const std::string smuggle =
      "git_push: remote starts with '-' (--upload-pack=x) — refused. A value that looks like an "
      "option is how a flag gets smuggled into git's argument list; Zorvane builds the flags "
      "itself and takes only values from you.";
  // The NUL case passes its length, 3, since the string would otherwise end after "a". In the last
  // case the blank stands first, so there is no first token to quote and the whole value appears
  // in the brackets, uncut because its 20 bytes are under 40.
  struct ValueCase {
    std::string value;
    bool newlines;
    std::string want;
  } values[] = {
      {"origin", false, ""},
      {"line one\nline two", true, ""},
      {"  ", false, "git_push: remote is empty — nothing was done."},
      {std::string("a\0b", 3), false, "git_push: remote contains a NUL byte — refused."},
      {"feat\nx", false, "git_push: remote contains a newline — refused."},
      {"--upload-pack=x", false, smuggle},
      {" --upload-pack=x now", false,
       "git_push: remote starts with '-' ( --upload-pack=x now) — refused. A value that looks "
       "like an option is how a flag gets smuggled into git's argument list; Zorvane builds the "
       "flags itself and takes only values from you."},
  };
  for (const ValueCase& v : values)
    EXPECT_EQ(screenGitUserValue("git_push", "remote", v.value, v.newlines), v.want) << v.value;
  EXPECT_EQ(firstToken("-x rest"), "-x");
  // 45 letters without a blank are cut to 40, and the ellipsis adds three bytes in UTF-8, so the
  // result is 43 bytes long.
  EXPECT_EQ(firstToken(std::string(45, 'a')), std::string(40, 'a') + "…");
}

}  // namespace
}  // namespace zv::vcs
