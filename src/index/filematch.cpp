#include "index/filematch.h"

#include <algorithm>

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

std::vector<QueryFileHit> queryFileMatches(const RecordList& files, std::string_view query) {
  std::vector<std::string> terms = queryTerms(query);
  if (terms.empty()) return {};
  struct Scored {
    QueryFileHit hit;
    int score;
  };
  std::vector<Scored> kept;
  // Lower-casing goes rune by rune and leaves "/" and "." where they are, so
  // the base name is cut from the path as it is and only that part is
  // lower-cased (the whole path only for a term with a "/").
  const bool wantsWhole = std::any_of(terms.begin(), terms.end(), [](const std::string& t) {
    return t.find('/') != std::string::npos;
  });
  std::string baseBuf, low;
  for (const CachedRecordPtr& rec : files) {
    std::string_view trimmed = rec->Path;
    while (!trimmed.empty() && trimmed.back() == '/')
      trimmed.remove_suffix(1);
    size_t slash = trimmed.rfind('/');
    std::string_view base =
        toLowerInto(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1), baseBuf);
    if (wantsWhole) low = toLower(rec->Path);
    size_t dot = base.rfind('.');
    std::string_view stem = dot == std::string_view::npos ? base : base.substr(0, dot);
    int best = 0;
    for (const std::string& t : terms) {
      int s = 0;
      if (base == t || stem == t) {
        s = 3;
      } else if (t.find('/') != std::string::npos && low.find(t) != std::string::npos) {
        s = 2;
      } else if (base.find(t) != std::string_view::npos) {
        s = 1;
      }
      best = std::max(best, s);
    }
    if (best > 0) kept.push_back({{rec->Path, static_cast<int64_t>(rec->Symbols.size())}, best});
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

std::string renderQueryFiles(const std::vector<QueryFileHit>& hits) {
  if (hits.empty()) return {};
  std::string out = "files named like the query:\n";
  for (const auto& h : hits)
    out += "  " + h.Path + " (" + std::to_string(h.Symbols) + " symbols)\n";
  out += "\n";
  return out;
}

}  // namespace zv::index
