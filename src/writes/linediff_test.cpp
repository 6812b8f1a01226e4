/*
 * Checks the line diff in three ways: against patch texts written out by hand, by letting the
 * patch program rebuild the new text from the old one, and by comparing lcsDiff with a plain table
 * of counts on random input. The remaining tests cover line splitting, the exact size limits and
 * the bag count. The table test needs a patch program that can be started by name, and fails
 * without one.
 */
#include "writes/linediff.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "base/testing/state_env.h"
#include "platform/process.h"

namespace zv::writes {
namespace {

// Both ends are included; a range with from above to gives an empty text.
std::string numbered(int from, int to, const std::string& prefix = "line ") {
  std::string s;
  for (int i = from; i <= to; ++i)
    s += prefix + std::to_string(i) + "\n";
  return s;
}

// 30 lines with the given lines (1-based) changed.
std::string withChanged(int lines, std::initializer_list<int> changed) {
  std::string s;
  for (int i = 1; i <= lines; ++i) {
    bool c = false;
    for (int x : changed)
      c = c || x == i;
    s += (c ? "changed " : "line ") + std::to_string(i) + "\n";
  }
  return s;
}

// Binary mode keeps carriage returns and line feeds as they are. The stream closes on return, so
// the bytes are written out before patch is started.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

// Empty text stays empty, since a line feed would turn no lines into one empty line.
std::string withFinalLF(std::string s) {
  if (!s.empty() && s.back() != '\n') s.push_back('\n');
  return s;
}

struct DiffCase {
  const char* name;
  std::string oldText, newText;
  std::string patch;  // "" = do not compare the text
  int64_t added, removed;
  size_t hunks;
};

TEST(LineDiff, CasesAndGnuPatchAppliesThem) {
  const std::string head = "--- a/f.txt\n+++ b/f.txt\n";
  std::vector<DiffCase> cases = {
      {"equal", "a\nb\n", "a\nb\n", "", 0, 0, 0},
      {"only final line feed differs", "a\nb", "a\nb\n", "", 0, 0, 0},
      {"both empty", "", "", "", 0, 0, 0},
      {"from empty", "", "a\nb\n", head + "@@ -0,0 +1,2 @@\n+a\n+b\n", 2, 0, 1},
      {"to empty", "a\nb\n", "", head + "@@ -1,2 +0,0 @@\n-a\n-b\n", 0, 2, 1},
      {"removal before insertion", "x\ny\n", "z\ny\n", head + "@@ -1,2 +1,2 @@\n-x\n+z\n y\n", 1, 1,
       1},
      {"line 10 of 30", withChanged(30, {}), withChanged(30, {10}),
       head + "@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n+changed 10\n line 11\n"
              " line 12\n line 13\n",
       1, 1, 1},
      {"6 unchanged between two changes", withChanged(30, {}), withChanged(30, {10, 17}), "", 2, 2,
       1},
      {"7 unchanged between two changes", withChanged(30, {}), withChanged(30, {10, 18}), "", 2, 2,
       2},
      {"carriage return kept", "a\r\nb\r\n", "a\r\nc\r\n",
       head + "@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n", 1, 1, 1},
      {"no final line feed", "a\nb", "a\nc", head + "@@ -1,2 +1,2 @@\n a\n-b\n+c\n", 1, 1, 1},
      {"insert at start", numbered(1, 10), "new\n" + numbered(1, 10),
       head + "@@ -1,3 +1,4 @@\n+new\n line 1\n line 2\n line 3\n", 1, 0, 1},
      {"append at end", numbered(1, 10), numbered(1, 10) + "new\n",
       head + "@@ -8,3 +8,4 @@\n line 8\n line 9\n line 10\n+new\n", 1, 0, 1},
      {"duplicate lines", "a\na\na\nb\n", "a\nb\na\nb\n", "", 1, 1, 1},
      {"rewrite all", numbered(1, 5, "x"), numbered(1, 5, "y"), "", 5, 5, 1},
  };
  zv::testing::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineDiff d = unifiedDiff(c.oldText, c.newText, "f.txt");
    EXPECT_EQ(d.added, c.added);
    EXPECT_EQ(d.removed, c.removed);
    // For cases with an empty expected patch, only the counts, the hunk number and, where there is
    // a patch, the rebuilt text are checked.
    if (!c.patch.empty()) EXPECT_EQ(d.patch, c.patch);
    size_t hunks = 0;
    // Lines of text inside a hunk start with a space, "+" or "-", so a line feed followed by "@@ "
    // can only be a hunk header. The first one is found too, because the "+++" line comes before
    // it.
    for (size_t p = d.patch.find("\n@@ "); p != std::string::npos; p = d.patch.find("\n@@ ", p + 1))
      ++hunks;
    EXPECT_EQ(hunks, c.hunks) << d.patch;
    if (d.patch.empty()) continue;
    // Without an end-of-file mark the patch treats every line as ending in a
    // line feed, so the old text is given one too.
    writeBytes(tmp.sub("old.txt"), withFinalLF(c.oldText));
    writeBytes(tmp.sub("p.diff"), d.patch);
    // Removes the result of the previous case, so that a stale file cannot pass for this one's
    // output.
    std::remove(tmp.sub("out.txt").c_str());
    platform::ProcessSpec spec;
    // --batch keeps patch from asking questions, which would stall the test, and -o leaves old.txt
    // unchanged.
    spec.argv = {"patch", "--batch",        "--quiet", "-o", tmp.sub("out.txt"), tmp.sub("old.txt"),
                 "-i",    tmp.sub("p.diff")};
    auto r = platform::runProcess(spec);
    ASSERT_TRUE(r.isOk()) << r.message();
    ASSERT_EQ(r.value().exitCode, 0) << r.value().out << r.value().err << d.patch;
    // The patch has no end-of-file mark, so patch always ends the text with a line feed.
    EXPECT_EQ(withFinalLF(zv::testing::slurp(tmp.sub("out.txt"))), withFinalLF(c.newText));
  }
}

// The edit script straight from a table of counts, walked from the top.
std::vector<DiffOp> scriptByCountTable(const std::vector<std::string_view>& a,
                                       const std::vector<std::string_view>& b) {
  // L[i][j] is the common length of a from i on and b from j on. The extra row and column stay 0
  // and stand for an exhausted side.
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<uint32_t>> L(n + 1, std::vector<uint32_t>(m + 1, 0));
  // Filled from the end backwards, because a cell reads its neighbours at i + 1 and j + 1.
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      L[i][j] = a[i] == b[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
  std::vector<DiffOp> ops;
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      ops.push_back({' ', a[i++]});
      ++j;
    } else if (L[i][j + 1] > L[i + 1][j]) {
      // Reached only when skipping the new line keeps strictly more in common. On a tie the old
      // line is removed first: "x" against "z" compares 0 with 0 and gives -x, then +z.
      ops.push_back({'+', b[j++]});
    } else {
      ops.push_back({'-', a[i++]});
    }
  }
  while (i < n)
    ops.push_back({'-', a[i++]});
  while (j < m)
    ops.push_back({'+', b[j++]});
  return ops;
}

TEST(LineDiff, ScriptEqualsTheCountTableWalk) {
  // The fixed seed repeats the same inputs in each run, so a reported round number can be
  // reproduced.
  std::mt19937 rng(44);
  // The generated views point into these strings, which therefore have to outlive both scripts.
  const std::string alphabet[] = {"a", "b", "c", "d", "", "e\r"};
  for (int round = 0; round < 400; ++round) {
    // Uses 2 to 6 of the six texts. So few different lines give many repeats and ties, where two
    // walks would most easily part.
    const int alpha = 2 + round % 5;
    const int maxLen = round < 300 ? 12 : 200;  // crosses 64-bit words
    auto gen = [&] {
      // The length may be 0, so empty sides are tried as well.
      std::vector<std::string_view> v(rng() % (maxLen + 1));
      for (auto& l : v)
        l = alphabet[rng() % alpha];
      return v;
    };
    auto a = gen(), b = gen();
    auto got = lcsDiff(a, b), want = scriptByCountTable(a, b);
    // Equal sizes are required first, since the loop indexes both scripts by the same k.
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k].kind, want[k].kind) << "round " << round << " op " << k;
      ASSERT_EQ(got[k].line, want[k].line) << "round " << round << " op " << k;
    }
  }
}

TEST(LineDiff, SplitLines) {
  EXPECT_TRUE(splitLines("").empty());
  // A lone line feed ends one empty line, so the result is one empty piece, not none.
  EXPECT_EQ(splitLines("\n"), (std::vector<std::string_view>{""}));
  EXPECT_EQ(splitLines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(splitLines("a\r\n"), (std::vector<std::string_view>{"a\r"}));
}

TEST(LineDiff, OverTheLimitsGivesNothing) {
  // Without a line feed this is a single line, so only the byte limit can reject it.
  std::string big(kLineDiffMaxBytes + 1, 'x');
  std::string atLimit(kLineDiffMaxBytes, 'x');
  LineDiff d = unifiedDiff(big, "x\n", "f");
  EXPECT_TRUE(d.patch.empty());
  EXPECT_EQ(d.added + d.removed, 0);
  d = unifiedDiff("y\n", big, "f");
  EXPECT_TRUE(d.patch.empty());
  // Exactly 2 MiB is still compared.
  d = unifiedDiff(atLimit, "x\n", "f");
  EXPECT_FALSE(d.patch.empty());

  // Far below 2 MiB at about ten bytes a line, so here the line limit alone decides.
  std::string lines6001 = numbered(1, 6001);
  std::string lines6000 = numbered(1, 6000);
  d = unifiedDiff(lines6001, "a\n", "f");
  EXPECT_TRUE(d.patch.empty());
  EXPECT_EQ(d.added + d.removed, 0);
  d = unifiedDiff(lines6000, numbered(2, 6000), "f");
  EXPECT_EQ(d.removed, 1);
  EXPECT_EQ(d.added, 0);
}

TEST(LineDiff, QuickLineDeltaCountsABag) {
  // Swapped lines cancel out in a bag, whereas the edit script would count one removal and one
  // insertion.
  auto d = quickLineDelta("a\nb\n", "b\na\n");
  EXPECT_EQ(d.added, 0);
  EXPECT_EQ(d.removed, 0);
  d = quickLineDelta("a\n", "a\na\n");
  EXPECT_EQ(d.added, 1);
  EXPECT_EQ(d.removed, 0);
  // The line c cancels out, a and b are left over as removed, and d as added.
  d = quickLineDelta("a\nb\nc\n", "c\nd\n");
  EXPECT_EQ(d.added, 1);
  EXPECT_EQ(d.removed, 2);
}

}  // namespace
}  // namespace zv::writes
