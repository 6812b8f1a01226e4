// The C and C++ reader: declarations of both grammars, names of the
// declarator forms, calls, includes, the line supplement (only when the tree
// holds an error node), a failed parse, and a bounded sample of the system's
// C and C++ headers and sources checked for faults and line bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "parsers/budget.h"
#include "parsers/cfamily.h"
#include "parsers/langs.h"
#include "parsers/parse.h"
#include "parsers/testing/readers.h"
#include "platform/testing/require.h"

namespace zv::parsers {
namespace {

// Searches top-level symbols only, so a method is never found here. With duplicate names the first
// one wins. The pointer goes into `m.symbols` and holds only while that manifest lives and its
// list is unchanged; callers that dereference it directly rely on the name being there.
const Symbol* find(const FileManifest& m, std::string_view name) {
  for (const auto& s : m.symbols)
    if (s.name == name) return &s;
  return nullptr;
}

using testing::names;

// "kind name" for every top-level symbol, in order.
std::vector<std::string> outline(const FileManifest& m) {
  // Joining kind and name lets one comparison check both, along with the order and the absence of
  // extra symbols.
  std::vector<std::string> out;
  for (const auto& s : m.symbols)
    out.push_back(s.kind + " " + s.name);
  return out;
}

using Names = std::vector<std::string>;

TEST(CFamilyReader, IncludesGiveTheBareTarget) {
  const std::string src =
      "#include <stdio.h>\n"
      "#include \"util/strings.h\"\n"
      "#ifdef HAVE_ZLIB\n"
      "#  include <zlib.h>\n"
      "#endif\n"
      "#include <stdio.h>\n";
  // The same path goes in with both languages, which shows that the grammar and `m.language`
  // follow the argument and not the ".c" ending.
  for (const char* lang : {"c", "cpp"}) {
    SCOPED_TRACE(lang);
    FileManifest m = parseCFamily("/src/a.c", src, lang);
    EXPECT_EQ(m.file, "/src/a.c");
    EXPECT_EQ(m.language, lang);
    EXPECT_EQ(m.sourceHash, hashString(src));
    // Source order, duplicates kept; "#  include" is the same directive.
    EXPECT_EQ(m.imports, (Names{"stdio.h", "util/strings.h", "zlib.h", "stdio.h"}));
    // The "#ifdef" block is walked into for its include, but HAVE_ZLIB itself is no definition and
    // must not turn up as a constant.
    EXPECT_TRUE(m.symbols.empty());
  }
}

TEST(CFamilyReader, FunctionWithCallsInFirstOrder) {
  // The sum parses as nested binary expressions, and the preorder walk meets the calls from left
  // to right. The second `sum` is dropped as already seen, `s->emit` gives its field name, and
  // `ns::tool::run` is cut after its last "::".
  const std::string src =
      "// Adds.\n"
      "// $math\n"
      "int add(int a, int b) { return sum(a, b) + s->emit(a) + ns::tool::run() + sum(b, a) + "
      "(*fp)(1); }\n";
  FileManifest m = parseCFamily("a.cpp", src, "cpp");
  ASSERT_EQ(m.symbols.size(), 1u);
  const Symbol& add = m.symbols[0];
  EXPECT_EQ(add.name, "add");
  EXPECT_EQ(add.kind, "function");
  EXPECT_EQ(add.calls, (Names{"sum", "emit", "run"}));  // a parenthesised callee names nothing
  EXPECT_EQ(add.line, 3);
  EXPECT_EQ(add.endLine, 3);
  // The expected text runs from "int add" to the closing brace. The 1 taken off the length is the
  // final line feed, which lies outside the function's node; the comment above the function is not
  // hashed either.
  EXPECT_EQ(add.hash,
            hashString(src.substr(src.find("int add"), src.size() - src.find("int add") - 1)));
  // The "$" only marks the tag and is not part of it.
  EXPECT_EQ(add.tags, (Names{"math"}));
  // Fields a C reader never fills.
  EXPECT_TRUE(add.doc.empty());
  EXPECT_TRUE(add.params.empty());
  EXPECT_TRUE(add.qualified.empty());
  EXPECT_TRUE(add.parent.empty());
  EXPECT_EQ(add.depth, 0);
}

// Names of function definitions across the declarator forms; nothing inside a
// body becomes a symbol.
TEST(CFamilyReader, FunctionNamesOfTheDeclaratorForms) {
  struct Case {
    const char* lang;
    const char* src;
    Names want;  // "kind name" per symbol
  };
  // For "int (*pick(int k))(int)" the outer function declarator holds a parenthesised one, so the
  // search goes through the pointer to the inner function declarator and stops at `pick`. In
  // `signal_of` the parameter `fn` has a declarator of its own, but the outer name is found first
  // and the parameters are never searched. The last row gives nothing because the walk makes
  // symbols of function definitions, not of plain declarations.
  const Case cases[] = {
      {"c", "static char *dup(const char *s) { return 0; }\n", {"function dup"}},
      {"c", "char **split(void) { return 0; }\n", {"function split"}},
      {"c", "int (*pick(int k))(int) { return 0; }\n", {"function pick"}},
      {"c",
       "void (*signal_of(int sig, void (*fn)(int)))(int) { return 0; }\n",
       {"function signal_of"}},
      {"c", "int main(void) { struct inner { int a; } x; return 0; }\n", {"function main"}},
      {"cpp", "void Widget::draw() { }\n", {"function Widget::draw"}},
      {"cpp", "Widget::~Widget() { }\n", {"function Widget::~Widget"}},
      {"cpp", "Widget::Widget(int a) : a_(a) { }\n", {"function Widget::Widget"}},
      {"cpp",
       "bool operator==(const A& x, const A& y) { return true; }\n",
       {"function operator=="}},
      {"cpp", "int& Buf::at(int i) { return d[i]; }\n", {"function Buf::at"}},
      {"cpp", "const std::string&& take() { return s; }\n", {"function take"}},
      {"cpp", "Foo::operator bool() const { return ok; }\n", {"function Foo::operator bool"}},
      {"cpp", "template <class T> T maxOf(T a, T b) { return a; }\n", {"function maxOf"}},
      {"cpp", "template <class T> void Box<T>::put(T v) { }\n", {"function Box<T>::put"}},
      {"cpp", "PB_DS_CLASS_C_DEC::\nswap(int a) { }\n", {"function PB_DS_CLASS_C_DEC::swap"}},
      {"cpp", "namespace a { namespace b { void f() {} } }\n", {"function f"}},
      {"cpp", "extern \"C\" { int cfun(void) { return 0; } }\n", {"function cfun"}},
      {"c",
       "#if X\nint one(void) { return 1; }\n#else\nint two(void) { return 2; }\n#endif\n",
       {"function one", "function two"}},
      {"c", "int x = 1;\nextern int decl(void);\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    // Comparing the whole outline also catches extra symbols, such as `inner` leaking out of the
    // body of `main`.
    EXPECT_EQ(outline(parseCFamily("f", c.src, c.lang)), c.want);
  }
}

TEST(CFamilyReader, SpecifiersWithBodyAndName) {
  // A specifier needs both a body and a name to count. "struct point *p;" and "class Shape;" have
  // no body and the struct behind `unnamed` has no name, so none of them adds a symbol. The
  // trailing numbers are the source lines that the checks below refer to.
  const std::string src =
      "struct point { int x; int y; };\n"                                                    // 1
      "class Shape {\n"                                                                      // 2
      " public:\n"                                                                           // 3
      "  Shape();\n"                                                                         // 4
      "  virtual double area() const;\n"                                                     // 5
      "  int sides;\n"                                                                       // 6
      "  ~Shape() {}\n"                                                                      // 7
      "  int& at(int i) { return v[i]; }\n"                                                  // 8
      "  bool operator==(const Shape& o) const;\n"                                           // 9
      "  explicit operator bool() const;\n"                                                  // 10
      "  template <class T> void visit(T t); int (*hook)(int);\n"                            // 11
      "  struct Inner { void hidden(); };\n"                                                 // 12
      "};\n"                                                                                 // 13
      "struct point *p;\n"                                                                   // 14
      "class Shape;\n"                                                                       // 15
      "union value { int i; float f; };\n"                                                   // 16
      "enum color { RED, GREEN };\n"                                                         // 17
      "enum class Mode : int { On, Off };\n"                                                 // 18
      "struct { int anon; } unnamed;\n"                                                      // 19
      "namespace geo { template <class T> struct Vec { T len() const { return 0; } }; }\n";  // 20
  FileManifest m = parseCFamily("shapes.hpp", src, "cpp");
  // `Inner` is missing because the walk stops at `Shape` and reads only its direct members. `Vec`
  // is present because namespaces and templates are walked through, and it is listed without
  // "geo".
  EXPECT_EQ(outline(m), (Names{"struct point", "class Shape", "union value", "enum color",
                               "enum Mode", "struct Vec"}));
  const Symbol* shape = find(m, "Shape");
  ASSERT_NE(shape, nullptr);
  EXPECT_EQ(shape->line, 2);
  EXPECT_EQ(shape->endLine, 13);
  // Members with a parenthesis, one level deep; fields, templates and nested
  // types are passed over.
  EXPECT_EQ(names(shape->methods),
            (Names{"Shape", "area", "~Shape", "at", "operator==", "operator bool", "hook"}));
  // A method gets a name, kind, line range and hash; the comment scan runs for the enclosing type
  // only.
  for (const auto& meth : shape->methods) {
    EXPECT_EQ(meth.kind, "method");
    EXPECT_TRUE(meth.tags.empty());
  }
  EXPECT_EQ(shape->methods[1].line, 5);
  EXPECT_EQ(shape->methods[1].endLine, 5);
  // A member declaration's text includes its ";" but not the indentation before it.
  EXPECT_EQ(shape->methods[1].hash, hashString("virtual double area() const;"));
  EXPECT_TRUE(find(m, "point")->methods.empty());
  // Here the ";" is left out: the specifier ends at its brace and the semicolon belongs to the
  // declaration around it. Stored hashes depend on these exact bounds.
  EXPECT_EQ(find(m, "point")->hash, hashString("struct point { int x; int y; }"));
  // `len` appears only as a method. The walk does not enter a specifier, so its inline definition
  // is not reported a second time as a function.
  EXPECT_EQ(names(find(m, "Vec")->methods), (Names{"len"}));
}

TEST(CFamilyReader, TypedefsAndMacros) {
  // Only a plain name among the declarators counts, and the last such name wins. In "pair_t,
  // *pair_p" the second is a pointer declarator, so `pair_t` stays. The walk ends at the typedef,
  // so the struct `pair` defined inside it gives no symbol of its own.
  const std::string src =
      "typedef struct { int x; } Point;\n"                 // 1: the type, not the struct
      "typedef int (*cb_t)(int);\n"                        // 2: nothing
      "typedef unsigned long ulong_t;\n"                   // 3
      "typedef __ssize_t ssize_t;\n"                       // 4: a standard name being declared
      "typedef struct node *node_p;\n"                     // 5: nothing (not "node")
      "typedef struct pair { int a; } pair_t, *pair_p;\n"  // 6
      "#define MAX_LEN 256\n"                              // 7
      "#define SQR(x) ((x)*(x))\n"                         // 8
      "#define LONG \\\n"                                  // 9
      "  (1 + \\\n"                                        // 10
      "   2)\n"                                            // 11
      "#define EMPTY\n";                                   // 12
  FileManifest m = parseCFamily("t.h", src, "c");
  EXPECT_EQ(outline(m),
            (Names{"type Point", "type ulong_t", "type ssize_t", "type pair_t", "constant MAX_LEN",
                   "constant SQR", "constant LONG", "constant EMPTY"}));
  const Symbol* maxLen = find(m, "MAX_LEN");
  // The directive's node may take in its line feed, so the reader trims the text before hashing;
  // the hash must equal that of the bare directive.
  EXPECT_EQ(maxLen->hash, hashString("#define MAX_LEN 256"));
  // A directive ends on its own line, not on the line after its line feed.
  EXPECT_EQ(maxLen->line, 7);
  EXPECT_EQ(maxLen->endLine, 7);
  // Backslash continuations belong to the directive, so the macro spans three lines, 9 to 11.
  EXPECT_EQ(find(m, "LONG")->line, 9);
  EXPECT_EQ(find(m, "LONG")->endLine, 11);
  // A typedef is hashed with its ";", unlike a struct specifier, because the type definition's
  // node includes it.
  EXPECT_EQ(find(m, "Point")->hash, hashString("typedef struct { int x; } Point;"));
}

TEST(CFamilyReader, CommentBlockTagsAndRegion) {
  // Each symbol has its own comment block directly above it. The later two blocks follow other
  // code closely, so the exact tag lists below also show that no tag is carried over from a
  // neighbour.
  const std::string src =
      "// ── Parsing ──\n"
      "// Reads a header.\n"
      "// $parser $io\n"
      "int read_header(void) { return 0; }\n"
      "\n"
      "// $config\n"
      "#define LIMIT 4\n"
      "// $shape\n"
      "struct s { void m(); };\n";
  FileManifest m = parseCFamily("a.cpp", src, "cpp");
  ASSERT_EQ(m.symbols.size(), 3u);
  EXPECT_EQ(m.symbols[0].tags, (Names{"parser", "io"}));
  EXPECT_EQ(m.symbols[0].region, "Parsing");
  EXPECT_TRUE(m.symbols[0].doc.empty());  // the comment text is not kept
  EXPECT_EQ(m.symbols[1].tags, (Names{"config"}));
  EXPECT_EQ(m.symbols[2].tags, (Names{"shape"}));
  ASSERT_EQ(m.symbols[2].methods.size(), 1u);
  // "$shape" stays on the struct and is not handed down to its method.
  EXPECT_TRUE(m.symbols[2].methods[0].tags.empty());
}

TEST(CFamilyReader, CppHeadersReadWithTheCGrammarStillGiveTheirFunctions) {
  // A ".h" file is "c": the C grammar meets C++ and recovers around it.
  const std::string src =
      "namespace n {\nclass A { public: int f(); };\n}\nint g(int x) { return x; }\n";
  // Only `g` is checked. What the C grammar makes of the namespace and the class is left open, as
  // that depends on its error recovery.
  FileManifest m = parseCFamily("a.h", src, "c");
  EXPECT_EQ(m.language, "c");
  ASSERT_NE(find(m, "g"), nullptr);
  EXPECT_EQ(find(m, "g")->line, 4);
}

TEST(CFamilyTreeErrors, OnlyErrorNodesCount) {
  struct Case {
    const char* src;
    bool error;
  };
  // In the second and third rows the tree has missing nodes, so ts_node_has_error is true and the
  // walk goes down, yet it finds no node of type "ERROR". Testing that flag alone would turn both
  // rows to true and start the line supplement for them.
  const Case cases[] = {
      {"int f(void) { return 1; }\n", false},
      {"int x = 1\n", false},                      // a missing ";" is inserted, not an error
      {"int g(int a) {\n  return a +;\n", false},  // missing identifier and "}"
      {"int x = {\nint y;\n", true},
      {"int a = (;\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    ParseOutcome out = parseWithTimeout(grammarFor("c"), c.src);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(cTreeHasErrors(out.root()), c.error);
  }
  // A null node is answered before any walk starts.
  EXPECT_FALSE(cTreeHasErrors(TSNode{}));
}

TEST(CFamilySupplement, RunsOnlyWhenTheTreeHoldsAnErrorNode) {
  // No error node: the tree folds parse_header into g's unclosed body and
  // the line supplement does not run, however much was missed.
  const std::string clean =
      "int g(int a) {\n"
      "  return a +;\n"
      "static int parse_header(const char *buf) {\n"
      "  return 0;\n"
      "}\n";
  FileManifest m = parseCFamily("a.c", clean, "c");
  EXPECT_EQ(outline(m), (Names{"function g"}));

  // The unclosed initialiser at the top is what produces the error node; the lines after it each
  // try one rule of the supplement. "else if (ready) {" does match the function pattern, with
  // "else" read as a type and "if" as the name, and is then refused by the keyword list.
  const std::string broken =
      "int x = {\n"                                   // 1: an error node
      "// $hdr\n"                                     // 2
      "static int parse_header(const char *buf) {\n"  // 3
      "  return 0;\n"                                 // 4
      "}\n"                                           // 5
      " static int indented(const char *buf) {\n"     // 6
      "}\n"                                           // 7
      "typedef unsigned long ulong_t;\n"              // 8
      "else if (ready) {\n"                           // 9
      "int done(void) { return 1; }\n"                // 10
      "enum class Mode : int;\n"                      // 11
      "union box {\n"                                 // 12
      "struct link {\n"                               // 13
      "typedef struct wide\n"                         // 14
      "  { int a; } wide_t;\n";                       // 15
  m = parseCFamily("b.c", broken, "c");
  std::vector<std::string> fromLines;
  // An end line of 0 marks a symbol from the supplement, which never sets one; tree symbols have a
  // one-based end line. That makes it possible to tell the two sources apart in one list.
  for (const auto& s : m.symbols) {
    if (s.endLine != 0) continue;
    fromLines.push_back(s.kind + " " + s.name + " @" + std::to_string(s.line));
  }
  // "done" and "link" come from the tree and are not repeated; the indented
  // line and the keyword line give nothing; a typedef over two lines is not
  // read.
  EXPECT_EQ(fromLines, (Names{"function parse_header @3", "type ulong_t @8", "enum Mode @11",
                              "union box @12"}));
  const Symbol* ph = find(m, "parse_header");
  ASSERT_NE(ph, nullptr);
  // The supplement sees only the head of a declaration, so it hashes kind and name instead of the
  // text. This hash stays the same when the body changes.
  EXPECT_EQ(ph->hash, hashString("function:parse_header"));
  EXPECT_EQ(ph->tags, (Names{"hdr"}));
  for (const char* once : {"done", "link"}) {
    // A count of exactly one catches both a name that was lost and one that was added twice.
    EXPECT_EQ(std::count_if(m.symbols.begin(), m.symbols.end(),
                            [once](const Symbol& s) { return s.name == once; }),
              1)
        << once;
  }
  // The tree's symbols first, then the supplement's.
  EXPECT_NE(m.symbols.front().endLine, 0);
}

TEST(CFamilySupplement, PatternsOnFirstColumnLines) {
  struct Case {
    const char* line;
    const char* want;  // "kind name", or "" for nothing
  };
  // The keyword list is applied to the captured name only: "else if (ready) {" captures "if" and
  // is refused, while "return foo(x) {" captures "foo" and passes. "while (x) {" matches no
  // pattern at all, since a word must stand before the name. The enum and union patterns need no
  // brace, the struct pattern does, and a typedef's name must stand right before the ";", which
  // rules out `cb_t`.
  const Case cases[] = {
      {"static int parse_header(const char *buf) {", "function parse_header"},
      {"char **split_all(char *s, int n)  {  ", "function split_all"},
      {"int main(void)\r", ""},  // no brace on the line
      {"else if (ready) {", ""},
      {"while (x) {", ""},
      {"return foo(x) {", "function foo"},
      {"enum class Color {", "enum Color"},
      {"enum flags", "enum flags"},
      {"union u {", "union u"},
      {"struct s;", ""},
      {"struct s {\r", "struct s"},
      {"typedef unsigned long ulong_t;", "type ulong_t"},
      {"typedef int (*cb_t)(int);", ""},
      {"typedef struct {", ""},
      {"", ""},
      {"  int indented(void) {", ""},
      {"\tint tabbed(void) {", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The empty first line puts the tested line at index 1, so the expected line number 2 proves
    // the step from index to one-based line. It also shows that an empty line is skipped.
    std::vector<std::string_view> lines = {"", c.line};
    std::vector<Symbol> out = cRegexSupplement(lines, {});
    if (std::string(c.want).empty()) {
      // The streamed part runs only when the check fails, that is when `out` has an element, so
      // `front()` is never called on an empty list.
      EXPECT_TRUE(out.empty()) << out.front().name;
      continue;
    }
    // A fatal check, because the lines below read `out[0]`.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind + " " + out[0].name, c.want);
    EXPECT_EQ(out[0].line, 2);
    EXPECT_EQ(out[0].endLine, 0);
  }
  // Names already in the list are not repeated, and the list is kept.
  Symbol have;
  have.name = "dup";
  have.kind = "function";
  have.line = 9;
  std::vector<std::string_view> lines = {"char *dup(char *s) {", "char *dup(char *s) {",
                                         "int other(void) {"};
  std::vector<Symbol> out = cRegexSupplement(lines, {have});
  EXPECT_EQ(names(out), (Names{"dup", "other"}));
  EXPECT_EQ(out[0], have);
}

// A bounded sample of the corpus the benchmark reads whole (bench/readers_c):
// every n-th C file and every (n/5)-th C++ file of the system headers and
// googletest sources. ZV_CFAMILY_STRIDE=n changes n (default 40).
TEST(CFamilyCorpus, SampleHasNoFaultAndLinesWithinTheFile) {
  namespace fs = std::filesystem;
  std::vector<std::string> all, cpp;
  for (const char* root : {"/usr/include", "/usr/src/googletest"}) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    // The error_code forms keep an unreadable directory from throwing; a failed step ends this
    // root and keeps the files found so far. An error left by `is_regular_file`, for example on a
    // dangling link, does not end the loop, because `increment` sets `ec` anew before it is
    // tested.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string lang = detectLanguage(it->path().string());
      if (lang == "c" && it->is_regular_file(ec)) all.push_back(it->path());
      if (lang == "cpp" && it->is_regular_file(ec)) cpp.push_back(it->path());
    }
  }
  if (all.empty() && cpp.empty())
    ZV_SKIP_MISSING("the C and C++ files of /usr/include") << "no C or C++ files on this machine";
  size_t stride = 40;
  // Text that is not a number makes atoi return 0, so it is ignored like zero and negative values,
  // and the default stays.
  if (const char* s = std::getenv("ZV_CFAMILY_STRIDE"); s && std::atoi(s) > 0)
    stride = static_cast<size_t>(std::atoi(s));
  std::vector<std::string> sample;
  for (auto* list : {&all, &cpp}) {
    // Directory order is unspecified; sorting makes the same files come up on each run over the
    // same tree.
    std::sort(list->begin(), list->end());
    // With the default of 40 the C++ step is 8. For a stride below 5 the division gives 0, and the
    // lower bound of 1 keeps the loop below moving forward.
    const size_t step = list == &all ? stride : std::max<size_t>(1, stride / 5);
    for (size_t i = 0; i < list->size(); i += step)
      sample.push_back((*list)[i]);
  }

  size_t files = 0, cppFiles = 0, symbols = 0, supplement = 0, bytes = 0;
  std::vector<std::string> failures;
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& path : sample) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string src = ss.str();
    const std::string lang = detectLanguage(path);
    // One more than the line feeds, so a last line without one is counted: "a\nb" gives 2. A file
    // that ends in a line feed gets one line more than it has text, which makes the upper bound
    // looser by one.
    const int64_t lineCount = static_cast<int64_t>(std::count(src.begin(), src.end(), '\n')) + 1;
    const auto f0 = std::chrono::steady_clock::now();
    // Goes through the general parse entry, so the language dispatch is covered too. Only this
    // call is timed; reading the file happens before the clock starts.
    FileManifest m = parseFileSource(path, lang, src);
    if (std::chrono::steady_clock::now() - f0 > parseBudget(src.size()))
      failures.push_back(path + ": over budget");
    if (m.language != lang) failures.push_back(path + ": language " + m.language);
    auto check = [&](const Symbol& s) {
      // An end line of 0 is accepted because supplement symbols have none. Otherwise start and end
      // must be in order and inside the file.
      const bool ok = s.line >= 1 && s.line <= lineCount &&
                      (s.endLine == 0 || (s.line <= s.endLine && s.endLine <= lineCount));
      if (!ok)
        failures.push_back(path + ": " + s.name + " " + std::to_string(s.line) + "-" +
                           std::to_string(s.endLine) + " of " + std::to_string(lineCount));
      // Names must fit on one line: a qualified name split after "::" has to arrive joined.
      // Failures are collected rather than asserted, so one bad file does not hide the others.
      if (s.name.empty() || s.name.find('\n') != std::string::npos)
        failures.push_back(path + ": bad name at line " + std::to_string(s.line));
    };
    for (const auto& s : m.symbols) {
      check(s);
      for (const auto& meth : s.methods)
        check(meth);
      if (s.endLine == 0) supplement++;
    }
    files++;
    if (lang == "cpp") cppFiles++;
    symbols += m.symbols.size();
    bytes += src.size();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf(
      "[ corpus  ] %zu of %zu files (%zu cpp), %.1f MB, %zu symbols (%zu from the line "
      "supplement), %zu failures, %.2f s\n",
      files, all.size() + cpp.size(), cppFiles, bytes / 1e6, symbols, supplement, failures.size(),
      secs);
  // At most 20 failures are listed to keep the log readable; the summary above gives the full
  // number.
  for (size_t i = 0; i < failures.size() && i < 20; i++)
    ADD_FAILURE() << failures[i];
  EXPECT_TRUE(failures.empty());
  // Empty manifests would pass every check above, so this guards against a reader that finds
  // nothing. It asks for more than one symbol per file on average, not in each file.
  EXPECT_GT(symbols, files);  // headers are full of declarations
}

}  // namespace
}  // namespace zv::parsers
