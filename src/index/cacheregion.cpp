#include "index/cacheregion.h"

#include <new>

#include "platform/heap.h"

namespace zv::index {

// The head of a chunk's mapping; the blocks follow it.
struct CacheRegion::Chunk {
  // One per live block, and one while the chunk is its region's current one.
  std::atomic<uint64_t> holds{1};
  size_t bytes = 0;  // of the mapping
  size_t used = 0;   // from the mapping's start (the region's mutex held)
  std::shared_ptr<CacheRegion::Mapped> mapped;
};

namespace {

std::atomic<int64_t> gMappedBytes{0};

// Before every block: its chunk (null for a heap block) and, for a heap
// block, the address the heap gave.
struct BlockHead {
  CacheRegion::Chunk* chunk;
  void* heap;
};
constexpr size_t kHead = 16;
static_assert(sizeof(BlockHead) <= kHead);

size_t alignUp(size_t v, size_t a) {
  return (v + a - 1) & ~(a - 1);
}

BlockHead* headOf(void* p) {
  return reinterpret_cast<BlockHead*>(static_cast<char*>(p) - kHead);
}

CacheRegion::Chunk* mapChunk(size_t bytes, const std::shared_ptr<CacheRegion::Mapped>& mapped) {
  bytes = alignUp(bytes, platform::pageBytes());
  void* at = platform::mapPages(bytes);
  if (!at) throw std::bad_alloc();
  auto* c = new (at) CacheRegion::Chunk();
  c->bytes = bytes;
  c->used = alignUp(sizeof(CacheRegion::Chunk), kHead);
  c->mapped = mapped;
  mapped->bytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  mapped->chunks.fetch_add(1, std::memory_order_relaxed);
  gMappedBytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  return c;
}

void dropHold(CacheRegion::Chunk* c) {
  if (c->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const size_t bytes = c->bytes;
  c->mapped->bytes.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  c->mapped->chunks.fetch_sub(1, std::memory_order_relaxed);
  gMappedBytes.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  c->~Chunk();
  platform::unmapPages(c, bytes);
}

// A block at the first place in c past `used` aligned to `align` with its
// head before it, or null when c has no room.
void* placeIn(CacheRegion::Chunk* c, size_t n, size_t align) {
  const size_t at = alignUp(c->used + kHead, align);
  if (at > c->bytes || n > c->bytes - at) return nullptr;
  c->used = at + n;
  char* p = reinterpret_cast<char*>(c) + at;
  auto* h = reinterpret_cast<BlockHead*>(p - kHead);
  h->chunk = c;
  h->heap = nullptr;
  c->holds.fetch_add(1, std::memory_order_relaxed);
  return p;
}

}  // namespace

int64_t cacheRegionBytesLive() {
  return gMappedBytes.load(std::memory_order_relaxed);
}

CacheRegion::CacheRegion() : mapped_(std::make_shared<Mapped>()) {}

CacheRegion::~CacheRegion() {
  if (current_) dropHold(current_);
}

void* CacheRegion::take(size_t n, size_t align) {
  if (align < kHead) align = kHead;
  const size_t need = kHead + align + n;
  if (need > kChunkBytes / 4) {
    // A block of its own chunk, held only by the block.
    Chunk* own = mapChunk(alignUp(sizeof(Chunk), kHead) + need, mapped_);
    void* p = placeIn(own, n, align);
    own->holds.fetch_sub(1, std::memory_order_relaxed);
    return p;
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (current_) {
    if (void* p = placeIn(current_, n, align)) return p;
  }
  Chunk* fresh = mapChunk(kChunkBytes, mapped_);
  if (current_) dropHold(current_);
  current_ = fresh;
  return placeIn(current_, n, align);
}

void* takeCacheBlock(CacheRegion* region, size_t n, size_t align) {
  if (region) return region->take(n, align);
  if (align < kHead) align = kHead;
  void* heap = ::operator new(kHead + align + n);
  char* p = reinterpret_cast<char*>(alignUp(reinterpret_cast<uintptr_t>(heap) + kHead, align));
  auto* h = reinterpret_cast<BlockHead*>(p - kHead);
  h->chunk = nullptr;
  h->heap = heap;
  return p;
}

void freeCacheBlock(void* p) {
  if (!p) return;
  BlockHead* h = headOf(p);
  if (!h->chunk) {
    ::operator delete(h->heap);
    return;
  }
  dropHold(h->chunk);
}

}  // namespace zv::index
