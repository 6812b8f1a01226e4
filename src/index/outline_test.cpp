#include "index/outline.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "index/testing/views_fixture.h"
#include "parsers/golang.h"

namespace zv::index {
namespace {

using testing::record;
using testing::sym;
using testing::ViewsProject;

TEST(OutlineRows, ClassWithMethods) {
  auto cls = sym("Shop", "class", 10, 30);
  cls.qualified = "app.Shop";
  auto m1 = sym("sell", "method", 20, 25);
  m1.qualified = "app.Shop.sell";
  cls.methods = {m1, sym("buy", "method", 12, 12)};
  auto deep = sym("inner", "function", 14);
  deep.depth = 4;
  FileRecord rec = record("app.py", {sym("top", "function", 1), cls, deep});
  std::vector<OutlineRow> rows = fileOutlineRows(rec);
  std::vector<OutlineRow> want = {{"top", "function", 1, 0, 0},
                                  {"app.Shop", "class", 10, 30, 0},
                                  {"buy", "method", 12, 12, 1},
                                  {"inner", "function", 14, 0, 4},
                                  {"sell", "method", 20, 25, 1}};
  EXPECT_EQ(rows, want);
  EXPECT_EQ(renderFileOutlineText("app.py", rows, 0),
            "symbols of app.py (5) — read a range: GET /read?file=app.py&from=A&to=B, or "
            "code_context{name, file}:\n"
            "  function top  L1\n"
            "  class app.Shop  L10-30\n"
            "    method buy  L12\n"
            "        function inner  L14\n"
            "    method sell  L20-25\n"
            "\n");
  Json j = rows;
  EXPECT_EQ(j[0].dump(), R"({"name":"top","kind":"function","start":1})");
  EXPECT_EQ(j[2].dump(), R"({"name":"buy","kind":"method","start":12,"end":12,"depth":1})");
}

TEST(OutlineRows, SameLineKeepsClassFirst) {
  auto cls = sym("A", "class", 5, 9);
  cls.methods = {sym("m", "method", 5, 6)};
  auto rows = fileOutlineRows(record("a.js", {cls}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "A");
  EXPECT_EQ(rows[1].Name, "m");
}

TEST(OutlineText, Limit) {
  std::vector<OutlineRow> rows;
  for (int i = 1; i <= 130; ++i)
    rows.push_back({"f" + std::to_string(i), "function", i, 0, 0});
  std::string t = renderFileOutlineText("x.go", rows, 120);
  EXPECT_NE(t.find("  function f120  L120\n  … +10 more: GET /outline?file=x.go&offset=120\n\n"),
            std::string::npos);
  EXPECT_EQ(t.find("f121"), std::string::npos);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1 + 120 + 1 + 1);
  // Exactly the limit: no paging line.
  rows.resize(120);
  EXPECT_EQ(renderFileOutlineText("x.go", rows, 120).find("more:"), std::string::npos);
}

TEST(OutlineIndex, Budget) {
  std::vector<OutlineRow> rows = {{"method", "method", 30, 40, 1},
                                  {"alpha", "function", 20, 25, 0},
                                  {"averyveryverylongname", "function", 2, 0, 0},
                                  {"b", "function", 50, 0, 0}};
  EXPECT_EQ(renderFileOutlineIndex("0123456789", {}, 40), "");
  // "0123456789: " is 12; alpha@20-25 (11 + 2) fits, the long one (23 + 2)
  // does not, b@50 (4 + 2) still does, then method@30-40 (12 + 2) is over.
  EXPECT_EQ(renderFileOutlineIndex("0123456789", rows, 40), "0123456789: alpha@20-25, b@50 (+2)");
  EXPECT_EQ(renderFileOutlineIndex("0123456789", rows, 0),
            "0123456789: averyveryverylongname@2, alpha@20-25, method@30-40, b@50");
}

TEST(OutlineGo, Declarations) {
  const std::string src = R"(package p

import (
	"fmt"
	`os`
)

// A doc.
// Two lines.
func A() {}

func (s *Store) Get() {}

func (l List[K, V]) Len() int { return 0 }

func (x (T)) Paren() {}

var (
	a, b, c = 1, 2, 3
	d, e, f, g int
)

const One = 1

type (
	T struct{}
	U = int
)
)";
  auto d = outlineDeclsGo(src);
  ASSERT_TRUE(d.isOk()) << d.message();
  Json j = *d;
  EXPECT_EQ(j.dump(),
            R"([{"name":"fmt,`os`","kind":"import","start":3,"end":6,"decl_line":3},)"
            R"({"name":"A","kind":"func","start":8,"end":10,"doc_start":8,"decl_line":10},)"
            R"({"name":"Store.Get","kind":"method","start":12,"end":12,"decl_line":12},)"
            R"({"name":"List.Len","kind":"method","start":14,"end":14,"decl_line":14},)"
            R"({"name":"?.Paren","kind":"method","start":16,"end":16,"decl_line":16},)"
            R"({"name":"a,b,c,d,+3","kind":"var","start":18,"end":21,"decl_line":18},)"
            R"({"name":"One","kind":"const","start":23,"end":23,"decl_line":23},)"
            R"({"name":"T,U","kind":"type","start":25,"end":28,"decl_line":25}])");
}

TEST(OutlineGo, SyntaxErrorFallsBackToTheGenericOutline) {
  ViewsProject p;
  const std::string src =
      "package p\n"
      "\n"
      "// Good works.\n"
      "func Good() {}\n"
      "\n"
      "func Broken( {\n"
      "}\n";
  p.write("b.go", src);
  EXPECT_FALSE(outlineDeclsGo(src).isOk());
  FileManifest m = parsers::parseGoFile("b.go", src);
  FileRecord rec = record("b.go", m.symbols);
  auto d = outlineDecls(p.root() + "/b.go", rec);
  ASSERT_TRUE(d.isOk());
  EXPECT_EQ(*d, outlineDeclsGeneric(src, rec));
  ASSERT_FALSE(d->empty());
  EXPECT_EQ((*d)[0], (OutlineDecl{"Good", "function", 3, 4, 3, 4}));

  EXPECT_FALSE(outlineDecls(p.root() + "/missing.go", rec).isOk());
}

TEST(OutlineGeneric, SpansAndComments) {
  const std::string src =
      "# header\n"         // 1
      "import os\n"        // 2
      "\n"                 // 3
      "# about a\n"        // 4
      "@decorator\n"       // 5
      "def a():\n"         // 6
      "    pass\n"         // 7
      "// b note\n"        // 8
      "def b(): pass\n"    // 9
      "def c(): pass\r\n"  // 10
      "  -- c note\r\n"    // 11
      "def d(): pass\n";   // 12
  auto nested = sym("inner", "function", 7);
  nested.depth = 1;
  FileRecord rec = record(
      "m.py", {sym("d", "function", 12), sym("a", "function", 6), nested,
               sym("b", "function", 9, 9), sym("c", "function", 10), sym("zero", "function", 0)});
  std::vector<OutlineDecl> d = outlineDeclsGeneric(src, rec);
  std::vector<OutlineDecl> want = {
      {"a", "function", 4, 6, 4, 6},  // ends where the next symbol (inner, line 7) starts
      {"b", "function", 8, 9, 8, 9},  // the comment above belongs to b
      {"c", "function", 10, 11, 0, 10},
      {"d", "function", 12, 12, 0, 12},  // "  -- c note" lies inside c
  };
  EXPECT_EQ(d, want);
}

TEST(QuerySplit, Rules) {
  ViewsProject p;
  p.save({record("src/auth/login.go", {}), record("a/util.go", {}), record("b/util.go", {}),
          record("lib/net/http.go", {}), record("README", {}), record("Docs/Guide.md", {})});
  auto split = [&](std::string_view q) { return briefQuerySplit(&p.store(), p.root(), q); };
  QuerySplit s = split("fix src/auth/login.go and README");
  EXPECT_EQ(s.files, std::vector<std::string>{"src/auth/login.go"});
  EXPECT_EQ(s.rest, "fix and README");
  s = split("util.go a/util.go");
  EXPECT_EQ(s.files, std::vector<std::string>{"a/util.go"});
  EXPECT_EQ(s.rest, "util.go");
  s = split("net/ `http.go`, (login.go); guide.md. ./a/util.go");
  EXPECT_EQ(s.files, (std::vector<std::string>{"lib/net/", "lib/net/http.go", "src/auth/login.go",
                                               "Docs/Guide.md", "a/util.go"}));
  EXPECT_EQ(s.rest, "");
  s = split(p.root() + "/SRC/auth/login.go " + p.root() + "\\a\\util.go login.go");
  EXPECT_EQ(s.files, (std::vector<std::string>{"src/auth/login.go", "a/util.go"}));
  s = briefQuerySplit(nullptr, p.root(), "src/auth/login.go x");
  EXPECT_TRUE(s.files.empty());
  EXPECT_EQ(s.rest, "src/auth/login.go x");
}

TEST(QuerySplit, FollowsEachStoresFilesAsTheyChange) {
  ViewsProject a, b;
  a.save({record("one/a.go", {})});
  b.save({record("two/b.go", {})});
  auto files = [](ViewsProject& p, std::string_view q) {
    return briefQuerySplit(&p.store(), p.root(), q).files;
  };
  for (int round = 0; round < 2; ++round) {  // the second round reads the kept tables
    EXPECT_EQ(files(a, "a.go b.go"), std::vector<std::string>{"one/a.go"});
    EXPECT_EQ(files(b, "a.go b.go"), std::vector<std::string>{"two/b.go"});
  }
  a.save({record("one/c.go", {})});
  EXPECT_EQ(files(a, "c.go"), std::vector<std::string>{"one/c.go"});
  EXPECT_TRUE(files(b, "c.go").empty());
}

TEST(QueryPathOutlines, Rules) {
  ViewsProject p;
  std::vector<FileRecord> recs;
  for (int i = 1; i <= 5; ++i)
    recs.push_back(record("f" + std::to_string(i) + ".go", {sym("F", "function", i)}));
  p.save(recs);
  Store* s = &p.store();
  EXPECT_EQ(queryPathOutlines(s, p.root(), "f1.go f2.go f3.go f4.go f5.go").paths,
            (std::vector<std::string>{"f1.go", "f2.go", "f3.go"}));
  for (const char* q : {"f1.go refactor", "f1.go | f2.go", "!f1.go", "  ", "nothing.go", "F"})
    EXPECT_TRUE(queryPathOutlines(s, p.root(), q).text.empty()) << q;
  EXPECT_TRUE(queryPathOutlines(nullptr, p.root(), "f1.go").text.empty());
  PathOutlines one = queryPathOutlines(s, p.root(), "f2.go");
  EXPECT_EQ(one.text, renderFileOutlineText("f2.go", one.rows.at("f2.go"), 120));
}

}  // namespace
}  // namespace zv::index
