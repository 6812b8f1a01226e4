/*
 * Checks the code items from the small helpers up to whole lists. The text and render tests work
 * on items made by hand with certified and leftOut, so their sizes and order are known. The
 * BuildBriefCode tests write a small project, index it and build items from a query that names its
 * functions. Hashes are recomputed with python3 and the worktree test runs git, so both must be
 * installed.
 */
#include "briefs/codeitems.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "index/proof.h"
#include "index/worktree.h"
#include "knowledge/testing/codefixture.h"

namespace zv::briefs {
namespace {

using knowledge::testing::CodeFixture;

// ---- helpers over the texts -------------------------------------------------

TEST(BriefCodeText, TokenEstimateAndLineCut) {
  const std::string line300(300, 'x');
  // A 300-byte line counts 240 + 7 = 247.
  EXPECT_EQ(briefTokenEstimate({line300}), (247 + 3) / 4);
  // Four lines sum to 988, and (988 + 3) / 4 is 247. Rounding each line by itself would give 4 *
  // 62 = 248, so this pins one rounding over the whole body.
  EXPECT_EQ(briefTokenEstimate({line300, line300, line300, line300}), 247);
  // An empty line still costs 7, and "ab" costs 9: (16 + 3) / 4 is 4.
  EXPECT_EQ(briefTokenEstimate({"", "ab"}), (7 + 9 + 3) / 4);
  EXPECT_EQ(briefTokenEstimate({}), 0);

  EXPECT_EQ(briefCodeLine(7, line300), "7: " + std::string(240, 'x') + "…");
  EXPECT_EQ(briefCodeLine(3, "a\tb"), "3: a\tb");
  // Exactly 240 bytes is the longest text that stays uncut.
  EXPECT_EQ(briefCodeLine(1, std::string(240, 'y')), "1: " + std::string(240, 'y'));
  // Byte 240 falls inside "é" (bytes 239-240): the cut moves back to 239.
  const std::string accented = std::string(239, 'x') + "é" + std::string(60, 'z');
  EXPECT_EQ(briefCodeLine(2, accented), "2: " + std::string(239, 'x') + "…");
}

TEST(BriefCodeText, ScoreTruncatedToOneDecimal) {
  // The differences are left as expressions so that they carry real floating-point error. 10.99
  // giving 10.9 shows that the score is truncated and not rounded.
  struct Case {
    double in, want;
  } cases[] = {
      {12.56, 12.5},      {12.5, 12.5},       {1, 1},        {3 - 0.2, 2.8},
      {3 - 0.2 * 3, 2.4}, {5 - 0.3 * 2, 4.4}, {10.99, 10.9}, {6.5, 6.5},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(briefScoreTenths(c.in), c.want) << c.in;
}

// Makes an item as if it had been certified. End follows from the lines: start 3 with two lines
// gives 4. The hash is a fixed text, since rendering only prints it, and there are three reasons
// so that a test can see the third one left out.
BriefCodeItem certified(const std::string& symbol, const std::string& file, int64_t start,
                        std::vector<std::string> lines) {
  BriefCodeItem it;
  it.Symbol = symbol;
  it.Kind = "function";
  it.File = file;
  it.Start = start;
  it.End = start + static_cast<int64_t>(lines.size()) - 1;
  it.Hash = "0123456789abcdef";
  it.State = "CERTIFIED";
  it.Why = {"named in the task", "task words, in a.go", "third"};
  for (size_t i = 0; i < lines.size(); ++i)
    it.Lines.push_back(std::to_string(start + static_cast<int64_t>(i)) + ": " + lines[i]);
  it.Tokens = briefTokenEstimate(lines);
  return it;
}

// State, Lines and Hash stay empty, which is what sends an item to NOT INCLUDED.
BriefCodeItem leftOut(const std::string& symbol, const std::string& file, int64_t start,
                      int64_t end, int tokens = 50) {
  BriefCodeItem it;
  it.Symbol = symbol;
  it.File = file;
  it.Start = start;
  it.End = end;
  it.Tokens = tokens;
  return it;
}

TEST(RenderBriefCode, BlocksAndLinesWithoutBudget) {
  BriefCodeItem a = certified("Get", "a.go", 3, {"func Get() {", "}"});
  a.MovedFrom = "b.go";
  a.Notes = {"fact: keep it short"};
  a.Calls = {"helper", "other"};
  // Together with the ambiguous item below, this covers the three forms of a NOT INCLUDED line: a
  // named symbol, a bare range and several definitions. The quote in the last name checks the
  // escaping.
  std::vector<BriefCodeItem> items{a, leftOut("Store.Put", "s.go", 10, 19),
                                   leftOut("", "x.go", 1, 4)};
  BriefCodeItem amb = leftOut("handle\"Event", "ev/a.go", 3, 5);
  amb.Ambiguous = 4;
  items.push_back(amb);

  auto r = renderBriefCode(items, 0);
  const std::string want =
      std::string(kBriefCodeHeader) +
      "### Get [function] a.go:3-4 #0123456789abcdef CERTIFIED (was in b.go) — named in the task; "
      "task words, in a.go\n"
      "⚠ fact: keep it short\n"
      "3: func Get() {\n4: }\n"
      "calls: helper, other\n" +
      std::string(kBriefNotIncludedHeader) +
      "• Store.Put in s.go:10-19 (10 lines, ~50 tok) — code_context{name:\"Store.Put\", "
      "file:\"s.go\"}\n"
      "• x.go:1-4 — code_context{name:\"x.go:1-4\"}\n"
      "• handle\"Event: 4 definitions (one in ev/a.go:3) — code_context{name:\"handle\\\"Event\", "
      "file:\"<path>\"}\n";
  EXPECT_EQ(r.text, want);
  ASSERT_EQ(r.shown.size(), 1u);
  EXPECT_EQ(r.shown[0], a);
  // The next test adds this size as a plain 103, so a change to the header text has to be followed
  // there.
  EXPECT_EQ(kBriefCodeHeader.size(), 103u);

  // Without a symbol the head says "lines"; nothing at all gives no text.
  EXPECT_EQ(briefCodeBlock(certified("", "a.go", 1, {"x"})).substr(0, 18), "### lines [functio");
  std::vector<BriefCodeItem> none;
  EXPECT_EQ(renderBriefCode(none, 0).text, "");
}

TEST(RenderBriefCode, BlockThatDoesNotFitGoesFirstInNotIncluded) {
  BriefCodeItem small = certified("small", "a.go", 1, {"x"});
  BriefCodeItem big =
      certified("bigOne", "b.go", 1, std::vector<std::string>(40, std::string(60, 'b')));
  std::vector<BriefCodeItem> items{small, leftOut("early", "c.go", 1, 9), big};
  // Leaves 1200 - 483 = 717 bytes for the header and the blocks. The small block fits; the big one
  // has 40 lines of 60 characters, at least 2400 bytes, and cannot.
  const int64_t budget = 1200;
  ASSERT_LE(int64_t(briefCodeBlock(small).size()) + 103, budget - 483);
  auto r = renderBriefCode(items, budget);
  ASSERT_EQ(r.shown.size(), 1u);
  EXPECT_EQ(r.shown[0].Symbol, "small");
  // The big block's state and lines are cleared in the list.
  EXPECT_EQ(items[2].State, "");
  EXPECT_TRUE(items[2].Lines.empty());
  EXPECT_EQ(items[0].State, "CERTIFIED");
  const size_t ni = r.text.find(kBriefNotIncludedHeader);
  ASSERT_NE(ni, std::string::npos);
  const std::string rest = r.text.substr(ni + kBriefNotIncludedHeader.size());
  // bigOne comes first although "early" stands before it in the list.
  EXPECT_EQ(rest.find("• bigOne in b.go:1-40"), 0u) << rest;
  EXPECT_NE(rest.find("• early in c.go:1-9"), std::string::npos);
  EXPECT_LE(int64_t(r.text.size()), budget);
}

TEST(RenderBriefCode, NotIncludedCutToTwelveThenToTheBudget) {
  std::vector<BriefCodeItem> items;
  for (int i = 0; i < 14; ++i)
    items.push_back(leftOut("fn" + std::to_string(i), "f.go", i + 1, i + 1));
  auto r = renderBriefCode(items, 0);
  // Shows that fn11 is not listed twice. It would also hold if fn11 were absent, which the next
  // check rules out.
  EXPECT_EQ(r.text.find("fn11 "), r.text.rfind("fn11 "));
  EXPECT_NE(r.text.find("• fn11 in"), std::string::npos);
  EXPECT_EQ(r.text.find("• fn12 in"), std::string::npos);
  size_t lines = 0;
  for (char ch : r.text)
    lines += ch == '\n';
  EXPECT_EQ(lines, 2u + 12u);  // the header's two line breaks, one per line

  // Over the budget: NOT INCLUDED lines go from the end, the block stays.
  items.insert(items.begin(), certified("keep", "k.go", 1, {"x"}));
  // The header and the "keep" block take 208 bytes, within the 217 that 700 - 483 allows, so the
  // block is admitted. The twelve lines then exceed 700 and are dropped from the end until the
  // text fits.
  auto cut = renderBriefCode(items, 700);
  EXPECT_LE(cut.text.size(), 700u);
  ASSERT_EQ(cut.shown.size(), 1u);
  EXPECT_NE(cut.text.find("• fn0 in"), std::string::npos);
  EXPECT_EQ(cut.text.find("• fn11 in"), std::string::npos);
}

// ---- building the items over an indexed project -----------------------------

// A Go function of exactly `lines` lines starting at line 3 of its file.
std::string goFunc(const std::string& name, int lines) {
  std::string s = "package svc\n\nfunc " + name + "() int {\n\tx := 0\n";
  for (int i = 0; i < lines - 4; ++i)
    s += "\tx = x + 1\n";
  s += "\treturn x\n}\n";
  return s;
}

constexpr const char* kShopTs = R"(export class Cart {
  items: string[] = [];
  addItem(x: string) {
    this.items.push(x);
  }
}
)";

constexpr const char* kCallsGo = R"(package svc

func runAll() int {
	return helperSum(1) + stepA()
}

func helperSum(n int) int {
	return n
}
)";

// Thirteen functions, stepA to stepM, one more than the twelve left-out items a list may hold.
std::string manySteps() {
  std::string s = "package svc\n";
  for (char c = 'A'; c <= 'M'; ++c)
    s += std::string("\nfunc step") + c + "() int {\n\treturn 1\n}\n";
  return s;
}

// Works the hash out independently of the C++ code: lines lose trailing blanks, tabs and carriage
// returns, are joined by line feeds, and the first 16 hex digits of their SHA-256 are kept. If the
// command prints nothing the result is empty and the comparison fails.
std::string python3Hash(const std::string& file, int64_t start, int64_t end) {
  std::string cmd =
      "python3 -c 'import hashlib,sys; l=open(sys.argv[1]).read().split(\"\\n\"); "
      "b=\"\\n\".join(x.rstrip(\" \\t\\r\") for x in l[int(sys.argv[2])-1:int(sys.argv[3])]); "
      "print(hashlib.sha256(b.encode()).hexdigest()[:16])' '" +
      file + "' " + std::to_string(start) + " " + std::to_string(end);
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[128];
    while (fgets(buf, sizeof buf, p))
      out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

class BuildBriefCode : public ::testing::Test {
 protected:
  BuildBriefCode() : fx_(false) {
    // The two lengths lie on either side of the 160-line limit.
    fx_.write("svc/one.go", goFunc("longOne", 161));
    fx_.write("svc/two.go", goFunc("longTwo", 160));
    fx_.write("svc/calls.go", kCallsGo);
    fx_.write("svc/many.go", manySteps());
    fx_.write("web/shop.ts", kShopTs);
    // Indexing comes after all the writes. A test that changes a file later does not index again,
    // so it sees an index older than the disk.
    fx_.reindex();
  }

  std::vector<BriefCodeItem> build(const AgentBrief& b, std::string_view query, int budget = 0) {
    // There is no sessions database and no intent, so targets come from the query and the brief
    // alone. A budget of 0 selects the default.
    return buildBriefCode(fx_.store(), nullptr, fx_.root(), b, query, {}, budget);
  }

  CodeFixture fx_;
};

// The pointer leads into the vector passed in, so the list must outlive it; with a temporary list
// the result may only be compared with null.
const BriefCodeItem* item(const std::vector<BriefCodeItem>& items, const std::string& symbol) {
  for (const auto& it : items)
    if (it.Symbol == symbol) return &it;
  return nullptr;
}

TEST_F(BuildBriefCode, BodyOfMoreThan160LinesIsLeftOut) {
  // Each body is estimated at roughly 680 tokens, far below the default 6000, so only the line
  // count can separate them.
  auto items = build({}, "compare longOne with longTwo");
  ASSERT_EQ(items.size(), 2u);
  const auto* one = item(items, "longOne");
  const auto* two = item(items, "longTwo");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->End - one->Start + 1, 161);
  EXPECT_EQ(one->State, "");
  EXPECT_TRUE(one->Lines.empty());
  EXPECT_TRUE(one->Hash.empty());
  EXPECT_EQ(two->End - two->Start + 1, 160);
  EXPECT_EQ(two->State, "CERTIFIED");
  ASSERT_EQ(two->Lines.size(), 160u);
  EXPECT_EQ(two->Lines.front(), "3: func longTwo() int {");
  EXPECT_EQ(two->Lines.back(), "162: }");
  EXPECT_DOUBLE_EQ(two->Score, 10);
  EXPECT_EQ(two->Why, std::vector<std::string>{"named in the task"});
}

TEST_F(BuildBriefCode, HashCoversExactlyTheLinesOnDisk) {
  auto items = build({}, "runAll is slow");
  const auto* it = item(items, "runAll");
  ASSERT_TRUE(it);
  ASSERT_EQ(it->State, "CERTIFIED");
  EXPECT_EQ(it->Start, 3);
  EXPECT_EQ(it->End, 5);
  EXPECT_EQ(it->Kind, "function");
  EXPECT_EQ(it->Hash.size(), 16u);
  // Compared with the file on disk, so the hash is tied to the raw lines and not to the numbered
  // ones shown.
  EXPECT_EQ(it->Hash, python3Hash(fx_.root() + "/svc/calls.go", it->Start, it->End));
  EXPECT_EQ(it->Lines, (std::vector<std::string>{"3: func runAll() int {",
                                                 "4: \treturn helperSum(1) + stepA()", "5: }"}));
  EXPECT_NE(std::find(it->Calls.begin(), it->Calls.end(), "helperSum"), it->Calls.end());
  EXPECT_EQ(it->Tokens,
            briefTokenEstimate({"func runAll() int {", "\treturn helperSum(1) + stepA()", "}"}));
}

TEST_F(BuildBriefCode, MethodInsideACertifiedClassGivesNothing) {
  auto items = build({}, "web/shop.ts:1 then web/shop.ts:3");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Symbol, "Cart");
  EXPECT_EQ(items[0].State, "CERTIFIED");
  EXPECT_EQ(items[0].Start, 1);
  EXPECT_EQ(items[0].End, 6);
  std::vector<BriefCodeItem> copy = items;
  EXPECT_EQ(renderBriefCode(copy, 0).text.find("NOT INCLUDED"), std::string::npos);
}

TEST_F(BuildBriefCode, TokenBudgets) {
  auto all = build({}, "runAll and helperSum", 0);
  const auto* a = item(all, "runAll");
  const auto* h = item(all, "helperSum");
  ASSERT_TRUE(a && h);
  EXPECT_EQ(a->State, "CERTIFIED");
  EXPECT_EQ(h->State, "CERTIFIED");
  EXPECT_EQ(build({}, "runAll and helperSum", -5), all);
  // The first item fits at exactly its estimate; each certified item costs
  // its estimate plus 40.
  const int both = a->Tokens + 40 + h->Tokens;
  // runAll is estimated at 18 and helperSum at 15, so both is 18 + 40 + 15 = 73. After runAll, 15
  // are left, exactly what helperSum needs; one token less leaves it out.
  auto fit = build({}, "runAll and helperSum", both);
  EXPECT_EQ(item(fit, "helperSum")->State, "CERTIFIED");
  auto tight = build({}, "runAll and helperSum", both - 1);
  EXPECT_EQ(item(tight, "runAll")->State, "CERTIFIED");
  EXPECT_EQ(item(tight, "helperSum")->State, "");
  // The 40 on top is charged after the item is accepted, so a budget equal to the estimate is
  // enough for a single item.
  auto first = build({}, "runAll", a->Tokens);
  EXPECT_EQ(item(first, "runAll")->State, "CERTIFIED");
  auto under = build({}, "runAll", a->Tokens - 1);
  EXPECT_EQ(item(under, "runAll")->State, "");
}

TEST_F(BuildBriefCode, ThirteenthLeftOutItemIsDropped) {
  std::string query = "steps:";
  for (char c = 'A'; c <= 'M'; ++c)
    query += std::string(" step") + c;
  // A budget of 1 is below each estimate, so all thirteen are left out and the list stops at
  // twelve. Their scores are equal, and the stable sort keeps them in the order of the query.
  auto items = build({}, query, 1);
  ASSERT_EQ(items.size(), 12u);
  for (const auto& it : items)
    EXPECT_EQ(it.State, "");
  EXPECT_EQ(items.front().Symbol, "stepA");
  EXPECT_EQ(items.back().Symbol, "stepL");
  // With room they are all certified.
  EXPECT_EQ(build({}, query).size(), 13u);
}

TEST_F(BuildBriefCode, GoneTargetsGiveNoItem) {
  fx_.write("svc/calls.go", "package svc\n");  // the index still has runAll
  EXPECT_EQ(item(build({}, "runAll"), "runAll"), nullptr);
}

TEST_F(BuildBriefCode, CertifiedLinesComeFromTheWorktree) {
  using knowledge::testing::git;
  fx_.write(".gitignore", ".zorvane/\n");
  // The commit has to exist before the worktree is added, because the worktree is checked out from
  // it.
  ASSERT_TRUE(git(fx_.root(), "init -q"));
  ASSERT_TRUE(git(fx_.root(), "add -A"));
  ASSERT_TRUE(git(fx_.root(), "commit -q -m init"));
  ASSERT_TRUE(git(fx_.root(), "worktree add -q .claude/worktrees/fix-1"));
  auto wt = index::resolveWorktree(fx_.root(), "fix-1");
  ASSERT_TRUE(wt.isOk()) << wt.message();
  const std::string changed =
      "package svc\n\n// Changed in the worktree.\nfunc helperSum(n int) int {\n"
      "\treturn n * 2\n}\n";
  knowledge::testing::writeFile(wt.value().Dir + "/svc/calls.go", changed);

  AgentBrief b;
  b.Requested = {"svc/calls.go"};
  auto main = build(b, "helperSum");
  ASSERT_NE(item(main, "helperSum"), nullptr);
  EXPECT_EQ(item(main, "helperSum")->Lines[1], "8: \treturn n");

  b.Wt = wt.value();
  auto inWt = build(b, "helperSum");
  const auto* it = item(inWt, "helperSum");
  ASSERT_TRUE(it);
  EXPECT_EQ(it->State, "CERTIFIED");
  EXPECT_EQ(it->Start, 4);
  EXPECT_EQ(it->Lines, (std::vector<std::string>{"4: func helperSum(n int) int {",
                                                 "5: \treturn n * 2", "6: }"}));
  EXPECT_EQ(it->Hash, python3Hash(wt.value().Dir + "/svc/calls.go", 4, 6));
}

}  // namespace
}  // namespace zv::briefs
