/*
 * Sets the built-in program searches as the run's lookup, then registers a handler that passes
 * project requests on to routeOrch.
 */
#include "orch/install.h"

#include "orch/programs.h"
#include "orch/routes.h"
#include "web/projectrouter.h"

namespace zv::orch {

Status installOrch() {
  setProgramLookup({orchFindBinDefault, findAgentBinDefault});
  return web::setProjectHandler(
      "routeOrch", [](web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
        routeOrch(w, r, a.project, a.extra);
      });
}

}  // namespace zv::orch
