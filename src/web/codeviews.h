// The code view routes of a project over its symbol index and its files:
//
//   GET /api/project/{id}/outline  the symbols of one indexed file as rows,
//       paged ("offset", "limit"), from the main tree's index or parsed afresh
//       from an agent's worktree ("worktree"), with the declaration ranges
//       on request ("decls"), and a warning for an agent whose own worktree
//       holds a different copy;
//   GET …/domain   the top-level symbols carrying one domain tag ("d"), ranked
//       and cut to the default token budget;
//   GET …/flow     the call flow below a symbol ("name", "depth");
//   GET …/tree     the callers and callees of a symbol ("name", "up", "down",
//       at most 5 levels and 2,000 nodes a side; a cut side adds
//       "truncated": true);
//   GET …/readcomp the compact view of one file ("file"), of up to 12 files
//       ("files=a,b,c", plain text), or up to 200 raw numbered lines
//       ("from_line", "to_line", plain text).
//
// outline, domain, flow and tree are routes of the code search dispatcher
// (serveProjectSearch: logging, code-map references, "tokens" and "next");
// readcomp is answered straight from the per-project router. The outline and
// domain answers and the compact reads are recorded in the project's savings
// log ("code_outline", "code_domain", "code_readcomp", "file_read").
//
// Files are read only when they are regular files, without blocking, and a
// file read whole is capped at 32 MiB; a worktree copy passes the project's
// read rules (readDeniedReason) before it is read.
//
// Thread-safety: no state; each request works on its own objects and reads
// the store's immutable cached records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/store.h"
#include "projects/dbs.h"
#include "web/request.h"

namespace zv::web {

void apiOutline(Response& w, Request& r, const std::string& project);
void apiDomain(Response& w, Request& r, const std::string& project);
void apiFlow(Response& w, Request& r, const std::string& project);
void apiTree(Response& w, Request& r, const std::string& project);
void apiReadcomp(Response& w, Request& r, const std::string& project);

// The indexed files the outline's "file" names (a "/"-separated path without
// "./"): those of the first of three tests that any path passes (its lower
// case equals the ask's, or ends with "/" and it; then the path ends with the
// ask as given), in the order of the list. parts: the list is read in that
// many ranges on threads of their own (0: one per 8,192 files, at most 8 and
// the usable processors); the answer is the same for any number.
std::vector<index::CachedRecordPtr> outlineCandidates(const index::RecordList& files,
                                                      const std::string& asked, size_t parts = 0);
// The same over a cached file list: from 16,384 files a table of the hashes
// of its lower-cased paths and of their last parts is made once per list (the
// few lists asked last are kept), so that the first two tests read only the
// files listed under the ask's hash.
std::vector<index::CachedRecordPtr> outlineCandidates(const index::RecordListPtr& files,
                                                      const std::string& asked);

// Files read at most by one call of readFilesCompact.
inline constexpr size_t kReadcompMaxFiles = 12;
// Raw lines given at most by one raw read.
inline constexpr int64_t kRawLineWindow = 200;

// The compact views of the files (project-relative paths), one after another,
// each failure as its own line; with savings, one "file_read" record (sender
// "MCP" when none or blank is given).
std::string readFilesCompact(const std::string& root, const std::vector<std::string>& files,
                             const projects::SessionsDBPtr& savings,
                             std::optional<std::string> sender);

// Lines first..last of the file, numbered, headed by "<shown> lines F-T (raw,
// verbatim)". CR LF reads as LF; a final line feed leaves one more, empty,
// line. The file is streamed: reading stops after the window, and only a
// first line beyond the end reads to the end (for the count of the error).
Result<std::string> readRawLineRange(const std::string& absPath, std::string_view shown,
                                     int64_t first, int64_t last);

// The folder of a listed project; nullopt when the ID is not listed.
std::optional<std::string> listedProjectFolder(const std::string& project);

// Queues one savings record of a served answer on the project's savings log:
// the sender of the request and, from the request context, the raw request
// and the code-map references.
void recordViewSaving(const std::string& project, const Request& r, std::string_view tool,
                      std::string_view query, int64_t tokens);

// Registers the five routes in their slots of the per-project router
// (apiOutline, apiDomain, apiFlow, apiTree, apiReadcomp).
Status installCodeViewRoutes();

}  // namespace zv::web
