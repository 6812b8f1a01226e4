#include "index/filematch.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/text.h"
#include "index/query.h"

namespace zv::index {

std::vector<std::string> queryTerms(std::string_view query) {
  std::string low = toLower(query);
  std::vector<std::string> out;
  size_t i = 0;
  auto isSep = [](char c) { return c == ' ' || c == '\t' || c == '&' || c == ',' || c == '|'; };
  while (i < low.size()) {
    while (i < low.size() && isSep(low[i]))
      ++i;
    size_t j = i;
    while (j < low.size() && !isSep(low[j]))
      ++j;
    if (j > i) {
      std::string_view piece(low.data() + i, j - i);
      if (piece.front() != '!') {
        size_t a = piece.find_first_not_of("\"'*");
        if (a != std::string_view::npos) {
          size_t b = piece.find_last_not_of("\"'*");
          piece = piece.substr(a, b - a + 1);
          if (piece.size() >= 2) out.emplace_back(piece);
        }
      }
    }
    i = j;
  }
  return out;
}

namespace {

// The base name of a path as the matching reads it: after the last "/", with
// trailing "/" gone.
std::string_view baseOf(std::string_view path) {
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The lower-cased paths of one file list, built once per list: the lists
// are immutable snapshots, so a list seen again reads them as they are. The
// few lists seen last are kept (one per project being asked). Lower-casing
// goes rune by rune and leaves "/" where it is, so the base name of a
// lower-cased path is the lower-cased base name.
struct LowBases {
  std::weak_ptr<const RecordList> of;
  const RecordList* list = nullptr;
  std::string text;          // the paths one after another
  std::vector<uint32_t> at;  // per path and the end: where it starts in text
  // The base names alone, each ended by a NUL (which no path holds), so that
  // a term is looked for in all of them at once: per path, where its base
  // name starts in `bases`, and the end.
  std::string bases;
  std::vector<uint32_t> basesAt;
  // Whether the paths ascend strictly in list order (a store's list is in
  // path order): then the list order is the order of the paths.
  bool pathOrder = true;

  std::string_view path(size_t i) const { return {text.data() + at[i], at[i + 1] - at[i]}; }
  std::string_view base(size_t i) const {
    return {bases.data() + basesAt[i], basesAt[i + 1] - basesAt[i] - 1};
  }
};
using LowBasesPtr = std::shared_ptr<const LowBases>;
using LowBasesSet = std::vector<LowBasesPtr>;
constexpr size_t kLowBasesKept = 4;
// Process-wide: each entry is tied to its file list, whichever run made it.
std::atomic<std::shared_ptr<const LowBasesSet>> gLowBases;

bool sameList(const LowBases& e, const RecordListPtr& files) {
  return e.list == files.get() && !e.of.owner_before(files) && !files.owner_before(e.of) &&
         !e.of.expired();
}

LowBasesPtr lowBasesOf(const RecordListPtr& files) {
  std::shared_ptr<const LowBasesSet> kept = gLowBases.load();
  if (kept) {
    for (const LowBasesPtr& e : *kept)
      if (sameList(*e, files)) return e;
  }
  auto made = std::make_shared<LowBases>();
  made->of = files;
  made->list = files.get();
  made->at.reserve(files->size() + 1);
  made->basesAt.reserve(files->size() + 1);
  std::string low;
  for (size_t i = 0; i < files->size(); ++i) {
    const CachedRecordPtr& rec = (*files)[i];
    if (i > 0 && !((*files)[i - 1]->Path < rec->Path)) made->pathOrder = false;
    toLowerInto(rec->Path, low);
    made->at.push_back(static_cast<uint32_t>(made->text.size()));
    made->text += low;
    made->basesAt.push_back(static_cast<uint32_t>(made->bases.size()));
    made->bases += baseOf(low);
    made->bases.push_back('\0');
  }
  made->at.push_back(static_cast<uint32_t>(made->text.size()));
  made->basesAt.push_back(static_cast<uint32_t>(made->bases.size()));
  made->text.shrink_to_fit();
  made->bases.shrink_to_fit();
  auto next = std::make_shared<LowBasesSet>();
  next->push_back(made);
  if (kept) {
    for (const LowBasesPtr& e : *kept) {
      if (next->size() >= kLowBasesKept) break;
      if (!e->of.expired()) next->push_back(e);
    }
  }
  gLowBases.store(std::move(next));
  return made;
}

// lowBase(i, buf) and lowPath(i, buf): the lower-cased base name and path
// of files[i] (lowPath is asked only for a term with a "/").
template <class LowBase, class LowPath>
std::vector<QueryFileHit> matchFiles(const RecordList& files, std::string_view query,
                                     const LowBase& lowBase, const LowPath& lowPath) {
  std::vector<std::string> terms = queryTerms(query);
  if (terms.empty()) return {};
  struct Scored {
    QueryFileHit hit;
    int score;
  };
  std::vector<Scored> kept;
  const bool wantsWhole = std::any_of(terms.begin(), terms.end(), [](const std::string& t) {
    return t.find('/') != std::string::npos;
  });
  std::string baseBuf, pathBuf;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string_view base = lowBase(i, baseBuf);
    std::string_view low = wantsWhole ? lowPath(i, pathBuf) : std::string_view();
    size_t dot = base.rfind('.');
    std::string_view stem = dot == std::string_view::npos ? base : base.substr(0, dot);
    int best = 0;
    for (const std::string& t : terms) {
      int s = 0;
      if (base == t || stem == t) {
        s = 3;
      } else if (t.find('/') != std::string::npos && low.find(t) != std::string_view::npos) {
        s = 2;
      } else if (base.find(t) != std::string_view::npos) {
        s = 1;
      }
      best = std::max(best, s);
    }
    if (best > 0)
      kept.push_back(
          {{std::string(files[i]->Path), static_cast<int64_t>(files[i]->Symbols.size())}, best});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.hit.Path < b.hit.Path;
  });
  std::vector<QueryFileHit> out;
  for (size_t i = 0; i < kept.size() && i < 20; ++i)
    out.push_back(kept[i].hit);
  return out;
}

// The 20 best of the files scored above 0 (score, then path, then list
// order: as a stable sort of the list by score and path reads them). With
// `pathOrder` (the paths ascend in list order) the paths are not read.
std::vector<QueryFileHit> bestFiles(const RecordList& files, std::vector<uint32_t>& hits,
                                    const std::vector<uint8_t>& score, bool pathOrder) {
  auto before = [&](uint32_t a, uint32_t b) {
    if (score[a] != score[b]) return score[a] > score[b];
    if (pathOrder) return a < b;
    const std::string_view pa = files[a]->Path;
    const std::string_view pb = files[b]->Path;
    if (pa != pb) return pa < pb;
    return a < b;
  };
  const size_t n = std::min<size_t>(hits.size(), 20);
  std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(n), hits.end(), before);
  std::vector<QueryFileHit> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k)
    out.push_back(
        {std::string(files[hits[k]]->Path), static_cast<int64_t>(files[hits[k]]->Symbols.size())});
  return out;
}

// matchFiles over a list's lower-cased names: a term without "/" is looked
// for once in all the base names; a term with "/" only in whole paths,
// path by path. The same answer as matchFiles.
std::vector<QueryFileHit> matchLowFiles(const RecordList& files, const LowBases& low,
                                        const std::vector<std::string>& terms) {
  thread_local std::vector<uint8_t> score;  // per path, the best of the terms
  thread_local std::vector<uint32_t> hits;  // the paths scored above 0
  score.assign(files.size(), 0);
  hits.clear();
  auto raise = [&](uint32_t i, uint8_t s) {
    if (score[i] == 0) hits.push_back(i);
    score[i] = std::max(score[i], s);
  };
  const std::string_view bases(low.bases);
  for (const std::string& t : terms) {
    if (t.find('/') != std::string::npos) {
      // A base name holds no "/": only the whole path may hold the term.
      for (size_t i = 0; i < files.size(); ++i)
        if (low.path(i).find(t) != std::string_view::npos) raise(static_cast<uint32_t>(i), 2);
      continue;
    }
    // Each place the term is found lies in one base name (it holds no NUL);
    // the next search starts at the next name.
    for (size_t p = findBytes(bases, t); p != std::string_view::npos;) {
      const auto it =
          std::upper_bound(low.basesAt.begin(), low.basesAt.end(), static_cast<uint32_t>(p));
      const auto i = static_cast<uint32_t>(it - low.basesAt.begin() - 1);
      const std::string_view base = low.base(i);
      const size_t dot = base.rfind('.');
      const std::string_view stem = dot == std::string_view::npos ? base : base.substr(0, dot);
      raise(i, base == t || stem == t ? 3 : 1);
      p = findBytes(bases, t, low.basesAt[i + 1]);
    }
  }
  return bestFiles(files, hits, score, low.pathOrder);
}

}  // namespace

std::vector<QueryFileHit> queryFileMatches(const RecordList& files, std::string_view query) {
  // The base name is cut from the path as it is and only that part is
  // lower-cased (the whole path only for a term with a "/").
  return matchFiles(
      files, query,
      [&](size_t i, std::string& buf) { return toLowerInto(baseOf(files[i]->Path), buf); },
      [&](size_t i, std::string& buf) { return toLowerInto(files[i]->Path, buf); });
}

std::vector<QueryFileHit> queryFileMatches(const RecordListPtr& files, std::string_view query) {
  if (!files) return {};
  const std::vector<std::string> terms = queryTerms(query);
  if (terms.empty()) return {};
  LowBasesPtr low = lowBasesOf(files);
  const bool plain = std::none_of(terms.begin(), terms.end(), [](const std::string& t) {
    return t.find('\0') != std::string::npos;
  });
  if (plain) return matchLowFiles(*files, *low, terms);
  return matchFiles(
      *files, query, [&](size_t i, std::string&) { return low->base(i); },
      [&](size_t i, std::string&) { return low->path(i); });
}

void prepareQueryFileMatches(const RecordListPtr& files) {
  if (files) (void)lowBasesOf(files);
}

std::string renderQueryFiles(const std::vector<QueryFileHit>& hits) {
  if (hits.empty()) return {};
  std::string out = "files named like the query:\n";
  for (const auto& h : hits)
    out += "  " + h.Path + " (" + std::to_string(h.Symbols) + " symbols)\n";
  out += "\n";
  return out;
}

}  // namespace zv::index
