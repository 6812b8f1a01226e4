/*
 * Checks signature detection and the warning text against a small indexed Python project. The line
 * tests need no project; the fixture writes four files, indexes them, then rewrites two without
 * indexing again, so index and disk disagree on purpose. The fixture's tests rely on exact line
 * numbers in kLib and callersText, so a line added to either text can move the expected numbers.
 * Messages are read back as a second agent to see what was posted.
 */
#include "writes/sigimpact.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "index/indexer.h"
#include "index/testing/env.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "writes/agentmsg.h"
#include "writes/testing/sigimpact.h"

namespace zv::writes {
namespace {

using index::testing::writeFile;

constexpr const char* kLib =
    "def target(a, b):\n"
    "    return a + b\n"
    "\n"
    "\n"
    "def helper(x):\n"
    "    return x\n";

// Twelve callers of target, one of helper.
std::string callersText() {
  std::string s;
  for (int i = 1; i <= 12; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "c%02d", i);
    s += std::string("def ") + name + "(x):\n    y = x\n    return target(y, 1)\n\n\n";
  }
  s += "def uses_helper(x):\n    return helper(x)\n";
  return s;
}

class SigImpactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(root() + "/lib.py", kLib);
    writeFile(root() + "/callers.py", callersText());
    writeFile(root() + "/late.py", "def late(x):\n    return helper(x)\n");
    writeFile(root() + "/noted.py", "def noted(x):\n    return helper(x)\n");
    auto st = projects::registryGet(root());
    ASSERT_TRUE(st.isOk()) << st.status().message();
    st_ = *st;
    ASSERT_TRUE(index::enrichAndSave(root(), st_).isOk());
    // After indexing: late's call moves below its indexed end line, noted's
    // call survives only in a comment line.
    writeFile(root() + "/late.py", "def late(x):\n    return x\nhelper(1)\n");
    writeFile(root() + "/noted.py", "def noted(x):\n    # helper(x)\n    return x\n");
  }
  const std::string& root() const { return env_.root(); }

  // The test's own run: the tables it keeps start empty.
  projects::Services run_;
  // Members are destroyed in reverse order, so st_ and env_ go while this run is still installed.
  projects::Services::Install installed_{run_};
  index::testing::IndexEnv env_;
  index::StorePtr st_;
};

TEST(SigImpactLines, NormalisedLinesAndCallsOnALine) {
  EXPECT_EQ(normSigLine("  def\tf(a,  b):\r"), "def f(a, b):");
  EXPECT_EQ(normSigLine(" \t\r"), "");
  EXPECT_EQ(countNormLines("def f():\n  def  f():\nx\n", "def f():"), 2u);
  struct Case {
    const char* line;
    bool calls;
  };
  // The false cases each break one rule: a name character before the hit ("_", "$"), one right
  // behind it ("_", "2"), no bracket at all, or another word before the bracket.
  for (const Case& c :
       {Case{"name(x)", true}, Case{"  y = name (x)", true}, Case{"name\t(x)", true},
        Case{"obj.name(x)", true}, Case{"my_name(x)", false}, Case{"obj.name_x(x)", false},
        Case{"$name(x)", false}, Case{"name2(x)", false}, Case{"name", false},
        Case{"name x(", false}, Case{"my_name(x); name(y)", true}})
    EXPECT_EQ(lineCallsTarget(c.line, "name"), c.calls) << c.line;
  EXPECT_FALSE(lineCallsTarget("name(x)", ""));
}

TEST(SigImpactLines, SymbolModeComparesTheFirstDeclarationLine) {
  const std::string file = "x = 1\r\n# about f\r\ndef f(a):\r\n    return a\r\n";
  // Body only: nothing.
  EXPECT_TRUE(
      symbolSignatureChanges(file, 2, 4, "# about f\ndef f(a):\n    return a + 1\n", "f").empty());
  // White space of the declaration only: nothing.
  EXPECT_TRUE(symbolSignatureChanges(file, 2, 4, "def  f(a) :\n    return a\n", "f").size() == 1);
  // Blanks added between existing words fold away. A blank put in front of the colon does not:
  // "f(a) :" is two words against the one word "f(a):", so that form counts as a change.
  EXPECT_TRUE(symbolSignatureChanges(file, 2, 4, "def   f(a):\n    return a\n", "f").empty());
  // A changed declaration: the name as requested.
  EXPECT_EQ(symbolSignatureChanges(file, 2, 4, "def f(a, b):\n    return a\n", "mod.f"),
            std::vector<std::string>{"mod.f"});
}

TEST_F(SigImpactTest, AnchoredDetectionIgnoresMovesAndWhiteSpace) {
  const std::string old = kLib;
  // Only texts are passed and nothing is written, so each case meets the same record.
  auto changed = [&](const std::string& now) {
    return anchoredSignatureChanges(st_, "lib.py", old, now);
  };
  // Re-indented declaration line.
  EXPECT_TRUE(changed("def  target(a,   b):\n    return a + b\n\n\ndef helper(x):\n    return x\n")
                  .empty());
  // Moved below helper.
  EXPECT_TRUE(
      changed("def helper(x):\n    return x\n\n\ndef target(a, b):\n    return a + b\n").empty());
  // A parameter renamed.
  EXPECT_EQ(changed("def target(a, c):\n    return a + c\n\n\ndef helper(x):\n    return x\n"),
            std::vector<std::string>{"target"});
  // Changed, but an identical declaration line added elsewhere: the count
  // does not fall.
  EXPECT_TRUE(changed("def target(a, c):\n    return a\n\n\ndef helper(x):\n    return x\n"
                      "def target(a, b):\n    pass\n")
                  .empty());
  // No store, no record.
  EXPECT_TRUE(anchoredSignatureChanges(nullptr, "lib.py", old, "").empty());
  EXPECT_TRUE(anchoredSignatureChanges(st_, "missing.py", old, "").empty());
}

TEST_F(SigImpactTest, TwelveCallersGiveTenEntriesAndTheRestCounted) {
  std::string w = signatureImpactWarning(st_, root(), "alice", {"target"});
  EXPECT_EQ(w.rfind("\xE2\x9A\xA0 signature of target changed \xE2\x80\x94 call sites that may "
                    "need updating: callers.py:3, callers.py:8, ",
                    0),
            0u)
      << w;
  EXPECT_NE(w.find("callers.py:48, +2 more. Check each one or tell your orchestrator."),
            std::string::npos)
      << w;
  size_t entries = 0;
  for (size_t at = w.find("callers.py:"); at != std::string::npos;
       at = w.find("callers.py:", at + 1))
    ++entries;
  EXPECT_EQ(entries, 10u) << w;
}

TEST_F(SigImpactTest, CallsOutsideTheCallerOrInCommentsNameTheDeclaration) {
  std::string w = signatureImpactWarning(st_, root(), "alice", {"helper"});
  EXPECT_NE(w.find("callers.py:62"), std::string::npos) << w;
  EXPECT_NE(w.find("late (late.py:1, its declaration)"), std::string::npos) << w;
  EXPECT_NE(w.find("noted (noted.py:1, its declaration)"), std::string::npos) << w;
  EXPECT_EQ(callSiteLine(st_, root(), "late.py", 1, "helper"), 0);
  EXPECT_EQ(callSiteLine(st_, root(), "callers.py", 1, "target"), 3);
  EXPECT_EQ(indexedEndLine(*st_, "late.py", 1), 2);
  EXPECT_EQ(indexedEndLine(*st_, "late.py", 2), 0);
}

TEST_F(SigImpactTest, TwoNamesGiveTwoLinesAndTwoMessagesForTheOthers) {
  // The empty name and the second target are skipped and nobody has no callers, so five names
  // leave two lines and two messages.
  std::string w =
      signatureImpactWarning(st_, root(), "alice", {"target", "", "helper", "target", "nobody"});
  size_t first = w.find("\xE2\x9A\xA0 signature of target");
  size_t second = w.find(". \xE2\x9A\xA0 signature of helper");
  EXPECT_EQ(first, 0u) << w;
  EXPECT_NE(second, std::string::npos) << w;
  EXPECT_EQ(w.find("signature of nobody"), std::string::npos);

  AgentMsgFetch mine = agentMsgFetchN(root(), "alice", 0);
  EXPECT_TRUE(mine.messages.empty());
  AgentMsgFetch bob = agentMsgFetchN(root(), "bob", 0);
  ASSERT_EQ(bob.messages.size(), 2u);
  EXPECT_EQ(bob.messages[0].from, "zorvane");
  EXPECT_EQ(bob.messages[0].to, "");
  EXPECT_EQ(bob.messages[0].text.rfind("signature of target changed by alice \xE2\x80\x94 call "
                                       "sites that may need updating: callers.py:3, ",
                                       0),
            0u)
      << bob.messages[0].text;
  EXPECT_EQ(bob.messages[1].text.rfind("signature of helper changed by alice", 0), 0u);
}

TEST_F(SigImpactTest, NothingToSayAndFailuresGiveNoWarning) {
  EXPECT_EQ(signatureImpactWarning(nullptr, root(), "alice", {"target"}), "");
  EXPECT_EQ(signatureImpactWarning(st_, root(), "alice", {}), "");
  EXPECT_EQ(signatureImpactWarning(st_, root(), "alice", {"c01"}), "");  // no callers
  index::testing::LogCapture log;
  // Set after the plain calls, since signatureImpactWarning would let the exception through. The
  // hook runs before the lookup, so no message is posted.
  setSigImpactHooks({[](std::string_view) { throw std::runtime_error("boom"); }});
  EXPECT_EQ(signatureImpactWarningSafe(st_, root(), "alice", {"target"}), "");
  EXPECT_TRUE(log.contains("signature-impact lookup panicked (write unaffected): boom"));
  EXPECT_TRUE(agentMsgFetchN(root(), "bob", 0).messages.empty());
}

}  // namespace
}  // namespace zv::writes
