/*
 * Fills the project router's named slots with the knowledge handlers at start-up. Most handlers
 * need just the project, so a table and one adapter cover them; the docs handler also needs the
 * route's word and is registered on its own. The first slot that fails ends the installation, and
 * its status goes to the caller.
 */
#include "entry/docroutes.h"

#include "knowledge/codemaprest.h"
#include "knowledge/docsrest.h"
#include "knowledge/projectmap.h"
#include "web/projectrouter.h"

namespace zv::entry {
namespace {

using Fn = void (*)(HttpResponse&, web::Request&, const std::string&);

Status slot(std::string_view name, Fn fn) {
  return web::setProjectHandler(
      name, [fn](web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
        fn(w, r, a.project);
      });
}

}  // namespace

Status installDocRoutes() {
  const std::pair<std::string_view, Fn> handlers[] = {
      {"apiCodeMapList", knowledge::apiCodeMapList},
      {"apiCodeMapCreate", knowledge::apiCodeMapCreate},
      {"apiCodeMapUpdate", knowledge::apiCodeMapUpdate},
      {"apiCodeMapDelete", knowledge::apiCodeMapDelete},
      {"apiCodeMapRevoke", knowledge::apiCodeMapRevoke},
      {"apiOverview", knowledge::apiOverview},
  };
  // Slots set before a failing one stay set.
  for (const auto& [name, fn] : handlers)
    if (Status s = slot(name, fn); !s.isOk()) return s;
  return web::setProjectHandler(
      "routeDocs", [](web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
        knowledge::routeDocs(w, r, a.project, a.word);
      });
}

}  // namespace zv::entry
