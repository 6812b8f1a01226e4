#include "platform/heap.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <mutex>

namespace zv::platform {

namespace {

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace

void tuneHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_ARENA_MAX, usableProcessors() + 2);
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMmapThreshold));
  });
}

void releaseFreeHeap() {
  ::malloc_trim(0);
}

}  // namespace zv::platform
