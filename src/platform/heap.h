// The allocator's hold on freed memory. glibc keeps freed memory in its
// arenas (one per thread that allocates, up to eight per processor) and
// raises its mmap threshold each time a large block is freed, so that later
// large blocks come from the arenas and stay there. The daemon fixes both at
// start: as many arenas as there are usable processors, plus two (the full
// index run has a worker per processor and a thread that takes their results;
// fewer arenas than that made them queue on each other's arena locks, which
// halved the run's speed), and blocks of 1 MiB and more (large answers and
// request bodies, file contents) mapped on their own, which go back to the
// system the moment they are freed. releaseFreeHeap() gives the free tops
// and free pages of every arena back after a large piece of work, and
// sortFreedBlocks() sorts what it freed on its own thread. mapPages() and
// unmapPages() take whole pages from the system outside the allocator, for
// memory whose blocks are laid out by their owner.
//
// Thread-safety: tuneHeap() takes effect once (later calls do nothing) and
// belongs before the threads it is meant for start; releaseFreeHeap(),
// heapReleases() and sortFreedBlocks() may be called from any thread at any
// time; so may mapPages() and unmapPages() (each mapping is its caller's).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zv::platform {

// Blocks of this size and larger are mapped on their own.
inline constexpr size_t kHeapMmapThreshold = size_t{1} << 20;

// Caps the arenas at the usable processors plus two and fixes the mmap
// threshold at kHeapMmapThreshold; once per process.
void tuneHeap();

// Hands the allocator's free memory back to the system (malloc_trim).
void releaseFreeHeap();
// How many times releaseFreeHeap() has ended in this process (diagnostics
// and tests: a piece of work that hands its memory back is seen to).
uint64_t heapReleases();

// Sorts the blocks freed on the calling thread's arena into the allocator's
// size bins now. glibc leaves freed blocks in one unsorted list and sorts it
// at the next allocation the small bins cannot serve, which after a large
// piece of work (hundreds of thousands of blocks) is a good part of the next
// request's time: done at the end of that work on its own thread instead.
void sortFreedBlocks();

// The system's page size.
size_t pageBytes();
// `bytes` (a multiple of pageBytes()) of zeroed, private, readable and
// writable memory of its own mapping; null when the system refuses.
void* mapPages(size_t bytes);
// Gives back a mapping mapPages() made, as a whole (the same `bytes`).
void unmapPages(void* p, size_t bytes);

}  // namespace zv::platform
