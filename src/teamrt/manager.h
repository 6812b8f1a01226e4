// The manager view's spine above the tasks area: the summary of a team
// project (GET /api/project/{id}/manager), the planning source (the manager
// settings "settings" of the manager meta, published to the team as
// "manager_settings"), the team roster of the manager views, and the
// connections below "manager/connections" through the team's company hub
// (teamrt/hubcall.h). The router itself and the context are the tasks
// area's (tasks/managerview.h, tasks/taskroutes.h); installManagerView fills
// their seams.
//
// Thread-safety: handlers run on any request worker; every read-modify-write
// of the manager meta holds team::managerMetaMu(), released before
// publishing; no lock is held across a hub call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "projects/teamstub.h"
#include "tasks/taskroutes.h"
#include "teamrt/assigned.h"
#include "teamrt/hubcall.h"
#include "web/request.h"

namespace zv::teamrt {

// Sets the planning source (trimmed, lower-cased; "" means "zorvane"): stores
// the settings, publishes them and records the timeline event "planning
// source: <source>". All empty when nothing changed or the store failed.
projects::TeamShareResult setManagerPlanning(const tasks::ManagerCtx& c, std::string_view source);

// The standup days the summary shows and the stored reports the manager
// views read, filled by the reports area; unset: both days "", no report.
// `list` gives every report as its stored JSON, by day descending, then by
// member e-mail.
struct ManagerReportDays {
  std::function<std::string(const projects::SessionsDBPtr&)> last;
  std::function<std::string(const projects::SessionsDBPtr&, SysTime)> from;
  std::function<std::vector<Json>(const projects::SessionsDBPtr&)> list;
};
// The stored reports through the installed `list` (none when unset).
std::vector<Json> managerReports(const projects::SessionsDBPtr& sdb);
void setManagerReportDays(ManagerReportDays d);

void apiManagerSummary(web::Response& w, web::Request& r, const std::string& project);

// "/api/teams/<team>/projects/<project>/connectors" + suffix, ids escaped.
std::string connPath(std::string_view teamID, std::string_view projectID, std::string_view suffix);
// "tracker" with a tracker's provider type gives that type in lower case;
// anything else "zorvane".
std::string planningFromView(std::string_view mapping);
// False when the lower-cased body holds "token", "secret", "password",
// "api_key" or "apikey" anywhere.
bool noSecrets(std::string_view body);
// The picker list under `list` of an object of lists of {"id", "name",
// "private"}; nullopt when the answer is no object.
std::optional<Json> pickList(std::string_view answer, std::string_view list);

void routeManagerConnections(web::Response& w, web::Request& r, const std::string& project,
                             const std::string& rest);
void apiConnectionsOverview(web::Response& w, const tasks::ManagerCtx& c, bool onHub);

// Fills the manager router's summary, connections, overview and CI rows and
// its roster, and adds the protection view to the team routes' table.
void installManagerView();

}  // namespace zv::teamrt
