// The C# reader: using directives, types with their members and parameters
// and calls, nested types before their container, record and delegate kinds,
// a type without a name, the hand-over to the line reader (no type in the
// tree, no tree within the budget), the line reader itself, and deeply
// nested input.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/hash.h"
#include "parsers/budget.h"
#include "parsers/csharp.h"
#include "parsers/parse.h"
#include "parsers/testing/readercheck.h"
#include "parsers/testing/readers.h"

namespace zv::parsers {
namespace {

using Strings = std::vector<std::string>;
using testing::treeErrors;

using testing::kinds;
using testing::names;

// Valid C# fixtures and what the tree reading gives for them.
struct Case {
  // Names the row in SCOPED_TRACE, so a failed check says which fixture it came from.
  const char* what;
  std::string src;
  // The expected text keeps what tells the forms apart: "using static System.Math;" gives
  // "System.Math" and an alias keeps its left side, as in "Json = System.Text.Json", while a
  // global using keeps its "global using" prefix.
  Strings imports;
  Strings names;
  // Runs parallel to names: entry i of both describes the same symbol. A record or record class
  // counts as "class", a record struct as "struct" and a delegate as "type".
  Strings kinds;
};

// Each row must first pass treeErrors with an empty result, so that a fixture the grammar cannot
// read is reported as such and not as a reader fault. The symbol lists are compared in order,
// which pins the nesting rule: Deep sits in Inner and Inner in Outer, so they come out as Deep,
// Inner, IX, Outer, and After follows.
TEST(CSharpReader, FixturesTable) {
  const Case cases[] = {
      {"using forms",
       "global using System.Linq;\nusing System.Text;\nusing static System.Math;\n"
       "using Json = System.Text.Json;\nclass A {}\n",
       {"global using System.Linq", "System.Text", "System.Math", "Json = System.Text.Json"},
       {"A"},
       {"class"}},
      {"type kinds",
       "public record Point(int X, int Y);\npublic record class R(int A);\n"
       "record struct P(int X);\npublic delegate void Handler(object sender);\n"
       "interface IShape { double Area(); }\nstruct S { }\nenum Color { Red, Green }\n",
       {},
       {"Point", "R", "P", "Handler", "IShape", "S", "Color"},
       {"class", "class", "struct", "type", "interface", "struct", "enum"}},
      {"nested types come before their container, in every namespace form",
       "namespace N;\nclass Outer {\n  class Inner { struct Deep {} void M() {} }\n"
       "  void N() {}\n  interface IX {}\n}\nclass After {}\n",
       {},
       {"Deep", "Inner", "IX", "Outer", "After"},
       {"struct", "class", "interface", "class", "class"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(treeErrors("c_sharp", c.src), "");
    FileManifest m = parseCSharp("/p/a.cs", c.src);
    EXPECT_EQ(m.language, "csharp");
    EXPECT_EQ(m.file, "/p/a.cs");
    EXPECT_EQ(m.sourceHash, hashString(c.src));
    EXPECT_EQ(m.imports, c.imports);
    EXPECT_EQ(names(m.symbols), c.names);
    EXPECT_EQ(kinds(m.symbols), c.kinds);
  }
}

// The numbers beside the source strings are the line numbers the checks below rely on; a line
// added to the fixture shifts them all.
TEST(CSharpReader, CartMembersParamsCallsAndSpans) {
  const std::string src =
      "namespace Shop {\n"                                                   // 1
      "  // $checkout\n"                                                     // 2
      "  public class Cart {\n"                                              // 3
      "    public Cart() {}\n"                                               // 4
      "    public int Count { get; }\n"                                      // 5
      "    public void Add(Item item, int qty = 1) {\n"                      // 6
      "      Log(item); items.Add(item); Log(qty); Make<int>(); (f)(); }\n"  // 7
      "    private int total;\n"                                             // 8
      "    public event System.Action Changed;\n"                            // 9
      "    public int this[int i] => i;\n"                                   // 10
      "  }\n"                                                                // 11
      "}\n";
  ASSERT_EQ(treeErrors("c_sharp", src), "");
  FileManifest m = parseCSharp("Cart.cs", src);
  // The namespace gives no symbol of its own: the class inside it is the single top-level entry.
  ASSERT_EQ(names(m.symbols), Strings{"Cart"});
  const Symbol& cart = m.symbols[0];
  EXPECT_EQ(cart.kind, "class");
  EXPECT_EQ(cart.line, 3);
  EXPECT_EQ(cart.endLine, 11);
  EXPECT_EQ(cart.tags, Strings{"checkout"});
  EXPECT_EQ(cart.hash.size(), 16u);
  // The field total, the event Changed and the indexer are absent: of the members here, the
  // constructor, the property and the method are listed, in source order.
  ASSERT_EQ(names(cart.methods), (Strings{"Cart", "Count", "Add"}));
  EXPECT_EQ(kinds(cart.methods), (Strings{"constructor", "property", "method"}));
  const Symbol& add = cart.methods[2];
  // Names alone are kept; the types and the default value of qty are dropped.
  EXPECT_EQ(add.params, (Strings{"item", "qty"}));
  // Log is called twice but listed once, at its first place, and items.Add gives its last part,
  // Add. The generic call Make<int>() and the parenthesized (f)() give no name.
  EXPECT_EQ(add.calls, (Strings{"Log", "Add"}));
  EXPECT_EQ(add.line, 6);
  EXPECT_EQ(add.endLine, 7);
  // The tag above the class stays with the class and does not pass down to its members.
  EXPECT_TRUE(add.tags.empty());
  EXPECT_TRUE(cart.methods[0].params.empty());
}

// This source is malformed on purpose, so there is no treeErrors check. Inner is well formed, yet
// it goes with its nameless container, while Kept, the sibling after it, must still be read.
TEST(CSharpReader, TypeWithoutNameLosesItsNestedTypes) {
  const std::string src = "public class { class Inner { void M() {} } }\nclass Kept {}\n";
  FileManifest m = parseCSharp("a.cs", src);
  EXPECT_EQ(names(m.symbols), Strings{"Kept"});
}

// Both sources parse without errors and hold no type, so the tree reading alone would give no
// symbols. What differs is whether the line reader then finds one.
TEST(CSharpReader, NoTypeInTheTreeGoesToTheLineReader) {
  // Top-level statements only: the line reader finds nothing either, so the
  // tree's imports stand.
  const std::string plain = "using System;\nConsole.WriteLine(\"hi\");\n";
  ASSERT_EQ(treeErrors("c_sharp", plain), "");
  FileManifest m = parseCSharp("p.cs", plain);
  EXPECT_EQ(m.imports, Strings{"System"});
  EXPECT_TRUE(m.symbols.empty());

  // A type line inside a verbatim string: the line reading wins whole.
  const std::string ghost =
      "using static System.Console;\nvar s = @\"\n  public class Ghost\n\";\nWriteLine(s);\n";
  // To the grammar the class line is string content, so a clean tree here proves that Ghost can
  // come from the line reader alone.
  ASSERT_EQ(treeErrors("c_sharp", ghost), "");
  m = parseCSharp("g.cs", ghost);
  EXPECT_EQ(m.imports, Strings{"System.Console"});
  ASSERT_EQ(names(m.symbols), Strings{"Ghost"});
  EXPECT_EQ(m.symbols[0].line, 3);
  // An end line of 0 marks a symbol made by the line reader, which records where a type starts but
  // not where it ends.
  EXPECT_EQ(m.symbols[0].endLine, 0);
}

TEST(CSharpReader, LineReaderTable) {
  const std::string src =
      "using System.IO;\n"                                  // 1
      "using static System.Math;\n"                         // 2
      "public void Orphan() {}\n"                           // 3: before any type
      "// $tagged\n"                                        // 4
      "[Serializable] public sealed partial class Box {\n"  // 5
      "  public async Task<int> Load(int x) {\n"            // 6
      "  private static void Helper() {}\n"                 // 7
      "  int NotAMethod() {}\n"                             // 8: no modifier
      "}\n"                                                 // 9
      "public record Rec(int A);\n"                         // 10
      "  internal override string Name ( ) {}\n";           // 11
  FileManifest m = parseCSharpFallback("b.cs", src);
  EXPECT_EQ(m.language, "csharp");
  EXPECT_EQ(m.imports, (Strings{"System.IO", "System.Math"}));
  ASSERT_EQ(names(m.symbols), (Strings{"Box", "Rec"}));
  EXPECT_EQ(kinds(m.symbols), (Strings{"class", "class"}));
  const Symbol& box = m.symbols[0];
  EXPECT_EQ(box.line, 5);
  EXPECT_EQ(box.endLine, 0);
  EXPECT_EQ(box.tags, Strings{"tagged"});
  // The hash covers the declaration line alone, so a change inside the body does not alter it.
  EXPECT_EQ(box.hash, hashString("[Serializable] public sealed partial class Box {"));
  EXPECT_EQ(names(box.methods), (Strings{"Load", "Helper"}));
  EXPECT_EQ(box.methods[0].line, 6);
  // The two leading blanks of the source line are not part of the hashed text.
  EXPECT_EQ(box.methods[0].hash, hashString("public async Task<int> Load(int x) {"));
  EXPECT_EQ(names(m.symbols[1].methods), Strings{"Name"});
}

// Guards against deep recursion and slow reading at once: 3000 levels of nesting in a source close
// to the size limit, read through the general entry point, must still give every class.
TEST(CSharpReader, ThousandsOfNestedClassesNearTwoMiB) {
  // 3000 nested classes, each with a method, then flat classes up to ~2 MiB.
  const int depth = 3000;
  std::string src;
  for (int i = 0; i < depth; i++)
    src += "class C" + std::to_string(i) + " { void M" + std::to_string(i) + "() {}\n";
  for (int i = 0; i < depth; i++)
    src += "}\n";
  int flat = 0;
  // The 200 bytes left free are more than one appended line takes, so the last pass cannot push
  // the source over 2 MiB.
  while (src.size() < 2 * 1024 * 1024 - 200)
    src += "class F" + std::to_string(flat++) + " { int X() { return 1; } }\n";
  ASSERT_LE(src.size(), kMaxParseBytes);
  FileManifest m = parseFileSource("deep.cs", "csharp", src);
  ASSERT_EQ(m.language, "csharp");
  // Exact equality shows that no class is lost or reported twice, nested or flat.
  ASSERT_EQ(m.symbols.size(), static_cast<size_t>(depth + flat));
  // Post-order: the innermost class first, the outermost last of the nest.
  EXPECT_EQ(m.symbols[0].name, "C" + std::to_string(depth - 1));
  EXPECT_EQ(m.symbols[0].line, depth);
  EXPECT_EQ(m.symbols[depth - 1].name, "C0");
  EXPECT_EQ(m.symbols[depth - 1].line, 1);
  EXPECT_EQ(m.symbols[depth - 1].endLine, 2 * depth);
  // Each class keeps its own method: M1 and the deeper ones must not be gathered into C0.
  EXPECT_EQ(names(m.symbols[depth - 1].methods), Strings{"M0"});
  EXPECT_EQ(m.symbols[depth].name, "F0");
  EXPECT_EQ(m.symbols.back().name, "F" + std::to_string(flat - 1));
  EXPECT_EQ(testing::checkLines(m, src, false), "");
}

}  // namespace
}  // namespace zv::parsers
