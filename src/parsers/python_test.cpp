// The Python reader: the tree reading of module-level definitions, variables
// and imports (decorated spans, docstrings, calls, value hints, tags), the
// switch to the line reader when no tree can be had, and the line reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/hash.h"
#include "parsers/budget.h"
#include "parsers/parse.h"
#include "parsers/python.h"
#include "parsers/testing/readers.h"

namespace zv::parsers {
namespace {

using testing::names;

TEST(PythonReader, ModuleLevelDefinitionsInSourceOrder) {
  const std::string src =
      "import os, sys\n"                      // 1
      "from a.b import (c,\n"                 // 2
      "    d)\n"                              // 3
      "from __future__ import annotations\n"  // 4
      "LIMIT = 10\n"                          // 5
      "async def fetch(url):\n"               // 6
      "    '''Fetch it.'''\n"                 // 7
      "    return get(url)\n"                 // 8
      "class Store(Base):\n"                  // 9
      "    \"\"\"Keeps things.\"\"\"\n"       // 10
      "    size = 0\n"                        // 11
      "    def get(self, k):\n"               // 12
      "        return self.load(k)\n"         // 13
      "    @property\n"                       // 14
      "    def empty(self):\n"                // 15
      "        return True\n"                 // 16
      "    class Inner:\n"                    // 17
      "        pass\n"                        // 18
      "    @staticmethod\n"                   // 19
      "    @cached\n"                         // 20
      "    async def make():\n"               // 21
      "        pass\n";                       // 22
  // Only the path, the language name and the hash of the whole text are checked here; parsePython
  // takes the text as an argument, so "/p/x.py" need not exist on disk.
  FileManifest m = parsePython("/p/x.py", src);
  EXPECT_EQ(m.file, "/p/x.py");
  EXPECT_EQ(m.language, "python");
  EXPECT_EQ(m.sourceHash, hashString(src));
  // An import is expected as its source text, so the parenthesised one keeps its line break and
  // indentation. The line reader writes the same kind of statement differently, as "a.b: c".
  EXPECT_EQ(m.imports, (std::vector<std::string>{"import os, sys", "from a.b import (c,\n    d)",
                                                 "from __future__ import annotations"}));
  // ASSERT rather than EXPECT, because the indexed reads below would run past the end of the
  // vector if a symbol were absent. LIMIT comes first since the order is that of the source, not
  // grouped by kind.
  ASSERT_EQ(names(m.symbols), (std::vector<std::string>{"LIMIT", "fetch", "Store"}));

  const Symbol& fetch = m.symbols[1];
  EXPECT_EQ(fetch.kind, "function");
  EXPECT_EQ(fetch.line, 6);
  EXPECT_EQ(fetch.endLine, 8);
  EXPECT_EQ(fetch.doc, "Fetch it.");
  EXPECT_EQ(fetch.calls, (std::vector<std::string>{"get"}));
  // The hashed text starts at "async" and ends with the last statement, without the line break
  // after it. Moving the function to another line therefore leaves its hash the same.
  EXPECT_EQ(fetch.hash,
            hashString("async def fetch(url):\n    '''Fetch it.'''\n    return get(url)"));
  EXPECT_TRUE(fetch.params.empty());

  const Symbol& store = m.symbols[2];
  EXPECT_EQ(store.kind, "class");
  EXPECT_EQ(store.line, 9);
  EXPECT_EQ(store.endLine, 22);
  EXPECT_EQ(store.doc, "Keeps things.");
  // The call to load inside get is credited to that method alone; the class that contains it
  // reports no calls.
  EXPECT_TRUE(store.calls.empty());
  // Neither the class variable size nor the nested class Inner is a method, so both are absent
  // here, and Inner does not surface as a symbol of its own either.
  ASSERT_EQ(names(store.methods), (std::vector<std::string>{"get", "empty", "make"}));
  const Symbol& get = store.methods[0];
  EXPECT_EQ(get.kind, "method");
  EXPECT_EQ(get.line, 12);
  EXPECT_EQ(get.endLine, 13);
  EXPECT_EQ(get.calls, (std::vector<std::string>{"load"}));
  // The indentation before "def" lies outside the hashed text, while the second line keeps its
  // eight spaces. Indenting the whole class further would thus change the hashes of methods that
  // span several lines.
  EXPECT_EQ(get.hash, hashString("def get(self, k):\n        return self.load(k)"));
  // Decorated methods span from their first decorator; the hash is the def's.
  EXPECT_EQ(store.methods[1].line, 14);
  EXPECT_EQ(store.methods[1].endLine, 16);
  EXPECT_EQ(store.methods[1].hash, hashString("def empty(self):\n        return True"));
  EXPECT_EQ(store.methods[2].line, 19);
  EXPECT_EQ(store.methods[2].endLine, 22);
  // These fields are expected at their empty values for top-level symbols, the class included.
  for (const auto& s : m.symbols) {
    EXPECT_TRUE(s.parent.empty() && s.qualified.empty() && s.depth == 0);
  }
}

TEST(PythonReader, DecoratedDefinitionSpansFromTheDecorator) {
  const std::string src =
      "import x\n"                // 1
      "# $api\n"                  // 2
      "@route('/a')\n"            // 3
      "def handler(req):\n"       // 4
      "    \"\"\"Serve.\"\"\"\n"  // 5
      "    return ok(req)\n"      // 6
      "\n"                        // 7
      "@dataclass\n"              // 8
      "class Point:\n"            // 9
      "    x: int\n";             // 10
  FileManifest m = parsePython("x.py", src);
  ASSERT_EQ(m.symbols.size(), 2u);
  const Symbol& h = m.symbols[0];
  EXPECT_EQ(h.name, "handler");
  EXPECT_EQ(h.kind, "function");
  EXPECT_EQ(h.line, 3);
  EXPECT_EQ(h.endLine, 6);
  // The route in the decorator is not part of this text, so editing only "/a" would move neither
  // the hash nor the name. The line range above is what takes the decorator in.
  EXPECT_EQ(h.hash, hashString("def handler(req):\n    \"\"\"Serve.\"\"\"\n    return ok(req)"));
  EXPECT_EQ(h.tags, (std::vector<std::string>{"api"}));  // the block above the decorator
  EXPECT_EQ(h.doc, "Serve.");
  EXPECT_EQ(h.calls, (std::vector<std::string>{"ok"}));  // the decorator's call is not the body's
  const Symbol& p = m.symbols[1];
  EXPECT_EQ(p.name, "Point");
  EXPECT_EQ(p.kind, "class");
  EXPECT_EQ(p.line, 8);
  EXPECT_EQ(p.endLine, 10);
  EXPECT_EQ(p.hash, hashString("class Point:\n    x: int"));
  EXPECT_TRUE(p.tags.empty());  // separated from the comment by other statements
}

TEST(PythonReader, ModuleLevelVariables) {
  // Two letters are dropped to make room for the quotes: 79 letters and two quotes are 81 bytes,
  // which get cut, while 78 letters and two quotes are 80 bytes, which stay whole. The pair tests
  // both sides of the limit.
  const std::string long81(81, 'a'), long80(80, 'b');
  // In a chain only the first target makes a symbol and the rest is its value, hence the hint "y =
  // 2" for "x = y = 2". A bare annotation still makes a symbol, with no hint. Attribute, tuple,
  // subscript and augmented assignments make none.
  struct Case {
    std::string line;
    std::string name;  // "" = no symbol
    std::string hint;
  } cases[] = {
      {"x = 1", "x", "1"},
      {"x: int = 5", "x", "5"},
      {"x: int", "x", ""},
      {"x = y = 2", "x", "y = 2"},
      {"x = (\n  1,\n  2)", "x", "(\n  1,\n  2)"},
      {"s = '" + long81.substr(2) + "'", "s", "'" + long81.substr(2, 79) + "…"},
      {"t = '" + long80.substr(2) + "'", "t", "'" + long80.substr(2) + "'"},
      {"a.b = 1", "", ""},
      {"x, y = 1, 2", "", ""},
      {"x += 1", "", ""},
      {"d['k'] = 1", "", ""},
      {"(p): bool = True", "", ""},  // the target is a pattern, not a name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FileManifest m = parsePython("v.py", c.line + "\n");
    if (c.name.empty()) {
      EXPECT_TRUE(m.symbols.empty());
      continue;
    }
    ASSERT_EQ(m.symbols.size(), 1u);
    const Symbol& s = m.symbols[0];
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.kind, "variable");
    EXPECT_EQ(s.valueHint, c.hint);
    EXPECT_EQ(s.line, 1);
    EXPECT_EQ(s.endLine, 1 + static_cast<int64_t>(std::count(c.line.begin(), c.line.end(), '\n')));
    EXPECT_EQ(s.hash, hashString(c.line));
  }
  // 81 bytes of value: 80 bytes and "…", 83 bytes in all.
  FileManifest m = parsePython("v.py", "s = " + long81 + "\n");
  ASSERT_EQ(m.symbols.size(), 1u);
  EXPECT_EQ(m.symbols[0].valueHint.size(), 83u);
  // Exactly 80 bytes is the longest value that is kept whole, here without any quotes.
  EXPECT_EQ(parsePython("v.py", "s = " + long80 + "\n").symbols[0].valueHint, long80);
}

TEST(PythonReader, CallsOncePerNameWithoutSkippedWords) {
  // print, len, super, range and enumerate are left out as skipped words. self.save() and save()
  // share one entry because only the last part of the callee counts, and the order is that of
  // first appearance. In a.b.c.deep(x)(y) the inner call gives "deep"; the outer one calls a
  // result and has no name, like the lambda.
  const std::string src =
      "def f(items):\n"
      "    print(len(items))\n"
      "    self.save()\n"
      "    save()\n"
      "    load()\n"
      "    super().close()\n"
      "    for i in range(3): enumerate(i)\n"
      "    a.b.c.deep(x)(y)\n"
      "    (lambda: 0)()\n";
  FileManifest m = parsePython("c.py", src);
  ASSERT_EQ(m.symbols.size(), 1u);
  // super().close(): the callee of the outer call is an attribute, so close counts.
  EXPECT_EQ(m.symbols[0].calls, (std::vector<std::string>{"save", "load", "close", "deep"}));
}

TEST(PythonReader, Docstrings) {
  // The expected texts pin down how the quotes are removed: an "r" prefix stays, triple quotes in
  // the middle go as well, and a backslash is kept as written. Blanks are trimmed at both ends
  // only, so inner indentation survives. A comment may precede the docstring, but another
  // statement may not.
  struct Case {
    std::string body;
    std::string doc;
  } cases[] = {
      {"    r\"\"\"Raw text\"\"\"\n", "rRaw text"},
      {"    x = 1\n    \"\"\"Not a doc\"\"\"\n", ""},
      {"    'single'\n", "single"},
      {"    \"\"\"\n    Indented\n      kept\n    \"\"\"\n", "Indented\n      kept"},
      {"    \"\"\"Say \"hi\\\"\"\"\"\n", "Say \"hi\\"},
      {"    \"\"\"a '''b''' c\"\"\"\n", "a b c"},
      {"    # comment first\n    \"\"\"Still the doc\"\"\"\n", "Still the doc"},
      {"    pass\n", ""},
      {"    ('not', 'a string')\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The same body is used for a function and a class, so both kinds must give the same doc. Each
    // body ends in a line break, which puts "class C:" in the first column.
    FileManifest m = parsePython("d.py", "def f():\n" + c.body + "class C:\n" + c.body);
    ASSERT_EQ(m.symbols.size(), 2u);
    EXPECT_EQ(m.symbols[0].doc, c.doc);
    EXPECT_EQ(m.symbols[1].doc, c.doc);
  }
}

TEST(PythonReader, OnlyDirectChildrenOfTheModule) {
  const std::string src =
      "if True:\n"
      "    def in_if():\n"
      "        pass\n"
      "try:\n"
      "    import fast\n"
      "except ImportError:\n"
      "    fast = None\n"
      "def outer():\n"
      "    def nested():\n"
      "        pass\n"
      "    import inside\n";
  FileManifest m = parsePython("n.py", src);
  // Neither the import under "try" nor the one inside outer counts, and the indented "fast = None"
  // is no module variable.
  EXPECT_EQ(names(m.symbols), (std::vector<std::string>{"outer"}));
  EXPECT_TRUE(m.imports.empty());
  // The line reader does take the def inside the if block.
  FileManifest f = parsePythonFallback("n.py", src);
  EXPECT_EQ(names(f.symbols), (std::vector<std::string>{"in_if", "outer"}));
  // The line reader accepts the indented import under "try" but not the one inside outer, whose
  // body, nested included, yields nothing of its own.
  EXPECT_EQ(f.imports, (std::vector<std::string>{"fast"}));
}

TEST(PythonReader, SyntaxErrorsKeepTheTreeReader) {
  // The grammar recovers around the broken header; the tree reader still reads.
  const std::string recovered =
      "def ok():\n"
      "    return 1\n"
      "def broken(:\n"
      "    pass\n"
      "x = 2\n";
  FileManifest m = parsePython("e.py", recovered);
  EXPECT_EQ(names(m.symbols), (std::vector<std::string>{"ok", "broken", "x"}));
  // The end line is what proves which reader ran: a silent switch to the line reader would leave 0
  // here even if the names agreed.
  EXPECT_EQ(m.symbols[0].endLine, 2);  // the line reader sets no end line
  // Here the module's statements all end up inside one error node: they are
  // lost, while the line reader would have found both functions.
  const std::string lost =
      "def ok(): pass\n"
      "class (:\n"
      "    def inner(self):\n"
      "        pass\n";
  // No symbols at all shows that a tree full of errors does not trigger the switch to the line
  // reader; the direct call below shows what that reader would have given.
  EXPECT_TRUE(parsePython("e.py", lost).symbols.empty());
  EXPECT_EQ(names(parsePythonFallback("e.py", lost).symbols),
            (std::vector<std::string>{"ok", "inner"}));
}

TEST(PythonReader, TagsAndRegionsOfModuleLevelStatements) {
  const std::string src =
      "# ── Storage ──\n"
      "# Saves things. $io $db\n"
      "def save():\n"
      "    pass\n"
      "\n"
      "# $config\n"
      "PORT = 8080\n"
      "class K:\n"
      "    # $ignored\n"
      "    def m(self):\n"
      "        pass\n";
  FileManifest m = parsePython("t.py", src);
  ASSERT_EQ(m.symbols.size(), 3u);
  // Tags from one comment line keep their written order, and the banner line in the same block
  // supplies the region without its dashes.
  EXPECT_EQ(m.symbols[0].tags, (std::vector<std::string>{"io", "db"}));
  EXPECT_EQ(m.symbols[0].region, "Storage");
  EXPECT_TRUE(m.symbols[0].doc.empty());  // the comment text is not the doc
  EXPECT_EQ(m.symbols[1].tags, (std::vector<std::string>{"config"}));
  // A region belongs to the statement right below its comment block. It does not carry over to
  // PORT, which has a block of its own without a banner.
  EXPECT_EQ(m.symbols[1].region, "");
  ASSERT_EQ(m.symbols[2].methods.size(), 1u);
  EXPECT_TRUE(m.symbols[2].methods[0].tags.empty());  // methods get no tags
}

TEST(PythonReader, CarriageReturnLineEnds) {
  const std::string src = "# $win\r\ndef f():\r\n    \"\"\"Doc\"\"\"\r\n    g()\r\nX = 1\r\n";
  FileManifest m = parsePython("w.py", src);
  ASSERT_EQ(names(m.symbols), (std::vector<std::string>{"f", "X"}));
  // A carriage return left at the end of the line would show up here as part of the tag, and
  // likewise in the doc and the value hint below.
  EXPECT_EQ(m.symbols[0].tags, (std::vector<std::string>{"win"}));
  EXPECT_EQ(m.symbols[0].doc, "Doc");
  EXPECT_EQ(m.symbols[0].endLine, 4);
  EXPECT_EQ(m.symbols[1].valueHint, "1");
}

TEST(PythonReader, EmptyAndBlankFiles) {
  for (const char* src : {"", "\n\n", "# only a comment\n"}) {
    FileManifest m = parsePython("e.py", src);
    EXPECT_EQ(m.language, "python");
    // The hash is expected even when there is nothing to read, so an empty result still identifies
    // its content.
    EXPECT_EQ(m.sourceHash, hashString(src));
    EXPECT_TRUE(m.symbols.empty());
    EXPECT_TRUE(m.imports.empty());
  }
}

TEST(PythonLineReader, ImportsFunctionsClassesAndVariables) {
  const std::string src =
      "import os, sys\n"                // 1
      "from a.b import c\n"             // 2
      "# $entry\n"                      // 3
      "async def main(a, b) -> int:\n"  // 4
      "    x = 1\n"                     // 5
      "\n"                              // 6
      "    # note\n"                    // 7
      "    return x\n"                  // 8
      "class Box(Base):\n"              // 9
      "    def a(self): pass\n"         // 10
      "    def b(self): pass\n"         // 11
      "    def c(self): pass\n"         // 12
      "    y = 2\n"                     // 13
      "LIMIT = 10  \n"                  // 14
      "    z = 3\n"                     // 15
      "def tail(): pass\n";             // 16
  FileManifest m = parsePythonFallback("l.py", src);
  EXPECT_EQ(m.language, "python");
  EXPECT_EQ(m.sourceHash, hashString(src));
  // This reader rewrites imports: the keyword is gone and a "from" import becomes module, colon,
  // names.
  EXPECT_EQ(m.imports, (std::vector<std::string>{"os, sys", "a.b: c"}));
  ASSERT_EQ(names(m.symbols), (std::vector<std::string>{"main", "Box", "LIMIT", "tail"}));
  const Symbol& main = m.symbols[0];
  EXPECT_EQ(main.kind, "function");
  EXPECT_EQ(main.line, 4);
  EXPECT_EQ(main.tags, (std::vector<std::string>{"entry"}));
  // Unlike the tree reader, this one hashes the body without its header, so renaming a parameter
  // of main leaves the hash unchanged. The blank line and the indented comment belong to the body.
  EXPECT_EQ(main.hash, hashString("    x = 1\n\n    # note\n    return x"));
  const Symbol& box = m.symbols[1];
  EXPECT_EQ(box.kind, "class");
  EXPECT_EQ(box.line, 9);
  // The line reader lists no methods, although Box has three.
  EXPECT_TRUE(box.methods.empty());
  const Symbol& limit = m.symbols[2];
  EXPECT_EQ(limit.kind, "variable");
  EXPECT_EQ(limit.line, 14);
  EXPECT_EQ(limit.valueHint, "10");
  // The hash is taken over name, "=" and the trimmed value, so neither the blanks around the sign
  // nor those at the line's end affect it.
  EXPECT_EQ(limit.hash, hashString("LIMIT=10"));
  // A one-line def: its body is the empty last line, hashed as "".
  EXPECT_EQ(m.symbols[3].hash, hashString(""));
  for (const auto& s : m.symbols) {
    // Zero stands for "no end line", which tells these symbols from those of the tree reader.
    EXPECT_EQ(s.endLine, 0);
    EXPECT_TRUE(s.doc.empty() && s.calls.empty() && s.params.empty());
  }
}

TEST(PythonLineReader, LongValuesStayWholeAndHeadersMustMatch) {
  // 120 bytes is well over the 80 at which the tree reader cuts a value. The two headers that
  // follow fail to match: one is not complete on its line, the other never closes its parenthesis.
  const std::string value(120, 'v');
  const std::string src = "V = " + value +
                          "\n"
                          "def multi(\n"
                          "    a):\n"
                          "    pass\n"
                          "class Bad(:\n"
                          "    pass\n";
  FileManifest m = parsePythonFallback("l.py", src);
  ASSERT_EQ(names(m.symbols), (std::vector<std::string>{"V"}));
  EXPECT_EQ(m.symbols[0].valueHint, value);  // the line reader does not shorten
}

}  // namespace
}  // namespace zv::parsers
