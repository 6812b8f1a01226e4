// The Go reader: symbols of the tree reading, the Go source parser's shape
// (errors, empty files, doc groups), and the line reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/hash.h"
#include "parsers/enrich.h"
#include "parsers/goast.h"
#include "parsers/golang.h"
#include "parsers/testing/readers.h"

namespace zv::parsers {
namespace {

const Symbol* find(const FileManifest& m, std::string_view name) {
  for (const auto& s : m.Symbols)
    if (s.Symbol == name) return &s;
  return nullptr;
}

std::vector<std::string> names(const FileManifest& m) {
  std::vector<std::string> out;
  for (const auto& s : m.Symbols)
    out.push_back(s.Symbol);
  return out;
}

TEST(GoReader, MethodsCarryTheirReceiverType) {
  const std::string src =
      "package p\n"
      "func (s *Store) Get() {}\n"
      "func (l List[T]) Len() int { return 0 }\n"
      "func (m *Map[K, V]) Put() {}\n"
      "func (p (*Paren)) Q() {}\n"
      "func Plain() {}\n";
  FileManifest m = parseGoFile("/a/x.go", src);
  EXPECT_EQ(m.Language, "go");
  EXPECT_EQ(m.File, "/a/x.go");
  EXPECT_EQ(m.SourceHash, hashString(src));
  ASSERT_EQ(m.Symbols.size(), 5u);
  const Symbol& get = m.Symbols[0];
  EXPECT_EQ(get.Symbol, "Get");
  EXPECT_EQ(get.Kind, "function");
  EXPECT_EQ(get.Parent, "Store");
  EXPECT_EQ(get.Qualified, "Store.Get");
  EXPECT_EQ(get.Depth, 0);
  EXPECT_EQ(get.Line, 2);
  EXPECT_EQ(get.EndLine, 2);
  EXPECT_EQ(get.Hash, hashString("func (s *Store) Get() {}"));
  EXPECT_EQ(m.Symbols[1].Parent, "List");
  EXPECT_EQ(m.Symbols[2].Qualified, "Map.Put");
  EXPECT_EQ(m.Symbols[3].Parent, "Paren");
  EXPECT_EQ(m.Symbols[4].Parent, "");
  EXPECT_EQ(m.Symbols[4].Qualified, "");
  for (const auto& s : m.Symbols) {
    EXPECT_TRUE(s.Doc.empty());
    EXPECT_TRUE(s.Params.empty());
  }
}

TEST(GoReader, ValueSpecsYieldTheirFirstNameUnlessBlank) {
  const std::string src =
      "package p\n"
      "var a, b = 1, 2\n"
      "var _ = x\n"
      "var _, c = f()\n"
      "var d int\n";
  FileManifest m = parseGoFile("x.go", src);
  EXPECT_EQ(names(m), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(m.Symbols[0].Kind, "variable");
  EXPECT_EQ(m.Symbols[0].Hash, hashString("a, b = 1, 2"));
  EXPECT_EQ(m.Symbols[1].Hash, hashString("d int"));
}

TEST(GoReader, GroupedConstantsShareTheGroupsCommentBlock) {
  const std::string src =
      "package p\n"
      "\n"
      "// Limits. $limits\n"
      "const (\n"
      "\tA = 1\n"
      "\tB = 2\n"
      ")\n";
  FileManifest m = parseGoFile("x.go", src);
  ASSERT_EQ(m.Symbols.size(), 2u);
  EXPECT_EQ(m.Symbols[0].Symbol, "A");
  EXPECT_EQ(m.Symbols[0].Kind, "constant");
  EXPECT_EQ(m.Symbols[0].Line, 5);
  EXPECT_EQ(m.Symbols[0].EndLine, 5);
  EXPECT_EQ(m.Symbols[1].Line, 6);
  for (const auto& s : m.Symbols) {
    EXPECT_EQ(s.Tags, (std::vector<std::string>{"limits"}));
    EXPECT_TRUE(s.Doc.empty());  // the comment gives tags, not doc
  }
}

TEST(GoReader, GroupedTypesTakeTheGroupsLines) {
  const std::string src =
      "package p\n"
      "type (\n"
      "\tS struct{ a int }\n"
      "\tI interface{ M() }\n"
      "\tN int\n"
      "\tF = func()\n"
      ")\n"
      "type G[T any] struct{ v T }\n";
  FileManifest m = parseGoFile("x.go", src);
  ASSERT_EQ(m.Symbols.size(), 5u);
  const char* kinds[] = {"struct", "interface", "type", "type", "struct"};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(m.Symbols[i].Kind, kinds[i]) << i;
    EXPECT_EQ(m.Symbols[i].Line, 2);
    EXPECT_EQ(m.Symbols[i].EndLine, 7);
  }
  EXPECT_EQ(m.Symbols[0].Hash, hashString("S struct{ a int }"));
  EXPECT_EQ(m.Symbols[4].Kind, kinds[4]);
  EXPECT_EQ(m.Symbols[4].Line, 8);
  EXPECT_EQ(m.Symbols[4].Hash, hashString("G[T any] struct{ v T }"));
}

TEST(GoReader, CallsInFirstMetOrderWithoutBuiltins) {
  const std::string src =
      "package p\n"
      "func F(x int) {\n"
      "\ty := int(x)\n"
      "\t_ = len(s)\n"
      "\ts = append(s, make([]int, 1)...)\n"
      "\ta.b().c()\n"
      "\tgo func() { inner(); pkg.Do() }()\n"
      "\tg[int](y)\n"
      "\tpkg.H[int](y)\n"
      "\tint(x)\n"
      "\t(f)(x)\n"
      "}\n";
  FileManifest m = parseGoFile("x.go", src);
  ASSERT_EQ(m.Symbols.size(), 1u);
  EXPECT_EQ(m.Symbols[0].Calls, (std::vector<std::string>{"int", "c", "b", "inner", "Do", "g"}));
}

TEST(GoReader, BrokenPackageClauseGivesAnEmptyFileWithAHash) {
  for (std::string src : {"packag p\nfunc F() {}\n", "func F() {}\n", "package\nfunc F() {}\n",
                          "package p func F() {}\n", ""}) {
    SCOPED_TRACE(src);
    goast::ParseResult pr = goast::parseGoSource(src);
    EXPECT_TRUE(pr.hasTree);
    EXPECT_FALSE(pr.error.empty());
    EXPECT_TRUE(pr.file.decls.empty());
    FileManifest m = parseGoFile("x.go", src);
    EXPECT_TRUE(m.Symbols.empty());
    EXPECT_TRUE(m.Imports.empty());
    EXPECT_EQ(m.SourceHash, hashString(src));
  }
}

TEST(GoReader, SyntaxErrorsGiveAPartialListingAndAnError) {
  const std::string src =
      "package p\n"
      "import \"fmt\"\n"
      "func A() { fmt.Println( }\n"
      "func B() {}\n"
      "type T struct{}\n";
  goast::ParseResult pr = goast::parseGoSource(src, "x.go");
  EXPECT_TRUE(pr.hasTree);
  EXPECT_EQ(pr.error.rfind("x.go:", 0), 0u) << pr.error;
  FileManifest m = parseGoFile("x.go", src);
  EXPECT_EQ(m.Imports, (std::vector<std::string>{"fmt"}));
  EXPECT_NE(find(m, "B"), nullptr);
  EXPECT_NE(find(m, "T"), nullptr);
  // A top-level statement is no declaration either.
  EXPECT_FALSE(goast::parseGoSource("package p\nx := 1\n").error.empty());
  EXPECT_TRUE(goast::parseGoSource("package p\nvar x = 1\n").error.empty());
}

TEST(GoReader, DocGroupsFollowGoParserRules) {
  const std::string src =
      "package p\n"               // 1
      "\n"                        // 2
      "// A doc.\n"               // 3
      "// more\n"                 // 4
      "func A() {}\n"             // 5
      "\n"                        // 6
      "// not B's: blank line\n"  // 7
      "\n"                        // 8
      "func B() {}\n"             // 9
      "var x = 1 // trailing\n"   // 10
      "func C() {}\n"             // 11
      "/* block\n"                // 12
      "   doc */\n"               // 13
      "type D int\n";             // 14
  goast::ParseResult pr = goast::parseGoSource(src);
  ASSERT_TRUE(pr.error.empty()) << pr.error;
  ASSERT_EQ(pr.file.decls.size(), 5u);
  const auto& a = pr.file.decls[0];
  ASSERT_TRUE(a.doc.has_value());
  EXPECT_EQ(a.doc->start.line, 3);
  EXPECT_EQ(a.doc->end.line, 4);
  EXPECT_EQ(a.doc->texts, (std::vector<std::string>{"// A doc.", "// more"}));
  EXPECT_FALSE(pr.file.decls[1].doc.has_value());
  EXPECT_FALSE(pr.file.decls[3].doc.has_value());  // a line comment of x
  ASSERT_TRUE(pr.file.decls[4].doc.has_value());
  EXPECT_EQ(pr.file.decls[4].doc->start.line, 12);
  EXPECT_EQ(pr.file.decls[4].doc->end.line, 13);
}

TEST(GoReader, TagsAndRegionButNoDoc) {
  const std::string src =
      "package p\n"
      "// ── Loading ──\n"
      "// Load reads it. $io\n"
      "func Load() {}\n";
  FileManifest m = parseGoFile("x.go", src);
  ASSERT_EQ(m.Symbols.size(), 1u);
  EXPECT_EQ(m.Symbols[0].Tags, (std::vector<std::string>{"io"}));
  EXPECT_EQ(m.Symbols[0].Region, "Loading");
  EXPECT_EQ(m.Symbols[0].Doc, "");
  // Without a doc the indexer's intent line is the kind and the name.
  EXPECT_EQ(enrichSymbol(m.Symbols[0]).Intent, "function Load");
}

TEST(GoLineReader, Patterns) {
  const std::string src =
      "package p\n"                          // 1
      "import \"os\"\n"                      // 2
      "import (\n"                           // 3
      "\t\"fmt\"\n"                          // 4
      "\tx \"net/http\"\n"                   // 5
      ")\n"                                  // 6
      "// $api\n"                            // 7
      "func (s *S) Get(k string) error {\n"  // 8
      "\tvar inner = 1\n"                    // 9
      "\ttype t struct {\n"                  // 10
      "}\n"                                  // 11
      "var (\n"                              // 12
      "const Max = 10 // cap\n"              // 13
      "var Top int\n"                        // 14
      "type I interface {\n";                // 15
  FileManifest m = parseGoFallback("x.go", src);
  EXPECT_EQ(m.Imports, (std::vector<std::string>{"os", "fmt", "net/http"}));
  EXPECT_EQ(names(m), (std::vector<std::string>{"Get", "t", "Max", "Top", "I"}));
  const Symbol* get = find(m, "Get");
  EXPECT_EQ(get->Line, 8);
  EXPECT_EQ(get->Parent, "");  // the receiver is not recorded
  EXPECT_EQ(get->Tags, (std::vector<std::string>{"api"}));
  EXPECT_EQ(find(m, "t")->Kind, "struct");
  EXPECT_EQ(find(m, "Max")->ValueHint, "10 // cap");
  EXPECT_EQ(find(m, "I")->Kind, "interface");
  EXPECT_EQ(find(m, "Top")->Hash, hashString("var Top int"));
  EXPECT_EQ(m.SourceHash, hashString(src));
}

}  // namespace
}  // namespace zv::parsers

namespace zv::parsers {
namespace {

TEST(GoReader, ByteOrderMarkAndCrLfLinesReadAsGoDoes) {
  FileManifest bom = parseGoFile("x.go", "\xef\xbb\xbfpackage p\n\nfunc F() {}\n");
  ASSERT_EQ(bom.Symbols.size(), 1u);
  EXPECT_EQ(bom.Symbols[0].Line, 3);
  EXPECT_EQ(bom.Symbols[0].Hash, hashString("func F() {}"));

  const std::string crlf = "package p\r\n\r\n// doc\r\nfunc F() {\r\n}\r\n";
  goast::ParseResult pr = goast::parseGoSource(crlf);
  EXPECT_TRUE(pr.error.empty()) << pr.error;
  ASSERT_EQ(pr.file.decls.size(), 1u);
  ASSERT_TRUE(pr.file.decls[0].doc.has_value());
  EXPECT_EQ(pr.file.decls[0].doc->start.line, 3);
  FileManifest m = parseGoFile("x.go", crlf);
  ASSERT_EQ(m.Symbols.size(), 1u);
  EXPECT_EQ(m.Symbols[0].Line, 4);
  EXPECT_EQ(m.Symbols[0].EndLine, 5);
  EXPECT_EQ(m.Symbols[0].Hash, hashString("func F() {\r\n}"));
}

}  // namespace
}  // namespace zv::parsers
