// The manager's planner view of a team project: one row per team member
// (their tasks, the files they worked on lately, counts by status, the tasks
// waiting for the plan to be sent), the members of the roster first, then
// the assignees no longer on it, the unassigned tasks last. Activity comes
// from one oldest-first walk over the project's whole timeline per request.
//
// Route: GET /api/project/{id}/manager/planner, owner or admin only, through
// the table of the manager router (routeManager), with the four standup
// report forms another area fills (setManagerReportRoutes) and the team
// costs the usage area fills (setManagerCostsRoute); every other path
// below "manager" answers 501 naming its route.
//
// Also the routes of the person's tasks, the team workflow and the manager
// installed in the project router (installPlannerRoutes).
//
// Thread-safety: handlers run on any request worker and take no lock; the
// walk holds a read transaction for one batch of events at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "tasks/taskroutes.h"
#include "web/request.h"

namespace zv::tasks {

// A member of the team roster as the manager view reads it.
struct RosterMember {
  std::string email, name, role, status;
  std::string userID;
  projects::TeamMember record;  // the whole record, presence filled
};
// The roster of the context's team: the installed source's list (the team
// runtime fills it: the record's members, else the team service's, with
// presence, in the one member order), else the record's members in the
// team's order.
std::vector<RosterMember> managerRoster(const ManagerCtx& c);
using ManagerRosterSource = std::function<std::vector<projects::TeamMember>(const ManagerCtx&)>;
void setManagerRosterSource(ManagerRosterSource src);

// The planning source of the project's manager settings ("settings" of the
// manager meta: "planning" trimmed and lower-cased), "zorvane" when empty or
// absent.
std::string managerPlanningFor(const SessionsDBPtr& sdb);
// The planning source unless it is "zorvane"; then the source of the first
// task (listTasks order) that is neither empty, "zorvane" nor "personal";
// else "zorvane".
std::string managerTaskSource(const SessionsDBPtr& sdb);

// Whether the event's agent field names an agent: not blank, the kind none
// of "audit", "connect", "manager", "project", "task", and the field neither
// beginning with "Dashboard" nor "cURL".
bool managerIsAgentLabel(const projects::Event& ev);

// The standup report forms of the manager router, filled by the reports
// area: GET "reports", POST "reports/generate", POST "reports/reshare" and
// POST "reports/<id>/confirm". Unset members answer 501 like any other path.
using ManagerHandler = std::function<void(web::Response&, web::Request&, const std::string&)>;
struct ManagerReportRoutes {
  ManagerHandler list, generate, reshare;
  std::function<void(web::Response&, web::Request&, const std::string& project,
                     const std::string& reportID)>
      confirm;
};
void setManagerReportRoutes(ManagerReportRoutes routes);

// The team costs below "costs" (the view, its monthly budget and the
// reshare), filled by the usage area; the handler gets the rest of the path
// behind "costs". Unset, those paths answer 501 like any other.
using ManagerCostsHandler = std::function<void(
    web::Response&, web::Request&, const std::string& project, const std::string& rest)>;
void setManagerCostsRoute(ManagerCostsHandler h);

// The views of the manager router that live above this area: the summary
// (the root), "overview", "members", "member-export" and "ci" (GET), and
// every method below "connections" (the handler gets the rest behind
// "connections" with one leading "/"). Unset members answer 501 naming
// their handler.
struct ManagerViewRoutes {
  ManagerHandler summary, overview, members, memberExport, ci;
  ManagerCostsHandler connections;
};
void setManagerViewRoutes(ManagerViewRoutes routes);

void apiManagerPlanner(web::Response& w, web::Request& r, const std::string& project);
// The rows in order: GET "" (summary), "planner", "overview", "members",
// "member-export", "ci"; "connections/…" any method; the standup report
// forms; "costs/…" any method; everything else, a known path with another
// method too, 404 "unknown manager endpoint".
void routeManager(web::Response& w, web::Request& r, const std::string& project,
                  const std::string& rest);

// The acting identity's least form (the signed-in person's e-mail in lower
// case) unless one is installed, the agents' block of personal tasks, and the
// routes "mytasks" and "manager" of the project router.
Status installPlannerRoutes();

}  // namespace zv::tasks
