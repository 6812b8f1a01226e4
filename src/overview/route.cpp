// GET /api/project/{id}/overview: the window, the caller's role and view,
// the model's inputs and the answer; the prompt path's request recorder; the
// area's install.
#include "agents/sessions.h"
#include "base/civildate.h"
#include "base/http_iface.h"
#include "base/text.h"
#include "knowledge/briefseams.h"
#include "overview/overview.h"
#include "planner/bind.h"
#include "projects/registry.h"
#include "projects/timeline.h"
#include "sessiontree/service.h"
#include "tasks/mytasks.h"
#include "tasks/store.h"
#include "web/projectrouter.h"

namespace zv::overview {

namespace {

std::string param(const OVParams& p, const char* k) {
  auto it = p.find(k);
  return it == p.end() ? std::string() : it->second;
}

// Steps through the civil date instead of adding n times 24 hours, so the result is a local
// midnight even when a day in between lasts 23 or 25 hours.
SysTime plusDays(SysTime midnight, int n) {
  return localMidnight(civilFromDays(daysFromCivil(localCivil(midnight).date) + n));
}

}  // namespace

// Builds a half-open window: from is the first midnight, to is the midnight after the last day. A
// refusal is reported in result, and from and to must not be used then; a status of 0 means the
// window is good.
OVWindow ovWindow(const std::string& dayParam, const std::string& toParam, SysTime now) {
  OVWindow w;
  w.day = dayParam;
  if (w.day.empty() || w.day == "today") w.day = formatCivilDate(localCivil(now).date);
  std::optional<CivilDate> d = parseCivilDate(w.day);
  if (!d) {
    w.result = {400, "day must be YYYY-MM-DD"};
    return w;
  }
  w.from = localMidnight(*d);
  w.to = plusDays(w.from, 1);
  if (!toParam.empty()) {
    std::optional<CivilDate> e = parseCivilDate(toParam);
    if (!e || daysFromCivil(*e) < daysFromCivil(*d)) {
      w.result = {400, "to must be YYYY-MM-DD, not before day"};
      return w;
    }
    // The to date is included, hence the added day, and the window is cut to eight days from the
    // first. Day 2026-03-01 with to 2026-03-11 would end at midnight of 03-12, but the minimum
    // picks 03-09.
    w.to = std::min(localMidnight(civilFromDays(daysFromCivil(*e) + 1)), plusDays(w.from, 8));
  }
  return w;
}

// Writes out only at the very end, so a refusal at any step leaves the caller's view as it was. A
// status of 0 means success.
OVResult overviewFor(const std::string& projectID, const AppProject& p, const OVParams& params,
                     SysTime now, OVView& out) {
  projects::SessionsDBPtr sdb = web::projectHandles().sdb(projectID);
  if (!sdb || !sdb->sessions()) return {500, "the project's store is not open"};
  const OVWindow win = ovWindow(param(params, "day"), param(params, "to"), now);
  if (win.result.status != 0) return win.result;
  const std::string day = win.day;
  ovIn in;
  in.from = win.from;
  in.to = win.to;
  in.id = projectID;
  in.root = p.Path;
  in.sdb = sdb;
  in.now = now;
  in.cfg = views::plannerHoursCfg(p.Path);
  in.me = projects::eventAuthorIdentity();
  const std::string res = param(params, "res");
  // An explicit res wins. Without one, only a window longer than 48 hours gets hourly buckets, so
  // two ordinary days stay in minutes while two days holding a 25-hour one, 49 hours in all,
  // switch to hours.
  if (res == "hour" || (res.empty() && in.to - in.from > std::chrono::hours(48))) in.bucket = 60;
  const std::string view = param(params, "view");
  const views::OVTeam team = views::ovTeamOf(p.Path);
  if (team.team) {
    in.team = true;
    in.me = team.me;
    // Any role other than these two, including an empty one, counts as a plain member.
    in.admin = team.role == "owner" || team.role == "admin";
    in.role = in.admin ? "manager" : "member";
    // The full list is kept next to the filtered one because the waits in ovModel::answer are
    // worked out over every task. An admin's filtered list is also complete, whichever view was
    // asked for.
    in.all = tasks::listTasks(sdb);
    for (const Task& t : in.all)
      if (in.admin || view == "team" || equalFold(t.AssigneeEmail, in.me)) in.tasks.push_back(t);
  } else {
    in.all = tasks::listMyTasks(sdb);
    in.tasks = in.all;
  }
  // A view that is not allowed is not an error: a member asking for the manager view, or a
  // personal project asking for either, just keeps the default view.
  if (in.admin && (view == "manager" || view.empty()))
    in.view = "manager";
  else if (in.team && view == "team")
    in.view = "team";
  const std::string project = projectID, root = p.Path;
  // The callback captures copies, so it does not depend on this function's references, and one
  // fixed now, so the trees of several days are all read for the same instant.
  in.tree = [project, root, now](const std::string& day, const std::string& session,
                                 int64_t limit) {
    return sessiontree::sessionTreeShared(project, root, day, session, limit, now).view;
  };
  // The input is moved into the model here; everything below must read m.in, not in.
  ovModel m = buildOVModel(std::move(in));
  OVView v;
  if (OVResult r = m.answer(std::string(trimSpace(param(params, "node"))), v); r.status != 0)
    return r;
  v.Project = p.Name;
  v.Day = day;
  v.From = m.in.from;
  v.To = m.in.to;
  v.At = now;
  v.View = m.in.view;
  v.Role = m.in.role;
  v.Team = m.in.team;
  v.Me = m.in.me;
  v.Res = m.in.bucket == 60 ? "hour" : "min";
  v.WorkFrom = m.in.cfg.WorkFrom;
  v.WorkTo = m.in.cfg.WorkTo;
  v.IdleMin = m.in.cfg.IdleMin;
  out = std::move(v);
  return {};
}

void apiSuperOverview(web::Response& w, web::Request& r, const std::string& project) {
  if (r.method != "GET") {
    writeErr(w, 405, "GET only");
    return;
  }
  std::optional<AppProject> p = projectByID(project);
  // The second test accepts only a record whose ID is exactly the one in the route.
  if (!p || p->ID != project) {
    writeErr(w, 404, "project not found");
    return;
  }
  // Blanks are trimmed here, so a parameter holding only spaces is handled as one that was not
  // given.
  OVParams params;
  for (const char* k : {"node", "day", "to", "view", "res"})
    params[k] = std::string(trimSpace(r.queryValue(k)));
  const SysTime now = nowTime();
  OVView v;
  if (OVResult res = overviewFor(project, *p, params, now, v); res.status != 0) {
    writeErr(w, res.status, res.message);
    return;
  }
  writeJSON(w, ovViewToJson(v));
}

void overviewRequestOnPrompt(const std::string& root, const projects::SessionsDBPtr& sdb,
                             std::string_view code, std::string_view prompt, SysTime at) {
  const std::string text = views::ovReqText(prompt);
  // Recording is optional: without an open store, without text, or with a code that has no hyphen,
  // the prompt is passed over silently.
  if (!sdb || !sdb->sessions() || text.empty() || code.find('-') == std::string_view::npos) return;
  std::optional<agents::AgentSession> s = agents::agentSessionGet(code, root, sdb);
  // Only a session without a parent can yield a request; prompts given to child sessions are not
  // recorded.
  if (!s || !s->Parent.empty()) return;
  OVRequest r;
  r.At = at;
  r.By = projects::eventAuthorIdentity();
  r.Text = text;
  r.Session = s->ID;
  // The task is optional. When none is found the fields stay empty, and openOff later lists the
  // request among the off-plan nodes.
  if (std::optional<planner::STTask> t = planner::plannerSessionTask(root, sdb, s->ID)) {
    r.Task = t->ID;
    r.TaskKey = t->Key;
  }
  views::ovReqRecord(sdb, std::move(r));
}

Status installOverview() {
  // Starts from the seams already set and changes one member, so hooks installed by others are
  // handed back unchanged.
  knowledge::BriefSeams seams = knowledge::briefSeams();
  seams.overviewRequestOnPrompt = [](const std::string& root, const projects::SessionsDBPtr& sdb,
                                     std::string_view agent, std::string_view prompt, SysTime now) {
    overviewRequestOnPrompt(root, sdb, agent, prompt, now);
  };
  knowledge::setBriefSeams(std::move(seams));
  return web::setProjectHandler(
      "apiSuperOverview", [](web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
        apiSuperOverview(w, r, a.project);
      });
}

}  // namespace zv::overview
