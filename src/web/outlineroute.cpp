// GET /api/project/{id}/outline (see web/codeviews.h).
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/http_iface.h"
#include "base/paging.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "index/answer.h"
#include "index/outline.h"
#include "index/worktree.h"
#include "parsers/parse.h"
#include "projects/registry.h"
#include "web/agentident.h"
#include "web/codeviews.h"
#include "web/projectrouter.h"
#include "web/viewparams.h"

namespace zv::web {
namespace {

// A symbol nested directly in a top-level symbol of the outline.
struct MethodRow {
  int64_t Line = 0;
  int64_t EndLine = 0;
  std::string Kind;
  std::string Name;
  std::vector<std::string> Params;
  std::string Intent;
};

// One top-level symbol of the outline.
struct SymRow {
  int64_t Line = 0;
  int64_t EndLine = 0;
  std::string Kind;
  std::string Name;
  std::string Qualified;
  int64_t Depth = 0;
  std::string Domain;
  std::vector<std::string> Params;
  std::string Intent;
  std::vector<MethodRow> Methods;
};

Json paramsJson(const std::vector<std::string>& p) {
  return Json(p);
}

Json toJson(const MethodRow& m) {
  Json j = Json::object();
  j["line"] = m.Line;
  if (m.EndLine != 0) j["end_line"] = m.EndLine;
  j["kind"] = m.Kind;
  j["name"] = m.Name;
  if (!m.Params.empty()) j["params"] = paramsJson(m.Params);
  if (!m.Intent.empty()) j["intent"] = m.Intent;
  return j;
}

Json toJson(const SymRow& s) {
  Json j = Json::object();
  j["line"] = s.Line;
  if (s.EndLine != 0) j["end_line"] = s.EndLine;
  j["kind"] = s.Kind;
  j["name"] = s.Name;
  if (!s.Qualified.empty()) j["qualified"] = s.Qualified;
  if (s.Depth != 0) j["depth"] = s.Depth;
  if (!s.Domain.empty()) j["domain"] = s.Domain;
  if (!s.Params.empty()) j["params"] = paramsJson(s.Params);
  if (!s.Intent.empty()) j["intent"] = s.Intent;
  if (!s.Methods.empty()) {
    Json ms = Json::array();
    for (const MethodRow& m : s.Methods)
      ms.push_back(toJson(m));
    j["methods"] = std::move(ms);
  }
  return j;
}

template <class Strs>
std::vector<std::string> strings(const Strs& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& s : v)
    out.emplace_back(std::string_view(s));
  return out;
}

// Rows of stored symbols (CachedSymbol) or of a fresh parse (Symbol).
template <class Sym>
std::vector<SymRow> rowsOf(const std::vector<Sym>& syms) {
  std::vector<SymRow> rows;
  rows.reserve(syms.size());
  for (const Sym& s : syms) {
    SymRow row{s.line,
               s.endLine,
               std::string(std::string_view(s.kind)),
               std::string(std::string_view(s.name)),
               s.qualified,
               s.depth,
               std::string(std::string_view(s.domain)),
               strings(s.params),
               s.intent,
               {}};
    for (const auto& m : s.methods)
      row.Methods.push_back(MethodRow{m.line, m.endLine, std::string(std::string_view(m.kind)),
                                      std::string(std::string_view(m.name)), strings(m.params),
                                      m.intent});
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string slashed(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// The candidates of the loose match, by the first of the three tests that
// any indexed path passes.
std::vector<index::CachedRecordPtr> matchFiles(const index::RecordList& files,
                                               const std::string& asked) {
  const std::string lowAsked = toLower(asked);
  const std::string lowTail = "/" + lowAsked;
  std::vector<index::CachedRecordPtr> byTest[3];
  for (const index::CachedRecordPtr& rec : files) {
    const std::string path = slashed(rec->Path);
    const std::string low = toLower(path);
    if (low == lowAsked) byTest[0].push_back(rec);
    if (hasSuffix(low, lowTail)) byTest[1].push_back(rec);
    if (hasSuffix(path, asked)) byTest[2].push_back(rec);
  }
  for (auto& list : byTest)
    if (!list.empty()) return std::move(list);
  return {};
}

bool regularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void apiOutline(Response& w, Request& r, const std::string& project) {
  const std::string fileArg(trimSpace(r.queryValue("file")));
  if (fileArg.empty()) {
    writeErr(w, 400, "file is required");
    return;
  }
  int64_t num[2] = {0, 0};
  const char* names[2] = {"offset", "limit"};
  for (int i = 0; i < 2; ++i) {
    Result<int64_t> n = readCount(r.queryValue(names[i]), CountRule{names[i]});
    if (!n) {
      writeErr(w, 400, n.message());
      return;
    }
    num[i] = n.value();
  }
  const int64_t offset = num[0], limit = num[1];
  Result<projects::StorePtr> sr = projectHandles().store(project);
  if (!sr) {
    writeErr(w, 503, sr.message());
    return;
  }
  const std::optional<std::string> folder = listedProjectFolder(project);
  const std::string root = folder.value_or("");
  const std::string wtName(trimSpace(r.queryValue("worktree")));
  std::optional<index::WorktreeRef> wt;
  if (!wtName.empty()) {
    if (!folder) {
      writeErr(w, 404, "project not found");
      return;
    }
    Result<index::WorktreeRef> res = index::resolveWorktree(root, wtName);
    if (!res) {
      writeErr(w, 404, res.message());
      return;
    }
    wt = res.value();
  }
  std::string asked = slashed(fileArg);
  if (asked.rfind("./", 0) == 0) asked.erase(0, 2);

  index::RecordListPtr files = sr.value()->cachedFiles();
  std::vector<index::CachedRecordPtr> cands =
      files ? matchFiles(*files, asked) : std::vector<index::CachedRecordPtr>{};
  if (cands.empty() && !wt) {
    writeErr(w, 404, "file not found in index: " + fileArg);
    return;
  }
  index::CachedRecordPtr rec = cands.empty() ? nullptr : cands.front();
  std::string file = rec ? rec->Path : asked;

  std::vector<SymRow> rows;
  std::string absPath;  // the file on disk, when known
  index::FileRecord declRec;
  if (wt) {
    std::optional<std::string> located = wt->abs(file);
    if (!located) {
      located = containedPath(wt->Dir, asked);
      if (located) file = wt->outer(asked);
    }
    // Anything but a regular file (missing, a folder, a FIFO, a device) is
    // not there to be read.
    if (!located || !regularFile(*located)) {
      writeErr(w, 404, "file not found in worktree '" + wt->Name + "': " + fileArg);
      return;
    }
    // The copy may exist only in the worktree, where the index's read rules
    // never looked at it.
    if (std::string why = readDeniedReason(root, file); !why.empty()) {
      writeErr(w, 403, "refused: " + file + " is " + why);
      return;
    }
    zv::FileManifest m = parsers::parseFile(*located);
    rows = rowsOf(m.symbols);
    absPath = *located;
    declRec.Path = file;
    declRec.Language = m.language;
    declRec.Symbols = std::move(m.symbols);
  } else {
    rows = rowsOf(rec->Symbols);
    if (std::optional<std::string> p = containedPath(root, file); p && folder) absPath = *p;
  }

  const int64_t total = static_cast<int64_t>(rows.size());
  const int64_t start = std::min(offset, total);
  const int64_t end = limit == 0 ? total : start + std::min(limit, total - start);
  const bool truncated = end < total;

  Json obj = Json::object();
  obj["file"] = file;
  obj["count"] = total;
  Json page = Json::array();
  for (int64_t i = start; i < end; ++i)
    page.push_back(toJson(rows[static_cast<size_t>(i)]));
  obj["symbols"] = std::move(page);
  obj["offset"] = start;
  obj["truncated"] = truncated;
  if (limit > 0) obj["limit"] = limit;
  if (truncated) {
    obj["more"] = total - end;
    obj["next_offset"] = end;
    obj["hint"] = "truncated: " + std::to_string(total - end) +
                  " more symbols \u2014 call again with offset=" + std::to_string(end);
  }
  const std::string decls = r.queryValue("decls");
  if ((decls == "1" || equalFold(decls, "true")) && !absPath.empty()) {
    if (!wt) declRec = rec->toFileRecord();
    Result<std::vector<index::OutlineDecl>> d = index::outlineDecls(absPath, declRec);
    if (!d) {
      obj["decls_error"] = d.message();
    } else {
      obj["decls"] = d.value();
      obj["decls_note"] =
          "start = first line of the doc comment (doc_start) or of the declaration; end = its "
          "last line; a move takes start..end";
    }
  }
  if (cands.size() >= 2) {
    obj["ambiguous"] = true;
    Json others = Json::array();
    for (size_t i = 1; i < cands.size(); ++i)
      others.push_back(cands[i]->Path);
    obj["other_files"] = std::move(others);
  }
  if (wt) {
    obj["worktree"] = wt->Name;
    obj["source"] = "worktree";
  } else if (folder) {
    const std::string agent = resolveAgent(r).Name;
    if (!agent.empty()) {
      if (std::optional<index::WorktreeRef> own = index::worktreeForAgent(root, agent);
          own && index::worktreeDiffers(root, *own, file))
        obj["worktree_warning"] =
            "this answer is the MAIN tree's " + file + "; your worktree '" + own->Name +
            "' has a different copy \u2014 pass worktree=" + own->Name + " to read that one";
    }
  }
  Json answer = sortedObject(obj);
  recordViewSaving(project, r, "code_outline", fileArg, index::tok(encodeJSON(answer)));
  writeJSON(w, answer);
}

}  // namespace zv::web
