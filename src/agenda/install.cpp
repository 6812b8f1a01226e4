/*
 * Fills the router's agenda slot with a handler that passes on only `a.rest` of the route
 * arguments.
 */
#include "agenda/install.h"

#include "agenda/routes.h"
#include "web/routes.h"

namespace zv::agenda {

Status installAgenda() {
  return web::setRouteHandler("routeAgenda",
                              [](web::Response& w, web::Request& r, const web::RouteArgs& a) {
                                routeAgenda(w, r, a.rest);
                              });
}

}  // namespace zv::agenda
