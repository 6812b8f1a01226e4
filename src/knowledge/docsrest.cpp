/*
 * Serves the doc endpoints of one project: it reads and writes docs through the docs layer and
 * answers with JSON or plain text. routeDocs first resolves what the branches share (project,
 * session database, index store, author, format) and then picks one by path and method. Bodies are
 * kept as raw key and value pairs, so a doc change reaches docPayloadFromRaw as JSON text and is
 * judged there, not here. Each branch writes one response and returns; whatever matches none ends
 * in the 405 at the bottom.
 */
#include "knowledge/docsrest.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "base/text.h"
#include "knowledge/docimport.h"
#include "knowledge/docs.h"
#include "knowledge/doctext.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::knowledge {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Gives the raw JSON of the first member with exactly this key. The pointer reaches into m and
// dies with it. Null means the key is absent, which differs from a member whose value is the JSON
// null.
const std::string* member(const Members& m, std::string_view key) {
  for (const auto& [k, v] : m)
    if (k == key) return &v;
  return nullptr;
}

void writeText(HttpResponse& w, const std::string& text) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setStatus(200);
  w.write(text + "\n");
}

// The decoded body, or false with the refusal written.
bool readBody(HttpResponse& w, web::Request& r, Members& out) {
  // Asking for one byte above the limit lets a body of exactly 64 MiB pass while a longer one is
  // seen as too long instead of being taken for a complete, shorter body.
  web::BodyRead b = r.readBody(kDocBodyLimit + 1);
  if (!b.ok() || b.bytes.size() > kDocBodyLimit) {
    writeErr(w, 400, "invalid JSON body");
    return false;
  }
  // An empty body counts as an object without members, so an import can be posted with no body and
  // runs on its defaults.
  if (trimSpace(b.bytes).empty()) {
    out.clear();
    return true;
  }
  Result<Members> m = parseObjectRaw(b.bytes);
  if (!m) {
    writeErr(w, 400, "body must be a JSON object");
    return false;
  }
  out = std::move(*m);
  return true;
}

bool dryRunOf(const Members& body, bool def) {
  const std::string* v = member(body, "dry_run");
  return docDryRun(v != nullptr, v ? *v : std::string_view(), def);
}

}  // namespace

// The default applies to a missing key alone. " Yes " as text gives true, while null, the number 1
// and unparsable text give false even where the default is true; on an import such a value
// therefore means a real run.
bool docDryRun(bool present, std::string_view raw, bool def) {
  if (!present) return def;
  Result<Json> j = parseJSON(raw);
  if (!j) return false;
  if (j->is_boolean()) return j->get<bool>();
  if (j->is_string()) {
    const std::string s = toLower(trimSpace(j->get<std::string>()));
    return s == "1" || s == "true" || s == "yes";
  }
  return false;
}

void routeDocs(HttpResponse& w, web::Request& r, const std::string& project,
               std::string_view path) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  projects::ProjectHandles& h = projects::services().handles();
  // Docs live in this database, so without it no branch can answer.
  projects::SessionsDBPtr sdb = h.sdb(project);
  if (!sdb) {
    writeErr(w, 500, "project store unavailable");
    return;
  }
  Result<index::StorePtr> stR = h.store(project);
  // A missing index store does not stop the request: docSet and docImport are then handed null, as
  // the tests also do for docSet.
  index::StorePtr st = stR ? *stR : nullptr;
  std::string author(trimSpace(projects::resolveAgentFromRequest(r)));
  if (author.empty()) author = "REST";
  // The size test must come first, since [0] on an empty list is undefined. If format is repeated,
  // the first value counts.
  const bool textFormat =
      r.queryValues("format").size() > 0 && r.queryValues("format")[0] == "text";

  if (path == "doc" && r.method == "GET") {
    const std::string topic(trimSpace(r.queryValue("topic")));
    if (topic.empty()) {
      writeErr(w, 400, "topic is required: GET /doc?topic=<topic> (GET /docs lists them)");
      return;
    }
    const bool history = memory::supersedeHistoryFlag(r.queryValue("history"));
    std::optional<Doc> d = loadDoc(sdb, topic, history);
    // For a topic without a doc the 404 carries the index rows of the docs below it, so the caller
    // can pick one from the answer.
    if (!d) {
      Json out = Json::object();
      out["error"] = "no doc for topic " + topic;
      Json rows = Json::array();
      for (const DocIndexRow& row : docIndexRows(listDocs(sdb, topic)))
        rows.push_back(docIndexRowToJson(row));
      out["docs"] = std::move(rows);
      writeJSON5(w, 404, out);
      return;
    }
    const std::string text = renderDocText(&*d, history);
    if (textFormat) {
      writeText(w, text);
      return;
    }
    Json out = Json::object();
    out["doc"] = docToJson(*d);
    out["text"] = text;
    writeJSON(w, out);
    return;
  }
  if (path == "doc" && r.method == "POST") {
    Members body;
    if (!readBody(w, r, body)) return;
    const std::string* inner = member(body, "doc");
    // Without a "doc" member the whole body is the change, so {"topic":"T","sections":{...}} works
    // unwrapped. Other top-level keys such as dry_run are then part of the text passed on.
    const std::string raw = inner ? *inner : encodeObjectRaw(body);
    // Reads a top-level text to fill what the change itself leaves blank; an absent key gives "".
    auto fallback = [&](std::string_view key) {
      const std::string* v = member(body, key);
      return v ? memory::rawString(*v) : std::string();
    };
    Result<DocPayload> change =
        docPayloadFromRaw(raw, fallback("topic"), fallback("op"), fallback("reason"));
    if (!change) {
      writeErr(w, 400, change.message());
      return;
    }
    // A doc change is written unless the body asks for a dry run; the import below has the
    // opposite default.
    Result<DocSetResult> res = docSet(st, sdb, p->Path, author, dryRunOf(body, false), *change);
    if (!res) {
      writeErr(w, 400, res.message());
      return;
    }
    Json out = Json::object();
    out["ok"] = true;
    out["result"] = docSetResultToJson(*res);
    out["message"] = res->Text;
    writeJSON(w, out);
    return;
  }
  if (path == "docs" && r.method == "GET") {
    const std::string prefix(trimSpace(r.queryValue("prefix")));
    std::vector<Doc> docs = listDocs(sdb, prefix);
    if (textFormat) {
      // The text is empty just when no doc was listed, which includes a prefix that matches
      // nothing; the hint then stands in for it.
      std::string text = renderDocIndexText(docs, prefix);
      if (text.empty())
        text = "no docs yet (memory_set{payload:{doc:{topic, sections}}} or POST /doc/import)";
      writeText(w, text);
      return;
    }
    Json rows = Json::array();
    for (const DocIndexRow& row : docIndexRows(docs))
      rows.push_back(docIndexRowToJson(row));
    Json out = Json::object();
    out["docs"] = std::move(rows);
    out["count"] = docs.size();
    out["prefix"] = prefix;
    out["note"] = "Docs.Index is generated from these rows (memory_get{topic:\"Docs.Index\"})";
    writeJSON(w, out);
    return;
  }
  if (path == "doc/import" && r.method == "POST") {
    Members body;
    if (!readBody(w, r, body)) return;
    std::vector<std::string> topics;
    if (const std::string* t = member(body, "topics")) {
      // A value that is not a list is ignored and leaves topics empty. Inside a list, an entry
      // that is not text becomes "" and keeps its place.
      if (Result<Json> j = parseJSON(*t); j && j->is_array())
        for (const Json& e : *j)
          topics.push_back(e.is_string() ? e.get<std::string>() : "");
    }
    std::string prefix;
    if (const std::string* v = member(body, "prefix")) prefix = memory::rawString(*v);
    // Covers both a missing prefix and one sent as an empty text.
    if (prefix.empty()) prefix = "Flow.";
    // Nothing is written by default; the caller has to send a dry_run that reads as false.
    DocImportReport rep = docImport(st, sdb, p->Path, author, prefix, dryRunOf(body, true), topics);
    writeJSON(w, docImportReportToJson(rep));
    return;
  }
  // Reached by a known path with another method and by an unknown path alike.
  writeErr(w, 405, "method not allowed for /" + std::string(path));
}

}  // namespace zv::knowledge
