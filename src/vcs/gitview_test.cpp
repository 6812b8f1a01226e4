// The history, status, branch and commit views over repositories made with
// real git, and the lane graph and the small parsers on their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/testing/require.h"
#include "vcs/gitview.h"
#include "vcs/testing/viewrepo.h"

namespace zv::vcs {
namespace {

using testing::ViewRepo;

// Builds a commit with only its hash and parent links set. That is enough for the graph tests,
// since computeLanes fills in lane, color and slots.
GitLogEntry entry(std::string hash, std::vector<std::string> parents) {
  GitLogEntry e;
  e.hash = std::move(hash);
  e.parents = std::move(parents);
  return e;
}

// The expected placement of one log row. slots has one element per lane, holding the colour of the
// line that goes on below the row, or -1 where the lane is free. Freed lanes at the end stay in
// the list, so the last merge row is {-1, -1} and not empty.
struct Lane {
  int lane, color;
  std::vector<int> slots;
};

TEST(GitLanes, Graphs) {
  struct Case {
    const char* name;
    std::vector<GitLogEntry> log;
    std::vector<Lane> want;
  } cases[] = {
      {"linear",
       {entry("c", {"b"}), entry("b", {"a"}), entry("a", {})},
       {{0, 0, {0}}, {0, 0, {0}}, {0, 0, {-1}}}},
      // M merges B into A; B's line ends where lane 0 also expects its parent.
      {"merge",
       {entry("m", {"a", "b"}), entry("b", {"o"}), entry("a", {"o"}), entry("o", {"r"}),
        entry("r", {})},
       {{0, 0, {0, 1}}, {1, 1, {0, 1}}, {0, 0, {0, 1}}, {0, 0, {0, -1}}, {0, 0, {-1, -1}}}},
      {"two unrelated tips", {entry("x", {}), entry("y", {})}, {{0, 0, {-1}}, {0, 1, {-1}}}},
      {"two tips side by side",
       {entry("x", {"x0"}), entry("y", {"y0"}), entry("x0", {}), entry("y0", {})},
       {{0, 0, {0}}, {1, 1, {0, 1}}, {0, 0, {-1, 1}}, {1, 1, {-1, -1}}}},
  };
  // The reference is not const because computeLanes writes its results into the log itself.
  for (Case& c : cases) {
    computeLanes(c.log);
    ASSERT_EQ(c.log.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(c.log[i].lane, c.want[i].lane) << c.name << " #" << i;
      EXPECT_EQ(c.log[i].color, c.want[i].color) << c.name << " #" << i;
      EXPECT_EQ(c.log[i].slots, c.want[i].slots) << c.name << " #" << i;
    }
  }
  // Nine root commits: each takes a new colour, the ninth is 0 again (in the
  // freed lane 0).
  std::vector<GitLogEntry> roots;
  for (int i = 0; i < 9; ++i)
    roots.push_back(entry("r" + std::to_string(i), {}));
  computeLanes(roots);
  // Rows 0 to 7 use up colours 0 to 7, so the palette has eight and row 8 wraps to 0. A freed lane
  // is reused at once, but its colour is not.
  EXPECT_EQ(roots[7].color, 7);
  EXPECT_EQ(roots[8].color, 0);
  EXPECT_EQ(roots[8].lane, 0);
}

TEST(GitLog, RefsSinceAndParsers) {
  EXPECT_EQ(cleanRefs("HEAD -> main, origin/main, tag: v2"), "main, origin/main, v2");
  // Empty pieces between commas are dropped. A bare HEAD stays, while the "HEAD -> " before a
  // branch name goes.
  EXPECT_EQ(cleanRefs(" , HEAD"), "HEAD");
  EXPECT_EQ(cleanRefs(""), "");
  struct {
    const char* since;
    bool ok;
  } since[] = {{"2026-12-01", true},
               {"2026-12-01T10:20:30", true},
               {"2026-12-01 10:20", true},
               {"2026-12-01T10:20+02:00", true},
               {"2026-12-01T10:20:30+0200", true},
               {"2026-12-01T10:20Z", true},
               {"yesterday", false},
               {"2026-12-01T10", false},
               {"2026-12-01;rm", false},
               {"", false}};
  // A time needs at least hours and minutes, so "T10" alone is refused. Seconds and a zone are
  // optional, and the offset may be written with or without its colon.
  for (const auto& c : since)
    EXPECT_EQ(gitSinceValid(c.since), c.ok) << c.since;

  GitStatus st;
  // The first column is the staged state and the second the unstaged one, so "MM both.go" lands in
  // both lists: R, MM and A give three staged entries, MM and " M" two unstaged. A rename keeps
  // its new path, and the callback maps each path.
  parseGitPorcelain(
      "R  old.txt -> new.txt\nMM both.go\n?? fresh.md\n M work.go\nA  added.c\n",
      [](const std::string& p) { return "app/" + p; }, st);
  ASSERT_EQ(st.staged.size(), 3u);
  EXPECT_EQ(st.staged[0].path, "app/new.txt");
  EXPECT_EQ(st.staged[0].status, "R");
  EXPECT_EQ(st.staged[1].path, "app/both.go");
  ASSERT_EQ(st.unstaged.size(), 2u);
  EXPECT_EQ(st.unstaged[1].path, "app/work.go");
  ASSERT_EQ(st.untracked.size(), 1u);
  EXPECT_EQ(st.untracked[0].status, "?");

  // The fields are name, hash and a marker that is "*" for the current branch. The "remotes/"
  // prefix is cut from the name and sets remote instead; a line without the separators is skipped.
  auto br = parseGitBranches("main|abc1234|*\nremotes/origin/main|abc1234| \nbad line\n");
  ASSERT_EQ(br.size(), 2u);
  EXPECT_TRUE(br[0].current);
  EXPECT_FALSE(br[0].remote);
  EXPECT_EQ(br[1].name, "origin/main");
  EXPECT_TRUE(br[1].remote);
  // The similarity score is cut from "R100" and the last column is taken as the path. "X" has no
  // path, so it gives no entry.
  auto files = parseGitCommitFiles("R100\told.txt\tnew.txt\nM\tsrc/a.go\nX\n", nullptr);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].status, "R");
  EXPECT_EQ(files[0].path, "new.txt");
}

TEST(GitStatusCap, KeepsTheFirstEntriesAndCountsTheRest) {
  GitStatus st;
  st.hasGit = true;
  for (int i = 0; i < 5; ++i)
    st.staged.push_back({"s" + std::to_string(i), "A"});
  st.unstaged.push_back({"u", "M"});
  // The limit holds for each list on its own: two of five staged entries stay and the single
  // unstaged one is untouched, which leaves 5 - 2 = 3 uncounted in the lists.
  CappedStatus c = capGitStatus(st, 2);
  EXPECT_EQ(c.status.staged.size(), 2u);
  EXPECT_EQ(c.status.unstaged.size(), 1u);
  EXPECT_EQ(c.status.untracked.size(), 0u);
  EXPECT_EQ(c.left, 3);
  // A limit of 0 means no limit, not an empty result.
  EXPECT_EQ(capGitStatus(st, 0).left, 0);
  EXPECT_EQ(capGitStatus(st, 0).status.staged.size(), 5u);
}

TEST(GitLog, OverARealRepository) {
  ViewRepo repo;
  repo.write("a.txt", "1\n");
  std::string first = repo.commit("first");
  repo.write("a.txt", "2\n");
  repo.commit("second");
  repo.write("a.txt", "3\n");
  std::string third = repo.commit("third");
  repo.git({"tag", "v2"});

  auto log = gitLog(repo.root(), 150, "", "");
  ASSERT_TRUE(log) << log.message();
  ASSERT_EQ(log->size(), 3u);
  const GitLogEntry& top = (*log)[0];
  EXPECT_EQ(top.hash, third);
  EXPECT_EQ(top.shortHash, third.substr(0, 7));
  EXPECT_EQ(top.refs, "main, v2");
  EXPECT_EQ(top.subject, "third");
  EXPECT_EQ(top.author, "Test Person");
  EXPECT_GT(top.ts, 0);
  EXPECT_NE(top.date.find('T'), std::string::npos);
  EXPECT_EQ((*log)[2].slots, std::vector<int>{-1});
  Json root = toJSON((*log)[2]);
  // A root commit's empty parent list is written as JSON null, not as an empty array, so readers
  // of the JSON must accept null.
  EXPECT_TRUE(root["parents"].is_null());
  EXPECT_EQ(root["hash"], first);

  EXPECT_EQ(gitLog(repo.root(), 1, "main", "")->size(), 1u);
  EXPECT_EQ(gitLog(repo.root(), 150, "main", "2020-01-01")->size(), 3u);
  // A leading dash would make git read the name as an option. This and the revision syntax below
  // are refused by their form, whereas "nosuch" is well formed and fails with git's own exit
  // status.
  EXPECT_EQ(gitLog(repo.root(), 150, "-x", "").message(), "invalid branch");
  EXPECT_EQ(gitLog(repo.root(), 150, "main~1", "").message(), "invalid branch");
  EXPECT_EQ(gitLog(repo.root(), 150, "", "yesterday").message(), "invalid since");
  EXPECT_EQ(gitLog(repo.root(), 150, "nosuch", "").message(), "git log: exit status 128");
  EXPECT_EQ(gitLog(repo.tmp(), 150, "", "").message(), "not a git repository");

  auto files = gitCommitFiles(repo.root(), third);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, "a.txt");
  EXPECT_TRUE(gitFilesJSON(*gitCommitFiles(repo.root(), first)).is_null());  // a root commit
  EXPECT_EQ(gitCommitFiles(repo.root(), "HEAD^").message(), "invalid commit hash");

  auto diff = gitDiff(repo.root(), third, "a.txt");
  ASSERT_TRUE(diff);
  EXPECT_NE(diff->find("-2\n+3"), std::string::npos) << *diff;
  // "working" stands for the working tree instead of a commit. With nothing changed the result is
  // a success holding empty text, not an error.
  EXPECT_EQ(*gitDiff(repo.root(), "working", "a.txt"), "");
  // The first commit has no parent to compare with. The call still gives a value, and its text
  // names the parent revision that was asked for.
  EXPECT_NE(gitDiff(repo.root(), first, "a.txt")->find(first + "^"), std::string::npos);
  EXPECT_EQ(gitDiff(repo.root(), "a b", "a.txt").message(), "invalid ref");

  auto branches = gitBranches(repo.root());
  ASSERT_TRUE(branches);
  ASSERT_EQ(branches->size(), 1u);
  EXPECT_EQ((*branches)[0].name, "main");
  EXPECT_TRUE((*branches)[0].current);
}

TEST(GitLog, MergeOfARealRepository) {
  ViewRepo repo;
  repo.write("a.txt", "base\n");
  repo.commit("base");
  repo.git({"checkout", "-q", "-b", "side"});
  repo.write("b.txt", "side\n");
  repo.commit("on side");
  repo.git({"checkout", "-q", "main"});
  repo.write("c.txt", "main\n");
  repo.commit("on main");
  repo.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  auto log = gitLog(repo.root(), 150, "", "");
  ASSERT_TRUE(log) << log.message();
  ASSERT_EQ(log->size(), 4u);
  EXPECT_EQ((*log)[0].parents.size(), 2u);
  EXPECT_EQ((*log)[0].slots, (std::vector<int>{0, 1}));
  // Parentage fixes only the two ends of this log: the merge is the tip and "base" the ancestor of
  // all the others. The two commits between them have no order of their own, so their rows are not
  // checked.
  EXPECT_EQ(log->back().subject, "base");
  EXPECT_EQ(log->back().lane, 0);
  // Both lanes were waiting for "base", which takes lane 0. It has no parent, so both slots end as
  // -1.
  EXPECT_EQ(log->back().slots, (std::vector<int>{-1, -1}));
}

TEST(GitStatusView, RepositoriesWithAndWithoutCommits) {
  ViewRepo fresh;
  fresh.write("new.txt", "x\n");
  fresh.write("dir/other.txt", "y\n");
  auto st = gitStatus(fresh.root());
  ASSERT_TRUE(st) << st.message();
  EXPECT_TRUE(st->hasGit);
  // Before the first commit the branch name is empty, yet the status itself succeeds.
  EXPECT_EQ(st->branch, "");
  EXPECT_EQ(st->ahead, 0);
  EXPECT_EQ(st->behind, 0);
  ASSERT_EQ(st->untracked.size(), 2u);
  // git reports a wholly untracked folder as one entry with a trailing slash, so other.txt is not
  // listed by itself.
  EXPECT_EQ(st->untracked[0].path, "dir/");
  Json j = toJSON(*st);
  EXPECT_TRUE(j["staged"].is_null());
  EXPECT_EQ(j["untracked"].size(), 2u);

  ViewRepo repo;
  repo.write("old.txt", "content that git can follow\n");
  repo.commit("one");
  repo.git({"mv", "old.txt", "new.txt"});
  repo.write("changed.txt", "x\n");
  auto st2 = gitStatus(repo.root());
  ASSERT_TRUE(st2);
  EXPECT_EQ(st2->branch, "main");
  // git mv stages the rename, while changed.txt is only written and stays untracked.
  ASSERT_EQ(st2->staged.size(), 1u);
  EXPECT_EQ(st2->staged[0].path, "new.txt");
  EXPECT_EQ(st2->staged[0].status, "R");

  auto none = gitStatus(repo.tmp());
  ASSERT_TRUE(none);
  // Outside a repository the status succeeds with hasGit false, whereas the branch list returns an
  // error.
  EXPECT_FALSE(none->hasGit);
  EXPECT_EQ(gitBranches(repo.tmp()).message(), "not a git repository");
}

// In a repository owned by another account, the status fails with the one
// hint; the other views fail without running into a prompt.
TEST(GitStatusView, OwnershipRefusalGivesTheHint) {
  if (::geteuid() != 0)
    ZV_SKIP_MISSING("root") << "needs root to give the repository to another account";
  ViewRepo repo;
  repo.write("a.txt", "x\n");
  repo.commit("one");
  for (const auto& e : std::filesystem::recursive_directory_iterator(repo.root()))
    ASSERT_EQ(::lchown(e.path().c_str(), 12345, 12345), 0);
  // The iterator yields what is inside the folder but not the folder itself, so the root needs its
  // own call.
  ASSERT_EQ(::lchown(repo.root().c_str(), 12345, 12345), 0);
  auto st = gitStatus(repo.root());
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
  // the hint is left open.
  EXPECT_EQ(st.message().rfind("git refuses to run in " + repo.root() + ": dubious ownership", 0),
            0u)
      << st.message();
  EXPECT_EQ(gitLog(repo.root(), 10, "", "").message(), "git log: exit status 128");
}

}  // namespace
}  // namespace zv::vcs
