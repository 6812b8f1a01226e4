#include "index/candidates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "index/seams.h"
#include "index/testing/env.h"

namespace zv::index {
namespace {

using testing::IndexEnv;
using testing::indexLogMessages;
using testing::writeFile;

std::vector<std::string> rels(const CandidateList& c) {
  std::vector<std::string> out;
  for (const auto& f : c.files)
    out.push_back(f.Rel);
  return out;
}

int countOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

TEST(SkipRules, FileReasons) {
  IndexEnv env;
  std::vector<std::string> ex = {"generated", "docs/**/*.md"};
  struct Case {
    const char* rel;
    const char* want;
  };
  for (const Case& c :
       {Case{"lib/jquery.min.js", kSkipBinary}, Case{"app.js.map", kSkipBinary},
        Case{"Cargo.lock", kSkipBinary}, Case{"PACKAGE-LOCK.JSON", kSkipBinary},
        Case{"go.sum", kSkipBinary}, Case{"data.DB", kSkipBinary},
        Case{"logo.svg", kSkipUnknownExt}, Case{"Makefile", kSkipUnknownExt},
        Case{"generated/x.go", kSkipExcluded}, Case{"docs/a/b/readme.md", kSkipExcluded},
        Case{".git/config.json", kSkipFloor}, Case{".zorvane/x.go", kSkipFloor},
        Case{"src/main.go", ""}, Case{"src/app.ts", ""}}) {
    EXPECT_EQ(indexSkipReason(env.root(), c.rel, env.root() + "/" + c.rel, ex), c.want) << c.rel;
  }
  EXPECT_EQ(indexDirSkipReason(env.root(), "generated", ex), kSkipExcluded);
  EXPECT_EQ(indexDirSkipReason(env.root(), ".git", ex), kSkipFloor);
  EXPECT_EQ(indexDirSkipReason(env.root(), "src", ex), "");
  EXPECT_TRUE(isBinaryExt("a/b/C.PNG"));
  EXPECT_FALSE(isBinaryExt("logo.svg"));
  EXPECT_FALSE(isBinaryExt("noext"));
}

TEST(Candidates, WalkOrderSkipsAndOverlappingIncludes) {
  IndexEnv env;
  const std::string& r = env.root();
  writeFile(r + "/.zorvane/settings.json",
            R"({"include":["*","src"],"exclude":["node_modules","gen"]})");
  writeFile(r + "/src/b.go", "package b\n");
  writeFile(r + "/src/a.go", "package a\n");
  writeFile(r + "/src/gen/x.go", "package x\n");
  writeFile(r + "/src/logo.png", "png");
  writeFile(r + "/node_modules/m.js", "x");
  writeFile(r + "/main.py", "x = 1\n");
  auto c = listIndexCandidates(r);
  ASSERT_TRUE(c.err.isOk()) << c.err.message();
  EXPECT_EQ(rels(c), (std::vector<std::string>{"main.py", "src/a.go", "src/b.go"}));
  EXPECT_EQ(c.files[0].Abs, r + "/main.py");
  EXPECT_EQ(c.files[0].Size, 6);
  EXPECT_GT(c.files[0].ModTime, 0);
  auto log = indexLogMessages(r);
  EXPECT_EQ(countOf(log, "SCAN   dir  " + r), 1);
  EXPECT_EQ(countOf(log, "SCAN   dir  " + r + "/src"), 1);
  EXPECT_EQ(countOf(log, "SKIP   excluded dir  node_modules"), 1);
  EXPECT_EQ(countOf(log, "SKIP   excluded dir  src/gen"), 2);  // once per walk folder
  EXPECT_EQ(countOf(log, "SKIP   binary/lock/minified  src/logo.png"), 2);
  EXPECT_EQ(countOf(log, "SKIP   floor (absolute)  .zorvane/settings.json"), 1);
}

// Agents' worktrees are read on request, never indexed with the main tree.
TEST(Candidates, AgentWorktreesAreNotIndexed) {
  IndexEnv env;
  const std::string& r = env.root();
  writeFile(r + "/a.go", "package a\n");
  writeFile(r + "/.claude/worktrees/w1/a.go", "package a\n");
  writeFile(r + "/.claude/notes.md", "# n\n");
  writeFile(r + "/web/.claude/worktrees/w2/b.go", "package b\n");
  writeFile(r + "/web/x/.claude/worktrees/w3/c.go", "package c\n");
  auto c = listIndexCandidates(r);
  ASSERT_TRUE(c.err.isOk()) << c.err.message();
  EXPECT_EQ(rels(c), (std::vector<std::string>{".claude/notes.md", "a.go",
                                               "web/x/.claude/worktrees/w3/c.go"}));
  for (auto [rel, want] :
       std::vector<std::pair<std::string, bool>>{{".claude/worktrees", true},
                                                 {"web/.claude/worktrees", true},
                                                 {"a/b/.claude/worktrees", false},
                                                 {".claude", false},
                                                 {"x.claude/worktrees", false},
                                                 {".claude/worktrees/w1", false}})
    EXPECT_EQ(isWorktreesFolder(rel), want) << rel;
}

TEST(Candidates, ExcludedIncludeFolderIsWalkedButItsFilesSkipped) {
  IndexEnv env;
  const std::string& r = env.root();
  writeFile(r + "/.zorvane/settings.json", R"({"include":["vendor"],"exclude":["vendor"]})");
  writeFile(r + "/vendor/a.go", "package a\n");
  writeFile(r + "/vendor/sub/b.go", "package b\n");
  auto c = listIndexCandidates(r);
  EXPECT_TRUE(c.files.empty());
  auto log = indexLogMessages(r);
  EXPECT_EQ(countOf(log, "SKIP   excluded  vendor/a.go"), 1);
  EXPECT_EQ(countOf(log, "SKIP   excluded dir  vendor/sub"), 1);
}

TEST(Candidates, BrokenSettingsWalkEverything) {
  IndexEnv env;
  const std::string& r = env.root();
  writeFile(r + "/.zorvane/settings.json", "{not json");
  writeFile(r + "/node_modules/m.js", "var a = 1;\n");
  writeFile(r + "/a.min.js", "x");
  auto c = listIndexCandidates(r);
  EXPECT_EQ(rels(c), (std::vector<std::string>{"node_modules/m.js"}));
}

TEST(Candidates, MissingIncludesFallBackToTheRootAndOutsideOnesAreDropped) {
  IndexEnv env;
  const std::string& r = env.root();
  std::string outside = env.makeDir("outside");
  writeFile(outside + "/o.go", "package o\n");
  writeFile(r + "/.zorvane/settings.json", R"({"include":["nope","../outside"],"exclude":[]})");
  writeFile(r + "/a.go", "package a\n");
  auto c = listIndexCandidates(r);
  EXPECT_EQ(rels(c), (std::vector<std::string>{"a.go"}));
  EXPECT_EQ(includeFolders(r, {"nope", "../outside"}, true),
            (std::vector<std::string>{r + "/nope"}));
}

TEST(Candidates, OnlyRegularFilesAndLinksInsideTheRoot) {
  IndexEnv env;
  const std::string& r = env.root();
  std::string outside = env.makeDir("outside");
  writeFile(outside + "/secret.go", "package s\n");
  writeFile(r + "/real.go", "package r\n");
  ASSERT_EQ(::mkfifo((r + "/pipe.go").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((outside + "/secret.go").c_str(), (r + "/out.go").c_str()), 0);
  ASSERT_EQ(::symlink("real.go", (r + "/in.go").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (r + "/outdir").c_str()), 0);
  auto c = listIndexCandidates(r);
  EXPECT_EQ(rels(c), (std::vector<std::string>{"in.go", "real.go"}));
  auto log = indexLogMessages(r);
  EXPECT_EQ(countOf(log, "SKIP   link outside the project  out.go"), 1);
  EXPECT_EQ(countOf(log, "SKIP   link outside the project  outdir"), 1);
}

// A link is refused when its real place would be: credential files, git
// internals and excluded files reached through a link under an indexable
// name are never candidates.
TEST(Candidates, LinksToProtectedFilesAreRefused) {
  IndexEnv env;
  const std::string& r = env.root();
  writeFile(r + "/.env", "SECRET_TOKEN=abc\n");
  writeFile(r + "/.git/config", "[core]\n");
  writeFile(r + "/node_modules/m/index.js", "var m = 1;\n");
  writeFile(r + "/real.py", "x = 1\n");
  struct Case {
    const char* link;
    const char* target;
  } cases[] = {{"conf.py", ".env"},
               {"sub/deep.py", "../.env"},
               {"gitcfg.py", ".git/config"},
               {"mod.js", "node_modules/m/index.js"}};
  for (const auto& c : cases) {
    std::string at = r + "/" + c.link;
    testing::makeDirs(at.substr(0, at.rfind('/')));
    ASSERT_EQ(::symlink(c.target, at.c_str()), 0) << c.link;
  }
  ASSERT_EQ(::symlink("real.py", (r + "/alias.py").c_str()), 0);
  auto c = listIndexCandidates(r);
  EXPECT_EQ(rels(c), (std::vector<std::string>{"alias.py", "real.py"}));
  auto log = indexLogMessages(r);
  for (const auto& cs : cases)
    EXPECT_EQ(countOf(log, std::string("SKIP   link to a protected file  ") + cs.link), 1)
        << cs.link;
  EXPECT_EQ(linkSkipReason(r, "conf.py"), kSkipLinkProtected);
  EXPECT_EQ(linkSkipReason(r, "alias.py"), "");
}

// A deny test that throws ends the scan with its exception, whether it throws
// in a folder's task or on the calling thread while folders are being walked.
TEST(Candidates, AThrowingDenyTestEndsTheScan) {
  for (const char* thrower : {"d7/x.go", "a.go"}) {
    IndexEnv env;
    const std::string& r = env.root();
    writeFile(r + "/.zorvane/settings.json", R"({"include":["*","a.go"],"exclude":[]})");
    writeFile(r + "/a.go", "package a\n");
    for (int i = 0; i < 16; ++i)
      writeFile(r + "/d" + std::to_string(i) + "/x.go", "package x\n");
    IndexHooks hooks;
    std::string bad = thrower;
    hooks.indexingDenyTestFor = [bad](const std::string&) {
      return [bad](const std::string& rel) {
        if (rel == bad) throw std::runtime_error("deny test failed");
        return false;
      };
    };
    setIndexHooks(hooks);
    EXPECT_THROW(listIndexCandidates(r), std::runtime_error) << thrower;
  }
}

TEST(Candidates, UnreachableRootIsAnError) {
  IndexEnv env;
  auto c = listIndexCandidates(env.root() + "/gone");
  EXPECT_FALSE(c.err.isOk());
  EXPECT_TRUE(c.files.empty());
}

TEST(Candidates, UnderAny) {
  EXPECT_TRUE(underAny("a/b/c.go", {"a/b"}));
  EXPECT_TRUE(underAny("a/b", {"a/b"}));
  EXPECT_FALSE(underAny("a/bc/d.go", {"a/b"}));
  EXPECT_TRUE(underAny("x.go", {"."}));
  EXPECT_FALSE(underAny("x.go", {}));
}

}  // namespace
}  // namespace zv::index
