/*
 * Runs one read-only search request over a project and decorates its answer. serveProjectSearch
 * picks the search value, lets expandSearchValue rewrite the query when that value holds a "$",
 * and has runRoute write into a CaptureWriter. Headers, status and body are copied to the real
 * response only after the route has ended, so a route that throws halfway leaves nothing of its
 * answer behind. The code-map functions come from one replaceable CodeMapServices value, read
 * afresh by each helper that needs it.
 */
#include "web/codesearch.h"
#include "web/codeviews.h"

#include "web/codesearch_parts.h"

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
#include "base/seam.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/answer.h"
#include "index/makestat.h"
#include "index/outline.h"
#include "index/query.h"
#include "parsers/comments.h"
#include "parsers/parse.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "web/agentident.h"
#include "web/guards.h"
#include "web/projectrouter.h"
#include "web/reads.h"

namespace zv::web {

// ---- Capture ------------------------------------------------------------

void CaptureWriter::setHeader(std::string_view key, std::string_view value) {
  // The old entry goes first because emplace alone would leave an earlier value of the same key in
  // place.
  headers_.erase(std::string(key));
  headers_.emplace(std::string(key), std::string(value));
}

void CaptureWriter::addHeader(std::string_view key, std::string_view value) {
  headers_.emplace(std::string(key), std::string(value));
}

void CaptureWriter::delHeader(std::string_view key) {
  headers_.erase(std::string(key));
}

// An absent header and one set to an empty text both give "", so callers can't tell them apart.
std::string CaptureWriter::header(std::string_view key) const {
  auto it = headers_.find(key);
  return it == headers_.end() ? std::string() : it->second;
}

// The producer runs to its end inside this call. Its pieces land in body_, and whole_ is cleared
// because the body was not handed over as one text.
void CaptureWriter::stream(StreamFn fn) {
  whole_ = false;
  struct Sink : StreamSink {
    std::string* out;
    // Recording has no client that could go away, so write and alive keep answering true and the
    // producer is never told to stop early.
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

// A seam of the run's services object (projects/services.h).
struct CodeMapSeamSlot {
  Seam<CodeMapServices> value;
};
Seam<CodeMapServices>& codeMapSeam() {
  return projects::services().state<CodeMapSeamSlot>().value;
}

// Returns a copy of the function values, so a caller tests and calls the same function even when
// setCodeMapServices runs in between.
CodeMapServices codeMapServices() {
  return codeMapSeam().get();
}

}  // namespace

// An uninstalled list function gives nullopt, the same answer as a project without a code-map
// store.
std::optional<std::vector<CodeMapEntry>> cmapList(const std::string& project) {
  CodeMapServices s = codeMapServices();
  if (!s.list) return std::nullopt;
  return s.list(project);
}

namespace {

ExpandResult expandPaths(index::Store* store, const std::string& root, const std::string& text,
                         const std::vector<CodeMapEntry>& maps) {
  CodeMapServices s = codeMapServices();
  // Without an installed expander the text comes back as it was, with no expansions, which
  // expandSearchValue takes as nothing to rewrite.
  if (!s.expandPaths) return {text, {}};
  return s.expandPaths(store, root, text, maps);
}

}  // namespace

std::vector<CodeMapEntry> matchCodeMaps(const std::vector<CodeMapEntry>& maps,
                                        const std::string& query, const std::string& root) {
  CodeMapServices s = codeMapServices();
  if (!s.matchCodeMaps) return {};
  return s.matchCodeMaps(maps, query, root);
}

void setCodeMapServices(CodeMapServices s) {
  codeMapSeam().set(std::move(s));
}

Json codeMapExpansionToJson(const CodeMapExpansion& e) {
  Json j = Json::object();
  j["ref"] = e.Ref;
  j["label"] = e.Label;
  j["files"] = e.Files;
  j["symbols"] = e.Symbols;
  // Where already holds JSON text; assigned as a plain string it would end up quoted and escaped.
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
  // A body that doesn't parse, or is an array or a bare value, has no place for the field and
  // passes through byte for byte.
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
  // Bytes are read as unsigned so that both halves index kHex within 0 to 15. "$" is 0x24, giving
  // 2 and 4, so "%24"; a negative char would index before the table.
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
  // For q = "a b" and max = "5" the result is "max=5&q=a+b". A key with no values writes nothing.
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

}  // namespace

std::string projectPath(const std::string& project) {
  return listedProjectFolder(project).value_or(std::string());
}

std::string helpPointer() {
  return " — For help, visit http://localhost:" + dashboardPort() + "/help";
}

namespace {

// Code-map references in a search value.
const RE2& refPattern() {
  // A letter must follow the "$" and each dot, so "$auth.login" matches as one reference and "$5"
  // not at all. The pattern is compiled once, on first use.
  static const RE2 re(R"(\$[a-zA-Z][a-zA-Z0-9]*(\.[a-zA-Z][a-zA-Z0-9]*)*)");
  return re;
}

// Closes the gaps that cut references leave: "find  login " becomes "find login", and a value made
// of references alone becomes "".
std::string joinFields(std::string_view s) {
  std::string out;
  for (std::string_view f : index::splitFields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// Returns the expansions and, if there are any, rewrites the query of `r` as a side effect. On an
// early return the request is untouched and the route sees the "$" text as sent.
std::vector<CodeMapExpansion> expandSearchValue(Request& r, const std::string& project,
                                                const std::string& key, const std::string& value) {
  std::optional<std::vector<CodeMapEntry>> maps = cmapList(project);
  if (!maps) return {};
  Result<projects::StorePtr> store = projectHandles().store(project);
  // `sp` borrows from `store`, which has to stay in scope below. A store that fails to open gives
  // null: references are still expanded, but without Context.
  index::Store* sp = store ? store.value().get() : nullptr;
  std::string root = projectPath(project);
  ExpandResult er = expandPaths(sp, root, value, *maps);
  if (er.expansions.empty()) return {};
  std::string cleaned = value;
  // Cuts everything shaped like a reference, also one that named no code map: with only $auth
  // known, "$auth $nope login" becomes "login".
  RE2::GlobalReplace(&cleaned, refPattern(), "");
  cleaned = joinFields(cleaned);
  std::map<std::string, std::vector<std::string>> params;
  for (const QueryPair& p : r.query().pairs)
    params[p.key].push_back(p.value);
  // Replaces all values of the searched key by the cleaned one; the other parameters keep theirs.
  params[key] = {cleaned};
  r.setRawQuery(encodeQuery(params));
  if (sp != nullptr) {
    for (CodeMapExpansion& e : er.expansions) {
      if (e.Files.empty()) continue;
      std::vector<Symbol> found = index::searchSymbolsInFiles(*sp, cleaned, e.Files);
      std::vector<CodeMapFileResult> ctx;
      // Each file gets its entry before the hits are sorted in, so a file without hits still shows
      // up, with an empty symbol list, in the order of e.Files.
      for (const std::string& f : e.Files)
        ctx.push_back({f, {}});
      for (const Symbol& s : found) {
        for (CodeMapFileResult& fr : ctx) {
          if (fr.File == s.file) {
            fr.Symbols.push_back({s.name, s.line, s.kind, s.intent});
            break;
          }
        }
      }
      e.Context = std::move(ctx);
    }
  }
  // The move is needed because a member of a local isn't moved by itself on return; without it the
  // vector would be copied.
  return std::move(er.expansions);
}

// The route of `word` into cw; the query route also gives the places of
// its body's members.
void runRoute(CaptureWriter& cw, Request& r, const std::string& project, const std::string& word,
              std::vector<BodyMember>& members) {
  if (word == "query") {
    apiQueryInto(cw, r, project, &members);
  } else if (word == "symbol") {
    apiSymbol(cw, r, project);
  } else if (word == "context") {
    apiContext(cw, r, project);
  } else {
    // A word that is unknown, or known without a handler slot, ends here with 404. Routes other
    // than query leave `members` empty.
    const CodeSearchWord* w = findCodeSearchWord(word);
    if (!w || w->slot.empty()) {
      writeErr(cw, 404, "unknown code search route: " + word);
      return;
    }
    callProjectRoute(w->slot, cw, r, ProjectRouteArgs{project, word, ""});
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
  // Copied before expandSearchValue can rewrite the query, so the records keep what the caller
  // sent.
  const std::string rawQuery = r.rawQuery;
  std::vector<CodeMapExpansion> exps;
  if (value.find('$') != std::string::npos) exps = expandSearchValue(r, project, key, value);
  std::string refs;
  for (const auto& e : exps) {
    if (!refs.empty()) refs += ' ';
    refs += e.Ref;
  }
  // Both values have to be in the context before runRoute, as the route handlers run inside that
  // call.
  r.setCtx(projects::kCtxRawReq, rawQuery);
  r.setCtx(projects::kCtxCMRef, refs);

  CaptureWriter cw;
  std::vector<BodyMember> members;
  try {
    runRoute(cw, r, project, word, members);
  } catch (const std::exception& e) {
    // The places point into the body that is thrown away on the next line, so they have to go with
    // it.
    members.clear();
    cw = CaptureWriter();
    writeErr(cw, 500, std::string(e.what()) + helpPointer());
  }
  if (cw.aborted()) {  // the route gave up on a caller that has gone
    w.abortConnection();
    return;
  }
  for (const auto& [k, v] : cw.headers())
    w.addHeader(k, v);
  // Comes after the copied headers and replaces the route's own Content-Type; before them,
  // addHeader could bring that one in again.
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  if (cw.status() != 0 && cw.status() != 200) w.setStatus(cw.status());
  // The route's own JSON text is read without checking it again; a body with
  // code-map references added is the encoder's text as well.
  const bool encoded =
      cw.handedWhole() && cw.header("Content-Type").rfind("application/json", 0) == 0;
  if (exps.empty()) {
    // The query route's members are where it wrote them: its body (rows
    // and text of megabytes for a common name at scale) is not read again.
    if (encoded && !members.empty())
      w.writeOwned(restAnnotateSize(word, cw.body(), members));
    else
      w.writeOwned(restAnnotateSize(word, cw.body(), encoded));
    return;
  }
  w.writeOwned(restAnnotateSize(word, injectCodeMapField(cw.body(), exps), encoded));
}

}  // namespace zv::web
