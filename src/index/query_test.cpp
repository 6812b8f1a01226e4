/*
 * Checks how a query string is split into required, alternative and excluded terms, and how the
 * search scores, filters and orders symbols by them. The search tests share one small three-file
 * project, saved afresh for each test, so changing a symbol in it shifts the expected lists of
 * several tests. The parser and the lower-case substring check are tested without a store.
 */
#include "index/query.h"

#include <gtest/gtest.h>

#include "index/testing/views_fixture.h"

namespace zv::index {
namespace {

using testing::record;
using testing::sym;
using testing::ViewsProject;

using V = std::vector<std::string>;

TEST(ParseQuery, Forms) {
  struct Case {
    std::string q;
    V must, any, exclude;
  };
  // Words parted by spaces are alternatives, but beside an exclusion they become required, unless
  // a | appears. In "a | b & c", b stays an alternative and only c is required. Just the first !
  // is an operator, so "!!x" excludes the text "!x".
  const Case cases[] = {
      {"login", {"login"}, {}, {}},
      {"login toast", {}, {"login", "toast"}, {}},
      {"login & toast", {"login", "toast"}, {}, {}},
      {"login | toast", {}, {"login", "toast"}, {}},
      {"login !toast", {"login"}, {}, {"toast"}},
      {"a b !c", {"a", "b"}, {}, {"c"}},
      {"a & b | c", {"a", "b"}, {"c"}, {}},
      {"a | b & c", {"c"}, {"a", "b"}, {}},
      {"Login&Toast", {"login", "toast"}, {}, {}},
      {"init()", {"init"}, {}, {}},
      {"()", {"()"}, {}, {}},
      {"x !", {"x"}, {}, {}},
      {"!!x", {}, {}, {"!x"}},
      {"  ", {}, {}, {}},
      {"a | b !c d", {}, {"a", "b", "d"}, {"c"}},
      {"a b\tc\u00a0d", {}, {"a", "b", "c", "d"}, {}},
  };
  for (const auto& c : cases) {
    ParsedQuery q = parseQuery(c.q);
    EXPECT_EQ(q.must, c.must) << c.q;
    EXPECT_EQ(q.any, c.any) << c.q;
    EXPECT_EQ(q.exclude, c.exclude) << c.q;
  }
}

class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = sym("Loader", "function", 40);
    doc.doc = "Reads the user table.";
    auto nested = sym("user", "function", 60);
    nested.depth = 1;
    p.save({
        record("a.go", {sym("superuser", "function", 1), sym("userstore", "function", 10),
                        sym("UserStore", "struct", 20), sym("user", "function", 30), doc, nested}),
        record("tests/a.go", {sym("user", "function", 5)}),
        record("b.go", {sym("ab", "function", 3), sym("Other", "function", 4)}),
    });
  }
  ViewsProject p;
};

TEST_F(Search, ScoresAndOrderForUser) {
  SymbolHits h = searchSymbolHits(p.store(), "user");
  std::vector<std::pair<std::string, int>> got;
  for (size_t i = 0; i < h.size(); ++i)
    got.emplace_back(std::string(h.entries[i]->rec->Path) + ":" +
                         std::string(h.entries[i]->sym->name.str()) + "@" +
                         std::to_string(h.entries[i]->sym->line),
                     h.scores[i]);
  // 7 exact, then ordinary code before tests, shallow before nested.
  std::vector<std::pair<std::string, int>> want = {
      {"a.go:user@30", 7},      {"a.go:user@60", 7},      {"tests/a.go:user@5", 7},
      {"a.go:UserStore@20", 6}, {"a.go:userstore@10", 4}, {"a.go:superuser@1", 2},
      {"a.go:Loader@40", 1},
  };
  // UserStore has user as a whole word (6), userstore only starts with it (4), superuser holds it
  // inside (2), and Loader has it only in its doc (1).
  EXPECT_EQ(got, want);
  std::vector<Symbol> syms = searchSymbols(p.store(), "user");
  ASSERT_EQ(syms.size(), 7u);
  EXPECT_EQ(syms[0].file, "a.go");
  EXPECT_EQ(syms[6].name, "Loader");
}

TEST_F(Search, TermScores) {
  auto flat = p.store().flatEntries();
  auto entry = [&](std::string_view name) -> const SymEntry& {
    // The reference points to an entry reached through flat, which must stay in scope while it is
    // used.
    for (const SymEntry* e : flat->entries)
      if (e->sym->name.view() == name) return *e;
    throw std::runtime_error("no entry");
  };
  EXPECT_EQ(termScore(entry("UserStore"), "store"), 6);
  EXPECT_EQ(termScore(entry("UserStore"), "userstore"), 7);
  EXPECT_EQ(termScore(entry("UserStore"), "sto"), 4);
  // One- and two-letter terms never score as a word prefix.
  EXPECT_EQ(termScore(entry("UserStore"), "st"), 2);
  // An exact name scores 7 whatever its length, so the three-letter minimum for prefixes does not
  // matter here.
  EXPECT_EQ(termScore(entry("ab"), "ab"), 7);
  EXPECT_EQ(termScore(entry("Other"), "ab"), 0);
}

TEST_F(Search, ExclusionsAndAlternatives) {
  auto names = [&](std::string_view q) {
    V out;
    for (const auto& s : searchSymbols(p.store(), q))
      out.push_back(s.file + ":" + s.name);
    return out;
  };
  // An exclusion matches inside names too: userstore goes as well as UserStore, leaving five of
  // the seven hits.
  EXPECT_EQ(names("user !store"),
            (V{"a.go:user", "a.go:user", "tests/a.go:user", "a.go:superuser", "a.go:Loader"}));
  // "ab" also occurs in Loader's doc ("table").
  EXPECT_EQ(names("ab other"), (V{"b.go:Other", "b.go:ab", "a.go:Loader"}));
  EXPECT_EQ(names("ab & other"), V{});
  // No terms: everything with score 0, ordinary code first, then by depth.
  EXPECT_EQ(names("").size(), 9u);
  // The test flag is compared before depth, so this entry of depth 0 comes after even the nested
  // user of depth 1.
  EXPECT_EQ(names("").back(), "tests/a.go:user");
}

TEST_F(Search, InFiles) {
  V got;
  for (const auto& s : searchSymbolsInFiles(p.store(), "", {"b.go", "nope.go", "a.go", "b.go"}))
    got.push_back(s.name);
  // symbolKey order per file, a path named twice is searched twice.
  EXPECT_EQ(got, (V{"Other", "ab", "Loader", "UserStore", "superuser", "user", "user", "userstore",
                    "Other", "ab"}));
  got.clear();
  for (const auto& s : searchSymbolsInFiles(p.store(), "table | ab", {"a.go", "b.go"}))
    got.push_back(s.name);
  // File order wins over score: Loader gets 1 + 1 from "table" in its doc, ab gets 7, yet a.go was
  // named first.
  EXPECT_EQ(got, (V{"Loader", "ab"}));
  // An empty file list means no files, not the whole project.
  EXPECT_TRUE(searchSymbolsInFiles(p.store(), "user", {}).empty());
}

TEST(ContainsLower, AsciiAndUnicode) {
  // The match may cross a word boundary; the second argument is given in lower case already.
  EXPECT_TRUE(containsLower("ReadUserTable", "usert"));
  EXPECT_FALSE(containsLower("ReadUser", "users"));
  EXPECT_TRUE(containsLower("ÜBER user", "über"));
  EXPECT_TRUE(containsLower("anything", ""));
}

}  // namespace
}  // namespace zv::index
