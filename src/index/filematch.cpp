#include "index/filematch.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/text.h"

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
  std::string text;              // the paths one after another
  std::vector<uint32_t> at;      // per path and the end: where it starts in text
  std::vector<uint32_t> baseAt;  // per path: where its base name starts in text
  std::vector<uint32_t> baseLen;

  std::string_view path(size_t i) const { return {text.data() + at[i], at[i + 1] - at[i]}; }
  std::string_view base(size_t i) const { return {text.data() + baseAt[i], baseLen[i]}; }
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
  made->baseAt.reserve(files->size());
  made->baseLen.reserve(files->size());
  std::string low;
  for (const CachedRecordPtr& rec : *files) {
    toLowerInto(rec->Path, low);
    const auto start = static_cast<uint32_t>(made->text.size());
    made->at.push_back(start);
    made->text += low;
    const std::string_view base = baseOf(low);
    made->baseAt.push_back(start + static_cast<uint32_t>(base.data() - low.data()));
    made->baseLen.push_back(static_cast<uint32_t>(base.size()));
  }
  made->at.push_back(static_cast<uint32_t>(made->text.size()));
  made->text.shrink_to_fit();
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
  if (queryTerms(query).empty()) return {};
  LowBasesPtr low = lowBasesOf(files);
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
