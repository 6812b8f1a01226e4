// The JavaScript and TypeScript tree reader: top-level symbols, nested
// symbols and their limits, calls, the roads to the line reader, the index-log
// lines, and the dispatch of both languages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/hash.h"
#include "parsers/javascript.h"
#include "parsers/jsline.h"
#include "parsers/parse.h"

namespace zv::parsers {
namespace {

// Returns the first symbol with this plain name, nested ones included, or null. The pointer leads
// into the vector that was passed in, so the manifest must outlive it.
const Symbol* find(const std::vector<Symbol>& syms, std::string_view name) {
  for (const auto& s : syms)
    if (s.name == name) return &s;
  return nullptr;
}
const Symbol* find(const FileManifest& m, std::string_view name) {
  return find(m.symbols, name);
}
// Looks only through the flat symbol list. Methods of a top-level class sit inside the class
// symbol and are not found here.
const Symbol* findQ(const FileManifest& m, std::string_view qualified) {
  for (const auto& s : m.symbols)
    if (s.qualified == qualified) return &s;
  return nullptr;
}

// Falls back to the plain name where no qualified one is set, so a single expected list can cover
// top-level and nested symbols and fix their order too.
std::vector<std::string> qualifiedNames(const FileManifest& m) {
  std::vector<std::string> out;
  for (const auto& s : m.symbols)
    out.push_back(s.qualified.empty() ? s.name : s.qualified);
  return out;
}

// Uses a fixed path and language. Tests that compare against the line reader must pass the same
// two values, because both end up in the manifest.
FileManifest js(const std::string& src) {
  return parseJavaScript("/p/a.js", src, "javascript");
}

// Collects the index-log lines written while it lives.
class LogCapture {
 public:
  // The hook is a plain function pointer and cannot carry an object, so the captured lines live in
  // static storage. Two captures alive at once would share one list.
  LogCapture() { prev_ = setJsIndexLog(&LogCapture::hook); }
  ~LogCapture() {
    // The previous hook goes back in before the list is cleared, so that lines logged afterwards
    // no longer arrive here and the next capture starts empty.
    setJsIndexLog(prev_);
    std::lock_guard<std::mutex> lk(mu());
    lines().clear();
  }
  // Returns a copy and leaves the lines in place; a second call gives the same lines plus whatever
  // has come in since.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lk(mu());
    return lines();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  // Copies the message, since the view need not stay valid after the call. The lock is needed
  // because the hook may be called from any thread.
  static void hook(std::string_view, std::string_view message) {
    std::lock_guard<std::mutex> lk(mu());
    lines().emplace_back(message);
  }
  JsIndexLogFn prev_ = nullptr;
};

TEST(JavaScriptReader, TopLevelDeclarationsByKind) {
  const std::string src =
      "function plain(a) { helper(a); }\n"                // 1
      "function* gen() { yield 1; }\n"                    // 2
      "async function later() { await fetch(u); }\n"      // 3
      "const arrow = (x) => run(x);\n"                    // 4
      "let fexpr = function () { go(); };\n"              // 5
      "var num = 42, str = 'hi', none;\n"                 // 6
      "const { a, b } = obj;\n"                           // 7
      "module.exports.handler = function () { h(); };\n"  // 8
      "Foo.prototype.run = () => {};\n"                   // 9
      "module.exports = function () {};\n"                // 10
      "assigned = async () => {};\n"                      // 11
      "x.y = 5;\n"                                        // 12
      "export function exported() {}\n"                   // 13
      "export class Shown {}\n"                           // 14
      "export const konst = 3;\n";                        // 15
  FileManifest m = js(src);
  EXPECT_EQ(m.file, "/p/a.js");
  EXPECT_EQ(m.language, "javascript");
  EXPECT_EQ(m.sourceHash, hashString(src));
  // Three things are missing on purpose: "none" has no value, "x.y = 5" assigns no function, and
  // neither gives a symbol; a destructuring is one symbol named by its whole pattern. Member
  // assignments take the last name, so Foo.prototype.run becomes "run".
  EXPECT_EQ(qualifiedNames(m),
            (std::vector<std::string>{"plain", "gen", "later", "arrow", "fexpr", "num", "str",
                                      "{ a, b }", "handler", "run", "exports", "assigned",
                                      "exported", "Shown", "konst"}));
  struct Want {
    const char* name;
    const char* kind;
    int64_t line, endLine;
  };
  // Variables expect an end line of 0 even though they have a start line; functions and classes
  // carry both.
  const Want wants[] = {
      {"plain", "function", 1, 1},      {"gen", "function", 2, 2},
      {"arrow", "function", 4, 4},      {"fexpr", "function", 5, 5},
      {"num", "variable", 6, 0},        {"{ a, b }", "variable", 7, 0},
      {"handler", "function", 8, 8},    {"exports", "function", 10, 10},
      {"assigned", "function", 11, 11}, {"Shown", "class", 14, 14},
  };
  for (const auto& w : wants) {
    const Symbol* s = find(m, w.name);
    // Has to be an assertion that stops the test, as the lines below dereference the pointer.
    ASSERT_NE(s, nullptr) << w.name;
    EXPECT_EQ(s->kind, w.kind) << w.name;
    EXPECT_EQ(s->line, w.line) << w.name;
    EXPECT_EQ(s->endLine, w.endLine) << w.name;
    EXPECT_EQ(s->depth, 0) << w.name;
    EXPECT_TRUE(s->params.empty() && s->doc.empty() && s->domain.empty()) << w.name;
  }
  EXPECT_EQ(find(m, "plain")->hash, hashString("function plain(a) { helper(a); }"));
  EXPECT_EQ(find(m, "plain")->calls, std::vector<std::string>{"helper"});
  EXPECT_EQ(find(m, "later")->calls, std::vector<std::string>{"fetch"});
  // The hash of a declarator covers its own text without "const" and the semicolon, so declarators
  // of one statement hash separately. An assigned function, checked further down, hashes its whole
  // statement including the semicolon.
  EXPECT_EQ(find(m, "arrow")->hash, hashString("arrow = (x) => run(x)"));
  EXPECT_EQ(find(m, "arrow")->calls, std::vector<std::string>{"run"});
  EXPECT_EQ(find(m, "num")->valueHint, "42");
  EXPECT_EQ(find(m, "str")->valueHint, "'hi'");
  EXPECT_EQ(find(m, "num")->hash, hashString("num = 42"));
  EXPECT_EQ(find(m, "handler")->hash, hashString("module.exports.handler = function () { h(); };"));
  EXPECT_EQ(find(m, "handler")->calls, std::vector<std::string>{"h"});
  EXPECT_EQ(find(m, "konst")->kind, "variable");
}

TEST(JavaScriptReader, ExportedDeclarationYieldsOnlyItsFirstDeclaratorWithAValue) {
  FileManifest exported = js("export const a = () => {}, b = 1;\n");
  // An export statement gives one symbol at most, so b is lost here, while the same declaration
  // without "export" below gives both.
  EXPECT_EQ(qualifiedNames(exported), std::vector<std::string>{"a"});
  EXPECT_EQ(exported.symbols[0].kind, "function");

  FileManifest plain = js("const a = () => {}, b = 1;\n");
  EXPECT_EQ(qualifiedNames(plain), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(plain.symbols[1].kind, "variable");
  EXPECT_EQ(plain.symbols[1].valueHint, "1");

  // The first declarator without a value is passed over.
  FileManifest skip = js("export let x, y = 2;\n");
  EXPECT_EQ(qualifiedNames(skip), std::vector<std::string>{"y"});
}

TEST(JavaScriptReader, ExportsThatYieldNothing) {
  // Each of these alone yields no tree symbol, so the line reader answers.
  for (const char* src : {"export function* g() {}\n", "export default function () {}\n",
                          "export { a, b };\n", "export default 42;\n"}) {
    FileManifest m = js(src);
    // Compares whole manifests, not just symbols, so the path, the language, the hash and the
    // imports have to agree as well.
    EXPECT_EQ(m, parseJavaScriptFallback("/p/a.js", src, "javascript")) << src;
  }
}

TEST(JavaScriptReader, ValueHintIsCutAfterEightyBytes) {
  // 78 letters and two quotes make exactly 80 bytes, which is the longest hint kept whole. The
  // next value has 81 bytes, so it loses its closing quote and gets the ellipsis.
  const std::string eighty = "'" + std::string(78, 'x') + "'";
  const std::string longer = "'" + std::string(79, 'y') + "'";
  FileManifest m = js("const a = " + eighty + ";\nconst b = " + longer + ";\n");
  ASSERT_EQ(m.symbols.size(), 2u);
  EXPECT_EQ(m.symbols[0].valueHint, eighty);
  EXPECT_EQ(m.symbols[1].valueHint, longer.substr(0, 80) + "…");
  EXPECT_EQ(jsValueHint("  \t1 \n"), "1");
}

TEST(JavaScriptReader, ClassMethodsAndNestedFunctions) {
  const std::string src =
      "class Cart {\n"                          // 1
      "  add(item) {\n"                         // 2
      "    function check() { validate(); }\n"  // 3
      "    this.save(item);\n"                  // 4
      "  }\n"                                   // 5
      "  static get size() { return 1; }\n"     // 6
      "  handler = () => { inField(); };\n"     // 7
      "}\n";                                    // 8
  FileManifest m = js(src);
  // The arrow function in the class field "handler" appears neither as a method nor as a nested
  // symbol. The function inside "add" does, with the class and the method as its scope.
  EXPECT_EQ(qualifiedNames(m), (std::vector<std::string>{"Cart", "Cart.add.check"}));
  const Symbol& cart = m.symbols[0];
  EXPECT_EQ(cart.kind, "class");
  EXPECT_EQ(cart.line, 1);
  EXPECT_EQ(cart.endLine, 8);
  EXPECT_TRUE(cart.calls.empty());
  ASSERT_EQ(cart.methods.size(), 2u);
  EXPECT_EQ(cart.methods[0].name, "add");
  EXPECT_EQ(cart.methods[0].kind, "method");
  EXPECT_EQ(cart.methods[0].line, 2);
  EXPECT_EQ(cart.methods[0].endLine, 5);
  // Calls are gathered from the whole subtree, so "validate" from the inner function counts for
  // "add" too, and comes first because it appears first.
  EXPECT_EQ(cart.methods[0].calls, (std::vector<std::string>{"validate", "save"}));
  EXPECT_TRUE(cart.methods[0].parent.empty() && cart.methods[0].qualified.empty());
  EXPECT_EQ(cart.methods[1].name, "size");
  const Symbol& check = m.symbols[1];
  EXPECT_EQ(check.qualified, "Cart.add.check");
  EXPECT_EQ(check.parent, "Cart.add");
  // Depth counts the enclosing names: Cart and add make 2.
  EXPECT_EQ(check.depth, 2);
  EXPECT_EQ(check.line, 3);
  EXPECT_EQ(check.calls, std::vector<std::string>{"validate"});
  EXPECT_TRUE(check.tags.empty());
  // A method of a top-level class is stored only in that class's method list, even though its name
  // serves as the parent of nested symbols.
  EXPECT_EQ(findQ(m, "Cart.add"), nullptr);
}

TEST(JavaScriptReader, NestedSymbolsOfFunctionsObjectsAndInnerClasses) {
  const std::string src =
      "function outer() { function inner() {} }\n"                 // 1
      "const api = {\n"                                            // 2
      "  get() { fetchIt(); },\n"                                  // 3
      "  'del': function () {},\n"                                 // 4
      "  sub: { deep: () => {} },\n"                               // 5
      "  n: 1,\n"                                                  // 6
      "};\n"                                                       // 7
      "module.exports = { hidden() {}, alsoHidden: () => {} };\n"  // 8
      "function make() {\n"                                        // 9
      "  class Local { run() { go(); } }\n"                        // 10
      "  const cb = function named() {};\n"                        // 11
      "  x.onload = () => {};\n"                                   // 12
      "}\n";                                                       // 13
  FileManifest m = js(src);
  // Scope names come from functions, classes, variables and object keys alike. "api.sub" holds no
  // function itself and gives no symbol, yet it is part of the name and depth of "api.sub.deep". A
  // quoted key loses its quotes, and "make.cb" takes the variable's name over the function's own
  // name.
  EXPECT_EQ(
      qualifiedNames(m),
      (std::vector<std::string>{"outer", "outer.inner", "api", "api.get", "api.del", "api.sub.deep",
                                "make", "make.Local", "make.Local.run", "make.cb", "make.onload"}));
  // outer sorts before inner on the same line (Depth 0 first).
  EXPECT_EQ(m.symbols[0].depth, 0);
  EXPECT_EQ(m.symbols[1].parent, "outer");
  EXPECT_EQ(m.symbols[1].depth, 1);
  // The shorthand form get() {} in an object is a method, while a function given as the value of a
  // key is a function.
  EXPECT_EQ(findQ(m, "api.get")->kind, "method");
  EXPECT_EQ(findQ(m, "api.del")->kind, "function");
  EXPECT_EQ(findQ(m, "api.sub.deep")->depth, 2);
  const Symbol* local = findQ(m, "make.Local");
  EXPECT_EQ(local->kind, "class");
  EXPECT_EQ(local->calls, std::vector<std::string>{"go"});  // a nested class has its calls
  EXPECT_EQ(findQ(m, "make.Local.run")->kind, "method");
  EXPECT_EQ(findQ(m, "make.cb")->line, 11);
  // Functions inside an object assigned to module.exports get no symbol at all, unlike those in
  // the object held by the variable api.
  EXPECT_EQ(find(m, "hidden"), nullptr);
  EXPECT_EQ(find(m, "alsoHidden"), nullptr);
  EXPECT_EQ(find(m, "exports"), nullptr) << "module.exports = {...} assigns no function";
}

TEST(JavaScriptReader, ScopeLimitStopsBelowTwelveNames) {
  // f1 is top level; f2..f14 are declared each inside the previous one.
  std::string src;
  // All bodies are opened first and closed afterwards, which puts each function inside the one
  // before it.
  for (int i = 1; i <= 14; i++)
    src += "function f" + std::to_string(i) + "() {\n";
  for (int i = 1; i <= 14; i++)
    src += "}\n";
  FileManifest m = js(src);
  int64_t deepest = 0;
  for (const auto& s : m.symbols)
    deepest = std::max(deepest, s.depth);
  // f13 has the 12 enclosing names f1 to f12, which is still within the limit; f14 would have 13
  // and is not examined. That leaves f1 and twelve nested functions, 13 symbols.
  EXPECT_EQ(deepest, 12);
  ASSERT_NE(find(m, "f13"), nullptr);
  EXPECT_EQ(find(m, "f13")->depth, 12);
  EXPECT_EQ(find(m, "f14"), nullptr);
  EXPECT_EQ(m.symbols.size(), 13u);
}

TEST(JavaScriptReader, AtMostThreeThousandNestedSymbols) {
  std::string src = "function host() {\n";
  // 100 more than the limit, so that the cut falls inside this one function: n0 to n2999 are kept
  // and n3000 onwards dropped.
  for (int i = 0; i < 3100; i++)
    src += "  function n" + std::to_string(i) + "() {}\n";
  src += "}\nfunction after() {}\n";
  FileManifest m = js(src);
  size_t nested = 0;
  for (const auto& s : m.symbols)
    nested += s.depth > 0 ? 1 : 0;
  EXPECT_EQ(nested, 3000u);
  // The 3000 nested symbols plus host and after. The limit applies to nested symbols alone, so a
  // top-level function behind the cut is still recorded.
  EXPECT_EQ(m.symbols.size(), 3002u);
  EXPECT_NE(findQ(m, "host.n2999"), nullptr);
  EXPECT_EQ(findQ(m, "host.n3000"), nullptr);
  EXPECT_NE(find(m, "after"), nullptr);
}

TEST(JavaScriptReader, CallsTable) {
  struct Case {
    const char* body;
    std::vector<std::string> calls;
  };
  // A member call is recorded under its last name only, so console.log gives "log" although
  // "console" by itself is a keyword. Constructor calls with "new" and calls through an index such
  // as arr[0]() give nothing, and a repeated name is listed once.
  const Case cases[] = {
      {"console.log(x);", {"log"}},
      {"console(x);", {}},
      {"await fetch(u);", {"fetch"}},
      {"foo(); foo();", {"foo"}},
      {"new Foo(x);", {}},
      {"this.save(); a.b.save(); c.other();", {"save", "other"}},
      {"if (x) return JSON.stringify(y);", {"stringify"}},
      {"list.map((v) => inner(v));", {"map", "inner"}},
      {"(getFn())(1); arr[0]();", {"getFn"}},
      {"typeof x; Math.max(1); Object(x);", {"max"}},
  };
  for (const auto& c : cases) {
    FileManifest m = js(std::string("function f() { ") + c.body + " }\n");
    // Also shows that the unnamed arrow function passed to map gives no nested symbol, though its
    // calls count for f.
    ASSERT_EQ(m.symbols.size(), 1u) << c.body;
    EXPECT_EQ(m.symbols[0].calls, c.calls) << c.body;
  }
}

TEST(JavaScriptReader, TagsAndRegionComeFromTheCommentBlockAbove) {
  const std::string src =
      "// ── Setup ──\n"
      "// Builds things. $build $io\n"
      "const one = 1, two = () => {};\n"
      "\n"
      "// $lonely\n"
      "\n"
      "function untagged() {}\n"
      "// $cls\n"
      "class C { m() {} }\n";
  FileManifest m = js(src);
  const Symbol* one = find(m, "one");
  const Symbol* two = find(m, "two");
  ASSERT_TRUE(one && two);
  // Both declarators of the statement share the comment block above it, so two gets the same tags
  // and region as one. The prose of the block does not become doc text.
  EXPECT_EQ(one->tags, (std::vector<std::string>{"build", "io"}));
  EXPECT_EQ(one->region, "Setup");
  EXPECT_EQ(two->tags, one->tags);
  EXPECT_EQ(two->region, "Setup");
  EXPECT_TRUE(one->doc.empty());
  // The blank line after "$lonely" parts the comment from the function, so its tag is not taken
  // over.
  EXPECT_TRUE(find(m, "untagged")->tags.empty());
  EXPECT_EQ(find(m, "C")->tags, std::vector<std::string>{"cls"});
  // The tag belongs to the class and is not passed on to its methods.
  EXPECT_TRUE(find(m, "C")->methods[0].tags.empty());
}

TEST(JavaScriptReader, FilesWithoutTreeSymbolsGoToTheLineReader) {
  struct Case {
    const char* name;
    std::string src;
  };
  const Case cases[] = {
      {"interface", "interface X { a: string }\n"},
      {"only imports", "import a from 'a';\nimport {\n  b,\n} from 'b';\n"},
      {"statements only", "run();\nif (x) { y(); }\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseJavaScript("/p/x.ts", c.src, "typescript"),
              parseJavaScriptFallback("/p/x.ts", c.src, "typescript"))
        << c.name;
  }
  FileManifest imports = js(cases[1].src);
  // The line reader keeps just the first line of an import spread over several, which confirms
  // that this file did not go through the tree. With a function in the file, the tree reading
  // gives the whole statement.
  EXPECT_EQ(imports.imports, (std::vector<std::string>{"import a from 'a';", "import {"}));
}

TEST(JavaScriptReader, BlankSourceGivesAnEmptyManifestWithItsHash) {
  // The hash is taken over the source as given, so the blank text and the empty one each have to
  // match their own hash.
  for (const std::string& src : {std::string(), std::string(" \n\t\n")}) {
    FileManifest m = js(src);
    EXPECT_TRUE(m.symbols.empty());
    EXPECT_TRUE(m.imports.empty());
    EXPECT_EQ(m.sourceHash, hashString(src));
    EXPECT_EQ(m.language, "javascript");
  }
}

TEST(JavaScriptReader, ImportsAreWholeStatementsInSourceOrder) {
  const std::string src =
      "import a from 'a';\n"
      "import {\n  b,\n  c,\n} from 'bc';\n"
      "  import * as d from \"d\"  \n"
      "function f() {}\n";
  FileManifest m = js(src);
  // Line breaks within a statement are kept, while the indentation and trailing blanks around the
  // third import are gone. A missing semicolon is not added.
  EXPECT_EQ(m.imports,
            (std::vector<std::string>{"import a from 'a';", "import {\n  b,\n  c,\n} from 'bc';",
                                      "import * as d from \"d\""}));
}

TEST(JavaScriptReader, ParseFailureFallsBackAndLogs) {
  LogCapture log;
  auto clock = std::make_shared<ManualClock>();
  // Held by shared pointers and captured by value, because the hook may still be running on its
  // own thread when this test returns.
  auto release = std::make_shared<std::atomic<bool>>(false);
  ParseLimits limits;
  limits.clock = clock;
  // The manual clock moves only when advanced, so these two spans pass without real waiting: 1 ms
  // uses up the budget and 20 ms more the grace.
  limits.budget = std::chrono::milliseconds(1);
  limits.grace = std::chrono::milliseconds(20);
  // Past the budget, then past the grace; the parse starts once the call is over.
  limits.beforeParse = [clock, release] {
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(clock->waitIdle());
    clock->advance(std::chrono::milliseconds(20));
    // Blocks while the flag is false. The flag is set only after parseJavaScript has returned, so
    // the parse cannot finish early and turn the timeout into a success.
    release->wait(false);
  };
  const std::string src = "function f() {}\n";
  FileManifest m = parseJavaScript("/p/slow.js", src, "javascript", limits);
  // The value must be stored before the notification, because a woken waiter checks it again and
  // would go back to sleep on false.
  release->store(true);
  release->notify_all();
  EXPECT_EQ(m, parseJavaScriptFallback("/p/slow.js", src, "javascript"));
  // The size in the line is the source length: "function f() {}" has 15 bytes and the newline
  // makes 16.
  EXPECT_EQ(log.take(),
            std::vector<std::string>{
                "FALLBACK js regex  /p/slow.js  (16 bytes)  err=tree-sitter parse timeout"});
}

TEST(JavaScriptReader, TopLevelSyntaxErrorMergesWhenTheLineReaderFindsMore) {
  // Line 2 opens a generic class the javascript grammar cannot read; after it
  // the tree keeps plain and parse (2), the line reader finds 5.
  const std::string src =
      "function a() {}\n"                                          // 1
      "export class Box<T> {\n"                                    // 2
      "  get(): T { return this.v; }\n"                            // 3
      "}\n"                                                        // 4
      "export class Pair<A, B> {\n"                                // 5
      "  left(): A { return this.a; }\n"                           // 6
      "}\n"                                                        // 7
      "function plain() { return 1; }\n"                           // 8
      "export class Tri<X> {\n"                                    // 9
      "}\n"                                                        // 10
      "export const parse = (s: string): number => Number(s);\n";  // 11
  LogCapture log;
  FileManifest m = parseJavaScript("/p/box.ts", src, "typescript");
  EXPECT_EQ(qualifiedNames(m), (std::vector<std::string>{"a", "Box", "Box.get", "Pair", "Pair.left",
                                                         "plain", "Tri", "parse"}));
  EXPECT_EQ(find(m, "a")->endLine, 1);           // from the tree
  // The line reader lists a method as a symbol of its own, here "Box.get", and leaves the method
  // list of the class empty.
  EXPECT_TRUE(find(m, "Box")->methods.empty());  // from the line reader
  EXPECT_EQ(find(m, "Box")->endLine, 4);
  // The count of 5 covers the top-level symbols Box, Pair, plain, Tri and parse. Box.get and
  // Pair.left are nested and not counted.
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "PARTIAL js tree  /p/box.ts  (syntax error at line 2: 5 symbols "
                            "after it from the regex reading)"});
}

TEST(JavaScriptReader, TopLevelSyntaxErrorKeepsTheTreeOnATie) {
  // First top-level error on line 4; five top-level symbols from there on in
  // both readings (the tree misnames c1 "number", which does not count).
  const std::string src =
      "import { A } from \"./a\";\n"
      "export const a = () => {}, b = 1;\n"
      "function top(x) { return x; }\n"
      "interface Shape { area(): number }\n"
      "function f1(a: string): void { g(); }\n"
      "export function f2(b: number): string { return \"\"; }\n"
      "const c1: number = 5;\n"
      "class K { m(x: number): void {} }\n"
      "let l2 = 3;\n";
  LogCapture log;
  FileManifest m = parseJavaScript("/p/t.ts", src, "typescript");
  // The misread name "number" in place of c1 shows that the tree's symbols were kept. The line
  // reading has to find more, not merely as many, to replace them.
  EXPECT_EQ(qualifiedNames(m),
            (std::vector<std::string>{"a", "top", "f1", "f2", "number", "K", "l2"}));
  EXPECT_EQ(find(m, "K")->methods.size(), 1u);
  // A kept tree writes no PARTIAL line, even though the file has a syntax error.
  EXPECT_TRUE(log.take().empty());
}

TEST(JavaScriptReader, DeepSyntaxDoesNotExhaustTheStack) {
  // 50,000 nested arrays and calls: the walks use cursors, not recursion.
  std::string src = "const deep = " + std::string(50000, '[') + std::string(50000, ']') + ";\n";
  // The call sits under 20,000 parentheses, so finding it proves that the call walk gets to the
  // bottom and does not merely survive the depth.
  src += "function f() { return " + std::string(20000, '(') + "g()" + std::string(20000, ')') +
         "; }\n";
  FileManifest m = js(src);
  ASSERT_NE(find(m, "f"), nullptr);
  EXPECT_EQ(find(m, "f")->calls, std::vector<std::string>{"g"});
  // The variable is recorded although its value is 50,000 levels deep, so the nesting neither
  // breaks off the reading nor loses the declaration.
  EXPECT_NE(find(m, "deep"), nullptr);
}

}  // namespace
}  // namespace zv::parsers
