#include "web/codesearch.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http_iface.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/answer.h"
#include "index/makestat.h"
#include "index/outline.h"
#include "index/query.h"
#include "parsers/comments.h"
#include "parsers/parse.h"
#include "projects/registry.h"
#include "web/agentident.h"
#include "web/codesearch_parts.h"
#include "web/projectrouter.h"

namespace zv::web {

// ---- Query --------------------------------------------------------------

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

std::vector<QueryFileHit> queryFileMatches(const index::RecordList& files, std::string_view query) {
  std::vector<std::string> terms = queryTerms(query);
  if (terms.empty()) return {};
  struct Scored {
    QueryFileHit hit;
    int score;
  };
  std::vector<Scored> kept;
  for (const index::CachedRecordPtr& rec : files) {
    std::string low = toLower(rec->Path);
    std::string_view trimmed = low;
    while (!trimmed.empty() && trimmed.back() == '/')
      trimmed.remove_suffix(1);
    size_t slash = trimmed.rfind('/');
    std::string_view base = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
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

void apiQuery(Response& w, Request& r, const std::string& project) {
  std::string q = r.queryValue("q");
  if (q.empty()) {
    writeErr(w, 400, "q is required");
    return;
  }
  Result<projects::StorePtr> sr = projectHandles().store(project);
  if (!sr) {
    writeErr(w, 503, sr.message());
    return;
  }
  index::Store& store = *sr.value();
  index::CompressResult cr;
  try {
    index::SymbolHits hits = index::searchSymbolHits(store, q, false);
    cr = index::compressHits("code_query", q, projects::determineSender(r), hits, 0);
  } catch (const std::exception& e) {
    writeErr(w, 500, std::string(e.what()) + helpPointer());
    return;
  }
  projects::SessionsDBPtr sdb = projectHandles().sdb(project);
  if (sdb) {
    projects::enrichStatFromCtx(r, cr.Stat);
    projects::SavingsStore(sdb).Append(cr.Stat);
  }
  Json obj = Json::object();
  Json syms = Json::array();
  for (const zv::Symbol& s : cr.Shown) {
    Json row = Json::object();
    row["file"] = s.File;
    row["name"] = s.Symbol;
    row["kind"] = s.Kind;
    row["domain"] = s.Domain;
    row["line"] = s.Line;
    row["intent"] = s.Intent;
    syms.push_back(std::move(row));
  }
  obj["symbols"] = std::move(syms);
  obj["count"] = cr.Shown.size();
  obj["text"] = cr.Text;
  std::string root = projectPath(project);
  index::PathOutlines po = index::queryPathOutlines(&store, root, q);
  if (!po.text.empty()) {
    Json outline = Json::object();
    for (const auto& [path, rowsOf] : po.rows) {
      Json list = Json::array();
      for (const auto& row : rowsOf)
        list.push_back(row);
      outline[path] = std::move(list);
    }
    obj["outline"] = std::move(outline);
    obj["text"] = po.text;
  }
  index::RecordListPtr files = store.cachedFiles();
  std::vector<QueryFileHit> fh = files ? queryFileMatches(*files, q) : std::vector<QueryFileHit>{};
  if (!fh.empty()) {
    Json list = Json::array();
    for (const auto& h : fh) {
      Json row = Json::object();
      row["path"] = h.Path;
      row["symbols"] = h.Symbols;
      list.push_back(std::move(row));
    }
    obj["files"] = std::move(list);
  }
  if (std::optional<std::vector<CodeMapEntry>> maps = cmapList(project)) {
    std::vector<CodeMapEntry> hits = matchCodeMaps(*maps, q, root);
    if (!hits.empty()) {
      Json list = Json::array();
      for (const auto& m : hits) {
        Json row = Json::object();
        row["key"] = m.Key;
        row["label"] = m.Label;
        row["files"] = m.Files;
        row["symbols"] = m.Symbols;
        list.push_back(std::move(row));
      }
      obj["codemap_hits"] = std::move(list);
    }
  }
  writeJSON(w, obj);
}

}  // namespace zv::web
