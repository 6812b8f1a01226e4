#include "index/symboltree.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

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

}  // namespace
}  // namespace zv::index
