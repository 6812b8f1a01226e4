/*
 * Checks the exact text of the compact view by passing small sources held in memory and comparing
 * whole strings. The display path picks the compactor, so made-up names such as "a.py" or "s.SCSS"
 * steer each case to the rules it is meant to exercise. Where the header does not matter, body
 * strips it before the comparison. Only the read-error test touches the disk. The tests share no
 * state and can run in any order.
 */
#include "index/compact.h"

#include <gtest/gtest.h>

#include "base/testing/state_env.h"
#include "index/testing/env.h"

namespace zv::index {
namespace {

// The view without its header line.
std::string body(const std::string& view) {
  // Without a line feed, find gives npos, and npos + 1 wraps to 0, so the whole text comes back
  // unchanged.
  return view.substr(view.find('\n') + 1);
}

TEST(CompactView, HeaderAndDispatch) {
  // The text after the last line feed counts as a line, so three terminated lines make 4 in the
  // header. That fourth line is empty and gets no entry of its own.
  EXPECT_EQ(fileToCompactData("a\nb\nc\n", "x/notes.txt"),
            "x/notes.txt (4 lines; compact view, N: = original line)\n1: a\n2: b\n3: c\n");
  // A byte order mark goes before the split.
  EXPECT_EQ(fileToCompactData("\xEF\xBB\xBFimport os\n", "a.py"),
            "a.py (2 lines; compact view, N: = original line)\n1: import os\n");
  // Extension case is ignored; a "." followed by "/" gives none.
  EXPECT_EQ(body(fileToCompactData("import os", "A.PY")), "1: import os\n");
  EXPECT_EQ(body(fileToCompactData("import os", "pkg.py/README")), "1: import os\n");
  // The indented line comes out trimmed, as in the generic view. The next case shows the contrast:
  // in a Python file, an indented assignment outside a class leaves the body empty.
  EXPECT_EQ(body(fileToCompactData("  import os\n", "pkg.py/README")), "1: import os\n");
  EXPECT_EQ(body(fileToCompactData("  x = 1\n", "a.py")), "");
  // Empty input still counts as one line, and the view is then the header alone.
  EXPECT_EQ(fileToCompactData("", "e.md"), "e.md (1 lines; compact view, N: = original line)\n");
}

TEST(CompactView, Python) {
  // The numbers in the margin are the ones the expected view must show. The final decorator has no
  // line feed after it, so the count is 25 and not 26.
  const std::string src =
      "import os\n"                                                                           // 1
      "# comment\n"                                                                           // 2
      "from x import (y)\n"                                                                   // 3
      "\n"                                                                                    // 4
      "API_URL = \"http://example.com/some/very/long/path/that/keeps/going/and/going/on\"\n"  // 5
      "\n"                                                                                    // 6
      "@app.get(\"/users\")\n"                                                                // 7
      "@login_required\n"                                                                     // 8
      "def list_users(self, req: Request, *args, limit=10, **kw) -> List[User]:\n"            // 9
      "    \"\"\"List all users.\"\"\"\n"                                                     // 10
      "    return []\n"                                                                       // 11
      "\n"                                                                                    // 12
      "class Shop(Base, Mixin):\n"                                                            // 13
      "    TAX = 0.2\n"                                                                       // 14
      "    def __init__(self):\n"                                                             // 15
      "        self.x = 1\n"                                                                  // 16
      "    async def close(self) -> None:\n"                                                  // 17
      "        pass\n"                                                                        // 18
      "class Plain:\n"                                                                        // 19
      "SQL = \"\"\"\n"                                                                        // 20
      "SELECT * FROM t\n"                                                                     // 21
      "\"\"\"\n"                                                                              // 22
      "print(\"done\")\n"                                                                     // 23
      "    orphan()\n"                                                                        // 24
      "@decorator";                                                                           // 25
  EXPECT_EQ(fileToCompactData(src, "app.py"),
            "app.py (25 lines; compact view, N: = original line)\n"
            "1: import os, x import (y)\n"
            "5: var API_URL = \"http://example.com/some/very/long/path/that/keeps/going/...\n"
            "9: fn list_users(req, limit) → List[User]  @GET /users  // List all users.\n"
            "13: class Shop(Base, Mixin)\n"
            "14: var TAX = 0.2\n"
            "15: fn __init__()\n"
            "17: async fn close()\n"
            "19: class Plain\n"
            "20-22: SQL = \"\"\"[SQL: 3 lines]\"\"\"\n"
            "23: print(\"done\")\n"
            "25: @decorator\n");
}

TEST(CompactView, PythonStrings) {
  // Never closed, on the last line: a one-line string of kind text.
  EXPECT_EQ(body(fileToCompactData("x = 1\nDOC = '''", "a.py")),
            "1: x = 1\n2-2: DOC = \"\"\"[text: 1 lines]\"\"\"\n");
  // The kind reads at most five inner lines.
  EXPECT_EQ(body(fileToCompactData("HTML = r\"\"\"\n<html>\n\"\"\"\n", "a.py")),
            "1-3: HTML = \"\"\"[HTML: 3 lines]\"\"\"\n");
  // The inner lines a to e use up the five that are read, so "const x", the sixth, cannot change
  // the kind. The count is still the full 1 + 6 + 1 = 8. The lower-case name s is left out of the
  // entry, unlike DOC and HTML above.
  EXPECT_EQ(body(fileToCompactData("s = '''\na\nb\nc\nd\ne\nconst x\n'''", "a.py")),
            "1-8: \"\"\"[text: 8 lines]\"\"\"\n");
  // A string opened and closed on one line is an ordinary line.
  EXPECT_EQ(body(fileToCompactData("doc = \"\"\"one\"\"\"\n", "a.py")),
            "1: doc = \"\"\"one\"\"\"\n");
  // A decorator followed by a blank line shows nothing.
  EXPECT_EQ(body(fileToCompactData("@x\n\ndef f(): pass\n", "a.py")), "3: fn f()\n");
}

TEST(CompactView, PyParamsAndStringKinds) {
  // Annotations and defaults are removed along with the skipped names, and the trailing comma must
  // not yield an empty parameter.
  EXPECT_EQ(compactPyParams("self, a: int = 3, *args, b=2, cls, **kw, "), "a, b");
  EXPECT_EQ(compactPyParams(""), "");
  struct Case {
    // Lines holds views, not copies. The texts in the table are string literals, which live for
    // the whole run, so the views stay valid.
    Lines lines;
    std::string kind;
  };
  // Order matters when several kinds could fit: "<html" wins over "const ", and "<style>" gives
  // CSS, not HTML. SELECT alone is plain text, but with a further line after it the kind becomes
  // SQL.
  const Case cases[] = {
      {{"<!DOCTYPE html>"}, "HTML"}, {{"<style>", "x"}, "CSS"}, {{"body {"}, "CSS"},
      {{"a =>", "b"}, "JS"},         {{"SELECT"}, "text"},      {{"SELECT", "x"}, "SQL"},
      {{"INSERT into"}, "SQL"},      {{"plain"}, "text"},       {{"<html", "const "}, "HTML"},
  };
  // The first line of the case is printed on failure, to tell which row broke. This needs at least
  // one line in each row.
  for (const auto& c : cases)
    EXPECT_EQ(guessStringType(c.lines), c.kind) << c.lines[0];
}

TEST(CompactView, JavaScript) {
  const std::string src =
      "import a from \"a\";\n"                // 1
      "import { b } from 'b';\n"              // 2
      "export const X = 1;\n"                 // 3
      "// comment\n"                          // 4
      "/* block\n"                            // 5
      "   still */\n"                         // 6
      "const helper = (x) => x * 2;\n"        // 7
      "function plain(a, b) {\n"              // 8
      "  return a + b; /* inline */\n"        // 9
      "}\n"                                   // 10
      "export default function main() {}\n"   // 11
      "class Widget extends Base {\n"         // 12
      "  async load() {\n"                    // 13
      "    const fetchIt = async () => 1;\n"  // 14
      "  }\n"                                 // 15
      "}\n"                                   // 16
      "window.onload = main;\n"               // 17
      "  indented.call();\n";                 // 18
  EXPECT_EQ(fileToCompactData(src, "web/app.ts"),
            "web/app.ts (19 lines; compact view, N: = original line)\n"
            "1: import [3 statements]\n"
            "7: fn helper()\n"
            "8: fn plain()\n"
            "10: }\n"
            "11: import [1 statements]\n"
            "12: class Widget\n"
            "14: async fn fetchIt()\n"
            "16: }\n"
            "17: window.onload = main;\n");
  // A pending group is written at the end.
  EXPECT_EQ(body(fileToCompactData("x();\nimport a from 'a'\n", "a.jsx")),
            "1: x();\n2: import [1 statements]\n");
}

TEST(CompactView, CSS) {
  // The last rule is never closed, which checks that its properties are still written when the
  // input ends.
  const std::string src =
      "/* theme */\n"              // 1
      ".btn, .btn:hover {\n"       // 2
      "  color: red;\n"            // 3
      "  background: blue;\n"      // 4
      "}\n"                        // 5
      "#main > p { margin: 0 }\n"  // 6
      ".x { a: 1; }\n"             // 7
      ".y {\n"                     // 8
      "  padding: 1px 2px;\n"      // 9
      "}\n"                        // 10
      ".open {\n"                  // 11
      "  a-very-long-property-name-one: 1;\n"
      "  a-very-long-property-name-two: 2;\n"
      "  c: 3;\n";
  // A rule gives two entries under the number of its selector line: the selector, then the
  // property names without values. For .open, the joined names are cut to 57 bytes, which with
  // "..." makes 60.
  EXPECT_EQ(body(fileToCompactData(src, "s.SCSS")),
            "2: .btn, .btn:hover\n"
            "2: { color; background }\n"
            "6: #main > p { margin: 0 }\n"
            "6: { margin: 0  }\n"
            "8: .y\n"
            "8: { padding }\n"
            "11: .open\n"
            "11: { a-very-long-property-name-one; a-very-long-property-name-... }\n");
}

TEST(CompactView, HTML) {
  const std::string src =
      "<!DOCTYPE html>\n"                      // 1
      "<!-- note -->\n"                        // 2
      "<html lang=\"en\">\n"                   // 3
      "<div class=\"a b c d\" id=\"root\">\n"  // 4
      "<span class=\"x\">hi</span>\n"          // 5
      "<script>var x = 1;</script>\n"          // 6
      "let y = 2;\n"                           // 7
      "</script>\n"                            // 8
      "<STYLE>\n"                              // 9
      "body { }\n"                             // 10
      "</style>\n"                             // 11
      "plain text here\n"                      // 12
      "</div>\n";                              // 13
  // A tag keeps its id and at most three classes, with an ellipsis for the rest, so lang
  // disappears. Tag names come out in lower case. The count on a closing script or style tag is
  // the distance from the opening line: 8 - 6 = 2 and 11 - 9 = 2.
  EXPECT_EQ(body(fileToCompactData(src, "index.html")),
            "1: <!DOCTYPE html>\n"
            "3: <html>\n"
            "4: <div .a.b.c… #root>\n"
            "5: <span .x>\n"
            "6: <script>\n"
            "8: </script>  [2 lines JS]\n"
            "9: <style>\n"
            "11: </style>  [2 lines CSS]\n"
            "12: plain text here\n"
            "13: </div>\n");
}

TEST(CompactView, GenericCutsBytes) {
  std::string long1(130, 'x');
  EXPECT_EQ(body(fileToCompactData("key: value\n\n   padded   \n" + long1, "c.yaml")),
            "1: key: value\n3: padded\n4: " + std::string(117, 'x') + "...\n");
  // The JavaScript view has a tighter limit: 81 bytes become 77 plus "...", 80 in all.
  std::string long2(81, 'y');
  EXPECT_EQ(body(fileToCompactData(long2, "a.js")), "1: " + std::string(77, 'y') + "...\n");
}

TEST(CompactView, ReadError) {
  zv::testing::TempDir tmp;
  testing::writeFile(tmp.sub("a.py"), "import os\n");
  EXPECT_EQ(body(fileToCompact(tmp.sub("a.py"), "a.py")), "1: import os\n");
  std::string err = fileToCompact(tmp.sub("missing.py"), "missing.py");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // system's error text after the prefix is left open.
  EXPECT_EQ(err.rfind("// compact:error cannot read missing.py: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  // Together with the check on the last character, this proves that the message is a single line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace zv::index
