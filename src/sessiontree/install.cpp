/*
 * Hooks the session tree into the rest of the daemon by wrapping the fresh start's forget callback
 * and registering two request handlers. The returned status is that of the project route alone.
 */
#include "sessiontree/install.h"

#include "agents/agentsrest.h"
#include "projects/freshstart.h"
#include "sessiontree/service.h"
#include "web/projectrouter.h"

namespace zv::sessiontree {

Status installSessionTree() {
  projects::FreshServices fs = projects::freshServices();
  // Captured before being replaced, so the new callback can still run it after clearing the cache.
  auto before = fs.forget;
  fs.forget = [before](const std::set<std::string>& sessions, const std::set<std::string>& ids) {
    sessionTreeCacheClear();
    if (before) before(sessions, ids);
  };
  projects::setFreshServices(std::move(fs));
  agents::setAgentSessionDeleteHandler(
      [](web::Response& w, web::Request& r, const std::string& code) {
        apiAgentSessionDelete(w, r, code);
      });
  return web::setProjectHandler(
      "apiSessionTree", [](web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
        apiSessionTree(w, r, a.project);
      });
}

}  // namespace zv::sessiontree
