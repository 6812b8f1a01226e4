// The route-registration API through which the other areas plug their
// handlers into the top-level router. Each slot carries the name of the
// handler the router hands a route to ("handleSSE", "apiProjects",
// "routeProject", …; routeSlots() lists them with their routes).
//
// Two kinds of slot:
// - handler slots: the handler writes the whole answer. While nothing is
//   registered the route answers 501 with a JSON error naming the route.
// - router slots (pfServe, serveUIBundle, routeTeams, routeUIAPI): the router
//   may decline (return false without writing anything), and the request then
//   goes on down the table. While nothing is registered the slot declines.
//
// Registration normally happens before the web side starts; it is safe at any
// time (a request sees the table before or after the change). The table
// belongs to the run's services object (projects/services.h): a test that
// installs its own starts with every slot empty.
//
// Thread-safety: all functions are safe from any thread (one read-write lock).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "web/request.h"

namespace zv::web {

struct RouteArgs {
  // What follows the route's prefix ("" when nothing does), or the whole path
  // for the handlers that take it (apiSelfUpdate, routeTeams, routeUIAPI).
  std::string rest;
  // The project word of the per-project routes (routeProject, routeAlerts,
  // routeConnect); empty elsewhere.
  std::string project;
};

using RouteHandler = std::function<void(Response& w, Request& r, const RouteArgs& a)>;
// Returns false, having written nothing, to decline the request.
using RouteRouter = std::function<bool(Response& w, Request& r, const RouteArgs& a)>;

enum class SlotKind { Handler, Router };
struct RouteSlot {
  std::string_view name;
  SlotKind kind;
  std::string_view route;  // the route(s) it serves, for messages and docs
};
const std::vector<RouteSlot>& routeSlots();

// Fails for an unknown name or a name of the other kind.
Status setRouteHandler(std::string_view name, RouteHandler h);
Status setRouteRouter(std::string_view name, RouteRouter r);
// Empties one slot again.
void clearRoute(std::string_view name);

// Used by the router: runs the handler of a slot, or answers 501 naming the
// route when the slot is empty.
void callRoute(std::string_view name, Response& w, Request& r, const RouteArgs& a);
// Runs the router of a slot; false when it declined or the slot is empty.
bool tryRoute(std::string_view name, Response& w, Request& r, const RouteArgs& a);
// True when a handler or router is registered in the slot.
bool routeRegistered(std::string_view name);

}  // namespace zv::web
