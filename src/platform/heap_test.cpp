#include "platform/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace zv::platform {
namespace {

// Many blocks of mixed sizes freed in a scattered order (half of them kept),
// then the freed ones sorted, on several threads at once: the kept blocks
// keep their bytes, and blocks of every size are handed out again and hold
// what is written into them.
TEST(Heap, SortingFreedBlocksKeepsEveryLiveBlockAndServesNewOnes) {
  constexpr size_t kBlocks = 40000;
  auto work = [](unsigned seed) {
    std::vector<std::unique_ptr<uint8_t[]>> blocks(kBlocks);
    std::vector<size_t> sizes(kBlocks);
    uint32_t x = seed;
    for (size_t i = 0; i < kBlocks; ++i) {
      x = x * 1664525u + 1013904223u;
      sizes[i] = 16 + (x >> 20) % 3000;
      blocks[i] = std::make_unique<uint8_t[]>(sizes[i]);
      std::memset(blocks[i].get(), static_cast<int>(i & 0xff), sizes[i]);
    }
    for (size_t i = 0; i < kBlocks; i += 2)
      blocks[i].reset();
    sortFreedBlocks();
    bool kept = true;
    for (size_t i = 1; i < kBlocks; i += 2)
      for (size_t k = 0; k < sizes[i]; k += 97)
        kept = kept && blocks[i][k] == static_cast<uint8_t>(i & 0xff);
    for (size_t i = 0; i < kBlocks; i += 2) {
      blocks[i] = std::make_unique<uint8_t[]>(sizes[i]);
      std::memset(blocks[i].get(), 0x5a, sizes[i]);
    }
    for (size_t i = 0; i < kBlocks; i += 2)
      kept = kept && blocks[i][sizes[i] - 1] == 0x5a;
    return kept;
  };
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (unsigned t = 0; t < ok.size(); ++t)
    threads.emplace_back([&, t] { ok[t] = work(t + 1) ? 1 : 0; });
  for (auto& t : threads)
    t.join();
  for (size_t t = 0; t < ok.size(); ++t)
    EXPECT_EQ(ok[t], 1) << "thread " << t;
  sortFreedBlocks();  // with nothing freed since, it is a few requests
  releaseFreeHeap();
}

}  // namespace
}  // namespace zv::platform
