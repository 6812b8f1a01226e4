#include "entry/usagewiring.h"

#include "agents/hookstatus.h"
#include "base/settings.h"
#include "projects/teamstub.h"
#include "tasks/managerview.h"
#include "tasks/store.h"
#include "tasks/taskroutes.h"
#include "usage/api.h"

namespace zv::entry {

namespace {

tasks::ManagerCtx taskCtx(const usage::UsageManagerCtx& c) {
  tasks::ManagerCtx t;
  t.root = c.root;
  t.sdb = c.sdb;
  t.teamID = c.teamID;
  t.projectID = c.teamProjectID;
  t.role = c.role;
  t.me = c.me;
  t.admin = c.admin;
  return t;
}

}  // namespace

Status installUsageArea() {
  if (Status st = usage::installUsage(); !st) return st;
  tasks::setManagerCostsRoute(
      [](web::Response& w, web::Request& r, const std::string& project, const std::string& rest) {
        usage::routeManagerCosts(w, r, project, rest);
      });
  usage::UsageUpperServices up;
  up.hooksStatus = [](SysTime now) {
    agents::HooksStatus s = agents::hooksStatusSnapshot(now);
    return std::make_pair(agents::hooksStatusJson(s), agents::hooksStatusLine(s));
  };
  up.managerContext = [](web::Response& w, const std::string& project,
                         bool adminOnly) -> std::optional<usage::UsageManagerCtx> {
    std::optional<tasks::ManagerCtx> t = tasks::managerContext(w, project, adminOnly);
    if (!t) return std::nullopt;
    usage::UsageManagerCtx c;
    c.projectID = project;
    if (std::optional<AppProject> p = projectByID(project)) c.projectName = p->Name;
    c.root = t->root;
    c.sdb = t->sdb;
    c.teamID = t->teamID;
    c.teamProjectID = t->projectID;
    if (std::optional<projects::TeamInfo> team = projects::teamByID(t->teamID))
      c.teamName = team->name;
    c.role = t->role;
    c.me = t->me;
    c.admin = t->admin;
    return c;
  };
  up.managerRoster = [](const usage::UsageManagerCtx& c) {
    std::vector<usage::UsageRosterMember> out;
    for (const tasks::RosterMember& m : tasks::managerRoster(taskCtx(c)))
      out.push_back({m.email, m.name, m.role, m.status, m.userID});
    return out;
  };
  up.taskTitles = [](const projects::SessionsDBPtr& sdb) {
    std::map<std::string, std::string> out;
    for (const tasks::Task& t : tasks::listTasks(sdb))
      out[t.Key] = t.Title;
    return out;
  };
  usage::setUsageUpperServices(std::move(up));
  return Status::ok();
}

}  // namespace zv::entry
