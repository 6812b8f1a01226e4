/*
 * Answers two questions about one named symbol: apiSymbol returns what the index recorded about
 * it, apiContext its source together with the definitions it calls. Both refuse an empty name with
 * 400 and a store that cannot be had with 503 before they search. apiContext leaves the search to
 * index::readCode and turns its outcome into one of three answers: the symbol, a list of
 * candidates, or a 404. A found symbol is also recorded as a saving, measured on the encoded
 * answer, just before it is written.
 */
#include "web/codesearch.h"
#include "web/codeviews.h"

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
#include "index/coderead.h"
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

// An empty list becomes null and not [], so clients of the symbol route must accept both forms.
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
  // With no cached file list the search is skipped, and the answer is the same 404 as for an
  // unknown name.
  std::optional<index::FoundSymbol> f =
      files ? index::findSymbolRecord(*files, name) : std::optional<index::FoundSymbol>{};
  if (!f) {
    writeErr(w, 404, "symbol not found: " + name);
    return;
  }
  const Symbol& s = f->sym;
  Json obj = Json::object();
  obj["found"] = true;
  // The symbol's own file may be blank; the path of the record it was found in then stands in.
  obj["file"] = s.file.empty() ? f->path : s.file;
  obj["line"] = s.line;
  obj["kind"] = s.kind;
  obj["name"] = s.name;
  obj["domain"] = s.domain;
  obj["intent"] = s.intent;
  obj["params"] = stringsOrNull(s.params);
  obj["calls"] = stringsOrNull(s.calls);
  if (s.methods.empty()) {
    obj["methods"] = nullptr;
  } else {
    Json ms = Json::array();
    for (const Symbol& m : s.methods)
      ms.push_back(symbolToJson(m));
    obj["methods"] = std::move(ms);
  }
  // The depth is sent only along with a qualified name, so its absence does not mean 0.
  if (!s.qualified.empty()) {
    obj["qualified"] = s.qualified;
    obj["depth"] = s.depth;
  }
  if (!s.hash.empty()) obj["bodyHash"] = s.hash;
  // The object must be complete at this point, because its encoded size is what gets counted. The
  // error answers above return earlier and record nothing.
  recordViewSaving(project, r, "code_symbol", name, index::tok(encodeJSON(obj)));
  writeJSON(w, obj);
}

// ---- Context ------------------------------------------------------------

namespace {

// The 404 answers of a name that names nothing readable.
void writeContextMiss(Response& w, const index::CodeRead& cr, const std::string& name,
                      const std::string& fileSel) {
  // The name exists, but not in the file the caller chose, so the answer tells where it is defined
  // instead of only saying it was not found.
  if (cr.outcome == index::CodeReadOutcome::kNotInFile) {
    Json obj = Json::object();
    obj["error"] = "symbol '" + name + "' is not defined in " + fileSel +
                   " — it is defined in: " + index::candidatesLine(cr.candidates);
    obj["candidates"] = index::candidateRows(cr.candidates, 12);
    writeJSON5(w, 404, obj);
    return;
  }
  if (cr.outcome == index::CodeReadOutcome::kBadWorktree) {
    writeErr(w, 404, cr.error);
    return;
  }
  writeErr(w, 404, "symbol not found: " + name);
}

// Written as a normal answer, not an error. "source" and "calls" are present but empty, so a
// client that reads them needs no special case; "picked" false tells it that no definition was
// chosen.
Json contextCandidatesJson(const index::CodeRead& cr, const std::string& name) {
  Json obj = Json::object();
  obj["name"] = name;
  obj["ambiguous"] = true;
  obj["picked"] = false;
  obj["candidates"] = index::candidateRows(cr.candidates, 12);
  // The size of the whole list: with 30 candidates it says 30, however many rows are listed above.
  obj["candidates_total"] = cr.candidates.size();
  obj["hint"] = cr.hint;
  obj["source"] = "";
  obj["calls"] = Json::array();
  return obj;
}

Json contextFoundJson(const index::CodeRead& cr) {
  const Symbol& sym = cr.sym;
  Json obj = Json::object();
  obj["name"] = sym.name;
  obj["file"] = cr.file;
  obj["line"] = cr.line;
  obj["kind"] = sym.kind;
  obj["domain"] = sym.domain;
  obj["intent"] = sym.intent;
  obj["source"] = cr.source;
  // Stays an array even when nothing is called, unlike the null that apiSymbol sends for an empty
  // list.
  Json calls = Json::array();
  for (const Symbol& d : cr.deps.defs) {
    Json c = Json::object();
    c["name"] = d.name;
    c["file"] = d.file;
    c["line"] = d.line;
    c["domain"] = d.domain;
    c["intent"] = d.intent;
    calls.push_back(std::move(c));
  }
  obj["calls"] = std::move(calls);
  if (!cr.deps.skipped.empty()) obj["calls_filtered"] = cr.deps.skipped;
  // A note goes only with a worktree that was used, a warning only with an answer that used none,
  // so the two never appear together.
  if (cr.worktree) {
    obj["worktree"] = cr.worktree->Name;
    if (!cr.worktreeNote.empty()) obj["worktree_note"] = cr.worktreeNote;
  } else if (!cr.worktreeWarning.empty()) {
    obj["worktree_warning"] = cr.worktreeWarning;
  }
  // A symbol can be found and still be ambiguous: the source of one definition is sent, with the
  // other places to choose from.
  if (cr.ambiguous) {
    obj["ambiguous"] = true;
    obj["candidates"] = index::candidateRows(cr.candidates, 12);
    obj["candidates_total"] = cr.candidates.size();
    obj["hint"] = cr.hint;
  }
  if (!sym.qualified.empty()) {
    obj["qualified"] = sym.qualified;
    obj["depth"] = sym.depth;
  }
  if (!sym.hash.empty()) obj["bodyHash"] = sym.hash;
  return obj;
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
  // Looked up before the read, since readCode needs the project's folder.
  std::optional<std::string> root = listedProjectFolder(project);
  if (!root) {
    writeErr(w, 404, "project not found");
    return;
  }
  index::CodeReadRequest rq;
  rq.name = name;
  // Trimmed, so a parameter holding only blanks counts as not given.
  rq.file = std::string(trimSpace(r.queryValue("file")));
  rq.worktree = std::string(trimSpace(r.queryValue("worktree")));
  // A worktree named in the query takes precedence; the caller's codename is passed on only
  // without one. This lookup does not read the request's body.
  if (rq.worktree.empty()) rq.agent = resolveAgentName(r);
  const index::CodeRead cr = index::readCode(*sr.value(), *root, rq);
  Json obj;
  switch (cr.outcome) {
    case index::CodeReadOutcome::kFound:
      obj = contextFoundJson(cr);
      break;
    case index::CodeReadOutcome::kCandidatesOnly:
      obj = contextCandidatesJson(cr, name);
      // Returns before the saving is recorded, because no source was delivered.
      writeJSON(w, obj);
      return;
    // Every other outcome ends as a 404, including any added to the enum later without a case of
    // its own here.
    default:
      writeContextMiss(w, cr, name, rq.file);
      return;
  }
  recordViewSaving(project, r, "code_context", name, index::tok(encodeJSON(obj)));
  writeJSON(w, obj);
}

}  // namespace zv::web
