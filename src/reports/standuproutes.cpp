/*
 * Answers the HTTP requests that list, generate, reshare and confirm standup reports, and hooks
 * them into the tasks and teamrt modules together with the handlers for reports arriving from the
 * team. Each route first asks for a manager context and stops when it gets none. Generate and
 * confirm write a report to the local store before publishing it, so a failed share still leaves
 * the report saved. Replies, stored records and team payloads share one JSON form, that of
 * reportToJson and reportFromJson. The modules reach this code through what installStandups
 * registers.
 */
#include <charconv>
#include <set>

#include "base/http_iface.h"
#include "base/seam.h"
#include "base/text.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "reports/standup.h"
#include "reports/testing/standup.h"
#include "tasks/managerview.h"
#include "tasks/routeparts.h"
#include "tasks/taskroutes.h"
#include "tasks/teamtasks.h"
#include "tasks/views.h"
#include "teamrt/manager.h"
#include "teamrt/memberexport.h"

namespace zv::reports {

namespace {

Seam<StandupSeams>& standupSeams() {
  return projects::services().state<Seam<StandupSeams>>();
}

// A decimal above 0, else 0 (no limit).
size_t limitOf(std::string_view text) {
  // The whole text has to be one number: "20" gives 20, while "20x", "+5", "-3", an empty text and
  // a value too large for int64 all give 0.
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n <= 0) return 0;
  return static_cast<size_t>(n);
}

// A missing key and a value that is not a string both come back as an empty string, so callers
// test for empty and then apply their default or their error.
std::string bodyText(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? std::string(trimSpace(it->get<std::string>()))
                                             : std::string();
}

}  // namespace

void setStandupSeams(StandupSeams s) {
  standupSeams().set(std::move(s));
}

void apiReportsList(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<tasks::ManagerCtx> c = tasks::managerContext(w, project, false);
  if (!c) return;
  const std::string member = r.queryValue("member");
  std::string filter;
  // For a non-admin the filter is set to the caller's own identity, and the member parameter may
  // just repeat it, as "me" or spelled exactly like c->me. For an admin an empty member leaves the
  // filter empty, which lists everybody.
  if (!c->admin) {
    if (!member.empty() && member != "me" && member != c->me)
      return tasks::routes::writeForbidden(w, "a member sees their own standups only");
    filter = c->me;
  } else {
    filter = member == "me" ? c->me : member;
  }
  const std::string day(trimSpace(r.queryValue("day")));
  const size_t limit = limitOf(r.queryValue("limit"));
  const std::string kind = r.queryValue("kind");
  Json reports = Json::array();
  std::set<std::string, std::greater<>> days;
  size_t count = 0;
  // listReports returns the newest day first, so a limit of 5 keeps the five newest reports that
  // pass the filters.
  for (const Report& rep : listReports(c->sdb)) {
    if (!filter.empty() && !equalFold(rep.memberEmail, filter)) continue;
    const bool agentWork = isAgentWorkReport(rep);
    // An empty kind hides agent work, "agent" shows nothing else, and any other value passes both
    // tests and returns the two sorts together.
    if (kind.empty() && agentWork) continue;
    if (kind == "agent" && !agentWork) continue;
    // Noted before the day test, so a request for one day still learns the other days of the
    // reports visited. The set is ordered by std::greater, which puts the newest day first.
    days.insert(rep.day);
    if (!day.empty() && rep.day != day) continue;
    reports.push_back(reportToJson(rep));
    if (limit > 0 && ++count >= limit) break;
  }
  Json out = Json::object();
  out["ok"] = true;
  out["count"] = reports.size();
  out["reports"] = std::move(reports);
  out["days"] = Json(std::vector<std::string>(days.begin(), days.end()));
  out["admin"] = c->admin;
  if (c->admin) {
    out["last_generated"] = reportsLastDay(c->sdb);
    out["next_from"] = reportsFromDay(c->sdb, tasks::taskNow().time);
  }
  writeJSON(w, out);
}

// Builds the reports for a range of days, then stores and publishes them one by one, moves the
// last-generated marker and records a single timeline event for the whole run. A body that cannot
// be read counts as an empty one, which selects the default range.
void apiReportsGenerate(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<tasks::ManagerCtx> c = tasks::managerContext(w, project, true);
  if (!c) return;
  std::string err;
  const Json body = tasks::routes::readSmallBody(r, err).value_or(Json::object());
  const OffsetTime now = tasks::taskNow();
  std::string from = bodyText(body, "from"), to = bodyText(body, "to");
  // Without "from" the range starts at the last generated day, or six days before today when
  // nothing was generated yet; without "to" it ends today, in local time.
  if (from.empty()) from = reportsFromDay(c->sdb, now.time);
  if (to.empty()) to = formatLocal(now.time, "%Y-%m-%d");
  Result<std::vector<Report>> made = generateReports(standupContextOf(*c), from, to, now);
  if (!made) return writeErr(w, 400, made.message());
  // A run that made nothing answers "reports": null, not an empty array; the loop below then has
  // no pass, so push_back is not reached on the null.
  Json reports = made->empty() ? Json(nullptr) : Json::array();
  std::vector<std::string> notShared;
  std::set<std::string> members;
  for (const Report& rep : *made) {
    // Stored before it is published. A store error ends the request before the marker moves, so
    // the next default range still starts at the old day.
    if (Status st = putReport(c->sdb, rep); !st.isOk()) return writeErr(w, 500, st.message());
    projects::TeamShareResult res = publishReport(c->root, c->teamID, rep);
    // A queued report counts as on its way; just those neither shared nor queued are named in the
    // reply, and they do not fail the request.
    if (!res.shared && !res.queued) notShared.push_back(rep.id + ": " + res.message);
    members.insert(rep.memberEmail);
    reports.push_back(reportToJson(rep));
  }
  setReportsLastGenerated(c->sdb, to);
  projects::Event ev;
  ev.Kind = "manager";
  ev.Action = "generated";
  ev.ObjectID = "reports";
  ev.Agent = projects::determineSender(r);
  ev.Summary = "standup reports generated " + from + " \xE2\x86\x92 " + to + ": " +
               std::to_string(made->size()) + " report(s), " + std::to_string(members.size()) +
               " member(s)";
  Json diff = Json::object();
  diff["from"] = from;
  diff["members"] = members.size();
  diff["reports"] = made->size();
  diff["to"] = to;
  ev.DiffJSON = encodeJSON(diff);
  projects::emitEvent(c->root, std::move(ev));
  Json out = Json::object();
  out["ok"] = true;
  out["from"] = from;
  out["to"] = to;
  out["reports"] = std::move(reports);
  out["count"] = made->size();
  // Read back instead of repeating "to", because the marker never moves backwards: with a marker
  // of 2024-05-10, a run up to 2024-05-07 still answers 2024-05-10.
  out["last_generated"] = reportsLastDay(c->sdb);
  if (!notShared.empty()) out["not_shared"] = notShared;
  writeJSON(w, out);
}

void apiReportsReshare(web::Response& w, web::Request&, const std::string& project) {
  std::optional<tasks::ManagerCtx> c = tasks::managerContext(w, project, true);
  if (!c) return;
  auto [shared, failed] = reshareReports(c->root, c->teamID, c->sdb);
  Json out = Json::object();
  out["ok"] = failed.empty();
  out["shared"] = shared;
  out["failed"] = failed.empty() ? Json(nullptr) : Json(failed);
  writeJSON(w, out);
}

// Confirms one task line of a report: the percent goes to the task first, and after that succeeds
// the report's line is marked and published. The reply carries both, so a client can refresh them
// together.
void apiReportConfirm(web::Response& w, web::Request& r, const std::string& project,
                      const std::string& rid) {
  std::optional<tasks::ManagerCtx> c = tasks::managerContext(w, project, true);
  if (!c) return;
  std::string err;
  std::optional<Json> body = tasks::routes::readSmallBody(r, err);
  std::optional<int64_t> pct;
  bool parsed = body.has_value();
  // A pct that is not an integer, such as 12.5, or a task_id that is not a string clears parsed;
  // taskRef then stays empty and the request ends in the 400 below. A null pct is treated like a
  // missing one.
  if (parsed) {
    if (auto it = body->find("pct"); it != body->end() && !it->is_null()) {
      if (it->is_number_integer())
        pct = it->get<int64_t>();
      else
        parsed = false;
    }
    if (auto it = body->find("task_id"); it != body->end() && !it->is_string()) parsed = false;
  }
  const std::string taskRef = parsed ? bodyText(*body, "task_id") : std::string();
  if (taskRef.empty()) return writeErr(w, 400, "task_id required");
  // Accepts the task's id exactly or its key in any letter case. If several lines match, the last
  // one wins. The result points into rep, which has to outlive it.
  auto lineOf = [&](const Report& rep) -> const ReportTask* {
    const ReportTask* found = nullptr;
    for (const ReportTask& t : rep.tasks)
      if (t.taskID == taskRef || equalFold(t.key, taskRef)) found = &t;
    return found;
  };
  std::optional<Report> rep = getReport(c->sdb, rid);
  if (!rep) return writeErr(w, 404, "report not found");
  const ReportTask* line = lineOf(*rep);
  if (!line) return writeErr(w, 404, "that task is not in this report");
  const std::string taskID = line->taskID;
  // Without a pct the line's proposed percent is confirmed. An explicit 0 is kept, since the test
  // is on the optional and not on its value.
  tasks::ConfirmResult done =
      tasks::confirmTaskPct(*c, taskID, pct ? pct : std::optional<int64_t>(line->proposedPct),
                            projects::determineSender(r), rid);
  if (done.status != 200) return writeErr(w, done.status, done.error);
  // The read-update-write of the report runs under the reports lock, so a
  // copy received meanwhile is compared against the confirmed one rather
  // than overwritten by it.
  Report updated;
  {
    std::lock_guard lk(reportStoreMu());
    std::optional<Report> current = getReport(c->sdb, rid);
    if (!current) return writeErr(w, 404, "report not found");
    if (auto seam = standupSeams().ref(); seam->confirmBetweenReadAndWrite)
      seam->confirmBetweenReadAndWrite();
    const OffsetTime now = tasks::taskNow();
    for (ReportTask& t : current->tasks)
      if (t.taskID == taskID) {
        t.confirmed = true;
        t.actualPct = done.task.ActualPct;
        t.confirmedAt = now;
        t.confirmedBy = c->me;
      }
    // The new time is what makes other devices take this copy: storeRemoteReport drops a report
    // that is not newer than its own.
    current->updatedAt = now;
    if (Status st = putReport(c->sdb, *current); !st.isOk()) return writeErr(w, 500, st.message());
    // Moved out of the block so that sealing and publishing run after the lock is released and do
    // not hold up other writers of reports.
    updated = std::move(*current);
  }
  (void)publishReport(c->root, c->teamID, updated);
  Json out = Json::object();
  out["ok"] = true;
  out["report"] = reportToJson(updated);
  out["task"] = tasks::taskViewToJson(tasks::taskView(done.task, tasks::taskNow().time));
  tasks::addPublicationKeys(out, done.published);
  writeJSON(w, out);
}

// Registers the appliers, routes and report sources with the modules that call them, which thus
// need no direct call into this namespace. The appliers return parsing errors to their caller; a
// well-formed report that is not meant for this device ends as ok inside the applyRemote
// functions.
void installStandups() {
  tasks::TeamReportAppliers appliers;
  appliers.report = [](const SessionsDBPtr& sdb, const std::string& teamID,
                       std::string_view payload) -> Status {
    Result<Json> j = parseJSON(payload);
    if (!j) return j.status();
    Result<Report> r = reportFromJson(*j);
    if (!r) return r.status();
    return applyRemoteReport(sdb, teamID, *r);
  };
  appliers.sealed = [](const SessionsDBPtr& sdb, const std::string& teamID,
                       std::string_view payload) -> Status {
    Result<Json> j = parseJSON(payload);
    if (!j) return j.status();
    Result<SealedReport> env = sealedReportFromJson(*j);
    if (!env) return env.status();
    return applyRemoteSealedReport(sdb, teamID, *env);
  };
  tasks::setTeamReportAppliers(std::move(appliers));
  tasks::ManagerReportRoutes routes;
  routes.list = apiReportsList;
  routes.generate = apiReportsGenerate;
  routes.reshare = apiReportsReshare;
  routes.confirm = apiReportConfirm;
  tasks::setManagerReportRoutes(std::move(routes));
  teamrt::ManagerReportDays days;
  days.last = reportsLastDay;
  days.from = reportsFromDay;
  days.list = [](const SessionsDBPtr& sdb) {
    std::vector<Json> out;
    for (const Report& r : listReports(sdb))
      out.push_back(reportToJson(r));
    return out;
  };
  teamrt::setManagerReportDays(std::move(days));
  teamrt::setMemberReportsSource([](const SessionsDBPtr& sdb) {
    std::vector<Json> out;
    for (const Report& r : listReports(sdb))
      out.push_back(reportToJson(r));
    return out;
  });
}

}  // namespace zv::reports
