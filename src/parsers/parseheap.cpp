#include "parsers/parseheap.h"

#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace zv::parsers {
namespace {

// Aligned to its size (a block's chunk is its address) and the size of a
// huge page: a chunk the system backs with one takes one page fault, not 512.
constexpr unsigned kChunkShift = 21;
constexpr size_t kChunk = size_t{1} << kChunkShift;
constexpr size_t kHeader = 16;  // before each block: its size class
constexpr size_t kStep = 16;
constexpr size_t kSmallMax = 1024;  // classes 0..63: 16..1024 bytes in steps of 16
constexpr unsigned kSmallClasses = kSmallMax / kStep;
constexpr size_t kLargeMax = size_t{256} << 10;  // classes 64..71: powers of two 2 KiB..256 KiB
constexpr unsigned kClasses = kSmallClasses + 8;
// Stay with the thread for its next scope (6 MiB): a file whose tree takes
// more than one chunk then finds its pages faulted in already (a huge page
// faulted in costs its clearing of 2 MiB).
constexpr size_t kKeptChunks = 3;

static_assert(kStep >= sizeof(void*) && kHeader % alignof(std::max_align_t) == 0);

// What the runtime's default allocator does when the system refuses memory.
[[noreturn]] void outOfMemory(size_t n) {
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes", n);
  std::abort();
}

// Process-wide: the bytes of the chunks mapped now, leaked ones included.
std::atomic<uint64_t> gChunkBytes{0};

// A chunk of pages mapped for itself, aligned to its size: twice its size is
// mapped and what lies outside the aligned chunk given back. Not from the
// process's allocator: the huge-page hint would outlive the chunk in an
// arena's pages there, and the blocks the allocator later put in them would
// pin whole huge pages.
char* mapChunk() {
  void* p = ::mmap(nullptr, 2 * kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) outOfMemory(kChunk);
  char* at = static_cast<char*>(p);
  char* base =
      reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(at) + kChunk - 1) & ~(kChunk - 1));
  if (base > at) ::munmap(at, static_cast<size_t>(base - at));
  if (char* end = at + 2 * kChunk; end > base + kChunk)
    ::munmap(base + kChunk, static_cast<size_t>(end - (base + kChunk)));
  // A hint only: without huge pages the chunk is faulted in page by page.
  (void)::madvise(base, kChunk, MADV_HUGEPAGE);
  gChunkBytes.fetch_add(kChunk, std::memory_order_relaxed);
  return base;
}

void unmapChunk(char* base) {
  ::munmap(base, kChunk);
  gChunkBytes.fetch_sub(kChunk, std::memory_order_relaxed);
}

unsigned classOf(size_t n) {
  if (n <= kSmallMax) return n == 0 ? 0 : static_cast<unsigned>((n + kStep - 1) / kStep - 1);
  return kSmallClasses + static_cast<unsigned>(std::bit_width(n - 1) - 11);
}

size_t classSize(unsigned c) {
  return c < kSmallClasses ? (c + 1) * kStep : size_t{2048} << (c - kSmallClasses);
}

// Chunks of scopes that ended with a block still in use. They stay mapped;
// a free of one of their blocks (on any thread, in or out of a scope) does
// nothing, since the chunk never goes back.
// Process-wide: the chunks are the process's memory.
std::atomic<bool> gAnyLeaked{false};
std::mutex gLeakMu;
std::unordered_set<uintptr_t>* gLeaked = new std::unordered_set<uintptr_t>();  // chunk numbers

void leak(const std::vector<char*>& chunks) {
  std::lock_guard<std::mutex> lk(gLeakMu);
  for (const char* c : chunks)
    gLeaked->insert(reinterpret_cast<uintptr_t>(c) >> kChunkShift);
  gAnyLeaked.store(true, std::memory_order_release);
}

bool isLeaked(const void* p) {
  if (!gAnyLeaked.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lk(gLeakMu);
  return gLeaked->count(reinterpret_cast<uintptr_t>(p) >> kChunkShift) != 0;
}

class Heap {
 public:
  Heap() { rebuildTable(); }
  ~Heap() {
    if (live_ == 0)
      for (char* c : chunks_)
        unmapChunk(c);
  }

  void* alloc(size_t n) {
    const unsigned c = classOf(n);
    ++live_;
    if (void* b = free_[c]) {
      free_[c] = *static_cast<void**>(b);
      return b;
    }
    const size_t need = kHeader + classSize(c);
    if (static_cast<size_t>(end_ - cur_) < need) nextChunk();
    char* block = cur_;
    cur_ += need;
    std::memcpy(block, &c, sizeof c);
    return block + kHeader;
  }

  bool owns(const void* p) const {
    const uintptr_t key = reinterpret_cast<uintptr_t>(p) >> kChunkShift;
    for (size_t i = key & tableMask_;; i = (i + 1) & tableMask_) {
      if (table_[i] == key) return true;
      if (table_[i] == 0) return false;
    }
  }

  static unsigned classAt(const void* p) {
    unsigned c;
    std::memcpy(&c, static_cast<const char*>(p) - kHeader, sizeof c);
    return c;
  }
  static size_t usable(const void* p) { return classSize(classAt(p)); }

  void release(void* p) {
    const unsigned c = classAt(p);
    *static_cast<void**>(p) = free_[c];
    free_[c] = p;
    --live_;
  }

  // Ends the scope's use: every block is free again.
  void reset() {
    if (parser_) {
      ts_parser_delete(parser_);
      parser_ = nullptr;
    }
    for (void*& f : free_)
      f = nullptr;
    if (discard) {
      // Whatever is still in use goes with the scope (its maker's promise).
      for (void* p : large_)
        std::free(p);
      large_.clear();
      live_ = 0;
      discard = false;
    }
    if (live_ != 0) {
      // A block is still in use somewhere: its chunks stay as they are.
      leak(chunks_);
      chunks_.clear();
      live_ = 0;
      rebuildTable();
    } else if (chunks_.size() > kKeptChunks) {
      for (size_t i = kKeptChunks; i < chunks_.size(); ++i)
        unmapChunk(chunks_[i]);
      chunks_.resize(kKeptChunks);
      rebuildTable();
    }
    next_ = 0;
    cur_ = end_ = nullptr;
  }

  // The large blocks a discarding scope made (few at a time: a file's
  // largest arrays), so that its end can free them.
  void noteLarge(void* p) { large_.push_back(p); }
  // Drops p from that list; false when the scope did not make it.
  bool forgetLarge(void* p) {
    for (size_t i = large_.size(); i-- > 0;) {
      if (large_[i] == p) {
        large_[i] = large_.back();
        large_.pop_back();
        return true;
      }
    }
    return false;
  }

  TSParser* parser(const TSLanguage* lang) {
    if (!parser_) parser_ = ts_parser_new();
    if (!parser_) return nullptr;
    if (ts_parser_language(parser_) != lang && !ts_parser_set_language(parser_, lang))
      return nullptr;
    return parser_;
  }

  // Outside a scope, with nothing of the chunks in use: the chunks kept for
  // the next scope go back.
  void releaseKept() {
    if (depth != 0 || live_ != 0) return;
    for (char* c : chunks_)
      unmapChunk(c);
    chunks_.clear();
    next_ = 0;
    cur_ = end_ = nullptr;
    rebuildTable();
  }
  size_t chunks() const { return chunks_.size(); }

  int64_t live() const { return live_; }
  int depth = 0;
  bool discard = false;  // the outermost scope discards at its end

 private:
  void nextChunk() {
    char* base;
    if (next_ < chunks_.size()) {
      base = chunks_[next_++];
    } else {
      base = mapChunk();
      chunks_.push_back(base);
      next_ = chunks_.size();
      if (chunks_.size() * 2 > table_.size()) {
        rebuildTable();
      } else {
        insert(base);
      }
    }
    cur_ = base;
    end_ = base + kChunk;
  }

  void insert(const char* base) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(base) >> kChunkShift;
    size_t i = key & tableMask_;
    while (table_[i] != 0)
      i = (i + 1) & tableMask_;
    table_[i] = key;
  }

  void rebuildTable() {
    size_t size = 16;
    while (size < chunks_.size() * 4)
      size *= 2;
    table_.assign(size, 0);
    tableMask_ = size - 1;
    for (const char* c : chunks_)
      insert(c);
  }

  std::vector<char*> chunks_;
  size_t next_ = 0;               // chunks_[next_] is the next kept chunk to bump through
  std::vector<uintptr_t> table_;  // chunk numbers (address >> 20), open addressing; 0 is empty
  size_t tableMask_ = 0;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  void* free_[kClasses] = {};
  int64_t live_ = 0;
  TSParser* parser_ = nullptr;
  std::vector<void*> large_;  // a discarding scope's blocks from the process's allocator
};

thread_local Heap tHeap;
thread_local Heap* tActive = nullptr;  // &tHeap while a scope lives on this thread

// A block from the process's allocator, listed when a discarding scope made it.
void* largeBlock(Heap* h, void* p) {
  if (h && h->discard && p) h->noteLarge(p);
  return p;
}

void* heapMalloc(size_t n) {
  Heap* h = tActive;
  if (h && n <= kLargeMax) return h->alloc(n);
  void* p = std::malloc(n);
  if (!p && n > 0) outOfMemory(n);
  return largeBlock(h, p);
}

void* heapCalloc(size_t count, size_t size) {
  Heap* h = tActive;
  size_t n = 0;
  if (h && !__builtin_mul_overflow(count, size, &n) && n <= kLargeMax)
    return std::memset(h->alloc(n), 0, n);
  void* p = std::calloc(count, size);
  if (!p && count > 0 && size > 0) outOfMemory(count * size);
  return largeBlock(h, p);
}

void heapFree(void* p) {
  if (!p) return;
  Heap* h = tActive;
  if (h && h->owns(p)) {
    h->release(p);
    return;
  }
  if (h && h->discard) h->forgetLarge(p);
  if (!isLeaked(p)) std::free(p);
}

void* heapRealloc(void* p, size_t n) {
  Heap* h = tActive;
  if (!p) return heapMalloc(n);
  if (!h || !h->owns(p)) {
    if (isLeaked(p)) {
      const size_t have = Heap::usable(p);
      if (n <= have) return p;
      void* q = heapMalloc(n);
      std::memcpy(q, p, have);
      return q;
    }
    const bool listed = h && h->discard && h->forgetLarge(p);
    void* q = std::realloc(p, n);
    if (!q && n > 0) outOfMemory(n);
    // A block the scope made stays listed; one from before it stays unlisted.
    return listed ? largeBlock(h, q) : q;
  }
  const size_t have = h->usable(p);
  if (n <= have) return p;
  void* q = heapMalloc(n);
  std::memcpy(q, p, have);
  h->release(p);
  return q;
}

// Every allocation of the runtime goes through the functions above from the
// start of the process; outside a scope they are the process's allocator.
const bool gInstalled = [] {
  ts_set_allocator(heapMalloc, heapCalloc, heapRealloc, heapFree);
  return true;
}();

}  // namespace

ParseHeapScope::ParseHeapScope(ScopeEnd end) {
  if (tHeap.depth++ == 0) {
    tActive = &tHeap;
    tHeap.discard = end == ScopeEnd::Discard;
  }
}

ParseHeapScope::~ParseHeapScope() {
  if (--tHeap.depth == 0) {
    tHeap.reset();  // deletes the scope's parser while its blocks are still known
    tActive = nullptr;
  }
}

TSParser* scopeParser(const TSLanguage* lang) {
  return tActive ? tActive->parser(lang) : nullptr;
}

void releaseTree(TSTree* tree) {
  if (!tree) return;
  // The scope's end frees every node of the tree at once.
  if (tActive && tActive->discard && tActive->owns(tree)) return;
  ts_tree_delete(tree);
}

bool inParseHeapScope() {
  return tActive != nullptr;
}

void releaseParseHeapChunks() {
  tHeap.releaseKept();
}

size_t parseHeapChunks() {
  return tHeap.chunks();
}

int64_t parseHeapLiveBlocks() {
  return tHeap.live();
}

uint64_t parseHeapMappedBytes() {
  return gChunkBytes.load(std::memory_order_relaxed);
}

size_t parseHeapLeakedChunks() {
  std::lock_guard<std::mutex> lk(gLeakMu);
  return gLeaked->size();
}

}  // namespace zv::parsers
