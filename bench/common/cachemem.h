// Where the symbol cache's heap goes: a count by walking the cached records
// (struct sizes times counts, each heap block rounded as glibc's malloc
// rounds it, the slack of vectors), printed as a table of parts with bytes
// per symbol. The figures are estimates of the allocator's use, not read from
// it; they show which part is big.
//
// Thread-safety: reads shared immutable records; call from one thread.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "index/store.h"

namespace zvbench {

// The bytes glibc's malloc takes for a request of n bytes (8 bytes of header,
// 16-byte steps, 32 at least).
inline size_t mallocChunk(size_t n) {
  if (n == 0) return 0;
  size_t c = (n + 8 + 15) & ~size_t{15};
  return c < 32 ? 32 : c;
}

struct CacheMem {
  std::map<std::string, size_t> parts;
  size_t records = 0, symbols = 0, topSymbols = 0, entries = 0;

  void add(const std::string& part, size_t bytes) { parts[part] += bytes; }
  size_t total() const {
    size_t t = 0;
    for (const auto& [k, v] : parts)
      t += v;
    return t;
  }
  void print(const char* title) const {
    std::printf("%s: %zu records, %zu symbols (%zu top-level), %zu search entries\n", title,
                records, symbols, topSymbols, entries);
    for (const auto& [k, v] : parts)
      std::printf("  %-34s %8.1f MiB %7.1f B/symbol\n", k.c_str(), v / 1048576.0,
                  symbols ? double(v) / double(symbols) : 0.0);
    std::printf("  %-34s %8.1f MiB %7.1f B/symbol\n", "total", total() / 1048576.0,
                symbols ? double(total()) / double(symbols) : 0.0);
  }
};

// Packed values in a record's arena are counted with the arena's block.
template <class T>
size_t vectorHeap(const zv::index::PackedArray<T>& v) {
  return v.empty() || v.inArena() ? 0 : mallocChunk(8 + v.size() * sizeof(T));
}

template <class V>
size_t vectorHeap(const V& v) {
  return mallocChunk(v.capacity() * sizeof(typename V::value_type));
}

// A symbol, its texts, lists and members all lie in its record's block;
// the block's texts and lists are split by field into `block`.
inline size_t countSymbol(const zv::index::CachedSymbol& s, CacheMem& m, CacheMem& block) {
  using zv::index::ArenaList;
  using zv::index::ArenaText;
  using zv::index::IStr;
  ++m.symbols;
  block.add("doc", ArenaText::arenaBytes(s.doc.view()));
  block.add("hash", zv::index::ArenaHexText::arenaBytes(s.hash()));
  block.add("qualified", ArenaText::arenaBytes(s.qualified.view()));
  block.add("intent, value hint", ArenaText::arenaBytes(s.more().intentText.view()) +
                                      ArenaText::arenaBytes(s.valueHint().view()));
  block.add("calls", ArenaList<IStr>::arenaBytes(s.calls.size()));
  block.add("params, assigns, tags", ArenaList<IStr>::arenaBytes(s.params.size()) +
                                         ArenaList<IStr>::arenaBytes(s.assigns().size()) +
                                         ArenaList<IStr>::arenaBytes(s.tags().size()));
  block.add("extras blocks (heads)",
            s.extras.empty() ? 0 : zv::index::ArenaArray<zv::index::SymbolExtras>::arenaBytes(1));
  block.add("member array heads",
            zv::index::ArenaArray<zv::index::CachedSymbol>::arenaBytes(s.methods.size()) -
                s.methods.size() * sizeof(zv::index::CachedSymbol));
  size_t n = 1;
  for (const auto& k : s.methods)
    n += countSymbol(k, m, block);
  return n;
}

// `block`, when given, receives the record blocks' texts and lists by field.
inline CacheMem countCache(zv::index::Store& st, CacheMem* block = nullptr) {
  CacheMem m;
  CacheMem blockParts;
  auto files = st.cachedFiles();
  auto flat = st.flatEntries();
  for (const auto& r : *files) {
    ++m.records;
    m.topSymbols += r->Symbols.size();
    m.entries += r->entries.size();
    // Blocks of the store's region (a 16-byte head each, no rounding): the
    // record with its shared pointer's count, its symbols' arena, and one
    // block of its entries, texts and lists.
    constexpr size_t kHead = 16;
    m.add("record structs", kHead + 16 + sizeof(zv::index::CachedRecord));
    m.add("record texts (path, hash)", r->Path.size() + r->Hash.size());
    size_t syms = 0;
    for (const auto& s : r->Symbols)
      syms += countSymbol(s, m, blockParts);
    const size_t structs = syms * sizeof(zv::index::CachedSymbol);
    m.add("symbol structs (record block)", structs);
    m.add("symbol texts, lists (record block)",
          r->packed.capacity() ? kHead + r->packed.capacity() - structs : 0);
    m.add("search entries", r->entries.size_bytes() + r->owners.size_bytes());
    m.add("search text block", r->searchSize);
    m.add("search tokens, call hashes", r->tokenCells.size_bytes() + r->callHashes.size_bytes());
    m.add("search bounds, letters", r->bounds.size_bytes() + r->letters.size_bytes());
    m.add("search pair bits", r->pairBits.size_bytes());
    m.add("lists block heads and padding", r->lists ? kHead + 64 : 0);
    // The cache's path map (a red-black tree node with a view and a pointer).
    m.add("cache maps and lists", mallocChunk(32 + 16 + 16));
  }
  m.add("cache maps and lists",
        mallocChunk(files->size() * sizeof(zv::index::CachedRecordPtr)) * 2 +
            mallocChunk(flat->entries.size() * sizeof(void*)));
  m.add("record filter", vectorHeap(flat->filter.firstAt) + vectorHeap(flat->filter.rows));
  // The call table of the caller and callee tree (made here when not yet).
  m.add("call table", flat->calls().bytes());
  const zv::index::NameIndex& ix = flat->names;
  m.add("name index", vectorHeap(ix.nameOf) + vectorHeap(ix.callsAt) + vectorHeap(ix.calls) +
                          vectorHeap(ix.nameAt) + vectorHeap(ix.byName) + vectorHeap(ix.slots) +
                          vectorHeap(ix.holder));
  blockParts.add("name index: calls", vectorHeap(ix.calls));
  blockParts.add("name index: per entry (name, calls at, by name)",
                 vectorHeap(ix.nameOf) + vectorHeap(ix.callsAt) + vectorHeap(ix.byName));
  blockParts.add("name index: per name (at, slots, holder)",
                 vectorHeap(ix.nameAt) + vectorHeap(ix.slots) + vectorHeap(ix.holder));
  blockParts.symbols = m.symbols;
  if (block) *block = std::move(blockParts);
  return m;
}

}  // namespace zvbench
