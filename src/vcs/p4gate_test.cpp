/*
 * Checks the fstat parser, the p4 argument helpers and the write gate against a fake p4 that gives
 * prepared answers and records its calls. The fixture turns a temporary folder into a workspace by
 * writing a .p4config, and the table test walks each case through gate, before-write and
 * after-write, comparing the texts and the calls made so far. The other gate tests cover the
 * environment of the call, folders that are no workspace and a p4 that cannot be found.
 */
#include "vcs/p4gate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/state_env.h"
#include "vcs/p4run.h"
#include "vcs/testing/fakep4.h"

namespace zv::vcs {
namespace {

using testing::FakeP4;
using zv::testing::TempDir;

TEST(P4Fstat, ParsesMarkersAndKeepsTheFirstValue) {
  // The sample mixes a CRLF line end, doubled markers, a repeated otherOpen0, blanks before a
  // marker, a tag without a value, an empty line and a value with two blanks inside.
  const P4Tags t = p4ParseFstat(
      "... depotFile //depot/game/a.c\n"
      "... clientFile /w/a.c\r\n"
      "... headType binary+l\n"
      "... ... otherOpen0 bob@bobws\n"
      "... ... otherOpen1 cy@cyws\n"
      "... ... otherOpen0 later@ws\n"
      "  ... headRev   4  \n"
      "... isMapped\n"
      "\n"
      "... desc a text with  two blanks\n");
  const P4Tags want = {{"depotFile", "//depot/game/a.c"},
                       {"clientFile", "/w/a.c"},
                       {"headType", "binary+l"},
                       {"otherOpen0", "bob@bobws"},
                       {"otherOpen1", "cy@cyws"},
                       {"headRev", "4"},
                       {"isMapped", ""},
                       {"desc", "a text with  two blanks"}};
  // Comparing the whole map also catches extra tags, such as one made from the empty line or from
  // a leftover marker.
  EXPECT_EQ(t, want);
  EXPECT_TRUE(p4ParseFstat("").empty());
}

TEST(P4Run, FileArgumentsAreEscaped) {
  EXPECT_EQ(p4FileArg("/w/src/a@b.c"), "/w/src/a%40b.c");
  // The percent sign must itself be escaped, and only once: "#" gives %23, "%" gives %25 and "*"
  // gives %2A, so "%2*" becomes "%252%2A". Escaping "%" after the others would spoil their codes.
  EXPECT_EQ(p4FileArg("/w/a#1%2*.c"), "/w/a%231%252%2A.c");
  EXPECT_EQ(p4FileArg("/w/plain.c"), "/w/plain.c");
  EXPECT_TRUE(p4HasWildcardDots("a/.../x"));
  // Two dots are a parent folder and not a wildcard, so the gate must not refuse them on that
  // ground.
  EXPECT_FALSE(p4HasWildcardDots("a/../x"));
  EXPECT_TRUE(p4LoginNeeded("Perforce PASSWORD (P4PASSWD) invalid or unset."));
  EXPECT_TRUE(p4LoginNeeded("Your session has expired, please login again."));
  EXPECT_FALSE(p4LoginNeeded("Connect to server failed"));
}

// Gives each test its own fake p4 and a fresh workspace folder, so recorded calls and prepared
// answers do not carry over between tests.
class P4GateFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links are resolved first because a test below compares root_ with the working directory the
    // fake p4 reports, which would differ if the temporary folder lay behind a link.
    root_ = std::filesystem::canonical(tmp_.path()).string();
    // The gate asks only whether this file exists. The stream is a temporary, so the text is
    // flushed and the file closed at the end of the statement, before a gate looks for it.
    std::ofstream(root_ + "/.p4config") << "P4PORT=ssl:p4:1666\nP4CLIENT=c\n";
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    for (const auto& c : p4_.calls())
      v.push_back(c.line());
    return v;
  }
  std::string fstatOf(const std::string& rel) const {
    return "-ztag fstat -Ol " + p4FileArg(root_ + "/" + rel);
  }
  FakeP4 p4_;
  TempDir tmp_;
  std::string root_;
};

TEST_F(P4GateFake, GateTable) {
  // One row holds the fake's answers to fstat and edit, the two expected refusal texts and three
  // call lists. The lists are cumulative: afterBefore repeats the fstat call of afterGate and adds
  // the edit, if there is one.
  struct Case {
    const char* name;
    std::string path;
    std::string fstatOut, fstatErr;
    int fstatRc;
    std::string editErr;
    int editRc;
    std::string refusal;                                          // of the gate
    std::string before;                                           // of the before-write step
    std::vector<std::string> afterGate, afterBefore, afterAfter;  // the calls after each step
  };
  // The tags of an unlocked file present at head and not open here; on its own it leads to the
  // edit step, and rows append tags to reach the earlier branches.
  const std::string ok =
      "... depotFile //depot/a.c\n... headRev 3\n... headAction edit\n... headType text\n";
  const std::string fa = root_ + "/a.c";
  const std::vector<Case> cases = {
      {"locked by another",
       "a.c",
       ok + "... otherLock\n... ... otherLock0 bob@bobws\n",
       "",
       0,
       "",
       0,
       "⛔ [p4_locked] a.c is locked in Perforce by bob@bobws — wait until they submit or unlock "
       "it. "
       "Nothing was written.",
       "",
       {fstatOf("a.c")},
       {fstatOf("a.c")},
       {fstatOf("a.c")}},
      {"locked without a name",
       "a.c",
       ok + "... otherLock someone\n",
       "",
       0,
       "",
       0,
       "⛔ [p4_locked] a.c is locked in Perforce by someone else — wait until they submit or unlock "
       "it. "
       "Nothing was written.",
       "",
       {fstatOf("a.c")},
       {fstatOf("a.c")},
       {fstatOf("a.c")}},
      {"exclusive type opened by another",
       "a.c",
       "... headRev 3\n... headType binary+l\n... ... otherOpen0 cy@cyws\n",
       "",
       0,
       "",
       0,
       "⛔ [p4_locked] a.c is opened exclusively in Perforce by cy@cyws. Nothing was written.",
       "",
       {fstatOf("a.c")},
       {fstatOf("a.c")},
       {fstatOf("a.c")}},
      {"exclusive among other modifiers",
       "a.c",
       "... headRev 3\n... headType text+kl\n... ... otherOpen0 cy\n",
       "",
       0,
       "",
       0,
       "⛔ [p4_locked] a.c is opened exclusively in Perforce by cy. Nothing was written.",
       "",
       {fstatOf("a.c")},
       {fstatOf("a.c")},
       {fstatOf("a.c")}},
      {"shared type opened by another is edited",
       "a.c",
       ok + "... ... otherOpen0 cy@cyws\n",
       "",
       0,
       "",
       0,
       "",
       "",
       {fstatOf("a.c")},
       {fstatOf("a.c"), "edit " + fa},
       {fstatOf("a.c"), "edit " + fa}},
      {"already opened here: no edit",
       "a.c",
       ok + "... action edit\n",
       "",
       0,
       "",
       0,
       "",
       "",
       {fstatOf("a.c")},
       {fstatOf("a.c")},
       {fstatOf("a.c")}},
      {"edit refused",
       "a.c",
       ok,
       "",
       0,
       "a.c - can't edit exclusive file already opened",
       1,
       "",
       "⛔ [p4_locked] a.c cannot be opened for edit in Perforce: a.c - can't edit exclusive file "
       "already "
       "opened. Nothing was written.",
       {fstatOf("a.c")},
       {fstatOf("a.c"), "edit " + fa},
       {fstatOf("a.c"), "edit " + fa}},
      {"edit fails silently",
       "a.c",
       ok,
       "",
       0,
       "",
       1,
       "",
       "⛔ [p4_locked] a.c cannot be opened for edit in Perforce: refused. Nothing was written.",
       {fstatOf("a.c")},
       {fstatOf("a.c"), "edit " + fa},
       {fstatOf("a.c"), "edit " + fa}},
      {"new file is added after the write",
       "n/new.c",
       "",
       "n/new.c - no such file(s).",
       1,
       "",
       0,
       "",
       "",
       {fstatOf("n/new.c")},
       {fstatOf("n/new.c")},
       {fstatOf("n/new.c"), "add " + root_ + "/n/new.c"}},
      {"deleted at head is added again",
       "a.c",
       "... headRev 4\n... headAction delete\n",
       "",
       0,
       "",
       0,
       "",
       "",
       {fstatOf("a.c")},
       {fstatOf("a.c")},
       {fstatOf("a.c"), "add " + fa}},
      {"fstat failing otherwise lets the write go on",
       "a.c",
       "",
       "Connect to server failed",
       1,
       "",
       0,
       "",
       "",
       {fstatOf("a.c")},
       {fstatOf("a.c")},
       {fstatOf("a.c")}},
      {"special characters are escaped",
       "src/a@b.c",
       ok,
       "",
       0,
       "",
       0,
       "",
       "",
       {fstatOf("src/a@b.c")},
       {fstatOf("src/a@b.c"), "edit " + root_ + "/src/a%40b.c"},
       {fstatOf("src/a@b.c"), "edit " + root_ + "/src/a%40b.c"}},
      {"a new name with a wildcard is added literally",
       "a*b.c",
       "",
       "no such file(s).",
       1,
       "",
       0,
       "",
       "",
       {fstatOf("a*b.c")},
       {fstatOf("a*b.c")},
       {fstatOf("a*b.c"), "add -f " + root_ + "/a*b.c"}},
      {"backslashes and ./ are normalised",
       ".\\sub\\x.c",
       "",
       "not under client's root",
       1,
       "",
       0,
       "",
       "",
       {fstatOf("sub/x.c")},
       {fstatOf("sub/x.c")},
       {fstatOf("sub/x.c"), "add " + root_ + "/sub/x.c"}},
      {"three dots refused before any run",
       "a/.../x",
       "",
       "",
       0,
       "",
       0,
       "⛔ [p4_locked] a/.../x cannot be opened for edit in Perforce: a name holding '...' is a "
       "Perforce "
       "wildcard. Nothing was written.",
       "",
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls of the row before must go, since the lists are compared from the first call on.
    p4_.clearCalls();
    // Repeats the gate's own cleaning for the one form the table uses: ".\sub\x.c" becomes
    // "./sub/x.c" and then "sub/x.c". Without it the answers would be prepared for a path the gate
    // never asks about.
    std::string rel = c.path;
    for (char& ch : rel)
      ch = ch == '\\' ? '/' : ch;
    if (rel.rfind("./", 0) == 0) rel.erase(0, 2);
    const std::string abs = p4FileArg(root_ + "/" + rel);
    p4_.answer({"-ztag", "fstat", "-Ol", abs}, c.fstatOut, c.fstatErr, c.fstatRc);
    // Prepared for every row, including those where no edit may run; the call lists are what prove
    // that it did not.
    p4_.answer({"edit", abs}, "", c.editErr, c.editRc);
    P4Gate g = p4WriteGate(root_, c.path);
    EXPECT_EQ(g.refusal, c.refusal);
    EXPECT_EQ(lines(), c.afterGate);
    // A refused gate must carry no steps, so that a caller running them by mistake would open or
    // add nothing.
    if (!g.refusal.empty()) {
      EXPECT_FALSE(g.beforeWrite);
      EXPECT_FALSE(g.afterWrite);
      continue;
    }
    EXPECT_EQ(g.runBeforeWrite(), c.before);
    EXPECT_EQ(lines(), c.afterBefore);
    // A refusal of the before-write step means the file is not written, so the after-write step is
    // not run and the row's last list is not compared.
    if (!c.before.empty()) continue;
    g.runAfterWrite();
    EXPECT_EQ(lines(), c.afterAfter);
  }

  // An edit that succeeds but reports an exclusive open refuses with p4's words.
  p4_.clearCalls();
  p4_.answer({"-ztag", "fstat", "-Ol", fa}, ok);
  p4_.answer({"edit", fa}, "", "exclusive file already opened", 0);
  // The edit answer has exit status 0 here, so only the word "exclusive" on stderr can cause the
  // refusal.
  P4Gate g = p4WriteGate(root_, "a.c");
  EXPECT_EQ(g.refusal, "");
  EXPECT_EQ(
      g.runBeforeWrite(),
      "⛔ [p4_locked] a.c cannot be opened for edit in Perforce: exclusive file already opened. "
      "Nothing was written.");
}

TEST_F(P4GateFake, CallsRunInTheRootWithTheWorkspaceConfig) {
  P4Gate g = p4WriteGate(root_, "a.c");
  // An assertion and not an expectation, because the next line reads the first call and would go
  // out of bounds on an empty list. The steps are not run, so fstat is the one call.
  ASSERT_EQ(p4_.calls().size(), 1u);
  const auto c = p4_.calls()[0];
  EXPECT_EQ(c.cwd, root_);
  EXPECT_EQ(c.pwd, root_);
  EXPECT_EQ(c.p4config, ".p4config");
  EXPECT_EQ(c.stdinText, "");
}

TEST_F(P4GateFake, OutsideAWorkspaceNothingRuns) {
  TempDir plain;
  // The name with three dots is the telling one: the workspace test comes before the wildcard
  // test, so outside a workspace even that path is let through.
  for (const char* path : {"a.c", "a/.../x", "src/a@b.c"}) {
    SCOPED_TRACE(path);
    P4Gate g = p4WriteGate(plain.path(), path);
    EXPECT_EQ(g.refusal, "");
    EXPECT_EQ(g.runBeforeWrite(), "");
    g.runAfterWrite();
  }
  // A folder named .p4config is no workspace configuration.
  std::filesystem::create_directories(plain.sub(".p4config"));
  // The gate needs a regular file, so the folder just made must change nothing.
  EXPECT_EQ(p4WriteGate(plain.path(), "a.c").refusal, "");
  // Checked once at the end, which covers the three paths and the folder case together.
  EXPECT_TRUE(p4_.calls().empty());
}

TEST_F(P4GateFake, MissingP4LetsTheWriteGoOn) {
  p4_.hide();
  // The query fails with something other than an unknown file, so the gate returns before it sets
  // a step, and the call below is a no-op.
  P4Gate g = p4WriteGate(root_, "a.c");
  EXPECT_EQ(g.refusal, "");
  EXPECT_EQ(g.runBeforeWrite(), "");
  p4_.show();
  EXPECT_TRUE(p4_.calls().empty());
}

}  // namespace
}  // namespace zv::vcs
