/*
 * Checks the comparison report end to end and its helper functions on their own. A fixture fills a
 * project with small files and index records before each test, and most checks compare the whole
 * report byte for byte, so a change of wording, padding or order in the report fails here. The
 * other tests cover line endings, a FIFO, a sparse file of several gigabytes, and item extraction
 * and set difference on lines held in memory.
 */
#include "index/compare.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "index/testing/views_fixture.h"

namespace zv::index {
namespace {

using testing::record;
using testing::sym;
using testing::ViewsProject;

std::string manyLines(int n, const std::string& prefix) {
  std::string out;
  for (int i = 1; i <= n; ++i)
    out += "x = \"" + prefix + std::to_string(i) + "\"\n";
  return out;
}

// SetUp runs anew before each test, so files that one test adds, such as pipe.txt or huge.log, are
// written by that test itself and are not part of the common set.
class Compare : public ::testing::Test {
 protected:
  ViewsProject p;
  void SetUp() override {
    p.write("a.txt", "x = \"a\"\ny = \"b\"\nz = \"c\"\n");
    p.write("b.txt", "call(\"a\")\n\n\"c\", \"d\"\n");
    // "q" occurs three times and "r" once, against one of each in rep_b.go in the other order. The
    // sides are in sync only if both repeats and order are ignored.
    p.write("rep_a.go", "f(\"q\", \"q\")\ng(\"r\")\nh(\"q\")\n");
    p.write("rep_b.go", "\"r\"\n\"q\"\n");
    p.write("plain.go", "func add(a, b int) int {\n\treturn a + b\n}\n");
    p.write("lf.txt", "k = \"one\"\nv = two\nw = \"three\" \n");
    p.write("crlf.txt", "k = \"one\"\r\nv = two\r\nw = \"three\" \r\n");
    p.write("accent.txt", "s := \"\xC3\xA9\"\n");
    // The lone byte E9 is not valid UTF-8, while utf8.txt holds U+FFFD itself in its three-byte
    // form. The two items are equal only when the bad byte is replaced before matching.
    p.write("latin1.txt", "name = \"caf\xE9\"\n");
    p.write("utf8.txt", "name = \"caf\xEF\xBF\xBD\"\n");
    p.write("big.txt", manyLines(1000, "i"));
    // On disk the literal holds a backslash followed by t and two escaped quotes, so the default
    // pattern has to step over the escaped quotes to reach the real closing one.
    p.write("esc.txt", "say(\"tab\\there \\\"q\\\"\")\n");
    // Symbols for the symbol sides; the files exist on disk with these lines.
    p.write("sym/a.go", manyLines(10, "s"));
    p.write("sym/b.go", manyLines(10, "s"));
    p.write("sym/c.go", manyLines(10, "s"));
    p.write("sym/d.go", manyLines(10, "s"));
    // Takes the symbol by value and returns the changed copy; an omitted third argument leaves the
    // qualified name empty.
    auto depth = [](Symbol s, int64_t d, std::string qual = {}) {
      s.depth = d;
      s.qualified = std::move(qual);
      return s;
    };
    // Walk is stored only in the method list of Owner, not as a symbol of its own, so finding
    // "Owner.Walk" requires a look into that list.
    Symbol owner = sym("Owner", "class", 1, 10);
    owner.methods.push_back(sym("Walk", "method", 9, 9));
    // "Run" is the name of three symbols and the qualified name of a fourth. The two entries in
    // sym/a.go and sym/b.go get depth 1, so sym/c.go has to win although both come earlier in path
    // order; sym/d.go then loses to it by path alone.
    p.save({
        record("big.txt", {sym("Tail", "function", 500, 0)}),
        record("sym/a.go", {depth(sym("Run", "function", 2, 3), 1), owner}),
        record("sym/b.go", {depth(sym("Other", "function", 4, 5), 1, "Run"),
                            depth(sym("Other2", "function", 6, 6), 1, "Walk")}),
        record("sym/c.go", {sym("Run", "function", 7, 8)}),
        record("sym/d.go", {sym("Run", "function", 1, 1)}),
    });
  }
  // withStore = false passes a null store, the state in which a symbol side cannot be resolved but
  // a file side still can.
  std::string run(const CompareSide& a, const CompareSide& b, std::string_view pattern = "",
                  bool withStore = true) {
    return renderCompare(p.root(), withStore ? &p.store() : nullptr, a, b, pattern);
  }
};

// Leaving out the last line passes 0, which lets the region run to the end of the file or to the
// 600-line limit, whichever comes first.
CompareSide file(std::string f, int64_t from, int64_t to = 0) {
  return CompareSide{"", std::move(f), from, to};
}
CompareSide symbol(std::string s) {
  return CompareSide{std::move(s), "", 0, 0};
}

// Pads a quoted item to 40 characters.
std::string item(const std::string& quoted, int64_t line, size_t chars) {
  // The caller passes the character count, quotes included, because size() would count bytes: a
  // quoted é is 3 characters but 4 bytes. The subtraction is unsigned, so chars must not exceed
  // 40.
  return "  " + quoted + std::string(40 - chars, ' ') + "  line " + std::to_string(line) + "\n";
}

// Each case fixes the complete report for one pair of sides, errors included.
TEST_F(Compare, Reports) {
  RE2::Options quiet;
  // RE2 logs a pattern that fails to compile unless told otherwise; these two are meant to fail.
  quiet.set_log_errors(false);
  // Compiled here so that the expected error can quote RE2's own message, which then need not be
  // copied into the test as fixed text.
  RE2 invalid("(a", quiet);
  RE2 backref("(a)\\1", quiet);
  ASSERT_FALSE(invalid.ok());
  ASSERT_FALSE(backref.ok());
  const std::string inSync3 =
      "VERDICT: IN SYNC \xE2\x80\x94 the two sides hold the same 2 item(s).\n";
  // The name serves only to identify a failing case; the store flag decides whether the call gets
  // the index or a null pointer.
  struct Case {
    std::string name;
    CompareSide a, b;
    std::string pattern;
    bool store;
    std::string want;
  };
  // In the first case A holds a, b, c and B holds a, c, d, which makes 2 shared, b only in A and d
  // only in B. As the cases show, a side with nothing of its own gets no "Only in" section, and
  // the section of A is followed by a blank line even when none for B comes after it.
  const std::vector<Case> cases = {
      {"diverged", file("a.txt", 1, 3), file("b.txt", 1, 3), "", true,
       "=== code_compare ===\nA: a.txt:1-3  (3 items)\nB: b.txt:1-3  (3 items)\n\n"
       "VERDICT: DIVERGED \xE2\x80\x94 1 item(s) only in A, 1 only in B, 2 shared.\n\n"
       "Only in A (a.txt:1-3):\n" +
           item("\"b\"", 2, 3) + "\nOnly in B (b.txt:1-3):\n" + item("\"d\"", 3, 3)},
      {"only in B, last line 0 runs to the end", file("a.txt", 1, 2), file("a.txt", 1), "", true,
       "=== code_compare ===\nA: a.txt:1-2  (2 items)\nB: a.txt:1-4  (3 items)\n\n"
       "VERDICT: DIVERGED \xE2\x80\x94 0 item(s) only in A, 1 only in B, 2 shared.\n\n"
       "Only in B (a.txt:1-4):\n" +
           item("\"c\"", 3, 3)},
      {"repeated items count once", file("rep_a.go", 1, 3), file("rep_b.go", 1, 2), "", true,
       "=== code_compare ===\nA: rep_a.go:1-3  (2 items)\nB: rep_b.go:1-2  (2 items)\n\n" +
           inSync3},
      {"no items", file("plain.go", 1, 3), file("plain.go", 2, 2), "", true,
       "=== code_compare ===\nA: plain.go:1-3  (0 items)\nB: plain.go:2-2  (0 items)\n\n"
       "VERDICT: no items matched on either side \xE2\x80\x94 check the pattern (default: "
       "double-quoted strings).\n"},
      {"blank pattern is the default", file("rep_a.go", 1, 3), file("rep_b.go", 1, 2), " \t\n",
       true,
       "=== code_compare ===\nA: rep_a.go:1-3  (2 items)\nB: rep_b.go:1-2  (2 items)\n\n" +
           inSync3},
      {"no capture group, nothing read", file("missing.txt", 1), file("../out.txt", 1), "\\w+",
       true,
       "ERROR: the pattern needs one capture group \xE2\x80\x94 the ( ) part is what defines an "
       "item"},
      {"invalid pattern", file("a.txt", 1), file("a.txt", 1), "(a", true,
       "ERROR: invalid pattern: " + invalid.error()},
      {"back-references are not RE2", file("a.txt", 1), file("a.txt", 1), "(a)\\1", true,
       "ERROR: invalid pattern: " + backref.error()},
      {"symbol without a store", CompareSide{"Run", "a.txt", 1, 3}, file("a.txt", 1), "", false,
       "ERROR (side a): no index available to resolve symbol \"Run\" \xE2\x80\x94 pass "
       "file/from_line/to_line instead"},
      {"symbol not found", file("a.txt", 1), symbol("Nope\"x"), "", true,
       "ERROR (side b): symbol not found in the index: \"Nope\\\"x\""},
      {"neither symbol nor first line", file("a.txt", 0, 3), file("a.txt", 1), "", true,
       "ERROR (side a): each side needs either a symbol, or file + from_line"},
      {"first line beyond the end", file("a.txt", 1), file("a.txt", 5, 9), "", true,
       "ERROR (side b): a.txt has only 4 lines (asked to start at 5)"},
      {"last line beyond the end is cut", file("a.txt", 4, 9), file("plain.go", 1, 100), "", true,
       "=== code_compare ===\nA: a.txt:4-4  (0 items)\nB: plain.go:1-4  (0 items)\n\n"
       "VERDICT: no items matched on either side \xE2\x80\x94 check the pattern (default: "
       "double-quoted strings).\n"},
      {"outside the root", file("../out.txt", 1), file("a.txt", 1), "", true,
       "ERROR (side a): file outside project root: ../out.txt"},
      {"missing file", file("a.txt", 1), file("nope/missing.txt", 1), "", true,
       "ERROR (side b): cannot read nope/missing.txt: No such file or directory"},
      {"a folder", file("sym", 1), file("a.txt", 1), "", true,
       "ERROR (side a): cannot read sym: not a regular file"},
      {"accented item padded by characters", file("accent.txt", 1), file("plain.go", 1), "", true,
       "=== code_compare ===\nA: accent.txt:1-2  (1 items)\nB: plain.go:1-4  (0 items)\n\n"
       "VERDICT: DIVERGED \xE2\x80\x94 1 item(s) only in A, 0 only in B, 0 shared.\n\n"
       "Only in A (accent.txt:1-2):\n" +
           item("\"\xC3\xA9\"", 1, 3) + "\n"},
      {"escapes kept as written, quoted again", file("esc.txt", 1), file("a.txt", 1, 1), "", true,
       "=== code_compare ===\nA: esc.txt:1-2  (1 items)\nB: a.txt:1-1  (1 items)\n\n"
       "VERDICT: DIVERGED \xE2\x80\x94 1 item(s) only in A, 1 only in B, 0 shared.\n\n"
       "Only in A (esc.txt:1-2):\n" +
           item(R"("tab\\there \\\"q\\\"")", 1, 22) + "\nOnly in B (a.txt:1-1):\n" +
           item("\"a\"", 1, 3)},
      {"Latin-1 byte read as U+FFFD", file("latin1.txt", 1), file("utf8.txt", 1), "", true,
       "=== code_compare ===\nA: latin1.txt:1-2  (1 items)\nB: utf8.txt:1-2  (1 items)\n\n"
       "VERDICT: IN SYNC \xE2\x80\x94 the two sides hold the same 1 item(s).\n"},
      {"ambiguous: depth 0 first, then path order", symbol("Run"), file("a.txt", 1, 1), "", true,
       "=== code_compare ===\nA: Run (sym/c.go:7-8)  (2 items)\nB: a.txt:1-1  (1 items)\n\n"
       "VERDICT: DIVERGED \xE2\x80\x94 2 item(s) only in A, 1 only in B, 0 shared.\n\n"
       "Only in A (Run (sym/c.go:7-8)):\n" +
           item("\"s7\"", 7, 4) + item("\"s8\"", 8, 4) + "\nOnly in B (a.txt:1-1):\n" +
           item("\"a\"", 1, 3)},
      {"qualified beats a method", symbol("Walk"), file("sym/b.go", 6, 6), "", true,
       "=== code_compare ===\nA: Walk (sym/b.go:6-6)  (1 items)\nB: sym/b.go:6-6  (1 items)\n\n"
       "VERDICT: IN SYNC \xE2\x80\x94 the two sides hold the same 1 item(s).\n"},
      {"Owner.method", symbol("Owner.Walk"), file("sym/a.go", 9, 9), "", true,
       "=== code_compare ===\nA: Owner.Walk (sym/a.go:9-9)  (1 items)\nB: sym/a.go:9-9  (1 "
       "items)\n\nVERDICT: IN SYNC \xE2\x80\x94 the two sides hold the same 1 item(s).\n"},
      {"1000 lines cut to 600", file("big.txt", 1, 1000), file("big.txt", 1, 600), "", true,
       "=== code_compare ===\nA: big.txt:1-600  (600 items)\nB: big.txt:1-600  (600 items)\n\n"
       "VERDICT: IN SYNC \xE2\x80\x94 the two sides hold the same 600 item(s).\n"},
      {"last line before the first", file("big.txt", 100, 5), file("big.txt", 100, 699), "", true,
       "=== code_compare ===\nA: big.txt:100-699  (600 items)\nB: big.txt:100-699  (600 "
       "items)\n\nVERDICT: IN SYNC \xE2\x80\x94 the two sides hold the same 600 item(s).\n"},
      {"end line 0: 600 lines or fewer", symbol("Tail"), file("big.txt", 500, 1001), "", true,
       "=== code_compare ===\nA: Tail (big.txt:500-1001)  (501 items)\nB: big.txt:500-1001  (501 "
       "items)\n\nVERDICT: IN SYNC \xE2\x80\x94 the two sides hold the same 501 item(s).\n"},
      {"a symbol overrides file and lines", CompareSide{"Tail", "a.txt", 1, 2},
       file("big.txt", 500), "", true,
       "=== code_compare ===\nA: Tail (big.txt:500-1001)  (501 items)\nB: big.txt:500-1001  (501 "
       "items)\n\nVERDICT: IN SYNC \xE2\x80\x94 the two sides hold the same 501 item(s).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining cases run after a failure.
    EXPECT_EQ(run(c.a, c.b, c.pattern, c.store), c.want);
  }
}

// Covers how raw bytes become lines, and the refusal of a path that is not a regular file.
TEST_F(Compare, LineEndsAndSpecialFiles) {
  // CR LF and LF copies give the same items at the same lines, also for a
  // pattern that captures up to the line's end.
  for (std::string pattern : {"", "=\\s*(.*)$"}) {
    // The second pattern captures up to the line's end, including the space after "three", so a
    // carriage return left on the line would become part of the item.
    std::string lf = run(file("lf.txt", 1), file("a.txt", 1), pattern);
    std::string crlf = run(file("crlf.txt", 1), file("a.txt", 1), pattern);
    // Makes sure the reports list items at all; otherwise the equality below could hold for two
    // reports without any.
    EXPECT_NE(lf.find("Only in A"), std::string::npos) << lf;
    EXPECT_EQ(crlf.find('\r'), std::string::npos) << crlf;
    std::string renamed = crlf;
    // Only the file name may differ between the reports. Once it is replaced (8 is the length of
    // "crlf.txt"), items, line numbers and padding must agree exactly.
    for (size_t at; (at = renamed.find("crlf.txt")) != std::string::npos;)
      renamed.replace(at, 8, "lf.txt");
    EXPECT_EQ(renamed, lf) << "pattern " << pattern;
  }
  // Only a "\r" right before "\n" goes.
  p.write("cr.txt", "\"a\r\"\r\r\n\"b\"\r");
  // A side named by file needs no index, so a null store is enough.
  Result<CompareRegion> cr = resolveCompareRegion(p.root(), nullptr, file("cr.txt", 1));
  ASSERT_TRUE(cr.isOk()) << cr.message();
  // The first line ends in two carriage returns and a line feed, and loses only the second return.
  // The last line has no line feed, so its return stays, as does the one inside the quotes.
  EXPECT_EQ(cr.value().lines, (std::vector<std::string>{"\"a\r\"\r", "\"b\"\r"}));

  // A FIFO answers at once.
  ASSERT_EQ(::mkfifo((p.root() + "/pipe.txt").c_str(), 0600), 0);
  // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would hang the
  // test here.
  EXPECT_EQ(run(file("a.txt", 1), file("pipe.txt", 1)),
            "ERROR (side b): cannot read pipe.txt: not a regular file");
}

TEST_F(Compare, HugeFilesAreStreamed) {
  // 3 GiB, sparse: ten short lines, then zero bytes without a line feed.
  const std::string path = p.root() + "/huge.log";
  p.write("huge.log", manyLines(10, "h"));
  // Growing a file this way writes no data; the new range reads as zero bytes.
  ASSERT_EQ(::truncate(path.c_str(), int64_t{3} << 30), 0);
  EXPECT_EQ(run(file("huge.log", 1, 10), file("huge.log", 3, 10)),
            "=== code_compare ===\nA: huge.log:1-10  (10 items)\nB: huge.log:3-10  (8 items)\n\n"
            "VERDICT: DIVERGED \xE2\x80\x94 2 item(s) only in A, 0 only in B, 8 shared.\n\n"
            "Only in A (huge.log:1-10):\n" +
                item("\"h1\"", 1, 4) + item("\"h2\"", 2, 4) + "\n");
  // The eleventh line holds the rest of the file: more than a region may hold.
  EXPECT_EQ(run(file("huge.log", 9, 11), file("a.txt", 1)),
            "ERROR (side a): cannot read huge.log: region larger than 32 MiB");
}

TEST_F(Compare, ItemsAndSets) {
  // The first line passed in is numbered 10, so an item in the third element of the list is
  // expected at 12.
  auto items = [](std::vector<std::string> lines, const std::string& pattern) {
    RE2 re(pattern);
    return extractCompareItems(lines, 10, re);
  };
  // Every non-overlapping match of a line, left to right, by its first line.
  EXPECT_EQ(items({"\"x\" \"y\" \"x\"", "", "\"y\""}, std::string(kCompareDefaultPattern)),
            (CompareItems{{"x", {10, 10}}, {"y", {10, 12}}}));
  // Empty matches move on by one character; the item after is still found,
  // and a match never starts inside a character.
  EXPECT_EQ(items({"baaac"}, "(a*)"), (CompareItems{{"aaa", {10}}}));
  EXPECT_EQ(items({"\xC3\xA9"
                   "a\xC3\xA9"},
                  "([^a]*)"),
            (CompareItems{{"\xC3\xA9", {10, 10}}}));
  // The pattern matches "b", but the optional group stays unset, and that must give no item rather
  // than an empty one.
  EXPECT_EQ(items({"ab"}, "(x)?b"), (CompareItems{})) << "group 1 that took no part";
  // The first match is "k=" at the line's start, the second ";k=" further on. The semicolon
  // belongs to the match but not to the group, so both give "k".
  EXPECT_EQ(items({"k=v;k=w"}, "(?:^|;)(\\w)="), (CompareItems{{"k", {10, 10}}}));

  CompareDiff d = compareItemSets({{"b", {1}}, {"a", {2}}, {"\xC3\xA9", {3}}, {"Z", {4}}},
                                  {{"a", {1}}, {"c", {2}}, {"B", {3}}});
  // Order is by unsigned byte value: Z (5A), b (62), then é (C3). Upper and lower case are
  // distinct, so "b" and "B" are not shared.
  EXPECT_EQ(d.onlyA, (std::vector<std::string>{"Z", "b", "\xC3\xA9"}));
  EXPECT_EQ(d.onlyB, (std::vector<std::string>{"B", "c"}));
  EXPECT_EQ(d.shared, 1);
}

}  // namespace
}  // namespace zv::index
