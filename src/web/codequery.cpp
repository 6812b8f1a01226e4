#include "web/codesearch.h"

#include "index/filematch.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http_iface.h"
#include "base/json.h"
#include "base/paging.h"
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
#include "web/symrows.h"

namespace zv::web {

namespace {
constexpr int64_t kQueryRowsMax = 1000;
}  // namespace

// ---- Query --------------------------------------------------------------

void apiQuery(Response& w, Request& r, const std::string& project) {
  apiQueryInto(w, r, project, nullptr);
}

void apiQueryInto(Response& w, Request& r, const std::string& project,
                  std::vector<BodyMember>* members) {
  if (members) members->clear();
  std::string q = r.queryValue("q");
  if (q.empty()) {
    writeErr(w, 400, "q is required");
    return;
  }
  // The answer is bounded by its token budget; "limit" only caps the rows
  // under "symbols" (0 or absent: every kept symbol).
  Result<int64_t> limit = readCount(
      r.queryValue("limit"), CountRule{.name = "limit", .max = kQueryRowsMax, .refuseHigh = true});
  if (!limit) {
    writeErr(w, 400, limit.message());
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
    // The rows read the shown symbols' entries: no copy of thousands of
    // symbols for a common name at scale.
    cr = index::queryAnswer(store, "code_query", q, projects::determineSender(r), 0,
                            index::ShownForm::Entries);
  } catch (const std::exception& e) {
    writeErr(w, 500, std::string(e.what()) + helpPointer());
    return;
  }
  projects::SessionsDBPtr sdb = projectHandles().sdb(project);
  if (sdb) {
    projects::enrichStatFromCtx(r, cr.Stat);
    projects::SavingsStore(sdb).Append(cr.Stat);
  }
  std::string root = projectPath(project);
  index::PathOutlines po = index::queryPathOutlines(&store, root, q);
  // The object's keys in their order: symbols, count, text, then outline,
  // files and codemap_hits when there are any. The rows (thousands for a
  // common name at scale) and the text are written as text straight into
  // the body, the rest is encoded after them.
  const std::string& text = po.text.empty() ? cr.Text : po.text;
  // The places of the members' values, for the caller that asked for them.
  std::vector<BodyMember> placed;
  std::string body = "{\"symbols\":";
  // Room for the rows, the text (escaped) and the rest at once: a large
  // answer's body is not moved again as it grows.
  body.reserve(cr.ShownEntries.size() * 256 + text.size() * 5 / 4 + 4096);
  size_t from = body.size();
  const size_t shown = appendSymbolAnswerRows(
      body, cr.ShownEntries, static_cast<size_t>(std::max<int64_t>(limit.value(), 0)));
  placed.push_back({"symbols", from, body.size()});
  body.append(",\"count\":");
  from = body.size();
  body.append(std::to_string(shown));
  placed.push_back({"count", from, body.size()});
  body.append(",\"text\":");
  from = body.size();
  appendAnswerText(body, text);
  placed.push_back({"text", from, body.size()});
  // The members that follow, each encoded on its own after its key: the
  // text encodeJSON writes for the object of them all.
  auto member = [&](std::string_view key, const Json& value) {
    body.append(",\"").append(key).append("\":");
    from = body.size();
    body.append(encodeJSON(value));
    placed.push_back({key, from, body.size()});
  };
  if (!po.text.empty()) {
    Json outline = Json::object();
    for (const auto& [path, rowsOf] : po.rows) {
      Json list = Json::array();
      for (const auto& row : rowsOf)
        list.push_back(row);
      outline[path] = std::move(list);
    }
    member("outline", outline);
  }
  index::RecordListPtr files = store.cachedFiles();
  std::vector<QueryFileHit> fh = files ? queryFileMatches(files, q) : std::vector<QueryFileHit>{};
  if (!fh.empty()) {
    Json list = Json::array();
    for (const auto& h : fh) {
      Json row = Json::object();
      row["path"] = h.Path;
      row["symbols"] = h.Symbols;
      list.push_back(std::move(row));
    }
    member("files", list);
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
      member("codemap_hits", list);
    }
  }
  body.push_back('}');
  if (members) *members = std::move(placed);
  writeJSONText(w, std::move(body));
}

}  // namespace zv::web
