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

template <class Strs>
Json stringsJson(const Strs& v) {
  Json out = Json::array();
  for (const auto& s : v)
    out.push_back(std::string(std::string_view(s)));
  return out;
}

// One row of the outline: a top-level symbol (with the symbols nested
// directly in it) or one of those members, from stored symbols
// (CachedSymbol) or a fresh parse (Symbol).
template <class Sym>
Json symJson(const Sym& s, bool top) {
  Json j = objectWithRoom(10);
  j["line"] = static_cast<int64_t>(s.line);
  if (s.endLine != 0) j["end_line"] = static_cast<int64_t>(s.endLine);
  j["kind"] = std::string(std::string_view(s.kind));
  j["name"] = std::string(std::string_view(s.name));
  if (top) {
    if (!s.qualified.empty()) j["qualified"] = s.qualified;
    if (s.depth != 0) j["depth"] = static_cast<int64_t>(s.depth);
    if (!std::string_view(s.domain).empty()) j["domain"] = std::string(std::string_view(s.domain));
  }
  if (!s.params.empty()) j["params"] = stringsJson(s.params);
  if (!s.intent.empty()) j["intent"] = s.intent;
  if (top && !s.methods.empty()) {
    Json ms = Json::array();
    for (const auto& m : s.methods)
      ms.push_back(symJson(m, false));
    j["methods"] = std::move(ms);
  }
  return j;
}

// The rows [start, end) of an outline.
template <class Sym>
Json pageJson(const std::vector<Sym>& syms, int64_t start, int64_t end) {
  Json page = Json::array();
  for (int64_t i = start; i < end; ++i)
    page.push_back(symJson(syms[static_cast<size_t>(i)], true));
  return page;
}

std::string slashed(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool asciiOnly(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// The candidates of the loose match, by the first of the three tests that
// any indexed path passes: the lower-cased path equals the lower-cased ask,
// or ends with "/" and it; then the path ends with the ask as given.
// ASCII texts (the rule for nearly every path) are compared in place.
std::vector<index::CachedRecordPtr> matchFiles(const index::RecordList& files,
                                               const std::string& asked) {
  const bool askedAscii = asciiOnly(asked);
  const std::string lowAsked = toLower(asked);
  const std::string lowTail = "/" + lowAsked;
  std::vector<index::CachedRecordPtr> byTest[3];
  for (const index::CachedRecordPtr& rec : files) {
    const std::string_view stored = rec->Path;
    if (askedAscii && stored.find('\\') == std::string_view::npos && asciiOnly(stored)) {
      if (stored.size() < asked.size()) continue;
      const std::string_view tail = stored.substr(stored.size() - asked.size());
      if (stored.size() == asked.size() && asciiEqualFold(stored, asked)) byTest[0].push_back(rec);
      if (stored.size() > asked.size() && stored[stored.size() - asked.size() - 1] == '/' &&
          asciiEqualFold(tail, asked))
        byTest[1].push_back(rec);
      if (tail == asked) byTest[2].push_back(rec);
      continue;
    }
    const std::string path = slashed(stored);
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
    absPath = *located;
    declRec.Path = file;
    declRec.Language = m.language;
    declRec.Symbols = std::move(m.symbols);
  } else {
    if (std::optional<std::string> p = containedPath(root, file); p && folder) absPath = *p;
  }

  const int64_t total = static_cast<int64_t>(wt ? declRec.Symbols.size() : rec->Symbols.size());
  const int64_t start = std::min(offset, total);
  const int64_t end = limit == 0 ? total : start + std::min(limit, total - start);
  const bool truncated = end < total;

  Json obj = objectWithRoom(20);
  obj["file"] = file;
  obj["count"] = total;
  obj["symbols"] = wt ? pageJson(declRec.Symbols, start, end) : pageJson(rec->Symbols, start, end);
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
  std::string body = encodeJSON(sortedObject(std::move(obj)));
  recordViewSaving(project, r, "code_outline", fileArg, index::tok(body));
  writeJSONText(w, std::move(body));
}

}  // namespace zv::web
