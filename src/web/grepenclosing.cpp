#include "web/grepenclosing.h"

#include <algorithm>

namespace zv::web {
namespace {

template <class Sym>
std::string text(const Sym& s) {
  return std::string(std::string_view(s));
}

// Positions of one record (either record form).
template <class Rec>
std::vector<SymPos> positionsOf(const Rec& rec) {
  std::vector<SymPos> out;
  for (const auto& s : rec.Symbols) {
    std::string sym = text(s.name);
    out.push_back(SymPos{s.line, index::endLineOf(s), s.qualified.empty() ? sym : text(s.qualified),
                         text(s.kind)});
    for (const auto& m : s.methods)
      out.push_back(SymPos{m.line, index::endLineOf(m), sym + "." + text(m.name), text(m.kind)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SymPos& a, const SymPos& b) { return a.line < b.line; });
  return out;
}

}  // namespace

SymPosIndex buildSymPosIndex(const std::vector<index::FileRecord>& records) {
  SymPosIndex idx;
  for (const auto& r : records) {
    auto& list = idx[r.Path];
    auto add = positionsOf(r);
    list.insert(list.end(), add.begin(), add.end());
    std::stable_sort(list.begin(), list.end(),
                     [](const SymPos& a, const SymPos& b) { return a.line < b.line; });
  }
  return idx;
}

SymPosIndex buildSymPosIndex(const std::vector<index::CachedRecordPtr>& records) {
  SymPosIndex idx;
  for (const auto& r : records) {
    if (!r) continue;
    auto& list = idx[std::string(r->Path)];
    auto add = positionsOf(*r);
    list.insert(list.end(), add.begin(), add.end());
    std::stable_sort(list.begin(), list.end(),
                     [](const SymPos& a, const SymPos& b) { return a.line < b.line; });
  }
  return idx;
}

void enrichGrepWithSymbols(index::Store& store, std::vector<index::GrepResult>& hits) {
  // The hits of a page come file by file: each file's record is looked up
  // once, and its symbols are read in place. The symbol named is the last
  // one, in the order of first lines (a record's own order among equal
  // ones), that starts at or before the hit and whose end (when known) is
  // not before it.
  const std::string* lastFile = nullptr;
  index::CachedRecordPtr rec;
  for (auto& h : hits) {
    if (lastFile == nullptr || *lastFile != h.File) {
      rec = store.cachedFile(h.File);
      lastFile = &h.File;
    }
    if (!rec || rec->Symbols.size() == 0) continue;  // no positions: the hit stays as it is
    auto holds = [&](int64_t line, int64_t end) {
      return line <= h.Line && (end < 1 || end >= h.Line);
    };
    const index::CachedSymbol* best = nullptr;
    const index::CachedSymbol* bestMethod = nullptr;  // of best, when the place is a method
    int64_t bestLine = 0;
    for (const auto& s : rec->Symbols) {
      if (holds(s.line, index::endLineOf(s)) && (best == nullptr || s.line >= bestLine)) {
        best = &s;
        bestMethod = nullptr;
        bestLine = s.line;
      }
      for (const auto& m : s.methods) {
        if (holds(m.line, index::endLineOf(m)) && (best == nullptr || m.line >= bestLine)) {
          best = &s;
          bestMethod = &m;
          bestLine = m.line;
        }
      }
    }
    if (best == nullptr) {
      h.InSymbol.clear();
      h.InKind.clear();
    } else if (bestMethod != nullptr) {
      h.InSymbol = text(best->name) + "." + text(bestMethod->name);
      h.InKind = text(bestMethod->kind);
    } else {
      h.InSymbol = best->qualified.empty() ? text(best->name) : text(best->qualified);
      h.InKind = text(best->kind);
    }
  }
}

}  // namespace zv::web
