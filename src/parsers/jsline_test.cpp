// The JavaScript line reader (cleaning, patterns, scopes, end lines, calls)
// and the recovery merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/hash.h"
#include "parsers/budget.h"
#include "parsers/javascript.h"
#include "parsers/jsline.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

using NameSet = std::set<std::string, std::less<>>;

FileManifest lines(const std::string& src) {
  return parseJavaScriptFallback("/p/a.ts", src, "typescript");
}

// Looks a symbol up by the key the reader removes duplicates on: Cart.add for a method, the bare
// name at top level. The pointer goes into m.symbols, so m has to outlive it.
const Symbol* findSymbol(const FileManifest& m, std::string_view key) {
  for (const auto& s : m.symbols)
    if ((s.qualified.empty() ? s.name : s.qualified) == key) return &s;
  return nullptr;
}

std::vector<std::string> keys(const std::vector<Symbol>& syms) {
  std::vector<std::string> out;
  for (const auto& s : syms)
    out.push_back(s.qualified.empty() ? s.name : s.qualified);
  return out;
}

TEST(JsLineReader, SanitizeTable) {
  struct Case {
    std::vector<std::string> in;   // consecutive lines
    std::vector<std::string> out;  // cleaned, untrimmed
  };
  // In the two-part template row, the first line leaves the template open, so the second drops def
  // and the backquote and yields + 1. The string left open in x = 'open ends with its line, so y =
  // 1 comes through whole. Outer blanks remain because trimming is the reader's job.
  const Case cases[] = {
      {{"a = \"x//y\"; // c"}, {"a = ; "}},
      {{"s = 'it\\'s' + b"}, {"s =  + b"}},
      {{"q = \"a\\\\\" + x"}, {"q =  + x"}},
      {{"x = `a ${b} c` + d"}, {"x =  + d"}},
      {{"s = `abc", "def` + 1", "after"}, {"s = ", " + 1", "after"}},
      {{"a /* b */ c"}, {"a  c"}},
      {{"a /* b", "still */ d", "e"}, {"a ", " d", "e"}},
      {{"x = 'open", "y = 1"}, {"x = ", "y = 1"}},
      {{"r = /'/; y"}, {"r = /"}},
      {{"t = `\\`` + z"}, {"t =  + z"}},
      {{"/* a */ /* b", "*/ c // d"}, {" ", " c "}},
  };
  for (const auto& c : cases) {
    // One state per case, shared by its lines: a fresh one per line would lose the open comment or
    // template that the multi-line rows are about.
    JsLineState st;
    std::vector<std::string> got;
    for (const auto& l : c.in)
      got.push_back(jsSanitizeLine(l, st));
    EXPECT_EQ(got, c.out) << c.in[0];
  }
}

TEST(JsLineReader, PrevWordTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"x = new ", "new"}, {"a.", ""},        {"call\t ", "call"}, {"", ""},
      {"$el ", "$el"},     {"f(a, b1", "b1"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(jsPrevWord(in), want) << in;
}

TEST(JsLineReader, CallsOnALine) {
  struct Case {
    const char* line;
    NameSet local;
    std::vector<std::string> calls;
  };
  // b appears twice for a.b(1); a.b (2) since duplicates are removed later, per symbol. mix counts
  // as a call because extends is not among the words that rule a name out, while Foo after new
  // does not count.
  const Case cases[] = {
      {"new Foo(x)", {}, {}},
      {"function bar(a) { baz(a) }", {"bar"}, {"baz"}},
      {"if (a) b(c)", {}, {"b"}},
      {"a.b(1); a.b (2)", {}, {"b", "b"}},
      {"class K extends mix(A) {", {"K"}, {"mix"}},
      {"console.log(x); typeof(y)", {}, {"log"}},
      {"save(x) {", {"save"}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jsCallsOnLine(c.line, c.local), c.calls) << c.line;
}

TEST(JsLineReader, BlockSymbolsAndEndLines) {
  const std::string src =
      "import { x } from './x';\n"                              // 1
      "\n"                                                      // 2
      "export async function load(id) {\n"                      // 3
      "  const row = await get(id);\n"                          // 4
      "  if (row) {\n"                                          // 5
      "    use(row);\n"                                         // 6
      "  }\n"                                                   // 7
      "  return row;\n"                                         // 8
      "}\n"                                                     // 9
      "function one() { return 1; }\n"                          // 10
      "function over(a: string): void;\n"                       // 11
      "function nextLine()\n"                                   // 12
      "{\n"                                                     // 13
      "}\n"                                                     // 14
      "export const h = async (req: Request): Response => {\n"  // 15
      "};\n"                                                    // 16
      "const g = function* () {};\n"                            // 17
      "let typed: number = 3;\n";                               // 18
  FileManifest m = lines(src);
  EXPECT_EQ(m.file, "/p/a.ts");
  EXPECT_EQ(m.language, "typescript");
  EXPECT_EQ(m.sourceHash, hashString(src));
  EXPECT_EQ(m.imports, std::vector<std::string>{"import { x } from './x';"});
  EXPECT_EQ(keys(m.symbols),
            (std::vector<std::string>{"load", "one", "over", "nextLine", "h", "g", "typed"}));
  struct Want {
    const char* key;
    const char* kind;
    int64_t line, endLine;
  };
  // An end line of 0 means none was found. nextLine has neither brace nor semicolon on its line,
  // so it opens no scope and stays 0, and the braces on 13 and 14 cancel out. over ends through
  // its semicolon, h by the brace on 16, and typed is a variable, which gets no end line.
  const Want wants[] = {
      {"load", "function", 3, 9},      {"one", "function", 10, 10}, {"over", "function", 11, 11},
      {"nextLine", "function", 12, 0}, {"h", "function", 15, 16},   {"g", "function", 17, 17},
      {"typed", "variable", 18, 0},
  };
  for (const auto& w : wants) {
    const Symbol* s = findSymbol(m, w.key);
    ASSERT_NE(s, nullptr) << w.key;
    EXPECT_EQ(s->kind, w.kind) << w.key;
    EXPECT_EQ(s->line, w.line) << w.key;
    EXPECT_EQ(s->endLine, w.endLine) << w.key;
  }
  EXPECT_EQ(findSymbol(m, "load")->hash, hashString("export async function load(id) {"));
  EXPECT_EQ(findSymbol(m, "load")->calls, (std::vector<std::string>{"get", "use"}));
  EXPECT_EQ(findSymbol(m, "typed")->valueHint, "3;");
  EXPECT_EQ(findSymbol(m, "typed")->hash, hashString("typed=3;"));
}

TEST(JsLineReader, MethodsInsideScopes) {
  const std::string src =
      "class Cart {\n"                        // 1
      "  async add(item): Promise<void> {\n"  // 2
      "    if (x) {\n"                        // 3
      "    }\n"                               // 4
      "  }\n"                                 // 5
      "  public remove() {\n"                 // 6
      "  }\n"                                 // 7
      "  static *ids() { yield 1; }\n"        // 8
      "}\n"                                   // 9
      "const api = {\n"                       // 10
      "  get(id) {\n"                         // 11
      "    useEffect(function () {\n"         // 12
      "    });\n"                             // 13
      "  },\n"                                // 14
      "};\n"                                  // 15
      "notAMethod(x) {\n"                     // 16
      "}\n";                                  // 17
  FileManifest m = lines(src);
  EXPECT_EQ(keys(m.symbols), (std::vector<std::string>{"Cart", "Cart.add", "Cart.ids", "api",
                                                       "api.get", "api.get.useEffect"}));
  const Symbol* add = findSymbol(m, "Cart.add");
  EXPECT_EQ(add->kind, "method");
  EXPECT_EQ(add->parent, "Cart");
  EXPECT_EQ(add->depth, 1);
  EXPECT_EQ(add->line, 2);
  EXPECT_EQ(add->endLine, 5);
  EXPECT_EQ(findSymbol(m, "Cart")->endLine, 9);
  EXPECT_EQ(findSymbol(m, "Cart.ids")->endLine, 8);
  const Symbol* api = findSymbol(m, "api");
  EXPECT_EQ(api->kind, "variable");
  EXPECT_EQ(api->valueHint, "{");
  EXPECT_EQ(api->hash, hashString("api={"));
  EXPECT_EQ(api->endLine, 0);
  EXPECT_EQ(findSymbol(m, "api.get")->endLine, 14);
  // The parameter part of the method pattern accepts any text up to the first closing bracket,
  // here function (, so this call with an inline function reads as a method of get.
  EXPECT_EQ(findSymbol(m, "api.get.useEffect")->kind, "method");
  EXPECT_EQ(findSymbol(m, "api.get.useEffect")->depth, 2);
  // useEffect is declared on its own line, so it is no call of get.
  EXPECT_TRUE(findSymbol(m, "api.get")->calls.empty());
}

TEST(JsLineReader, VariablesAtColumnZeroOnly) {
  const std::string src =
      "function f() {\n"
      "  const x = 1;\n"
      "}\n"
      "const x = 1;\n"
      "const msg = \"a // b\";\n"
      "const x = 2;\n"
      "\tlet tabbed = {\n"
      "};\n";
  FileManifest m = lines(src);
  EXPECT_EQ(keys(m.symbols), (std::vector<std::string>{"f", "x", "msg"}));
  EXPECT_EQ(findSymbol(m, "x")->line, 4);
  EXPECT_EQ(findSymbol(m, "x")->valueHint, "1;");
  EXPECT_EQ(findSymbol(m, "msg")->valueHint, ";");
}

TEST(JsLineReader, DuplicateKeysKeepTheFirstAndWriteNoEndLineForTheSecond) {
  const std::string src =
      "function init() {\n"  // 1
      "}\n"                  // 2
      "function init() {\n"  // 3
      "  a();\n"             // 4
      "}\n";                 // 5
  FileManifest m = lines(src);
  ASSERT_EQ(m.symbols.size(), 1u);
  EXPECT_EQ(m.symbols[0].line, 1);
  EXPECT_EQ(m.symbols[0].endLine, 2);
  EXPECT_TRUE(m.symbols[0].calls.empty());
}

TEST(JsLineReader, UnclosedScopesEndAtTheLineCount) {
  std::string src = "function open() {\n";
  for (int i = 0; i < 8; i++)
    src += "  step();\n";
  src += "  more();\n";  // ten lines, a final newline: eleven pieces
  FileManifest m = lines(src);
  ASSERT_EQ(m.symbols.size(), 1u);
  // The brace stays open, so the end is the number of pieces: ten lines plus the empty piece after
  // the last newline.
  EXPECT_EQ(m.symbols[0].endLine, 11);
  EXPECT_EQ(m.symbols[0].calls, (std::vector<std::string>{"step", "more"}));
}

TEST(JsLineReader, CallsSkipOwnNameConstructorsAndDeclarations) {
  const std::string src =
      "function save(x) {\n"
      "  if (a) b(c)\n"
      "  save(x - 1);\n"
      "  const y = new Foo(x);\n"
      "  function bar() {}\n"
      "}\n"
      "class Box {\n"
      "  put() { store(1); }\n"
      "}\n"
      "const v = compute(1);\n";
  FileManifest m = lines(src);
  // Only b is left: if is a keyword, save is the symbol's own name, Foo follows new, and bar is
  // declared on its line.
  EXPECT_EQ(findSymbol(m, "save")->calls, (std::vector<std::string>{"b"}));
  EXPECT_EQ(findSymbol(m, "Box")->calls, std::vector<std::string>{"store"});
  EXPECT_EQ(findSymbol(m, "Box.put")->calls, std::vector<std::string>{"store"});
  EXPECT_TRUE(findSymbol(m, "v")->calls.empty());
  EXPECT_TRUE(findSymbol(m, "save.bar")->calls.empty());
}

TEST(JsLineReader, CommentBlocksGiveTagsAndRegion) {
  const std::string src =
      "// ── API ──\n"
      "// $http handler\n"
      "export function serve() {}\n";
  FileManifest m = lines(src);
  ASSERT_EQ(m.symbols.size(), 1u);
  EXPECT_EQ(m.symbols[0].tags, std::vector<std::string>{"http"});
  EXPECT_EQ(m.symbols[0].region, "API");
  EXPECT_TRUE(m.symbols[0].doc.empty());
}

TEST(JsLineReader, CarriageReturnsAreCleanedButHashed) {
  FileManifest m = lines("function f() {\r\n  g();\r\n}\r\n");
  ASSERT_EQ(m.symbols.size(), 1u);
  EXPECT_EQ(m.symbols[0].endLine, 3);
  // Only leading blanks are cut before hashing, so the same function with other line endings
  // hashes differently.
  EXPECT_EQ(m.symbols[0].hash, hashString("function f() {\r"));
  EXPECT_EQ(m.symbols[0].calls, std::vector<std::string>{"g"});
}

TEST(JsLineReader, UnclosedTemplateBlanksTheRest) {
  FileManifest m = lines("const t = 1 + `open\nfunction hidden() {}\n");
  EXPECT_EQ(keys(m.symbols), std::vector<std::string>{"t"});
}

// ── Recovery merge ──

class JsRecoveryMerge : public ::testing::Test {
 protected:
  // The log is static and outlives each test, so it is cleared before the hook goes in. The inner
  // block releases the lock before setJsIndexLog is called.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lk(mu());
      log().clear();
    }
    prev_ = setJsIndexLog(&JsRecoveryMerge::hook);
  }
  // Puts back the hook that was set before, so later tests do not write into this log.
  void TearDown() override { setJsIndexLog(prev_); }
  static std::vector<std::string> logged() {
    std::lock_guard<std::mutex> lk(mu());
    return log();
  }
  static Symbol sym(std::string name, int64_t line, int64_t depth = 0) {
    Symbol s;
    s.name = std::move(name);
    s.kind = "function";
    s.line = line;
    s.depth = depth;
    return s;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& log() {
    static std::vector<std::string> v;
    return v;
  }
  static void hook(std::string_view, std::string_view msg) {
    std::lock_guard<std::mutex> lk(mu());
    log().emplace_back(msg);
  }
  JsIndexLogFn prev_ = nullptr;
};

// A source whose line reading has two symbols above line 40 and five
// top-level ones (plus one nested) from line 40 on.
std::string mergeSource() {
  std::string src = "import a from 'a';\nfunction early() {}\nfunction early2() {}\n";
  while (std::count(src.begin(), src.end(), '\n') < 39)
    src += "\n";
  src +=
      "function l1() {}\n"          // 40
      "class L2 {\n"                // 41
      "  inner() {}\n"              // 42
      "}\n"                         // 43
      "const l3 = () => {};\n"      // 44
      "let l4 = 4;\n"               // 45
      "import b from 'b';\n"        // 46
      "import a from 'a';\n"        // 47
      "export function l5() {}\n";  // 48
  return src;
}

TEST_F(JsRecoveryMerge, LineReadingReplacesTheTreeBelowTheErrorWhenItFindsMore) {
  const std::vector<Symbol> tree = {sym("early", 2), sym("t1", 40), sym("nestedT", 41, 1),
                                    sym("t2", 50)};
  auto [syms, imports] =
      jsMergeAfterError("/p/m.ts", mergeSource(), "typescript", 40, tree, {"import a from 'a';"});
  EXPECT_EQ(keys(syms),
            (std::vector<std::string>{"early", "l1", "L2", "L2.inner", "l3", "l4", "l5"}));
  EXPECT_EQ(imports, (std::vector<std::string>{"import a from 'a';", "import b from 'b';"}));
  // Five is the count of top-level symbols; with L2.inner, six were taken over.
  EXPECT_EQ(logged(), std::vector<std::string>{"PARTIAL js tree  /p/m.ts  (syntax error at line "
                                               "40: 5 symbols after it from the regex reading)"});
}

TEST_F(JsRecoveryMerge, TreeStandsOnATie) {
  // The tree's five top-level symbols equal the line reading's five, and a tie replaces nothing,
  // so import b from the source is not added either.
  const std::vector<Symbol> tree = {sym("early", 2),      sym("t1", 40), sym("t2", 41),
                                    sym("t3", 44),        sym("t4", 45), sym("t5", 48),
                                    sym("nestedT", 42, 1)};
  const std::vector<std::string> treeImports = {"import x from 'x';"};
  auto [syms, imports] =
      jsMergeAfterError("/p/m.ts", mergeSource(), "typescript", 40, tree, treeImports);
  EXPECT_EQ(syms, tree);
  EXPECT_EQ(imports, treeImports);
  EXPECT_TRUE(logged().empty());
}

TEST(JsFirstTopLevelError, OnlyDirectChildrenOfTheRootCount) {
  // No root at all, a clean tree, an error inside a body, and a top-level one.
  EXPECT_EQ(jsFirstTopLevelError(TSNode{}), 0);
  struct Case {
    const char* src;
    int64_t line;
  };
  const Case cases[] = {
      {"function f() {}\n", 0},
      {"function f() {\n  let = ;\n}\n", 0},
      {"function f() {}\n\nfunction gen<T>(x: T): T { return x; }\n", 3},
  };
  for (const auto& c : cases) {
    ParseOutcome po = parseWithTimeout(grammarFor("javascript"), c.src);
    ASSERT_TRUE(po.ok());
    EXPECT_EQ(jsFirstTopLevelError(po.root()), c.line) << c.src;
  }
}

}  // namespace
}  // namespace zv::parsers
