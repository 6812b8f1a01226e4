/*
 * Pins down the paging arithmetic, pattern clean-up, notes, query errors and path rewriting with
 * literal expected values. The two table tests run each row under a trace naming its input, so a
 * failure points to its row. Message texts are compared whole, so rewording one in the code means
 * changing it here too.
 */
#include "index/grepquery.h"

#include <gtest/gtest.h>

namespace zv::index {
namespace {

std::vector<GrepResult> hits(int n) {
  std::vector<GrepResult> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    out[static_cast<size_t>(i)].Line = i + 1;
  return out;
}

TEST(GrepPaging, Arithmetic) {
  struct Case {
    int total;
    int64_t offset, limit;
    size_t count;
    int64_t offsetUsed, limitUsed;
    bool more, capped;
    int64_t next;
    int64_t firstLine;  // of the page, 0 when empty
  };
  // Rows cover the default limit, the last partial page, offsets past the end and below zero, a
  // limit over the maximum, and the capped total. In the second row, end is min(450, 400 + 200) =
  // 450, so 50 hits remain and nothing follows.
  const std::vector<Case> cases = {
      {450, 0, 0, 200, 0, 200, true, false, 200, 1},
      {450, 400, 0, 50, 400, 200, false, false, 0, 401},
      {450, 999, 0, 0, 450, 200, false, false, 0, 0},
      {450, -5, 10, 10, 0, 10, true, false, 10, 1},
      {450, 0, 5000, 450, 0, 1000, false, false, 0, 1},
      {5000, 4900, 100, 100, 4900, 100, true, true, 5000, 4901},
      {5000, 0, 5000, 1000, 0, 1000, true, true, 1000, 1},
      {5000, 6000, 10, 0, 5000, 10, true, true, 5000, 0},
      {0, 0, 0, 0, 0, 200, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " @" + std::to_string(c.offset) + " +" +
                 std::to_string(c.limit));
    // The cap of 5000 is fixed for all rows, so the rows with 5000 hits are capped and those with
    // 450 are not.
    GrepPage p = pageGrep(hits(c.total), c.offset, c.limit, 5000);
    EXPECT_EQ(p.page.size(), c.count);
    EXPECT_EQ(p.total, c.total);
    EXPECT_EQ(p.offset, c.offsetUsed);
    EXPECT_EQ(p.limit, c.limitUsed);
    EXPECT_EQ(p.more, c.more);
    EXPECT_EQ(p.capped, c.capped);
    EXPECT_EQ(p.nextOffset, c.next);
    // Zero marks a row with an empty page, where front() would be undefined.
    if (c.firstLine) {
      ASSERT_FALSE(p.page.empty());
      EXPECT_EQ(p.page.front().Line, c.firstLine);
    }
  }
}

TEST(GrepPatternCleanUp, NormalizeAlternation) {
  struct Case {
    std::string in, mode, out, notes;
  };
  const std::string grepSyntax = "\\| read as alternation (grep syntax)";
  const std::string spaces = "spaces around | dropped";
  const std::string empties = "empty alternatives dropped (they match every line)";
  // The row with all three notes shows the order of steps: "foo\| |bar" becomes "foo| |bar", then
  // "foo||bar" once the blank goes, then "foo|bar". The rows with a mode show that an explicit
  // choice leaves the pattern untouched.
  const std::vector<Case> cases = {
      {"foo\\|bar", "", "foo|bar", grepSyntax},
      {"foo | bar", "", "foo|bar", spaces},
      {"foo\t|bar", "", "foo|bar", spaces},
      {"foo||bar", "", "foo|bar", empties},
      {"|foo", "", "foo", empties},
      {"(a||b)", "", "(a||b)", ""},
      {"foo\\\\|bar", "", "foo\\\\|bar", ""},  // an escaped backslash before a bar
      {"foo\\| |bar", "", "foo|bar", grepSyntax + "; " + spaces + "; " + empties},
      {"foo | bar", "literal", "foo | bar", ""},
      {"foo||bar", "regex", "foo||bar", ""},
      {"plain", "", "plain", ""},
      {"|", "", "|", ""},  // nothing left to keep
  };
  // Notes are compared as well as patterns, so a step that changes nothing must also stay silent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " / " + c.mode);
    GrepNormalized n = grepNormalizeAlternation(c.in, c.mode);
    EXPECT_EQ(n.pattern, c.out);
    EXPECT_EQ(n.notes, c.notes);
  }
}

TEST(GrepPatternCleanUp, PatternNotes) {
  EXPECT_EQ(grepPatternNote("a|b", true, ""),
            "pattern read as a case-insensitive regex because it contains metacharacters (| is "
            "alternation, not a literal bar); pass re=0 to search it as literal text");
  EXPECT_EQ(grepPatternNote("a", true, "regex"), "pattern read as a case-insensitive regex (re=1)");
  EXPECT_EQ(grepPatternNote("a|b", false, "literal"),
            "pattern searched as literal text (re=0): metacharacters match themselves");
  EXPECT_EQ(grepPatternNote("foo bar", false, ""),
            "pattern is literal text including its spaces: it matches only that exact sequence "
            "on one line (use '|' for alternatives, or re=1 for a regex)");
  // The function trusts the flag it is given: with false, no mode and no blank, the dot alone
  // earns no note.
  EXPECT_EQ(grepPatternNote("foo.bar", false, ""), "");
}

TEST(GrepQueryString, DecodingProblems) {
  EXPECT_EQ(grepQueryProblem(""), "");
  // Covers a valid escape and a key without "=", whose value is taken as empty.
  EXPECT_EQ(grepQueryProblem("q=a%7Cb&agent=me&x"), "");
  EXPECT_EQ(grepQueryProblem("q=a|b+c&agent=me"), "") << "a raw bar decodes";
  EXPECT_EQ(grepQueryDecodeError("q=a;b&agent=me"), "invalid semicolon separator in query");
  EXPECT_EQ(grepQueryDecodeError("q=100%zz&agent=me"), "invalid URL escape \"%zz\"");
  // The escape is cut by the end of the value, so the message quotes the two characters that are
  // there.
  EXPECT_EQ(grepQueryDecodeError("q=ok&z=%4"), "invalid URL escape \"%4\"");
  // Both pairs are bad, with different errors, so the result shows which one wins.
  EXPECT_EQ(grepQueryDecodeError("a;b&c=%g1"), "invalid semicolon separator in query")
      << "the first problem is reported";
  EXPECT_EQ(grepQueryProblem("q=a;b"),
            "the query string cannot be decoded (invalid semicolon separator in query): "
            "URL-encode the parameters — '|' → %7C, ';' → %3B, '&' → %26, '#' → %23, '+' → "
            "%2B, space → %20 (or let your client do it: curl -G --data-urlencode 'q=a|b')");
}

TEST(GrepWorktreePaths, RewritesToWorktreePaths) {
  // The third field is the base that is stripped: with "web", "web/src/x.ts" becomes "src/x.ts".
  WorktreeRef ref{"a", "/r/web/.claude/worktrees/a", "web"};
  std::vector<GrepResult> rs(2);
  rs[0].File = "web/src/x.ts";
  rs[1].File = "api/y.ts";  // not under the worktree's base: left alone
  grepWorktreePaths(&ref, rs);
  EXPECT_EQ(rs[0].File, "src/x.ts");
  EXPECT_EQ(rs[0].ProjectFile, "web/src/x.ts");
  EXPECT_EQ(rs[1].File, "api/y.ts");
  EXPECT_EQ(rs[1].ProjectFile, "");
  // With an empty base the inner path equals the project path, the case where ProjectFile must
  // stay empty.
  WorktreeRef rootRef{"b", "/r/.claude/worktrees/b", ""};
  std::vector<GrepResult> same(1);
  same[0].File = "src/x.ts";
  grepWorktreePaths(&rootRef, same);
  EXPECT_EQ(same[0].File, "src/x.ts");
  EXPECT_EQ(same[0].ProjectFile, "") << "equal paths keep no project_file";
  // A null reference means no worktree, and the hits pass through unchanged.
  grepWorktreePaths(nullptr, same);
  EXPECT_EQ(same[0].File, "src/x.ts");
}

}  // namespace
}  // namespace zv::index
