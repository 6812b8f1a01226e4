/*
 * Binds the view handlers to the web router's named slots, stopping at the first slot that is
 * refused and returning its status. Slots bound before that stay bound, so a caller should treat
 * an error as a failed start.
 */
#include "views/install.h"

#include <string_view>

#include "views/indexroutes.h"
#include "views/projectlist.h"
#include "views/projectsettings.h"
#include "web/projectrouter.h"
#include "web/routes.h"

namespace zv::views {

namespace {

using Plain = void (*)(web::Request&, HttpResponse&, const std::string&);

// Adapts a handler to the router, which passes the response first and the project inside its route
// arguments. The lambda holds only a function pointer, so it stays valid after the table below is
// gone.
Status project(std::string_view slot, Plain fn) {
  return web::setProjectHandler(
      std::string(slot), [fn](web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
        fn(r, w, a.project);
      });
}

}  // namespace

Status installProjectViewRoutes() {
  Status st = web::setRouteHandler("apiProjects", [](web::Response& w, web::Request& r,
                                                     const web::RouteArgs&) { apiProjects(r, w); });
  if (!st.isOk()) return st;
  struct Slot {
    std::string_view name;
    Plain fn;
  };
  // Names must match the router's slot names; the order matters only for which failure is returned
  // first.
  const Slot slots[] = {
      {"apiProjectSeen", apiProjectSeen},
      {"apiConfig", apiConfig},
      {"apiExcludeAdd", apiExcludeAdd},
      {"apiExcludeRemove", apiExcludeRemove},
      {"apiPathAdd", apiPathAdd},
      {"apiPathRemove", apiPathRemove},
      {"apiActivate", apiActivate},
      {"apiBootstrap", apiBootstrap},
      {"apiReinit", apiReinit},
      {"apiIndexControl", apiIndexControl},
      {"apiStats", apiStats},
      {"apiSavings", apiSavings},
      {"apiDBStats", apiDBStats},
      {"apiDBArchive", apiDBArchive},
      {"apiSysLog", apiSysLog},
      {"apiSysLogDelete", apiSysLogDelete},
      {"apiSysLogDates", apiSysLogDates},
  };
  for (const Slot& s : slots)
    if (Status one = project(s.name, s.fn); !one.isOk()) return one;
  return web::setProjectHandler(
      "apiProjectEdit", [](web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
        apiProjectEdit(r, w, a.project);
      });
}

}  // namespace zv::views
