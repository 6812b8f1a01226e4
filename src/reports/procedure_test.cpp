/*
 * Feeds hand-built trace rows and savings records to buildProcedure and checks the view that comes
 * back: merged steps, names, flags, hints, rounds and summary counts. Rows are placed by at(), in
 * seconds, so the gaps between them decide what pairs up and what counts as a repeat. The expected
 * figures follow from the rows' size argument at four units to a token, so 40000 gives 10000
 * tokens. The closing tests check the day-range parser and the small text helpers without building
 * a view.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "agents/sessions.h"
#include "reports/reports.h"
#include "reports/testing/rows.h"

namespace zv::reports {
namespace {

using testing::at;
using testing::ReportsTest;
using testing::row;
using testing::saving;

class ProcedureTest : public ReportsTest {};

// Returns a pointer into v.Steps, good only while the view lives, or nullptr when no step has both
// the tool and the time. Callers must test it before use.
const ProcStep* stepOf(const ProcView& v, std::string_view tool, SysTime ts) {
  for (const ProcStep& s : v.Steps)
    if (s.Tool == tool && s.TS == ts) return &s;
  return nullptr;
}

TEST_F(ProcedureTest, HookCallsAndTheirSavingsTwins) {
  const std::string code = "cc-0000000a";
  struct Case {
    const char* name;
    int64_t after;  // seconds after the hook row
    size_t steps;
  };
  // A savings record 10 s after the hook row is folded into it, leaving one step. At 30 s the gap
  // is too wide, and a record 2 s before the hook row does not pair either, so both stay as two
  // steps.
  for (const Case& c :
       {Case{"10 s later", 10, 1}, Case{"30 s later", 30, 2}, Case{"2 s before", -2, 2}}) {
    SCOPED_TRACE(c.name);
    std::vector<TraceRec> rows = {row(at(100), code, "mcp__zorvane__code_search", "zorvane")};
    std::vector<SavedRecord> saved = {saving(at(100 + c.after), code, "code_search")};
    ProcView v = buildProcedure(rows, saved, "", 0, nullptr);
    ASSERT_EQ(v.Steps.size(), c.steps);
    // This counts hook rows given as input, so it stays 1 even where the savings record adds a
    // second step.
    EXPECT_EQ(v.Summary.HookRows, 1);
    // Steps come back in time order, so the savings step leads only in the case where it is
    // earlier.
    EXPECT_EQ(v.Steps.front().Source, c.after < 0 ? "zorvane" : "hook");
  }
}

TEST_F(ProcedureTest, IdentityLearnedFromOneUnnamedSessionOnly) {
  const std::string a = "cc-000000aa", b = "cc-000000bb";
  std::vector<TraceRec> rows = {row(at(100), a, "mcp__zorvane__code_search", "zorvane"),
                                row(at(110), a, "Read", "read", "src/x.go", 1, 10)};
  // The record at 105 pairs with the call at 100 and ties session a to "alice". The name then
  // reaches the Read at 110 too, which has no savings record of its own.
  ProcView one = buildProcedure(rows, {saving(at(105), "alice", "code_search")}, "", 0, nullptr);
  ASSERT_EQ(one.Steps.size(), 2u);
  for (const ProcStep& s : one.Steps)
    EXPECT_EQ(s.Who, "alice");

  // Now two unnamed sessions made the same call shortly before the record, at 100 and 101, so it
  // cannot be tied to either. It becomes a step of its own: three rows plus one record give four
  // steps.
  rows.push_back(row(at(101), b, "mcp__zorvane__code_search", "zorvane"));
  ProcView two = buildProcedure(rows, {saving(at(105), "alice", "code_search")}, "", 0, nullptr);
  ASSERT_EQ(two.Steps.size(), 4u);
  // Only the savings step carries the name; hook steps fall back to their session code.
  for (const ProcStep& s : two.Steps)
    EXPECT_EQ(s.Who, s.Source == "zorvane" ? "alice" : s.Code);
}

TEST_F(ProcedureTest, MainSessionLabels) {
  const std::string m1 = session("host-main-1");
  const std::string m2 = session("host-main-2");
  const std::string mcp = session("mcp:conn-1");
  ASSERT_FALSE(m1.empty());
  std::vector<TraceRec> rows = {row(at(10), m1, "Read", "read", "a.go", 1, 5),
                                row(at(20), mcp, "Read", "read", "b.go", 1, 5)};
  // A single main session needs no code in its label, while the "mcp:" session is shown by its
  // code.
  ProcView one = buildProcedure(rows, {}, "", 0, nullptr);
  EXPECT_EQ(one.Steps[0].Who, "main");
  EXPECT_EQ(one.Steps[1].Who, mcp);

  // A second main session changes the label of the first one as well, so labels depend on the
  // whole set of rows and cannot be settled row by row.
  rows.push_back(row(at(30), m2, "Read", "read", "c.go", 1, 5));
  ProcView two = buildProcedure(rows, {}, "", 0, nullptr);
  EXPECT_EQ(two.Steps[0].Who, "main (" + m1 + ")");
  EXPECT_EQ(two.Steps[2].Who, "main (" + m2 + ")");
  EXPECT_EQ(two.Steps[1].Who, mcp);
}

TEST_F(ProcedureTest, RepeatedReads) {
  const std::string a = "cc-0000000a", b = "cc-0000000b";
  struct Case {
    const char* name;
    std::vector<TraceRec> between;
    int64_t from2, to2;
    bool repeat;
  };
  const std::vector<Case> cases = {
      {"overlapping, unedited", {}, 40, 80, true},
      {"edited by the same agent", {row(at(150), a, "Edit", "edit", "src/a.go")}, 40, 80, false},
      {"edited by another agent", {row(at(150), b, "Edit", "edit", "src/a.go")}, 40, 80, true},
      {"no overlap", {}, 100, 120, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TraceRec> rows = {row(at(100), a, "Read", "read", "src/a.go", 1, 50, 800)};
    rows.insert(rows.end(), c.between.begin(), c.between.end());
    rows.push_back(row(at(200), a, "Read", "read", "src/a.go", c.from2, c.to2, 600));
    ProcView v = buildProcedure(rows, {}, "", 0, nullptr);
    // Looked up by time, because an edit between the reads shifts the index of the second one.
    const ProcStep* second = stepOf(v, "Read", at(200));
    ASSERT_NE(second, nullptr);
    if (!c.repeat) {
      EXPECT_TRUE(second->Flags.empty());
      EXPECT_TRUE(v.Repeats.empty());
      continue;
    }
    EXPECT_EQ(second->Flags, std::vector<std::string>{"repeat"});
    // The time goes through formatLocal so that the test holds in any time zone. The range quoted
    // is that of the earlier read, not the overlap.
    EXPECT_EQ(second->Hint, "already read at " + formatLocal(at(100), "%H:%M") +
                                " (lines 1-50), not edited since");
    EXPECT_EQ(second->Saveable, 150);
    ASSERT_EQ(v.Repeats.size(), 1u);
    EXPECT_EQ(v.Repeats[0].Count, 2);
    EXPECT_EQ(v.Repeats[0].Times.size(), 2u);
    // Count covers both reads, but the tokens are those of the second alone; the first read's 800
    // / 4 = 200 was needed.
    EXPECT_EQ(v.Repeats[0].Tokens, 150);
    EXPECT_EQ(v.Summary.Repeats, 1);
    ASSERT_EQ(v.Rounds.size(), 1u);
    EXPECT_EQ(v.Rounds[0].Kind, "repeat");
  }
}

// Symbols are 90 lines long with gaps of 10 lines: F0 is 1-90, F1 is 101-190, F2 is 201-290. Other
// tests work out savings from these spans.
index::FileRecord recordWith(int topLevel) {
  index::FileRecord f;
  f.Path = "src/big.go";
  for (int i = 0; i < topLevel; ++i) {
    Symbol s;
    s.name = "F" + std::to_string(i);
    s.line = 1 + i * 100;
    s.endLine = 90 + i * 100;
    f.Symbols.push_back(s);
  }
  return f;
}

TEST_F(ProcedureTest, WholeReadsOfBigFiles) {
  struct Case {
    const char* name;
    int64_t lines;
    int symbols;
    bool whole;
  };
  // The flag needs more than 300 lines and more than one symbol, so 300 lines stay unflagged and
  // so do 5000 lines with a single symbol.
  for (const Case& c : {Case{"300 lines", 300, 3, false}, Case{"301 lines", 301, 3, true},
                        Case{"one top-level symbol", 5000, 1, false}}) {
    SCOPED_TRACE(c.name);
    // From and to are both 0, which marks a read of the whole file; its length then comes from
    // FileLen.
    TraceRec r = row(at(100), "cc-0000000a", "Read", "read", "src/big.go", 0, 0, 40000);
    r.FileLen = c.lines;
    const index::FileRecord rec = recordWith(c.symbols);
    ProcFileLookup lookup = [&](const std::string& p) -> std::optional<index::FileRecord> {
      if (p == "src/big.go") return rec;
      return std::nullopt;
    };
    ProcView v = buildProcedure({r}, {}, "", 0, lookup);
    ASSERT_EQ(v.Steps.size(), 1u);
    EXPECT_EQ(v.Steps[0].Lines, c.lines);
    // The emptiness check must come first, since an unflagged step has no element 0.
    EXPECT_EQ(!v.Steps[0].Flags.empty() && v.Steps[0].Flags[0] == "whole", c.whole);
    if (c.whole) {
      // 10000 tokens − 12 × 3 symbols − 400.
      EXPECT_EQ(v.Steps[0].Saveable, 10000 - 36 - 400);
      EXPECT_EQ(v.Steps[0].Hint,
                "code_outline src/big.go then code_context <symbol> (or read "
                "from/to) instead of 301 lines");
    }
  }
}

TEST_F(ProcedureTest, WholeReadFollowedByAnEditNamesTheSymbol) {
  TraceRec r = row(at(100), "cc-0000000a", "Read", "read", "src/big.go", 0, 0, 40000);
  r.FileLen = 1000;
  TraceRec e = row(at(120), "cc-0000000a", "Edit", "edit", "src/big.go", 150, 152);
  e.InBytes = 40;
  const index::FileRecord rec = recordWith(3);
  ProcView v = buildProcedure({r, e}, {}, "", 0, [&](const std::string&) { return rec; });
  // Span of F1 (101-190) is 90 lines: 10000 − trunc(10000 / 1000 × 90) − 150.
  EXPECT_EQ(v.Steps[0].Saveable, 10000 - 900 - 150);
  EXPECT_EQ(v.Steps[0].Hint, "code_context F1 instead of 1000 lines of src/big.go");
}

TEST_F(ProcedureTest, GrepThenReadOfTheDefiningFile) {
  index::FileRecord rec;
  rec.Path = "src/auth.go";
  Symbol s;
  s.name = "CheckToken";
  s.line = 10;
  s.endLine = 29;
  rec.Symbols.push_back(s);
  ProcFileLookup lookup = [&](const std::string& p) -> std::optional<index::FileRecord> {
    if (p == rec.Path) return rec;
    return std::nullopt;
  };
  // The word-boundary marks must be stripped before the pattern equals the symbol name. "Missing1"
  // is no symbol in the record, so the same Grep and Read form no round.
  for (const std::string pat : {"\\bCheckToken\\b", "Missing1"}) {
    SCOPED_TRACE(pat);
    TraceRec g = row(at(100), "cc-0000000a", "Grep", "search", "", 0, 0, 2000);
    g.Pattern = pat;
    TraceRec rd = row(at(110), "cc-0000000a", "Read", "read", "src/auth.go", 1, 400, 8000);
    // Output lines set the price of a line: 2000 tokens / 400 lines = 5, and the symbol's 20 lines
    // (10-29) cost 100.
    rd.OutLines = 400;
    ProcView v = buildProcedure({g, rd}, {}, "", 0, lookup);
    if (pat == "Missing1") {
      EXPECT_TRUE(v.Rounds.empty());
      EXPECT_TRUE(v.Steps[0].Flags.empty());
      continue;
    }
    // 500 + 2000 − trunc(2000 / 400 × 20) − 150.
    EXPECT_EQ(v.Steps[0].Flags, std::vector<std::string>{"grep-symbol"});
    // The saving for both calls is booked on the Grep step, not on the Read.
    EXPECT_EQ(v.Steps[0].Saveable, 500 + 2000 - 100 - 150);
    EXPECT_EQ(v.Steps[0].Hint, "code_context CheckToken instead of Grep + Read of src/auth.go");
    ASSERT_EQ(v.Rounds.size(), 1u);
    EXPECT_EQ(v.Rounds[0].Kind, "grep-read");
    // The round holds the full cost of the two calls, 500 + 2000, before the price of the
    // replacement is taken off.
    EXPECT_EQ(v.Rounds[0].Tokens, 2500);
  }
}

TEST_F(ProcedureTest, KeepsTheNewest5000Steps) {
  std::vector<TraceRec> rows;
  for (int i = 0; i < 6000; ++i)
    rows.push_back(row(at(i), "cc-0000000a", "Bash", "shell"));
  ProcView v = buildProcedure(rows, {}, "", 0, nullptr);
  EXPECT_EQ(v.Steps.size(), 5000u);
  // Total counts the steps kept, while HookRows still counts the 6000 rows given. The rows at 0 to
  // 999 are dropped, so the first one kept is at 1000.
  EXPECT_EQ(v.Total, 5000);
  EXPECT_TRUE(v.Summary.Truncated);
  EXPECT_EQ(v.Summary.HookRows, 6000);
  EXPECT_EQ(v.Steps.front().TS, at(1000));
}

// Steps past the newest 5000 are not shown, yet they still decide the
// names and the twins: a second main session seen only among them, a label
// learned from them, and the hook row whose savings twin is among the kept.
TEST_F(ProcedureTest, DroppedStepsStillDecideNamesAndTwins) {
  const std::string m1 = session("host-main-1");
  const std::string m2 = session("host-main-2");
  ASSERT_FALSE(m1.empty());
  const std::string cc = "cc-000000cc";
  std::vector<TraceRec> rows;
  // These rows run from 0 to 59990 in steps of 10. Those from 10010 on number 4999, and the Read
  // at 59995 makes 5000, which puts the cut at 10010.
  for (int i = 0; i < 6000; ++i)
    rows.push_back(row(at(i * 10), m1, "Bash", "shell"));
  rows.push_back(row(at(1), m2, "Read", "read", "a.go", 1, 5));
  rows.push_back(row(at(3), cc, "mcp__zorvane__code_search", "zorvane"));
  // This row falls just before the cut and its savings record, at 10012, just after it. If pairing
  // ran after the cut, the record would show up as a step and push out the one at 10010.
  rows.push_back(row(at(10005), m1, "mcp__zorvane__code_search", "zorvane"));
  rows.push_back(row(at(59995), cc, "Read", "read", "b.go", 1, 5));
  // Rows go in newest first, so the view has to sort them itself.
  std::reverse(rows.begin(), rows.end());
  const std::vector<SavedRecord> saved = {saving(at(4), "alice", "code_search"),
                                          saving(at(10012), m1, "code_search")};
  ProcView v = buildProcedure(rows, saved, "", 0, nullptr);
  ASSERT_EQ(v.Steps.size(), 5000u);
  EXPECT_TRUE(v.Summary.Truncated);
  EXPECT_EQ(v.Summary.HookRows, 6004);
  EXPECT_EQ(v.Steps.front().TS, at(10010)) << "the twin is no step, the cut stays";
  for (const ProcStep& s : v.Steps)
    EXPECT_EQ(s.Source, "hook");
  EXPECT_EQ(v.Steps.front().Who, "main (" + m1 + ")");
  EXPECT_EQ(v.Steps.back().Code, cc);
  EXPECT_EQ(v.Steps.back().Who, "alice");
  // The kept times are all different, so strict order also rules out a duplicated step.
  for (size_t i = 1; i < v.Steps.size(); ++i)
    ASSERT_LT(v.Steps[i - 1].TS, v.Steps[i].TS);
}

TEST_F(ProcedureTest, SummaryCountsAndFilter) {
  const std::string a = "cc-0000000a", b = "cc-0000000b";
  TraceRec sh = row(at(1), a, "Bash", "shell");
  sh.Cmd = "zorvane query x";
  TraceRec err = row(at(2), b, "Read", "read", "x.go", 1, 2);
  err.Outcome = "error";
  std::vector<TraceRec> rows = {sh, err, row(at(3), a, "mcp__zorvane__code_search", "zorvane")};
  ProcView v = buildProcedure(rows, {}, "", 0, nullptr);
  EXPECT_EQ(v.Steps[0].Kind, "zorvane-shell");
  EXPECT_EQ(v.Summary.Native, 1);
  EXPECT_EQ(v.Summary.Zorvane, 1);
  EXPECT_EQ(v.Summary.Steps, 3);
  EXPECT_EQ(v.Summary.Errors, 1);
  // Of three steps one counts as native and one as zorvane, so one belongs to neither side and the
  // ratio is 1 / (1 + 1).
  EXPECT_DOUBLE_EQ(v.Summary.ZorvaneRatio, 0.5);
  // The filter ignores letter case, and HookRows is counted before it applies.
  ProcView only = buildProcedure(rows, {}, "CC-0000000B", 0, nullptr);
  ASSERT_EQ(only.Steps.size(), 1u);
  EXPECT_EQ(only.Summary.HookRows, 3);
}

TEST(ProcDays, Ranges) {
  const SysTime now = nowTime();
  struct Case {
    const char *from, *to, *wantFrom, *wantTo, *err;
  };
  // The limit is on the distance between the dates: January 1 to February 1 is 31 days and passes,
  // one day more fails. Reversed dates are swapped, and an empty end takes the start date.
  for (const Case& c : {
           Case{"2024-01-01", "2024-02-01", "2024-01-01", "2024-02-01", ""},
           Case{"2024-01-01", "2024-02-02", "", "", "at most 31 days per request"},
           Case{"2024-02-01", "2024-01-01", "2024-01-01", "2024-02-01", ""},
           Case{"2024-13-01", "", "", "", "from/to must be dates YYYY-MM-DD"},
           Case{"2024-01-05", "", "2024-01-05", "2024-01-05", ""},
       }) {
    SCOPED_TRACE(std::string(c.from) + ".." + c.to);
    Result<ProcDayRange> r = procDays(c.from, c.to, now);
    // An empty message marks a case that must succeed.
    if (*c.err) {
      ASSERT_FALSE(r.isOk());
      EXPECT_EQ(r.status().message(), c.err);
      EXPECT_TRUE(r.status().isInvalidArgument());
      continue;
    }
    ASSERT_TRUE(r.isOk()) << r.status().message();
    EXPECT_EQ(r->from, c.wantFrom);
    EXPECT_EQ(r->to, c.wantTo);
  }
  // With both dates empty the range is the local day of the now passed in, so a midnight during
  // the test does not matter.
  Result<ProcDayRange> today = procDays("", "", now);
  ASSERT_TRUE(today.isOk());
  EXPECT_EQ(today->from, formatLocal(now, "%Y-%m-%d"));
}

TEST(ProcHelpers, ShortToolsAndDaemonCommands) {
  EXPECT_EQ(procShortTool("mcp__zorvane__code_search"), "code_search");
  EXPECT_EQ(procShortTool("read:src/a.go"), "read");
  EXPECT_EQ(procShortTool("Read"), "Read");
  struct Case {
    const char* cmd;
    bool daemon;
  };
  // The program name counts only as the command itself, with a path or .exe allowed, and not as an
  // argument of ls. For curl, a path such as /mcp on another host is not enough.
  for (const Case& c :
       {Case{"curl http://127.0.0.1:8765/api/project/x/read", true},
        Case{"curl -s 127.0.0.1:8765/mcp -d {}", true}, Case{"zorvane query x", true},
        Case{"Zorvane.exe query x", true}, Case{"/usr/local/bin/zorvane query x", true},
        Case{"ls ~/bin/zorvane -l", false}, Case{"go test ./...", false},
        Case{"curl example.com/mcp", false}}) {
    EXPECT_EQ(procViaZorvaneShell(c.cmd), c.daemon) << c.cmd;
  }
}

TEST(ProcHelpers, Descriptions) {
  TraceRec e = row(at(0), "cc-0000000a", "Edit", "edit", "a.go", 3, 4);
  e.InBytes = 12;
  EXPECT_EQ(procWhat(e), "a.go · lines 3-4 · 12 bytes");
  // Without a range the text says "whole" and takes the length from OutLines.
  TraceRec r = row(at(0), "cc-0000000a", "Read", "read", "a.go", 0, 0);
  r.OutLines = 20;
  EXPECT_EQ(procWhat(r), "a.go · whole, 20 lines");
  TraceRec g = row(at(0), "cc-0000000a", "Grep", "search");
  // A quote inside the pattern must come out escaped, because the pattern is printed between
  // quotes.
  g.Pattern = "a\"b";
  g.Path = "src";
  g.Glob = "*.go";
  EXPECT_EQ(procWhat(g), "Grep \"a\\\"b\" in src (*.go)");
}

}  // namespace
}  // namespace zv::reports
