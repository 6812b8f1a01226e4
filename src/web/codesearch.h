// The code search REST: the common front of the read-only routes over a
// project's symbol index (GET /api/project/{id}/{query,grep,context,symbol,
// outline,domain,flow,tree}) and three of its routes.
//
// serveProjectSearch, for one request: logs "<sender> | <project> | <word> |
// <search value>", expands code-map references ("$key") in the search value
// (the route then sees the cleaned text), keeps the raw query string and the
// references in the request context (projects::kCtxRawReq, kCtxCMRef) for the
// savings records, runs the route's handler into a CaptureWriter, and sends
// the captured answer with the JSON content type, its status, the "codemap"
// field (injectCodeMapField) and the size annotation (restAnnotateSize).
//
// Routes here: apiQuery (ranked symbol answer plus rows, outlines of named
// files, files named like the query, matching code maps), apiSymbol (one
// stored symbol record), apiContext (one symbol's source with its resolved
// calls; candidates only for common names). grep, outline, domain, flow and
// tree are handler slots of the per-project router (501 until registered).
//
// Code maps: the project's code-map store is reached through replaceable
// function values (CodeMapServices); their least forms find no code-map store,
// so nothing is expanded and no code map matches.
//
// Thread-safety: no state of its own besides the code-map services (set at
// start, read under a mutex); every request works on its own objects.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "index/coderead.h"
#include "index/filematch.h"
#include "index/record.h"
#include "index/resolve.h"
#include "index/store.h"
#include "web/reads.h"
#include "web/request.h"

namespace zv::web {

// ---- Capture ------------------------------------------------------------

// An answer writer that records instead of sending: headers into its own
// table, the status (200 until set; each setStatus records), the body (each
// write appends). Nothing is ever committed.
class CaptureWriter : public Response {
 public:
  void setHeader(std::string_view key, std::string_view value) override;
  void setStatus(int status) override { status_ = status; }
  void write(std::string_view body) override {
    body_.append(body);
    whole_ = false;
  }
  void writeOwned(std::string body) override {
    whole_ = body_.empty() && !handed_;
    handed_ = true;
    if (body_.empty())
      body_ = std::move(body);
    else
      body_.append(body);
  }
  void addHeader(std::string_view key, std::string_view value) override;
  void delHeader(std::string_view key) override;
  std::string header(std::string_view key) const override;
  int status() const override { return status_; }
  bool committed() const override { return false; }
  void stream(StreamFn fn) override;
  void abortConnection() override { aborted_ = true; }

  const HeaderMap& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  // True when the whole body was handed over at once, as the JSON writers
  // (writeJSON, writeJSONText, writeErr) hand over their encoded text.
  bool handedWhole() const { return whole_; }
  bool aborted() const { return aborted_; }

 private:
  HeaderMap headers_;
  int status_ = 200;
  std::string body_;
  bool aborted_ = false;
  bool handed_ = false, whole_ = false;
};

// ---- Code maps ----------------------------------------------------------

using index::CodeMapEntry;

struct CodeMapSymbolHit {
  std::string Name;
  int64_t Line = 0;
  std::string Kind;
  std::string Intent;  // left out when empty
};
struct CodeMapFileResult {
  std::string File;
  std::vector<CodeMapSymbolHit> Symbols;
};
// One code map referenced in a search value.
struct CodeMapExpansion {
  std::string Ref;  // as written, with its "$"
  std::string Label;
  std::vector<std::string> Files;
  std::vector<std::string> Symbols;
  std::string Where;                       // raw JSON of the resolved places; left out when empty
  std::vector<CodeMapFileResult> Context;  // left out when empty
};
Json codeMapExpansionToJson(const CodeMapExpansion& e);

struct ExpandResult {
  std::string text;
  std::vector<CodeMapExpansion> expansions;
};

struct CodeMapServices {
  // The project's code maps (not retracted, oldest first), or nullopt when the
  // project has no code-map store.
  std::function<std::optional<std::vector<CodeMapEntry>>(const std::string& project)> list;
  // The references of a text that name done code maps, in text order.
  std::function<ExpandResult(index::Store* store, const std::string& root, const std::string& text,
                             const std::vector<CodeMapEntry>& maps)>
      expandPaths;
  // The code maps a query matches, best first.
  std::function<std::vector<CodeMapEntry>(const std::vector<CodeMapEntry>& maps,
                                          const std::string& query, const std::string& root)>
      matchCodeMaps;
};
// Empty members keep the least forms.
void setCodeMapServices(CodeMapServices s);

// Adds the expansions as "codemap" to a JSON object body (encoded again, with
// a trailing newline); any other body, or no expansion, is returned unchanged.
std::string injectCodeMapField(std::string_view body, const std::vector<CodeMapExpansion>& exps);

// ---- Dispatcher ---------------------------------------------------------

// The first non-empty of "q", "name", "pattern", "file", "d" (first values):
// its key and value; ("q", "") when none.
std::pair<std::string, std::string> searchValue(const Request& r);

void serveProjectSearch(Response& w, Request& r, const std::string& project,
                        const std::string& word, const std::string& sender);

// ---- Routes -------------------------------------------------------------

void apiQuery(Response& w, Request& r, const std::string& project);
// apiQuery, and on an answer of 200 the places of its body's members in the
// text handed to `w` (as one whole, writeJSONText's, which ends in a line
// feed); `members` is left empty on any other answer.
void apiQueryInto(Response& w, Request& r, const std::string& project,
                  std::vector<BodyMember>* members);
void apiSymbol(Response& w, Request& r, const std::string& project);
void apiContext(Response& w, Request& r, const std::string& project);

using index::QueryFileHit;
using index::queryFileMatches;
using index::queryTerms;
using index::renderQueryFiles;

using index::contextCandidatesMessage;
using index::contextCandidatesOnly;

}  // namespace zv::web
