#include "web/codesearch.h"

#include <dirent.h>
#include <sys/stat.h>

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

// ---- Shared helpers of the routes ---------------------------------------

namespace {

void recordSaving(const std::string& project, const Request& r, std::string_view tool,
                  std::string_view query, int64_t tokens) {
  projects::SessionsDBPtr sdb = projectHandles().sdb(project);
  if (!sdb) return;
  projects::SavedRecord rec = index::makeStat(tool, query, projects::determineSender(r), tokens);
  projects::enrichStatFromCtx(r, rec);
  projects::SavingsStore(sdb).Append(std::move(rec));
}

Json stringsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return Json(v);
}

}  // namespace

// ---- Symbol -------------------------------------------------------------

void apiSymbol(Response& w, Request& r, const std::string& project) {
  std::string name = r.queryValue("name");
  if (name.empty()) {
    writeErr(w, 400, "name is required");
    return;
  }
  Result<projects::StorePtr> sr = projectHandles().store(project);
  if (!sr) {
    writeErr(w, 503, sr.message());
    return;
  }
  index::RecordListPtr files = sr.value()->cachedFiles();
  std::optional<index::FoundSymbol> f =
      files ? index::findSymbolRecord(*files, name) : std::optional<index::FoundSymbol>{};
  if (!f) {
    writeErr(w, 404, "symbol not found: " + name);
    return;
  }
  const zv::Symbol& s = f->sym;
  Json obj = Json::object();
  obj["found"] = true;
  obj["file"] = s.File.empty() ? f->path : s.File;
  obj["line"] = s.Line;
  obj["kind"] = s.Kind;
  obj["name"] = s.Symbol;
  obj["domain"] = s.Domain;
  obj["intent"] = s.Intent;
  obj["params"] = stringsOrNull(s.Params);
  obj["calls"] = stringsOrNull(s.Calls);
  if (s.Methods.empty()) {
    obj["methods"] = nullptr;
  } else {
    Json ms = Json::array();
    for (const zv::Symbol& m : s.Methods)
      ms.push_back(symbolToJson(m));
    obj["methods"] = std::move(ms);
  }
  if (!s.Qualified.empty()) {
    obj["qualified"] = s.Qualified;
    obj["depth"] = s.Depth;
  }
  if (!s.Hash.empty()) obj["bodyHash"] = s.Hash;
  recordSaving(project, r, "code_symbol", name, index::tok(encodeJSON(obj)));
  writeJSON(w, obj);
}

// ---- Context ------------------------------------------------------------

bool contextCandidatesOnly(std::string_view name, std::string_view fileText,
                           const index::Resolved& res) {
  if (!trimSpace(fileText).empty()) return false;
  if (!res.ambiguous || res.candidates.size() < 2) return false;
  std::string low = toLower(name);
  if (index::isCommonMethodName(low) || index::isGenericMethodName(low)) return true;
  if (name.size() <= 2) return true;
  return res.candidates.size() >= 4 && res.candidates[0].Rank == res.candidates[1].Rank;
}

std::string contextCandidatesMessage(std::string_view name, const index::Resolved& res) {
  return "'" + std::string(name) + "' is a common name defined in " +
         std::to_string(res.candidates.size()) +
         " places: no source is returned without file=. Pass file=<path> (or "
         "file=<path>:<line>): " +
         index::candidatesLine(res.candidates);
}

std::string symbolSource(std::string_view content, int64_t line, int64_t endLine) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t lf = content.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, lf - start));
    start = lf + 1;
  }
  const int64_t total = static_cast<int64_t>(lines.size());
  int64_t first = line < 1 ? 1 : line;
  // The file shrank after it was indexed: nothing can be cut.
  if (first > total) return {};
  int64_t end;
  if (endLine > line) {
    end = endLine;
  } else {
    int indent = parsers::lineIndent(lines[static_cast<size_t>(first - 1)]);
    end = static_cast<int64_t>(parsers::findBlockEnd(lines, static_cast<size_t>(first), indent));
    if (end < first) end = first;
  }
  if (end > total) end = total;
  std::string out;
  for (int64_t i = first; i <= end; ++i) {
    if (i > first) out += '\n';
    out += lines[static_cast<size_t>(i - 1)];
  }
  return out;
}

namespace {

// ---- Agent worktrees (".claude/worktrees/<name>") -----------------------

struct WorktreeRef {
  std::string Name;
  std::string Dir;   // absolute
  std::string Repo;  // project-relative folder of the repository ("" = the root)

  // The worktree's copy of a project-relative path.
  std::optional<std::string> abs(std::string_view rel) const {
    std::string r(rel);
    if (!Repo.empty()) {
      if (!hasPrefix(r, Repo + "/")) return std::nullopt;
      r = r.substr(Repo.size() + 1);
    }
    return containedPath(Dir, r);
  }
};

bool validWorktreeName(std::string_view n) {
  if (n.empty() || n == "." || n == "..") return false;
  for (unsigned char c : n)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

std::vector<std::string> subDirs(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (dirExists(dir + "/" + n)) out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

Result<WorktreeRef> resolveWorktree(const std::string& root, const std::string& name) {
  if (!validWorktreeName(name))
    return errorStatus(
        "worktree must be the NAME of a worktree folder (one segment: letters, digits, . _ -), "
        "got '" +
        name + "'");
  std::vector<std::string> repos = {""};
  for (const std::string& d : subDirs(root))
    repos.push_back(d);
  std::set<std::string> existing;
  for (const std::string& repo : repos) {
    std::string base = root + (repo.empty() ? "" : "/" + repo) + "/.claude/worktrees";
    if (!dirExists(base)) continue;
    if (dirExists(base + "/" + name)) return WorktreeRef{name, base + "/" + name, repo};
    for (const std::string& n : subDirs(base))
      existing.insert(n);
  }
  std::string msg = "worktree '" + name +
                    "' not found under .claude/worktrees/ of the project (or of a direct "
                    "sub-folder)";
  if (!existing.empty()) {
    msg += " — existing: ";
    bool first = true;
    for (const auto& n : existing) {
      if (!first) msg += ", ";
      msg += n;
      first = false;
    }
  }
  return errorStatus(msg);
}

std::optional<WorktreeRef> worktreeForAgent(const std::string& root, const std::string& agent) {
  if (!validWorktreeName(agent)) return std::nullopt;
  Result<WorktreeRef> w = resolveWorktree(root, agent);
  if (!w) return std::nullopt;
  return w.value();
}

bool worktreeDiffers(const std::string& root, const WorktreeRef& wt, const std::string& rel) {
  std::optional<std::string> mainPath = readablePath(root, rel);
  std::optional<std::string> wtPath = wt.abs(rel);
  Result<std::string> a = mainPath && fileExists(*mainPath) ? readFile(*mainPath)
                                                            : Result<std::string>(errorStatus(""));
  Result<std::string> b =
      wtPath && fileExists(*wtPath) ? readFile(*wtPath) : Result<std::string>(errorStatus(""));
  if (a.isOk() != b.isOk()) return true;
  if (!a.isOk()) return false;
  return a.value() != b.value();
}

const zv::Symbol* findInManifest(const std::vector<zv::Symbol>& syms, const zv::Symbol& want) {
  for (const zv::Symbol& s : syms) {
    bool same = !want.Qualified.empty() ? s.Qualified == want.Qualified : s.Symbol == want.Symbol;
    if (same && s.Symbol == want.Symbol) return &s;
    if (const zv::Symbol* m = findInManifest(s.Methods, want)) return m;
  }
  return nullptr;
}

struct WorktreeSource {
  std::string source;
  int64_t line = 0;
  bool found = false;
};
WorktreeSource worktreeSymbol(const WorktreeRef& wt, const std::string& file,
                              const zv::Symbol& sym) {
  std::optional<std::string> abs = wt.abs(file);
  if (!abs || !fileExists(*abs)) return {};
  Result<std::string> content = readFile(*abs);
  if (!content) return {};
  FileManifest m = parsers::parseFile(*abs);
  const zv::Symbol* s = findInManifest(m.Symbols, sym);
  if (s == nullptr) return {};
  return {symbolSource(content.value(), s->Line, s->EndLine), s->Line, true};
}

}  // namespace

void apiContext(Response& w, Request& r, const std::string& project) {
  const std::string name = r.queryValue("name");
  if (name.empty()) {
    writeErr(w, 400, "name is required");
    return;
  }
  Result<projects::StorePtr> sr = projectHandles().store(project);
  if (!sr) {
    writeErr(w, 503, sr.message());
    return;
  }
  index::Store& store = *sr.value();
  std::optional<AppProject> proj;
  for (AppProject& p : projectsSnapshot()) {
    if (p.ID == project) {
      proj = std::move(p);
      break;
    }
  }
  if (!proj) {
    writeErr(w, 404, "project not found");
    return;
  }
  const std::string& root = proj->Path;
  const std::string fileSel(trimSpace(r.queryValue("file")));
  const std::string worktree(trimSpace(r.queryValue("worktree")));
  index::RecordListPtr files = store.cachedFiles();
  static const index::RecordList kNone;
  index::Resolved res = index::resolveSymbol(files ? *files : kNone, name, fileSel);

  if (res.sym == nullptr) {
    if (res.missed) {
      Json obj = Json::object();
      obj["error"] = "symbol '" + name + "' is not defined in " + fileSel +
                     " — it is defined in: " + index::candidatesLine(res.candidates);
      obj["candidates"] = index::candidateRows(res.candidates, 12);
      writeJSON5(w, 404, obj);
      return;
    }
    writeErr(w, 404, "symbol not found: " + name);
    return;
  }
  if (contextCandidatesOnly(name, fileSel, res)) {
    Json obj = Json::object();
    obj["name"] = name;
    obj["ambiguous"] = true;
    obj["picked"] = false;
    obj["candidates"] = index::candidateRows(res.candidates, 12);
    obj["candidates_total"] = res.candidates.size();
    obj["hint"] = contextCandidatesMessage(name, res);
    obj["source"] = "";
    obj["calls"] = Json::array();
    writeJSON(w, obj);
    return;
  }

  const zv::Symbol sym = res.sym->toSymbol();
  std::optional<WorktreeRef> wt;
  if (!worktree.empty()) {
    Result<WorktreeRef> wr = resolveWorktree(root, worktree);
    if (!wr) {
      writeErr(w, 404, wr.message());
      return;
    }
    wt = wr.value();
  }
  std::string source;
  int64_t line = sym.Line;
  std::string worktreeNote;
  bool fromWorktree = false;
  if (wt) {
    WorktreeSource ws = worktreeSymbol(*wt, res.file, sym);
    if (ws.found) {
      source = std::move(ws.source);
      line = ws.line;
      fromWorktree = true;
    } else {
      worktreeNote = "the worktree '" + wt->Name +
                     "' has no copy of this symbol (file outside its repository, or symbol not in "
                     "its version): source from the main tree";
    }
  }
  if (!fromWorktree) {
    std::optional<std::string> abs = readablePath(root, res.file);
    if (abs && fileExists(*abs)) {
      if (Result<std::string> c = readFile(*abs))
        source = symbolSource(c.value(), sym.Line, sym.EndLine);
    }
  }
  index::CallDeps deps = index::resolveCallDeps(store, sym, res.file, source);

  Json obj = Json::object();
  obj["name"] = sym.Symbol;
  obj["file"] = res.file;
  obj["line"] = line;
  obj["kind"] = sym.Kind;
  obj["domain"] = sym.Domain;
  obj["intent"] = sym.Intent;
  obj["source"] = source;
  Json calls = Json::array();
  for (const zv::Symbol& d : deps.defs) {
    Json c = Json::object();
    c["name"] = d.Symbol;
    c["file"] = d.File;
    c["line"] = d.Line;
    c["domain"] = d.Domain;
    c["intent"] = d.Intent;
    calls.push_back(std::move(c));
  }
  obj["calls"] = std::move(calls);
  if (!deps.skipped.empty()) obj["calls_filtered"] = deps.skipped;
  if (wt) {
    obj["worktree"] = wt->Name;
    if (!worktreeNote.empty()) obj["worktree_note"] = worktreeNote;
  } else {
    std::string agent = resolveAgentName(r);
    if (std::optional<WorktreeRef> aw =
            agent.empty() ? std::nullopt : worktreeForAgent(root, agent)) {
      if (worktreeDiffers(root, *aw, res.file))
        obj["worktree_warning"] =
            "this answer is the MAIN tree's " + res.file + "; your worktree '" + aw->Name +
            "' has a different copy — pass worktree=" + aw->Name + " to read that one";
    }
  }
  if (res.ambiguous) {
    obj["ambiguous"] = true;
    obj["candidates"] = index::candidateRows(res.candidates, 12);
    obj["candidates_total"] = res.candidates.size();
    obj["hint"] = index::ambiguityMessage(name, *res.sym, res.file, res.candidates);
  }
  if (!sym.Qualified.empty()) {
    obj["qualified"] = sym.Qualified;
    obj["depth"] = sym.Depth;
  }
  if (!sym.Hash.empty()) obj["bodyHash"] = sym.Hash;
  recordSaving(project, r, "code_context", name, index::tok(encodeJSON(obj)));
  writeJSON(w, obj);
}

}  // namespace zv::web
