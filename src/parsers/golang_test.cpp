// The Go reader: symbols of the tree reading, the Go source parser's shape
// (errors, empty files, doc groups), and the line reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/hash.h"
#include "parsers/enrich.h"
#include "parsers/goast.h"
#include "parsers/golang.h"
#include "parsers/langs.h"
#include "parsers/testing/readers.h"

namespace zv::parsers {
namespace {

// Gives the first symbol of that name, or null when there is none. The pointer goes into
// m.symbols, so the manifest must outlive it.
const Symbol* find(const FileManifest& m, std::string_view name) {
  for (const auto& s : m.symbols)
    if (s.name == name) return &s;
  return nullptr;
}

std::vector<std::string> manifestNames(const FileManifest& m) {
  std::vector<std::string> out;
  for (const auto& s : m.symbols)
    out.push_back(s.name);
  return out;
}

// Covers a pointer receiver, a generic one, a pointer to a generic one, a parenthesised pointer
// and no receiver at all. In each case with a receiver, the parent must be the bare type name.
TEST(GoReader, MethodsCarryTheirReceiverType) {
  const std::string src =
      "package p\n"
      "func (s *Store) Get() {}\n"
      "func (l List[T]) Len() int { return 0 }\n"
      "func (m *Map[K, V]) Put() {}\n"
      "func (p (*Paren)) Q() {}\n"
      "func Plain() {}\n";
  FileManifest m = parseGoFile("/a/x.go", src);
  EXPECT_EQ(m.language, "go");
  EXPECT_EQ(m.file, "/a/x.go");
  EXPECT_EQ(m.sourceHash, hashString(src));
  ASSERT_EQ(m.symbols.size(), 5u);
  const Symbol& get = m.symbols[0];
  EXPECT_EQ(get.name, "Get");
  EXPECT_EQ(get.kind, "function");
  EXPECT_EQ(get.parent, "Store");
  EXPECT_EQ(get.qualified, "Store.Get");
  EXPECT_EQ(get.depth, 0);
  EXPECT_EQ(get.line, 2);
  EXPECT_EQ(get.endLine, 2);
  // The hashed text stops at the closing brace; the newline after it is not part of the
  // declaration.
  EXPECT_EQ(get.hash, hashString("func (s *Store) Get() {}"));
  EXPECT_EQ(m.symbols[1].parent, "List");
  EXPECT_EQ(m.symbols[2].qualified, "Map.Put");
  EXPECT_EQ(m.symbols[3].parent, "Paren");
  // A plain function leaves both fields empty, which is how a reader of the manifest tells it from
  // a method.
  EXPECT_EQ(m.symbols[4].parent, "");
  EXPECT_EQ(m.symbols[4].qualified, "");
  for (const auto& s : m.symbols) {
    EXPECT_TRUE(s.doc.empty());
    EXPECT_TRUE(s.params.empty());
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
  // b is left out because a spec is listed under its first name alone. c is left out because the
  // first name of its spec is blank, and that drops the whole spec.
  EXPECT_EQ(manifestNames(m), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(m.symbols[0].kind, "variable");
  // The hash starts at the first name and ends after the last value, so the var keyword is not in
  // it.
  EXPECT_EQ(m.symbols[0].hash, hashString("a, b = 1, 2"));
  EXPECT_EQ(m.symbols[1].hash, hashString("d int"));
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
  ASSERT_EQ(m.symbols.size(), 2u);
  EXPECT_EQ(m.symbols[0].name, "A");
  EXPECT_EQ(m.symbols[0].kind, "constant");
  EXPECT_EQ(m.symbols[0].line, 5);
  EXPECT_EQ(m.symbols[0].endLine, 5);
  EXPECT_EQ(m.symbols[1].line, 6);
  for (const auto& s : m.symbols) {
    EXPECT_EQ(s.tags, (std::vector<std::string>{"limits"}));
    EXPECT_TRUE(s.doc.empty());  // the comment gives tags, not doc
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
  ASSERT_EQ(m.symbols.size(), 5u);
  const char* kinds[] = {"struct", "interface", "type", "type", "struct"};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(m.symbols[i].kind, kinds[i]) << i;
    EXPECT_EQ(m.symbols[i].line, 2);
    EXPECT_EQ(m.symbols[i].endLine, 7);
  }
  // Although the lines are shared, each hash covers one spec without the leading tab, so grouped
  // types can still be told apart.
  EXPECT_EQ(m.symbols[0].hash, hashString("S struct{ a int }"));
  EXPECT_EQ(m.symbols[4].kind, kinds[4]);
  EXPECT_EQ(m.symbols[4].line, 8);
  EXPECT_EQ(m.symbols[4].hash, hashString("G[T any] struct{ v T }"));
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
  ASSERT_EQ(m.symbols.size(), 1u);
  // In pre-order the outer call comes first, so a.b().c() gives c before b. The called function
  // literal, pkg.H[int](y) and (f)(x) give no name, len, append and make are filtered out, and the
  // second int(x) is a repeat.
  EXPECT_EQ(m.symbols[0].calls, (std::vector<std::string>{"int", "c", "b", "inner", "Do", "g"}));
}

// A long list of callees: every name once, where it is first met, whether it
// comes again among the first few dozen names or after them.
TEST(GoReader, ManyCallsKeepFirstMetOrderWithoutRepeats) {
  std::string body;
  std::vector<std::string> want;
  // Each round calls four names, so f31 is callee 124 and fills the 32nd kept place. The next
  // callee, f10, is then the first to go through the set, which is seeded with the 125 names
  // before it. From round 96 on, i / 3 also repeats f32 and f33, names that were themselves kept
  // through the set.
  for (int i = 0; i < 100; ++i) {
    const std::string name = "f" + std::to_string(i);
    body += "\t" + name + "()\n";
    want.push_back(name);
    // Repeats of an early name, of the one just added, and builtins.
    body += "\tf" + std::to_string(i / 3) + "()\n\t" + name + "()\n\t_ = len(s)\n";
  }
  FileManifest m = parseGoFile("x.go", "package p\nfunc F() {\n" + body + "}\n");
  ASSERT_EQ(m.symbols.size(), 1u);
  EXPECT_EQ(m.symbols[0].calls, want);
}

// The callee walk as it reads type and field names, the reference for the
// reader's walk by symbol and field ids.
struct NamedCalleeWalk {
  // A view only: the source must stay alive while the walk is in use, since node texts are cut
  // from it.
  std::string_view src;

  static bool isPlainName(std::string_view t) {
    return t == "identifier" || t == "type_identifier" || t == "field_identifier" ||
           t == "package_identifier";
  }
  std::string text(TSNode n) const { return std::string(nodeText(src, n)); }

  std::string calleeName(TSNode call) const {
    // The two call forms keep their callee under different fields, "type" for a conversion and
    // "function" for a call.
    TSNode fn = nodeType(call) == "type_conversion_expression" ? childByField(call, "type")
                                                               : childByField(call, "function");
    std::string_view t = nodeType(fn);
    // g[int](y) and m[k](y) are written alike, so an indexed plain name gives that name whether
    // the brackets hold a type or a key. An operand such as pkg.H is not plain and gives an empty
    // name.
    if (t == "index_expression") {
      TSNode op = childByField(fn, "operand");
      return isPlainName(nodeType(op)) ? text(op) : std::string();
    }
    if (t == "type_instantiation_expression" || t == "generic_type") {
      TSNode op = childByField(fn, "type");
      return isPlainName(nodeType(op)) ? text(op) : std::string();
    }
    // This has to come before the type argument check below: a plain callee with type arguments
    // keeps its name, while a selector with type arguments, as in pkg.H[int](y), gives none.
    if (isPlainName(t)) return text(fn);
    if (!ts_node_is_null(childByField(call, "type_arguments"))) return {};
    if (t == "selector_expression") return text(childByField(fn, "field"));
    if (t == "qualified_type") return text(childByField(fn, "name"));
    // What is left, such as a parenthesised callee or a function literal, has no name. The empty
    // string still takes a place in the list, so the positions line up with those of the reader.
    return {};
  }

  // The callees of every top-level function and method, in order.
  std::vector<std::vector<std::string>> perFunction() const {
    std::vector<std::vector<std::string>> out;
    ParseOutcome po = parseWithTimeout(grammarFor("go"), src);
    if (!po.tree) return out;
    eachChild(po.root(), [&](TSNode d) {
      std::string_view dt = nodeType(d);
      // Function literals get no list of their own; their calls are counted under the declaration
      // that holds them.
      if (dt != "function_declaration" && dt != "method_declaration") return;
      std::vector<std::string> calls;
      walkPreorder(d, [&](TSNode n) {
        std::string_view t = nodeType(n);
        if (t == "call_expression" || t == "type_conversion_expression")
          calls.push_back(calleeName(n));
        // Returning true keeps the walk going into the children, so calls in arguments and in
        // callees are met after the call around them.
        return true;
      });
      out.push_back(std::move(calls));
    });
    return out;
  }
};

// Takes the raw callee lists, before goASTExtractCalls drops builtins, empty names and repeats, so
// a difference in any of these shows up in the comparison.
std::vector<std::vector<std::string>> readerCallees(std::string_view src) {
  std::vector<std::vector<std::string>> out;
  goast::ParseResult pr = goast::parseGoSource(src);
  for (const auto& d : pr.file.decls)
    if (d.kind == goast::Decl::Kind::Func) out.push_back(d.callees);
  return out;
}

// Go files of the installed standard library (every `stride`-th in path
// order), or none when it is not installed.
std::vector<std::string> stdlibGoFiles(size_t stride) {
  namespace fs = std::filesystem;
  std::vector<std::string> all;
  for (const char* root : {"/usr/share/go-1.19/src", "/usr/lib/go/src"}) {
    // With an error code the file system calls report failure instead of throwing. An error in the
    // middle of the walk ends it, and the files found so far are kept.
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && it->path().extension() == ".go")
        all.push_back(it->path().string());
    }
    // Only the first root that exists is used, so two installed copies are not mixed.
    break;
  }
  // Directory iteration has no fixed order; sorting makes the sample the same on every run over
  // the same tree.
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  // The stride must be at least 1, as with 0 the index would never move on.
  for (size_t i = 0; i < all.size(); i += stride)
    out.push_back(all[i]);
  return out;
}

TEST(GoReader, CalleeWalkByIdsEqualsTheWalkByNames) {
  std::vector<std::string> sources = {
      "package p\n"
      "func F(x int) {\n"
      "\ty := int(x)\n"
      "\t_ = len(s)\n"
      "\ts = append(s, make([]int, 1)...)\n"
      "\ta.b().c()\n"
      "\tgo func() { inner(); pkg.Do() }()\n"
      "\tg[int](y)\n"
      "\tpkg.H[int](y)\n"
      "\tm[k](y)\n"
      "\tG[int, string](y)\n"
      "\t[]byte(s)\n"
      "\t(*T)(p)\n"
      "\tfunc() {}()\n"
      "\tint(x)\n"
      "\t(f)(x)\n"
      "}\n"
      "func (r *R[T]) M() T { return r.get(T(0)) }\n"
      "func Broken( { x(\n"
      "func G() { defer h.i[j](k); return pkg.T[int]{}.m() }\n",
      // Statements without a "(" beside calls, a "(" only in a string or a
      // comment, and calls whose parentheses the parser had to make up.
      "package p\n"
      "func P() {\n"
      "\tx := a.b\n"
      "\ty := \"(\" // (\n"
      "\tz := T{A: f(1), B: []int{2}[0]}\n"
      "\tif x == y { g(z) } else { w = v }\n"
      "\tq := s[len(w):]\n"
      "\tfor range c { <-d }\n"
      "}\n"
      "func NoCalls() { x := y; var c = d; return }\n"
      "func Missing() { f(a, b; g h(1 }\n"
      "func Then() { k := m; n(k)\n",
  };
  size_t stdlibFiles = 0;
  // With a stride of 20 the files at places 0, 20, 40 and so on are taken. Without an installed
  // library the loop adds nothing and the sources above stand alone.
  for (const auto& path : stdlibGoFiles(20)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    sources.push_back(ss.str());
    ++stdlibFiles;
  }
  size_t calls = 0;
  for (const auto& src : sources) {
    auto want = NamedCalleeWalk{src}.perFunction();
    auto got = readerCallees(src);
    // An assertion rather than an expectation, so the test stops at the first source that differs
    // and prints its first 200 bytes.
    ASSERT_EQ(got, want) << src.substr(0, 200);
    for (const auto& c : got)
      calls += c.size();
  }
  // Two empty results would compare equal, so this makes sure that calls were really found. The
  // written sources have to pass the bound alone, since the library may be absent.
  EXPECT_GT(calls, 20u);
  std::printf("compared %zu sources (%zu from the standard library), %zu calls\n", sources.size(),
              stdlibFiles, calls);
}

TEST(TypeSet, AnswersAsTheTypeNameDoes) {
  struct Case {
    const char* grammar;
    std::string src;
    std::vector<std::string_view> names;
  };
  const std::vector<Case> cases = {
      {"go",
       "package p\nfunc F() { a.b(c[d](e)); x := T{1}; ) }\n",
       {"call_expression", "identifier", "ERROR", "{", "no_such_type"}},
      {"go",
       "package p\ntype T[K comparable] struct{ f K }\n",
       {"type_identifier", "field_identifier", "type_spec"}},
      // Aliased symbols (a JavaScript property name read as an identifier).
      {"javascript",
       "class A { m() { this.x = y?.z; } }\nlet {a: b} = c;\n",
       {"property_identifier", "identifier", "shorthand_property_identifier_pattern", "ERROR"}},
      {"python", "def f(:\n  return g(x)\n", {"call", "ERROR", "identifier", "MISSING"}},
      {"go", "package p\nfunc F() { ) }\n", {"ERROR", "block"}},
  };
  for (const auto& c : cases) {
    const TSLanguage* lang = grammarFor(c.grammar);
    ASSERT_NE(lang, nullptr) << c.grammar;
    ParseOutcome po = parseWithTimeout(lang, c.src);
    ASSERT_TRUE(po.tree) << c.grammar;
    for (const auto& name : c.names) {
      // Each name is tried alone and then beside a second name, so both a set of one and a set of
      // several are held against the plain comparison of type names.
      TypeSet one(lang, {name});
      TypeSet with(lang, {"comment", name});
      size_t hits = 0, nodes = 0;
      walkPreorder(po.root(), [&](TSNode n) {
        const std::string_view t = nodeType(n);
        // Checked at every node of the walk, so a wrong hit fails as surely as a missed one. A
        // name the grammar does not have, such as no_such_type, must match nowhere.
        EXPECT_EQ(one.has(n), t == name) << c.grammar << " " << name << " at " << t;
        EXPECT_EQ(with.has(n), t == name || t == "comment") << c.grammar << " " << name;
        hits += t == name;
        ++nodes;
        return true;
      });
      EXPECT_GT(nodes, 5u);
      // Only the first name of a case has to occur in its source; the others may have no hits, and
      // for them the test shows that the set agrees on that.
      if (name == c.names.front()) EXPECT_GT(hits, 0u) << c.grammar << " " << name;
    }
    EXPECT_FALSE(TypeSet(lang, {""}).has(TSNode{}));
  }
  // The field ids find what the names find.
  const TSLanguage* go = grammarFor("go");
  // Zero is the value tree-sitter keeps for "no field", so an unknown field name must map to it.
  EXPECT_EQ(fieldIdOf(go, "no_such_field"), 0);
  ParseOutcome po = parseWithTimeout(go, "package p\nfunc F() { a.b(c) }\n");
  walkPreorder(po.root(), [&](TSNode n) {
    for (const char* f : {"function", "field", "operand", "name", "type", "body"}) {
      TSNode byName = childByField(n, f);
      TSNode byId = ts_node_child_by_field_id(n, fieldIdOf(go, f));
      // Most nodes lack most of these fields. Both lookups must then give the null node, and two
      // null nodes compare equal.
      EXPECT_TRUE(ts_node_eq(byName, byId)) << f;
    }
    return true;
  });
}

TEST(GoReader, BrokenPackageClauseGivesAnEmptyFileWithAHash) {
  // The clause is in turn misspelt, absent, without a name, run together with the next
  // declaration, and absent from an empty source.
  for (std::string src : {"packag p\nfunc F() {}\n", "func F() {}\n", "package\nfunc F() {}\n",
                          "package p func F() {}\n", ""}) {
    SCOPED_TRACE(src);
    goast::ParseResult pr = goast::parseGoSource(src);
    // A tree exists even here, so parseGoFile must not turn to the line reader. That reader would
    // list F for the first three sources, so the empty symbol list below also shows which path was
    // taken.
    EXPECT_TRUE(pr.hasTree);
    EXPECT_FALSE(pr.error.empty());
    EXPECT_TRUE(pr.file.decls.empty());
    FileManifest m = parseGoFile("x.go", src);
    EXPECT_TRUE(m.symbols.empty());
    EXPECT_TRUE(m.imports.empty());
    EXPECT_EQ(m.sourceHash, hashString(src));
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
  // Searching backwards from position 0 can match only at the start, so this is a prefix test on
  // the file name given to the parser.
  EXPECT_EQ(pr.error.rfind("x.go:", 0), 0u) << pr.error;
  FileManifest m = parseGoFile("x.go", src);
  EXPECT_EQ(m.imports, (std::vector<std::string>{"fmt"}));
  // The broken call is inside A, and the declarations after it must survive. Nothing is claimed
  // about A itself.
  EXPECT_NE(find(m, "B"), nullptr);
  EXPECT_NE(find(m, "T"), nullptr);
  // A top-level statement is no declaration either.
  EXPECT_FALSE(goast::parseGoSource("package p\nx := 1\n").error.empty());
  // The counterpart: the same assignment written as a declaration leaves the error empty.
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
  // The block comment is one comment over two lines, so start and end differ although the group
  // holds a single text.
  EXPECT_EQ(pr.file.decls[4].doc->end.line, 13);
}

TEST(GoReader, TagsAndRegionButNoDoc) {
  const std::string src =
      "package p\n"
      "// ── Loading ──\n"
      "// Load reads it. $io\n"
      "func Load() {}\n";
  FileManifest m = parseGoFile("x.go", src);
  ASSERT_EQ(m.symbols.size(), 1u);
  EXPECT_EQ(m.symbols[0].tags, (std::vector<std::string>{"io"}));
  // The region is the heading text without the rules drawn around it, and the heading and the tag
  // come from the same comment block.
  EXPECT_EQ(m.symbols[0].region, "Loading");
  EXPECT_EQ(m.symbols[0].doc, "");
  // Without a doc the indexer's intent line is the kind and the name.
  EXPECT_EQ(enrichSymbol(m.symbols[0]).intent, "function Load");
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
  EXPECT_EQ(m.imports, (std::vector<std::string>{"os", "fmt", "net/http"}));
  // The indented "var inner" is skipped while the indented "type t struct" is listed, since only
  // var and const lines must start at column 0. "var (" gives nothing, because a name has to
  // follow the keyword.
  EXPECT_EQ(manifestNames(m), (std::vector<std::string>{"Get", "t", "Max", "Top", "I"}));
  const Symbol* get = find(m, "Get");
  EXPECT_EQ(get->line, 8);
  EXPECT_EQ(get->parent, "");  // the receiver is not recorded
  EXPECT_EQ(get->tags, (std::vector<std::string>{"api"}));
  EXPECT_EQ(find(m, "t")->kind, "struct");
  // The hint is the rest of the line after the equals sign, trailing comment included.
  EXPECT_EQ(find(m, "Max")->valueHint, "10 // cap");
  EXPECT_EQ(find(m, "I")->kind, "interface");
  // The line reader hashes the whole trimmed line with its keyword, where the tree reader would
  // hash "Top int".
  EXPECT_EQ(find(m, "Top")->hash, hashString("var Top int"));
  EXPECT_EQ(m.sourceHash, hashString(src));
}

}  // namespace
}  // namespace zv::parsers

namespace zv::parsers {
namespace {

TEST(GoReader, ByteOrderMarkAndCrLfLinesReadAsGoDoes) {
  FileManifest bom = parseGoFile("x.go", "\xef\xbb\xbfpackage p\n\nfunc F() {}\n");
  ASSERT_EQ(bom.symbols.size(), 1u);
  EXPECT_EQ(bom.symbols[0].line, 3);
  // The hash is right only if offsets count the three bytes of the mark: func starts at byte 14 of
  // the content, not 11. Offsets counted after the mark would shift the slice by three bytes.
  EXPECT_EQ(bom.symbols[0].hash, hashString("func F() {}"));

  const std::string crlf = "package p\r\n\r\n// doc\r\nfunc F() {\r\n}\r\n";
  goast::ParseResult pr = goast::parseGoSource(crlf);
  EXPECT_TRUE(pr.error.empty()) << pr.error;
  ASSERT_EQ(pr.file.decls.size(), 1u);
  ASSERT_TRUE(pr.file.decls[0].doc.has_value());
  EXPECT_EQ(pr.file.decls[0].doc->start.line, 3);
  FileManifest m = parseGoFile("x.go", crlf);
  ASSERT_EQ(m.symbols.size(), 1u);
  EXPECT_EQ(m.symbols[0].line, 4);
  EXPECT_EQ(m.symbols[0].endLine, 5);
  // Line ends inside the body are hashed as written, so the same function with plain newlines has
  // another hash. The carriage return after the closing brace lies outside the declaration.
  EXPECT_EQ(m.symbols[0].hash, hashString("func F() {\r\n}"));
}

}  // namespace
}  // namespace zv::parsers
