#include "platform/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/machine.h"

namespace zv::platform {

void tuneHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_ARENA_MAX, static_cast<int>(usableProcessors()) + 2);
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMmapThreshold));
  });
}

namespace {
std::atomic<uint64_t> gReleases{0};
}  // namespace

void releaseFreeHeap() {
  ::malloc_trim(0);
  gReleases.fetch_add(1, std::memory_order_relaxed);
}

uint64_t heapReleases() {
  return gReleases.load(std::memory_order_relaxed);
}

void sortFreedBlocks() {
  // A request of the large bins, below the mmap threshold, first merges the
  // fast bins' blocks and then walks the unsorted list into the bins (at
  // most 10,000 blocks a request in glibc): repeated, it sorts up to 640,000
  // blocks; a request that finds the list sorted takes microseconds.
  constexpr size_t kRequest = kHeapMmapThreshold - (size_t{64} << 10);
  constexpr int kWalks = 64;
  for (int i = 0; i < kWalks; ++i) {
    void* p = ::malloc(kRequest);
    if (!p) return;
    // Written to, so that the request is not optimised away.
    static_cast<volatile char*>(p)[0] = 0;
    ::free(p);
  }
}

size_t pageBytes() {
  static const size_t bytes = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return bytes;
}

void* mapPages(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmapPages(void* p, size_t bytes) {
  if (p) ::munmap(p, bytes);
}

}  // namespace zv::platform
