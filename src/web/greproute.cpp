#include "web/greproute.h"
#include "projects/services.h"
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
#include "web/codesearch_parts.h"
#include "web/grepdiag.h"
#include "web/grepenclosing.h"
#include "web/guards.h"
#include "web/projectrouter.h"
#include "web/testing/grepbudget.h"

namespace zv::web {
namespace {

// The time budget of the run's grep requests, in its services object.
struct GrepBudget {
  std::atomic<int64_t> ns{std::chrono::nanoseconds(index::kGrepBudget).count()};
};

std::atomic<int64_t>& grepBudgetNs() {
  return projects::services().state<GrepBudget>().ns;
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

// The answer's members as their encoded texts, in the order they were first
// set (setting a name again replaces its text in place, as in a JSON
// object): the hits are written once, straight into their text.
struct GrepAnswer {
  std::vector<std::pair<std::string, std::string>> members;

  void set(std::string_view key, const Json& v) { setMemberRaw(members, key, encodeJSON(v)); }
  void setText(std::string_view key, std::string text) {
    setMemberRaw(members, key, std::move(text));
  }
  // The text encodeJSON gives for the object of these members.
  std::string text() const { return encodeObjectRaw(members); }
};

}  // namespace

void setGrepTimeBudget(std::chrono::nanoseconds budget) {
  grepBudgetNs().store(budget.count());
}

std::shared_ptr<index::GrepControl> grepControlFor(Request& r) {
  std::function<bool()> gone;
  if (Connection* c = r.conn) gone = [c] { return c->closed(); };
  return std::make_shared<index::GrepControl>(std::chrono::nanoseconds(grepBudgetNs().load()),
                                              std::move(gone));
}

Status installGrepRoute() {
  return setProjectHandler("apiGrep", [](Response& w, Request& r, const ProjectRouteArgs& a) {
    apiGrep(w, r, a.project);
  });
}

namespace {

// What the request asks, read and checked before the project is looked up.
struct GrepAsk {
  std::string q;      // the pattern as given, untrimmed
  GrepStrays strays;  // names grep does not know
  int64_t offset = 0;
  int64_t limit = 0;
  int context = 0;
  std::string kind;            // "", "code", "docs" or "all"
  std::string mode;            // "", "regex" or "literal"
  index::GrepNormalized norm;  // the pattern after grep-style alternation
};

// Reads the query string in its fixed order; the first fault is answered
// with 400 and ends the request (nullopt).
std::optional<GrepAsk> readGrepAsk(Response& w, Request& r) {
  // The query string must decode.
  if (std::string problem = index::grepQueryProblem(r.rawQuery); !problem.empty()) {
    writeErr(w, 400, problem);
    return std::nullopt;
  }
  GrepAsk a;
  // Unknown names without a value: the pattern was most likely cut.
  a.strays = grepStrayParams(pairsOf(r));
  if (!a.strays.flags.empty()) {
    std::string names;
    for (size_t i = 0; i < a.strays.flags.size(); ++i) {
      if (i) names += "', '";
      names += a.strays.flags[i];
    }
    writeErr(w, 400,
             "the query string holds '" + names +
                 "' with no value: grep does not know it, so q was most likely cut by an "
                 "unencoded '&' (or ';', '#'). URL-encode q: & → %26, | → %7C, space → %20, # → "
                 "%23, + → %2B — e.g. curl -sS -G \"$B/grep\" --data-urlencode 'q=foo bar|baz' "
                 "--data-urlencode 'agent=me' (note: curl -s hides curl's OWN error for a URL "
                 "with a raw space — exit code 3, empty output — use -sS to see it)");
    return std::nullopt;
  }
  // The pattern, untrimmed.
  a.q = firstValue(r, "q");
  if (trimSpace(a.q).empty()) {
    writeErr(w, 400,
             "q is required and must not be empty (URL-encode it: curl -G --data-urlencode "
             "'q=a|b' …). '|' inside q is a regex alternation; a space is part of the literal "
             "text.");
    return std::nullopt;
  }
  // Counts.
  int64_t counts[3] = {0, 0, 0};
  const CountRule countRules[3] = {CountRule{"offset"}, CountRule{"limit"},
                                   CountRule{.name = "context", .max = index::kGrepMaxContext}};
  for (int i = 0; i < 3; ++i) {
    Result<int64_t> n = readCount(firstValue(r, countRules[i].name), countRules[i]);
    if (!n) {
      writeErr(w, 400, n.message());
      return std::nullopt;
    }
    counts[i] = n.value();
  }
  a.offset = counts[0];
  a.limit = counts[1];
  a.context = static_cast<int>(counts[2]);
  // Kind.
  a.kind = toLower(trimSpace(firstValue(r, "kind")));
  if (!a.kind.empty() && a.kind != "code" && a.kind != "docs" && a.kind != "all") {
    writeErr(w, 400, "kind must be code, docs or all, got '" + a.kind + "'");
    return std::nullopt;
  }
  // The mode word.
  const std::string reRaw = firstValue(r, "re");
  const std::string re = toLower(trimSpace(reRaw));
  if (re == "1" || re == "true" || re == "yes" || re == "regex") {
    a.mode = "regex";
  } else if (re == "0" || re == "false" || re == "no" || re == "literal") {
    a.mode = "literal";
  } else if (!re.empty()) {
    writeErr(w, 400, "re must be 1 (regex) or 0 (literal text), got '" + reRaw + "'");
    return std::nullopt;
  }
  // Grep-style alternation.
  a.norm = index::grepNormalizeAlternation(a.q, a.mode);
  return a;
}

index::GrepOptions grepOptionsFor(Request& r, const GrepAsk& a) {
  index::GrepOptions o;
  o.glob = firstValue(r, "glob");
  o.paths = index::grepSpecList(allValues(r, "path"));
  o.excludes = index::grepSpecList(allValues(r, "exclude"));
  o.kind = a.kind;
  o.limit = kGrepRouteCap;
  o.context = a.context;
  o.mode = a.mode;
  o.control = grepControlFor(r);
  return o;
}

// The worktree asked for by name, if any. A name that resolves to nothing is
// answered with 404 (false).
bool readGrepWorktree(Response& w, Request& r, const std::string& root,
                      std::optional<index::WorktreeRef>* wt) {
  std::string name(trimSpace(firstValue(r, "worktree")));
  if (name.empty()) return true;
  auto ref = index::resolveWorktree(root, name);
  if (!ref) {
    writeErr(w, 404, ref.message());
    return false;
  }
  *wt = *ref;
  return true;
}

// Path specs that name nothing of the index. When every spec is a plain path
// and none is known the request ends with 404 and suggestions (false);
// otherwise the search goes on with a warning.
bool checkGrepPaths(Response& w, const index::RecordListPtr& files, const index::GrepOptions& o,
                    std::string* warning) {
  if (o.paths.empty() || !files || files->empty()) return true;
  GrepPathCheck check = grepPathMissing(*files, o.paths);
  if (check.missing.empty()) return true;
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
    return false;
  }
  *warning = msg;
  return true;
}

// A search that failed: a pattern that does not compile is the caller's
// fault (400), anything else ours (500).
void writeGrepFailure(Response& w, const Status& st) {
  if (index::isGrepInvalidPattern(st)) {
    writeErr(w, 400,
             st.message() +
                 " (the pattern is read as a regex because it holds metacharacters — re=0 "
                 "searches it as literal text)");
    return;
  }
  writeErr(w, 500,
           st.message() + " — For help, visit http://localhost:" + dashboardPort() + "/help");
}

// The page of hits with where they lie: the worktree's folder, or a hint at
// the caller's own worktree when the main tree was searched.
GrepAnswer grepPageJson(Request& r, const std::string& root, const std::string& pattern, bool regex,
                        const index::GrepPage& page, const std::optional<index::WorktreeRef>& wt) {
  GrepAnswer obj;
  obj.set("pattern", pattern);
  obj.set("mode", regex ? "regex" : "literal");
  obj.set("count", page.page.size());
  obj.set("total", page.total);
  obj.set("offset", page.offset);
  obj.set("limit", page.limit);
  obj.setText("results", index::grepResultsJSON(page.page));
  obj.set("truncated", page.more);
  if (page.more) obj.set("next_offset", page.nextOffset);
  if (wt) {
    obj.set("worktree", wt->Name);
    obj.set("worktree_dir", wt->Dir);
    obj.set(
        "paths",
        "file is relative to worktree_dir; project_file is the project-relative path (both work "
        "in outline/context with worktree=)");
  } else {
    const std::string agent = resolveAgent(r).Name;
    if (auto mine = index::worktreeForAgent(root, agent)) {
      obj.set("worktree_hint", "results are the MAIN tree's; a worktree named '" + mine->Name +
                                   "' exists — pass worktree=" + mine->Name + " to grep its files");
    }
  }
  return obj;
}

// The members present only when they say something: what was asked, what
// was ignored or cut, and the filters.
void addGrepConditionals(GrepAnswer& obj, const GrepAsk& a, const index::GrepOptions& o,
                         const index::GrepPage& page, const std::string& warning) {
  if (a.norm.pattern != a.q) obj.set("asked", a.q);
  if (!warning.empty()) obj.set("warning", warning);
  if (!a.strays.strays.empty()) obj.set("ignored_params", a.strays.strays);
  if (page.capped) obj.set("total_capped", true);
  if (o.control->timedOut()) obj.set("stopped", index::grepStoppedNote(*o.control));
  const bool kindFilter = a.kind == "code" || a.kind == "docs";
  if (!o.paths.empty() || !o.excludes.empty() || kindFilter) {
    Json f = Json::object();
    f["path"] = specsOrNull(o.paths);
    f["exclude"] = specsOrNull(o.excludes);
    f["kind"] = a.kind;
    obj.set("filters", f);
  }
}

// How the pattern was read, as a note beside hits or in the hint of an empty
// answer; an offset past the hits gets a hint of its own.
void addGrepNotes(GrepAnswer& obj, const GrepAsk& a, const index::GrepOptions& o, bool regex,
                  const index::GrepPage& page) {
  const std::string& pattern = a.norm.pattern;
  std::string note = index::grepPatternNote(pattern, regex, a.mode);
  if (!a.norm.notes.empty()) {
    note += "; " + a.norm.notes;
    if (hasPrefix(note, "; ")) note = note.substr(2);
  }
  if (page.total == 0) {
    const bool kindFilter = a.kind == "code" || a.kind == "docs";
    std::string hint = "no match for '" + pattern + "'";
    if (!o.paths.empty() || !o.excludes.empty() || kindFilter || !o.glob.empty())
      hint += " under the given path/exclude/kind/glob filters";
    if (!note.empty()) hint += " — " + note;
    obj.set("hint", hint);
    return;
  }
  if (!note.empty()) obj.set("note", note);
  if (a.offset >= page.total) {
    obj.set("hint", "offset " + std::to_string(a.offset) + " is past the last of " +
                        std::to_string(page.total) + " hits");
  }
}

// The savings record of the answer, in the project's sessions store.
void recordGrepSaving(Request& r, const std::string& project, const std::string& pattern,
                      const GrepAnswer& obj) {
  projects::SessionsDBPtr sdb = projectHandles().sdb(project);
  if (!sdb) return;
  projects::SavedRecord rec =
      index::makeStat("code_grep", pattern, projects::determineSender(r), index::tok(obj.text()));
  projects::enrichStatFromCtx(r, rec);
  projects::SavingsStore(sdb).Append(std::move(rec));
}

// The code maps the pattern matches, from the project's code-map store (the
// same services as the code search's "codemap_hits"); none without a store.
void addCodeMapHits(GrepAnswer& obj, const std::string& project, const std::string& root,
                    const std::string& pattern) {
  std::optional<std::vector<CodeMapEntry>> maps = cmapList(project);
  if (!maps) return;
  std::vector<CodeMapEntry> hits = matchCodeMaps(*maps, pattern, root);
  if (hits.empty()) return;
  Json list = Json::array();
  for (const CodeMapEntry& m : hits) {
    Json row = Json::object();
    row["key"] = m.Key;
    row["label"] = m.Label;
    row["files"] = m.Files;
    row["symbols"] = m.Symbols;
    list.push_back(std::move(row));
  }
  obj.set("codemap_hits", list);
}

}  // namespace

void apiGrep(Response& w, Request& r, const std::string& project) {
  std::optional<GrepAsk> ask = readGrepAsk(w, r);
  if (!ask) return;
  const std::string& pattern = ask->norm.pattern;
  bool known = false;
  const std::string root = projectRoot(project, &known);
  if (!known) {
    writeErr(w, 404, "project not found");
    return;
  }
  index::GrepOptions o = grepOptionsFor(r, *ask);
  std::optional<index::WorktreeRef> wt;
  if (!readGrepWorktree(w, r, root, &wt)) return;
  index::StorePtr store;
  if (auto sr = projectHandles().store(project); sr) store = *sr;
  std::string warning;
  index::RecordListPtr files = store ? store->cachedFiles() : nullptr;
  if (!wt && !checkGrepPaths(w, files, o, &warning)) return;

  Result<std::vector<index::GrepResult>> found =
      wt ? index::worktreeGrep(root, *wt, pattern, o) : index::grepFilesOpts(root, pattern, o);
  if (!found) {
    writeGrepFailure(w, found.status());
    return;
  }
  // The caller closed the connection: nobody reads an answer.
  if (o.control->cancelled()) {
    w.abortConnection();
    return;
  }
  index::GrepPage page = index::pageGrep(*found, ask->offset, ask->limit, kGrepRouteCap);
  if (store && !wt) enrichGrepWithSymbols(*store, page.page);
  const bool regex = index::grepReadsAsRegex(pattern, ask->mode);
  if (wt) index::grepWorktreePaths(&*wt, page.page);

  GrepAnswer obj = grepPageJson(r, root, pattern, regex, page, wt);
  addGrepConditionals(obj, *ask, o, page, warning);
  addGrepNotes(obj, *ask, o, regex, page);
  recordGrepSaving(r, project, pattern, obj);
  addCodeMapHits(obj, project, root, pattern);
  writeJSONText(w, obj.text());
}

}  // namespace zv::web
