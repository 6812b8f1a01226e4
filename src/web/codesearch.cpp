#include "web/codesearch.h"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http_iface.h"
#include "base/log.h"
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
#include "web/guards.h"
#include "web/projectrouter.h"
#include "web/reads.h"
#include "web/symrows.h"

namespace zv::web {

// ---- Capture ------------------------------------------------------------

void CaptureWriter::setHeader(std::string_view key, std::string_view value) {
  headers_.erase(std::string(key));
  headers_.emplace(std::string(key), std::string(value));
}

void CaptureWriter::addHeader(std::string_view key, std::string_view value) {
  headers_.emplace(std::string(key), std::string(value));
}

void CaptureWriter::delHeader(std::string_view key) {
  headers_.erase(std::string(key));
}

std::string CaptureWriter::header(std::string_view key) const {
  auto it = headers_.find(key);
  return it == headers_.end() ? std::string() : it->second;
}

void CaptureWriter::stream(StreamFn fn) {
  struct Sink : StreamSink {
    std::string* out;
    bool write(std::string_view piece) override {
      out->append(piece);
      return true;
    }
    bool alive() override { return true; }
  } sink;
  sink.out = &body_;
  if (fn) fn(sink);
}

// ---- Code maps ----------------------------------------------------------

namespace {

std::mutex gCmMu;
CodeMapServices gCm;

CodeMapServices codeMapServices() {
  std::lock_guard lk(gCmMu);
  return gCm;
}

std::optional<std::vector<CodeMapEntry>> cmapList(const std::string& project) {
  CodeMapServices s = codeMapServices();
  if (!s.list) return std::nullopt;
  return s.list(project);
}

ExpandResult expandPaths(index::Store* store, const std::string& root, const std::string& text,
                         const std::vector<CodeMapEntry>& maps) {
  CodeMapServices s = codeMapServices();
  if (!s.expandPaths) return {text, {}};
  return s.expandPaths(store, root, text, maps);
}

std::vector<CodeMapEntry> matchCodeMaps(const std::vector<CodeMapEntry>& maps,
                                        const std::string& query, const std::string& root) {
  CodeMapServices s = codeMapServices();
  if (!s.matchCodeMaps) return {};
  return s.matchCodeMaps(maps, query, root);
}

}  // namespace

void setCodeMapServices(CodeMapServices s) {
  std::lock_guard lk(gCmMu);
  gCm = std::move(s);
}

Json codeMapExpansionToJson(const CodeMapExpansion& e) {
  Json j = Json::object();
  j["ref"] = e.Ref;
  j["label"] = e.Label;
  j["files"] = e.Files;
  j["symbols"] = e.Symbols;
  if (!e.Where.empty()) j["where"] = rawJSON(e.Where);
  if (!e.Context.empty()) {
    Json ctx = Json::array();
    for (const auto& f : e.Context) {
      Json fj = Json::object();
      fj["file"] = f.File;
      Json syms = Json::array();
      for (const auto& h : f.Symbols) {
        Json hj = Json::object();
        hj["name"] = h.Name;
        hj["line"] = h.Line;
        hj["kind"] = h.Kind;
        if (!h.Intent.empty()) hj["intent"] = h.Intent;
        syms.push_back(std::move(hj));
      }
      fj["symbols"] = std::move(syms);
      ctx.push_back(std::move(fj));
    }
    j["context"] = std::move(ctx);
  }
  return j;
}

std::string injectCodeMapField(std::string_view body, const std::vector<CodeMapExpansion>& exps) {
  if (exps.empty()) return std::string(body);
  Result<Json> j = parseJSON(body);
  if (!j || !j.value().is_object()) return std::string(body);
  Json obj = std::move(j.value());
  Json list = Json::array();
  for (const auto& e : exps)
    list.push_back(codeMapExpansionToJson(e));
  obj["codemap"] = std::move(list);
  return encodeJSON(obj) + "\n";
}

// ---- Dispatcher ---------------------------------------------------------

namespace {

// Go's query escaping: unreserved bytes kept, blank as "+", others %XX.
std::string queryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The query pairs encoded again, keys in ascending order, the values of one
// key in their order.
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& params) {
  std::string out;
  for (const auto& [k, vs] : params) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += queryEscape(k);
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

std::string projectPath(const std::string& project) {
  for (const AppProject& p : projectsSnapshot())
    if (p.ID == project) return p.Path;
  return {};
}

std::string helpPointer() {
  return " — For help, visit http://localhost:" + dashboardPort() + "/help";
}

// Code-map references in a search value.
const RE2& refPattern() {
  static const RE2 re(R"(\$[a-zA-Z][a-zA-Z0-9]*(\.[a-zA-Z][a-zA-Z0-9]*)*)");
  return re;
}

std::string joinFields(std::string_view s) {
  std::string out;
  for (std::string_view f : index::splitFields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

std::vector<CodeMapExpansion> expandSearchValue(Request& r, const std::string& project,
                                                const std::string& key, const std::string& value) {
  std::optional<std::vector<CodeMapEntry>> maps = cmapList(project);
  if (!maps) return {};
  Result<projects::StorePtr> store = projectHandles().store(project);
  index::Store* sp = store ? store.value().get() : nullptr;
  std::string root = projectPath(project);
  ExpandResult er = expandPaths(sp, root, value, *maps);
  if (er.expansions.empty()) return {};
  std::string cleaned = value;
  RE2::GlobalReplace(&cleaned, refPattern(), "");
  cleaned = joinFields(cleaned);
  std::map<std::string, std::vector<std::string>> params;
  for (const QueryPair& p : r.query().pairs)
    params[p.key].push_back(p.value);
  params[key] = {cleaned};
  r.setRawQuery(encodeQuery(params));
  if (sp != nullptr) {
    for (CodeMapExpansion& e : er.expansions) {
      if (e.Files.empty()) continue;
      std::vector<zv::Symbol> found = index::searchSymbolsInFiles(*sp, cleaned, e.Files);
      std::vector<CodeMapFileResult> ctx;
      for (const std::string& f : e.Files)
        ctx.push_back({f, {}});
      for (const zv::Symbol& s : found) {
        for (CodeMapFileResult& fr : ctx) {
          if (fr.File == s.File) {
            fr.Symbols.push_back({s.Symbol, s.Line, s.Kind, s.Intent});
            break;
          }
        }
      }
      e.Context = std::move(ctx);
    }
  }
  return std::move(er.expansions);
}

void runRoute(CaptureWriter& cw, Request& r, const std::string& project, const std::string& word) {
  if (word == "query") {
    apiQuery(cw, r, project);
  } else if (word == "symbol") {
    apiSymbol(cw, r, project);
  } else if (word == "context") {
    apiContext(cw, r, project);
  } else {
    static const std::map<std::string, std::string, std::less<>> kSlots = {
        {"grep", "apiGrep"},
        {"outline", "apiOutline"},
        {"domain", "apiDomain"},
        {"flow", "apiFlow"},
        {"tree", "apiTree"}};
    auto it = kSlots.find(word);
    if (it == kSlots.end()) {
      writeErr(cw, 404, "unknown code search route: " + word);
      return;
    }
    callProjectRoute(it->second, cw, r, ProjectRouteArgs{project, word, ""});
  }
}

}  // namespace

std::pair<std::string, std::string> searchValue(const Request& r) {
  for (const char* k : {"q", "name", "pattern", "file", "d"}) {
    std::string v = r.queryValue(k);
    if (!v.empty()) return {k, v};
  }
  return {"q", ""};
}

void serveProjectSearch(Response& w, Request& r, const std::string& project,
                        const std::string& word, const std::string& sender) {
  auto [key, value] = searchValue(r);
  logLine(sender + " | " + project + " | " + word + " | " + value);
  const std::string rawQuery = r.rawQuery;
  std::vector<CodeMapExpansion> exps;
  if (value.find('$') != std::string::npos) exps = expandSearchValue(r, project, key, value);
  std::string refs;
  for (const auto& e : exps) {
    if (!refs.empty()) refs += ' ';
    refs += e.Ref;
  }
  r.setCtx(projects::kCtxRawReq, rawQuery);
  r.setCtx(projects::kCtxCMRef, refs);

  CaptureWriter cw;
  try {
    runRoute(cw, r, project, word);
  } catch (const std::exception& e) {
    cw = CaptureWriter();
    writeErr(cw, 500, std::string(e.what()) + helpPointer());
  }
  if (cw.aborted()) {  // the route gave up on a caller that has gone
    w.abortConnection();
    return;
  }
  for (const auto& [k, v] : cw.headers())
    w.addHeader(k, v);
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  if (cw.status() != 0 && cw.status() != 200) w.setStatus(cw.status());
  std::string body = injectCodeMapField(cw.body(), exps);
  w.write(restAnnotateSize(word, body));
}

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
  for (const zv::Symbol& s : cr.Shown)
    syms.push_back(symbolAnswerRow(s));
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
