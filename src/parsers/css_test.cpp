// The CSS reader in both readings (the syntax tree and the line reader):
// selectors, custom properties and at-rules at the top level, keys shared by
// all kinds, @import as an at-rule or as an import, comment tags, the switch
// to the line reader when no tree can be had, and a bounded corpus run over
// Debian's style sheets.
#include <gtest/gtest.h>

#include <string>

#include "base/hash.h"
#include "parsers/css.h"
#include "parsers/parse.h"
#include "parsers/testing/oracle.h"
#include "parsers/testing/readers.h"
#include "platform/testing/require.h"

namespace zv::parsers {
namespace {

using testing::briefs;
using Strings = std::vector<std::string>;

TEST(CssReader, BothReadings) {
  struct Case {
    // Printed with a failed comparison to tell the rows apart.
    const char* what;
    std::string src;
    // Expected symbols of the tree reading and of the line reader, each written as kind, name and
    // start-end lines, then the line reader's imports. The line reader's entries end in 0, since
    // it sets no end line.
    Strings tree, lines, lineImports;
  } cases[] = {
      {":root on one line",
       ":root { --brand: #333; }\n",
       {"selector :root 1-1"},
       {"selector :root 1-0"},
       {}},
      {":root on three lines",
       ":root {\n  --brand: #333;\n}\n",
       {"selector :root 1-3"},
       {"selector :root 1-0", "variable --brand 2-0"},
       {}},
      {"keyframes take the key of a later rule set",
       "@keyframes fade { from { opacity: 0; } }\nfade { color: red; }\n",
       {"atrule @fade 1-1"},
       {"atrule @keyframes fade 1-0", "selector fade 2-0"},
       {}},
      {"@import",
       "@import url(\"base.css\");\n",
       {"atrule @import url(\"base.css\") 1-1"},
       {},
       {"base.css"}},
      {"@media", "@media print { .a { } }\n", {"atrule @media print 1-1"}, {}, {}},
      {"@media with a rule at the start of a line",
       "@media print {\n.a { }\n}\n",
       {"atrule @media print 1-3"},
       {"selector .a 2-0"},
       {}},
      {"repeated selector lists",
       "h1, h2 { a: b }\nh1, h2 { c: d }\n.x{}\n",
       {"selector h1, h2 1-1", "selector .x 3-3"},
       {"selector h1, h2 1-0", "selector .x 3-0"},
       {}},
      {"other at-rules",
       "@charset \"utf-8\";\n@supports (display: grid) { a { } }\n@font-face { font-family: x; }\n",
       {"atrule @charset \"utf-8\" 1-1", "atrule @supports (display: grid) 2-2",
        "atrule @font-face 3-3"},
       {},
       {}},
      {"a top-level custom property", "--x: 1;\n", {"variable --x 1-1"}, {"variable --x 1-0"}, {}},
  };
  for (const auto& c : cases) {
    FileManifest t = parseCSS("s.css", c.src);
    EXPECT_EQ(briefs(t.symbols), c.tree) << c.what;
    // Holds for the @import row too: there the tree reading gives an at-rule symbol in place of an
    // import.
    EXPECT_TRUE(t.imports.empty()) << c.what;
    FileManifest l = parseCSSFallback("s.css", c.src);
    EXPECT_EQ(briefs(l.symbols), c.lines) << c.what;
    EXPECT_EQ(l.imports, c.lineImports) << c.what;
    EXPECT_EQ(t.sourceHash, hashString(c.src));
    EXPECT_EQ(t.language, "css");
  }
  // The same sheet hashes differently in the two readings: the tree reading hashes the bare key
  // "fade", the line reader the full name "@keyframes fade".
  FileManifest k = parseCSS("s.css", "@keyframes fade { }\n");
  ASSERT_EQ(k.symbols.size(), 1u);
  EXPECT_EQ(k.symbols[0].hash, hashString("fade"));
  FileManifest kl = parseCSSFallback("s.css", "@keyframes fade { }\n");
  ASSERT_EQ(kl.symbols.size(), 1u);
  EXPECT_EQ(kl.symbols[0].hash, hashString("@keyframes fade"));
}

TEST(CssReader, CommentTagsAboveTheItem) {
  const std::string src =
      "/* Buttons. $ui */\n"
      ".btn { }\n"
      "\n"
      ".plain { }\n";
  for (const FileManifest& m : {parseCSS("s.css", src), parseCSSFallback("s.css", src)}) {
    ASSERT_EQ(m.symbols.size(), 2u);
    EXPECT_EQ(m.symbols[0].tags, (Strings{"ui"}));
    EXPECT_TRUE(m.symbols[1].tags.empty());
  }
}

TEST(CssCorpus, DebianStyleSheetsReadWithinTheirLines) {
  const auto files =
      testing::sampleFiles({"/usr/share/javascript", "/usr/share/doc"}, "css", 3, 150);
  // A machine with few or no installed style sheets skips the test, as the sample would be too
  // small to tell anything.
  if (files.size() < 5)
    ZV_SKIP_MISSING("the style sheets under /usr/share") << "too few style sheets under /usr/share";
  for (const auto& f : files) {
    const std::string src = testing::readAll(f);
    FileManifest m = parseFileSource(f, "css", src);
    ASSERT_EQ(m.language, "css") << f;
    // Newlines plus one counts a last line that has no newline, so it is the highest line number a
    // symbol may carry.
    const int64_t lines = static_cast<int64_t>(std::count(src.begin(), src.end(), '\n')) + 1;
    // With allowNoEnd false a missing end line is not excused.
    auto bad = testing::lineViolations(m, lines, /*allowNoEnd=*/false);
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace zv::parsers
