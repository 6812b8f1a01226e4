/*
 * Fixes the word splitting, scoring and filtering of symbols with small hand-made lists. Expected
 * orders follow from the score arithmetic: 3 for an exact name word, 1 for a path word or a
 * prefix, a reduced weight for common words, and small penalties for kind and depth. A change to
 * one of those numbers shows up here as a changed order.
 */
#include "knowledge/relevance.h"

#include <gtest/gtest.h>

namespace zv::knowledge {
namespace {

using Words = std::vector<std::string>;

// The defaults give a top-level function without a qualified name, which carries no penalty for
// kind or depth.
Symbol sym(std::string name, std::string file, std::string kind = "function",
           std::string qualified = "", int64_t depth = 0) {
  Symbol s;
  s.name = std::move(name);
  s.file = std::move(file);
  s.kind = std::move(kind);
  s.qualified = std::move(qualified);
  s.depth = depth;
  return s;
}

// Prefers the qualified name, as the scoring code does when it splits names into words.
Words names(const std::vector<Symbol>& syms) {
  Words out;
  for (const auto& s : syms)
    out.push_back(s.qualified.empty() ? s.name : s.qualified);
  return out;
}

TEST(Relevance, QueryWordsAndTables) {
  EXPECT_EQ(queryTokens("How does the parser handle JSON?"), (Words{"parser", "json"}));
  EXPECT_EQ(queryTokens("the a of is to data-flow"), Words{});
  // "token_refresh" stays one word because "_" belongs to words, so "token" and "refresh" are not
  // repeats of it. The bytes of "Ü" separate, which leaves "ber".
  EXPECT_EQ(queryTokens("Token_refresh token, ÜBER x2y z9_ refresh"),
            (Words{"token_refresh", "token", "ber", "x2y", "z9_", "refresh"}));
  EXPECT_EQ(queryStopWords().size(), 33u);
  EXPECT_EQ(anchorSymbolKinds().size(), 11u);
  EXPECT_EQ(markupSymbolKinds().size(), 5u);
  EXPECT_TRUE(isAnchorKind("impl"));
  EXPECT_FALSE(isAnchorKind("Function")) << "matched exactly";
  EXPECT_TRUE(isMarkupKind("atrule"));
  EXPECT_TRUE(briefRelevantSymbols("the how", {sym("how", "a.go")}).empty());
}

TEST(Relevance, NameWordsPathWordsAndFilters) {
  std::vector<Symbol> syms = {
      sym("ParseJSON", "src/codec/parser.go"),      // exact parser? no: parse, json
      sym("Parser", "src/codec/json.go", "class"),  // exact parser, path json
      sym("JSONParserHelper", "src/x.go"),          // exact json and parser
      sym("Parsers", "src/y.go"),                   // prefix only
      sym("Load", "src/parser/json_load.go"),       // path only
      sym("JSONParser", "src/parser_test.go"),      // test code
      sym("JSONParser", "api/parser.pb.go"),        // generated
      sym("JSONParser", "src/mocks/parser.go"),     // mock folder
      sym("JSONParser", "dist/parser.js"),          // build output
  };
  // JSONParserHelper matches both words in its name and gets 6. Parser and ParseJSON each get 3
  // for a name word and 1 for a path word, and the shorter name goes first. Load has path words
  // only and Parsers only a prefix, so both are left out.
  EXPECT_EQ(names(briefRelevantSymbols("How does the parser handle JSON?", syms)),
            (Words{"JSONParserHelper", "Parser", "ParseJSON"}))
      << "two words: an exact name word is needed";
  // Parser and JSONParserHelper tie at 3; Load, Parsers and ParseJSON tie at 1. Name length
  // decides within each group.
  EXPECT_EQ(names(briefRelevantSymbols("parser", syms)),
            (Words{"Parser", "JSONParserHelper", "Load", "Parsers", "ParseJSON"}))
      << "one word: a prefix or a path word is enough";
  EXPECT_EQ(briefRelevantSymbols("parser", syms, 2).size(), 2u);
  EXPECT_EQ(briefRelevantSymbols("parser", syms, 0).size(), 5u);

  // The names are equally long and match equally well, so only the penalties order them: 3 for
  // b.go, 2.999 for the nested c.js, 2.99 for the variable and 2.98 for the heading.
  std::vector<Symbol> ties = {
      sym("Intro", "docs/a.md", "heading"),
      sym("intro", "b.go", "function"),
      sym("Intro", "c.js", "function", "", 1),
      sym("intro", "d.go", "variable"),
  };
  EXPECT_EQ(names(briefRelevantSymbols("intro", ties)),
            (Words{"intro", "Intro", "intro", "Intro"}));
  auto ranked = briefRelevantSymbols("intro", ties);
  EXPECT_EQ(ranked[0].file, "b.go");
  EXPECT_EQ(ranked[1].file, "c.js") << "nested after top level";
  EXPECT_EQ(ranked[2].file, "d.go") << "other kinds after definitions";
  EXPECT_EQ(ranked[3].file, "docs/a.md") << "markup last";
}

TEST(Relevance, CommonWordsWeighLess) {
  // The limit is 20 for 30 symbols and 30 for 90. At 25 of 30, "common" drops to 3 * 0.35 = 1.05
  // and AlphaUtil leads with 3. At exactly 20 or 30 it keeps its full weight, both score 3, and
  // CommonZ wins by its shorter name.
  struct Case {
    int total, common;
    std::string first;
  } cases[] = {
      {30, 25, "AlphaUtil"}, {30, 20, "CommonZ"}, {90, 30, "CommonZ"}, {90, 31, "AlphaUtil"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.common));
    std::vector<Symbol> syms = {sym("CommonZ", "a.go"), sym("AlphaUtil", "b.go")};
    // Starts at 1 because CommonZ already carries the word, so exactly c.common names contain it.
    for (int i = 1; i < c.common; ++i)
      syms.push_back(sym("CommonFiller", "c.go"));
    while (static_cast<int>(syms.size()) < c.total)
      syms.push_back(sym("Other", "d.go"));
    auto out = briefRelevantSymbols("common alpha", syms);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].name, c.first);
  }
}

TEST(BriefFilters, UselessAndRanked) {
  // Besides the patterns, the cases show that letter case and "\" separators make no difference,
  // and that a folder name must match a whole path element: "builder" is not "build".
  struct Case {
    Symbol s;
    bool useless;
  } cases[] = {
      {sym("a", "src/a.go"), false},
      {sym("a", "web/_chunk.js"), true},
      {sym("a", "web/_x.MJS"), true},
      {sym("a", "web/a.test.ts"), true},
      {sym("a", "web/a.spec.js"), true},
      {sym("a", R"(pkg\Dist\a.js)"), true},
      {sym("a", "a/build/b.go"), true},
      {sym("a", "node_modules/x/a.js"), true},
      {sym("a", "coverage/a.js"), true},
      {sym("a", "server/editor/assets/a.js"), true},
      {sym("a", "server/editor/a.js"), false},
      {sym("a", "builder/a.go"), false},
      {sym("{ a, b }", "src/a.js", "variable"), true},
      {sym("{ a }", "src/a.js", "constant"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(briefSymbolUseless(c.s), c.useless) << c.s.file << " " << c.s.name;

  std::vector<Symbol> syms = {
      sym("h1", "a.md", "heading"), sym("v", "a.go", "variable"), sym("f", "a.go"),
      sym("k1", "a.json", "key"),   sym("k2", "a.json", "key"),   sym("c", "a.go", "class"),
      sym("x", "dist/a.js"),        sym("k", "a.go", "constant"),
  };
  // The heading and the first key fill the two markup places, so k2 is dropped; x goes because it
  // lies under dist.
  EXPECT_EQ(names(briefRankSymbols(syms)), (Words{"f", "c", "v", "k", "h1", "k1"}));
  EXPECT_EQ(names(briefRankSymbols(syms, 3)), (Words{"f", "c", "v"}));
}

}  // namespace
}  // namespace zv::knowledge
