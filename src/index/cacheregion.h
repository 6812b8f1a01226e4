// The memory of the store's cached records, kept apart from the allocator's
// arenas. A full run builds hundreds of thousands of records among the blocks
// its batches, parses and encodings take and free on the same arenas; records
// made there would stay scattered among those freed blocks, which then could
// not go back to the system (a page holding one live block stays resident).
// A CacheRegion hands out the blocks of records from chunks of whole pages
// mapped for them alone (platform::mapPages), laid end to end; a chunk goes
// back to the system as a whole when the last block taken from it is freed.
//
// Every block carries a 16-byte header before it that names its chunk, so a
// block is freed without its region (records outlive the store that made
// them). Blocks taken without a region (takeCacheBlock(nullptr, ...)) come
// from the heap with the same header and are freed the same way.
//
// A chunk's pages stay mapped while any of its blocks lives: after writes
// replace records one by one, a chunk may hold a few live records and the
// bytes of dead ones. What chunks hold is at most what the cache held when
// they were filled, and a full run that replaces every record gives back
// every chunk of the records before it.
//
// Thread-safety: take() may be called from any thread (a mutex guards the
// current chunk); freeCacheBlock() from any thread at any time, also after
// the region is gone. mapped() counts as chunks come and go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>

namespace zv::index {

class CacheRegion {
 public:
  // The chunks records share; a block of more than a quarter of it takes a
  // chunk of its own.
  static constexpr size_t kChunkBytes = size_t{1} << 20;

  CacheRegion();
  ~CacheRegion();
  CacheRegion(const CacheRegion&) = delete;
  CacheRegion& operator=(const CacheRegion&) = delete;

  // A block of n bytes aligned to `align` (a power of two, at most 64);
  // throws std::bad_alloc when the system refuses the pages.
  void* take(size_t n, size_t align);

  // What the chunks this region mapped hold of the system, also after the
  // region is gone (its chunks live on with their blocks).
  struct Mapped {
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> chunks{0};
  };
  std::shared_ptr<const Mapped> mapped() const { return mapped_; }

  struct Chunk;

 private:
  std::mutex mu_;
  Chunk* current_ = nullptr;  // held once by the region while current
  std::shared_ptr<Mapped> mapped_;
};

// Bytes of chunks mapped by every region of the process, alive or gone
// (diagnostics and benches).
int64_t cacheRegionBytesLive();

// A block from the region, or from the heap when `region` is null.
void* takeCacheBlock(CacheRegion* region, size_t n, size_t align);
// Frees a block takeCacheBlock() gave (null: nothing).
void freeCacheBlock(void* p);

// Frees a cache block (for std::unique_ptr).
struct CacheBlockFree {
  void operator()(void* p) const { freeCacheBlock(p); }
};
using CacheBlock = std::unique_ptr<void, CacheBlockFree>;

// An allocator over a region (null: the heap), for the blocks of shared
// pointers to records.
template <class T>
struct CacheAllocator {
  using value_type = T;
  // A container moved, copied or swapped takes the other's region along.
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  CacheRegion* region = nullptr;

  CacheAllocator() = default;
  explicit CacheAllocator(CacheRegion* r) : region(r) {}
  template <class U>
  CacheAllocator(const CacheAllocator<U>& o) : region(o.region) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    return static_cast<T*>(takeCacheBlock(region, n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, size_t) { freeCacheBlock(p); }
  template <class U>
  bool operator==(const CacheAllocator<U>& o) const {
    return region == o.region;
  }
};

}  // namespace zv::index
