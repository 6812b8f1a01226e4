// The HTML reader in both readings (the syntax tree and the line reader):
// ids once per file, click handlers, script and style sheet imports, the
// cases where the two readings differ, self-closing tags, the switch to the
// line reader when no tree can be had, a deep page near the size limit, and
// a bounded corpus run over Debian's HTML documentation.
#include <gtest/gtest.h>

#include <string>

#include "base/hash.h"
#include "parsers/html.h"
#include "parsers/parse.h"
#include "parsers/testing/oracle.h"
#include "parsers/testing/readers.h"
#include "platform/testing/require.h"

namespace zv::parsers {
namespace {

using testing::briefs;

using Strings = std::vector<std::string>;

TEST(HtmlReader, BothReadings) {
  struct Case {
    const char* what;
    std::string src;
    Strings tree, treeImports, lines, lineImports;
  } cases[] = {
      {"an id once per file",
       "<div id=\"main\">\n<p id=\"main\"></p><p id=\"other\"></p></div>",
       {"element #main 1-1", "element #other 2-2"},
       {},
       {"element #main 1-0", "element #other 2-0"},
       {}},
      {"click handlers",
       "<button onclick=\"save(1)\">a</button>\n<a onclick=\"return check()\">b</a>",
       {"handler save 1-1", "handler return check 2-2"},
       {},
       {"handler save 1-0"},
       {}},
      {"attribute names in any case", "<DIV ID=\"x\">a</DIV>", {"element #x 1-1"}, {}, {}, {}},
      {"data-id", "<div data-id=\"x\">a</div>", {}, {}, {"element #x 1-0"}, {}},
      {"style sheets",
       "<a href=\"theme.css\">t</a>\n<link rel=stylesheet href=\"a.css?v=2\">",
       {},
       {"css:theme.css"},
       {},
       {"css:a.css?v=2"}},
      {"self-closing tags",
       "<input id=\"a\" onclick=\"go()\"/>\n<link href=\"x.css\"/>",
       {"element #a 1-1", "handler go 1-1"},
       {"css:x.css"},
       {"element #a 1-0", "handler go 1-0"},
       {"css:x.css"}},
      {"scripts",
       "<script src=\"app.js\"></script><script src=app2.js></script>\n"
       "<script>var x = '<div id=\"in\">';</script>",
       {},
       {"script:app.js"},
       {"element #in 2-0"},
       {"script:app.js"}},
      {"unquoted values", "<div id=main onclick=go()>x</div>", {}, {}, {}, {}},
      {"single quotes, several per line",
       "<p id='a'></p><p id='b' onclick='f()'></p><p onclick='g()'></p>",
       {"element #a 1-1", "element #b 1-1", "handler f 1-1", "handler g 1-1"},
       {},
       {"element #a 1-0", "element #b 1-0", "handler f 1-0", "handler g 1-0"},
       {}},
      {"an attribute over two lines",
       "<div\n id=\"wrapped\n\">x</div>",
       {"element #wrapped\n 2-3"},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    FileManifest t = parseHTML("p.html", c.src);
    EXPECT_EQ(briefs(t.symbols), c.tree) << c.what;
    EXPECT_EQ(t.imports, c.treeImports) << c.what;
    FileManifest l = parseHTMLFallback("p.html", c.src);
    EXPECT_EQ(briefs(l.symbols), c.lines) << c.what;
    EXPECT_EQ(l.imports, c.lineImports) << c.what;
    EXPECT_EQ(t.sourceHash, hashString(c.src));
    EXPECT_EQ(l.sourceHash, hashString(c.src));
    EXPECT_EQ(t.language, "html");
  }
  FileManifest m = parseHTML("p.html", "<b id=\"k\" onclick=\"save(1)\">x</b>");
  ASSERT_EQ(m.symbols.size(), 2u);
  EXPECT_EQ(m.symbols[0].hash, hashString("k"));
  EXPECT_EQ(m.symbols[1].hash, hashString("onclick:save"));
}

TEST(HtmlReader, DeepPageNearTheSizeLimit) {
  // 4000 nested divs, each with an id and a long title, near 2 MiB: ids come
  // in document order. (Pages nested much deeper parse so slowly that the
  // budget sends them to the line reader.)
  constexpr int kDepth = 4000;
  const size_t pad = (kMaxParseBytes - 8192) / kDepth - 40;
  std::string src;
  for (int i = 1; i <= kDepth; i++)
    src += "<div id=\"d" + std::to_string(i) + "\" title=\"" + std::string(pad, 't') + "\">\n";
  for (int i = 0; i < kDepth; i++)
    src += "</div>";
  ASSERT_LE(src.size(), kMaxParseBytes);
  ASSERT_GT(src.size(), kMaxParseBytes - 64 * 1024);
  FileManifest m = parseFileSource("deep.html", "html", src);
  ASSERT_EQ(m.language, "html");
  ASSERT_EQ(m.symbols.size(), static_cast<size_t>(kDepth));
  for (int i = 0; i < kDepth; i++) {
    ASSERT_EQ(m.symbols[i].name, "#d" + std::to_string(i + 1));
    ASSERT_EQ(m.symbols[i].line, i + 1);
    ASSERT_EQ(m.symbols[i].endLine, i + 1);  // the tree reading
  }
}

TEST(HtmlCorpus, DebianDocumentationReadsWithinItsLines) {
  const auto files =
      testing::sampleFiles({"/usr/share/doc", "/usr/share/javascript"}, "html", 9, 150);
  if (files.size() < 5)
    ZV_SKIP_MISSING("the HTML files under /usr/share") << "too few HTML files under /usr/share";
  for (const auto& f : files) {
    const std::string src = testing::readAll(f);
    FileManifest m = parseFileSource(f, "html", src);
    ASSERT_EQ(m.language, "html") << f;
    const int64_t lines = static_cast<int64_t>(std::count(src.begin(), src.end(), '\n')) + 1;
    auto bad = testing::lineViolations(m, lines, /*allowNoEnd=*/false);
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace zv::parsers
