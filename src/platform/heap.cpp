#include "platform/heap.h"

#include <malloc.h>

#include <algorithm>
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

void releaseFreeHeap() {
  ::malloc_trim(0);
}

}  // namespace zv::platform
