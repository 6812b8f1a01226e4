// The alerts' place in the daemon (see alerts.h, installAlerts).
#include "connect/alerts.h"
#include "projects/freshstart.h"
#include "sessiontree/service.h"
#include "web/routes.h"

namespace zv::connect {

Status installAlerts() {
  // The session tree reads the snapshot without forcing a fresh one.
  sessiontree::setAlertsSnapshotSource(
      [](bool force, SysTime now) { return alertsSnapshot(force, now)->Alerts; });
  // A fresh start of a project's data drops the cache.
  projects::FreshServices fs = projects::freshServices();
  auto before = fs.forget;
  fs.forget = [before](const std::set<std::string>& sessions, const std::set<std::string>& ids) {
    alertsInvalidate();
    if (before) before(sessions, ids);
  };
  projects::setFreshServices(std::move(fs));
  return web::setRouteHandler("routeAlerts",
                              [](web::Response& w, web::Request& r, const web::RouteArgs& a) {
                                routeAlerts(w, r, a.rest, a.project);
                              });
}

}  // namespace zv::connect
