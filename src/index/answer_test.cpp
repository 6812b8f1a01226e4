/*
 * Checks how the symbols found for a query become a text answer that keeps to a token budget. The
 * pieces (token estimate, summary cutting, scoring, boosts, the layout of one symbol) are tested
 * first against literal results, then compress(), which must rank, drop and count entries.
 * referenceAnswer() rebuilds the same text with a plain sort and one pass, and a randomized test
 * demands that both agree byte for byte. The last test draws record IDs from several threads at
 * once.
 */
#include "index/answer.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "base/text.h"
#include "index/makestat.h"
#include "index/testing/views_fixture.h"
#include "parsers/identwords.h"

namespace zv::index {
namespace {

using testing::sym;

Symbol in(Symbol s, std::string file) {
  s.file = std::move(file);
  return s;
}

TEST(Tok, Examples) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // Blanks cost nothing, while each newline and punctuation mark costs one. A run of six letters
  // still costs 1, though (6 + 4) / 5 would give 2. The literal with the invalid byte is split in
  // two because a hex escape would otherwise take the following b as another digit.
  const Case cases[] = {
      {"", 0},
      {"a.b", 3},
      {"hello world", 2},
      {"abcdefghijklmnopqrst", 4},
      {"->", 1},
      {"\n\n", 2},
      {"sixsix", 1},
      {"seven77", 2},  // 7 characters: (7 + 4) / 5
      {"é", 1},
      {"a\xff"
       "b",
       3},  // an invalid byte counts as one character above ASCII
      {"x  \t\r y", 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tok(c.text), c.want) << c.text;
}

TEST(FirstSentence, Cuts) {
  EXPECT_EQ(firstSentence("  Loads users. Then more.  ", 130), "Loads users.");
  // ". " is tried before "! " even when "! " comes first.
  EXPECT_EQ(firstSentence("Stop! Now. Go", 130), "Stop! Now.");
  // A full stop before a newline ends the sentence just as one before a space does.
  EXPECT_EQ(firstSentence("Ends here.\nNext", 130), "Ends here.");
  EXPECT_EQ(firstSentence("   ", 10), "");
  // The first 12 characters end inside "gamma", so the cut moves back to the last space before it.
  EXPECT_EQ(firstSentence("alpha beta gamma delta", 12), "alpha beta…");
  // With no space within the limit, the word itself is cut at 10 characters.
  EXPECT_EQ(firstSentence("alphabetagamma delta", 10), "alphabetag…");
  // The limit counts characters, not bytes: five é take 10 bytes, yet all of them fit within 8.
  EXPECT_EQ(firstSentence("ééééé ééééé", 8), "ééééé…");
}

TEST(TrivialIntent, Forms) {
  EXPECT_TRUE(trivialIntent("function", "Get", ""));
  EXPECT_TRUE(trivialIntent("function", "Get", " get "));
  EXPECT_TRUE(trivialIntent("function", "Get", "function Get"));
  EXPECT_TRUE(trivialIntent("method", "Get", "method UserStore.get"));
  EXPECT_FALSE(trivialIntent("function", "Get", "returns the user"));
  // The whole text must match; starting with the name is not enough to be trivial.
  EXPECT_FALSE(trivialIntent("function", "Get", "Getter"));
  // Case is folded beyond ASCII too.
  EXPECT_TRUE(trivialIntent("x", "ÜBER", "über"));
}

TEST(ScoreSymbol, Table) {
  // Each field holds a word the others lack, so every expectation below isolates the weight of one
  // field.
  auto s = in(sym("LoadUser", "function", 3), "pkg/accounts.go");
  s.intent = "reads a profile";
  s.domain = "auth";
  s.doc = "Loads from disk.";
  auto w = [](std::vector<std::string> v) { return v; };
  EXPECT_EQ(scoreSymbol(w({}), s), 0.5);
  // A whole-name match gives 5 alone; the 3 for a partial match is not added to it.
  EXPECT_EQ(scoreSymbol(w({"loaduser"}), s), 5);
  EXPECT_EQ(scoreSymbol(w({"user"}), s), 3);
  EXPECT_EQ(scoreSymbol(w({"profile"}), s), 2);
  EXPECT_EQ(scoreSymbol(w({"auth"}), s), 1.5);
  EXPECT_EQ(scoreSymbol(w({"disk"}), s), 1);
  EXPECT_EQ(scoreSymbol(w({"accounts"}), s), 0.5);
  EXPECT_EQ(scoreSymbol(w({"x"}), s), 0);  // one-byte words do not count
  // Words add up: 3 for "user" in the name, 1 for "disk" in the doc, 0 for the word found nowhere.
  EXPECT_EQ(scoreSymbol(w({"user", "disk", "nothing"}), s), 4);
}

TEST(GraphBoosts, CalledAndSameFile) {
  auto strong = in(sym("Save", "function", 1), "a.go");
  strong.calls = {"Validate"};
  std::vector<ScoredSym> c = {{strong, 3},
                              {in(sym("validate", "function", 9), "b.go"), 1},
                              {in(sym("helper", "function", 5), "a.go"), 1},
                              {in(sym("other", "function", 5), "c.go"), 2.9}};
  // The strong symbol lifts what it calls (matched without regard to case) and what shares its
  // file. Its own score stays, as does that of the unrelated symbol.
  applyGraphBoosts(c);
  EXPECT_EQ(c[0].score, 3);
  EXPECT_DOUBLE_EQ(c[1].score, 1.5);
  EXPECT_DOUBLE_EQ(c[2].score, 1.3);
  EXPECT_EQ(c[3].score, 2.9);
}

TEST(CompactLine, Shapes) {
  auto fn = in(sym("Get", "method", 12), "store.go");
  fn.qualified = "UserStore.Get";
  fn.params = {"id string", "opts ...Opt"};
  fn.domain = "auth";
  fn.securityRelated = true;
  fn.intent = "Returns the user with the id. Fails otherwise.";
  EXPECT_EQ(compactLine(5, fn),
            "fn UserStore.Get(id string, opts ...Opt)  [auth][sec]  store.go:12\n"
            "   Returns the user with the id.\n");

  // Neither a "general" domain nor a missing file leaves a trace in the line, and a value of 61
  // characters is cut to 60 plus the ellipsis.
  auto v = sym("Limit", "variable", 0);
  v.domain = "general";
  v.valueHint = std::string(61, 'x');
  v.intent = "variable Limit";  // trivial: no summary
  EXPECT_EQ(compactLine(1, v), "var Limit\n   = " + std::string(60, 'x') + "…\n");

  // The value of a security-related symbol must never reach the answer; only the tag shows.
  auto sec = in(sym("Key", "constant", 3), "k.go");
  sec.securityRelated = true;
  sec.valueHint = "not shown";
  EXPECT_EQ(compactLine(1, sec), "var Key[sec]  k.go:3\n");

  auto cls = in(sym("Shop", "class", 10), "shop.py");
  // Ten methods exceed both list lengths: below a score of 2 three are named (+7), from 2 on eight
  // are (+2). The class has no intent, so its doc supplies the summary.
  for (int i = 0; i < 10; ++i)
    cls.methods.push_back(sym("m" + std::to_string(i), "method", 11));
  cls.doc = "A shop. With items.";
  EXPECT_EQ(compactLine(1.9, cls),
            "class Shop  shop.py:10\n   A shop.\n   methods: m0, m1, m2 (+7)\n");
  EXPECT_EQ(
      compactLine(2, cls),
      "class Shop  shop.py:10\n   A shop.\n   methods: m0, m1, m2, m3, m4, m5, m6, m7 (+2)\n");

  for (const char* kind : {"struct", "interface", "type", "enum", "constant"})
    EXPECT_EQ(compactLine(1, sym("T", kind, 0)), "var T\n") << kind;
}

// Symbols named for the budget tests.
Symbol named(const std::string& name, const std::string& file, int line) {
  auto s = in(sym(name, "function", line), file);
  return s;
}

TEST(Compress, EmptyAndDefaultLimit) {
  CompressResult r = compress("code_query", "nothing", "cli", {}, 0);
  EXPECT_EQ(
      r.Text,
      "(no symbols found for query: nothing) — if the data looks incorrect, run code_help for "
      "query syntax and examples.\n");
  EXPECT_TRUE(r.Shown.empty());
  EXPECT_EQ(r.Stat.Tool, "code_query");
  EXPECT_EQ(r.Stat.Query, "nothing");
  EXPECT_EQ(r.Stat.Sender, "cli");
  EXPECT_EQ(r.Stat.CompTokens, tok(r.Text));

  std::vector<Symbol> many;
  // Counting from 1000 keeps the numbers at four digits, so order by name is also order by number.
  for (int i = 0; i < 400; ++i)
    many.push_back(named("load" + std::to_string(1000 + i), "a.go", i));
  EXPECT_EQ(compress("t", "load", "", many, 0).Text, compress("t", "load", "", many, 2000).Text);
  EXPECT_EQ(compress("t", "load", "", many, -5).Text, compress("t", "load", "", many, 2000).Text);
  // Shows that the list really overflows 2000 tokens; if everything fitted, the two equalities
  // above would prove nothing about the default.
  EXPECT_NE(compress("t", "load", "", many, 0).Text, compress("t", "load", "", many, 3000).Text);
}

TEST(Compress, StrongEntriesPassTheBudget) {
  auto big = named("load", "a.go", 1);
  big.intent = "Reads everything there is to read from the disk and the network and more.";
  std::vector<Symbol> syms = {big, named("loader", "a.go", 9)};
  CompressResult r = compress("code_query", "load", "", syms, 5);
  EXPECT_EQ(r.Text,
            "code_query \"load\":\n"
            "fn load()  a.go:1\n"
            "   Reads everything there is to read from the disk and the network and more.\n"
            "...1 more symbols: refine the query or raise max_tokens\n");
  ASSERT_EQ(r.Shown.size(), 1u);
  EXPECT_EQ(r.Shown[0].name, "load");
  // Below 5 the same entry is dropped.
  r = compress("code_query", "loa", "", {big}, 5);
  EXPECT_EQ(r.Text,
            "code_query \"loa\":\n...1 more symbols: refine the query or raise max_tokens\n");
}

TEST(Compress, TestEntriesAndClosingLine) {
  std::vector<Symbol> syms;
  for (char c = 'a'; c <= 'g'; ++c)
    syms.push_back(named(std::string("load_") + c, "pkg/x_test.go", 1));
  // Seven test entries: five shown, two held back although the budget lasts.
  CompressResult r = compress("q", "load", "", syms, 2000);
  EXPECT_EQ(r.Shown.size(), 5u);
  // Equal scores fall back to name order, so the fifth entry shown is load_e.
  EXPECT_EQ(r.Shown[4].name, "load_e");
  EXPECT_NE(r.Text.find("\n...2 more symbols (2 in tests): refine the query or raise max_tokens\n"),
            std::string::npos)
      << r.Text;
  // A query that mentions tests, also inside a word, lifts the limit.
  r = compress("q", "load latest", "", syms, 2000);
  EXPECT_EQ(r.Shown.size(), 7u);
  EXPECT_EQ(r.Text.find("more symbols"), std::string::npos);

  // Three ordinary entries (found by their doc, so ranked after the tests)
  // that do not fit and two hidden tests: 5 and 2.
  std::vector<Symbol> mixed = syms;
  for (int i = 0; i < 3; ++i) {
    auto s = named("other" + std::to_string(i), "pkg/z.go", i + 1);
    s.doc = "Calls load twice.";
    mixed.push_back(s);
  }
  // Budget for the header and the five short test entries only.
  int64_t header = tok("q \"load\":\n");
  int64_t entries = 0;
  for (int i = 0; i < 5; ++i)
    entries += tok(compactLine(2.55, syms[static_cast<size_t>(i)]));
  // The 3 spare tokens are too few for any ordinary entry, so three are dropped for the budget and
  // two are held back by the test limit.
  r = compress("q", "load", "", mixed, header + entries + 3);
  EXPECT_EQ(r.Shown.size(), 5u);
  EXPECT_NE(r.Text.find("...5 more symbols (2 in tests): "), std::string::npos) << r.Text;
  // A test entry dropped for the budget still takes one of the five places.
  r = compress("q", "load", "", syms, header + 1);
  EXPECT_EQ(r.Shown.size(), 0u);
  // All seven entries are tests, but the bracket counts only those held back by the limit of five;
  // the other five fell to the budget.
  EXPECT_NE(r.Text.find("...7 more symbols (2 in tests): "), std::string::npos) << r.Text;
}

TEST(Compress, ZeroScores) {
  std::vector<Symbol> syms = {named("Beta", "b.go", 1), named("alpha", "a.go", 1),
                              named("gamma", "tests/g.go", 1)};
  // Best below 3: zero scores are shown while the budget lasts.
  CompressResult r = compress("q", "zz", "", syms, 2000);
  EXPECT_EQ(r.Shown.size(), 3u);
  // Best of 3 or more: zero scores are dropped.
  syms.push_back(named("zzTop", "z.go", 1));
  r = compress("q", "zz", "", syms, 2000);
  // gamma lies in a test folder but is counted without "in tests", because the zero score rules it
  // out before the test limit is looked at.
  EXPECT_EQ(
      r.Text,
      "q \"zz\":\nfn zzTop()  z.go:1\n...3 more symbols: refine the query or raise max_tokens\n");
  // Blank query: 0.5 each (0.425 in tests), order by test flag then name.
  r = compress("q", "  ", "",
               {named("b", "b.go", 1), named("a", "test/a.go", 1), named("C", "c.go", 1)}, 2000);
  // Names compare by byte, so the capital C comes before b.
  EXPECT_EQ(r.Text, "q \"  \":\nfn C()  c.go:1\nfn b()  b.go:1\nfn a()  test/a.go:1\n");
}

TEST(Compress, QuotesTheQuery) {
  CompressResult r = compress("code_query", "say \"hi\"\t\\ é", "", {named("say", "s.go", 2)}, 0);
  EXPECT_EQ(r.Text.substr(0, r.Text.find('\n')), "code_query \"say \\\"hi\\\"\\t\\\\ é\":");
}

// The answer as the rules read, step by step: full sort, then one pass.
std::string referenceAnswer(std::string_view q, const std::vector<Symbol>& syms, int64_t limit) {
  // Scoring, boosts and layout are taken as given here; the tests above pin them with literal
  // values. What this function restates is order, limits, budget and counts.
  std::vector<std::string> words = answerWords(q);
  std::vector<ScoredSym> c;
  for (const auto& s : syms)
    c.push_back({s, scoreSymbol(words, s)});
  // Boosts work on scores before the test discount. The discount then matters for the thresholds:
  // an exact name match in a test file falls from 5 to 4.25 and loses its exemption from the
  // budget.
  applyGraphBoosts(c);
  for (auto& x : c)
    if (parsers::isTestSourcePath(x.sym.file)) x.score *= 0.85;
  std::vector<size_t> idx(c.size());
  for (size_t i = 0; i < idx.size(); ++i)
    idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    // Scores are compared exactly, since a tolerance would not give the sort a consistent order.
    if (c[a].score != c[b].score) return c[a].score > c[b].score;
    bool ta = parsers::isTestSourcePath(c[a].sym.file),
         tb = parsers::isTestSourcePath(c[b].sym.file);
    if (ta != tb) return !ta;
    return c[a].sym.name < c[b].sym.name;
  });
  std::string text = "q " + quoteQ(q) + ":\n";
  // May be negative when the header alone exceeds the limit; then only entries scoring 5 or more
  // get in.
  int64_t budget = limit - tok(text);
  bool mentions = toLower(q).find("test") != std::string::npos;
  // Needs at least one symbol. The score is already discounted, so a best match of 3 in a test
  // file counts as 2.55 and zero scores stay.
  double top = c[idx[0]].score;
  int64_t dropped = 0, hidden = 0, shownTests = 0;
  for (size_t i : idx) {
    const auto& x = c[i];
    if (top >= 3 && x.score == 0) {
      ++dropped;
      continue;
    }
    if (!mentions && parsers::isTestSourcePath(x.sym.file) && x.score < 5) {
      if (shownTests == 5) {
        ++hidden;
        continue;
      }
      // The place is taken before the budget is checked, so an entry dropped below still uses it
      // up.
      ++shownTests;
    }
    std::string e = compactLine(x.score, x.sym);
    int64_t cost = tok(e);
    if (x.score < 5 && cost > budget) {
      ++dropped;
      // Goes on instead of stopping, because a shorter entry further down may still fit.
      continue;
    }
    text += e;
    // Entries of 5 or more are charged too and can push the budget below zero, which shuts out the
    // weaker ones after them.
    budget -= cost;
  }
  if (dropped + hidden > 0) {
    text += "..." + std::to_string(dropped + hidden) + " more symbols";
    if (hidden > 0) text += " (" + std::to_string(hidden) + " in tests)";
    text += ": refine the query or raise max_tokens\n";
  }
  return text;
}

TEST(Compress, MatchesTheRulesOnRandomInput) {
  // The fixed seed makes a failing round repeatable with the same standard library; the
  // distribution's results may differ between libraries.
  std::mt19937 rng(7);
  const char* parts[] = {"load", "user", "Store", "x", "test", "get", "Cache"};
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int round = 0; round < 200; ++round) {
    std::vector<Symbol> syms;
    int n = 1 + pick(60);
    for (int i = 0; i < n; ++i) {
      // The index at the end makes every name unique, so ties in score are always settled by name.
      std::string name = std::string(parts[pick(7)]) + parts[pick(7)] + std::to_string(i);
      const char* files[] = {"a.go", "b_test.go", "tests/c.py", "user/store.go"};
      auto s = named(name, files[pick(4)], i + 1);
      if (pick(3) == 0) s.intent = "Loads the user. More.";
      // Such a call can only name the symbol with index 3, and only when both parts agree, so call
      // links stay rare.
      if (pick(4) == 0) s.calls = {std::string(parts[pick(7)]) + parts[pick(7)] + "3"};
      if (pick(5) == 0) s.kind = "class", s.methods = {sym("m", "method", 1)};
      syms.push_back(s);
    }
    const char* queries[] = {"load", "user store", "test", "x", "", "get cache", "loaduser1"};
    std::string q = queries[pick(7)];
    // Limits run from 5 to 204, never 0 or less, because referenceAnswer() does not apply the
    // default limit.
    int64_t limit = 5 + pick(200);
    EXPECT_EQ(compress("q", q, "", syms, limit).Text, referenceAnswer(q, syms, limit))
        << "round " << round << " query " << q << " limit " << limit;
  }
}

TEST(MakeStat, IdsStrictlyIncrease) {
  std::vector<std::vector<int64_t>> ids(4);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&ids, t] {
      // Each thread appends only to its own list, so the lists need no lock; t is captured by
      // value because the loop goes on changing it.
      for (int i = 0; i < 2000; ++i)
        ids[static_cast<size_t>(t)].push_back(std::stoll(makeStat("x", "q", "s", 3).ID));
    });
  for (auto& t : ts)
    t.join();
  std::set<int64_t> all;
  for (const auto& v : ids) {
    for (size_t i = 1; i < v.size(); ++i)
      EXPECT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  // 4 threads with 2000 IDs each: a set of 8000 means no two threads were given the same one.
  EXPECT_EQ(all.size(), 8000u);
  projects::SavedRecord r = makeStat("code_query", "user", "cc-1", 42);
  EXPECT_EQ(r.Tool, "code_query");
  EXPECT_EQ(r.CompTokens, 42);
  EXPECT_TRUE(r.RawRequest.empty() && r.CodeMapRef.empty() && r.SessionID.empty());
  // The ID is on the same nanosecond scale as the timestamp and may run ahead of it by at most one
  // second.
  EXPECT_GE(unixNano(r.Timestamp), std::stoll(r.ID) - 1'000'000'000);
}

}  // namespace
}  // namespace zv::index
