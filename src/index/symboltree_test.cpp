#include "index/symboltree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "base/hash.h"
#include "parsers/enrich.h"
#include "parsers/parse.h"
#include "platform/testing/require.h"

namespace zv::index {
namespace {

Symbol fn(std::string name, std::vector<std::string> calls, int64_t line = 1) {
  Symbol s;
  s.name = std::move(name);
  s.kind = "function";
  s.line = line;
  s.calls = std::move(calls);
  return s;
}

FileRecord file(std::string path, std::vector<Symbol> syms) {
  FileRecord r;
  r.Path = std::move(path);
  r.Symbols = std::move(syms);
  return r;
}

std::vector<std::string> names(const std::vector<TreeNode>& v) {
  std::vector<std::string> out;
  for (const TreeNode& n : v)
    out.push_back(n.Name);
  return out;
}

size_t countNodes(const std::vector<TreeNode>& v) {
  size_t n = v.size();
  for (const TreeNode& c : v)
    n += countNodes(c.Children);
  return n;
}

TEST(SymbolTree, PathRulesAndLookups) {
  Symbol m = fn("Get", {"helper"}, 7);
  m.qualified = "Store.Get";
  m.depth = 1;
  Symbol store = fn("Store", {}, 5);
  store.kind = "class";
  store.methods = {m};
  std::vector<FileRecord> files = {
      file("a.go", {fn("A", {"B", "A", "fmt.Println"}), fn("B", {"A"}, 9), store}),
      file("b.go", {fn("Get", {"Get"}, 3), fn("caller", {"Get"}, 4), fn("helper", {})})};
  // Self-recursion: A is not below itself; the library call is missing.
  auto a = buildSymbolTreeFrom(files, "A", 5, 5);
  ASSERT_TRUE(a.isOk());
  EXPECT_EQ(names(a->Callees), std::vector<std::string>{"B"});
  EXPECT_TRUE(a->Callees[0].Children.empty()) << "A is on the path: A -> B stops";
  EXPECT_EQ(names(a->Callers), std::vector<std::string>{"B"});
  EXPECT_FALSE(a->Truncated);
  // The qualified name finds the method; the bare name the least nested one.
  auto q = buildSymbolTreeFrom(files, "Store.Get", 1, 1);
  ASSERT_TRUE(q.isOk());
  EXPECT_EQ(q->Symbol.Name, "Store.Get");
  EXPECT_EQ(q->Symbol.Line, 7);
  EXPECT_EQ(names(q->Callees), std::vector<std::string>{"helper"});
  // Callers by bare name: every symbol calling any "Get", also the other Get.
  EXPECT_EQ(names(q->Callers), (std::vector<std::string>{"Get", "caller"}));
  auto bare = buildSymbolTreeFrom(files, "Get", 1, 0);
  ASSERT_TRUE(bare.isOk());
  EXPECT_EQ(bare->Symbol.File, "b.go");
  EXPECT_EQ(bare->Symbol.Line, 3);
  EXPECT_TRUE(bare->Callees.empty());
  EXPECT_EQ(buildSymbolTreeFrom(files, "nope", 1, 1).message(), "symbol not found: nope");
  // More parts than symbols: most parts are empty, the answers the same.
  for (const char* name : {"A", "Store.Get", "Get"}) {
    auto one = buildSymbolTreeFrom(files, name, 5, 5, 0, 1);
    auto many = buildSymbolTreeFrom(files, name, 5, 5, 0, 16);
    ASSERT_TRUE(one.isOk() && many.isOk()) << name;
    EXPECT_EQ(many->Symbol, one->Symbol) << name;
    EXPECT_EQ(many->Callers, one->Callers) << name;
    EXPECT_EQ(many->Callees, one->Callees) << name;
  }
}

// Root called by 40 functions, each called by 40 more, five levels up.
std::vector<FileRecord> fanOut(int width, int levels) {
  std::vector<Symbol> syms = {fn("root", {})};
  std::function<void(const std::string&, int)> grow = [&](const std::string& callee, int lvl) {
    if (lvl > levels) return;
    for (int i = 0; i < width; ++i) {
      std::string n = callee + "_" + std::to_string(i);
      if (lvl == levels || i > 3) {
        syms.push_back(fn(n, {callee}));
      } else {
        syms.push_back(fn(n, {callee}));
        grow(n, lvl + 1);
      }
    }
  };
  grow("root", 1);
  return {file("gen.go", std::move(syms))};
}

TEST(SymbolTree, CapFillsLevelByLevel) {
  auto files = fanOut(40, 5);
  auto whole = buildSymbolTreeFrom(files, "root", 5, 0);
  ASSERT_TRUE(whole.isOk());
  EXPECT_FALSE(whole->Truncated);
  const size_t all = countNodes(whole->Callers);
  ASSERT_GT(all, static_cast<size_t>(kTreeMaxNodes));
  auto cut = buildSymbolTreeFrom(files, "root", 5, 0, kTreeMaxNodes);
  ASSERT_TRUE(cut.isOk());
  EXPECT_TRUE(cut->Truncated);
  EXPECT_LE(countNodes(cut->Callers), static_cast<size_t>(kTreeMaxNodes));
  // Every direct caller is there, and the first two levels equal the whole tree's.
  ASSERT_EQ(names(cut->Callers), names(whole->Callers));
  for (size_t i = 0; i < cut->Callers.size(); ++i)
    EXPECT_EQ(names(cut->Callers[i].Children), names(whole->Callers[i].Children));
  // The pipeline's one level up is never cut.
  auto direct = buildSymbolTreeFrom(files, "root", 1, 0);
  EXPECT_EQ(direct->Callers.size(), 40u);
}

// A small tangled corpus: repeated names across files, qualified names,
// members reached as "Owner.member", markup beside code, calls to names
// nobody defines. The store's records share one intern pool (names compare
// as pointers); records with pools of their own and plain records compare by
// text. All three must give the same trees for every name and depth, with
// the passes over the symbols in one part or cut into several (a part may
// hold a few symbols).
TEST(SymbolTree, PooledRecordsGiveTheTreesOfPlainOnes) {
  std::mt19937 rng(7);
  const std::vector<std::string> vocab = {"Open", "Close", "Read",      "Write",  "Store",
                                          "Get",  "Put",   "run",       "main",   "Store.Get",
                                          "x.y",  "Doc",   "Open.Read", "missing"};
  auto pick = [&](size_t n) { return vocab[rng() % n]; };
  std::vector<FileRecord> files;
  for (int f = 0; f < 12; ++f) {
    std::vector<Symbol> syms;
    for (int k = 0; k < 5; ++k) {
      Symbol s = fn(pick(9), {}, 10 * k + 1);
      for (int c = 0; c < 4; ++c)
        s.calls.push_back(pick(vocab.size()));
      if (rng() % 3 == 0) s.qualified = "pkg" + std::to_string(f % 3) + "." + s.name;
      if (rng() % 2 == 0) {
        Symbol m = fn(pick(9), {pick(vocab.size()), pick(vocab.size())}, 10 * k + 2);
        m.depth = 1;
        if (rng() % 2 == 0) m.qualified = s.name + "." + m.name;
        s.methods.push_back(m);
      }
      syms.push_back(std::move(s));
    }
    FileRecord r =
        file("d" + std::to_string(f % 4) + "/f" + std::to_string(f) + (f == 5 ? ".md" : ".go"),
             std::move(syms));
    r.Language = f == 5 ? "markdown" : "go";
    if (f % 2 == 1) r.Imports = {"d" + std::to_string((f + 1) % 4)};
    files.push_back(std::move(r));
  }
  InternPoolPtr pool = std::make_shared<InternPool>();
  RecordList shared, own;
  for (const FileRecord& r : files) {
    shared.push_back(makeCachedRecord(r, pool));
    own.push_back(makeCachedRecord(r));
  }
  int compared = 0;
  for (const std::string& name : vocab)
    for (auto [up, down] : {std::pair{1, 1}, {3, 0}, {0, 3}, {4, 4}})
      for (int64_t cap : {int64_t{0}, int64_t{25}}) {
        auto plain = buildSymbolTreeFrom(files, name, up, down, cap, 1);
        std::vector<Result<TreeView>> others;
        for (size_t parts : {3, 13})
          others.push_back(buildSymbolTreeFrom(files, name, up, down, cap, parts));
        for (const RecordList* recs : {&shared, &own})
          for (size_t parts : {1, 6})
            others.push_back(buildSymbolTreeFrom(*recs, name, up, down, cap, parts));
        for (const Result<TreeView>& got : others) {
          ASSERT_EQ(got.isOk(), plain.isOk()) << name;
          if (!plain.isOk()) {
            EXPECT_EQ(got.message(), plain.message());
            continue;
          }
          ++compared;
          EXPECT_EQ(got->Symbol, plain->Symbol) << name;
          EXPECT_EQ(got->Callers, plain->Callers) << name << " up " << up;
          EXPECT_EQ(got->Callees, plain->Callees) << name << " down " << down;
          EXPECT_EQ(got->Truncated, plain->Truncated) << name;
        }
      }
  EXPECT_GT(compared, 100);
}

// The trees of a snapshot (its call table) and of the passes over the same
// records, for every name a list of asks holds and a few depths and caps.
// Returns the number of trees compared.
int compareRoads(const RecordList& recs, const FlatEntries& flat,
                 const std::vector<std::string>& asks,
                 const std::vector<std::pair<int, int>>& depths, const std::vector<int64_t>& caps) {
  int compared = 0;
  for (const std::string& name : asks)
    for (auto [up, down] : depths)
      for (int64_t cap : caps) {
        auto passes = buildSymbolTreeFrom(recs, name, up, down, cap, 1);
        auto table = buildSymbolTreeFrom(flat, name, up, down, cap);
        EXPECT_EQ(table.isOk(), passes.isOk()) << name;
        if (table.isOk() != passes.isOk()) continue;
        if (!passes.isOk()) {
          EXPECT_EQ(table.message(), passes.message());
          continue;
        }
        ++compared;
        EXPECT_EQ(table->Symbol, passes->Symbol) << name;
        EXPECT_EQ(table->Callers, passes->Callers) << name << " up " << up << " cap " << cap;
        EXPECT_EQ(table->Callees, passes->Callees) << name << " down " << down << " cap " << cap;
        EXPECT_EQ(table->Truncated, passes->Truncated) << name;
      }
  return compared;
}

// Generated records with the odd cases of the lookups: empty names and
// calls, members without a name or under an owner without one, names with
// dots (one call splits into several "Owner.member" asks), qualified names
// equal to the name, markup beside code, members nested below members.
std::vector<FileRecord> tangled(uint32_t seed, int files) {
  std::mt19937 rng(seed);
  const std::vector<std::string> vocab = {
      "Open", "Close", "Read",      "Store", "Get",    "a.b",       "a",       "b.c",
      "",     "main",  "Store.Get", "a.b.c", "Store.", "Open.Read", "missing", "x.y"};
  auto pick = [&](size_t n) { return vocab[rng() % n]; };
  std::vector<FileRecord> out;
  for (int f = 0; f < files; ++f) {
    std::vector<Symbol> syms;
    const int count = 1 + static_cast<int>(rng() % 7);
    for (int k = 0; k < count; ++k) {
      Symbol s = fn(pick(10), {}, 10 * k + 1);
      for (int c = static_cast<int>(rng() % 5); c > 0; --c)
        s.calls.push_back(pick(vocab.size()));
      switch (rng() % 4) {
        case 0:
          s.qualified = "pkg" + std::to_string(f % 3) + "." + s.name;
          break;
        case 1:
          s.qualified = s.name;
          break;
        default:
          break;
      }
      s.depth = static_cast<int64_t>(rng() % 2);
      for (int m = static_cast<int>(rng() % 3); m > 0; --m) {
        Symbol mem = fn(pick(10), {pick(vocab.size()), pick(vocab.size())}, 10 * k + 2);
        mem.depth = s.depth + 1;
        if (rng() % 2 == 0) mem.qualified = s.name + "." + mem.name;
        if (rng() % 4 == 0) mem.methods.push_back(fn(pick(10), {pick(vocab.size())}, 10 * k + 3));
        s.methods.push_back(mem);
      }
      syms.push_back(std::move(s));
    }
    FileRecord r =
        file("d" + std::to_string(f % 5) + "/f" + std::to_string(f) + (f % 9 == 4 ? ".md" : ".go"),
             std::move(syms));
    r.Language = f % 9 == 4 ? "markdown" : "go";
    if (f % 2 == 1) r.Imports = {"d" + std::to_string((f + 1) % 5)};
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(),
            [](const FileRecord& a, const FileRecord& b) { return a.Path < b.Path; });
  return out;
}

// The call table of a snapshot gives the trees of the passes over every
// symbol: for a snapshot made from scratch, on any number of threads, and
// for snapshots made from the one before after writes (records replaced at
// their paths, records added and removed).
TEST(SymbolTree, TheSnapshotTableGivesTheTreesOfThePasses) {
  const std::vector<std::string> asks = {"Open",      "Close",    "Read",    "Store",     "Get",
                                         "a.b",       "a",        "b.c",     "",          "main",
                                         "Store.Get", "a.b.c",    "Store.",  "Open.Read", "missing",
                                         "pkg1.Get",  "Get.Open", "pkg0.a.b"};
  const std::vector<std::pair<int, int>> depths = {{1, 1}, {3, 3}, {0, 4}};
  const std::vector<int64_t> caps = {7, 300};
  InternPoolPtr pool = std::make_shared<InternPool>();
  std::vector<FileRecord> files = tangled(11, 300);
  RecordList recs = makeCachedRecords(files, pool);
  FlatEntriesPtr flat = makeFlatEntries(recs);
  ASSERT_TRUE(flat->calls().built);
  EXPECT_EQ(flat->calls().symbols(), [&] {
    size_t n = 0;
    for (const FileRecord& r : files)
      for (const Symbol& s : r.Symbols)
        n += 1 + s.methods.size();
    return n;
  }());
  EXPECT_GT(compareRoads(recs, *flat, asks, depths, caps), 90);
  // The table is the same whatever the number of threads that made it.
  for (size_t threads : {2, 5, 64}) {
    CallTable t = buildCallTable(recs, threads);
    EXPECT_EQ(t.symAt, flat->calls().symAt);
    EXPECT_EQ(t.keys, flat->calls().keys);
    EXPECT_EQ(t.named, flat->calls().named);
    EXPECT_EQ(t.namedAt, flat->calls().namedAt);
    EXPECT_EQ(t.callers, flat->calls().callers);
    EXPECT_EQ(t.callerAt, flat->calls().callerAt);
    EXPECT_EQ(t.quals, flat->calls().quals);
    EXPECT_EQ(t.members, flat->calls().members);
  }
  // Records without one shared pool: no table, the passes answer.
  RecordList own;
  for (const FileRecord& r : files)
    own.push_back(makeCachedRecord(r));
  FlatEntriesPtr ownFlat = makeFlatEntries(own);
  EXPECT_FALSE(ownFlat->calls().built);
  EXPECT_GT(compareRoads(recs, *ownFlat, asks, {{2, 2}}, {300}), 10);

  // Writes: records replaced in place (other symbols, calls and members),
  // then records removed and added, each snapshot made from the one before.
  std::mt19937 rng(5);
  std::vector<FileRecord> fresh = tangled(23, 300);
  for (int round = 0; round < 3; ++round) {
    RecordList next = flat->records;
    for (int w = 0; w < 12; ++w) {
      const size_t at = rng() % next.size();
      FileRecord r = fresh[rng() % fresh.size()];
      r.Path = next[at]->Path;
      next[at] = makeCachedRecord(r, pool);
    }
    if (round > 0) {
      next.erase(next.begin() + static_cast<ptrdiff_t>(rng() % next.size()));
      FileRecord r = fresh[rng() % fresh.size()];
      r.Path = "e/new" + std::to_string(round) + ".go";
      next.push_back(makeCachedRecord(r, pool));
      std::sort(next.begin(), next.end(), [](const CachedRecordPtr& a, const CachedRecordPtr& b) {
        return a->Path < b->Path;
      });
    }
    FlatEntriesPtr after = makeFlatEntries(next, *flat);
    ASSERT_TRUE(after->calls().built);
    EXPECT_GT(compareRoads(next, *after, asks, depths, caps), 90) << "round " << round;
    flat = after;
  }
}

// The same over the Go standard library's net, fmt, strings and go folders
// as the parsers read them, for the names most called, the qualified names
// of methods and their "Owner.member" forms, before and after writes.
TEST(SymbolTree, GoLibraryTreesFromTheTableAreThoseOfThePasses) {
  namespace fs = std::filesystem;
  const std::string go = "/usr/share/go-1.19/src";
  if (!fs::is_directory(go)) {
    ZV_SKIP_MISSING("the Go standard library sources")
        << go << " (scripts/setup installs golang-1.19-src)";
  }
  std::vector<FileRecord> files;
  for (const char* dir : {"net", "fmt", "strings", "go", "errors", "io"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(go + "/" + dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || !it->is_regular_file()) continue;
      const std::string abs = it->path().string();
      const std::string lang = parsers::detectLanguage(abs);
      if (lang == "unknown") continue;
      std::ifstream in(abs, std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), {});
      if (body.size() > (1u << 20)) continue;
      FileManifest m = parsers::parseFileSource(abs, lang, body);
      FileRecord r;
      r.Path = fs::relative(it->path(), go, ec).generic_string();
      r.Language = m.language;
      r.Hash = hashString(body);
      for (auto& s : m.symbols)
        r.Symbols.push_back(parsers::enrichSymbol(std::move(s)));
      r.Imports = std::move(m.imports);
      files.push_back(std::move(r));
    }
  }
  std::sort(files.begin(), files.end(),
            [](const FileRecord& a, const FileRecord& b) { return a.Path < b.Path; });
  ASSERT_GT(files.size(), 500u);
  InternPoolPtr pool = std::make_shared<InternPool>();
  RecordList recs = makeCachedRecords(files, pool);
  FlatEntriesPtr flat = makeFlatEntries(recs);
  ASSERT_TRUE(flat->calls().built);
  // The names most called, then every 97th qualified name and member.
  std::map<std::string, int> called;
  std::vector<std::string> asks;
  size_t seen = 0;
  for (const FileRecord& r : files)
    for (const Symbol& s : r.Symbols) {
      for (const std::string& c : s.calls)
        ++called[c];
      if (++seen % 97 == 0 && !s.qualified.empty()) asks.push_back(s.qualified);
      for (const Symbol& m : s.methods)
        if (++seen % 97 == 0) asks.push_back(s.name + "." + m.name);
    }
  std::vector<std::pair<int, std::string>> top;
  for (const auto& [name, n] : called)
    top.emplace_back(-n, name);
  std::sort(top.begin(), top.end());
  for (size_t i = 0; i < std::min<size_t>(top.size(), 60); ++i)
    asks.push_back(top[i].second);
  ASSERT_GT(asks.size(), 100u);
  EXPECT_GT(compareRoads(recs, *flat, asks, {{2, 2}, {4, 1}}, {kTreeMaxNodes, 40}), 200);

  // A save of some files (their symbols' calls cut by one, one symbol gone)
  // and a file removed: the snapshot made from the one before.
  RecordList next = flat->records;
  for (size_t at = 3; at < next.size(); at += next.size() / 25) {
    FileRecord r = next[at]->toFileRecord();
    for (Symbol& s : r.Symbols)
      if (!s.calls.empty()) s.calls.pop_back();
    if (!r.Symbols.empty()) r.Symbols.erase(r.Symbols.begin());
    next[at] = makeCachedRecord(r, pool);
  }
  FlatEntriesPtr after = makeFlatEntries(next, *flat);
  EXPECT_GT(compareRoads(next, *after, asks, {{2, 2}}, {kTreeMaxNodes}), 100);
  next.erase(next.begin() + 7);
  FlatEntriesPtr removed = makeFlatEntries(next, *after);
  EXPECT_GT(compareRoads(next, *removed, asks, {{2, 2}}, {kTreeMaxNodes}), 100);
}

}  // namespace
}  // namespace zv::index
