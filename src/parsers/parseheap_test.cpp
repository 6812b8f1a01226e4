// The syntax trees' own heap: readers answer the same under a scope, on many
// threads at once, with trees from other threads freed inside it, and a tree
// kept past its scope stays readable instead of dangling.
#include "parsers/parseheap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "parsers/budget.h"
#include "parsers/langs.h"
#include "parsers/parse.h"

namespace zv::parsers {
namespace {

struct Source {
  std::string path, language, content;
};

// A Go file large enough that its tree spans many chunks of the heap.
std::string bigGo() {
  std::string s = "package big\n\nimport \"fmt\"\n\n";
  for (int i = 0; i < 2500; ++i)
    s += "// F" + std::to_string(i) + " adds.\nfunc F" + std::to_string(i) +
         "(a, b int) int {\n\tif a > b {\n\t\tfmt.Println(a, \"x\")\n\t}\n\treturn a + b * " +
         std::to_string(i) + "\n}\n\n";
  return s;
}

// Languages with and without an external scanner (python, javascript, rust
// and markdown parse in a task on another thread even under a scope).
std::vector<Source> sources() {
  return {
      {"a/big.go", "go", bigGo()},
      {"a/small.go", "go",
       "package a\n\ntype T struct{ X int }\n\nfunc (t *T) M() int { return t.X }\n"},
      {"a/m.py", "python",
       "import os\n\nclass A:\n    def f(self, x):\n        return os.path.join(x)\n"},
      {"a/m.js", "javascript", "export function f(a) { return `t${a}`; }\nclass K { m() {} }\n"},
      {"a/m.c", "c",
       "#include <stdio.h>\nstatic int f(int a) { return a * 2; }\nstruct S { int x; };\n"},
      {"a/m.rs", "rust",
       "pub fn f(a: i32) -> i32 { a + 1 }\nstruct S { x: i32 }\nimpl S { fn m(&self) {} }\n"},
      {"a/m.md", "markdown", "# Title\n\nText.\n\n## Part\n\n```go\nfunc x() {}\n```\n"},
      {"a/broken.go", "go", "package a\nfunc (\n{{{ type x struct {\n"},
  };
}

std::vector<FileManifest> referenceAnswers(const std::vector<Source>& srcs) {
  std::vector<FileManifest> out;
  for (const auto& s : srcs)
    out.push_back(parseFileSource(s.path, s.language, s.content));
  return out;
}

// What a worker of the full index run does for one file.
FileManifest parseInScope(const Source& s, ScopeEnd end = ScopeEnd::Checked) {
  ParseOnThisThread here;
  ParseHeapScope heap(end);
  return parseFileSource(s.path, s.language, s.content);
}

}  // namespace
}  // namespace zv::parsers

// The runtime's allocation entries (what its objects are made with).
extern "C" {
extern void* (*ts_current_malloc)(size_t);
extern void* (*ts_current_realloc)(void*, size_t);
extern void (*ts_current_free)(void*);
}

namespace zv::parsers {
namespace {

TEST(ParseHeap, ReadersAnswerTheSameInAScopeAndLeaveNothingBehind) {
  const auto srcs = sources();
  const auto want = referenceAnswers(srcs);
  const size_t leakedBefore = parseHeapLeakedChunks();
  for (int round = 0; round < 2; ++round) {  // the second round reuses kept chunks
    for (size_t i = 0; i < srcs.size(); ++i) {
      EXPECT_EQ(parseInScope(srcs[i]), want[i]) << srcs[i].path << " round " << round;
      EXPECT_EQ(parseHeapLiveBlocks(), 0) << srcs[i].path;
    }
  }
  // Nested scopes: the inner one does nothing, the outer one frees it all.
  {
    ParseHeapScope outer;
    for (size_t i = 0; i < srcs.size(); ++i)
      EXPECT_EQ(parseInScope(srcs[i]), want[i]) << srcs[i].path << " nested";
  }
  EXPECT_EQ(parseHeapLiveBlocks(), 0);
  EXPECT_EQ(parseHeapLeakedChunks(), leakedBefore);
}

TEST(ParseHeap, ADiscardingScopeAnswersTheSameAndGivesEverythingBack) {
  const auto srcs = sources();
  const auto want = referenceAnswers(srcs);
  const size_t leakedBefore = parseHeapLeakedChunks();
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < srcs.size(); ++i) {
      EXPECT_EQ(parseInScope(srcs[i], ScopeEnd::Discard), want[i])
          << srcs[i].path << " round " << round;
      EXPECT_EQ(parseHeapLiveBlocks(), 0) << srcs[i].path;
    }
  }
  EXPECT_EQ(parseHeapLeakedChunks(), leakedBefore);

  // A tree of the scope let go inside it, one kept to its end, a tree from
  // outside the scope freed in it: nothing dangles, nothing leaks.
  const TSLanguage* lang = grammarFor("go");
  ParseOutcome outside = parseWithTimeout(lang, srcs.front().content);
  ASSERT_TRUE(outside.ok());
  {
    ParseOnThisThread here;
    ParseHeapScope heap(ScopeEnd::Discard);
    ParseOutcome first = parseWithTimeout(lang, srcs[1].content);
    ParseOutcome second = parseWithTimeout(lang, srcs.front().content);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(ts_node_child_count(second.root()), ts_node_child_count(outside.root()));
    first.tree.reset();
    outside.tree.reset();
    EXPECT_GT(parseHeapLiveBlocks(), 0);
  }
  EXPECT_EQ(parseHeapLiveBlocks(), 0);
  EXPECT_EQ(parseHeapLeakedChunks(), leakedBefore);
  // The next checked scope starts from an empty heap.
  EXPECT_EQ(parseInScope(srcs[1]), want[1]);
  EXPECT_EQ(parseHeapLiveBlocks(), 0);
}

// A thread that lives on after its parses gives back the chunks it kept for
// its next scope; inside a scope the call changes nothing, and the scopes
// after it answer the same from fresh chunks.
TEST(ParseHeap, KeptChunksGoBackOutsideAScope) {
  const auto srcs = sources();
  const auto want = referenceAnswers(srcs);
  std::thread([&] {
    ParseOnThisThread here;
    EXPECT_EQ(parseHeapChunks(), 0u);
    EXPECT_EQ(parseInScope(srcs.front(), ScopeEnd::Discard), want.front());
    EXPECT_GT(parseHeapChunks(), 0u) << "a chunk is kept for the next scope";
    {
      ParseHeapScope heap(ScopeEnd::Discard);
      EXPECT_EQ(parseFileSource(srcs[1].path, srcs[1].language, srcs[1].content), want[1]);
      const size_t held = parseHeapChunks();
      releaseParseHeapChunks();
      EXPECT_EQ(parseHeapChunks(), held);
      EXPECT_EQ(parseFileSource(srcs.front().path, srcs.front().language, srcs.front().content),
                want.front());
    }
    releaseParseHeapChunks();
    EXPECT_EQ(parseHeapChunks(), 0u);
    for (size_t i = 0; i < srcs.size(); ++i)
      EXPECT_EQ(parseInScope(srcs[i], ScopeEnd::Discard), want[i]) << srcs[i].path;
    EXPECT_EQ(parseHeapLiveBlocks(), 0);
    releaseParseHeapChunks();
    EXPECT_EQ(parseHeapChunks(), 0u);
  }).join();
}

// The chunks are pages of their own, counted while mapped (and by the
// parse's memory guard) and gone from the count when they go back.
TEST(ParseHeap, ChunksAreMappedOnTheirOwnAndCountedUntilTheyGoBack) {
  const auto srcs = sources();
  const auto want = referenceAnswers(srcs);
  std::thread([&] {
    ParseOnThisThread here;
    releaseParseHeapChunks();
    const uint64_t before = parseHeapMappedBytes();
    EXPECT_EQ(parseInScope(srcs.front(), ScopeEnd::Discard), want.front());
    const size_t held = parseHeapChunks();
    ASSERT_GT(held, 0u);
    EXPECT_EQ(parseHeapMappedBytes(), before + held * (size_t{2} << 20));
    EXPECT_GE(heapInUse(), parseHeapMappedBytes());
    releaseParseHeapChunks();
    EXPECT_EQ(parseHeapChunks(), 0u);
    EXPECT_EQ(parseHeapMappedBytes(), before);
  }).join();
}

// Blocks above the heap's own sizes come from the process's allocator: those
// a discarding scope made go back at its end, freed or not; those made
// before it are freed once, when their owner frees them.
TEST(ParseHeap, ADiscardingScopeGivesBackItsLargeBlocks) {
  constexpr size_t kLarge = size_t{600} << 10;
  const uint64_t before = heapInUse();
  for (int round = 0; round < 16; ++round) {
    void* older = ts_current_malloc(kLarge);
    {
      ParseHeapScope heap(ScopeEnd::Discard);
      void* kept = ts_current_malloc(kLarge);
      void* grown = ts_current_realloc(ts_current_malloc(64), kLarge);  // a heap block grown past
      void* freed = ts_current_malloc(kLarge);
      grown = ts_current_realloc(grown, 2 * kLarge);
      ts_current_free(freed);
      older = ts_current_realloc(older, 2 * kLarge);  // made before the scope: stays its owner's
      std::memset(kept, 1, kLarge);
      std::memset(grown, 2, 2 * kLarge);
    }
    static_cast<char*>(older)[2 * kLarge - 1] = 3;
    ts_current_free(older);
  }
  // 16 rounds of blocks left behind would be 28 MiB.
  EXPECT_LT(heapInUse(), before + (uint64_t{4} << 20));
}

TEST(ParseHeap, ScopesOnManyThreadsAtOnce) {
  const auto srcs = sources();
  const auto want = referenceAnswers(srcs);
  const size_t leakedBefore = parseHeapLeakedChunks();
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < srcs.size(); ++i) {
          const size_t k = (i + static_cast<size_t>(t)) % srcs.size();
          const ScopeEnd end = (round + t) % 2 ? ScopeEnd::Discard : ScopeEnd::Checked;
          if (!(parseInScope(srcs[k], end) == want[k])) wrong[static_cast<size_t>(t)]++;
          if (parseHeapLiveBlocks() != 0) wrong[static_cast<size_t>(t)]++;
        }
    });
  }
  for (auto& th : threads)
    th.join();
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
  EXPECT_EQ(parseHeapLeakedChunks(), leakedBefore);
}

TEST(ParseHeap, TreesFromOutsideTheScopeAreFreedByTheProcessAllocator) {
  const std::string go = bigGo();
  const TSLanguage* lang = grammarFor("go");
  ASSERT_NE(lang, nullptr);
  // Made outside any scope (a parse task of the pool), freed inside one.
  ParseOutcome outside = parseWithTimeout(lang, go);
  ASSERT_TRUE(outside.ok());
  const uint32_t children = ts_node_child_count(outside.root());
  {
    ParseHeapScope heap;
    ParseOutcome inside = parseWithTimeout(lang, go);  // a task: not the scope's blocks
    ASSERT_TRUE(inside.ok());
    EXPECT_EQ(ts_node_child_count(inside.root()), children);
    outside.tree.reset();
    inside.tree.reset();
    EXPECT_EQ(parseHeapLiveBlocks(), 0);
  }
}

TEST(ParseHeap, ATreeKeptPastItsScopeStaysReadable) {
  const std::string go = bigGo();
  const TSLanguage* lang = grammarFor("go");
  ASSERT_NE(lang, nullptr);
  const size_t leakedBefore = parseHeapLeakedChunks();
  TreePtr kept;
  std::string rootType;
  uint32_t children = 0;
  {
    ParseHeapScope heap;
    TSParser* p = scopeParser(lang);
    ASSERT_NE(p, nullptr);
    kept.reset(ts_parser_parse_string(p, nullptr, go.data(), static_cast<uint32_t>(go.size())));
    ASSERT_NE(kept, nullptr);
    rootType = ts_node_type(ts_tree_root_node(kept.get()));
    children = ts_node_child_count(ts_tree_root_node(kept.get()));
    EXPECT_GT(parseHeapLiveBlocks(), 0);
  }
  EXPECT_GT(parseHeapLeakedChunks(), leakedBefore);
  EXPECT_EQ(scopeParser(lang), nullptr) << "no scope, no scope parser";
  // The scope's chunks were left as they were: the tree reads the same, and
  // a scope started now does not hand its blocks out again.
  {
    ParseHeapScope again;
    for (const auto& s : sources())
      EXPECT_EQ(parseFileSource(s.path, s.language, s.content).language, s.language);
    EXPECT_EQ(ts_node_type(ts_tree_root_node(kept.get())), rootType);
    EXPECT_EQ(ts_node_child_count(ts_tree_root_node(kept.get())), children);
  }
  kept.reset();  // outside any scope: its blocks stay where they are
  EXPECT_EQ(parseInScope({"a/small.go", "go", "package a\nfunc F() {}\n"}).symbols.size(), 1u);
}

}  // namespace
}  // namespace zv::parsers
