// The Razor reader: the component, directives, element ids and handlers, code
// blocks read by the C# reader with their lines moved to the Razor file,
// blocks that never close, and C# fixtures wrapped in a code block at random
// offsets giving the C# reader's own symbols with moved lines.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "base/hash.h"
#include "parsers/csharp.h"
#include "parsers/parse.h"
#include "parsers/razor.h"
#include "parsers/testing/readers.h"

namespace zv::parsers {
namespace {

using Strings = std::vector<std::string>;

using testing::kinds;
using testing::names;

TEST(RazorReader, CounterComponent) {
  const std::string src =
      "<h1>Counter</h1>\n"                                                          // 1
      "@page \"/counter\"\n"                                                        // 2
      "@inject NavigationManager Nav   \n"                                          // 3
      " @using Indented.Not\n"                                                      // 4
      "<button id=\"inc\" @onclick=\"IncrementCount\">+</button>\n"                 // 5
      "<p id='inc' @onclick:stopPropagation=\"IncrementCount\" "                    // 6
      "@onkeydown = 'Key'></p>\n"                                                   //
      "@code { private int count; private void IncrementCount() { count++; } }\n";  // 7
  FileManifest m = parseRazor("Pages/Counter.razor", src);
  EXPECT_EQ(m.language, "razor");
  EXPECT_EQ(m.file, "Pages/Counter.razor");
  EXPECT_EQ(m.sourceHash, hashString(src));
  EXPECT_EQ(m.imports, (Strings{"@page \"/counter\"", "@inject NavigationManager Nav"}));
  ASSERT_EQ(names(m.symbols),
            (Strings{"Counter", "#inc", "IncrementCount", "Key", "IncrementCount"}));
  EXPECT_EQ(kinds(m.symbols), (Strings{"component", "element", "handler", "handler", "method"}));
  EXPECT_EQ(m.symbols[0].line, 1);
  EXPECT_EQ(m.symbols[0].hash, hashString(src));
  EXPECT_EQ(m.symbols[1].line, 5);
  EXPECT_EQ(m.symbols[1].hash, hashString("inc"));
  EXPECT_EQ(m.symbols[2].line, 5);
  EXPECT_EQ(m.symbols[2].hash, hashString("razor-on:IncrementCount"));
  EXPECT_EQ(m.symbols[3].line, 6);
  EXPECT_EQ(m.symbols[4].line, 7);
  EXPECT_EQ(m.symbols[4].endLine, 7);
}

TEST(RazorReader, BlockLinesMoveToTheRazorFile) {
  // The "{" stands on line 20; the method on line 5 of the wrapped text.
  std::string src;
  for (int i = 1; i < 20; i++)
    src += "<p>" + std::to_string(i) + "</p>\n";
  src += "@code {\n\n\n  void Later() {\n  }\n}\n";
  FileManifest m = parseRazor("C.razor", src);
  ASSERT_EQ(names(m.symbols), (Strings{"C", "Later"}));
  EXPECT_EQ(m.symbols[1].line, 23);
  EXPECT_EQ(m.symbols[1].endLine, 24);
}

TEST(RazorReader, TwoBlocksAndAClassInsideABlock) {
  const std::string src =
      "@code {\n"                               // 1
      "  void First() {}\n"                     // 2
      "  class Model {\n"                       // 3
      "    public string Name { get; set; }\n"  // 4
      "    void Save() {}\n"                    // 5
      "  }\n"                                   // 6
      "}\n"                                     // 7
      "<div id=\"x\"></div>\n"                  // 8
      "@code { void Second() {} }\n";           // 9
  FileManifest m = parseRazor("Shop/Edit.razor", src);
  ASSERT_EQ(names(m.symbols), (Strings{"Edit", "#x", "Model", "First", "Second"}));
  const Symbol& model = m.symbols[2];
  EXPECT_EQ(model.kind, "class");
  EXPECT_EQ(model.line, 3);
  EXPECT_EQ(model.endLine, 6);
  ASSERT_EQ(names(model.methods), (Strings{"Name", "Save"}));
  EXPECT_EQ(model.methods[1].line, 5);
  EXPECT_EQ(m.symbols[3].line, 2);
  EXPECT_EQ(m.symbols[4].line, 9);
}

TEST(RazorReader, UnclosedBlockKeepsEverythingElse) {
  const std::string src =
      "@using My.Lib\n<input id=\"name\" @onchange=\"Changed\" />\n"
      "@code { void Done() {} }\n@code { void Never() { \n";
  FileManifest m = parseRazor("Form.razor", src);
  EXPECT_EQ(m.imports, Strings{"@using My.Lib"});
  EXPECT_EQ(names(m.symbols), (Strings{"Form", "#name", "Changed", "Done"}));
  // "@code" without any "{" after it ends the search too.
  EXPECT_EQ(names(parseRazor("X.razor", "@code\n<p/>").symbols), Strings{"X"});
}

TEST(RazorReader, ComponentNames) {
  EXPECT_EQ(razorComponentName("Pages/Counter.razor"), "Counter");
  EXPECT_EQ(razorComponentName("a\\b\\Nav.Menu.razor"), "Nav.Menu");
  EXPECT_EQ(razorComponentName("dir.v2/Plain"), "Plain");
  EXPECT_EQ(razorComponentName(".razor"), "");
}

// C# fixtures wrapped as the body of a code block at random offsets: the
// Razor symbols after the component are the C# reader's symbols of the
// wrapped text, flattened, with every line moved by the block's offset.
TEST(RazorReader, WrappedCSharpFixturesAtRandomOffsets) {
  const std::string fixtures[] = {
      "  private int n;\n  public void A(int x) { B(x); }\n  int P { get; set; }\n",
      "  class Inner { void M() {} class Deeper {} }\n  void Outer() { Inner.M(); }\n",
      "  public Counter() {}\n  record R(int X);\n  delegate void D();\n",
      "\n\n  // $tag\n  void Tagged() {}\n",
  };
  std::mt19937 rng(20);
  int checked = 0;
  for (const auto& body : fixtures) {
    for (int round = 0; round < 5; round++) {
      const int pad = static_cast<int>(rng() % 40);
      std::string src;
      for (int i = 0; i < pad; i++)
        src += (i % 3 == 0) ? "<div>text</div>\n" : "\n";
      src += "@code {" + body + "}\n<footer/>\n";
      const FileManifest m = parseRazor("Pages/Counter.razor", src);
      // What the C# reader gives for the same code, wrapped as the reader does.
      const FileManifest cs = parseCSharp("x.cs", "class CounterCodeBlock {\n" + body + "\n}");
      std::vector<Symbol> want;
      for (const Symbol& s : cs.symbols) {
        if (s.name == "CounterCodeBlock") {
          want.insert(want.end(), s.methods.begin(), s.methods.end());
        } else {
          want.push_back(s);
        }
      }
      const int64_t n = pad;  // "\n" up to and including the "{"
      for (Symbol& s : want) {
        s.line += n - 1;
        if (s.endLine) s.endLine += n - 1;
        for (Symbol& meth : s.methods) {
          meth.line += n - 1;
          if (meth.endLine) meth.endLine += n - 1;
        }
      }
      ASSERT_FALSE(want.empty());
      ASSERT_GE(m.symbols.size(), 1u);
      EXPECT_EQ(std::vector<Symbol>(m.symbols.begin() + 1, m.symbols.end()), want)
          << "pad " << pad << " body " << body;
      checked++;
    }
  }
  EXPECT_EQ(checked, 20);
}

TEST(RazorReader, VersionFollowsTheCSharpReader) {
  EXPECT_NE(readerVersion("razor"), readerVersion("csharp"));
  EXPECT_EQ(readerVersion("razor") % 1000, readerVersion("csharp"));
}

}  // namespace
}  // namespace zv::parsers
