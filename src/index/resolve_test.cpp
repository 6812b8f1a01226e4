/*
 * Tests name lookup, file selectors, the printed texts, the junk path rules, the collection of
 * local names and the resolution of calls. Lookup tests build cached records in memory and pass
 * them straight to the functions, while call tests save records into a project fixture and resolve
 * against its store. Many cases are near misses, in which one changed character, line or kind
 * turns the result around. Expected lists are compared in order, so they also fix the ranking and
 * the order in which results are added.
 */
#include "index/resolve.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "index/testing/views_fixture.h"

namespace zv::index {
namespace {

using testing::record;
using testing::sym;
using testing::ViewsProject;

using V = std::vector<std::string>;

// The records must be held by the test while it reads candidates, because these point into them.
RecordList cached(const std::vector<FileRecord>& recs) {
  RecordList out;
  auto pool = std::make_shared<InternPool>();  // one pool, as a store's records share
  for (const auto& r : recs)
    out.push_back(makeCachedRecord(r, pool));
  return out;
}

// Reduces each candidate to "file:line" and its rank, so one comparison covers content, rank and
// order.
std::vector<std::pair<std::string, int>> ranks(const std::vector<SymCandidate>& cs) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& c : cs)
    out.emplace_back(c.File + ":" + std::to_string(c.Sym->line), c.Rank);
  return out;
}

TEST(SymbolCandidates, Ranks) {
  auto nested = sym("get", "function", 40);
  nested.depth = 1;
  auto both = sym("get", "function", 60);
  // Matches twice, by name with rank 2 and by qualified name with rank 1. It must appear once,
  // with the lower rank.
  both.depth = 1;
  both.qualified = "get";
  auto top = sym("get", "function", 5);
  top.qualified = "get";
  RecordList recs = cached({record("a.js", {nested, both}), record("b.js", {top})});
  // `top` also matches both ways and keeps rank 0. Its record comes second, so its first place
  // shows that rank goes before record order.
  EXPECT_EQ(
      ranks(symbolCandidates(recs, "get")),
      (std::vector<std::pair<std::string, int>>{{"b.js:5", 0}, {"a.js:60", 1}, {"a.js:40", 2}}));

  // The method and the function can both be reached as "Store.Get": the function through its
  // qualified name with rank 1, the method through owner and name with rank 3.
  auto cls = sym("Store", "struct", 1);
  cls.methods = {sym("Get", "method", 3)};
  auto q = sym("Get", "function", 20);
  q.qualified = "Store.Get";
  recs = cached({record("s.go", {cls, q})});
  EXPECT_EQ(ranks(symbolCandidates(recs, "Store.Get")),
            (std::vector<std::pair<std::string, int>>{{"s.go:20", 1}, {"s.go:3", 3}}));
  // With the bare name the function is an ordinary top-level match and rises from rank 1 to 0; the
  // method stays at 3.
  EXPECT_EQ(ranks(symbolCandidates(recs, "Get")),
            (std::vector<std::pair<std::string, int>>{{"s.go:20", 0}, {"s.go:3", 3}}));
  // Names are compared with case, unlike file selectors.
  EXPECT_TRUE(symbolCandidates(recs, "get").empty());
}

class Resolution : public ::testing::Test {
 protected:
  // All four definitions are at the top level and have rank 0, so candidates keep this order. The
  // paths are chosen for the selectors: "mystore.go" ends in "store.go" without a slash before it,
  // and one path has a backslash.
  void SetUp() override {
    recs = cached({
        record("src/store.go", {sym("Load", "function", 100, 150), sym("Load", "method", 200)}),
        record("src/mystore.go", {sym("Load", "function", 7, 9)}),
        record("lib\\win.go", {sym("Load", "function", 3)}),
    });
  }
  RecordList recs;
};

TEST_F(Resolution, Selectors) {
  Resolved r = resolveSymbol(recs, "Load", "");
  EXPECT_TRUE(r.ambiguous);
  EXPECT_EQ(r.file, "src/store.go");
  EXPECT_EQ(r.candidates.size(), 4u);

  r = resolveSymbol(recs, "Load", "store.go:120");
  EXPECT_FALSE(r.ambiguous);
  EXPECT_EQ(r.sym->line, 100);
  EXPECT_EQ(r.candidates.size(), 4u);  // one left: the full list comes back

  // Blanks around the selector are trimmed. Both definitions in src/store.go fit, so this time the
  // narrowed list comes back.
  r = resolveSymbol(recs, "Load", "  store.go  ");
  EXPECT_TRUE(r.ambiguous);
  EXPECT_EQ(r.candidates.size(), 2u);

  // EndLine 0 spans its own line only.
  EXPECT_EQ(resolveSymbol(recs, "Load", "store.go:200").sym->line, 200);
  r = resolveSymbol(recs, "Load", "store.go:201");
  EXPECT_EQ(r.sym, nullptr);
  EXPECT_TRUE(r.missed);
  EXPECT_FALSE(r.ambiguous);
  EXPECT_EQ(r.candidates.size(), 4u);

  // Case and slash direction do not matter for the match, yet the file is returned as stored, with
  // its backslash.
  EXPECT_EQ(resolveSymbol(recs, "Load", "LIB/WIN.GO").file, "lib\\win.go");
  // An unknown name is not a missed selector: `missed` stays false although a selector was passed.
  r = resolveSymbol(recs, "Nope", "x.go");
  EXPECT_EQ(r.sym, nullptr);
  EXPECT_FALSE(r.missed);
  EXPECT_TRUE(r.candidates.empty());
}

TEST_F(Resolution, SelectorParts) {
  EXPECT_EQ(splitFileSel("src\\a.go:12 "), (std::pair<std::string, int64_t>{"src/a.go", 12}));
  EXPECT_EQ(splitFileSel("C:/x"), (std::pair<std::string, int64_t>{"C:/x", 0}));
  EXPECT_EQ(splitFileSel("a.go:0"), (std::pair<std::string, int64_t>{"a.go:0", 0}));
  EXPECT_EQ(splitFileSel(":5"), (std::pair<std::string, int64_t>{":5", 0}));
  EXPECT_EQ(splitFileSel("a.go:x"), (std::pair<std::string, int64_t>{"a.go:x", 0}));
  EXPECT_TRUE(fileSelMatches("store.go", "src/store.go"));
  EXPECT_TRUE(fileSelMatches("/src/Store.go/", "src/store.go"));
  EXPECT_FALSE(fileSelMatches("store.go", "src/mystore.go"));
}

TEST_F(Resolution, Texts) {
  std::vector<FileRecord> many;
  // Thirteen records are one more than the line prints, which brings out the "+1 more" ending.
  // Only the second is a method, so only it shows its kind.
  for (int i = 1; i <= 13; ++i)
    many.push_back(
        record("f" + std::to_string(i) + ".go", {sym("Run", i == 2 ? "method" : "function", i)}));
  RecordList m = cached(many);
  Resolved r = resolveSymbol(m, "Run", "");
  EXPECT_EQ(candidatesLine(r.candidates),
            "f1.go:1, f2.go:2 (method), f3.go:3, f4.go:4, f5.go:5, f6.go:6, f7.go:7, f8.go:8, "
            "f9.go:9, f10.go:10, f11.go:11, f12.go:12, … +1 more");
  r = resolveSymbol(recs, "Load", "");
  EXPECT_EQ(ambiguityMessage("Load", *r.sym, r.file, r.candidates),
            "4 symbols are named 'Load'; this is src/store.go:100. Pass file=<path> (or "
            "file=<path>:<line>) to choose: src/store.go:100, src/store.go:200 (method), "
            "src/mystore.go:7, lib/win.go:3");
  // The dump fixes the order of the keys as well as the limit of two rows.
  Json rows = candidateRows(r.candidates, 2);
  EXPECT_EQ(rows.dump(), R"([{"name":"Load","kind":"function","file":"src/store.go","line":100},)"
                         R"({"name":"Load","kind":"method","file":"src/store.go","line":200}])");
  EXPECT_EQ(candidateRows(r.candidates, 0).size(), 4u);
  EXPECT_EQ(skippedLine({}), "");
  EXPECT_EQ(skippedLine({"a", "b"}), "a, b");
  // Nine names are one over the limit of eight.
  EXPECT_EQ(skippedLine({"a", "b", "c", "d", "e", "f", "g", "h", "i"}),
            "a, b, c, d, e, f, g, h, … +1");
}

TEST(JunkPaths, Table) {
  struct Case {
    std::string path;
    bool junk;
  };
  // The cases come in pairs around each rule. "settings" and "deadbeef" have the eight characters
  // of a hash but no digit, and "1234abcg" differs from "1234abcd" only in a letter outside hex.
  // "_Quarantine" shows that folder names ignore case, while "quarantine.go" and "src/bak" show
  // that neither a file name nor a plain "bak" folder is enough.
  const Case cases[] = {
      {"assets/index-a1B2c3D4.js", true},
      {"dist/chunk.1a2b3c4d.css", true},
      {"src/app.settings.js", false},
      {"src/app.deadbeef.js", false},  // no digit
      {"x/app-1234abcd.mjs", true},
      {"x/app-1234abcg.js", false},  // not hex
      {"x/app-ABCDEFGH.js", false},
      {"x/app-ABCD_FGH.cjs", true},
      {"_Quarantine/a.go", true},
      {"old-bak/a.go", true},
      {"src\\v2_bak\\a.go", true},
      {"a.go.bak", true},
      {"vendor/x.min.js", true},
      {"quarantine.go", false},
      {"src/bak/a.go", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isJunkSymbolPath(c.path), c.junk) << c.path;
}

TEST(CallerLocals, Patterns) {
  Symbol caller = sym("handle", "function", 1);
  // Covers one form each: a Go parameter with its type, a type with a default, a rest parameter,
  // an object pattern, an array pattern and a name followed by parentheses.
  caller.params = {"ctx context.Context", "x: number = 3", "...rest",
                   "{a, b: c, ...d}",     "[e, f = 2]",    "fn(g, h)"};
  std::set<std::string> got = callerLocals(caller, "");
  // "b" is absent because it is only the key renamed to "c", and "g" and "h" because the commas
  // inside parentheses do not split.
  EXPECT_EQ(got, (std::set<std::string>{"a", "c", "ctx", "d", "e", "f", "fn", "rest", "x"}));

  // One line for each pattern. The last one assigns to the caller's own name, which must not show
  // up in the result, and "_" in the short declaration is dropped as well.
  const std::string body =
      "var v1 = 1; let v2; const v3 = 2;\n"
      "const { p, q: r } = obj;\n"
      "function inner(i1, i2 = 3) {}\n"
      "list.map((m1, m2) => m1 + m2);\n"
      "z => z;\n"
      "g1, _, g2 := f()\n"
      "var goV int\n"
      "handle := 3\n";
  got = callerLocals(sym("handle", "function", 1), body);
  EXPECT_EQ(got, (std::set<std::string>{"g1", "g2", "goV", "i1", "i2", "m1", "m2", "p", "r", "v1",
                                        "v2", "v3", "z"}));
}

class CallDepsTest : public ::testing::Test {
 protected:
  ViewsProject p;
};

// File and name together show which of several definitions with the same name was chosen.
V defNames(const CallDeps& d) {
  V out;
  for (const auto& s : d.defs)
    out.push_back(s.file + ":" + s.name);
  return out;
}

TEST_F(CallDepsTest, Rules) {
  // The parent equals the caller's name, which serves as its key because it has no qualified name.
  // That lets the call to "cb" resolve although "cb" is also a parameter.
  auto closure = sym("cb", "function", 12);
  closure.depth = 1;
  closure.parent = "handle";
  auto caller = sym("handle", "function", 10, 30);
  caller.params = {"cb", "opts"};
  // "get" is listed twice on purpose: it must be reported as skipped only once.
  caller.calls = {"get",    "update",  "cb",  "tidy",   "render", "x",     "emit",
                  "handle", "missing", "get", "helper", "opts",   "remove"};
  auto farNested = sym("helper", "function", 3);
  farNested.depth = 1;
  p.save({
      record("src/app.js", {caller, closure, sym("helper", "function", 40)}, "javascript"),
      record("lib/map.js",
             {sym("get", "function", 1), sym("update", "function", 2), sym("cb", "function", 3),
              sym("x", "function", 4), sym("emit", "method", 5), sym("remove", "function", 6)},
             "javascript"),
      record("lib/view.js", {sym("render", "method", 1), farNested}, "javascript"),
      record("lib/view2.js", {sym("render", "method", 1), sym("opts", "function", 2)},
             "javascript"),
      record("legacy_bak/util.js", {sym("tidy", "function", 1)}, "javascript"),
      record("old/x.min.js", {sym("tidy", "function", 1)}, "javascript"),
  });
  Symbol stored = p.store().getFile("src/app.js")->Symbols[0];
  // The body is empty, so the only locals are the parameters "cb" and "opts".
  CallDeps d = resolveCallDeps(p.store(), stored, "src/app.js", "");
  // get: common name, only elsewhere; update: one function elsewhere; cb: a
  // parameter, so only the closure; tidy: every definition is junk, so all
  // stay; render: two methods; x: one letter; emit: generic and a method;
  // handle: only itself; missing: nothing; helper: the same file wins, the
  // nested one elsewhere is dropped; opts: a parameter without closure;
  // remove: generic but exactly one function.
  EXPECT_EQ(defNames(d), (V{"lib/map.js:update", "src/app.js:cb", "legacy_bak/util.js:tidy",
                            "old/x.min.js:tidy", "src/app.js:helper", "lib/map.js:remove"}));
  // "missing" and "opts" are in neither list: the first has no definition, and the second is a
  // local without a closure, so both leave the loop before a skip is recorded.
  EXPECT_EQ(d.skipped, (V{"get", "render", "x", "emit", "handle"}));

  // The same call with a definition in the caller's file resolves to it.
  auto caller2 = sym("main", "function", 1);
  // The name is in the common table and was skipped above; the definition in the same file now
  // takes precedence.
  caller2.calls = {"get"};
  p.save({record("src/b.js", {caller2, sym("get", "function", 9)}, "javascript")});
  d = resolveCallDeps(p.store(), p.store().getFile("src/b.js")->Symbols[0], "src/b.js", "");
  EXPECT_EQ(defNames(d), V{"src/b.js:get"});
}

TEST_F(CallDepsTest, UpdateWithTwoDefinitionsIsSkipped) {
  auto caller = sym("main", "function", 1);
  caller.calls = {"update"};
  // Both definitions are equally near, so two remain. A generic name needs exactly one, which is
  // why "update" resolved in the test above and is skipped here.
  p.save({record("a.go", {caller}), record("b.go", {sym("update", "function", 1)}),
          record("c.go", {sym("update", "function", 1)})});
  CallDeps d = resolveCallDeps(p.store(), caller, "a.go", "");
  EXPECT_TRUE(d.defs.empty());
  EXPECT_EQ(d.skipped, V{"update"});
}

TEST_F(CallDepsTest, StopsAtForty) {
  // `one` calls 50 names with one definition each, and `three` calls 50 names that are each
  // defined in four files.
  auto one = sym("main", "function", 1);
  auto three = sym("main3", "function", 2);
  std::vector<Symbol> defs;
  for (int i = 0; i < 50; ++i) {
    std::string n = "work" + std::to_string(i);
    one.calls.push_back(n);
    three.calls.push_back("multi" + std::to_string(i));
    defs.push_back(sym(n, "function", i + 1));
  }
  std::vector<FileRecord> recs = {record("main.go", {one, three}), record("lib.go", defs)};
  for (int f = 0; f < 4; ++f) {
    std::vector<Symbol> m;
    for (int i = 0; i < 50; ++i)
      m.push_back(sym("multi" + std::to_string(i), "function", 1));
    recs.push_back(record("m" + std::to_string(f) + ".go", m));
  }
  p.save(recs);
  // One definition per name reaches the limit exactly, so the walk ends at 40 of 50.
  EXPECT_EQ(resolveCallDeps(p.store(), one, "main.go", "").defs.size(), 40u);
  // Three per name: 14 names give 42.
  CallDeps d = resolveCallDeps(p.store(), three, "main.go", "");
  ASSERT_EQ(d.defs.size(), 42u);
  // The first three results are one name in m0.go, m1.go and m2.go; the definition in m3.go is cut
  // off by the limit of three per name.
  EXPECT_EQ(d.defs[0].file, "m0.go");
  EXPECT_EQ(d.defs[2].file, "m2.go");
  EXPECT_EQ(d.defs.back().name, "multi13");
}

TEST(NameTables, Sizes) {
  // Lookups use the lower-case form. "update" and "get" are each checked against the table that
  // must not hold them, because the two tables lead to different rules.
  EXPECT_TRUE(isCommonMethodName("tolowercase"));
  EXPECT_TRUE(isCommonMethodName("t"));
  EXPECT_FALSE(isCommonMethodName("update"));
  EXPECT_TRUE(isGenericMethodName("update"));
  EXPECT_TRUE(isGenericMethodName("sum"));
  EXPECT_FALSE(isGenericMethodName("get"));
}

}  // namespace
}  // namespace zv::index
