// The cache's region: blocks of any size and alignment lie apart in its
// chunks, hold what is written to them from many threads at once, and a
// chunk goes back to the system with the last block taken from it, also
// after the region itself is gone.
#include "index/cacheregion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace zv::index {
namespace {

struct Taken {
  unsigned char* p;
  size_t n;
  unsigned char fill;
};

TEST(CacheRegion, BlocksLieApartAlignedAndGoBackWithTheirChunk) {
  auto region = std::make_unique<CacheRegion>();
  const std::shared_ptr<const CacheRegion::Mapped> mapped = region->mapped();
  constexpr int kThreads = 8;
  constexpr int kEach = 3000;
  const size_t aligns[] = {1, 8, 16, 64};
  std::vector<std::vector<Taken>> taken(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      uint32_t x = 7u + static_cast<uint32_t>(t);
      for (int i = 0; i < kEach; ++i) {
        x = x * 1664525u + 1013904223u;
        const size_t n = (x >> 8) % 2000;  // 0 included
        const size_t align = aligns[(x >> 4) % 4];
        auto* p = static_cast<unsigned char*>(region->take(n, align));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
        const auto fill = static_cast<unsigned char>(x);
        std::memset(p, fill, n);
        taken[t].push_back({p, n, fill});
      }
    });
  for (auto& th : ts)
    th.join();
  // Every block still holds its own bytes: none overlaps another.
  for (const auto& list : taken)
    for (const Taken& b : list)
      for (size_t k = 0; k < b.n; ++k)
        ASSERT_EQ(b.p[k], b.fill);
  EXPECT_GT(mapped->chunks.load(), 10);

  // A block larger than a quarter chunk takes a chunk of its own, which goes
  // back when it is freed.
  const int64_t before = mapped->chunks.load();
  void* big = region->take(CacheRegion::kChunkBytes, 64);
  std::memset(big, 1, CacheRegion::kChunkBytes);
  EXPECT_EQ(mapped->chunks.load(), before + 1);
  freeCacheBlock(big);
  EXPECT_EQ(mapped->chunks.load(), before);

  // Freed from other threads, the blocks give their chunks back but the
  // region's current one.
  ts.clear();
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (const Taken& b : taken[t])
        freeCacheBlock(b.p);
    });
  for (auto& th : ts)
    th.join();
  EXPECT_EQ(mapped->chunks.load(), 1);
  EXPECT_EQ(mapped->bytes.load(), static_cast<int64_t>(CacheRegion::kChunkBytes));

  // Blocks outlive their region; their chunk goes with the last of them.
  void* a = region->take(100, 8);
  void* b = region->take(100, 64);
  region.reset();
  EXPECT_EQ(mapped->chunks.load(), 1);
  std::memset(a, 2, 100);
  freeCacheBlock(a);
  EXPECT_EQ(mapped->chunks.load(), 1);
  freeCacheBlock(b);
  EXPECT_EQ(mapped->chunks.load(), 0);
  EXPECT_EQ(mapped->bytes.load(), 0);
}

TEST(CacheRegion, HeapBlocksTakeTheSameAlignmentAndFreeAlike) {
  for (size_t align : {1, 8, 16, 32, 64}) {
    void* p = takeCacheBlock(nullptr, 333, align);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
    std::memset(p, 3, 333);
    freeCacheBlock(p);
  }
  freeCacheBlock(nullptr);
}

}  // namespace
}  // namespace zv::index
