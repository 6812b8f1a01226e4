#include "web/grepenclosing.h"

#include <algorithm>
#include <unordered_map>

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
    out.push_back(
        SymPos{s.line, s.endLine, s.qualified.empty() ? sym : text(s.qualified), text(s.kind)});
    for (const auto& m : s.methods)
      out.push_back(SymPos{m.line, m.endLine, sym + "." + text(m.name), text(m.kind)});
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
  std::unordered_map<std::string, std::vector<SymPos>> byFile;
  for (auto& h : hits) {
    auto it = byFile.find(h.File);
    if (it == byFile.end()) {
      std::vector<SymPos> pos;
      index::CachedRecordPtr rec = store.cachedFile(h.File);
      if (rec) pos = positionsOf(*rec);
      it = byFile.emplace(h.File, std::move(pos)).first;
    }
    const auto& pos = it->second;
    if (pos.empty()) continue;  // no positions: the hit stays as it is
    const SymPos* best = nullptr;
    for (const auto& p : pos) {
      if (p.line > h.Line) break;
      if (p.end < 1 || p.end >= h.Line) best = &p;
    }
    h.InSymbol = best ? best->name : std::string();
    h.InKind = best ? best->kind : std::string();
  }
}

}  // namespace zv::web
