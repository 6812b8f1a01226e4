/*
 * Checks the search routes from request to final JSON, and the row and text writers beneath them.
 * CodeSearchTest indexes one small Go project for all its tests, and its get() sends requests
 * through the per-project router, so most expected answers already carry what the dispatcher adds.
 * Because the project is shared, savings records of earlier tests stay in its store, and tests
 * that replace a handler or the code-map services have to put the default back. The
 * SymbolAnswerRows tests compare the writers that produce JSON text directly with the plain
 * encoder, byte for byte.
 */
#include "web/codesearch.h"
#include "web/testing/projectfixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "base/testing/state_env.h"
#include "index/indexer.h"
#include "index/install.h"
#include "projects/registry.h"
#include "web/projectrouter.h"
#include "web/reads.h"
#include "web/recorder.h"
#include "web/symrows.h"

namespace zv::web {
namespace {

using nlohmann::json;

using testing::writeFile;

// One indexed fixture project "p1" for the whole suite.
class CodeSearchTest : public ::testing::Test {
 protected:
  // The expected answers below depend on this text to the byte: line numbers, body hashes and
  // sizes all follow from it. Names are repeated on purpose: Login and checkPassword are defined
  // once, computeTotal, Do and Reset twice, and buildWidget four times, which gives the context
  // route its single, ambiguous and candidates-only cases.
  static void SetUpTestSuite() {
    tmp = new zv::testing::TempDir();
    root = tmp->sub("proj");
    writeFile(root + "/auth/login.go",
              "package auth\n"
              "\n"
              "// Login checks the credentials of a user.\n"
              "func Login(user string, pass string) bool {\n"
              "\tif user == \"\" {\n"
              "\t\treturn false\n"
              "\t}\n"
              "\treturn checkPassword(user, pass)\n"
              "}\n"
              "\n"
              "func checkPassword(user string, pass string) bool {\n"
              "\treturn len(pass) > 8\n"
              "}\n"
              "\n"
              "func computeTotal(n int) int { return n }\n"
              "\n"
              "func Do() {}\n"
              "\n"
              "func buildWidget() {}\n");
    writeFile(root + "/cache/cache.go",
              "package cache\n"
              "\n"
              "func computeTotal(n int) int {\n"
              "\treturn n + 1\n"
              "}\n"
              "\n"
              "func Do() {}\n"
              "\n"
              "func Reset() {}\n"
              "\n"
              "func buildWidget() {}\n");
    writeFile(root + "/store/reset.go",
              "package store\n"
              "\n"
              "func Reset() {}\n"
              "\n"
              "func buildWidget() {}\n");
    writeFile(root + "/ui/widget.go",
              "package ui\n"
              "\n"
              "func buildWidget() {}\n");
    Status indexed = testing::listAndIndexP1(root);
    // The status text is printed on failure, since without an index every test of the suite would
    // fail for the same reason.
    ASSERT_TRUE(indexed.isOk()) << indexed.message();
  }
  static void TearDownTestSuite() {
    // The project is forgotten while its folder still exists; deleting the TempDir comes after.
    testing::forgetProject(root);
    delete tmp;
    tmp = nullptr;
  }

  // GET through the per-project router, as an agent.
  TestResponse get(const std::string& sub, bool agent = true) {
    // The request carries the full path with its query, while the router below gets the part
    // before "?" as a separate argument.
    Request r = Request::make("GET", "/api/project/p1/" + sub);
    r.remoteAddr = "127.0.0.1:40000";
    if (agent) r.setHeader("X-Zorvane-Agent", "otter");
    size_t q = sub.find('?');
    TestResponse w;
    // For "query?q=login" the router is given "query"; without a "?" find gives npos and `sub` is
    // passed whole.
    routeProject(w, r, "p1", q == std::string::npos ? sub : sub.substr(0, q));
    return w;
  }

  // Static because the suite's setup and teardown are static and run once, while gtest makes a new
  // fixture object for each test.
  static zv::testing::TempDir* tmp;
  static std::string root;
};
zv::testing::TempDir* CodeSearchTest::tmp = nullptr;
std::string CodeSearchTest::root;

// The body of an answer as JSON, for comparing whole answers.
json body(const TestResponse& w) {
  // Parsing takes key order and spacing out of the comparison. Text that isn't JSON throws, which
  // gtest reports as a failure of the test.
  return json::parse(w.body);
}

// Each case fixes a whole answer, so a field added to or dropped from a route shows up here. The
// "tokens" values depend on the size of the answer and have to be updated along with any change of
// its text.
TEST_F(CodeSearchTest, QueryAnswersCompareWhole) {
  struct Case {
    std::string sub;
    int status;
    std::string want;
  };
  // The first two cases differ in "files": "login" also names a file and "computeTotal" doesn't,
  // so the second answer has no such member. The symbol route takes no choice among definitions:
  // for computeTotal, defined twice, it returns the record of auth/login.go.
  const Case cases[] = {
      {"query?q=login", 200, R"({"count":1,"files":[{"path":"auth/login.go","symbols":5}],
        "symbols":[{"file":"auth/login.go","name":"Login","kind":"function","domain":"auth",
        "line":4,"intent":"function Login"}],
        "text":"code_query \"login\":\nfn Login()  [auth]  auth/login.go:4\n","tokens":63})"},
      {"query?q=computeTotal", 200, R"({"count":2,"symbols":[
        {"file":"auth/login.go","name":"computeTotal","kind":"function","domain":"general",
         "line":15,"intent":"function computeTotal"},
        {"file":"cache/cache.go","name":"computeTotal","kind":"function","domain":"general",
         "line":3,"intent":"function computeTotal"}],
        "text":"code_query \"computeTotal\":\nfn computeTotal()  auth/login.go:15\nfn computeTotal()  cache/cache.go:3\n",
        "tokens":98})"},
      {"query?q=zzz", 200, R"({"count":0,"symbols":[],
        "text":"(no symbols found for query: zzz) — if the data looks incorrect, run code_help for query syntax and examples.\n",
        "tokens":37})"},
      // A query naming one indexed file answers with its outline.
      {"query?q=auth/login.go", 200, R"({"count":0,"files":[{"path":"auth/login.go","symbols":5}],
        "outline":{"auth/login.go":[{"name":"Login","kind":"function","start":4,"end":9},
          {"name":"checkPassword","kind":"function","start":11,"end":13},
          {"name":"computeTotal","kind":"function","start":15,"end":15},
          {"name":"Do","kind":"function","start":17,"end":17},
          {"name":"buildWidget","kind":"function","start":19,"end":19}]},
        "symbols":[],
        "text":"symbols of auth/login.go (5) — read a range: GET /read?file=auth/login.go&from=A&to=B, or code_context{name, file}:\n  function Login  L4-9\n  function checkPassword  L11-13\n  function computeTotal  L15\n  function Do  L17\n  function buildWidget  L19\n\n",
        "tokens":168})"},
      {"query", 400, R"({"error":"q is required","tokens":7})"},
      {"symbol?name=computeTotal", 200, R"({"bodyHash":"9e9c54e9d7bf26f4","calls":null,
        "domain":"general","file":"auth/login.go","found":true,"intent":"function computeTotal",
        "kind":"function","line":15,"methods":null,"name":"computeTotal","params":null,
        "tokens":53})"},
      {"symbol?name=Nope", 404, R"({"error":"symbol not found: Nope","tokens":9})"},
  };
  for (const auto& c : cases) {
    TestResponse w = get(c.sub);
    EXPECT_EQ(w.status(), c.status) << c.sub;
    // Holds for the 400 and 404 cases too, because the dispatcher sets this header on whatever the
    // route answered.
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(body(w), json::parse(c.want)) << c.sub << "\n" << w.body;
  }
}

// Walks the context route from a clear name through an ambiguous one to names that give candidates
// without source, then through the failures. "picked":false with an empty "source" marks the
// answers for which no definition was chosen.
TEST_F(CodeSearchTest, ContextAnswersCompareWhole) {
  struct Case {
    std::string sub;
    int status;
    std::string want;
  };
  const Case cases[] = {
      // One definition: source to the stored end line, with its resolved calls.
      {"context?name=Login", 200, R"({"bodyHash":"3aaecc32dce13441",
        "calls":[{"name":"checkPassword","file":"auth/login.go","line":11,"domain":"auth",
                  "intent":"function checkPassword"}],
        "domain":"auth","file":"auth/login.go","intent":"function Login","kind":"function",
        "line":4,"lines":6,"name":"Login",
        "source":"func Login(user string, pass string) bool {\n\tif user == \"\" {\n\t\treturn false\n\t}\n\treturn checkPassword(user, pass)\n}",
        "tokens":99})"},
      // Two definitions of a plain name: the first one, marked ambiguous. Its
      // end line is its first line, so the source runs to the end of its block.
      {"context?name=computeTotal", 200, R"({"ambiguous":true,"bodyHash":"9e9c54e9d7bf26f4",
        "calls":[],
        "candidates":[{"name":"computeTotal","kind":"function","file":"auth/login.go","line":15},
                      {"name":"computeTotal","kind":"function","file":"cache/cache.go","line":3}],
        "candidates_total":2,"domain":"general","file":"auth/login.go",
        "hint":"2 symbols are named 'computeTotal'; this is auth/login.go:15. Pass file=<path> (or file=<path>:<line>) to choose: auth/login.go:15, cache/cache.go:3",
        "intent":"function computeTotal","kind":"function","line":15,"lines":1,
        "name":"computeTotal","source":"func computeTotal(n int) int { return n }\n",
        "tokens":154})"},
      {"context?name=computeTotal&file=cache/cache.go", 200, R"({"bodyHash":"68feb6d2dc004098",
        "calls":[],"domain":"general","file":"cache/cache.go","intent":"function computeTotal",
        "kind":"function","line":3,"lines":3,"name":"computeTotal",
        "source":"func computeTotal(n int) int {\n\treturn n + 1\n}","tokens":57})"},
      // Candidates only: a generic name, a short name, four definitions of equal rank.
      {"context?name=Reset", 200, R"({"ambiguous":true,"calls":[],
        "candidates":[{"name":"Reset","kind":"function","file":"cache/cache.go","line":9},
                      {"name":"Reset","kind":"function","file":"store/reset.go","line":3}],
        "candidates_total":2,
        "hint":"'Reset' is a common name defined in 2 places: no source is returned without file=. Pass file=<path> (or file=<path>:<line>): cache/cache.go:9, store/reset.go:3",
        "lines":0,"name":"Reset","picked":false,"source":"","tokens":111})"},
      {"context?name=Do", 200, R"({"ambiguous":true,"calls":[],
        "candidates":[{"name":"Do","kind":"function","file":"auth/login.go","line":17},
                      {"name":"Do","kind":"function","file":"cache/cache.go","line":7}],
        "candidates_total":2,
        "hint":"'Do' is a common name defined in 2 places: no source is returned without file=. Pass file=<path> (or file=<path>:<line>): auth/login.go:17, cache/cache.go:7",
        "lines":0,"name":"Do","picked":false,"source":"","tokens":108})"},
      {"context?name=buildWidget", 200, R"({"ambiguous":true,"calls":[],
        "candidates":[{"name":"buildWidget","kind":"function","file":"auth/login.go","line":19},
                      {"name":"buildWidget","kind":"function","file":"cache/cache.go","line":11},
                      {"name":"buildWidget","kind":"function","file":"store/reset.go","line":5},
                      {"name":"buildWidget","kind":"function","file":"ui/widget.go","line":3}],
        "candidates_total":4,
        "hint":"'buildWidget' is a common name defined in 4 places: no source is returned without file=. Pass file=<path> (or file=<path>:<line>): auth/login.go:19, cache/cache.go:11, store/reset.go:5, ui/widget.go:3",
        "lines":0,"name":"buildWidget","picked":false,"source":"","tokens":162})"},
      // A file that does not define the name: 404 with the candidates.
      {"context?name=Login&file=cache/cache.go", 404, R"({
        "candidates":[{"name":"Login","kind":"function","file":"auth/login.go","line":4}],
        "error":"symbol 'Login' is not defined in cache/cache.go — it is defined in: auth/login.go:4",
        "tokens":45})"},
      {"context?name=Nope", 404, R"({"error":"symbol not found: Nope","tokens":9})"},
      {"context", 400, R"({"error":"name is required","tokens":7})"},
      {"context?name=Login&worktree=a/b", 404,
       R"({"error":"worktree must be the NAME of a worktree folder (one segment: letters, digits, . _ -), got 'a/b'","tokens":27})"},
  };
  for (const auto& c : cases) {
    // A status of 404 comes with two different bodies here, a plain error and an error with
    // candidates, so status and body are both compared.
    TestResponse w = get(c.sub);
    EXPECT_EQ(w.status(), c.status) << c.sub;
    EXPECT_EQ(body(w), json::parse(c.want)) << c.sub << "\n" << w.body;
  }
}

// An unlisted project has to give the store's own failure on each of these routes, as a 503 and
// not as "symbol not found".
TEST_F(CodeSearchTest, UnknownProjectAnswersTheStoreFailure) {
  for (const char* sub : {"query?q=x", "symbol?name=x", "context?name=x"}) {
    // Built by hand because get() always asks for "p1"; the id has to be changed both in the path
    // and in the argument of routeProject.
    Request r = Request::make("GET", std::string("/api/project/nope/") + sub);
    r.setHeader("X-Zorvane-Agent", "otter");
    TestResponse w;
    routeProject(w, r, "nope", std::string(sub).substr(0, std::string(sub).find('?')));
    EXPECT_EQ(w.status(), 503) << sub;
    EXPECT_EQ(body(w)["error"], "project not found") << sub;
  }
}

// Puts a handler of its own into the grep slot to see what the dispatcher keeps and what it
// replaces: status and extra headers pass through, the content type doesn't.
TEST_F(CodeSearchTest, DispatcherRewritesTheCapturedAnswer) {
  ASSERT_TRUE(setProjectHandler("apiGrep", [](Response& w, Request&, const ProjectRouteArgs&) {
                w.setHeader("Content-Type", "text/plain");
                w.setHeader("X-Extra", "1");
                w.setStatus(418);
                // Uses write, not writeOwned, and a plain text type, so the dispatcher can't take
                // the body for encoder output and passes `encoded` as false.
                w.write("{\"total\":10,\"count\":2}\n");
              }).isOk());
  TestResponse w = get("grep?q=x");
  EXPECT_EQ(w.status(), 418);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.header("X-Extra"), "1");
  // Compared as text to show the rewriting itself: "next" and "tokens" are added, the keys come
  // out in ascending order and the trailing line feed is gone. With 2 of 10 results delivered,
  // "next" is 2.
  EXPECT_EQ(w.body, "{\"count\":2,\"next\":2,\"tokens\":6,\"total\":10}");
  // The outline slot has no handler in this test, so the router's own 501 is captured and
  // annotated like a normal answer.
  w = get("outline?file=a.go");
  EXPECT_EQ(w.status(), 501);
  EXPECT_EQ(body(w)["error"], "not implemented yet: GET /api/project/{id}/outline (apiOutline)");
  EXPECT_EQ(body(w)["tokens"], 19);
  // Empties the slot again; the handler would otherwise stay registered for the tests that run
  // later.
  EXPECT_TRUE(setProjectHandler("apiGrep", {}).isOk());
}

TEST(SearchValue, FirstNonEmptyParameter) {
  EXPECT_EQ(searchValue(Request::make("GET", "/x")),
            (std::pair<std::string, std::string>{"q", ""}));
  // An empty "q" counts as missing, and "name" wins over "file" by its place in the list of keys,
  // not in the URL.
  EXPECT_EQ(searchValue(Request::make("GET", "/x?q=&name=Login&file=f")),
            (std::pair<std::string, std::string>{"name", "Login"}));
  EXPECT_EQ(searchValue(Request::make("GET", "/x?d=auth")),
            (std::pair<std::string, std::string>{"d", "auth"}));
}

// The rows written as text are what the encoder writes for the same rows
// built as values: escapes, texts that are not UTF-8, the optional
// "qualified", the row cap.
TEST(SymbolAnswerRows, WrittenAsTheEncoderWritesTheirValues) {
  // Row 0 is plain; the others gather the hard cases, and "qualified" is filled in two of the four
  // so that both forms of a row are written.
  std::vector<Symbol> shown(4);
  shown[0] = {.name = "Login",
              .kind = "function",
              .line = 4,
              .domain = "auth",
              .intent = "function Login",
              .file = "auth/login.go"};
  // Covers quotes, HTML characters, a backslash, control bytes, a negative line, the line
  // separator U+2028, bytes that never occur in UTF-8, and sequences broken off by "/" and by ".".
  shown[1] = {.name = "q\"<&>\\\n\t\x01",
              .kind = "method",
              .line = -3,
              .domain = "",
              .intent = "\xE2\x80\xA8 \xff\xfe bad",
              .file = "a\xc3/\xe2\x82.go",
              .qualified = "T.q"};
  // A character of four bytes, the largest line number and empty texts, which have to be written
  // as "" and not left out.
  shown[2] = {.name = "\xF0\x9F\x98\x80", .kind = "", .line = INT64_MAX, .intent = "", .file = ""};
  shown[3] = {.name = "last", .kind = "var", .line = 0, .qualified = "x.last"};
  // Builds the expected text the slow way, through Json values. The order of the assignments
  // matters, because the encoder keeps it and the results are compared as text. It captures
  // `shown` by reference, so it follows the swap further down.
  auto valueRows = [&](size_t max) {
    Json rows = Json::array();
    for (const Symbol& s : shown) {
      // A cap of 0 means no cap, the same rule that appendSymbolAnswerRows follows.
      if (max > 0 && rows.size() >= max) break;
      Json row = Json::object();
      row["file"] = s.file;
      row["name"] = s.name;
      row["kind"] = s.kind;
      row["domain"] = s.domain;
      row["line"] = s.line;
      row["intent"] = s.intent;
      if (!s.qualified.empty()) row["qualified"] = s.qualified;
      rows.push_back(std::move(row));
    }
    return encodeJSON(rows);
  };
  // Takes no cap, the smallest cap, one below the row count, one equal to it and one above it.
  for (size_t max : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{9}}) {
    // The leading "x" shows that the rows are appended and that earlier text in the buffer
    // survives.
    std::string text = "x";
    const size_t n = appendSymbolAnswerRows(text, shown, max);
    // With four rows, caps 0 and 9 both give 4, and cap 3 gives 3.
    EXPECT_EQ(n, max == 0 || max > shown.size() ? shown.size() : max) << max;
    EXPECT_EQ(text, "x" + valueRows(max)) << max;
  }
  // Thousands of rows (written in parts) as the same rows one by one.
  std::vector<Symbol> many;
  // Repeats the four sample rows in turn up to 1500, so the hard cases fall on both sides of
  // wherever the writer divides its work.
  for (int i = 0; i < 1500; ++i)
    many.push_back(shown[static_cast<size_t>(i) % shown.size()]);
  // Exchanges the lists so that valueRows, which reads `shown`, now encodes the 1500 rows.
  std::swap(many, shown);
  // Caps just below and at 512, one that ends within a later stretch, and none. All are below
  // 1500, so the returned count is the cap itself.
  for (size_t max : {size_t{0}, size_t{511}, size_t{512}, size_t{1001}}) {
    std::string text;
    EXPECT_EQ(appendSymbolAnswerRows(text, shown, max), max == 0 ? shown.size() : max);
    EXPECT_EQ(text, valueRows(max)) << max;
  }
  // An empty list still has to give a complete array and a count of 0, not an empty text.
  std::string none;
  EXPECT_EQ(appendSymbolAnswerRows(none, std::vector<Symbol>{}), 0u);
  EXPECT_EQ(none, "[]");
}

// A long answer text escaped in parts is the text escaped whole: escapes,
// texts that are not UTF-8 (a sequence cut by a line feed among them), line
// and paragraph separators, parts cut where a line feed falls at the part's
// length and past it.
TEST(SymbolAnswerRows, AnswerTextInPartsIsTheTextEscapedWhole) {
  // The fifth piece is 16 KiB exactly, counting its line feed; the last is 20000 bytes without
  // one, so a stretch longer than 16 KiB can lack a line feed to cut at. The fourth begins with
  // two bytes of a three-byte sequence that a line feed breaks off.
  const std::string pieces[] = {"fn Write()  io/io.go:12\n",
                                "   Writes \"p\" <to> & \\ w.\t\x01\n",
                                "\xE2\x80\xA8\xE2\x80\xA9 \xff\xfe bad\n",
                                "\xE2\x82\n\xF0\x9F\x98\x80\n",
                                std::string(16 * 1024 - 1, 'a') + "\n",
                                std::string(20000, 'b')};
  // A fixed seed makes the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  // From the empty text to one of several hundred KiB. The loop stops at the first piece that
  // reaches the total, so a text may be longer than it by up to one piece.
  for (size_t total : {size_t{0}, size_t{100}, size_t{64 * 1024}, size_t{300 * 1024}}) {
    std::string text;
    while (text.size() < total)
      text += pieces[rng() % std::size(pieces)];
    // The line feed in front moves every later byte by one, which shifts the pieces against any
    // fixed cutting length; the one at the end tests a text that closes with a line feed.
    for (const std::string& t : {text, text + "\n", "\n" + text}) {
      std::string whole = "x", parted = "x";
      appendJSONString(whole, t);
      appendAnswerText(parted, t);
      EXPECT_EQ(parted, whole) << t.size();
    }
  }
}

// The rows read from the search entries are those of the entries' copies
// (entrySymbol), members ("Owner.member" in their record's file) and
// escapes among them, one by one and in parts; and the query route's body is
// what the encoder writes for its values, its keys in their order.
TEST(SymbolAnswerRows, EntriesWriteTheRowsOfTheirCopies) {
  // Makes its own project in a local folder, since this suite doesn't use the CodeSearchTest
  // fixture. It is listed under "p1" as well, so the requests below can name that id.
  zv::testing::TempDir tmp;
  const std::string root = tmp.sub("rows");
  // Python, Go and TypeScript are mixed so that members come from classes as well as from a Go
  // receiver. The names overlap on purpose: "area" and "perimeter" each find symbols in more than
  // one file.
  writeFile(root + "/shapes/poly.py",
            "class Polygon:\n"
            "    \"\"\"A \\\"closed\\\" shape \u00e9\t<edges>.\"\"\"\n"
            "\n"
            "    def perimeter(self):\n"
            "        \"\"\"Sum of the sides.\"\"\"\n"
            "        return 0\n"
            "\n"
            "    def area(self):\n"
            "        return 1\n");
  writeFile(root + "/shapes/grid.go",
            "package shapes\n"
            "\n"
            "// Grid holds cells.\n"
            "type Grid struct{ n int }\n"
            "\n"
            "// Area of the grid.\n"
            "func (g *Grid) Area() int { return g.n }\n"
            "\n"
            "func perimeterOf(g Grid) int { return 4 * g.n }\n");
  writeFile(root + "/ui/view.ts",
            "export class View {\n"
            "  area(): number { return 2; }\n"
            "  render(): void {}\n"
            "}\n");
  Status indexed = testing::listAndIndexP1(root);
  ASSERT_TRUE(indexed.isOk()) << indexed.message();
  auto store = projects::registryGet(root);
  ASSERT_TRUE(store.isOk());
  // `flat` is held until the end of the test, as the list below consists of bare pointers that own
  // nothing.
  index::FlatEntriesPtr flat = (*store)->flatEntries();
  ASSERT_TRUE(flat);
  std::vector<const index::SymEntry*> entries(flat->entries.begin(), flat->entries.end());
  // Guards the test itself: if the indexer gave no member entries, the comparison below would pass
  // without having covered them.
  bool members = false;
  for (const index::SymEntry* e : entries)
    members = members || e->member();
  EXPECT_TRUE(members);
  // Thousands of rows are written in parts.
  for (size_t n = entries.size(); entries.size() < 1500;)
    entries.push_back(entries[entries.size() % n]);
  std::vector<Symbol> copies;
  // The copies are made in the same order as the pointers, so both lists describe the same row at
  // each index.
  for (const index::SymEntry* e : entries)
    copies.push_back(index::entrySymbol(*e));
  for (size_t max : {size_t{0}, size_t{1}, size_t{5}, size_t{511}, size_t{512}, size_t{1499}}) {
    std::string fromEntries = "x", fromCopies = "x";
    // The calls inside this check also fill the two texts that the next check compares, so it
    // can't be dropped on its own.
    EXPECT_EQ(appendSymbolAnswerRows(fromEntries, entries, max),
              appendSymbolAnswerRows(fromCopies, copies, max));
    EXPECT_EQ(fromEntries, fromCopies) << max;
  }
  // Includes a query without results and one that names a file, as those bodies have other members
  // than a plain symbol answer.
  for (const char* q :
       {"area", "perimeter", "Polygon", "shapes", "nothing%20here", "grid", "shapes/grid.go"}) {
    Request r = Request::make("GET", std::string("/api/project/p1/query?q=") + q);
    TestResponse w;
    // Calls the route directly, without the dispatcher, so the body is still without the size
    // annotation.
    apiQuery(w, r, "p1");
    ASSERT_EQ(w.status(), 200) << q;
    const Json parsed = Json::parse(w.body);
    // Parsing and encoding again has to give the same bytes. That holds only if the route writes
    // its JSON by hand just as the encoder would, including escapes and key order; the line feed
    // at the end is added by the route.
    EXPECT_EQ(encodeJSON(parsed) + "\n", w.body) << q;
    // Through the dispatcher, which takes the members from where the route
    // wrote them: the annotation of the body read and checked.
    Request viaWords = Request::make("GET", std::string("/api/project/p1/query?q=") + q);
    TestResponse annotated;
    serveProjectSearch(annotated, viaWords, "p1", "query", "test");
    // Two ways to one result: the dispatcher works from the member places, while the expected text
    // comes from annotating the plain body with `encoded` false, so that nothing about it is taken
    // for granted.
    EXPECT_EQ(annotated.body, restAnnotateSize("query", w.body, false)) << q;
    std::vector<BodyMember> members;
    TestResponse placed;
    // viaWords can be used again after the dispatcher ran: without a "$" in the value its query
    // was not rewritten.
    apiQueryInto(placed, viaWords, "p1", &members);
    EXPECT_EQ(placed.body, w.body) << q;
    std::vector<std::string> placedKeys;
    for (const BodyMember& m : members) {
      placedKeys.emplace_back(m.key);
      // Places are half-open, from the first byte of the value up to but not including `to`, so
      // the length is to - from.
      EXPECT_EQ(encodeJSON(parsed[std::string(m.key)]), w.body.substr(m.from, m.to - m.from))
          << q << " " << m.key;
    }
    std::vector<std::string> parsedKeys;
    for (auto it = parsed.begin(); it != parsed.end(); ++it)
      parsedKeys.push_back(it.key());
    // Equal lists prove that no member is missing or listed twice and that the places follow the
    // order of the body.
    EXPECT_EQ(placedKeys, parsedKeys) << q;
    std::vector<std::string> keys;
    for (auto it = parsed.begin(); it != parsed.end(); ++it)
      keys.push_back(it.key());
    // An assertion that ends the test, because the lines below index the first three keys.
    ASSERT_GE(keys.size(), 3u) << q;
    EXPECT_EQ(keys[0], "symbols") << q;
    EXPECT_EQ(keys[1], "count") << q;
    EXPECT_EQ(keys[2], "text") << q;
    EXPECT_EQ(parsed["count"], parsed["symbols"].size()) << q;
  }
  // Forgotten before `tmp` goes out of scope and with it the folder.
  testing::forgetProject(root);
}

TEST_F(CodeSearchTest, CodeMapReferencesAreExpandedAndRecorded) {
  // The installed list function captures this local by reference, so the services have to be taken
  // out again before the test returns.
  CodeMapEntry auth{"cm_1", "$auth", "Auth", "done", {"auth/login.go"}, {"Login"}, "", false};
  CodeMapServices svc;
  svc.list = [&](const std::string& project) -> std::optional<std::vector<CodeMapEntry>> {
    // Gives nullopt for other projects, the answer that makes expandSearchValue return at once.
    if (project != "p1") return std::nullopt;
    return std::vector<CodeMapEntry>{auth};
  };
  svc.expandPaths = [](index::Store*, const std::string&, const std::string& text,
                       const std::vector<CodeMapEntry>& maps) {
    ExpandResult er{text, {}};
    // Finds each occurrence, so "$auth $auth Login" gives two expansions of one code map. The text
    // is returned uncleaned; cutting the references is left to the dispatcher.
    for (size_t at = text.find("$auth"); at != std::string::npos; at = text.find("$auth", at + 1))
      er.expansions.push_back({"$auth", maps[0].Label, maps[0].Files, maps[0].Symbols, "", {}});
    return er;
  };
  svc.matchCodeMaps = [](const std::vector<CodeMapEntry>& maps, const std::string& q,
                         const std::string&) {
    // Looks for "login" in lower case and without the "$", so a match shows which text the route
    // handed on.
    return q.find("login") != std::string::npos ? maps : std::vector<CodeMapEntry>{};
  };
  setCodeMapServices(svc);

  // "%24auth%20login" is "$auth login" once decoded. The dispatcher cuts the reference and the
  // route searches for "login".
  TestResponse w = get("query?q=%24auth%20login");
  EXPECT_EQ(w.status(), 200);
  json j = body(w);
  // The "context" part comes from searching the cleaned value within the files of the code map:
  // Login matches, and the other four symbols of that file don't.
  EXPECT_EQ(j["codemap"], json::parse(R"([{"ref":"$auth","label":"Auth","files":["auth/login.go"],
    "symbols":["Login"],"context":[{"file":"auth/login.go","symbols":[
    {"name":"Login","line":4,"kind":"function","intent":"function Login"}]}]}])"));
  EXPECT_EQ(j["count"], 1);  // the route saw "login" only
  // A separate field from "codemap": that one comes from the reference written in the value, this
  // one from matching the cleaned query against the code maps.
  EXPECT_EQ(j["codemap_hits"], json::parse(R"([{"key":"$auth","label":"Auth",
    "files":["auth/login.go"],"symbols":["Login"]}])"));

  // Twice the same key: two expansions, the reference recorded twice.
  w = get("query?q=%24auth+%24auth+Login");
  // Decoded, the value is "$auth $auth Login", since "+" stands for a blank. Repeated keys are not
  // merged.
  EXPECT_EQ(body(w)["codemap"].size(), 2u);
  // A value made only of references: the route answers as for a missing q.
  w = get("query?q=%24auth");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(body(w)["error"], "q is required");
  // The field is added to an error body as well, as that too is a JSON object.
  EXPECT_EQ(body(w)["codemap"].size(), 1u);
  // Back to empty services, so later tests find no code maps and nothing calls the lambda that
  // refers to `auth`.
  setCodeMapServices({});

  std::vector<projects::SavedRecord> recs =
      projects::SavingsStore(projectHandles().sdb("p1")).List();
  std::vector<std::pair<std::string, std::string>> cm;
  // Keeps just the records with a reference, which leaves out those that other tests wrote to the
  // shared project.
  for (const auto& r : recs)
    if (!r.CodeMapRef.empty()) cm.emplace_back(r.CodeMapRef, r.RawRequest);
  // The newest record comes first. The raw request is the query as it was sent, still escaped and
  // with its references, and the request that ended in 400 left no record here.
  EXPECT_EQ(cm, (std::vector<std::pair<std::string, std::string>>{
                    {"$auth $auth", "q=%24auth+%24auth+Login"}, {"$auth", "q=%24auth%20login"}}));
}

TEST_F(CodeSearchTest, SavingsRecordsOfTheRoutes) {
  get("symbol?name=Login");
  get("context?name=Login");
  get("context?name=Reset");  // candidates only: not recorded
  // Records come newest first: index 0 is the context request and index 1 the symbol request
  // before it. The call for Reset came last, so a record of it would have pushed both down.
  std::vector<projects::SavedRecord> recs =
      projects::SavingsStore(projectHandles().sdb("p1")).List();
  // At least two, not exactly two, because the store is shared with the other tests of the suite.
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0].Tool, "code_context");
  EXPECT_EQ(recs[0].Query, "Login");
  EXPECT_EQ(recs[0].Sender, "otter");
  EXPECT_EQ(recs[0].RawRequest, "name=Login");
  EXPECT_EQ(recs[1].Tool, "code_symbol");
  EXPECT_GT(recs[1].CompTokens, 0);
}

TEST_F(CodeSearchTest, QueryFileMatchesScoresNames) {
  // Terms come out in lower case and without quotes, commas or the star. "!skip" is dropped as an
  // exclusion and "a" as too short, while "&" separates terms and the slash stays inside "x/y".
  EXPECT_EQ(queryTerms("Login, !skip |a \"Cache*\"&x/y"),
            (std::vector<std::string>{"login", "cache", "x/y"}));
  auto store = projects::registryGet(root);
  ASSERT_TRUE(store.isOk());
  auto files = store.value()->cachedFiles();
  // Keeps the order in which the matches are returned, so the checks below test the ranking as
  // well as the selection.
  auto paths = [&](std::string_view q) {
    std::vector<std::string> out;
    for (const auto& h : queryFileMatches(*files, q))
      out.push_back(h.Path);
    return out;
  };
  EXPECT_EQ(paths("RESET"), (std::vector<std::string>{"store/reset.go"}));  // stem, any case
  EXPECT_EQ(paths("che"), (std::vector<std::string>{"cache/cache.go"}));    // inside the name
  EXPECT_EQ(paths("ui/"), (std::vector<std::string>{"ui/widget.go"}));      // a path part
  EXPECT_EQ(paths("o"), (std::vector<std::string>{}));                      // one byte
  EXPECT_EQ(paths("widget cache"),
            (std::vector<std::string>{"cache/cache.go", "ui/widget.go"}));  // score, then path
  // Files without symbols are listed too, and the block ends with an empty line that sets it off
  // from what follows.
  EXPECT_EQ(renderQueryFiles({{"a.go", 2}, {"b.go", 0}}),
            "files named like the query:\n  a.go (2 symbols)\n  b.go (0 symbols)\n\n");
}

// The body is compared as text, not parsed, because the key order is the point: annotation would
// have sorted the keys. "next" is 4, the line after the last one delivered, with 3 of 19 lines
// read.
TEST_F(CodeSearchTest, ReadRouteIsNotAnnotatedAndIsRecorded) {
  TestResponse w = get("read?file=auth/login.go&from=1&to=3&numbers=0");
  EXPECT_EQ(w.status(), 200);
  // The reader's own key order: no size annotation by the dispatcher.
  EXPECT_EQ(w.body,
            "{\"file\":\"auth/login.go\",\"from\":1,\"to\":3,\"lines\":3,\"total_lines\":19,"
            "\"tokens\":15,\"truncated\":false,\"next\":4,\"text\":\"package auth\\n\\n// Login "
            "checks the credentials of a user.\\n\"}\n");
  std::vector<projects::SavedRecord> recs =
      projects::SavingsStore(projectHandles().sdb("p1")).List();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].Tool, "read");
  // The range is part of the recorded query, and the recorded token count is the "tokens" value of
  // the answer itself.
  EXPECT_EQ(recs[0].Query, "auth/login.go:1-3");
  EXPECT_EQ(recs[0].CompTokens, 15);
  EXPECT_EQ(recs[0].Sender, "otter");
  // Without an agent the read is refused.
  EXPECT_EQ(get("read?file=auth/login.go", false).status(), 400);
}

TEST_F(CodeSearchTest, ContextFileOutline) {
  auto store = projects::registryGet(root);
  ASSERT_TRUE(store.isOk());
  // The fixture file has 329 bytes; at four bytes a token, rounded up, that is 332 / 4 = 83. A
  // symbol on one line shows a single number, such as "15", instead of a range.
  const std::string want =
      "auth/login.go \u2014 19 lines, ~" + std::to_string((329 + 3) / 4) +
      " tokens whole, 5 symbols. Ask a symbol (code_context <name>) or a range (code_context "
      "name=\"auth/login.go:<from>-<to>\").\n"
      "4-9 function Login\n"
      "11-13 function checkPassword\n"
      "15 function computeTotal\n"
      "17 function Do\n"
      "19 function buildWidget\n";
  // Backslashes, a leading "./" and blanks around the name all have to lead to the same indexed
  // path, and the heading shows that path rather than the spelling given.
  for (const char* name : {"auth/login.go", ".\\auth\\login.go", " ./auth/login.go "}) {
    ContextAnswer a = contextFileOutline(store.value().get(), root, name, "otter", nullptr);
    EXPECT_TRUE(a.handled) << name;
    EXPECT_EQ(a.text, want) << name;
  }
  // Unhandled means the name is not an indexed file. "auth/login." shows that a path cut short is
  // not completed to a longer one, and the empty name gives no outline either.
  for (const char* name : {"Makefile", "auth/login.", "nothere.go", ""})
    EXPECT_FALSE(contextFileOutline(store.value().get(), root, name, "otter", nullptr).handled)
        << name;
  // Without a store there is nothing to look the path up in, so even a valid name is reported as
  // unhandled instead of failing.
  EXPECT_FALSE(contextFileOutline(nullptr, root, "auth/login.go", "otter", nullptr).handled);
}

}  // namespace
}  // namespace zv::web
