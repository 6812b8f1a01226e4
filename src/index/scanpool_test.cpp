#include "index/scanpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zv::index {
namespace {

// Every chunk runs exactly once and its result is seen by the caller once
// runChunks returns, for counts around the number of threads, alone and
// with several callers at once (so that helpers move between jobs and
// callers find them busy).
TEST(ScanPool, EveryChunkRunsOnceBeforeTheCallReturns) {
  EXPECT_GE(chunkThreads(), 1u);
  const std::vector<size_t> counts = {0, 1, 2, 3, 4, 5, 17, 1000};
  auto check = [&](size_t seed) {
    for (size_t n : counts) {
      std::vector<std::atomic<int>> runs(n);
      std::vector<size_t> slot(n, 0);
      runChunks(n, [&](size_t i) {
        ASSERT_LT(i, n);
        runs[i].fetch_add(1);
        slot[i] = i * 31 + seed;
      });
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(runs[i].load(), 1) << n << " " << i;
        EXPECT_EQ(slot[i], i * 31 + seed) << n << " " << i;
      }
    }
  };
  check(0);
  std::vector<std::thread> callers;
  for (size_t t = 1; t <= 6; ++t)
    callers.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k)
        check(t);
    });
  for (auto& c : callers)
    c.join();
}

// A chunk that throws: the call throws that exception once the chunks under
// way are done, no chunk runs twice, and the helpers take the next calls as
// before.
TEST(ScanPool, AChunkThatThrowsEndsTheCall) {
  for (size_t n : {1, 2, 50, 400}) {
    std::vector<std::atomic<int>> runs(n);
    EXPECT_THROW(runChunks(n,
                           [&](size_t i) {
                             runs[i].fetch_add(1);
                             if (i == n / 2) throw std::runtime_error("chunk");
                           }),
                 std::runtime_error)
        << n;
    for (size_t i = 0; i < n; ++i)
      EXPECT_LE(runs[i].load(), 1) << n << " " << i;
    EXPECT_EQ(runs[n / 2].load(), 1) << n;
  }
  std::atomic<size_t> sum{0};
  runChunks(100, [&](size_t i) { sum.fetch_add(i); });
  EXPECT_EQ(sum.load(), 99u * 100u / 2u);
}

}  // namespace
}  // namespace zv::index
