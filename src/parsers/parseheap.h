// The syntax trees' own heap for a thread that parses one file after another
// (a worker of the full index run).
//
// A tree-sitter parse makes and frees a node for nearly every token, and the
// tree of a large file is hundreds of thousands of small blocks. From the
// process's allocator that costs its arena lock on every block (the workers
// of the full run share arenas, so they queue on each other's locks), and
// each worker's arena keeps the pages of the largest tree it ever built.
// Under a ParseHeapScope the runtime's allocations on this thread instead
// come from chunks that the scope owns: blocks of one size are reused from a
// free list of that size, nothing takes a lock, and when the scope ends every
// chunk goes back at once, except three kept for the thread's next scope.
//
// The contract of a scope: every object of the runtime made on this thread
// while it lives (parsers, trees, cursors) is freed on this thread before it
// ends. The parse entry (budget.h) keeps it: under a scope it parses with a
// parser of the scope's own, and trees made by parse tasks on other threads
// come from the process's allocator and are freed there. Should a block still
// be in use when the scope ends, its chunks are left mapped (a leak, never a
// dangling block).
//
// A discarding scope (ScopeEnd::Discard) is for a maker that keeps nothing of
// the runtime past the scope, only what it copied out of the trees (the full
// run's worker reading one file): when it ends, every block of the scope goes
// back at once, whether or not its owner freed it, and a tree made in it is
// not freed node by node when its owner lets it go (releaseTree), since the
// scope's end takes all its nodes together. A block of the scope used after
// a discarding scope ended is a dangling block: the maker's promise is what
// keeps it from being one. The blocks larger than 256 KiB that it made are
// listed and freed at its end.
//
// Blocks larger than 256 KiB, and every allocation outside a scope, go to
// the process's allocator. The chunks (2 MiB each, huge pages where the
// system has them) are pages mapped for each alone, unmapped when it goes
// back, so that no huge page is left in the allocator's arenas under its
// later blocks; the parse's memory guard (heapInUse) counts them
// (parseHeapMappedBytes).
//
// Thread-safety: a scope belongs to the thread that made it; scopes on
// different threads share nothing. Scopes nest (the inner one does nothing).
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>

namespace zv::parsers {

// How a scope's blocks go back when it ends.
enum class ScopeEnd {
  Checked,  // each owner frees its blocks; one still in use keeps its chunks mapped
  Discard,  // every block goes back at once; nothing made in the scope outlives it
};

class ParseHeapScope {
 public:
  // An inner scope takes the way of the outermost one.
  explicit ParseHeapScope(ScopeEnd end = ScopeEnd::Checked);
  ~ParseHeapScope();
  ParseHeapScope(const ParseHeapScope&) = delete;
  ParseHeapScope& operator=(const ParseHeapScope&) = delete;
};

// The parser of this thread's innermost scope for lang, made on first use
// and deleted when the scope ends; null outside a scope (or when the
// runtime refuses the grammar).
TSParser* scopeParser(const TSLanguage* lang);

// Frees a tree (what TreePtr does): under a discarding scope that made it,
// nothing is done now and the scope's end takes it; else ts_tree_delete.
void releaseTree(TSTree* tree);

// Whether a scope lives on this thread.
bool inParseHeapScope();

// Gives back the chunks this thread keeps for its next scope, for a thread
// that lives on after a run of parses (the index run's own thread, which
// parses on itself when the run has no workers). Does nothing inside a
// scope.
void releaseParseHeapChunks();

// The chunks this thread holds, kept ones included (tests).
size_t parseHeapChunks();

// Blocks of the innermost scope of this thread not yet freed (tests).
int64_t parseHeapLiveBlocks();

// The bytes of every thread's chunks mapped now (leaked ones included).
uint64_t parseHeapMappedBytes();

// Chunks left mapped because their scope ended with a block in use (tests).
size_t parseHeapLeakedChunks();

}  // namespace zv::parsers
