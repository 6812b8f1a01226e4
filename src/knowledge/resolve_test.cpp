/*
 * Checks name and keyword cleaning, the source-line walks, the rendered texts and whole
 * resolutions against a small project on disk. The table tests call the pure helpers directly. The
 * Resolve tests mostly go through resolveRefs and compare rendered lines, so one string covers
 * mark, place and suffixes. Index and disk are separate states here: after a file is edited or
 * deleted without a reindex, old index entries meet the new content, and several tests rely on
 * that. The expected line numbers depend on the exact layout of the fixture's sources.
 */
#include "knowledge/resolve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "knowledge/testing/codefixture.h"

namespace zv::knowledge {
namespace {

using testing::CodeFixture;

using Names = std::vector<std::string>;

// The steps build on each other. "ns::Class::method()" first loses its parentheses, then each "::"
// becomes a dot; the file-prefix rule must skip it, or its first colon would be taken for the end
// of a file name. "a:" and "()" are cut down to nothing and so give no name at all.
TEST(CleanNames, Table) {
  struct Case {
    std::string in;
    Names out;
  } cases[] = {
      {"Store.Get()", {"Store.Get"}},
      {"Store::Get", {"Store.Get"}},
      {"  `Store.Get`  ", {"Store.Get"}},
      {"`Store.Get()`", {"Store.Get()"}},  // the parentheses stay inside backticks
      {"handler.go:serve", {"serve"}},
      {"Class#method", {"Class.method"}},
      {"ns::Class::method()", {"ns.Class.method"}},
      {"src/app.go", {}},
      {"win\\path", {}},
      {"two words", {}},
      {"()", {}},
      {"", {}},
      {"a:", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanNames({c.in}), c.out);
  }
  EXPECT_EQ(cleanNames({"B", "A", "B"}), (Names{"B", "A", "B"})) << "order and repeats kept";
}

// Trimming stops at the first character outside its set, so the "!" in "[auth]!" shields the "]"
// before it and only the "[" goes. Repeats are judged after lower-casing, which must cover
// non-ASCII letters too: "ÉCOLE" and "école" count as one word.
TEST(CleanKeywords, Table) {
  struct Case {
    Names in;
    Names out;
  } cases[] = {
      {{"Token Refresh", "token"}, {"token", "refresh"}},
      {{"(JSON), `$parse`; [auth]!"}, {"json", "parse", "auth]!"}},
      {{"a an the", "ab  abc"}, {"the", "abc"}},
      {{"ÉCOLE école"}, {"école"}},
      {{"\"...\"", "{}"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.front());
    EXPECT_EQ(cleanKeywords(c.in), c.out);
  }
}

// The parent is only the nearest segment: "a.b.c" gives "b", not "a.b". A trailing dot leaves an
// empty leaf with the parent still set.
TEST(SymbolLeaf, LeafAndParent) {
  struct Case {
    std::string name, leaf, parent;
  } cases[] = {
      {"a.b.c", "c", "b"}, {"Store.Get", "Get", "Store"}, {"Get", "Get", ""}, {"", "", ""},
      {"a.", "", "a"},
  };
  for (const auto& c : cases) {
    // Starting from junk proves that the parent is overwritten even when the name has no dot; a
    // stale value would otherwise pass unnoticed.
    std::string_view parent = "junk";
    EXPECT_EQ(index::symbolLeaf(c.name, &parent), c.leaf) << c.name;
    EXPECT_EQ(parent, c.parent) << c.name;
    EXPECT_EQ(index::symbolLeaf(c.name), c.leaf) << c.name;
  }
}

TEST(ResolvedTexts, LinesMarksAndSuffixes) {
  ResolvedRef missing{.Symbol = "Gone"};
  ResolvedRef one{.Symbol = "A",
                  .Found = true,
                  .File = "a.go",
                  .Start = 7,
                  .End = 7,
                  .Line = 7,
                  .Via = "symbol"};
  // Sets every field, so that each suffix and JSON key appears and their order is pinned.
  ResolvedRef all{.Symbol = "B.c",
                  .Found = true,
                  .File = "b.go",
                  .Start = 3,
                  .End = 9,
                  .Line = 5,
                  .Kind = "method",
                  .Checkout = "otter",
                  .Via = "keywords",
                  .More = 2};
  EXPECT_EQ(resolvedLine(missing), "⚠ Gone non trovato");
  EXPECT_EQ(resolvedLine(one), "✓ a.go:7 A");
  EXPECT_EQ(resolvedLine(all), "≈ b.go:3-9 B.c (per parole) (+2 definizioni) [worktree otter]");
  EXPECT_EQ(resolvedText({}), "");
  EXPECT_EQ(resolvedText({one, missing}), "✓ a.go:7 A\n⚠ Gone non trovato");
  // The inline form puts the symbol before the place and carries no suffixes, not even for a
  // keyword hit in a worktree.
  EXPECT_EQ(resolvedInline({one, all, missing}), "✓ A a.go:7, ≈ B.c b.go:3-9, ⚠ Gone");

  // Compared as dumped text, so key order counts as well as content. The missing ref shrinks to
  // its two constant keys, and reading the full one back must restore an equal value.
  Json j = all;
  EXPECT_EQ(j.dump(), R"({"symbol":"B.c","found":true,"file":"b.go","start":3,"end":9,"line":5,)"
                      R"("kind":"method","checkout":"otter","via":"keywords","more":2})");
  EXPECT_EQ(Json(missing).dump(), R"({"symbol":"Gone","found":false})");
  EXPECT_EQ(j.get<ResolvedRef>(), all);
}

TEST(SourceLines, DocCommentStartAndBodyEnd) {
  const std::vector<std::string> lines = {
      "// one",        // 1
      "// two",        // 2
      "func A() {",    // 3
      "\tx()",         // 4
      "}",             // 5
      "",              // 6
      "# note",        // 7
      "",              // 8
      "def b():",      // 9
      "    y()",       // 10
      "",              // 11
      "    # inside",  // 12
      "    z()",       // 13
      "@deco",         // 14
      "def c():",      // 15
      "    pass",      // 16
  };
  struct Doc {
    int64_t line, start;
  } docs[] = {{3, 1}, {9, 9}, {15, 14}, {1, 1}, {40, 40}, {7, 7}};
  for (const auto& d : docs)
    EXPECT_EQ(docCommentStart(lines, d.line), d.start) << d.line;

  std::vector<std::string> longDoc(60, "// x");
  longDoc.push_back("func Long() {}");
  EXPECT_EQ(docCommentStart(longDoc, 61), 21) << "at most 40 lines up";

  struct End {
    int64_t line, endLine, want;
  } ends[] = {
      {3, 5, 5},    // a known end line wins
      {3, 0, 5},    // braces: the closing line belongs to the body
      {9, 0, 13},   // indentation: blank and "#" lines do not end the block
      {15, 0, 16},  // the block runs to the end of the file
      {30, 0, 30},  // a line beyond the file
  };
  for (const auto& e : ends)
    EXPECT_EQ(symbolBodyEnd(lines, e.line, e.endLine), e.want) << e.line;
}

// GoogleTest builds a new fixture object for each test, so files written or indexed by one test do
// not reach the next through fx.
class Resolve : public ::testing::Test {
 protected:
  CodeFixture fx;

  std::vector<ResolvedRef> resolve(const Names& names, const Names& kws = {},
                                   std::string_view wt = {}) {
    // The null store makes resolveRefs look up the store already open for this root; without one,
    // every query here would come back empty.
    return resolveRefs(nullptr, fx.root(), names, kws, wt);
  }
};

TEST_F(Resolve, PlacesOfNames) {
  auto refs = resolve({"Store", "Store.Get()", "Helper", "load_config", "JsonParser.parse",
                       "refresh", "innerOnly", "NoSuchThing", "store.go:Store"});
  std::vector<std::string> lines;
  for (const auto& r : refs)
    lines.push_back(resolvedLine(r));
  EXPECT_EQ(lines, (Names{
                       "✓ store/store.go:3-7 Store",       // doc comment block above
                       "✓ store/store.go:9-12 Store.Get",  // the method through its receiver
                       "✓ store/store.go:16-18 Helper (+1 definizioni)",  // not the test copy
                       "✓ py/parser.py:15-18 load_config",                // comment and decorator
                       "✓ py/parser.py:7-9 JsonParser.parse",  // only nested in its class
                       "✓ web/app.js:11-13 refresh",
                       "✓ web/app.js:17-19 innerOnly",
                       "⚠ NoSuchThing non trovato",
                   }))
      << "the repeat of Store after cleaning gives no second ref";
  ASSERT_EQ(refs.size(), 8u);
  EXPECT_EQ(refs[0].Line, 5);
  EXPECT_EQ(refs[0].Kind, "struct");
  EXPECT_EQ(refs[0].Via, "symbol");
  EXPECT_EQ(refs[2].More, 1);
  EXPECT_EQ(refs[2].Start, 16) << "a blank line under the comment ends the doc block";
  // Comparing the whole struct shows that a not-found ref carries nothing but its symbol: Via,
  // Kind and the line numbers keep their defaults.
  EXPECT_EQ(refs[7], ResolvedRef{.Symbol = "NoSuchThing"});

  // A parent that matches nothing still resolves the bare name.
  auto other = resolve({"Other.Helper"});
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].File, "store/store.go");
}

TEST_F(Resolve, FortyDistinctNames) {
  Names names;
  for (int i = 0; i < 45; ++i)
    names.push_back("Missing" + std::to_string(i));
  // The repeat sits inside the first 40 entries on purpose. If it used up a slot, the names would
  // end at Missing38 and index 39 would hold the keyword hit.
  names.insert(names.begin() + 3, "Missing1()");  // a repeat once cleaned
  auto refs = resolve(names, {"token"});
  ASSERT_EQ(refs.size(), 40u + 1u) << "40 names, then the keyword hit since none was found";
  EXPECT_EQ(refs[39].Symbol, "Missing39");
  EXPECT_EQ(refs[40].Symbol, "tokenRefresh");
}

// Two conditions must hold: enough keywords hit, and at least one hits a name rather than doc
// text. Of "json", "documents", "zebra" two hit, "json" in the name, so JsonParser qualifies.
// "documents" with "parses" fails for want of a name hit, and "token" alone out of three is too
// few.
TEST_F(Resolve, KeywordsWhenNoNameIsFound) {
  struct Case {
    Names names, kws;
    Names want;
  } cases[] = {
      // One keyword must hit a name.
      {{}, {"refresh"}, {"≈ web/app.js:6-8 tokenRefresh (per parole)"}},
      {{}, {"documents"}, {}},  // only in doc text
      // Three keywords need two hits, one of them in a name.
      {{}, {"json", "documents", "zebra"}, {"≈ py/parser.py:4-12 JsonParser (per parole)"}},
      {{}, {"documents", "parses", "zebra"}, {}},
      {{}, {"token", "zebra", "yak"}, {}},
      // Not-found names keep their refs; the hits follow.
      {{"Gone"},
       {"Render page"},
       {"⚠ Gone non trovato", "≈ web/app.js:1-4 renderPage (per parole)"}},
      // A found name: keywords are not used.
      {{"Helper"}, {"token"}, {"✓ store/store.go:16-18 Helper (+1 definizioni)"}},
  };
  for (const auto& c : cases) {
    // Needs a non-empty keyword list in every row, since front() on an empty vector is undefined.
    SCOPED_TRACE(c.kws.front());
    Names got;
    for (const auto& r : resolve(c.names, c.kws))
      got.push_back(resolvedLine(r));
    EXPECT_EQ(got, c.want);
  }
  auto hits = resolve({}, {"function"});
  EXPECT_TRUE(hits.empty()) << "a kind is no name";
  hits = resolve({}, {"e"});
  EXPECT_TRUE(hits.empty()) << "keywords of two bytes or less are dropped";
}

// Four files define the same function, one more than the candidates tried. More counts the
// definitions beyond the chosen one, so it is 3 here.
TEST_F(Resolve, OnlyTheFirstThreeCandidatesAreTried) {
  for (int i = 1; i <= 4; ++i)
    fx.write("dup/d" + std::to_string(i) + ".go",
             "package dup\n\nfunc Dup" + std::string("() int {\n\treturn 1\n}\n"));
  fx.reindex();
  auto before = resolve({"Dup"});
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].File, "dup/d1.go");
  EXPECT_EQ(before[0].More, 3);
  for (int i = 1; i <= 3; ++i)
    std::filesystem::remove(fx.root() + "/dup/d" + std::to_string(i) + ".go");
  // No watcher runs: the index still lists the deleted files.
  auto after = resolve({"Dup"});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0].Found) << "the fourth definition is never tried";
  // Restores only the second candidate, without reindexing. The first is still unreadable, so the
  // search must move past it to reach this file.
  fx.write("dup/d2.go", "package dup\n\n\nfunc Dup() int { return 2 }\n");
  auto back = resolve({"Dup"});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].Found);
  EXPECT_EQ(back[0].File, "dup/d2.go");
}

// The answers are empty lists, not not-found refs: without a store or source there is nothing to
// ask, although late.go exists on disk.
TEST(ResolveEmpty, NothingWithoutAnIndex) {
  CodeFixture fx(false);
  fx.write("late.go", "package late\n\nfunc Late() {}\n");
  EXPECT_TRUE(resolveRefs(nullptr, fx.root(), {"Late"}, {"late"}).empty());
  EXPECT_TRUE(resolveRefs(nullptr, fx.tmp().sub("unknown"), {"Late"}, {"late"}).empty());
  EXPECT_TRUE(resolveRefsIn(nullptr, {"Late"}, {}).empty());
  EXPECT_TRUE(resolveFilesFast(nullptr, {"Late"}).empty());
}

// Each file is listed at its first appearance, so "Store.Get" and "Store" add nothing after
// "Helper". "JsonParser.parse" is nested and contributes no file.
TEST_F(Resolve, FilesFast) {
  EXPECT_EQ(resolveFilesFast(fx.store().get(), {"Helper", "Store.Get", "Store", "Nope",
                                                "JsonParser.parse", "Wrong.Get", "renderPage"}),
            (Names{"store/store.go", "web/app.js"}))
      << "ordinary code over test code, no nested symbols, each file once";
}

TEST_F(Resolve, Worktrees) {
  ASSERT_TRUE(testing::git(fx.root(), "init -q"));
  ASSERT_TRUE(testing::git(fx.root(), "add -A"));
  // The commit has to come before the worktree is added, because the new branch is checked out
  // from it and gets its files that way.
  ASSERT_TRUE(testing::git(fx.root(), "commit -q -m init"));
  ASSERT_TRUE(testing::git(fx.root(), "worktree add -q -b otter .claude/worktrees/otter"));
  const std::string wt = fx.root() + "/.claude/worktrees/otter";
  // The worktree moves Helper down two lines and drops renderPage.
  testing::writeFile(wt + "/store/store.go",
                     "package store\n\n\n\nfunc Helper() int {\n\treturn 3\n}\n");
  testing::writeFile(wt + "/web/app.js", "function other() {\n  return 1;\n}\n");

  auto refs = resolve({"Helper", "renderPage", "load_config"}, {}, " otter ");
  Names got;
  for (const auto& r : refs)
    got.push_back(resolvedLine(r));
  EXPECT_EQ(got, (Names{"✓ store/store.go:5-7 Helper (+1 definizioni) [worktree otter]",
                        "⚠ renderPage non trovato",
                        "✓ py/parser.py:15-18 load_config [worktree otter]"}));
  ASSERT_EQ(refs.size(), 3u);
  // A not-found ref also records the worktree that was searched, although its rendered line does
  // not show it.
  EXPECT_EQ(refs[1].Checkout, "otter");

  auto main = resolve({"renderPage"}, {}, "no-such-tree");
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(resolvedLine(main[0]), "✓ web/app.js:1-4 renderPage");
  EXPECT_TRUE(main[0].Checkout.empty());
}

}  // namespace
}  // namespace zv::knowledge
