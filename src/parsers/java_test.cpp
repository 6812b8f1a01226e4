// The Java reader: imports, the Cart example (constructor, varargs, calls),
// nested types before their container, records, annotation types, enums
// whose members are passed over, comment tags, and a file without a tree.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/hash.h"
#include "parsers/java.h"
#include "parsers/parse.h"
#include "parsers/testing/readercheck.h"
#include "parsers/testing/readers.h"

namespace zv::parsers {
namespace {

using Strings = std::vector<std::string>;
using testing::treeErrors;

using testing::kinds;
using testing::names;

// The numbers beside the source lines are what the line checks rely on: the class opens on 5 and
// closes on 12. The comment on 4 stands directly above the class, so its $checkout becomes the
// class's tag.
TEST(JavaReader, CartImportsAndMembers) {
  const std::string src =
      "package shop;\n"                              // 1
      "import java.util.*;\n"                        // 2
      "import static java.util.Collections.sort;\n"  // 3
      "// $checkout\n"                               // 4
      "public class Cart {\n"                        // 5
      "  private int n;\n"                           // 6
      "  public Cart(int size) { init(size); }\n"    // 7
      "  void add(Item item, int... more) {\n"       // 8
      "    items.add(item); log.info(\"x\"); new Item(); System.out.println(1); items.add(2);\n"
      "  }\n"             // 10
      "  { init(0); }\n"  // 11
      "}\n";              // 12
  // Checked first, and with ASSERT, so that a malformed sample stops the test here and later
  // failures point at the reader.
  ASSERT_EQ(treeErrors("java", src), "");
  FileManifest m = parseJava("src/Cart.java", src);
  EXPECT_EQ(m.language, "java");
  EXPECT_EQ(m.sourceHash, hashString(src));
  EXPECT_EQ(m.imports, (Strings{"java.util.*", "java.util.Collections.sort"}));
  // ASSERT rather than EXPECT, because symbols[0] is read next; the same holds for the methods
  // below.
  ASSERT_EQ(names(m.symbols), Strings{"Cart"});
  const Symbol& cart = m.symbols[0];
  EXPECT_EQ(cart.kind, "class");
  EXPECT_EQ(cart.line, 5);
  EXPECT_EQ(cart.endLine, 12);
  EXPECT_EQ(cart.tags, Strings{"checkout"});
  // The field n and the initializer block are direct children of the body too, but give no entry.
  ASSERT_EQ(names(cart.methods), (Strings{"Cart", "add"}));
  EXPECT_EQ(kinds(cart.methods), (Strings{"constructor", "method"}));
  EXPECT_EQ(cart.methods[0].params, Strings{"size"});
  EXPECT_EQ(cart.methods[0].calls, Strings{"init"});
  const Symbol& add = cart.methods[1];
  EXPECT_EQ(add.params, Strings{"item"});
  // items.add occurs twice and is listed once. new Item() is an object creation and not a method
  // invocation, so Item is absent, and System.out.println gives its last name alone.
  EXPECT_EQ(add.calls, (Strings{"add", "info", "println"}));
  EXPECT_EQ(add.line, 8);
  EXPECT_EQ(add.endLine, 10);
  EXPECT_EQ(add.hash.size(), 16u);
  EXPECT_TRUE(add.tags.empty());
}

TEST(JavaReader, TypeKindsTable) {
  // names, kinds and methods run in parallel: entry i of each describes the i-th expected symbol.
  struct Case {
    const char* what;
    std::string src;
    Strings names;
    Strings kinds;
    std::vector<Strings> methods;
  };
  // In the first row Deep comes before Inner, which contains it, then Mode, and Outer follows once
  // its nested types are done; Next stands alone at the end.
  const Case cases[] = {
      {"nested types before their container",
       "class Outer {\n  static class Inner { void m() {} interface Deep {} }\n  void n() {}\n"
       "  enum Mode { A }\n}\nclass Next {}\n",
       {"Deep", "Inner", "Mode", "Outer", "Next"},
       {"interface", "class", "enum", "class", "class"},
       {{}, {"m"}, {}, {"n"}, {}}},
      {"record with a member",
       "public record Point(int x, int y) { double norm() { return Math.sqrt(x*x+y*y); } }\n",
       {"Point"},
       {"class"},
       {{"norm"}}},
      {"annotation type", "@interface Audit { String value(); }\n", {"Audit"}, {"type"}, {{}}},
      {"enum members are passed over",
       "enum E { A, B; E() {} void m() {} class Nested {} }\n",
       {"E"},
       {"enum"},
       {{}}},
      {"interface methods",
       "interface Shape { double area(); default int k() { return 1; } }\n",
       {"Shape"},
       {"interface"},
       {{"area", "k"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(treeErrors("java", c.src), "");
    FileManifest m = parseJava("A.java", c.src);
    EXPECT_EQ(names(m.symbols), c.names);
    EXPECT_EQ(kinds(m.symbols), c.kinds);
    // Bounded by both sizes, so a missing symbol shows up as a failed names check above and not as
    // a read past the end.
    for (size_t i = 0; i < m.symbols.size() && i < c.methods.size(); i++)
      EXPECT_EQ(names(m.symbols[i].methods), c.methods[i]) << m.symbols[i].name;
  }
  // The record's member calls sqrt.
  EXPECT_EQ(parseJava("P.java", cases[1].src).symbols[0].methods[0].calls, Strings{"sqrt"});
}

}  // namespace
}  // namespace zv::parsers
