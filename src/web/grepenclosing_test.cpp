/*
 * Checks that a grep hit is given the innermost symbol around its line. Hand-made records are
 * turned into sorted position lists, and are also put into a project store from which
 * enrichGrepWithSymbols names the hits. One test compares the names with a fixed table; another
 * compares them with a plain search over the position lists, line by line. The store tests set up
 * their own services and state before they open the project, and close its stores at the end.
 */
#include "web/grepenclosing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/state_env.h"
#include "index/install.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::web {
namespace {

// An end of 0 or less means the end is unknown, and an empty qual leaves the plain name in use.
Symbol sym(std::string name, std::string kind, int64_t line, int64_t end, std::string qual = "") {
  Symbol s;
  s.name = std::move(name);
  s.kind = std::move(kind);
  s.line = line;
  s.endLine = end;
  s.qualified = std::move(qual);
  return s;
}

index::FileRecord fixture() {
  index::FileRecord r;
  r.Path = "src/view.ts";
  Symbol view = sym("View", "class", 10, 40);
  view.methods = {sym("render", "method", 12, 20), sym("close", "method", 22, 0)};
  r.Symbols = {sym("helper", "function", 1, 5, "util.helper"), view, sym("open", "function", 50, 0),
               sym("tail", "function", 60, 62)};
  return r;
}

TEST(GrepEnclosing, PositionsOfRecords) {
  SymPosIndex idx = buildSymPosIndex(std::vector<index::FileRecord>{fixture()});
  ASSERT_EQ(idx.count("src/view.ts"), 1u);
  // Methods are merged with the top-level symbols by first line and carry their parent's name as a
  // prefix.
  EXPECT_EQ(idx["src/view.ts"], (std::vector<SymPos>{{1, 5, "util.helper", "function"},
                                                     {10, 40, "View", "class"},
                                                     {12, 20, "View.render", "method"},
                                                     {22, 0, "View.close", "method"},
                                                     {50, 0, "open", "function"},
                                                     {60, 62, "tail", "function"}}));
  // The cached form gives the same positions.
  SymPosIndex cached =
      buildSymPosIndex(std::vector<index::CachedRecordPtr>{index::makeCachedRecord(fixture())});
  EXPECT_EQ(cached, idx);
}

TEST(GrepEnclosing, HitsGetTheInnermostSymbol) {
  // Declared first so that it outlives the install and the environment, since locals are destroyed
  // in reverse order.
  projects::Services run;  // its registries and data-folder state are its own
  projects::Services::Install installed(run);
  zv::testing::StateEnv env;
  index::installIndexServices();
  std::string root = env.tmp().sub("proj");
  std::filesystem::create_directories(root);
  auto st = projects::registryGet(root);
  ASSERT_TRUE(st.isOk()) << st.message();
  // The records go straight into the store and no source file is written to disk; naming the hits
  // needs the records alone.
  ASSERT_TRUE((*st)->replaceFiles({fixture()}).isOk());

  struct Case {
    std::string file;
    int64_t line;
    std::string sym, kind;
  };
  // The latest start that still holds the line wins. At 21 render has ended at 20 and close starts
  // at 22, so View is left; at 45 View has ended too, but close is still open; at 70 tail ended at
  // 62, which leaves open.
  const std::vector<Case> cases = {
      {"src/view.ts", 3, "util.helper", "function"},
      {"src/view.ts", 7, "", ""},  // after helper's end, before View
      {"src/view.ts", 11, "View", "class"},
      {"src/view.ts", 15, "View.render", "method"},
      {"src/view.ts", 21, "View", "class"},
      {"src/view.ts", 30, "View.close", "method"},  // no end line: open to the next symbol
      {"src/view.ts", 45, "View.close", "method"},
      {"src/view.ts", 55, "open", "function"},
      {"src/view.ts", 61, "tail", "function"},
      {"src/view.ts", 70, "open", "function"},
      {"src\\view.ts", 61, "tail", "function"},  // looked up with either separator
      {"other.ts", 3, "keep", "kept"},           // not in the cache: left as it is
  };
  std::vector<index::GrepResult> hits;
  for (const auto& c : cases) {
    index::GrepResult h;
    h.File = c.file;
    h.Line = c.line;
    // The filled-in values tell two outcomes apart: a hit outside all symbols of a known file is
    // cleared, while a hit in a file without a record keeps them.
    h.InSymbol = "keep";
    h.InKind = "kept";
    hits.push_back(h);
  }
  enrichGrepWithSymbols(**st, hits);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].file + ":" + std::to_string(cases[i].line));
    EXPECT_EQ(hits[i].InSymbol, cases[i].sym);
    EXPECT_EQ(hits[i].InKind, cases[i].kind);
  }
  projects::closeRegisteredStores(root);
}

// The symbol of a hit as the positions of its file name it: the last, in
// the stable order of first lines, that starts at or before the hit and
// does not end before it.
std::pair<std::string, std::string> enclosingByPositions(const std::vector<SymPos>& pos,
                                                         int64_t line) {
  const SymPos* best = nullptr;
  for (const auto& p : pos) {
    // The list is sorted by first line, so no later entry can hold the hit; on an unsorted list
    // this would stop too early.
    if (p.line > line) break;
    // Later matches overwrite earlier ones, so the innermost start wins, and among equal first
    // lines the last in stable order.
    if (p.end < 1 || p.end >= line) best = &p;
  }
  if (best == nullptr) return {"", ""};
  return {best->name, best->kind};
}

TEST(GrepEnclosing, HitsAgreeWithThePositionsOfTheirFiles) {
  projects::Services run;
  projects::Services::Install installed(run);
  zv::testing::StateEnv env;
  index::installIndexServices();
  std::string root = env.tmp().sub("proj");
  std::filesystem::create_directories(root);
  auto st = projects::registryGet(root);
  ASSERT_TRUE(st.isOk()) << st.message();

  // Symbols out of line order, several on one line (among themselves and
  // with their methods), methods before their parent's first line, unknown
  // and negative ends, nested and overlapping ranges, and a file without
  // symbols.
  std::vector<index::FileRecord> recs(4);
  recs[0].Path = "a.go";
  Symbol t = sym("T", "type", 20, 30);
  t.methods = {sym("m2", "method", 25, 26), sym("m1", "method", 20, 0),
               sym("early", "method", 3, 4), sym("same", "method", 25, -1)};
  Symbol u = sym("U", "type", 20, 22, "pkg.U");
  u.methods = {sym("x", "method", 21, 21)};
  recs[0].Symbols = {
      sym("late", "function", 40, 0), t, u, sym("tie", "function", 25, 27), sym("one", "var", 1, 1),
      sym("wide", "function", 2, 100)};
  recs[1].Path = "b.go";
  recs[1].Symbols = {sym("f", "function", 5, 5), sym("f", "function", 5, 9, "b.f"),
                     sym("g", "function", 0, 0)};
  recs[2].Path = "c.go";  // no symbols
  recs[3].Path = "d/e.go";
  Symbol v = sym("V", "class", 1, 0);
  v.methods = {sym("a", "method", 1, 0), sym("b", "method", 1, 3)};
  recs[3].Symbols = {v};
  ASSERT_TRUE((*st)->replaceFiles(recs).isOk());

  std::vector<index::CachedRecordPtr> cached;
  for (const auto& r : recs)
    cached.push_back(index::makeCachedRecord(r));
  // Built from the same records without going through the store, so the expected names do not come
  // from the code under test.
  SymPosIndex pos = buildSymPosIndex(cached);
  std::vector<index::GrepResult> hits;
  for (const auto& r : recs) {
    // Runs from before the first symbol of a.go to past the largest known end, 100, so both edges
    // of the ranges are met.
    for (int64_t line = 0; line <= 102; ++line) {
      index::GrepResult h;
      h.File = r.Path;
      h.Line = line;
      h.InSymbol = "keep";
      h.InKind = "kept";
      hits.push_back(h);
    }
  }
  enrichGrepWithSymbols(**st, hits);
  for (const auto& h : hits) {
    SCOPED_TRACE(h.File + ":" + std::to_string(h.Line));
    const std::vector<SymPos>& p = pos[h.File];
    if (p.empty()) {
      EXPECT_EQ(h.InSymbol, "keep");
      EXPECT_EQ(h.InKind, "kept");
      continue;
    }
    auto [name, kind] = enclosingByPositions(p, h.Line);
    EXPECT_EQ(h.InSymbol, name);
    EXPECT_EQ(h.InKind, kind);
  }
  projects::closeRegisteredStores(root);
}

}  // namespace
}  // namespace zv::web
