#include "web/greproute.h"
#include "web/codeviews.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/http_iface.h"
#include "base/json.h"
#include "base/paging.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/answer.h"
#include "index/grep.h"
#include "index/grepquery.h"
#include "index/makestat.h"
#include "index/worktree.h"
#include "projects/registry.h"
#include "web/agentident.h"
#include "web/grepdiag.h"
#include "web/grepenclosing.h"
#include "web/guards.h"
#include "web/projectrouter.h"

namespace zv::web {
namespace {

std::mutex gGrepCodeMapMu;
GrepCodeMapHitsFn gGrepCodeMapHits;
std::atomic<int64_t> gBudgetNs{std::chrono::nanoseconds(index::kGrepBudget).count()};

std::optional<std::vector<GrepCodeMapHit>> codeMapHits(const std::string& project,
                                                       const std::string& root,
                                                       const std::string& pattern) {
  GrepCodeMapHitsFn fn;
  {
    std::lock_guard lk(gGrepCodeMapMu);
    fn = gGrepCodeMapHits;
  }
  if (!fn) return std::nullopt;
  return fn(project, root, pattern);
}

// The pairs of the query string that decode, in order.
const std::vector<QueryPair>& pairsOf(const Request& r) {
  return r.query().pairs;
}

std::string firstValue(const Request& r, std::string_view key) {
  for (const auto& p : pairsOf(r))
    if (p.key == key) return p.value;
  return {};
}

std::vector<std::string> allValues(const Request& r, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& p : pairsOf(r))
    if (p.key == key) out.push_back(p.value);
  return out;
}

std::string projectRoot(const std::string& project, bool* found) {
  std::optional<std::string> listed = listedProjectFolder(project);
  *found = listed.has_value();
  return listed.value_or(std::string());
}

Json specsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return Json(v);
}

}  // namespace

void setGrepCodeMapHits(GrepCodeMapHitsFn fn) {
  std::lock_guard lk(gGrepCodeMapMu);
  gGrepCodeMapHits = std::move(fn);
}

void setGrepTimeBudget(std::chrono::nanoseconds budget) {
  gBudgetNs.store(budget.count());
}

std::shared_ptr<index::GrepControl> grepControlFor(Request& r) {
  std::function<bool()> gone;
  if (Connection* c = r.conn) gone = [c] { return c->closed(); };
  return std::make_shared<index::GrepControl>(std::chrono::nanoseconds(gBudgetNs.load()),
                                              std::move(gone));
}

Status installGrepRoute() {
  return setProjectHandler("apiGrep", [](Response& w, Request& r, const ProjectRouteArgs& a) {
    apiGrep(w, r, a.project);
  });
}

void apiGrep(Response& w, Request& r, const std::string& project) {
  // 1. The query string must decode.
  if (std::string problem = index::grepQueryProblem(r.rawQuery); !problem.empty()) {
    writeErr(w, 400, problem);
    return;
  }
  // 2. Unknown names without a value: the pattern was most likely cut.
  GrepStrays strays = grepStrayParams(pairsOf(r));
  if (!strays.flags.empty()) {
    std::string names;
    for (size_t i = 0; i < strays.flags.size(); ++i) {
      if (i) names += "', '";
      names += strays.flags[i];
    }
    writeErr(w, 400,
             "the query string holds '" + names +
                 "' with no value: grep does not know it, so q was most likely cut by an "
                 "unencoded '&' (or ';', '#'). URL-encode q: & → %26, | → %7C, space → %20, # → "
                 "%23, + → %2B — e.g. curl -sS -G \"$B/grep\" --data-urlencode 'q=foo bar|baz' "
                 "--data-urlencode 'agent=me' (note: curl -s hides curl's OWN error for a URL "
                 "with a raw space — exit code 3, empty output — use -sS to see it)");
    return;
  }
  // 3. The pattern, untrimmed.
  const std::string q = firstValue(r, "q");
  if (trimSpace(q).empty()) {
    writeErr(w, 400,
             "q is required and must not be empty (URL-encode it: curl -G --data-urlencode "
             "'q=a|b' …). '|' inside q is a regex alternation; a space is part of the literal "
             "text.");
    return;
  }
  // 4. Counts.
  int64_t counts[3] = {0, 0, 0};
  const CountRule countRules[3] = {CountRule{"offset"}, CountRule{"limit"},
                                   CountRule{.name = "context", .max = index::kGrepMaxContext}};
  for (int i = 0; i < 3; ++i) {
    Result<int64_t> n = readCount(firstValue(r, countRules[i].name), countRules[i]);
    if (!n) {
      writeErr(w, 400, n.message());
      return;
    }
    counts[i] = n.value();
  }
  const int64_t offset = counts[0], limit = counts[1];
  const int context = static_cast<int>(counts[2]);
  // 5. Kind.
  const std::string kind = toLower(trimSpace(firstValue(r, "kind")));
  if (!kind.empty() && kind != "code" && kind != "docs" && kind != "all") {
    writeErr(w, 400, "kind must be code, docs or all, got '" + kind + "'");
    return;
  }
  // 6. The mode word.
  const std::string reRaw = firstValue(r, "re");
  const std::string re = toLower(trimSpace(reRaw));
  std::string mode;
  if (re == "1" || re == "true" || re == "yes" || re == "regex") {
    mode = "regex";
  } else if (re == "0" || re == "false" || re == "no" || re == "literal") {
    mode = "literal";
  } else if (!re.empty()) {
    writeErr(w, 400, "re must be 1 (regex) or 0 (literal text), got '" + reRaw + "'");
    return;
  }
  // 7. Grep-style alternation.
  index::GrepNormalized norm = index::grepNormalizeAlternation(q, mode);
  const std::string& pattern = norm.pattern;
  // 8. The project.
  bool known = false;
  const std::string root = projectRoot(project, &known);
  if (!known) {
    writeErr(w, 404, "project not found");
    return;
  }
  // 9. Specs and options.
  index::GrepOptions o;
  o.glob = firstValue(r, "glob");
  o.paths = index::grepSpecList(allValues(r, "path"));
  o.excludes = index::grepSpecList(allValues(r, "exclude"));
  o.kind = kind;
  o.limit = kGrepRouteCap;
  o.context = context;
  o.mode = mode;
  o.control = grepControlFor(r);
  // 10. A worktree asked for.
  std::optional<index::WorktreeRef> wt;
  if (std::string name(trimSpace(firstValue(r, "worktree"))); !name.empty()) {
    auto ref = index::resolveWorktree(root, name);
    if (!ref) {
      writeErr(w, 404, ref.message());
      return;
    }
    wt = *ref;
  }
  // 11. Path specs that name nothing of the index.
  index::StorePtr store;
  if (auto sr = projectHandles().store(project); sr) store = *sr;
  std::string warning;
  index::RecordListPtr files = store ? store->cachedFiles() : nullptr;
  if (!wt && !o.paths.empty() && files && !files->empty()) {
    GrepPathCheck check = grepPathMissing(*files, o.paths);
    if (!check.missing.empty()) {
      bool allPlain = true;
      for (const auto& s : o.paths)
        if (s.find_first_of("*?[") != std::string::npos) allPlain = false;
      const std::string msg = grepPathMissingMessage(check);
      if (allPlain && check.missing.size() == o.paths.size()) {
        Json dym = Json::object();
        for (const auto& [spec, sugg] : check.suggestions)
          dym[spec] = specsOrNull(sugg);
        Json err = Json::object();
        err["error"] = msg;
        err["code"] = "path_not_found";
        err["path"] = check.missing;
        err["did_you_mean"] = std::move(dym);
        writeJSON5(w, 404, err);
        return;
      }
      warning = msg;
    }
  }
  // 12. The search.
  Result<std::vector<index::GrepResult>> found =
      wt ? index::worktreeGrep(root, *wt, pattern, o) : index::grepFilesOpts(root, pattern, o);
  if (!found) {
    if (index::isGrepInvalidPattern(found.status())) {
      writeErr(w, 400,
               found.message() +
                   " (the pattern is read as a regex because it holds metacharacters — re=0 "
                   "searches it as literal text)");
    } else {
      writeErr(
          w, 500,
          found.message() + " — For help, visit http://localhost:" + dashboardPort() + "/help");
    }
    return;
  }
  // The caller closed the connection: nobody reads an answer.
  if (o.control->cancelled()) {
    w.abortConnection();
    return;
  }
  // 13. The page.
  index::GrepPage page = index::pageGrep(*found, offset, limit, kGrepRouteCap);
  if (store && !wt) enrichGrepWithSymbols(*store, page.page);
  // 14. The answer.
  const bool regex = index::grepReadsAsRegex(pattern, mode);
  if (wt) index::grepWorktreePaths(&*wt, page.page);
  Json obj = Json::object();
  obj["pattern"] = pattern;
  obj["mode"] = regex ? "regex" : "literal";
  obj["count"] = page.page.size();
  obj["total"] = page.total;
  obj["offset"] = page.offset;
  obj["limit"] = page.limit;
  obj["results"] = index::grepResultsToJson(page.page);
  obj["truncated"] = page.more;
  if (page.more) obj["next_offset"] = page.nextOffset;
  if (wt) {
    obj["worktree"] = wt->Name;
    obj["worktree_dir"] = wt->Dir;
    obj["paths"] =
        "file is relative to worktree_dir; project_file is the project-relative path (both work "
        "in outline/context with worktree=)";
  } else {
    const std::string agent = resolveAgent(r).Name;
    if (auto mine = index::worktreeForAgent(root, agent)) {
      obj["worktree_hint"] = "results are the MAIN tree's; a worktree named '" + mine->Name +
                             "' exists — pass worktree=" + mine->Name + " to grep its files";
    }
  }
  // 15. Conditional members.
  if (pattern != q) obj["asked"] = q;
  if (!warning.empty()) obj["warning"] = warning;
  if (!strays.strays.empty()) obj["ignored_params"] = strays.strays;
  if (page.capped) obj["total_capped"] = true;
  if (o.control->timedOut()) obj["stopped"] = index::grepStoppedNote(*o.control);
  const bool kindFilter = kind == "code" || kind == "docs";
  if (!o.paths.empty() || !o.excludes.empty() || kindFilter) {
    Json f = Json::object();
    f["path"] = specsOrNull(o.paths);
    f["exclude"] = specsOrNull(o.excludes);
    f["kind"] = kind;
    obj["filters"] = std::move(f);
  }
  // 16. How the pattern was read.
  std::string note = index::grepPatternNote(pattern, regex, mode);
  if (!norm.notes.empty()) {
    note += "; " + norm.notes;
    if (hasPrefix(note, "; ")) note = note.substr(2);
  }
  if (page.total == 0) {
    std::string hint = "no match for '" + pattern + "'";
    if (!o.paths.empty() || !o.excludes.empty() || kindFilter || !o.glob.empty())
      hint += " under the given path/exclude/kind/glob filters";
    if (!note.empty()) hint += " — " + note;
    obj["hint"] = hint;
  } else {
    if (!note.empty()) obj["note"] = note;
    // 17. An offset past the hits.
    if (offset >= page.total) {
      obj["hint"] = "offset " + std::to_string(offset) + " is past the last of " +
                    std::to_string(page.total) + " hits";
    }
  }
  // 18. The savings record.
  if (projects::SessionsDBPtr sdb = projectHandles().sdb(project)) {
    projects::SavedRecord rec = index::makeStat("code_grep", pattern, projects::determineSender(r),
                                                index::tok(encodeJSON(obj)));
    projects::enrichStatFromCtx(r, rec);
    projects::SavingsStore(sdb).Append(std::move(rec));
  }
  // 19. Matching code maps.
  if (auto hits = codeMapHits(project, root, pattern)) {
    if (!hits->empty()) {
      Json list = Json::array();
      for (const auto& m : *hits) {
        Json row = Json::object();
        row["key"] = m.key;
        row["label"] = m.label;
        row["files"] = m.files;
        row["symbols"] = m.symbols;
        list.push_back(std::move(row));
      }
      obj["codemap_hits"] = std::move(list);
    }
  }
  writeJSON(w, obj);
}

}  // namespace zv::web
