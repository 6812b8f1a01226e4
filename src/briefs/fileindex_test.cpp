/*
 * Checks how a brief finds its worktree, chooses and outlines files and collects claimed paths.
 * The worktree tests share a fixture with a real git repository, because the lookup has to resolve
 * worktrees that exist on disk. The tests of file choice and budgets save made-up records straight
 * into a store, and the claim tests use both a hand-built list and a claim created through the
 * claims functions.
 */
#include "briefs/fileindex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "index/testing/env.h"
#include "index/testing/views_fixture.h"
#include "knowledge/testing/codefixture.h"
#include "writes/claims.h"

namespace zv::briefs {
namespace {

using Strings = std::vector<std::string>;
using index::testing::record;
using index::testing::sym;
using knowledge::testing::git;

// A project of two Go files under git with the worktree fix-1 at the root
// and fix-2 under the sub-folder svc, both made by git itself.
class BriefWorktreeTest : public ::testing::Test {
 protected:
  // The order matters: the project is indexed before the worktrees exist and before the copy of
  // a.go changes, so the store knows only the main tree's symbols. Each git command builds on the
  // one before, as a worktree needs a commit to check out.
  void SetUp() override {
    p_.write("src/a.go", "package src\n\nfunc Alpha() int {\n\treturn 1\n}\n");
    p_.write("src/b.go", "package src\n\nfunc Beta() int {\n\treturn 2\n}\n");
    p_.write("svc/main.go", "package main\n\nfunc main() {}\n");
    p_.index();
    ASSERT_TRUE(git(root(), "init -q"));
    ASSERT_TRUE(git(root(), "add src svc"));
    ASSERT_TRUE(git(root(), "commit -q -m init"));
    ASSERT_TRUE(git(root(), "worktree add -q .claude/worktrees/fix-1"));
    ASSERT_TRUE(git(root(), "worktree add -q svc/.claude/worktrees/fix-2"));
    // The worktree's copy of a.go gains a function the main tree lacks.
    index::testing::writeFile(
        root() + "/.claude/worktrees/fix-1/src/a.go",
        "package src\n\nfunc Alpha() int {\n\treturn 1\n}\n\nfunc Extra() int {\n\treturn 3\n}\n");
  }
  const std::string& root() const { return p_.root(); }
  // Gives the name and the base folder in one string: "fix-1@" for the worktree at the root,
  // "fix-2@svc" for the one under svc and "-" when none is found.
  std::string nameOf(std::string_view text, std::string_view agent = "",
                     const Strings& paths = {}) const {
    auto wt = briefWorktreeFor(root(), text, agent, paths);
    return wt ? wt->Name + "@" + wt->BaseRel : "-";
  }

  index::testing::ViewsProject p_;
};

// Covers the three hint forms, upper case and backslashes, as well as the order of the sources:
// text, then paths, then the agent's name. A path without a hint, such as src/a.go, is passed over
// and the next one is tried.
TEST_F(BriefWorktreeTest, FindsTheWorktreeFromHintsPathsAndName) {
  struct Case {
    std::string text, agent;
    Strings paths;
    std::string want;
  } cases[] = {
      {"fix the bug, worktree: fix-1", "", {}, "fix-1@"},
      {"WORKTREE=`fix-2`", "", {}, "fix-2@svc"},
      {"", "", {".claude/worktrees/fix-1/src/a.go"}, "fix-1@"},
      {"", "", {"src/a.go", root() + "\\.claude\\worktrees\\fix-2\\x.go"}, "fix-2@svc"},
      {"see .worktrees/fix-1 for it", "", {}, "fix-1@"},
      // A name that does not resolve is passed over for the next match.
      {"worktree: nope, then worktree=fix-2", "", {}, "fix-2@svc"},
      {"worktree: nope", "", {".claude/worktrees/fix-1/a.go"}, "fix-1@"},
      // Only when nothing resolves is the agent's name tried.
      {"worktree: nope", "fix-2", {}, "fix-2@svc"},
      {"worktree: fix-1", "fix-2", {}, "fix-1@"},
      {"worktree: nope", "ann", {}, "-"},
      {"nothing here", "", {"src/a.go"}, "-"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nameOf(c.text, c.agent, c.paths), c.want) << c.text;
  // An empty root gives no worktree, even with a hint that would resolve elsewhere.
  EXPECT_FALSE(briefWorktreeFor("", "worktree: fix-1", "", {}));
}

TEST_F(BriefWorktreeTest, IndexReadsTheWorktreeAndNamesIt) {
  auto wt = briefWorktreeFor(root(), "worktree: fix-1", "", {});
  ASSERT_TRUE(wt);
  EXPECT_EQ(briefCheckoutText(wt), "worktree fix-1 (" + wt->Dir + ")");
  EXPECT_NE(wt->Dir.find("/.claude/worktrees/fix-1"), std::string::npos);
  EXPECT_EQ(briefCheckoutText(std::nullopt), "");

  // A path inside the worktree named in the task is looked up by its path
  // relative to the worktree.
  Strings files =
      briefIndexFiles(p_.storePtr(), root(), "edit .claude/worktrees/fix-1/src/b.go now", {}, {});
  // The prefix up to fix-1/ is cut before the text is split; the store knows the file only as
  // src/b.go.
  EXPECT_EQ(files, (Strings{"src/b.go"}));
  files = briefIndexFiles(p_.storePtr(), root(),
                          root() + "/.claude/worktrees/fix-1/src/a.go and src/b.go", {}, {});
  EXPECT_EQ(files, (Strings{"src/a.go", "src/b.go"}));

  // Bound to the worktree, so it reads the changed copy. Extra exists only there, which makes its
  // presence or absence show which tree an outline came from.
  index::ProofSource fromWt{root(), p_.storePtr(), wt};
  Strings lines = briefFileIndex(fromWt, {"src/a.go"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Extra@"), std::string::npos) << lines[0];
  index::ProofSource fromMain{root(), p_.storePtr(), std::nullopt};
  EXPECT_EQ(briefFileIndex(fromMain, {"src/a.go"})[0].find("Extra@"), std::string::npos);
  // Fast mode reads the stored index of the main checkout.
  EXPECT_EQ(briefFileIndexFast(p_.storePtr(), {"src/a.go"}),
            briefFileIndex(fromMain, {"src/a.go"}));

  AgentBrief b;
  b.Index = lines;
  b.Checkout = briefCheckoutText(wt);
  // Of the two closing brackets, the first ends the worktree's folder and the second ends the
  // header.
  EXPECT_EQ(renderBriefIndex(b), std::string(kBriefIndexHeader) + "; lines of worktree fix-1 (" +
                                     wt->Dir + "))\n" + lines[0] + "\n");
  b.Checkout.clear();
  b.Index = {"x", "y"};
  EXPECT_EQ(renderBriefIndex(b), std::string(kBriefIndexHeader) + ")\nx\ny\n");
  EXPECT_EQ(renderBriefIndex(AgentBrief{}), "");
  // The size is in bytes, and the long dash in the header takes three of them in UTF-8.
  EXPECT_EQ(kBriefIndexHeader.size(), 171u);
}

TEST(BriefIndexFiles, ChoosesAtMostEightKnownFiles) {
  index::testing::ViewsProject p;
  std::vector<index::FileRecord> recs = {record("src/a.go", {}), record("SRC/a.go", {}),
                                         record("src/b.go", {}), record("lib/c.go", {})};
  for (int i = 1; i <= 9; ++i)
    recs.push_back(record("f" + std::to_string(i) + ".go", {}));
  // These records have no symbols, which does not matter here: briefIndexFiles asks only whether
  // the store knows a file, and files without symbols are dropped later, when the outline is made.
  p.save(recs);
  auto st = p.storePtr();
  // Same path key once (src/a.go = src\a.go, SRC/a.go another file);
  // folders, blanks and files the index does not know are skipped.
  EXPECT_EQ(briefIndexFiles(st, p.root(), "also lib/c.go",
                            {" src/a.go ", "src\\a.go", "SRC/a.go", "src/", "", "gone.go"},
                            {"src/b.go", "src/a.go"}),
            (Strings{"src/a.go", "SRC/a.go", "src/b.go", "lib/c.go"}));
  Strings nine;
  for (int i = 1; i <= 9; ++i)
    nine.push_back("f" + std::to_string(i) + ".go");
  // The nine requested files fill all eight places, so f9.go and the lib/c.go of the text are left
  // out although the store knows both.
  Strings got = briefIndexFiles(st, p.root(), "lib/c.go", nine, {});
  EXPECT_EQ(got, Strings(nine.begin(), nine.begin() + 8));
  // Without a store every candidate counts and the text is not read.
  EXPECT_EQ(briefIndexFiles(nullptr, p.root(), "lib/c.go", {"gone.go"}, {"x/"}),
            (Strings{"gone.go"}));
}

TEST(BriefFileIndex, BudgetsPerFileAndInAll) {
  index::testing::ViewsProject p;
  std::vector<index::FileRecord> recs;
  Strings paths;
  for (int f = 0; f < 10; ++f) {
    std::vector<Symbol> syms;
    for (int i = 0; i < 200; ++i)
      syms.push_back(sym("Function" + std::to_string(i), "function", 10 * i + 1, 10 * i + 8));
    std::string path = "pkg/file" + std::to_string(f) + ".go";
    recs.push_back(record(path, syms));
    paths.push_back(path);
  }
  recs.push_back(record("empty.go", {}));
  p.save(recs);
  auto st = p.storePtr();

  Strings one = briefFileIndexFast(st, {"empty.go", "gone.go", paths[0]});
  // Three paths: 3600 / 3 = 1200 bytes each; the two without symbols give nothing.
  ASSERT_EQ(one.size(), 1u);
  // The upper bound checks the limit; the lower one checks that the budget is really used and the
  // line not cut far too early.
  EXPECT_LE(one[0].size(), 1200u);
  EXPECT_GT(one[0].size(), 1100u);
  one = briefFileIndexFast(st, {paths[0]});
  ASSERT_EQ(one.size(), 1u);
  // One path would get all 3600 bytes, but the limit per line brings that down to 1500.
  EXPECT_LE(one[0].size(), 1500u);
  EXPECT_GT(one[0].size(), 1400u);

  // Ten files: 360 raised to 520 each, taken while the total stays within 3600.
  Strings ten = briefFileIndexFast(st, paths);
  // Six lines of at most 520 bytes and a line break take no more than 6 * 521 = 3126, so six must
  // fit. Ten lines of more than 420 would pass 4200, so some must be left out.
  ASSERT_GE(ten.size(), 6u);
  ASSERT_LT(ten.size(), 10u);
  size_t total = 0;
  for (const auto& l : ten) {
    EXPECT_LE(l.size(), 520u);
    EXPECT_GT(l.size(), 420u);
    total += l.size() + 1;
  }
  // The line break after the last line is not held against the limit, so one byte is taken off the
  // sum.
  EXPECT_LE(total - 1, 3600u);
  EXPECT_TRUE(briefFileIndexFast(nullptr, paths).empty());
}

TEST(BriefClaimPaths, OwnParentAndNamedClaims) {
  // In order: the session's own claim, its parent's claim without an agent, its parent's claim for
  // another agent, a claim by agent name alone and a stranger's claim.
  std::vector<writes::FileClaim> claims(5);
  claims[0].Session = "cc-00000001";
  claims[0].Paths = {"a/", "/"};
  claims[1].Session = "cc-0000000p";
  claims[1].Paths = {"p.go"};
  claims[2].Session = "cc-0000000p";
  claims[2].Agent = "other";
  claims[2].Paths = {"q.go"};
  claims[3].Agent = "Ann";
  claims[3].Paths = {"n.go", "a/"};
  claims[4].Session = "cc-0000000z";
  claims[4].Paths = {"z.go"};
  // The first case joins three sources in the order of the claims. It shows a/ twice because
  // repeats are kept, and it lacks q.go because that claim of the parent names another agent.
  struct Case {
    std::string session, parent, agent;
    Strings want;
  } cases[] = {
      {"cc-00000001", "cc-0000000p", "ann", {"a/", "p.go", "n.go", "a/"}},
      {"cc-00000001", "", "", {"a/"}},
      {"", "cc-0000000p", "ANN", {"n.go", "a/"}},  // the parent counts only with a session
      {"", "", "", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(briefClaimPathsOf(claims, c.session, c.parent, c.agent), c.want) << c.session;
}

TEST(BriefClaimPaths, FromTheLiveClaimsOfTheRoot) {
  index::testing::IndexEnv env;
  index::testing::makeDirs(env.root() + "/src");
  // Names an agent but no session, so the paths can be found only through the agent's name. The
  // hour keeps the claim live while the checks run.
  writes::ClaimCreateResult r =
      writes::claimCreate(env.root(), {"src/", "b.go"}, "ann", "", "", std::chrono::hours(1));
  ASSERT_TRUE(r.status.isOk()) << r.status.message();
  // ANN finds the claim of ann, and the paths come back as they were given and in the same order.
  EXPECT_EQ(briefSessionClaimPaths(env.root(), "", "ANN", writes::claimsNow()),
            (Strings{"src/", "b.go"}));
  EXPECT_TRUE(briefSessionClaimPaths(env.root(), "", "", writes::claimsNow()).empty());
  EXPECT_TRUE(briefSessionClaimPaths(env.root(), "", "bob", writes::claimsNow()).empty());
  writes::claimRelease(env.root(), r.claim.ID, {}, "", "");
}

}  // namespace
}  // namespace zv::briefs
