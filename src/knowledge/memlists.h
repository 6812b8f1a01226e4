// The short lists of a project's memory, for agents and the dashboard to
// survey before they fetch single records whole:
//
//   GET /api/project/<id>/topics    the journal topics with counts
//   GET /api/project/<id>/notes     the notes in short form, counted by kind
//   GET /api/project/<id>/codemaps  the code maps in short form
//
// Each answers {"count", "total", <rows>, "hint"}: "total" is the number of
// rows that passed the filters, "count" those kept under "limit" (default
// 200, no upper bound), and the hint names the route that gives one record
// whole. "full=1" on notes and code maps answers their whole listing
// instead. An unknown project is 404 "project not found"; a project whose
// databases cannot be opened lists nothing.
//
// Thread-safety: free functions that only read; the stores take their own
// read transactions. Safe from any thread.
#pragma once

#include <string>

#include "base/http_iface.h"
#include "base/httpreq.h"

namespace zv::knowledge {

inline constexpr std::string_view kTopicsHint =
    "a topic's memory: GET /get?topic=<topic> (CLI: zorvane get <projectid> <topic>; MCP: "
    "memory_get{topic})";
inline constexpr std::string_view kNotesHint =
    "one note whole: GET /note?op=get&id=<id> (MCP: notes_get{id}); every field: /notes?full=1";
inline constexpr std::string_view kCodeMapsHint =
    "files and symbols of one: /codemaps?full=1&query=<key>, or use the key in a search: GET "
    "/query?q=<key> <term> (the key starts with $)";

// The trimmed "limit" as a decimal number; 200 when missing, not a number
// or below 1.
int restListLimit(const web::Request& r);
// "full" trimmed and lower-cased is "1", "yes" or "true".
bool restListFull(const web::Request& r);

void apiTopicsList(HttpResponse& w, web::Request& r, const std::string& project);
void apiNotesList(HttpResponse& w, web::Request& r, const std::string& project);
void apiCodeMapsList(HttpResponse& w, web::Request& r, const std::string& project);

}  // namespace zv::knowledge
