// The project settings page's routes under /api/project/{id}/: the settings
// (config), the exclude and include lists (exclude-add, exclude-remove,
// path-add, path-remove; each change re-indexes the project once), rename and
// move (edit) and the active project (activate).
//
// Lists: exclude entries are trimmed, "\" turned into "/" and stripped of
// leading and trailing "/"; include entries are "*" for the project folder
// itself, else a path relative to the project folder with "/" separators. An
// include entry that does not lie inside the project folder is refused. The
// include, exclude and activate routes answer "ok" as the text "true".
//
// edit: a rename is open to any caller of the local API; a move (the folder
// changes) needs the dashboard session and a folder that passes the checks of
// project management ("one folder, one project", no system folder). Team
// projects are renamed and moved from the team routes only (403).
//
// Thread-safety: every handler is safe from any thread. One lock per project
// (in the run's services object) serialises each read-change-write of its
// settings file; the folder check of a move runs inside the change of the
// project list, so two projects cannot move to one folder at once; the
// active project is written under the global configuration's own lock.
#pragma once

#include <string>

namespace zv {
struct HttpResponse;
}
namespace zv::web {
class Request;
class Response;
}  // namespace zv::web

namespace zv::views {

// Longest project name kept by edit, in code points.
inline constexpr size_t kEditNameMax = 120;

void apiConfig(web::Request& r, HttpResponse& w, const std::string& id);
void apiExcludeAdd(web::Request& r, HttpResponse& w, const std::string& id);
void apiExcludeRemove(web::Request& r, HttpResponse& w, const std::string& id);
void apiPathAdd(web::Request& r, HttpResponse& w, const std::string& id);
void apiPathRemove(web::Request& r, HttpResponse& w, const std::string& id);
// Needs the web::Response for the dashboard-session guard of a move.
void apiProjectEdit(web::Request& r, web::Response& w, const std::string& id);
void apiActivate(web::Request& r, HttpResponse& w, const std::string& id);

// The include entry path-add stores for a value (trimmed); "" with *outside
// set when the value names a folder outside the project folder.
std::string includeEntryFor(const std::string& root, const std::string& value, bool* outside);
// The exclude entry exclude-add stores for a value.
std::string excludeEntryFor(const std::string& value);

}  // namespace zv::views
