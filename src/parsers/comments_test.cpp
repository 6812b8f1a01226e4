/*
 * Checks the comment scan and the block-end search with tables of small inputs, and their helpers
 * directly. The two table tests for whole line lists run each case twice, once over strings and
 * once over views of the same strings, so the overloads cannot drift apart unnoticed. The helper
 * tests pin the edge cases on which the larger scans rest, such as carriage returns, tabs and
 * repeated dashes.
 */
#include "parsers/comments.h"

#include <gtest/gtest.h>

namespace zv::parsers {
namespace {

using Lines = std::vector<std::string>;
using Tags = std::vector<std::string>;

// One scan: decl is the index passed as declIndex, so the lines read are those before it. want is
// filled in the order doc, tags, region, and {} expects all three to be empty.
struct BlockCase {
  const char* name;
  Lines lines;
  size_t decl;
  std::string prefix;
  CommentBlock want;
};

TEST(CommentBlockScan, Cases) {
  const BlockCase cases[] = {
      {"doc joined top to bottom, tags collected",
       {"// Parses the file.", "// $parser $io", "// Returns the manifest.", "func Parse() {}"},
       3,
       "//",
       {"Parses the file. $parser $io Returns the manifest.", {"parser", "io"}, ""}},
      {"tags bottom-up by line, in order within a line",
       {"// $a $b", "// $c", "fn f() {}"},
       2,
       "//",
       {"$a $b $c", {"c", "a", "b"}, ""}},
      {"region line closes the block from above",
       {"// $old above", "// ── Loading ──", "// $y doc", "void f();"},
       3,
       "//",
       {"$y doc", {"y"}, "Loading"}},
      {"region directly above gives an empty doc",
       {"// ── Loading ──", "void f();"},
       1,
       "//",
       {"", {}, "Loading"}},
      {"first line of the file", {"void f();", "// below"}, 0, "//", {}},
      {"blank line ends the block", {"// doc $t", "", "void f();"}, 2, "//", {}},
      {"white-space-only line ends the block", {"// doc", "  \t ", "void f();"}, 2, "//", {}},
      {"carriage-return line ends the block", {"// doc\r", "\r", "void f();\r"}, 2, "//", {}},
      {"carriage returns are trimmed from comment lines",
       {"// one\r", "// two $x\r", "void f();\r"},
       2,
       "//",
       {"one two $x", {"x"}, ""}},
      {"prefix-only line adds an empty piece",
       {"// a", "//", "// b", "void f();"},
       3,
       "//",
       {"a  b", {}, ""}},
      {"block comment lines end the block",
       {"/* x", " * y $no", " */", "// z", "void f();"},
       4,
       "//",
       {"z", {}, ""}},
      {"a line with another prefix ends the block",
       {"# x", "// y", "void f();"},
       2,
       "//",
       {"y", {}, ""}},
      {"indented comment and declaration",
       {"class A {", "    // inner $m", "    void f();"},
       2,
       "//",
       {"inner $m", {"m"}, ""}},
      {"hash prefix", {"# $route handler", "def f():"}, 1, "#", {"$route handler", {"route"}, ""}},
      {"double-dash prefix with region",
       {"-- ─── Users ───", "-- the users", "CREATE TABLE users (id int);"},
       2,
       "--",
       {"the users", {}, "Users"}},
      {"css prefix keeps the closing marker in the body",
       {"/* $theme colours */", ".a {}"},
       1,
       "/*",
       {"$theme colours */", {"theme"}, ""}},
      {"declaration right after the last line", {"// tail"}, 1, "//", {"tail", {}, ""}},
      {"declaration far beyond the lines", {"// tail"}, 5, "//", {}},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    CommentBlock got = scanCommentBlock(c.lines, c.decl, c.prefix);
    // The fields are compared one by one so that a failure shows which of them differs.
    EXPECT_EQ(got.doc, c.want.doc);
    EXPECT_EQ(got.tags, c.want.tags);
    EXPECT_EQ(got.region, c.want.region);
    // The views point into c.lines, which outlives them. The result must equal the whole block
    // from the string overload, through the defaulted operator==.
    std::vector<std::string_view> views(c.lines.begin(), c.lines.end());
    EXPECT_EQ(scanCommentBlock(views, c.decl, c.prefix), got);
  }
}

// A "$" with no name character after it is passed over and the search goes on: in "$$y" the match
// starts at the second "$". Nothing is required before the "$", so "price$5" yields "5".
TEST(CommentBlockScan, ExtractTags) {
  const std::pair<std::string, Tags> cases[] = {
      {"", {}},
      {"no tags here", {}},
      {"$a-b:c_d1 and $x", {"a-b:c_d1", "x"}},
      {"lone $ and $$y", {"y"}},
      {"$dup $dup", {"dup", "dup"}},
      {"price$5", {"5"}},
      {"$é is not a name, $ok.", {"ok"}},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(extractTags(body), want) << body;
  }
}

// Both runs and the name need a character each, so two dashes give nothing and three give the
// middle one. With six, the greedy first run takes four, the name one and the closing run one.
TEST(CommentBlockScan, ExtractRegion) {
  const std::pair<std::string, std::string> cases[] = {
      {"── Loading ──", "Loading"},
      {"──Loading──", "Loading"},
      {"─── Section: Foo Bar ─────", "Section: Foo Bar"},
      {"─ a ─ b ─", "a"},
      {"─ a b ─", "a b"},
      {"before ── name ── after", "name"},
      {"───", "─"},
      {"──────", "─"},
      {"──", ""},
      {"── Loading", ""},
      {"-- Loading --", ""},
      {"plain comment", ""},
      {"", ""},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(extractRegion(body), want) << body;
  }
}

// Only blanks and tabs are skipped, so "\r" and "\v" count as content. That is why a blank line of
// a CR LF file can end a body, as a case further down shows.
TEST(FindBlockEnd, IsCommentOrBlank) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},    {"   ", true}, {" \t ", true},     {"#", true},        {"\t  # note", true},
      {"\r", false}, {"x", false},  {"  x # y", false}, {"// note", false}, {"\v", false},
  };
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(isCommentOrBlank(line), want) << "line: \"" << line << "\"";
  }
}

// Counting stops at the first character that is neither blank nor tab: the tab after "x" adds
// nothing, and a leading "\r" hides the blanks behind it.
TEST(FindBlockEnd, LineIndent) {
  EXPECT_EQ(lineIndent(""), 0);
  EXPECT_EQ(lineIndent("x"), 0);
  EXPECT_EQ(lineIndent("   x"), 3);
  EXPECT_EQ(lineIndent("\tx"), 4);
  EXPECT_EQ(lineIndent(" \t x\t"), 6);
  EXPECT_EQ(lineIndent("\r  x"), 0);
}

// One search: indent is the declaration's own indentation, and start is normally the line after
// it.
struct EndCase {
  const char* name;
  Lines lines;
  size_t start;
  int indent;
  size_t want;
};

TEST(FindBlockEnd, Cases) {
  const Lines py = {
      "def f():",       // 0
      "    x = 1",      // 1
      "",               // 2
      "    # comment",  // 3
      "# top comment",  // 4
      "      ",         // 5
      "    y = 2",      // 6
      "def g():",       // 7
      "    pass",       // 8
  };
  // Equality ends a body as well as a smaller indentation: with indent 2, a line at 3 continues
  // and a line at 2 stops. A "//" line gets no exemption and is measured like code. When nothing
  // stops the search, the answer is the line count, or start if that is larger.
  const EndCase cases[] = {
      {"blank and # lines never end the body", py, 1, 0, 7},
      {"body running to the end of the file", py, 8, 0, 9},
      {"nested body ends at the same indentation", {"    if a:", "        b", "    c"}, 1, 4, 2},
      {"deeper line does not end", {"  def f():", "   x", "  y"}, 1, 2, 2},
      {"tab counts four", {"\tdef f():", "\t\tx", "    y"}, 1, 4, 2},
      {"tab deeper than two blanks", {"  def f():", "\tx"}, 1, 2, 2},
      {"carriage-return line has indentation 0",
       {"def f():\r", "    x\r", "\r", "    y\r"},
       1,
       0,
       2},
      {"slash comment at declaration depth ends",
       {"  def f():", "    x", "  // note", "    y"},
       1,
       2,
       2},
      {"only blank lines after the start", {"def f():", "", "# c"}, 1, 0, 3},
      {"start at the end", {"def f():"}, 1, 0, 1},
      {"start beyond the end", {"def f():"}, 5, 0, 5},
      {"empty lines list", {}, 0, 0, 0},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findBlockEnd(c.lines, c.start, c.indent), c.want);
    std::vector<std::string_view> views(c.lines.begin(), c.lines.end());
    EXPECT_EQ(findBlockEnd(views, c.start, c.indent), c.want);
  }
}

}  // namespace
}  // namespace zv::parsers
