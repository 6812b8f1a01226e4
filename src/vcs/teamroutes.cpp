/*
 * Maps a method and exact path to a handler through a copy-on-write table held in the current
 * services object. Registration publishes a fresh copy under the mutex, while routeTeams43 takes a
 * reference to the current one and works on it without the lock.
 */
#include "vcs/teamroutes.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/http_iface.h"
#include "base/json.h"
#include "base/text.h"
#include "projects/services.h"
#include "vcs/lfsroutes.h"
#include "web/guards.h"

namespace zv::vcs {

namespace {

using RouteKey = std::pair<std::string, std::string>;  // method, path
using RouteTable = std::map<RouteKey, Teams43Handler>;

struct Table {
  std::mutex mu;
  std::shared_ptr<const RouteTable> routes = std::make_shared<RouteTable>();
};

// The run's table, in its services object: a test's own object starts with
// none of the daemon's routes.
Table& table() {
  return projects::services().state<Table>();
}

std::shared_ptr<const RouteTable> routesRef() {
  Table& t = table();
  std::lock_guard lk(t.mu);
  return t.routes;
}

}  // namespace

void addTeams43Route(std::string method, std::string path, Teams43Handler h) {
  Table& t = table();
  std::lock_guard lk(t.mu);
  // Published tables are never changed in place, because a request on another thread may still be
  // reading one.
  auto next = std::make_shared<RouteTable>(*t.routes);
  RouteKey key{std::move(method), std::move(path)};
  if (h) {
    (*next)[std::move(key)] = std::move(h);
  } else {
    // An empty handler removes the route; an unknown key is no error.
    next->erase(key);
  }
  t.routes = std::move(next);
}

bool routeTeams43(web::Response& w, web::Request& r, std::string_view path) {
  // This reference keeps the handler alive while it runs, even if its route is replaced meanwhile.
  std::shared_ptr<const RouteTable> routes = routesRef();
  auto it = routes->find(RouteKey{r.method, std::string(path)});
  if (it == routes->end()) return false;
  // A refused session counts as served, so the caller does not go on to treat the path as unknown.
  if (!web::requireWebAuth(w, r)) return true;
  it->second(w, r);
  return true;
}

void writeTeamError(web::Response& w, int status, std::string_view code, std::string_view message) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = std::string(code);
  j["code"] = std::string(code);
  j["message"] = std::string(message);
  writeJSON5(w, status, j);
}

Status installTeamRoutes() {
  installLFSTeamRoutes();
  return Status::ok();
}

}  // namespace zv::vcs
