/*
 * Connects the reports to the web route, the memory recorder, the session end and the planner by
 * handing each a callback. Those parts then reach the report functions through the installed
 * callbacks. It has to run before the first request or session end that should produce a report.
 */
#include "agents/taskend.h"
#include "base/files.h"
#include "base/gosafe.h"
#include "knowledge/memoryset.h"
#include "planner/earlystart.h"
#include "planner/links.h"
#include "reports/agentreports.h"
#include "teamrt/state.h"
#include "web/projectrouter.h"

namespace zv::reports {

Status installAgentReports() {
  Status st = web::setProjectHandler(
      "apiReports", [](web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
        apiReports(w, r, a.project);
      });
  // When the route can't be registered, the install stops here with no recorder, hook or seam set.
  if (!st.isOk()) return st;

  knowledge::setReportRecorder([](const SessionsDBPtr& sdb, const std::string& root,
                                  std::string_view agent, std::string_view session,
                                  std::string_view topic, std::string_view recordID,
                                  std::string_view report) {
    RecordedReport rec =
        reportRecord(sdb, root, agent, session, topic, recordID, report, nowTime());
    return knowledge::ReportLines{std::move(rec.lines), std::move(rec.notices)};
  });

  agents::SessionReportHooks hooks;
  hooks.onEnd = [](const std::string& root, std::string_view code) {
    if (root.empty() || code.empty()) return;
    // The task may outlive this call, so it owns copies of root and code; a captured string_view
    // could dangle.
    goSafe("session-report",
           [root, c = std::string(code)] { sessionReportEnd(root, c, nowTime()); });
  };
  hooks.text = [](const std::string& root, const SessionsDBPtr& sdb, std::string_view code,
                  SysTime now) { return sessionReportText(root, sdb, code, now); };
  agents::setSessionReportHooks(std::move(hooks));

  SharingSeams s;
  s.shareAgentsOn = teamrt::shareAgentsOn;
  // A session without a live planner link gives an empty task id, the value that stands for no
  // task.
  s.planTaskOf = [](const std::string&, const SessionsDBPtr& sdb, std::string_view code) {
    std::optional<planner::plannerLiveLink> l = planner::plannerLiveGet(sdb, code);
    return l ? l->taskID : std::string();
  };
  s.depsEarlyLine = [](const std::string& root, const SessionsDBPtr& sdb, std::string_view code,
                       SysTime started) {
    return planner::taskDepsEarlyLine(root, sdb, code, started);
  };
  setSharingSeams(std::move(s));
  return Status::ok();
}

}  // namespace zv::reports
