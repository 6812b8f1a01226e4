/*
 * Tests the worktree functions against real folders on disk. The Worktrees fixture supplies an
 * IndexEnv root, in which a test makes worktree folders by hand or with git; the second suite
 * feeds findSymbolIn and symbolSource with values built in memory. The git test depends on its
 * order: the repositories are committed first, the copies edited after, and the later hit counts
 * rely on the files written before them.
 */
#include "index/worktree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/settings.h"
#include "index/testing/env.h"

namespace zv::index {
namespace {

using testing::IndexEnv;
using testing::writeFile;

// Single quotes make the shell take the path literally, which holds for paths that contain no
// single quote.
std::string q(const std::string& s) {
  return "'" + s + "'";
}

// Runs a git command in a folder; true on success.
bool git(const std::string& dir, const std::string& args) {
  // Identity, branch name and signing are given on the command line, so the outcome does not
  // depend on the user's git settings for them.
  std::string cmd = "git -C " + q(dir) +
                    " -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main "
                    "-c commit.gpgsign=false " +
                    args + " >/dev/null 2>&1";
  // Zero means git ran and succeeded. Its output is thrown away, so a failure shows only as false.
  return std::system(cmd.c_str()) == 0;
}

// A repository with one commit, and a worktree of it at
// <repo>/.claude/worktrees/<name> on a branch of its own.
void makeRepoWithWorktree(const std::string& repo, const std::string& name) {
  // The commit has to come before "worktree add", which checks it out on the new branch. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(git(repo, "init -q"));
  ASSERT_TRUE(git(repo, "add -A"));
  ASSERT_TRUE(git(repo, "commit -q -m init"));
  ASSERT_TRUE(git(repo, "worktree add -q -b wt-" + name + " .claude/worktrees/" + name));
}

class Worktrees : public ::testing::Test {
 protected:
  // Declared before root, because members are initialized in declaration order and root is read
  // from env.
  IndexEnv env;
  std::string root = env.root();
};

TEST_F(Worktrees, NamesAndResolution) {
  // Among the cases are a path with a separator, an empty name, one character too many (101
  // against 100), wrong first characters and a doubled dot.
  for (std::string bad : {std::string("../x"), std::string(""), std::string(101, 'a'),
                          std::string(".hidden"), std::string("_x"), std::string("a..b")}) {
    SCOPED_TRACE(bad);
    auto r = resolveWorktree(root, bad);
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.message(),
              "worktree must be the NAME of a worktree folder (one segment: letters, digits, . _ "
              "-), got '" +
                  bad + "'");
  }
  EXPECT_TRUE(validWorktreeName(std::string(100, 'a')));
  EXPECT_TRUE(validWorktreeName("agent-1.b_c"));

  testing::makeDirs(root + "/web/.claude/worktrees/a");
  testing::makeDirs(root + "/web/.claude/worktrees/b");
  // This folder and the next hold worktrees that must not show up: their parents are not bases, so
  // "n" and "h" are missing from the lists below.
  testing::makeDirs(root + "/node_modules/.claude/worktrees/n");
  testing::makeDirs(root + "/.hidden/.claude/worktrees/h");
  EXPECT_EQ(worktreeBases(root), (std::vector<std::string>{"", "web"}));
  EXPECT_EQ(listWorktrees(root), (std::vector<std::string>{"a", "b"}));
  auto c = resolveWorktree(root, "c");
  ASSERT_FALSE(c.isOk());
  EXPECT_EQ(c.message(),
            "worktree 'c' not found under .claude/worktrees/ of the project (or of a direct "
            "sub-folder) — existing: a, b");
  auto a = resolveWorktree(root, " a ");
  ASSERT_TRUE(a.isOk()) << a.message();
  EXPECT_EQ(a->Name, "a");
  EXPECT_EQ(a->BaseRel, "web");
  EXPECT_EQ(a->Dir, root + "/web/.claude/worktrees/a");
  EXPECT_FALSE(worktreeForAgent(root, "c"));
  EXPECT_FALSE(worktreeForAgent(root, "../a"));
  ASSERT_TRUE(worktreeForAgent(root, "b"));
  EXPECT_EQ(worktreeForAgent(root, "b")->Name, "b");

  // A worktree folder that is a link leading out of the project is refused.
  std::string out = env.makeDir("elsewhere/z");
  // The name "z" is valid and the link leads to a real folder, so only resolving the link can tell
  // that it leaves the project.
  ASSERT_EQ(::symlink(out.c_str(), (root + "/web/.claude/worktrees/z").c_str()), 0);
  EXPECT_FALSE(resolveWorktree(root, "z").isOk());
}

TEST_F(Worktrees, PathTranslation) {
  testing::makeDirs(root + "/web/.claude/worktrees/a/src");
  // This makes "api/y.ts" a file of the main tree; "api/z.ts" is not created, and abs gives the
  // two opposite answers below.
  writeFile(root + "/api/y.ts", "y\n");
  auto a = resolveWorktree(root, "a");
  ASSERT_TRUE(a.isOk());
  EXPECT_EQ(a->inner("Web/src/x.ts"), std::optional<std::string>("src/x.ts"));
  EXPECT_EQ(a->inner(".\\web\\src\\x.ts"), std::optional<std::string>("src/x.ts"));
  EXPECT_FALSE(a->inner("api/y.ts"));
  EXPECT_EQ(a->outer("src/x.ts"), "web/src/x.ts");
  EXPECT_EQ(a->abs("web/src/x.ts"), std::optional<std::string>(a->Dir + "/src/x.ts"));
  EXPECT_FALSE(a->abs("api/y.ts")) << "a file of the main tree";
  EXPECT_EQ(a->abs("api/z.ts"), std::optional<std::string>(a->Dir + "/api/z.ts"));
  // inner maps this to "../../x", which climbs out of Dir, so abs gives nothing.
  EXPECT_FALSE(a->abs("web/../../x"));

  // Built by hand: inner and outer work on strings alone, so the folder need not exist.
  WorktreeRef top{"t", root + "/.claude/worktrees/t", ""};
  EXPECT_EQ(top.inner("src/x.ts"), std::optional<std::string>("src/x.ts"));
  EXPECT_FALSE(top.inner(""));
  EXPECT_EQ(top.outer("src\\x.ts"), "src/x.ts");
}

TEST_F(Worktrees, RealGitWorktreesAtTheRootAndUnderASubFolder) {
  // The root repository and a second repository in the sub-folder "web".
  writeFile(root + "/main.go", "package main\n\nfunc Main() {\n\tprintln(\"root\")\n}\n");
  writeFile(root + "/same.txt", "same\n");
  // The root is committed before "web" is written, so the otter checkout holds no copy of that
  // sub-folder.
  makeRepoWithWorktree(root, "otter");
  writeFile(root + "/web/src/app.go",
            "package app\n\n// Render draws.\nfunc Render() string {\n\treturn \"main\"\n}\n");
  writeFile(root + "/web/src/keep.go", "package app\n\nfunc Keep() {}\n");
  makeRepoWithWorktree(root + "/web", "heron");

  auto otter = resolveWorktree(root, "otter");
  ASSERT_TRUE(otter.isOk()) << otter.message();
  EXPECT_EQ(otter->BaseRel, "");
  auto heron = resolveWorktree(root, "heron");
  ASSERT_TRUE(heron.isOk()) << heron.message();
  EXPECT_EQ(heron->BaseRel, "web");
  EXPECT_EQ(listWorktrees(root), (std::vector<std::string>{"heron", "otter"}));

  // Edit the worktree copies: the symbol moves down and changes.
  writeFile(heron->Dir + "/src/app.go",
            "package app\n\nimport \"fmt\"\n\nvar x = 1\n\n// Render draws.\nfunc Render() string "
            "{\n\treturn fmt.Sprint(\"wt\")\n}\n");
  writeFile(heron->Dir + "/src/only.go", "package app\n// only in the worktree\n");
  writeFile(otter->Dir + "/main.go", "package main\n\nfunc Main() {\n\tprintln(\"otter\")\n}\n");

  EXPECT_TRUE(worktreeDiffers(root, *heron, "web/src/app.go"));
  EXPECT_FALSE(worktreeDiffers(root, *heron, "web/src/keep.go"));
  EXPECT_TRUE(worktreeDiffers(root, *heron, "web/src/only.go")) << "missing from the main tree";
  EXPECT_FALSE(worktreeDiffers(root, *heron, "web/src/none.go")) << "missing from both";
  EXPECT_TRUE(worktreeDiffers(root, *otter, "main.go"));
  EXPECT_FALSE(worktreeDiffers(root, *otter, "same.txt"));
  // No writer ever opens this FIFO, so a plain blocking open of it would hang the test.
  ASSERT_EQ(::mkfifo((heron->Dir + "/src/fifo.go").c_str(), 0644), 0);
  EXPECT_FALSE(worktreeDiffers(root, *heron, "web/src/fifo.go")) << "never read, never blocks";

  Symbol render;
  render.name = "Render";
  render.kind = "function";
  render.line = 4;
  render.endLine = 6;
  auto src = worktreeSymbol(*heron, "web/src/app.go", render);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->line, 8);
  EXPECT_EQ(src->text, "func Render() string {\n\treturn fmt.Sprint(\"wt\")\n}");
  render.name = "Gone";
  EXPECT_FALSE(worktreeSymbol(*heron, "web/src/app.go", render));
  EXPECT_FALSE(worktreeSymbol(*heron, "web/src/fifo.go", render));

  // Grep of the worktree: paths come back under the project, never context.
  GrepOptions o;
  o.paths = {"web"};  // the worktree's own base: the whole worktree
  o.context = 3;
  auto hits = worktreeGrep(root, *heron, "package app", o);
  ASSERT_TRUE(hits.isOk());
  std::vector<std::string> files;
  for (const auto& h : *hits) {
    files.push_back(h.File + ":" + std::to_string(h.Line));
    EXPECT_TRUE(h.Before.empty() && h.After.empty());
  }
  EXPECT_EQ(files, (std::vector<std::string>{"web/src/app.go:1", "web/src/keep.go:1",
                                             "web/src/only.go:1"}));
  o.paths = {"web/src/only.go"};
  hits = worktreeGrep(root, *heron, "package", o);
  ASSERT_TRUE(hits.isOk());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].File, "web/src/only.go");
  o.paths = {};
  // Three files of the worktree contain "package", so a limit of 2 has something to cut.
  o.limit = 2;
  hits = worktreeGrep(root, *heron, "package", o);
  ASSERT_TRUE(hits.isOk());
  EXPECT_EQ(hits->size(), 2u);
  EXPECT_TRUE(isGrepInvalidPattern(worktreeGrep(root, *heron, "(", o).status()));

  // The .git file of a linked checkout also names otter, in its gitdir path, so the single hit
  // shows that this file is not reported.
  auto rootHits = worktreeGrep(root, *otter, "otter", {});
  ASSERT_TRUE(rootHits.isOk());
  ASSERT_EQ(rootHits->size(), 1u);
  EXPECT_EQ((*rootHits)[0].File, "main.go");
}

TEST(WorktreeSymbols, FindAndSource) {
  zv::FileManifest m;
  Symbol view;
  view.name = "View";
  view.kind = "class";
  Symbol renderM;
  renderM.name = "Render";
  renderM.kind = "method";
  renderM.qualified = "View.Render";
  renderM.line = 30;
  view.methods.push_back(renderM);
  Symbol renderF;
  renderF.name = "Render";
  renderF.kind = "function";
  renderF.line = 10;
  m.symbols = {renderF, view};

  Symbol want;
  want.name = "Render";
  want.qualified = "View.Render";
  want.kind = "method";
  const Symbol* got = findSymbolIn(want, m);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->line, 30);
  want.qualified = "Other.Render";  // gone; same name and kind remains
  got = findSymbolIn(want, m);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->line, 30);
  // Now neither the qualified name nor the pair of name and kind matches, which leaves null.
  want.kind = "struct";
  EXPECT_FALSE(findSymbolIn(want, m));

  std::vector<std::string> lines = {"def a():",     "    x = 1", "",
                                    "    return x", "def b():",  "    pass"};
  Symbol a;
  // endLine is not set here, so the end comes from the indentation: the blank line stays inside
  // the block and "def b():" ends it.
  a.line = 1;
  EXPECT_EQ(symbolSource(lines, a), "def a():\n    x = 1\n\n    return x");
  a.endLine = 2;
  EXPECT_EQ(symbolSource(lines, a), "def a():\n    x = 1");
  a.line = 9;
  EXPECT_EQ(symbolSource(lines, a), "");
}

}  // namespace
}  // namespace zv::index
