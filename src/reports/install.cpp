/*
 * Installs usage reports first, stopping on their error, then the standup forms, and returns the
 * status of registering the project's procedure handler.
 */
#include "reports/install.h"

#include "reports/reports.h"
#include "reports/standup.h"
#include "reports/usagereport.h"
#include "web/projectrouter.h"

namespace zv::reports {

Status installReports() {
  if (Status st = installUsageReports(); !st.isOk()) return st;
  installStandups();
  return web::setProjectHandler(
      "apiProcedure", [](web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
        apiProcedure(w, r, a.project);
      });
}

}  // namespace zv::reports
