// The parse budget: its size by content length, the grace after a cancel, the
// heap guard, and that no parse task is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/testing/poll.h"
#include "parsers/budget.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Waits (bounded) until every parse task started by a test has ended.
void waitForTasks() {
  zv::testing::pollUntil([] { return liveParseTasks() == 0; }, 2s);
  ASSERT_EQ(liveParseTasks(), 0u);
}

TEST(ParseBudget, GrowsTwoSecondsPer64KiBUpToThirtySeconds) {
  struct Case {
    size_t len;
    long ms;
  } cases[] = {{0, 5000},       {65535, 5000},    {65536, 7000},
               {131071, 7000},  {786432, 29000},  {851967, 29000},
               {851968, 30000}, {2097152, 30000}, {size_t(1) << 40, 30000}};
  for (const auto& c : cases) {
    EXPECT_EQ(parseBudget(c.len).count(), c.ms) << c.len;
  }
}

TEST(ParseBudget, HeapInUseCountsMappedBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no glibc statistics";
#endif
  const uint64_t before = heapInUse();
  // Large enough for glibc to serve it from its own mapping.
  static char* volatile keep;
  keep = new char[64 << 20];
  keep[0] = 1;
  const uint64_t during = heapInUse();
  delete[] keep;
  EXPECT_GE(during, before + (60u << 20));
}

const std::string kSmall = "package p\n";

TEST(ParseWithTimeout, ResultThatArrivesWithinTheGraceIsReturned) {
  auto clock = std::make_shared<ManualClock>();
  ParseLimits lim;
  lim.clock = clock;
  lim.budget = 30ms;
  lim.grace = 2000ms;
  // The task starts its (tiny) parse only after the budget ran out and the
  // caller waits in its grace.
  lim.beforeParse = [clock] {
    clock->advance(120ms);
    ASSERT_TRUE(clock->waitIdle());
  };
  ParseOutcome out = parseWithTimeout(grammarFor("go"), kSmall, lim);
  EXPECT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(nodeType(out.root()), "source_file");
  waitForTasks();
}

TEST(ParseWithTimeout, NoResultWithinTheGraceIsATimeout) {
  std::atomic<bool> release{false};
  auto clock = std::make_shared<ManualClock>();
  ParseLimits lim;
  lim.clock = clock;
  lim.budget = 20ms;
  lim.grace = 40ms;
  // Past the budget, then past the grace, and no result until released.
  lim.beforeParse = [&release, clock] {
    clock->advance(20ms);
    EXPECT_TRUE(clock->waitIdle());
    clock->advance(40ms);
    release.wait(false);
  };
  const auto t0 = std::chrono::steady_clock::now();
  ParseOutcome out = parseWithTimeout(grammarFor("go"), kSmall, lim);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(out.tree, nullptr);
  EXPECT_EQ(out.error, kParseTimeoutError);
  EXPECT_LT(waited, 1000ms);
  // The task outlives the call with its own copy of the content, then ends.
  EXPECT_EQ(liveParseTasks(), 1u);
  release = true;
  release.notify_all();
  waitForTasks();
}

TEST(ParseWithTimeout, RuntimeStopsAtTheBudget) {
  // A large Go file and a budget far too small: the progress check stops the
  // runtime itself, and the caller reports the timeout.
  std::string src = "package p\n";
  for (int i = 0; i < 40000; i++)
    src += "func f" + std::to_string(i) + "() { x := []int{1, 2, 3}; _ = x }\n";
  ParseLimits lim;
  lim.budget = 1ms;
  ParseOutcome out = parseWithTimeout(grammarFor("go"), src, lim);
  EXPECT_EQ(out.tree, nullptr);
  EXPECT_EQ(out.error, kParseTimeoutError);
  waitForTasks();
}

// The text of a whole tree made by a parser of its own.
std::string freshTreeText(const TSLanguage* lang, const std::string& src) {
  TSParser* p = ts_parser_new();
  ts_parser_set_language(p, lang);
  TSTree* t = ts_parser_parse_string(p, nullptr, src.data(), static_cast<uint32_t>(src.size()));
  char* text = ts_node_string(ts_tree_root_node(t));
  std::string out(text);
  free(text);
  ts_tree_delete(t);
  ts_parser_delete(p);
  return out;
}

// The pool's threads keep their parsers from one parse to the next: after a
// parse stopped half way and between grammars, every tree equals the one a
// parser of its own makes.
TEST(ParseWithTimeout, ReusedParsersMakeTheSameTrees) {
  std::string big = "package p\n";
  for (int i = 0; i < 40000; i++)
    big += "func f" + std::to_string(i) + "() { x := []int{1, 2, 3}; _ = x }\n";
  const std::pair<const char*, std::string> inputs[] = {
      {"go", "package q\n\nfunc g(a int) int { return a + 1 }\n"},
      {"python", "def h(x):\n    return [y for y in x]\n"},
      {"go", "package r\ntype T struct{ A, B int }\n"},
  };
  for (int round = 0; round < 3; ++round) {
    ParseLimits stop;
    stop.budget = 1ms;
    EXPECT_EQ(parseWithTimeout(grammarFor("go"), big, stop).error, kParseTimeoutError);
    std::vector<std::thread> threads;
    std::atomic<int> same{0};
    for (int k = 0; k < 12; ++k) {
      threads.emplace_back([&, k] {
        const auto& [lang, src] = inputs[k % 3];
        ParseOutcome out = parseWithTimeout(grammarFor(lang), src);
        if (!out.ok()) return;
        char* text = ts_node_string(out.root());
        if (freshTreeText(grammarFor(lang), src) == text) same++;
        free(text);
      });
    }
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(same.load(), 12) << "round " << round;
  }
  waitForTasks();
}

TEST(ParseWithTimeout, HeapAboveTheGuardCancelsARunningParse) {
  std::atomic<int> probes{0};
  auto clock = std::make_shared<ManualClock>();
  ParseLimits lim;
  lim.clock = clock;
  lim.tick = 10ms;
  lim.grace = 30ms;
  lim.heapProbe = [&probes] {
    probes++;
    return kHeapGuardBytes + 1;
  };
  std::atomic<bool> release{false};
  // To the first tick, then past the grace, and no result until released.
  lim.beforeParse = [&release, clock] {
    clock->advance(10ms);
    EXPECT_TRUE(clock->waitIdle());
    clock->advance(30ms);
    release.wait(false);
  };
  const auto t0 = std::chrono::steady_clock::now();
  ParseOutcome out = parseWithTimeout(grammarFor("go"), kSmall, lim);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  EXPECT_EQ(out.tree, nullptr);
  EXPECT_EQ(out.error, kParseMemoryError);
  EXPECT_EQ(probes.load(), 1);  // cancelled at the first tick
  release = true;
  release.notify_all();
  waitForTasks();
}

TEST(ParseWithTimeout, HeapGuardStopsTheRuntimeWhichAnswersWithinTheGrace) {
  std::string src = "package p\n";
  for (int i = 0; i < 40000; i++)
    src += "func f" + std::to_string(i) + "() { x := []int{1, 2, 3}; _ = x }\n";
  ParseLimits lim;
  lim.tick = 1ms;
  lim.heapProbe = [] { return kHeapGuardBytes + 1; };
  ParseOutcome out = parseWithTimeout(grammarFor("go"), src, lim);
  EXPECT_EQ(out.tree, nullptr);
  EXPECT_EQ(out.error, kParseMemoryError);
  waitForTasks();
}

TEST(ParseWithTimeout, HeapBelowTheGuardLetsTheParseFinish) {
  std::atomic<int> probes{0};
  auto clock = std::make_shared<ManualClock>();
  ParseLimits lim;
  lim.clock = clock;
  lim.tick = 5ms;
  lim.heapProbe = [&probes] {
    probes++;
    return uint64_t(1);
  };
  // Two ticks pass before the parse starts.
  lim.beforeParse = [clock] {
    for (int i = 0; i < 2; i++) {
      clock->advance(5ms);
      EXPECT_TRUE(clock->waitIdle());
    }
  };
  ParseOutcome out = parseWithTimeout(grammarFor("go"), kSmall, lim);
  EXPECT_TRUE(out.ok()) << out.error;
  EXPECT_GE(probes.load(), 2);
  waitForTasks();
}

TEST(ParseWithTimeout, ManyParsesAtOnce) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&ok, i] {
      std::string src = "package p\nfunc F" + std::to_string(i) + "() {}\n";
      for (int k = 0; k < 20; k++) {
        ParseOutcome out = parseWithTimeout(grammarFor("go"), src);
        if (out.ok() && !ts_node_has_error(out.root())) ok++;
      }
    });
  }
  for (auto& t : ts)
    t.join();
  EXPECT_EQ(ok.load(), 160);
  waitForTasks();
}

// Under a ParseOnThisThread scope the parse runs on the caller's thread, with
// the outcomes of a parse task: the same tree, the timeout at the budget and
// the memory error when the heap is above the guard at a tick.
TEST(ParseWithTimeout, ParseOnThisThreadGivesTheOutcomesOfATask) {
  std::string big = "package p\n";
  for (int i = 0; i < 40000; i++)
    big += "func f" + std::to_string(i) + "() { x := []int{1, 2, 3}; _ = x }\n";
  ParseOnThisThread here;
  const std::string small = "package q\n\nfunc g(a int) int { return a + 1 }\n";
  {
    ParseLimits lim;
    std::thread::id ranOn;
    lim.beforeParse = [&ranOn] { ranOn = std::this_thread::get_id(); };
    ParseOutcome out = parseWithTimeout(grammarFor("go"), small, lim);
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    char* text = ts_node_string(out.root());
    EXPECT_EQ(freshTreeText(grammarFor("go"), small), text);
    free(text);
  }
  {
    ParseLimits lim;
    lim.budget = 1ms;
    ParseOutcome out = parseWithTimeout(grammarFor("go"), big, lim);
    EXPECT_EQ(out.tree, nullptr);
    EXPECT_EQ(out.error, kParseTimeoutError);
  }
  {
    // The injected clock is past the budget before the runtime starts.
    auto clock = std::make_shared<ManualClock>();
    ParseLimits lim;
    lim.clock = clock;
    lim.budget = 50ms;
    lim.beforeParse = [clock] { clock->advance(50ms); };
    ParseOutcome out = parseWithTimeout(grammarFor("go"), big, lim);
    EXPECT_EQ(out.tree, nullptr);
    EXPECT_EQ(out.error, kParseTimeoutError);
  }
  {
    // A grammar with an external scanner still parses in a task: its scanner
    // is beyond the progress check's reach.
    ParseLimits lim;
    std::thread::id ranOn;
    lim.beforeParse = [&ranOn] { ranOn = std::this_thread::get_id(); };
    ParseOutcome out = parseWithTimeout(grammarFor("python"), "def f(a):\n    return a\n", lim);
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_NE(ranOn, std::this_thread::get_id());
  }
  for (uint64_t heap : {kHeapGuardBytes + 1, uint64_t(1)}) {
    auto clock = std::make_shared<ManualClock>();
    std::atomic<int> probes{0};
    ParseLimits lim;
    lim.clock = clock;
    lim.tick = 5ms;
    lim.heapProbe = [&probes, heap] {
      probes++;
      return heap;
    };
    lim.beforeParse = [clock] { clock->advance(5ms); };  // at the first tick
    ParseOutcome out = parseWithTimeout(grammarFor("go"), big, lim);
    EXPECT_EQ(probes.load(), 1) << heap;
    if (heap > kHeapGuardBytes) {
      EXPECT_EQ(out.tree, nullptr);
      EXPECT_EQ(out.error, kParseMemoryError);
    } else {
      EXPECT_TRUE(out.ok()) << out.error;
    }
  }
  EXPECT_EQ(liveParseTasks(), 0u);
}

TEST(ParseWithTimeout, NullGrammarFails) {
  ParseOutcome out = parseWithTimeout(nullptr, kSmall);
  EXPECT_EQ(out.tree, nullptr);
  EXPECT_EQ(out.error, kParseFailedError);
}

}  // namespace
}  // namespace zv::parsers
