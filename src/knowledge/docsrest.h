// The REST face of docs, for the dashboard, scripts and the doc/docs words:
//
//   GET  /api/project/<id>/doc?topic=&history=&format=   {"doc", "text"}, or the
//        page as plain text with format=text; 404 {"error", "docs"} for a topic
//        without a doc, "docs" holding the docs below it
//   POST /api/project/<id>/doc          a doc change (the whole body or under
//        "doc"; top-level "topic", "op", "reason" fill blanks; "dry_run")
//        → {"ok": true, "result", "message"}
//   GET  /api/project/<id>/docs?prefix=&format=          {"docs", "count",
//        "prefix", "note"}, or the index text with format=text
//   POST /api/project/<id>/doc/import   {"topics", "prefix", "dry_run"} → the
//        import report (docimport.h); a dry run unless dry_run is false
//
// The author of a write is the request's codename, else "REST". Bodies are
// read up to 64 MiB; refusals are {"error": text}: 404 unknown project, 500
// without databases, 400 for a bad body or the docs layer's refusal, 405 for
// another method. The agent-identity guard runs in the project router.
//
// Thread-safety: free functions over the run's project handles; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/http_iface.h"
#include "base/httpreq.h"

namespace zv::knowledge {

inline constexpr size_t kDocBodyLimit = size_t(64) << 20;

// path is "doc", "docs" or "doc/import".
void routeDocs(HttpResponse& w, web::Request& r, const std::string& project, std::string_view path);

// A body's "dry_run" as raw JSON ("" when missing): true and false as given,
// null false, a text "1", "true", "yes" (trimmed, any case) true, anything
// else false; missing gives the default.
bool docDryRun(bool present, std::string_view raw, bool def);

}  // namespace zv::knowledge
