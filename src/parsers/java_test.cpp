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
  ASSERT_EQ(treeErrors("java", src), "");
  FileManifest m = parseJava("src/Cart.java", src);
  EXPECT_EQ(m.Language, "java");
  EXPECT_EQ(m.SourceHash, hashString(src));
  EXPECT_EQ(m.Imports, (Strings{"java.util.*", "java.util.Collections.sort"}));
  ASSERT_EQ(names(m.Symbols), Strings{"Cart"});
  const Symbol& cart = m.Symbols[0];
  EXPECT_EQ(cart.Kind, "class");
  EXPECT_EQ(cart.Line, 5);
  EXPECT_EQ(cart.EndLine, 12);
  EXPECT_EQ(cart.Tags, Strings{"checkout"});
  ASSERT_EQ(names(cart.Methods), (Strings{"Cart", "add"}));
  EXPECT_EQ(kinds(cart.Methods), (Strings{"constructor", "method"}));
  EXPECT_EQ(cart.Methods[0].Params, Strings{"size"});
  EXPECT_EQ(cart.Methods[0].Calls, Strings{"init"});
  const Symbol& add = cart.Methods[1];
  EXPECT_EQ(add.Params, Strings{"item"});
  EXPECT_EQ(add.Calls, (Strings{"add", "info", "println"}));
  EXPECT_EQ(add.Line, 8);
  EXPECT_EQ(add.EndLine, 10);
  EXPECT_EQ(add.Hash.size(), 16u);
  EXPECT_TRUE(add.Tags.empty());
}

TEST(JavaReader, TypeKindsTable) {
  struct Case {
    const char* what;
    std::string src;
    Strings names;
    Strings kinds;
    std::vector<Strings> methods;
  };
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
    EXPECT_EQ(names(m.Symbols), c.names);
    EXPECT_EQ(kinds(m.Symbols), c.kinds);
    for (size_t i = 0; i < m.Symbols.size() && i < c.methods.size(); i++)
      EXPECT_EQ(names(m.Symbols[i].Methods), c.methods[i]) << m.Symbols[i].Symbol;
  }
  // The record's member calls sqrt.
  EXPECT_EQ(parseJava("P.java", cases[1].src).Symbols[0].Methods[0].Calls, Strings{"sqrt"});
}

}  // namespace
}  // namespace zv::parsers
