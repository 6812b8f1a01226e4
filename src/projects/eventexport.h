// Timeline export: a project's timeline as a JSON document (each event with
// the object it names, as this machine knows it) or as a CSV sheet, streamed
// to the client as a download, then recorded on the timeline as an audit
// event. Also the oldest-first walk of the timeline in bounded batches
// (forEachEventAsc), and the shared pieces of every download: the file name,
// the download headers, the formula guard of CSV cells and the audit event.
//
// Route: GET /api/project/{id}/events/export?format=json|csv&scope=view|all
// (apiEventsExport). Rows are never collected: they go through one 64 KiB
// buffer to the client. A failure part-way (a store error, a client that hung
// up) ends the connection without the closing chunk, so a cut file never
// passes for a whole one, and no audit event is written.
//
// Thread-safety: an export owns its writer and resolver and runs on one
// thread; the free functions are safe from any thread. forEachEventAsc holds a
// read transaction only for one batch of at most 500 keys and calls its
// function outside it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "base/result.h"
#include "projects/dbs.h"
#include "projects/indexservices.h"
#include "projects/timeline.h"

namespace zv {
struct HttpResponse;
}
namespace zv::web {
class Request;
class Response;
}  // namespace zv::web

namespace zv::projects {

class ProjectHandles;

// Keys visited per read transaction of the walk.
inline constexpr size_t kEventWalkBatch = 500;
// Bytes of records read by a walk after which the database's mapped pages are
// given back to the system's page cache.
inline constexpr size_t kEventWalkDropBytes = size_t{8} << 20;
// Calls fn for each event passing the filter (its Limit unused), oldest first;
// returns fn's first error. Nothing with no handle.
Status forEachEventAsc(const SessionsDBPtr& sdb, const std::function<Status(const Event&)>& fn,
                       const EventFilter& f);

// What one export knows about the project's objects; loaded once, on first need.
class ExportResolver {
 public:
  ExportResolver(StorePtr st, SessionsDBPtr sdb, std::string root);
  void load();
  std::string topic(const Event& ev);
  struct Object {
    std::optional<Json> object;
    bool deleted = false;
    bool missing = false;
  };
  Object object(const Event& ev);

 private:
  StorePtr st_;
  SessionsDBPtr sdb_;
  std::string root_;
  bool loaded_ = false;
  std::unordered_map<std::string, Json> notes_, codemaps_, journal_, memories_;
  std::unordered_map<std::string, std::string> lastDel_, lastDelK_;
  std::unordered_map<std::string, Json> resolved_;
};

// The output of a download: false when the client is gone.
using ExportSink = std::function<bool(std::string_view piece)>;

class EventsExportWriter {
 public:
  EventsExportWriter(ExportSink out, std::string format, ExportResolver* res);
  Status begin(const std::string& projectID, const std::string& projectName,
               const std::string& scope, const std::map<std::string, std::string>& filters);
  Status row(const Event& ev);
  Status end();
  int64_t rows() const { return n_; }

 private:
  Status put(std::string_view s);
  Status flush();
  ExportSink out_;
  std::string format_;
  ExportResolver* res_;
  std::string buf_;
  std::string line_;  // a CSV row being put together
  int64_t n_ = 0;
};

struct EventsExportOptions {
  EventFilter filter;
  std::string topic;
  std::string projectID;
  std::string projectName;
  std::string scope;
  std::map<std::string, std::string> filters;
};

// The whole export; the rows written and the first failure.
struct ExportCount {
  int64_t rows = 0;
  Status status;
};
ExportCount writeEventsExport(const ExportSink& out, const std::string& format,
                              const StorePtr& store, const SessionsDBPtr& sdb,
                              const EventsExportOptions& opts);

// One CSV cell guarded against formula interpretation ("'" before a leading
// "=", "+", "-", "@", tab or CR), and the CSV quoting of a cell.
std::string csvCell(std::string_view text);
std::string csvQuote(std::string_view cell);
// csvQuote of head + cell appended to out, where head ("" or "'") is neither
// quoted for nor white space; appendCsvCell(out, t) appends
// csvQuote(csvCell(t)).
void appendCsvQuoted(std::string& out, std::string_view cell, std::string_view head = {});
void appendCsvCell(std::string& out, std::string_view text);
// A time as "2025-03-14T08:30:05.120Z".
std::string csvTime(SysTime t);

// "<slug>-<kind>[-<label>][-<extra>]-YYYYMMDD-hhmmss.<ext>" (local time). The
// label and the extra are cleaned alike: each run of characters other than
// ASCII letters, digits, ".", "_" and "-" becomes "-", "-" and "." are trimmed
// from both ends, at most 60 bytes are kept; an empty result is left out.
std::string exportFileName(std::string_view kind, std::string_view label, std::string_view extra,
                           std::string_view ext);
std::string exportFileNameAt(std::string_view kind, std::string_view label, std::string_view extra,
                             std::string_view ext, SysTime now);
std::string brandSlugForFiles();
// Content type, attachment with the quoted name, no-store, nosniff. Control
// characters, '"' and '\\' in the name become "_", so no name can break the
// header line.
void setDownloadHeaders(HttpResponse& w, std::string_view contentType, std::string_view name);
// Records kind "audit", action "exported" with the parameters as the diff.
void emitExportAudit(const std::string& root, const std::string& who, const std::string& summary,
                     const Json& params);

// GET /api/project/{id}/events/export.
void apiEventsExport(web::Response& w, web::Request& r, ProjectHandles& h,
                     const std::string& project);

}  // namespace zv::projects
