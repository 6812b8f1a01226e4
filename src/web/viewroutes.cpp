// GET /api/project/{id}/domain, flow and tree, and the registration of the
// code view routes (see web/codeviews.h).
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/http_iface.h"
#include "base/paging.h"
#include "base/settings.h"
#include "index/answer.h"
#include "index/flow.h"
#include "index/makestat.h"
#include "index/symboltree.h"
#include "projects/registry.h"
#include "web/codeviews.h"
#include "web/projectrouter.h"
#include "web/symrows.h"
#include "web/viewparams.h"

namespace zv::web {

std::optional<std::string> listedProjectFolder(const std::string& project) {
  if (std::optional<AppProject> p = projectByID(project)) return p->Path;
  return std::nullopt;
}

// Bookkeeping beside a view: without a sessions database the saving is dropped and the caller is
// not told. The sender and the context both come from the request, and enriching comes first
// because rec is then moved into the store.
void recordViewSaving(const std::string& project, const Request& r, std::string_view tool,
                      std::string_view query, int64_t tokens) {
  projects::SessionsDBPtr sdb = projectHandles().sdb(project);
  if (!sdb) return;
  projects::SavedRecord rec = index::makeStat(tool, query, projects::determineSender(r), tokens);
  projects::enrichStatFromCtx(r, rec);
  projects::SavingsStore(sdb).Append(std::move(rec));
}

void apiDomain(Response& w, Request& r, const std::string& project) {
  const std::string d = r.queryValue("d");
  if (d.empty()) {
    writeErr(w, 400, "d is required (e.g. ?d=iot)");
    return;
  }
  Result<projects::StorePtr> sr = projectHandles().store(project);
  if (!sr) {
    writeErr(w, 503, sr.message());
    return;
  }
  std::vector<Symbol> tagged;
  // A null list is not an error: tagged stays empty and the answer is built from that.
  if (index::RecordListPtr files = sr.value()->cachedFiles()) {
    // Domains are compared on the cached form and must equal d exactly; toSymbol runs for the
    // matches only.
    for (const index::CachedRecordPtr& rec : *files)
      for (const index::CachedSymbol& s : rec->Symbols)
        if (s.domain() == std::string_view(d)) tagged.push_back(s.toSymbol());
  }
  index::CompressResult cr =
      index::compress("code_domain", d, projects::determineSender(r), tagged, 0);
  if (projects::SessionsDBPtr sdb = projectHandles().sdb(project)) {
    projects::enrichStatFromCtx(r, cr.Stat);
    projects::SavingsStore(sdb).Append(cr.Stat);
  }
  Json obj = Json::object();
  // Counted from Shown, the list the rows are written from, so the count fits the rows whatever
  // compress leaves out of tagged.
  obj["count"] = cr.Shown.size();
  obj["domain"] = d;
  std::string body = encodeJSON(obj);  // {"count":...,"domain":...}
  // The closing brace gives way to a comma so that the rows can be added as text, and the last
  // push_back closes the object again. With two symbols, {"count":2,"domain":"iot"} becomes
  // {"count":2,"domain":"iot","symbols": and the rows. This needs encoded text that ends in the
  // brace itself.
  body.back() = ',';
  body.append("\"symbols\":");
  appendSymbolAnswerRows(body, cr.Shown);
  body.push_back('}');
  writeJSONText(w, std::move(body));
}

void apiFlow(Response& w, Request& r, const std::string& project) {
  const std::string name = r.queryValue("name");
  if (name.empty()) {
    writeErr(w, 400, "name is required");
    return;
  }
  // The integer at the start of "depth"; 5 when absent or unreadable, no
  // upper bound beyond what a flow can hold.
  const CountRule depthRule{.name = "depth",
                            .min = -1,
                            .max = 1 << 20,
                            .absent = index::kFlowDefaultDepth,
                            .unreadable = index::kFlowDefaultDepth,
                            .clampLow = true,
                            .leading = true};
  // The rule's bounds, -1 and 1048576, both fit an int, so the cast loses nothing.
  const int depth = static_cast<int>(readCount(r.queryValue("depth"), depthRule).value());
  Result<projects::StorePtr> sr = projectHandles().store(project);
  if (!sr) {
    writeErr(w, 503, sr.message());
    return;
  }
  Result<index::FlowNode> flow = index::buildFlow(*sr.value(), name, depth);
  if (!flow) {
    writeErr(w, 404, flow.message());
    return;
  }
  Json obj = Json::object();
  obj["root"] = index::flowToJson(flow.value());
  obj["text"] = index::renderFlow(flow.value());
  writeJSON(w, obj);
}

namespace {

// "up" and "down": 1 when absent or empty, else the leading integer (0 when
// unreadable) held to 0..5.
int treeLevels(const Request& r, const char* key) {
  // Examples: "7" gives 5, "-3" gives 0, "2x" gives 2 and "x" gives 0.
  const CountRule rule{.name = key,
                       .min = 0,
                       .max = 5,
                       .absent = 1,
                       .unreadable = 0,
                       .clampLow = true,
                       .leading = true};
  return static_cast<int>(readCount(r.queryValue(key), rule).value());
}

// An empty side is sent as null rather than as an empty array, so a client has to accept both
// forms.
Json sideJson(const std::vector<index::TreeNode>& side) {
  if (side.empty()) return nullptr;
  return Json(side);
}

}  // namespace

void apiTree(Response& w, Request& r, const std::string& project) {
  const std::string name = r.queryValue("name");
  if (name.empty()) {
    writeErr(w, 400, "name is required");
    return;
  }
  // Held to their range before the tree is built; the same two numbers go back as "up" and "down",
  // so the client sees the levels in use, not the ones it asked for.
  const int up = treeLevels(r, "up");
  const int down = treeLevels(r, "down");
  Result<projects::StorePtr> sr = projectHandles().store(project);
  if (!sr) {
    writeErr(w, 503, sr.message());
    return;
  }
  Result<index::TreeView> tv =
      index::buildSymbolTree(*sr.value(), name, up, down, index::kTreeMaxNodes);
  if (!tv) {
    writeErr(w, 404, tv.message());
    return;
  }
  Json obj = Json::object();
  obj["callees"] = sideJson(tv.value().Callees);
  obj["callers"] = sideJson(tv.value().Callers);
  obj["down"] = down;
  obj["symbol"] = tv.value().Symbol;
  // Sent only when the tree was cut; a missing field means that it was not.
  if (tv.value().Truncated) obj["truncated"] = true;
  obj["up"] = up;
  writeJSON(w, obj);
}

Status installCodeViewRoutes() {
  struct Slot {
    const char* name;
    void (*fn)(Response&, Request&, const std::string&);
  };
  static constexpr Slot kSlots[] = {{"apiOutline", apiOutline},
                                    {"apiDomain", apiDomain},
                                    {"apiFlow", apiFlow},
                                    {"apiTree", apiTree},
                                    {"apiReadcomp", apiReadcomp}};
  for (const Slot& s : kSlots) {
    // The pointer is copied into the handler, which outlives this loop and must not refer to s.
    auto fn = s.fn;
    Status st = setProjectHandler(
        s.name, [fn](Response& w, Request& r, const ProjectRouteArgs& a) { fn(w, r, a.project); });
    // The first failure ends the registration; handlers set before it stay set.
    if (!st.isOk()) return st;
  }
  return Status::ok();
}

}  // namespace zv::web
