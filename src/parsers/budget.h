// The guarded syntax-tree parse: every tree parse of the readers runs under a
// time budget that grows with the content size (5 s plus 2 s per whole 64 KiB,
// at most 30 s) and is cancelled when the process's heap in use passes 1 GiB.
//
// Each call makes its own parser in a parse task of its own. The task works on
// its own copy of the content and owns its parser, so a task that is still
// running when the caller stops waiting (the 2 s grace after a cancel) reads
// nothing the caller frees; it stops on its own at its next progress check
// and drops its tree.
//
// A thread that may wait for as long as a parse runs (a worker of the full
// index run) can instead parse on itself, under a ParseOnThisThread scope: no
// task, no copy of the content, no switch of threads. The runtime's progress
// check then keeps the budget and reads the heap once per tick, so the
// outcomes are those of a task that answers within the grace. Grammars with an
// external scanner (lexing code the progress check cannot interrupt) still
// parse in a task under the scope.
//
// Thread-safety: any number of parses may run at once from any threads.
#pragma once

#include <tree_sitter/api.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "parsers/parseheap.h"

namespace zv::parsers {

inline constexpr std::string_view kParseTimeoutError = "tree-sitter parse timeout";
inline constexpr std::string_view kParseMemoryError =
    "tree-sitter parse aborted: memory guard exceeded";
// The runtime returned no tree although nothing cancelled it.
inline constexpr std::string_view kParseFailedError = "tree-sitter parse failed";

inline constexpr uint64_t kHeapGuardBytes = 1ull << 30;

// A tree of a discarding heap scope goes with the scope (parseheap.h).
struct TreeDeleter {
  void operator()(TSTree* t) const { releaseTree(t); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// What a guarded parse gives: a tree, or no tree and an error text.
struct ParseOutcome {
  TreePtr tree;
  std::string error;

  bool ok() const { return tree != nullptr && error.empty(); }
  // The root node; a null node without a tree.
  TSNode root() const { return tree ? ts_tree_root_node(tree.get()) : TSNode{}; }
};

// min(5 s + floor(length / 65536) * 2 s, 30 s).
std::chrono::milliseconds parseBudget(size_t contentLength);

// Bytes allocated and not yet freed over the whole process: glibc's
// mallinfo2() uordblks (arena chunks in use) + hblkhd (mmapped blocks), and
// the parse heaps' chunks (parseHeapMappedBytes).
uint64_t heapInUse();
// heapInUse as the guard reads it by default: one reading serves every parse
// for maxAge. The reading walks every free block of every allocator arena
// under its lock, so parses running side by side (the full index run has one
// per core) must not each make their own; the guard then sees a figure at most
// one tick old.
uint64_t sampledHeapInUse(std::chrono::milliseconds maxAge);

// The knobs of one guarded parse; the defaults are the program's.
struct ParseLimits {
  std::optional<std::chrono::milliseconds> budget;  // default: parseBudget(length)
  std::chrono::milliseconds grace{2000};            // wait for a result after a cancel
  std::chrono::milliseconds tick{200};              // heap check interval
  uint64_t heapLimit = kHeapGuardBytes;             // cancel when the heap is above this
  std::function<uint64_t()> heapProbe;              // default: sampledHeapInUse(tick)
  std::function<void()> beforeParse;                // tests: runs in the task before parsing
  // The clock of the budget, the heap ticks and the grace (the system clock
  // when null). Shared with the parse task, which may outlive the call.
  ClockPtr clock;
};

// Parses content with the grammar under the budget. Never throws; a null
// grammar gives kParseFailedError.
ParseOutcome parseWithTimeout(const TSLanguage* lang, std::string_view content);
ParseOutcome parseWithTimeout(const TSLanguage* lang, std::string_view content,
                              const ParseLimits& limits);

// While one lives, parseWithTimeout on this thread parses on this thread with
// its parser of this thread. Scopes nest; each belongs to the thread that
// made it.
class ParseOnThisThread {
 public:
  ParseOnThisThread();
  ~ParseOnThisThread();
  ParseOnThisThread(const ParseOnThisThread&) = delete;
  ParseOnThisThread& operator=(const ParseOnThisThread&) = delete;
};

// Parse tasks that have not finished yet (for tests and diagnostics).
size_t liveParseTasks();

}  // namespace zv::parsers
