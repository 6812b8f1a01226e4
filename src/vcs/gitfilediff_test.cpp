// The per-file change of the dashboard over a repository made with real git:
// one table of files and moments against the source, reason and patch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vcs/gitfilediff.h"
#include "vcs/gitview.h"
#include "vcs/testing/gitenv.h"
#include "vcs/testing/viewrepo.h"

namespace zv::vcs {
namespace {

using testing::ViewRepo;

// Each line ends in a newline, the last one too; a count of zero gives an empty string.
std::string lines(int n, const std::string& prefix) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += prefix + std::to_string(i) + "\n";
  return s;
}

TEST(GitFileDiff, PicksTheMostUsefulPatch) {
  ViewRepo repo;
  // skip.log falls under this rule, so its case expects "none" with no reason, where a file that
  // does not exist gets "not_found".
  repo.write(".gitignore", "*.log\n");
  repo.write("hist.txt", "one\n");
  repo.write("work.txt", "before\n");
  repo.write("big.txt", "");
  // Read before the commit, because the commit takes this moment as its time: the loop below
  // compares commitTS with t1 and t2.
  const long long t1 = repo.nextTime();
  std::string c1 = repo.commit("first");
  repo.write("hist.txt", "two\n");
  const long long t2 = repo.nextTime();
  std::string c2 = repo.commit("second");
  // The third commit leaves hist.txt alone, so a moment after it must still lead to c2 and not to
  // the tip of the branch.
  repo.write("other.txt", "x\n");
  const long long t3 = repo.nextTime();
  repo.commit("third");
  // From here on nothing is committed. work.txt therefore keeps a pending change, which its case
  // at t1 expects to win over the asked moment.
  repo.write("work.txt", "after\n");
  repo.write("new.txt", "a\nb\nc\n");
  repo.write("crlf.txt", "a\r\nb\r\nc\r\n");
  // The length is given because the NUL inside the literal would otherwise end the string after
  // "ab".
  repo.write("zero.bin", std::string("ab\0cd", 5));
  repo.write("large.txt", std::string(600 * 1024, 'x'));
  repo.write("empty.txt", "");
  repo.write("skip.log", "ignored\n");
  repo.write("big.txt", lines(70000, "line "));  // a patch of about 700 KiB
  // The file exists, yet the case that spells it with a backslash expects the refusal
  // invalid_file, not the "not_found" answer of gone.txt.
  repo.write("sub/a\tb.txt", "tab\n");

  const std::string newPatch = "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n";
  const std::string crlfPatch = "--- /dev/null\n+++ b/crlf.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n";
  // An empty source picks the refusal branch of the loop. The commit is compared in each answer,
  // so its empty default means that no commit is named; an empty patch is not compared.
  struct Case {
    const char* file;
    std::optional<int64_t> at;
    const char* source;  // "" for a refusal
    const char* reason;  // the answer's reason, or the refusal's
    std::string commit = "";
    std::string patch = "";
  } cases[] = {
      {"work.txt", std::nullopt, "working", ""},
      {"work.txt", t1, "working", ""},
      {"new.txt", std::nullopt, "new", "", "", newPatch},
      {"crlf.txt", std::nullopt, "new", "", "", crlfPatch},
      {"zero.bin", std::nullopt, "none", "not_text"},
      {"large.txt", std::nullopt, "none", "too_large"},
      {"empty.txt", std::nullopt, "none", ""},
      {"hist.txt", std::nullopt, "commit", "", c2},
      {"hist.txt", t1 + 1, "commit", "", c2},   // between its two commits
      {"hist.txt", t3 + 60, "commit", "", c2},  // after every commit: the newest
      {"hist.txt", t1, "commit", "", c1},       // at its first commit
      {"skip.log", std::nullopt, "none", ""},
      {"gone.txt", std::nullopt, "none", "not_found"},
      {"sub\\a\tb.txt", std::nullopt, "", "invalid_file"},
      {"../x", std::nullopt, "", "outside_project"},
      {".", std::nullopt, "", "outside_project"},
  };
  (void)t2;
  for (const Case& c : cases) {
    GitFileDiffResult r = gitFileDiff(repo.root(), c.file, c.at);
    std::string label = std::string(c.file) + (c.at ? " at " + std::to_string(*c.at) : "");
    if (!*c.source) {
      ASSERT_TRUE(r.error) << label;
      EXPECT_EQ(r.error->reason, c.reason) << label;
      continue;
    }
    ASSERT_FALSE(r.error) << label << ": " << r.error->msg;
    EXPECT_EQ(r.answer.source, c.source) << label;
    EXPECT_EQ(r.answer.reason, c.reason) << label;
    EXPECT_EQ(r.answer.commit, c.commit) << label;
    if (!c.patch.empty()) {
      EXPECT_EQ(r.answer.diff, c.patch) << label;
    }
    if (r.answer.source == std::string("none")) {
      EXPECT_EQ(r.answer.diff, "") << label;
    }
    if (r.answer.source == std::string("commit")) {
      EXPECT_EQ(r.answer.shortHash, c.commit.substr(0, 7));
      EXPECT_EQ(r.answer.subject, c.commit == c1 ? "first" : "second");
      EXPECT_EQ(r.answer.commitTS, c.commit == c1 ? t1 : t2);
    }
    EXPECT_FALSE(r.answer.truncated) << label;
  }
  EXPECT_EQ(gitFileDiff(repo.root(), "../x", std::nullopt).error->msg,
            "the file is outside the project");
  EXPECT_EQ(gitFileDiff(repo.tmp(), "x", std::nullopt).error->reason, "no_git");

  // The large working change is cut at a line end.
  GitFileDiffResult big = gitFileDiff(repo.root(), "big.txt", std::nullopt);
  ASSERT_FALSE(big.error);
  EXPECT_EQ(big.answer.source, "working");
  EXPECT_TRUE(big.answer.truncated);
  EXPECT_LE(big.answer.diff.size(), kGitFileDiffMaxBytes);
  EXPECT_GT(big.answer.diff.size(), kGitFileDiffMaxBytes - 100);
  const std::string full = repo.git({"diff", "--no-color", "HEAD", "--", "big.txt"});
  ASSERT_GT(full.size(), big.answer.diff.size());
  EXPECT_EQ(full.compare(0, big.answer.diff.size(), big.answer.diff), 0);
  // The cut drops the newline it ends at, so the first byte left out is that newline.
  EXPECT_EQ(full[big.answer.diff.size()], '\n');
  Json j = toJSON(big.answer);
  EXPECT_EQ(j["truncated"], true);
  EXPECT_FALSE(j.contains("reason"));
  EXPECT_FALSE(j.contains("commit"));
}

TEST(GitFileDiff, CutAndNewFileHelpers) {
  std::string patch = std::string(614390, 'a') + "\n" + std::string(100, 'b') + "\n";
  // The text is 614492 bytes, over the limit, and the last newline within the limit is the one
  // after the a's; the whole line of b's goes.
  CutPatch c = gitFileDiffCut(patch);
  EXPECT_TRUE(c.cut);
  EXPECT_EQ(c.patch, std::string(614390, 'a'));
  // Without a newline to cut at, the text is cut at the exact byte limit.
  CutPatch noLine = gitFileDiffCut(std::string(700000, 'z'));
  EXPECT_EQ(noLine.patch.size(), kGitFileDiffMaxBytes);
  CutPatch small = gitFileDiffCut("x\n");
  EXPECT_FALSE(small.cut);
  EXPECT_EQ(gitMissingReason("/nonexistent/zv"), "not_found");
  EXPECT_EQ(gitNewFileReason("/"), "not_found");
}

}  // namespace
}  // namespace zv::vcs

namespace zv::vcs {
namespace {

// With the git folder set to a sub-folder, paths go both ways through it.
TEST(GitFileDiff, GitFolderBelowTheProjectRoot) {
  testing::ViewRepo repo;  // the repository is the folder "repo" of the project
  repo.write("a.txt", "one\n");
  repo.commit("first");
  repo.write("a.txt", "two\n");
  const std::string project = repo.tmp();
  // The setting must be in place before the first call, since it makes the project's git folder
  // "repo" instead of the project root.
  testing::writeFile(project + "/.zorvane/settings.json", R"({"git_dir": "repo"})");
  testing::writeFile(project + "/top.txt", "outside\n");
  GitFileDiffResult in = gitFileDiff(project, "repo/a.txt", std::nullopt);
  ASSERT_FALSE(in.error) << in.error->msg;
  EXPECT_EQ(in.answer.source, "working");
  GitFileDiffResult out = gitFileDiff(project, "top.txt", std::nullopt);
  ASSERT_TRUE(out.error);
  // top.txt lies inside the project, so the reason differs from the outside_project of "../x".
  EXPECT_EQ(out.error->reason, "outside_git");
  EXPECT_EQ(out.error->msg, "the file is outside the git folder of this project");
  // Naming the git folder itself is refused too, as "." is in a project whose root is the
  // repository, though with another reason.
  EXPECT_EQ(gitFileDiff(project, "repo", std::nullopt).error->reason, "outside_git");
  auto st = gitStatus(project);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->unstaged.size(), 1u);
  // Git itself knows the file as a.txt; the answer carries the project form.
  EXPECT_EQ(st->unstaged[0].path, "repo/a.txt");
  EXPECT_EQ(gitDiff(project, "", "top.txt").message(),
            "the file is outside the git folder of this project");
}

}  // namespace
}  // namespace zv::vcs
