// The record-level search and the answer over hits against their reference
// forms: the test of every entry alone (termScore, a full scan written here)
// and the answer over Symbol copies (compress), on a generated corpus with
// non-ASCII names, test files, methods, calls between symbols and long texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <numeric>
#include <random>

#include "base/text.h"
#include "index/answer.h"
#include "index/query.h"
#include "index/testing/views_fixture.h"
#include "parsers/enrich.h"
#include "parsers/identwords.h"

namespace zv::index {
namespace {

using testing::ViewsProject;

// termScore as its contract states it, from the symbol's own texts (the
// words through tokenizeIdent, not the places the entry keeps for them); a
// member's qualified name is "Owner.member".
int referenceTermScore(const SymEntry& e, std::string_view t) {
  const std::string name = toLower(e.sym->name.view());
  const std::string qual =
      toLower(e.owner() ? memberName(*e.owner(), *e.sym) : std::string(e.sym->qualified));
  if (t == name || (!qual.empty() && t == qual)) return 7;
  const std::vector<std::string> words = parsers::tokenizeIdent(e.sym->name.view());
  for (const auto& w : words)
    if (w == t) return 6;
  if (t.size() >= 3)
    for (const auto& w : words)
      if (hasPrefix(w, t)) return 4;
  if (name.find(t) != std::string::npos) return 2;
  if (e.hay().find(t) != std::string_view::npos) return 1;
  return 0;
}

// The full scan: every entry scored alone, in flat order.
std::vector<std::pair<const SymEntry*, int>> referenceHits(Store& store, std::string_view query) {
  ParsedQuery q = parseQuery(query);
  std::vector<std::pair<const SymEntry*, int>> out;
  for (const SymEntry* e : store.flatEntries()->entries) {
    bool drop = false;
    for (const auto& n : q.exclude)
      if (containsBytes(e->name(), n) || containsBytes(e->hay(), n)) drop = true;
    if (drop) continue;
    int score = 0;
    for (const auto& m : q.must) {
      int s = referenceTermScore(*e, m);
      EXPECT_EQ(termScore(*e, m), s) << m;
      if (s == 0) drop = true;
      score += s;
    }
    if (drop) continue;
    if (!q.any.empty()) {
      int sum = 0;
      for (const auto& a : q.any) {
        sum += referenceTermScore(*e, a);
        EXPECT_EQ(termScore(*e, a), referenceTermScore(*e, a)) << a;
      }
      if (sum == 0) continue;
      score += sum;
    }
    out.emplace_back(e, score);
  }
  return out;
}

// The vectorised substring scans against std::string_view::find: texts of
// lengths around the vector widths over a small alphabet (so that first and
// last bytes match often), needles of 1 to 40 bytes cut from the text or
// made up, every start offset.
TEST(QueryEquivalence, SubstringScansMatchFind) {
  std::mt19937 rng(3);
  const std::string alphabet = "aab\0c\xc3";
  auto text = [&](size_t n) {
    std::string t(n, 'a');
    for (auto& c : t)
      c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return t;
  };
  for (size_t n : {0, 1, 2, 15, 16, 17, 31, 32, 33, 34, 47, 63, 64, 65, 100, 257}) {
    const std::string hay = text(n);
    for (int k = 0; k < 40; ++k) {
      std::string needle;
      const size_t m = static_cast<size_t>(std::uniform_int_distribution<int>(1, 40)(rng));
      if (k % 2 && m <= n) {
        needle = hay.substr(std::uniform_int_distribution<size_t>(0, n - m)(rng), m);
      } else {
        needle = text(m);
      }
      const std::string_view h(hay), nd(needle);
      EXPECT_EQ(containsBytes(h, nd), h.find(nd) != std::string_view::npos) << n << " " << m;
      for (size_t from = 0; from <= n + 1; ++from)
        ASSERT_EQ(findBytes(h, nd, from), h.find(nd, from)) << n << " " << m << " " << from;
    }
  }
}

// The search and the answers over the hits (compressHits, queryAnswer)
// against the full scan and the answer over copies in ranked order, for
// every query and budget.
void expectSameAsReference(Store& store, const std::vector<std::string>& queries,
                           const std::vector<int64_t>& budgets = {0, 1, 60, 400, 20000}) {
  for (const auto& q : queries) {
    auto ref = referenceHits(store, q);
    SymbolHits h = searchSymbolHits(store, q, false);
    ASSERT_EQ(h.size(), ref.size()) << q;
    for (size_t i = 0; i < ref.size(); ++i) {
      EXPECT_EQ(h.entries[i], ref[i].first) << q;
      EXPECT_EQ(h.scores[i], ref[i].second) << q;
    }
    // The answer over the hits against the answer over copies in ranked order.
    std::vector<uint32_t> idx(ref.size());
    std::iota(idx.begin(), idx.end(), 0u);
    std::stable_sort(idx.begin(), idx.end(), [&](uint32_t x, uint32_t y) {
      if (ref[x].second != ref[y].second) return ref[x].second > ref[y].second;
      if (ref[x].first->test != ref[y].first->test) return !ref[x].first->test;
      if (ref[x].first->markup != ref[y].first->markup) return !ref[x].first->markup;
      return ref[x].first->symDepth() < ref[y].first->symDepth();
    });
    std::vector<Symbol> copies;
    for (uint32_t k : idx)
      copies.push_back(entrySymbol(*ref[k].first));
    for (int64_t budget : budgets) {
      CompressResult want = compress("code_query", q, "t", copies, budget);
      CompressResult got = compressHits("code_query", q, "t", h, budget);
      EXPECT_EQ(got.Text, want.Text) << q << " budget " << budget;
      CompressResult whole = queryAnswer(store, "code_query", q, "t", budget);
      EXPECT_EQ(whole.Text, want.Text) << q << " budget " << budget;
      ASSERT_EQ(whole.Shown.size(), want.Shown.size()) << q;
      for (size_t i = 0; i < want.Shown.size(); ++i)
        EXPECT_EQ(whole.Shown[i], want.Shown[i]) << q;
      // The scan in one part, and in parts (one record each, a few records
      // each, and parts larger than most of these lists) joined in flat
      // order.
      for (size_t part : {size_t{0}, size_t{1}, size_t{13}, size_t{500}}) {
        CompressResult split = queryAnswerSplit(store, "code_query", q, "t", budget, part);
        EXPECT_EQ(split.Text, want.Text) << q << " budget " << budget << " parts of " << part;
        EXPECT_EQ(split.Stat.CompTokens, want.Stat.CompTokens) << q << " parts of " << part;
        ASSERT_EQ(split.Shown.size(), want.Shown.size()) << q << " parts of " << part;
        for (size_t i = 0; i < want.Shown.size(); ++i)
          EXPECT_EQ(split.Shown[i], want.Shown[i]) << q << " parts of " << part;
      }
      // The text alone, for callers that do not take the symbols.
      CompressResult bare =
          queryAnswerSplit(store, "code_query", q, "t", budget, 13, ShownForm::None);
      EXPECT_EQ(bare.Text, want.Text) << q << " budget " << budget << " without the symbols";
      EXPECT_TRUE(bare.Shown.empty()) << q;
      EXPECT_TRUE(bare.ShownEntries.empty()) << q;
      // The shown as their search entries: each is the entry of the symbol
      // copied in that place.
      for (size_t part : {size_t{0}, size_t{13}}) {
        CompressResult byEntry =
            queryAnswerSplit(store, "code_query", q, "t", budget, part, ShownForm::Entries);
        EXPECT_EQ(byEntry.Text, want.Text) << q << " budget " << budget << " as entries";
        EXPECT_TRUE(byEntry.Shown.empty()) << q;
        ASSERT_EQ(byEntry.ShownEntries.size(), want.Shown.size()) << q << " parts of " << part;
        if (!want.Shown.empty()) EXPECT_NE(byEntry.Snapshot, nullptr) << q;
        for (size_t i = 0; i < want.Shown.size(); ++i)
          EXPECT_EQ(entrySymbol(*byEntry.ShownEntries[i]), want.Shown[i])
              << q << " parts of " << part;
      }
    }
  }
}

TEST(QueryEquivalence, RecordScanAndAnswerMatchTheReference) {
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"get",  "set",   "user",   "Store", "parse", "http",
                                          "read", "Write", "file",   "path",  "ka",    "lo",
                                          "mi",   "Äpfel", "straße", "ǅemo",  "x",     "q"};
  auto word = [&] {
    return words[std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng)];
  };
  auto name = [&] {
    std::string n = word();
    int parts = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int i = 0; i < parts; ++i) {
      std::string w = word();
      if (w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
      n += w;
    }
    return n;
  };
  const char* kinds[] = {"function", "method", "class", "variable"};
  std::vector<FileRecord> recs;
  for (int f = 0; f < 120; ++f) {
    FileRecord r;
    r.Path = "pkg" + std::to_string(f % 7) + "/" + word() + std::to_string(f) +
             (f % 9 == 0 ? "_test.go" : ".go");
    r.Language = "go";
    int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int s = 0; s < n; ++s) {
      Symbol sym;
      sym.name = s % 17 == 5 ? std::string() : name();
      sym.kind = kinds[std::uniform_int_distribution<int>(0, 3)(rng)];
      sym.line = s * 10 + 1;
      sym.endLine = s * 10 + 8;
      sym.depth = s % 5 == 0 ? 1 : 0;
      if (s % 3 == 0) sym.doc = "It " + word() + "s the " + word() + " of " + name() + ".";
      if (s % 4 == 0) sym.intent = sym.kind + " " + sym.name + " " + word();
      // The intent the enricher makes (of the kind and name when there is
      // no doc).
      if (s % 4 == 1) sym.intent = parsers::symbolIntent(sym.kind, sym.name, sym.doc);
      sym.domain = s % 6 == 0 ? word() : "general";
      for (int c = 0, nc = std::uniform_int_distribution<int>(0, 5)(rng); c < nc; ++c)
        sym.calls.push_back(name());
      if (sym.kind == "method") sym.qualified = word() + "." + sym.name;
      if (sym.kind == "class")
        for (int m = 0; m < 2; ++m) {
          Symbol meth;
          meth.name = name();
          meth.kind = "method";
          if (m == 0) meth.intent = parsers::symbolIntent(meth.kind, meth.name, "");
          sym.methods.push_back(std::move(meth));
        }
      r.Symbols.push_back(std::move(sym));
    }
    recs.push_back(std::move(r));
  }
  ViewsProject p;
  p.save(recs);

  std::vector<std::string> queries = {"g",
                                      "ge",
                                      "get",
                                      "sto",
                                      "äp",
                                      "STRASSE",
                                      "straße",
                                      "ǆemo",
                                      "x",
                                      "get user",
                                      "a & b",
                                      "user !get",
                                      "read | write !file",
                                      "parse()",
                                      "s t",
                                      "zzzz",
                                      "",
                                      "get & set & user",
                                      "pkg1",
                                      "general",
                                      "of",
                                      "get get",
                                      "user()",
                                      "getuser !x",
                                      "| read",
                                      "function",
                                      "method get",
                                      "unction",
                                      "class user",
                                      "thod !get"};
  for (int i = 0; i < 60; ++i) {
    std::string a = name(), b = word();
    std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
    });
    const std::string forms[] = {a, a.substr(0, 3), a + " " + b, b + " & " + a.substr(0, 2),
                                 a.substr(0, 4) + " !" + b};
    queries.push_back(forms[i % 5]);
  }
  expectSameAsReference(p.store(), queries);

  // Writes between answers: files gain entries named by calls elsewhere (so
  // calls that named nothing now raise a candidate), lose their calls, or
  // go away; every answer after each write matches the reference again.
  std::vector<FileRecord> changed;
  for (size_t f = 0; f + 2 < recs.size(); f += 11) {
    FileRecord r = recs[f];
    for (const auto& s : recs[f + 1].Symbols)
      for (const auto& c : s.calls) {
        Symbol called;
        called.name = c;
        called.kind = "function";
        called.line = static_cast<int>(r.Symbols.size()) * 10 + 1;
        called.endLine = called.line + 5;
        for (const auto& o : recs[f + 2].Symbols)
          if (!o.name.empty()) called.calls.push_back(o.name);
        r.Symbols.push_back(std::move(called));
        break;
      }
    if (f % 3 == 0)
      for (auto& s : r.Symbols)
        s.calls.clear();
    changed.push_back(std::move(r));
  }
  ASSERT_TRUE(p.store().replaceFiles(changed).isOk());
  expectSameAsReference(p.store(), queries, {60, 20000});
  ASSERT_TRUE(p.store().deleteFile(recs[5].Path).isOk());
  ASSERT_TRUE(p.store().deleteFile(recs[23].Path).isOk());
  expectSameAsReference(p.store(), queries, {60, 20000});
}

// Large records (hundreds of entries, so the search's prefilter blocks
// come into play) where rare words sit in a few entries only, every prefix
// of one to three letters of the vocabulary, multi-word queries, exclusions
// and non-ASCII words.
TEST(QueryEquivalence, LargeRecordsAndShortPrefixesMatchTheReference) {
  std::mt19937 rng(11);
  const std::vector<std::string> common = {"get", "set", "store", "read", "write", "Äpfel"};
  const std::vector<std::string> rare = {"zebra", "quokka", "xylem", "vortex", "jinx",
                                         "öko",   "ǅungla", "q9",    "_under", "dot.ted"};
  auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  std::vector<FileRecord> recs;
  for (int f = 0; f < 6; ++f) {
    FileRecord r;
    r.Path = "big/file" + std::to_string(f) + (f == 3 ? "_test.go" : ".go");
    r.Language = "go";
    for (int s = 0; s < 300; ++s) {
      Symbol sym;
      std::string n = pick(common);
      if (s % 37 == 0) n += pick(rare);
      n += std::to_string(s);
      if (s % 2) n[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(n[0])));
      sym.name = n;
      sym.kind = s % 3 ? "function" : "variable";
      sym.line = s + 1;
      sym.depth = s % 7 == 0 ? 1 : 0;
      if (s % 53 == 0) sym.doc = "Keeps the " + pick(rare) + " near.";
      if (s % 41 == 0) sym.calls.push_back(pick(rare) + "Call");
      sym.domain = s % 29 == 0 ? pick(rare) : "general";
      r.Symbols.push_back(std::move(sym));
    }
    recs.push_back(std::move(r));
  }
  ViewsProject p;
  p.save(recs);
  std::vector<std::string> queries = {"zebra get",
                                      "get & zebra",
                                      "store !quokka",
                                      "jinx | q9",
                                      "dot.ted",
                                      "_under",
                                      "ǆungla",
                                      "öko",
                                      "ÖKO",
                                      "zebra()",
                                      "near",
                                      "xylemcall",
                                      "get set store read write"};
  for (const auto& w : common)
    for (size_t len = 1; len <= 3; ++len)
      queries.push_back(toLower(w).substr(0, len));
  for (const auto& w : rare)
    for (size_t len = 1; len <= 3; ++len)
      queries.push_back(w.substr(0, len));
  expectSameAsReference(p.store(), queries);
}

// Names the search's kept places must cope with, a corpus each: names of
// one to nine bytes around the 8 bytes of the answer's name key, names with
// NUL bytes and bytes that are not UTF-8, names whose words are not bytes of
// the lower-case name (case mappings that change lengths, the Kelvin sign),
// separators and digits, very long names. Every letter and digit alone, and
// prefixes and words of the names, are asked; the entries' texts and words
// are checked against the symbols first.
TEST(QueryEquivalence, OddNamesAndOneLetterQueriesMatchTheReference) {
  const std::string nul("\0", 1);
  const std::vector<std::pair<std::string, std::vector<std::string>>> corpora = {
      {"short",
       {"a", "B", "ab", "aB", "abc", "abcdefg", "abcdefgh", "abcdefgH", "Abcdefgh", "abcdefghi",
        "abcdefghI", "x", "xY", "zz", "q9", "Q"}},
      {"non-ASCII",
       {"Äpfel", "äpfelBaum", "straße", "STRASSE", "ǅemo", "İstanbul", "ΣΊΣΥΦΟΣ", "\u212Aelvin",
        "日本語Name", "ÄÖÜ", "añoNuevo", "Ωmega"}},
      {"NUL and not UTF-8",
       {"a" + nul + "b", nul, nul + "get", "ab\xff", "\xc3", "get\x80User", "x" + nul + "Get",
        "\xff\xfe", "ok"}},
      {"separators",
       {"get_user", "__init__", "a.b.c", "v2Get", "HTTPServer", "getHTTP2Client", "x-y", "_",
        "9lives", "a1b2c3"}},
      {"long",
       {std::string(300, 'a'), "get" + std::string(260, 'X') + "User",
        [] {
          std::string n;
          for (int i = 0; i < 120; ++i)
            n += i % 2 ? "Ab" : "cD";
          return n;
        }()}},
  };
  for (const auto& [title, names] : corpora) {
    SCOPED_TRACE(title);
    std::vector<FileRecord> recs;
    for (int f = 0; f < 4; ++f) {
      FileRecord r;
      r.Path = "odd/f" + std::to_string(f) + (f == 2 ? "_test.go" : ".go");
      r.Language = "go";
      for (size_t i = 0; i < names.size(); ++i) {
        Symbol sym;
        sym.name = names[(i + static_cast<size_t>(f)) % names.size()];
        sym.kind = i % 3 ? "function" : "method";
        sym.line = static_cast<int>(i) + 1;
        sym.depth = static_cast<int>(i % 3);
        if (sym.kind == "method") sym.qualified = "T" + std::to_string(f) + "." + sym.name;
        if (i % 2) sym.doc = "Works with " + names[(i + 1) % names.size()] + ".";
        if (i % 4 == 1) sym.intent = "keeps " + names[(i + 2) % names.size()];
        sym.domain = i % 5 == 0 ? "odd" : "general";
        sym.calls.push_back(names[(i + 3) % names.size()]);
        r.Symbols.push_back(std::move(sym));
      }
      recs.push_back(std::move(r));
    }
    ViewsProject p;
    p.save(recs);
    for (const SymEntry* e : p.store().flatEntries()->entries) {
      const CachedSymbol& s = *e->sym;
      EXPECT_EQ(e->name(), toLower(s.name.view()));
      EXPECT_EQ(e->qual(), toLower(s.qualified));
      EXPECT_EQ(e->doc(), toLower(s.doc));
      EXPECT_EQ(e->domain(), toLower(s.domain()));
      EXPECT_EQ(e->intent(), intentIsKindAndName(s) ? toLower(s.kind.view()) : toLower(s.intent()));
      const std::vector<std::string> words = parsers::tokenizeIdent(s.name.view());
      ASSERT_EQ(e->tokens().size(), words.size()) << s.name.view();
      for (size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(e->token(i), words[i]) << s.name.view();
    }
    std::vector<std::string> queries;
    for (char c = 'a'; c <= 'z'; ++c)
      queries.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c)
      queries.emplace_back(1, c);
    for (const char* q : {"_", ".", "\xc3", "\xff", "ä", "ß", "σ", "ς", "k", "get user", "a b"})
      queries.emplace_back(q);
    // The entries gone through are those the first required term marks, or
    // some alternative marks, only when those terms are ASCII: a first
    // required term or an alternative that is not, beside ASCII ones.
    for (const char* q : {"ä & get", "get & ä", "ä & a", "σ | get", "get | ä !ab", "ab | cd !x",
                          "a & b !c", "ß | a", "ab | ab", "b | a"})
      queries.emplace_back(q);
    queries.push_back(nul);
    queries.push_back("a" + nul + "b");
    for (const auto& n : names) {
      const std::string lower = toLower(n);
      for (size_t len : {size_t{2}, size_t{3}, size_t{8}, size_t{9}, lower.size()})
        if (len <= lower.size()) queries.push_back(lower.substr(0, len));
      for (const auto& w : parsers::tokenizeIdent(n))
        queries.push_back(w);
    }
    expectSameAsReference(p.store(), queries, {0, 1, 40, 20000});
  }
}

// Budgets that end the answer exactly at its k-th entry and one token short
// of it, read off the answer under a large budget: the tokens of the head
// line plus those of the first k entries.
std::vector<int64_t> budgetsAtEntries(const std::string& text, const std::vector<size_t>& ks) {
  std::vector<int64_t> ends;  // tokens up to the end of each entry
  size_t at = text.find('\n') + 1;
  int64_t sum = tok(text.substr(0, at));
  int64_t entry = 0;
  bool open = false;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line(text.data() + at, nl - at + 1);
    at = nl + 1;
    if (line.rfind("...", 0) == 0) break;
    if (line.rfind("   ", 0) != 0 && open) {
      ends.push_back(sum + entry);
      sum += entry;
      entry = 0;
    }
    open = true;
    entry += tok(line);
  }
  if (open) ends.push_back(sum + entry);
  std::vector<int64_t> out;
  for (size_t k : ks)
    if (k >= 1 && k <= ends.size()) {
      out.push_back(ends[k - 1]);
      out.push_back(ends[k - 1] - 1);
    }
  return out;
}

// Tens of thousands of hits for short prefixes and common words over a
// small vocabulary: names repeat across files, so long runs of candidates
// tie on score, test flag and name and are settled by the search's order;
// calls between the names raise many of them. Budgets end the answer inside
// such runs. The queries are checked in two tests (the same corpus each) so
// that the test shards run them side by side.
std::vector<FileRecord> manyHitsCorpus() {
  std::mt19937 rng(23);
  const std::vector<std::string> vocab = {"get",  "set",  "store", "stop", "status", "read",
                                          "user", "item", "list",  "test", "sort"};
  auto word = [&] {
    return vocab[std::uniform_int_distribution<size_t>(0, vocab.size() - 1)(rng)];
  };
  auto name = [&] {
    std::string n = word();
    for (int i = 0, parts = std::uniform_int_distribution<int>(0, 2)(rng); i < parts; ++i) {
      std::string w = word();
      w[0] = static_cast<char>(w[0] - 32);
      n += w;
    }
    return n;
  };
  const char* kinds[] = {"function", "method", "class", "variable", "struct"};
  std::vector<FileRecord> recs;
  for (int f = 0; f < 1200; ++f) {
    FileRecord r;
    r.Path = "p" + std::to_string(f % 13) + "/" + word() + std::to_string(f) +
             (f % 8 == 0 ? "_test.go" : ".go");
    r.Language = "go";
    for (int s = 0; s < 20; ++s) {
      Symbol sym;
      sym.name = name();
      sym.kind = kinds[std::uniform_int_distribution<int>(0, 4)(rng)];
      sym.line = s * 5 + 1;
      sym.endLine = s * 5 + 4;
      sym.depth = std::uniform_int_distribution<int>(0, 2)(rng);
      if (s % 4 == 0) sym.doc = "It " + word() + "s the " + word() + ". More " + word() + ".";
      if (s % 3 == 0) sym.intent = sym.kind + " " + sym.name;
      if (s % 7 == 0) sym.intent = "Keeps the " + word() + " list";
      sym.domain = s % 5 == 0 ? word() : "general";
      sym.securityRelated = s % 11 == 0;
      for (int c = 0, nc = std::uniform_int_distribution<int>(0, 3)(rng); c < nc; ++c)
        sym.calls.push_back(name());
      if (sym.kind == "function")
        for (int k = 0, np = std::uniform_int_distribution<int>(0, 2)(rng); k < np; ++k)
          sym.params.push_back(word());
      if (sym.kind == "method") sym.qualified = word() + "." + sym.name;
      if (sym.kind == "variable" && s % 2) sym.valueHint = "\"" + word() + "\"";
      if (sym.kind == "class")
        for (int m = 0, nm = std::uniform_int_distribution<int>(0, 9)(rng); m < nm; ++m) {
          Symbol meth;
          meth.name = name();
          meth.kind = "method";
          if (m == 0) meth.intent = parsers::symbolIntent(meth.kind, meth.name, "");
          sym.methods.push_back(std::move(meth));
        }
      r.Symbols.push_back(std::move(sym));
    }
    recs.push_back(std::move(r));
  }
  return recs;
}

void expectManyHitsMatchTheReference(const std::vector<std::string>& queries) {
  ViewsProject p;
  p.save(manyHitsCorpus());
  for (const auto& q : queries) {
    std::vector<int64_t> budgets = {0, 1, 9, 120, 2500, 1 << 20};
    CompressResult wide = compress("code_query", q, "t", searchSymbols(p.store(), q), 20000);
    for (int64_t b : budgetsAtEntries(wide.Text, {1, 2, 7, 30, 111}))
      budgets.push_back(b);
    expectSameAsReference(p.store(), {q}, budgets);
  }
}

TEST(QueryEquivalence, ManyHitsAndTiesMatchTheReference) {
  expectManyHitsMatchTheReference({"s", "st", "sto", "g", "ge", "get", "store", "user", "test",
                                   "function", "class", "var", "get set"});
}

TEST(QueryEquivalence, ManyHitsAndTiesOfCombinedQueriesMatchTheReference) {
  expectManyHitsMatchTheReference({"st & us", "sto !stop", "!get", "get !te", "read | item",
                                   "getuser", "set()", "it", "general", "list item sort"});
}

// The split answer sorts each part into its tiers alone, before the best
// score of all is known: its candidates of score 0 and its test candidates
// (of score 0 and above) are kept apart, and the merge keeps or passes over
// them and picks the five first tests among the parts' own five. Test files
// lie one in three, so the first five tests come from several parts; a
// one-letter word scores 0 (alone: the best score stays below 3, so the
// zeros are shown and the zero tests count; with a word of the names: they
// are passed over), "test" in the query treats tests as any other, and
// "probe" and "p" hit only tests (a range without them has no tiers at all).
TEST(QueryEquivalence, TestsAndZeroScoresSpreadOverPartsMatchTheReference) {
  std::vector<FileRecord> recs;
  for (int f = 0; f < 60; ++f) {
    FileRecord r;
    const bool test = f % 3 == 1;
    r.Path = "m" + std::to_string(f % 4) + "/f" + std::to_string(f) + (test ? "_test.go" : ".go");
    r.Language = "go";
    for (int s = 0; s < 8; ++s) {
      Symbol sym;
      const int v = (f * 8 + s) % 5;
      sym.name = v == 0   ? "loadLine" + std::to_string(s)
                 : v == 1 ? "lx" + std::to_string(f)
                 : v == 2 ? "readLog" + std::to_string(f % 7)
                          : "item" + std::to_string(s);
      if (test && s % 2) sym.name = "probeLoad" + std::to_string(f + s);
      sym.kind = s % 3 ? "function" : "variable";
      sym.line = s * 3 + 1;
      sym.depth = s % 2;
      if (s % 4 == 0) sym.doc = "Loads the line.";
      if (s % 3 == 0) sym.calls.push_back("loadLine" + std::to_string((s + 1) % 8));
      r.Symbols.push_back(std::move(sym));
    }
    recs.push_back(std::move(r));
  }
  ViewsProject p;
  p.save(recs);
  expectSameAsReference(p.store(),
                        {"l", "l load", "x", "x lx3", "l test", "load test", "probe", "p",
                         "probe | item", "lo", "item !l"},
                        {0, 1, 25, 80, 400, 20000});
}

// One tier of thousands of candidates (a one-letter query scores 0 for
// all), read in batches by the first 8 bytes of the names: many names share
// those bytes (so a batch ends inside a run of equal keys), some are at most
// 8 bytes long, and some have head lines that stop fitting while the budget
// shrinks (so the rest of the tier is filtered between batches). Budgets end
// the answer inside the first batches and past them; the heads of a
// two-letter query mix tiers of other scores in.
TEST(QueryEquivalence, LargeTiersReadInBatchesMatchTheReference) {
  std::mt19937 rng(41);
  const std::vector<std::string> heads = {"abcdefgh", "abcdefgi", "abcdefg", "abc", "abcdefghij"};
  std::vector<FileRecord> recs;
  for (int f = 0; f < 40; ++f) {
    FileRecord r;
    r.Path = "b/f" + std::to_string(f) + (f % 10 == 7 ? "_test.go" : ".go");
    r.Language = "go";
    for (int s = 0; s < 80; ++s) {
      zv::Symbol sym;
      const std::string& h = heads[std::uniform_int_distribution<size_t>(0, heads.size() - 1)(rng)];
      const int tail = std::uniform_int_distribution<int>(0, 40)(rng);
      sym.name = tail < 8 ? h : h + std::to_string(tail);
      sym.kind = s % 3 ? "function" : "variable";
      sym.line = s + 1;
      sym.depth = s % 4;
      for (int k = 0, np = s % 9 == 0 ? 12 : s % 3; k < np; ++k)
        sym.params.push_back("param" + std::to_string(k));
      if (s % 5 == 0) sym.doc = "Does the thing number " + std::to_string(s) + ".";
      r.Symbols.push_back(std::move(sym));
    }
    recs.push_back(std::move(r));
  }
  ViewsProject p;
  p.save(recs);
  for (const std::string q : {"a", "c", "ab", "abcdefgh", "a !abcdefgi"}) {
    std::vector<int64_t> budgets = {0, 700, 5000, 1 << 20};
    CompressResult wide = compress("code_query", q, "t", searchSymbols(p.store(), q), 1 << 20);
    for (int64_t b : budgetsAtEntries(wide.Text, {200, 256, 257, 600, 1400, 2500}))
      budgets.push_back(b);
    expectSameAsReference(p.store(), {q}, budgets);
  }
}

// Depths outside 0..0xffff (which the answer cannot pack into its tie key
// and settles by a sort of its own instead), names that repeat so that the
// ties reach those depths, and queries whose hits reach them.
TEST(QueryEquivalence, DepthsOutsideThePackedKeyMatchTheReference) {
  const int depths[] = {0, -1, 70000, 3, 0x10000, 0xffff, -70000};
  std::vector<FileRecord> recs;
  for (int f = 0; f < 9; ++f) {
    FileRecord r;
    r.Path = "d/f" + std::to_string(f) + (f == 4 ? "_test.go" : ".go");
    r.Language = "go";
    for (int s = 0; s < 14; ++s) {
      Symbol sym;
      sym.name = s % 3 == 0 ? "getItem" : (s % 3 == 1 ? "itemStore" : "storeGet");
      sym.kind = s % 2 ? "function" : "variable";
      sym.line = s + 1;
      sym.depth = depths[(f + s) % 7];
      if (s % 4 == 0) sym.calls.push_back("storeGet");
      r.Symbols.push_back(std::move(sym));
    }
    recs.push_back(std::move(r));
  }
  ViewsProject p;
  p.save(recs);
  expectSameAsReference(p.store(), {"get", "item", "sto", "g", "st", "get item", "store !get"},
                        {0, 1, 60, 97, 400, 20000});
}

// A query of so many words that the search's scores pass what the packed
// tie key holds (7 a word for an entry of that name): they are worked out
// during the scan, and the ties of equal answers are settled by them (the
// entries that call "zzcall" score 2 more, past 0xffff, than those that do
// not, and come first).
TEST(QueryEquivalence, ScoresPastThePackedKeyMatchTheReference) {
  std::vector<FileRecord> recs;
  for (int f = 0; f < 6; ++f) {
    FileRecord r;
    r.Path = "k/f" + std::to_string(f) + ".go";
    r.Language = "go";
    for (int s = 0; s < 3; ++s) {
      Symbol sym;
      sym.name = s == 0 ? "loadItem" : "x" + std::to_string(s);
      sym.kind = "function";
      sym.line = s + 1;
      if (s == 0 && f % 2) sym.calls.push_back("zzcall");
      r.Symbols.push_back(std::move(sym));
    }
    recs.push_back(std::move(r));
  }
  ViewsProject p;
  p.save(recs);
  std::string many;
  for (int k = 0; k < 9362; ++k)
    many += "loaditem ";
  expectSameAsReference(p.store(), {many + "zzcall zzcall", many + "x1"}, {0, 12, 60});
}

// Strong hits with long head lines (many parameters) and weak hits with
// short ones, in ordinary and test files: under small budgets the walk
// passes over whole tiers whose heads no longer fit and goes on showing
// cheaper entries of lower tiers.
TEST(QueryEquivalence, TiersWhoseHeadsNoLongerFitMatchTheReference) {
  std::vector<FileRecord> recs;
  for (int f = 0; f < 12; ++f) {
    FileRecord r;
    r.Path = "t/f" + std::to_string(f) + (f % 4 == 3 ? "_test.go" : ".go");
    r.Language = "go";
    for (int s = 0; s < 30; ++s) {
      Symbol sym;
      const bool strong = s % 5 == 0;
      sym.name = strong ? "loadItem" + std::to_string(s) : "x" + std::to_string(s);
      sym.kind = strong ? "function" : "variable";
      sym.line = s + 1;
      if (strong)
        for (int k = 0; k < 3 + s % 7; ++k)
          sym.params.push_back("parameterNumber" + std::to_string(k));
      else
        sym.calls.push_back(s % 2 ? "loadItem" + std::to_string(s - 1) : "other");
      if (s % 3 == 0) sym.doc = "Loads the item.";
      r.Symbols.push_back(std::move(sym));
    }
    recs.push_back(std::move(r));
  }
  ViewsProject p;
  p.save(recs);
  std::vector<int64_t> budgets;
  for (int64_t b = 1; b <= 200; b += 7)
    budgets.push_back(b);
  expectSameAsReference(p.store(), {"load", "item", "loaditem5", "lo", "l", "load !x2"}, budgets);
}

// Few strong hits over many weak ones: most hits hold the word only in
// their calls (score 0, or 0.5 in a file named by it), some in their doc,
// intent or domain, a few in their names; strong hits call weak ones and
// share files with them (so raises lift scores of 0, in tests too), test
// files lie one in three, and one word is in every symbol's doc. The
// answer counts the weak hits without ordering them while the strong ones
// fill the budget, and reads them when the budget reaches down to them:
// budgets end the answer at and around the last strong entry, inside runs
// of names that tie on their first 8 bytes, and past all of them.
TEST(QueryEquivalence, WeakHitsBelowTheShownTiersMatchTheReference) {
  std::vector<FileRecord> recs;
  for (int f = 0; f < 300; ++f) {
    FileRecord r;
    r.Path = std::string("w/") + (f % 7 == 0 ? "zork_" : "part") + std::to_string(f) +
             (f % 3 == 2 ? "_test.go" : ".go");
    r.Language = "go";
    for (int s = 0; s < 12; ++s) {
      Symbol sym;
      sym.line = s * 3 + 1;
      sym.doc = "A common thing.";
      if (s == 0 && f % 4 == 0) {
        sym.name = "zorkLoad" + std::to_string(f % 9);
        sym.kind = "function";
        for (int k = 0; k < f % 5; ++k)
          sym.params.push_back("p" + std::to_string(k));
        sym.calls.push_back("plainHelper" + std::to_string(f % 6));
      } else {
        sym.name = (s % 2 ? "plainHelper" : "item") + std::to_string((f + s) % 6);
        sym.kind = s % 3 ? "function" : "variable";
        if (s % 4 != 3) sym.calls.push_back("zorkish.call");
        if (s == 5) sym.doc = "Uses the zork engine.";
        if (s == 7) sym.intent = "zork keeper";
        if (s == 9) sym.domain = "zork";
      }
      r.Symbols.push_back(std::move(sym));
    }
    recs.push_back(std::move(r));
  }
  ViewsProject p;
  p.save(recs);
  for (const std::string q : {"zork", "zorkload", "zork plain", "common", "zork & item",
                              "zork !plain", "zork test", "item zorkish", "zo"}) {
    std::vector<int64_t> budgets = {0, 1, 9, 60, 400, 2500, 1 << 20};
    CompressResult wide = compress("code_query", q, "t", searchSymbols(p.store(), q), 1 << 20);
    for (int64_t b : budgetsAtEntries(wide.Text, {1, 2, 5, 20, 26, 60, 200}))
      budgets.push_back(b);
    expectSameAsReference(p.store(), {q}, budgets);
  }
}

// Records whose top-level symbols name other files (as a database of an
// older version may hold them): some the path of another record, some a
// path no record has, some their own. Strong hits (score 3 and more) and
// weak ones lie in all three kinds, so a weak hit is raised for a strong
// hit in its file whichever record either lies in.
TEST(QueryEquivalence, SymbolsNamingOtherFilesMatchTheReference) {
  std::vector<FileRecord> recs;
  for (int f = 0; f < 24; ++f) {
    FileRecord r;
    r.Path = "o/f" + std::to_string(10 + f) + (f % 5 == 4 ? "_test.go" : ".go");
    r.Language = "go";
    for (int s = 0; s < 6; ++s) {
      Symbol sym;
      sym.name = s % 3 == 0 ? "loadItem" + std::to_string(f + s) : "x" + std::to_string(f * 6 + s);
      sym.kind = s % 2 ? "function" : "variable";
      sym.line = s + 1;
      if (s % 3) sym.doc = "Loads the item.";
      if (s == 2) sym.calls.push_back("loadItem" + std::to_string(f + 3));
      r.Symbols.push_back(std::move(sym));
    }
    recs.push_back(std::move(r));
  }
  testing::IndexEnv env;
  auto opened = openStore(env.root());
  ASSERT_TRUE(opened.isOk()) << opened.message();
  std::vector<FileRecord> batch = recs;
  ASSERT_TRUE((*opened)->replaceFiles(batch).isOk());
  // The store writes each symbol with its record's path: the other files go
  // into the bucket as they are, and the cache reads them when reopened.
  for (size_t f = 0; f < recs.size(); ++f)
    for (size_t s = 0; s < recs[f].Symbols.size(); ++s) {
      const size_t kind = (f + s) % 4;
      recs[f].Symbols[s].file = kind == 0   ? recs[(f + 5) % recs.size()].Path
                                : kind == 1 ? "o/gen" + std::to_string(f % 3) + ".go"
                                            : recs[f].Path;
    }
  ASSERT_TRUE((*opened)
                  ->updateRaw([&](kv::Tx& tx) {
                    for (const FileRecord& r : recs)
                      if (Status st =
                              dbPut(tx, kBucketFiles, storeKey(r.Path), encodeFileRecord(r));
                          !st.isOk())
                        return st;
                    return Status::ok();
                  })
                  .isOk());
  ASSERT_TRUE((*opened)->close().isOk());
  auto reopened = openStore(env.root());
  ASSERT_TRUE(reopened.isOk()) << reopened.message();
  Store& store = **reopened;
  const RecordListPtr list = store.cachedFiles();
  ASSERT_EQ(list->size(), recs.size());
  EXPECT_FALSE((*list)[0]->entriesInPath);
  EXPECT_EQ((*list)[0]->entries[0].file().view(), recs[5].Path);
  expectSameAsReference(store, {"load", "item", "loaditem12", "lo", "load item", "item !x3"},
                        {0, 1, 20, 45, 90, 400, 20000});
  ASSERT_TRUE(store.close().isOk());
}

// The flat list made from the one before a write against the list built
// from scratch: the same entries, and name indexes that agree once their
// numbers are matched one to one (the names of the entries, the calls each
// lists in order, the positions of each name), with every number held by an
// entry of the list.
void expectSameFlat(const FlatEntries& got, const FlatEntries& want, const std::string& step) {
  ASSERT_EQ(got.records, want.records) << step;
  ASSERT_EQ(got.entries, want.entries) << step;
  EXPECT_EQ(got.filter.firstAt, want.filter.firstAt) << step;
  EXPECT_EQ(got.filter.rows, want.filter.rows) << step;
  const NameIndex& g = got.names;
  const NameIndex& w = want.names;
  const size_t n = got.entries.size();
  ASSERT_EQ(g.names, w.names) << step;
  ASSERT_EQ(g.nameOf.size(), n) << step;
  ASSERT_EQ(g.callsAt.size(), n + 1) << step;
  std::vector<uint32_t> toWant(g.names, NameIndex::kNone), toGot(w.names, NameIndex::kNone);
  for (size_t p = 0; p < n; ++p) {
    const uint32_t a = g.nameOf[p], b = w.nameOf[p];
    ASSERT_LT(a, g.names) << step;
    if (toWant[a] == NameIndex::kNone) toWant[a] = b, toGot[b] = a;
    ASSERT_EQ(toWant[a], b) << step << ": one number, two names at " << p;
    ASSERT_EQ(toGot[b], a) << step << ": one name, two numbers at " << p;
  }
  for (uint32_t id = 0; id < g.names; ++id) {
    ASSERT_NE(toWant[id], NameIndex::kNone) << step << ": a number without an entry";
    EXPECT_EQ(g.holder[id]->name(), w.holder[toWant[id]]->name()) << step;
    EXPECT_TRUE(std::find(got.entries.begin(), got.entries.end(), g.holder[id]) !=
                got.entries.end())
        << step << ": a holder outside the list";
    std::vector<uint32_t> at(g.byName.begin() + g.nameAt[id], g.byName.begin() + g.nameAt[id + 1]);
    std::vector<uint32_t> wantAt(w.byName.begin() + w.nameAt[toWant[id]],
                                 w.byName.begin() + w.nameAt[toWant[id] + 1]);
    EXPECT_EQ(at, wantAt) << step;
    EXPECT_EQ(g.find(g.holder[id]->name(), g.holder[id]->nameHash()), id) << step;
  }
  for (size_t p = 0; p < n; ++p) {
    std::vector<uint32_t> calls;
    for (uint32_t k = g.callsAt[p]; k < g.callsAt[p + 1]; ++k)
      calls.push_back(toWant[g.calls[k]]);
    std::vector<uint32_t> wantCalls(w.calls.begin() + w.callsAt[p],
                                    w.calls.begin() + w.callsAt[p + 1]);
    EXPECT_EQ(calls, wantCalls) << step << " at " << p;
  }
}

// The name index looks the calls up in parts on several threads: the index is
// the same whatever the number of parts (one, a few, more parts than
// entries), number for number.
TEST(QueryEquivalence, NameIndexIsTheSameInAnyNumberOfParts) {
  std::mt19937 rng(5);
  const std::vector<std::string> vocab = {"get", "Set", "user", "store", "Äpfel", "x"};
  auto word = [&] {
    return vocab[std::uniform_int_distribution<size_t>(0, vocab.size() - 1)(rng)];
  };
  std::vector<FileRecord> recs;
  for (int f = 0; f < 40; ++f) {
    FileRecord r;
    r.Path = "p/f" + std::to_string(f) + ".go";
    r.Language = "go";
    for (int s = 0; s < 25; ++s) {
      Symbol sym;
      sym.name = word() + word();
      sym.kind = "function";
      sym.line = s + 1;
      for (int c = 0, nc = std::uniform_int_distribution<int>(0, 4)(rng); c < nc; ++c)
        sym.calls.push_back(c == 3 ? "nowhere" + std::to_string(f) : word() + word());
      r.Symbols.push_back(std::move(sym));
    }
    recs.push_back(std::move(r));
  }
  ViewsProject p;
  p.save(recs);
  FlatEntriesPtr flat = makeFlatEntries(*p.store().cachedFiles());
  ASSERT_GT(flat->entries.size(), 900u);
  const NameIndex one = buildNameIndex(flat->entries, 1);
  ASSERT_GT(one.calls.size(), 500u);
  for (size_t parts : {size_t{0}, size_t{2}, size_t{3}, size_t{7}, size_t{8}, size_t{5000}}) {
    const NameIndex ix = buildNameIndex(flat->entries, parts);
    EXPECT_EQ(ix.names, one.names) << parts;
    EXPECT_EQ(ix.nameOf, one.nameOf) << parts;
    EXPECT_EQ(ix.callsAt, one.callsAt) << parts;
    EXPECT_EQ(ix.calls, one.calls) << parts;
    EXPECT_EQ(ix.nameAt, one.nameAt) << parts;
    EXPECT_EQ(ix.byName, one.byName) << parts;
    EXPECT_EQ(ix.holder, one.holder) << parts;
    ASSERT_EQ(ix.slots.size(), one.slots.size()) << parts;
    for (size_t k = 0; k < ix.slots.size(); ++k)
      ASSERT_TRUE(ix.slots[k].hash == one.slots[k].hash && ix.slots[k].id == one.slots[k].id)
          << parts << " slot " << k;
  }
}

// The record filter over a few thousand records (more than one part of its
// build): the same on any number of threads; a record's bit is set in the
// row of each pair of adjacent bytes its names and hays hold and in no other;
// the filter after a write, made from the one before, equals a build; and the
// scan of any range of records, filtered, visits exactly what the
// scan of every record visits.
TEST(QueryEquivalence, RecordFilterKeepsTheRecordsATextMayOccurIn) {
  std::mt19937 rng(17);
  const std::vector<std::string> vocab = {"get", "Set", "user",    "store", "Äpfel",  "x",
                                          "q9",  "_id", "dot.ted", "zebra", "quokka", "jinx"};
  auto word = [&] {
    return vocab[std::uniform_int_distribution<size_t>(0, vocab.size() - 1)(rng)];
  };
  auto pool = std::make_shared<InternPool>();
  RecordList list;
  for (int f = 0; f < 4500; ++f) {
    std::vector<Symbol> syms;
    for (int s = 0, n = f % 13 == 0 ? 0 : 1 + f % 3; s < n; ++s) {
      Symbol sym = testing::sym(word() + word(), s % 2 ? "function" : "class", s + 1);
      if (f % 5 == 0) sym.doc = "Keeps the " + word() + " near.";
      if (f % 7 == 0) sym.calls.push_back(word() + "Call");
      if (sym.kind == "class" && f % 4 == 0) {
        Symbol m;
        m.name = word();
        m.kind = "method";
        sym.methods.push_back(std::move(m));
      }
      syms.push_back(std::move(sym));
    }
    char path[32];
    std::snprintf(path, sizeof path, "d%02d/f%05d.go", f % 17, f);
    list.push_back(makeCachedRecord(testing::record(path, syms), pool));
  }
  std::sort(list.begin(), list.end(),
            [](const CachedRecordPtr& a, const CachedRecordPtr& b) { return a->Path < b->Path; });
  const RecordFilter one = buildRecordFilter(list, 1);
  ASSERT_EQ(one.records(), list.size());
  for (size_t threads : {size_t{0}, size_t{2}, size_t{3}, size_t{64}}) {
    const RecordFilter f = buildRecordFilter(list, threads);
    EXPECT_EQ(f.firstAt, one.firstAt) << threads;
    EXPECT_EQ(f.rows, one.rows) << threads;
  }
  uint32_t at = 0;
  for (size_t r = 0; r < list.size(); ++r) {
    ASSERT_EQ(one.firstAt[r], at);
    at += static_cast<uint32_t>(list[r]->entries.size());
    std::vector<bool> holds(RecordFilter::kRows, false);
    for (const SymEntry& e : list[r]->entries)
      for (std::string_view v : {e.name(), e.hay()})
        for (size_t i = 1; i < v.size(); ++i)
          holds[searchPairIndex(static_cast<unsigned char>(v[i - 1]),
                                static_cast<unsigned char>(v[i]))] = true;
    for (uint32_t p = 0; p < RecordFilter::kRows; ++p)
      ASSERT_EQ(((one.row(p)[r / 64] >> (r % 64)) & 1) != 0, holds[p])
          << list[r]->Path << " pair " << p;
  }
  ASSERT_EQ(one.firstAt.back(), at);

  // After writes: a few records replaced at their paths (more entries, fewer,
  // none, other words) are made again alone; a list with a record more or
  // less, or many replaced, is built anew. Each equals a build from scratch.
  auto replaced = [&](const RecordList& from, const std::vector<size_t>& at) {
    RecordList out = from;
    for (size_t r : at) {
      std::vector<Symbol> syms;
      for (size_t s = 0; s < r % 4; ++s)
        syms.push_back(testing::sym("zebra" + word() + std::to_string(s), "function", 1));
      out[r] = makeCachedRecord(testing::record(std::string(out[r]->Path), syms), pool);
    }
    return out;
  };
  std::vector<RecordList> writes;
  writes.push_back(replaced(list, {0, 63, 64, 1000, 4499}));
  writes.push_back(replaced(writes.back(), {5, 6, 7}));
  writes.push_back(writes.back());
  writes.back().erase(writes.back().begin() + 10);
  writes.push_back(replaced(writes.back(), {}));
  std::vector<size_t> many;
  for (size_t r = 0; r < 400; ++r)
    many.push_back(r * 11);
  writes.push_back(replaced(writes.back(), many));
  RecordList before = list;
  RecordFilter filter = one;
  for (size_t w = 0; w < writes.size(); ++w) {
    const RecordFilter made = updateRecordFilter(filter, before, writes[w]);
    const RecordFilter want = buildRecordFilter(writes[w]);
    EXPECT_EQ(made.firstAt, want.firstAt) << "write " << w;
    EXPECT_EQ(made.words, want.words) << "write " << w;
    EXPECT_EQ(made.rows, want.rows) << "write " << w;
    before = writes[w];
    filter = made;
  }

  // The same snapshot without its filter reads every record.
  FlatEntriesPtr flat = makeFlatEntries(list);
  FlatEntries bare = *flat;
  bare.filter = RecordFilter{};
  auto visits = [&](const FlatEntries& fl, const ParsedQuery& q, size_t from, size_t to) {
    std::string out;
    scanSymbolHitsIn(fl, q, from, to, flat->filter.firstAt[from], [&](const RecordHits& h) {
      out += std::string(h.rec->Path) + "@" + std::to_string(h.first) + ":";
      for (size_t i = 0; i < h.count; ++i) {
        out += " " + std::to_string(h.entry[i]) + "/" + std::to_string(h.score[i]);
        for (size_t j = 0; j < h.terms; ++j) {
          // The place in the hay is told only where the hay holds the term.
          const uint8_t where = h.where[i * h.terms + j];
          out += "," + std::to_string(where);
          if (where & 2) out += "." + std::to_string(h.hayFirst[i * h.terms + j]);
        }
      }
      out += "\n";
    });
    return out;
  };
  const std::vector<std::string> queries = {
      "zebra",       "quokka jinx", "get & zebra", "store !x",  "dot.ted", "q9",   "äpfel",
      "zebra | öko", "near & jinx", "x",           "zebracall", "_id",     "zzzz", "ge"};
  const std::pair<size_t, size_t> ranges[] = {
      {0, list.size()}, {0, 1}, {63, 65}, {100, 2000}, {1999, 4500}, {4096, 4500}, {4499, 4500}};
  for (const std::string& text : queries) {
    const ParsedQuery q = parseQuery(text);
    for (const auto& [from, to] : ranges) {
      const std::string want = visits(bare, q, from, to);
      EXPECT_EQ(visits(*flat, q, from, to), want) << text << " [" << from << ", " << to << ")";
      if (from == 0 && to == list.size()) EXPECT_EQ(want.empty(), text == "zzzz") << text;
    }
  }
}

// Writes of every kind one after another (a file saved again as it was, a
// symbol renamed, a name's last holder removed, an entry named by calls
// elsewhere added, a name that went and came back, files added and deleted):
// after each, the list made from the one before matches the list built from
// scratch, the store hands out such a list, the names find their entries,
// and the answers equal the reference.
TEST(QueryEquivalence, SnapshotAfterWritesMatchesARebuild) {
  std::mt19937 rng(31);
  const std::vector<std::string> vocab = {"get", "set", "user", "store", "Äpfel", "read", "item"};
  auto word = [&] {
    return vocab[std::uniform_int_distribution<size_t>(0, vocab.size() - 1)(rng)];
  };
  auto name = [&] {
    std::string n = word();
    if (std::uniform_int_distribution<int>(0, 1)(rng)) {
      std::string w = word();
      w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      n += w;
    }
    return n;
  };
  auto file = [&](int f, int count) {
    FileRecord r;
    r.Path = "pkg" + std::to_string(f % 5) + "/f" + std::to_string(f) +
             (f % 7 == 0 ? "_test.go" : ".go");
    r.Language = "go";
    for (int s = 0; s < count; ++s) {
      Symbol sym;
      sym.name = s == 3 ? std::string() : name();
      sym.kind = s % 2 ? "function" : "variable";
      sym.line = s * 4 + 1;
      for (int c = 0, nc = std::uniform_int_distribution<int>(0, 3)(rng); c < nc; ++c)
        sym.calls.push_back(c == 2 ? "Unknown" + std::to_string(f) : name());
      r.Symbols.push_back(std::move(sym));
    }
    return r;
  };
  std::vector<FileRecord> recs;
  for (int f = 0; f < 60; ++f)
    recs.push_back(file(f, 20));
  ViewsProject p;
  p.save(recs);
  Store& st = p.store();

  const std::vector<std::string> queries = {"get", "us", "rare", "unknown7", "äpfel", "get & item"};
  auto check = [&](const std::string& step, const FlatEntriesPtr& before) {
    FlatEntriesPtr ref = makeFlatEntries(*st.cachedFiles());
    expectSameFlat(*makeFlatEntries(*st.cachedFiles(), *before), *ref, step);
    FlatEntriesPtr handed = st.flatEntries();
    expectSameFlat(*handed, *ref, step + " (store)");
    for (const std::string& nm : {std::string("getUser"), std::string("rareName"),
                                  std::string("Unknown7"), std::string("äpfelItem")}) {
      std::vector<uint32_t> want;
      for (uint32_t k = 0; k < ref->entries.size(); ++k)
        if (ref->entries[k]->sym->name.view() == nm) want.push_back(k);
      EXPECT_EQ(handed->positionsNamed(nm), want) << step << " " << nm;
    }
    expectSameAsReference(st, queries, {60, 20000});
  };
  auto save = [&](FileRecord r) {
    std::vector<FileRecord> one = {std::move(r)};
    ASSERT_TRUE(st.replaceFiles(one).isOk());
  };
  auto named = [](std::string nm, std::vector<std::string> calls = {}) {
    Symbol s;
    s.name = std::move(nm);
    s.kind = "function";
    s.line = 900;
    s.calls = std::move(calls);
    return s;
  };

  FlatEntriesPtr before = st.flatEntries();
  save(recs[4]);
  check("saved again", before);

  before = st.flatEntries();
  FileRecord r = recs[9];
  r.Symbols[0].name = "rareName";
  r.Symbols.push_back(named("unknown7", {"rareName", "getUser"}));  // named by calls of f7
  save(r);
  check("renamed, and a name the calls elsewhere name", before);

  before = st.flatEntries();
  r.Symbols.erase(r.Symbols.begin());  // the only "rareName"
  r.Symbols.pop_back();                // the only "unknown7"
  save(r);
  check("last holders gone", before);

  before = st.flatEntries();
  ASSERT_TRUE(st.deleteFile(recs[8].Path).isOk());
  r.Symbols.push_back(named("Unknown7"));
  save(r);
  check("a file deleted, a name back", before);

  before = st.flatEntries();
  save(file(60, 30));
  save(file(61, 0));
  FileRecord last = file(62, 5);
  last.Path = "zzz/last.go";
  save(last);
  FileRecord moved = recs[12];
  moved.Path = "aaa/first.go";
  save(moved);
  check("files added at both ends", before);

  // Several writes between two lists.
  before = st.flatEntries();
  for (int f = 20; f < 24; ++f)
    save(file(f, 10 + f % 3));
  ASSERT_TRUE(st.deleteFile(recs[30].Path).isOk());
  check("several writes", before);
}

// Names that repeat across many records (copies of one package side by
// side) keep a table sized by the names, not by the entries: four slots or
// more a name, a power of two. Writes that bring more new names than that
// room holds give the same snapshot as a build from scratch (the update
// falls back to one), and every name is found by its text.
TEST(QueryEquivalence, NameTableFitsTheNamesThroughWritesThatAddMany) {
  auto file = [](int f, int names, const std::string& prefix) {
    FileRecord r;
    r.Path = "copy" + std::to_string(f) + "/f.go";
    r.Language = "go";
    for (int s = 0; s < names; ++s) {
      Symbol sym;
      sym.name = prefix + std::to_string(s);
      sym.kind = "function";
      sym.line = s + 1;
      sym.calls = {prefix + std::to_string((s + 1) % names), "r0x" + std::to_string(s)};
      r.Symbols.push_back(std::move(sym));
    }
    return r;
  };
  std::vector<FileRecord> recs;
  for (int f = 0; f < 40; ++f)
    recs.push_back(file(f, 50, "name"));
  ViewsProject p;
  p.save(recs);
  Store& st = p.store();
  auto fits = [](const NameIndex& ix, const std::string& step) {
    ASSERT_FALSE(ix.slots.empty()) << step;
    EXPECT_EQ(ix.slots.size() & (ix.slots.size() - 1), 0u) << step;
    EXPECT_GE(ix.slots.size(), 2 * size_t{ix.names}) << step;
    for (uint32_t id = 0; id < ix.names; ++id)
      EXPECT_EQ(ix.find(ix.holder[id]->name(), ix.holder[id]->nameHash()), id) << step;
    EXPECT_EQ(ix.find("absent", searchTextHash("absent")), NameIndex::kNone) << step;
  };
  FlatEntriesPtr first = st.flatEntries();
  ASSERT_EQ(first->entries.size(), 2000u);
  ASSERT_EQ(first->names.names, 50u);
  EXPECT_LE(first->names.slots.size(), 256u) << "sized by the entries";
  fits(first->names, "first");

  // One file at a time with names new to the index: past half the table
  // the update must make it again.
  for (int round = 0; round < 6; ++round) {
    FlatEntriesPtr before = st.flatEntries();
    std::vector<FileRecord> one = {file(round, 40, "r" + std::to_string(round % 3) + "x")};
    one[0].Symbols.push_back(file(0, 50, "name").Symbols[7]);
    ASSERT_TRUE(st.replaceFiles(one).isOk());
    FlatEntriesPtr ref = makeFlatEntries(*st.cachedFiles());
    const std::string step = "round " + std::to_string(round);
    expectSameFlat(*makeFlatEntries(*st.cachedFiles(), *before), *ref, step);
    FlatEntriesPtr handed = st.flatEntries();
    expectSameFlat(*handed, *ref, step + " (store)");
    fits(handed->names, step);
    fits(ref->names, step + " (rebuilt)");
  }
  expectSameAsReference(st, {"name7", "r0x3", "name", "r2x"}, {60, 20000});
}

// The search as it stood before members had entries and before code came
// before markup at equal score: the top-level entries only, each scored
// alone, ranked by score, then ordinary code before tests, then Depth, then
// the flat order.
std::vector<Symbol> landedSearch(Store& store, std::string_view query) {
  std::vector<std::pair<const SymEntry*, int>> hits = referenceHits(store, query);
  std::erase_if(hits, [](const auto& h) { return h.first->member(); });
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    if (a.first->test != b.first->test) return !a.first->test;
    return a.first->sym->depth() < b.first->sym->depth();
  });
  std::vector<Symbol> out;
  for (const auto& h : hits)
    out.push_back(h.first->sym->toSymbol());
  return out;
}

// For every query whose hits hold no member and no tie between code and
// markup, and none of whose words is a hit's qualified name (the one
// change of the answer's own score: a qualified name now counts as the
// name), the search and the ranked answer are byte for byte those over the
// landed search. The corpus holds classes with members, Go-style methods,
// test files, Markdown headings and YAML keys named like the code.
TEST(QueryEquivalence, AnswersWithoutMembersOrMarkupTiesAreTheLandedOnes) {
  std::mt19937 rng(19);
  const std::vector<std::string> words = {"get",  "set",   "user", "Store", "parse", "http",
                                          "read", "Write", "file", "path",  "cart",  "line"};
  auto word = [&] {
    return words[std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng)];
  };
  auto name = [&] {
    std::string n = word();
    int parts = std::uniform_int_distribution<int>(0, 2)(rng);
    for (int i = 0; i < parts; ++i) {
      std::string w = word();
      if (w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
      n += w;
    }
    return n;
  };
  std::vector<FileRecord> recs;
  std::vector<std::string> names;
  for (int f = 0; f < 60; ++f) {
    FileRecord r;
    const int kind = f % 6;  // 0-2 Go, 3 Python with classes, 4 Markdown, 5 YAML
    const char* ext[] = {".go", ".go", "_test.go", ".py", ".md", ".yaml"};
    const char* lang[] = {"go", "go", "go", "python", "markdown", "yaml"};
    r.Path = "pkg" + std::to_string(f % 5) + "/" + word() + std::to_string(f) + ext[kind];
    r.Language = lang[kind];
    int n = std::uniform_int_distribution<int>(1, 20)(rng);
    for (int s = 0; s < n; ++s) {
      Symbol sym;
      sym.name = name();
      sym.line = s * 10 + 1;
      sym.endLine = s * 10 + 8;
      if (kind >= 4) {
        sym.kind = kind == 4 ? "heading" : "key";
      } else {
        sym.kind = s % 3 == 0 ? "class" : s % 3 == 1 ? "method" : "function";
        if (s % 2 == 0) sym.doc = "It " + word() + "s the " + word() + ".";
        sym.domain = s % 4 == 0 ? word() : "general";
        for (int c = 0, nc = std::uniform_int_distribution<int>(0, 3)(rng); c < nc; ++c)
          sym.calls.push_back(name());
        if (sym.kind == "method" && kind < 3) sym.qualified = word() + "." + sym.name;
        if (sym.kind == "class" && kind == 3)
          for (int m = 0; m < 3; ++m) {
            Symbol meth = testing::sym(name(), "method", sym.line + m + 1, sym.line + m + 1);
            meth.calls.push_back(name());
            sym.methods.push_back(std::move(meth));
          }
      }
      names.push_back(sym.name);
      r.Symbols.push_back(std::move(sym));
    }
    recs.push_back(std::move(r));
  }
  ViewsProject p;
  p.save(recs);
  Store& store = p.store();

  std::vector<std::string> queries = {"get", "set user", "store & read", "path !file", "cart()"};
  for (const auto& n : names) {
    const std::string lower = toLower(n);
    queries.push_back(lower);
    queries.push_back(lower.substr(0, 3));
    queries.push_back(lower + " " + word());
  }
  int compared = 0;
  for (const auto& q : queries) {
    SymbolHits h = searchSymbolHits(store, q, true);
    bool skip = false;
    std::vector<std::string> quals;
    for (size_t i = 0; i < h.size() && !skip; ++i) {
      const SymEntry& e = *h.entries[i];
      skip = e.member();
      for (size_t j = i + 1; j < h.size() && !skip; ++j)
        skip = h.scores[j] == h.scores[i] && h.entries[j]->test == e.test &&
               h.entries[j]->markup != e.markup;
      if (e.qualLen) quals.emplace_back(e.qual());
    }
    for (const auto& w : answerWords(q))
      skip = skip || std::find(quals.begin(), quals.end(), w) != quals.end();
    if (skip) continue;
    ++compared;
    const std::vector<Symbol> landed = landedSearch(store, q);
    EXPECT_EQ(searchSymbols(store, q), landed) << q;
    for (int64_t budget : {0, 60, 400}) {
      CompressResult want = compress("code_query", q, "t", landed, budget);
      CompressResult got = queryAnswer(store, "code_query", q, "t", budget);
      EXPECT_EQ(got.Text, want.Text) << q << " budget " << budget;
      EXPECT_EQ(got.Shown, want.Shown) << q << " budget " << budget;
    }
  }
  // Most queries are compared (the rest hit members or ties by design).
  EXPECT_GE(compared, 60) << "of " << queries.size();
}

// The answers' scratch is let go only after the idle time asked for, and
// an answer after it is let go is the same as the one before.
TEST(QueryEquivalence, AnswerScratchLetGoWhenIdleAnswersTheSame) {
  std::vector<FileRecord> recs;
  for (int f = 0; f < 30; ++f) {
    FileRecord r;
    r.Path = "pkg/f" + std::to_string(f) + ".go";
    r.Language = "go";
    for (int s = 0; s < 20; ++s) {
      Symbol sym;
      sym.name = (s % 2 ? "ReadItem" : "WriteItem") + std::to_string(f * 20 + s);
      sym.kind = "function";
      sym.intent = parsers::symbolIntent(sym.kind, sym.name, "");
      sym.line = s * 10 + 1;
      sym.endLine = s * 10 + 5;
      r.Symbols.push_back(std::move(sym));
    }
    recs.push_back(std::move(r));
  }
  ViewsProject p;
  p.save(recs);
  for (const char* q : {"read", "item", "function write"}) {
    SCOPED_TRACE(q);
    const CompressResult first = queryAnswerSplit(p.store(), "code_query", q, "t", 400, 64);
    ASSERT_GT(answerScratchBytes(), 0u);
    const size_t held = answerScratchBytes();
    EXPECT_FALSE(answerScratchCutIfIdle(std::chrono::hours(1)));
    EXPECT_EQ(answerScratchBytes(), held);
    EXPECT_TRUE(answerScratchCutIfIdle(std::chrono::seconds(0)));
    EXPECT_EQ(answerScratchBytes(), 0u);
    EXPECT_FALSE(answerScratchCutIfIdle(std::chrono::seconds(0)));  // nothing left to let go
    const CompressResult again = queryAnswerSplit(p.store(), "code_query", q, "t", 400, 64);
    EXPECT_EQ(again.Text, first.Text);
    EXPECT_EQ(again.Shown, first.Shown);
    EXPECT_GT(answerScratchBytes(), 0u);
  }
}

}  // namespace
}  // namespace zv::index
