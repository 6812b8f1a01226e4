// Project add, rename, move and remove: the four write operations of the
// dashboard's project manager, each answering JSON (refusals in the shape of
// folders.h). The same handlers carry out an approved agent project request,
// called in process with the body the dashboard would have posted.
//
// Project management never touches a project's files. Add validates the
// folder, registers it under a new id (the name's slug, lengthened by "_"
// until unique), persists the list, opens the project and indexes it in the
// background ("bootstrap <folder>"). Rename changes the display name. Move
// re-registers the project at the new folder, closes and releases the old one,
// carries its knowledge and records the moved-root alias, then reopens and
// indexes it. Remove unregisters the project and, only when asked
// (delete_index_data), deletes its data folders — only a ".zorvane" folder
// directly under the project folder or a folder inside "<state>/projects",
// never through a link. Each change records a "project" event and a log line.
//
// Routes (registered into the web router by the top layer; every one answers
// only a browser that holds a dashboard session, the caller applies that
// guard): POST /api/project/add, POST /api/project/{id}/rename|move|remove.
//
// Concurrency: the handlers hold no lock across their steps, except that the
// folder check and the list change of an add or a move are serialised, so two
// concurrent requests cannot both register one folder.
//
// Thread-safety: every function is safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "projects/folders.h"

namespace zv {
struct HttpResponse;
}
namespace zv::web {
class Request;
}

namespace zv::projects {

class ProjectHandles;

// The request handler's project caches (by id) that the operations keep in
// step; none until the daemon sets them.
void setManageHandles(ProjectHandles* handles);

// The id stem of a cleaned name: "-", ".", "_", digits and ASCII letters kept,
// every other character one "-", "-" trimmed from both ends, "project" when
// nothing is left.
std::string pmLocalSlug(std::string_view cleanedName);

// The team test of a project folder: its team ids and whether it is a team
// project; refused team_owner_only unless this machine owns the known team.
struct PMTeam {
  std::string teamID;
  std::string teamProjectID;
  bool isTeam = false;
};
std::optional<PMRefusal> pmTeamGuard(const std::string& root, PMTeam* out);

// The checks of a rename, in this order: the name rule (pmCleanName), the
// project with exactly that id (404 not_found "project not found"), the team
// guard. On success *project, *cleaned and (when given) *team are filled.
std::optional<PMRefusal> pmCheckRename(const std::string& id, std::string_view name,
                                       AppProject* project, std::string* cleaned,
                                       PMTeam* team = nullptr);
// The checks of a move, in this order: the project by id (404 not_found), the
// team guard, the folder check with the project's own id left out. On success
// *project, *resolved (the folder resolved through links) and (when given)
// *team are filled.
std::optional<PMRefusal> pmCheckMove(const std::string& id, std::string_view folder,
                                     AppProject* project, std::string* resolved,
                                     PMTeam* team = nullptr);

// Prepares, opens and indexes a project: writes default settings when the
// folder has none, opens its index store and SessionsDB, and starts the
// background tasks "bootstrap <root>" (index run when the index is empty,
// then the watcher) and "connect-auto-project".
void pmOpenAndIndex(const std::string& id, const std::string& root);

// Records a "project" event in the folder's timeline (diff: the texts as a
// JSON object, none when empty).
void pmEmit(const std::string& root, const std::string& action, const std::string& objectID,
            const std::string& summary,
            const std::vector<std::pair<std::string, std::string>>& diff,
            const std::string& eventID = "");

// Deletes the project's data folders (see above): the folders deleted and the
// last error.
struct PMDeleted {
  std::vector<std::string> dirs;
  Status err;
};
PMDeleted pmDeleteIndexData(const std::string& projectRoot, const std::string& dataDir);

// The handlers.
void apiProjectManageAdd(web::Request& r, HttpResponse& w);
void apiProjectManageRename(web::Request& r, HttpResponse& w, const std::string& id);
void apiProjectManageMove(web::Request& r, HttpResponse& w, const std::string& id);
void apiProjectManageRemove(web::Request& r, HttpResponse& w, const std::string& id);

}  // namespace zv::projects
