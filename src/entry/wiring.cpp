#include "entry/wiring.h"

#include <mutex>

#include "agents/binding.h"
#include "agents/sessions.h"
#include "base/embed.h"
#include "base/localuser.h"
#include "base/log.h"
#include "base/published.h"
#include "base/settings.h"
#include "entry/configsync.h"
#include "entry/mcproutes.h"
#include "index/install.h"
#include "index/store.h"
#include "mcp/install.h"
#include "mcp/roots.h"
#include "memory/eventreaders.h"
#include "projects/eventexport.h"
#include "projects/eventobject.h"
#include "projects/folders.h"
#include "projects/freshstart.h"
#include "projects/manage.h"
#include "projects/movedroots.h"
#include "projects/registry.h"
#include "projects/requests.h"
#include "projects/services.h"
#include "web/agentident.h"
#include "web/codeviews.h"
#include "web/compareroute.h"
#include "web/feedbackroute.h"
#include "web/greproute.h"
#include "web/guards.h"
#include "web/projectrouter.h"
#include "web/routes.h"
#include "web/services.h"
#include "web/ui.h"
#include "writes/lease.h"

// The UI tree the build carries into the program (cmake/zv_ui.cmake); absent
// from a build without a UI and from the test binaries.
ZV_DECLARE_EMBEDDED_TREE(ui) __attribute__((weak));

namespace zv::entry {

namespace wiring_detail {

void Registrations::need(const char* step, Status st) {
  if (st.isOk()) return;
  Status refused = st.wrap(std::string("wire ") + step);
  logLine(refused.message());
  if (first_.isOk()) first_ = std::move(refused);
}

}  // namespace wiring_detail

Status wireServices() {
  static std::once_flag once;
  static Status wired;
  std::call_once(once, [] {
    wiring_detail::Registrations regs;
    index::installIndexServices();
    // The memory stores behind the event objects and the timeline export.
    memory::installMemoryRecordReaders();
    // Event objects name the files the symbol store knows and the code-lock
    // leases held on them.
    projects::EventObjectServices eventObjects;
    eventObjects.storeHasFile = [](const projects::StorePtr& store, const std::string& path) {
      return store && store->getFile(path).isOk();
    };
    eventObjects.fileLeasesForRoot = [](const std::string& root) {
      return writes::fileLeasesForRoot(root);
    };
    projects::setEventObjectServices(std::move(eventObjects));
    // Route registrations of the areas follow here, one line per route slot.
    // The per-project router with the code search REST, over the daemon's handles.
    web::setProjectHandles(&daemonHandles());
    projects::setSenderServices({web::isWebAuthed, zv::loginIdentity, web::resolveAgentName});
    regs.need("project router", web::installProjectRouter());
    regs.need("grep route", web::installGrepRoute());
    regs.need("compare route", web::installCompareRoute());
    // The installation guide the account service published (or its fixed text).
    web::setFirstInstallationGuide([] { return zv::firstInstallationGuide(); });
    // The person's feedback and its diagnostics text; every saved list change
    // is sent to the account service.
    regs.need("feedback routes", web::installFeedbackRoutes());
    setConfigFlushHook(flushConfigAsync);
    regs.need("code view routes", web::installCodeViewRoutes());
    // Project management: the list, the folder browser, add, rename, move and
    // remove (the routers apply the dashboard-session guards).
    projects::setManageHandles(&daemonHandles());
    regs.need("route",
              web::setRouteHandler("apiProjectsManage",
                                   [](web::Response& w, web::Request& r, const web::RouteArgs&) {
                                     projects::apiProjectsManage(r, w);
                                   }));
    regs.need("route", web::setRouteHandler(
                           "apiFSDirs", [](web::Response& w, web::Request& r,
                                           const web::RouteArgs&) { projects::apiFSDirs(r, w); }));
    regs.need("route",
              web::setRouteHandler("apiProjectManageAdd",
                                   [](web::Response& w, web::Request& r, const web::RouteArgs&) {
                                     projects::apiProjectManageAdd(r, w);
                                   }));
    regs.need("route",
              web::setProjectHandler("apiProjectManageRename", [](web::Response& w, web::Request& r,
                                                                  const web::ProjectRouteArgs& a) {
                projects::apiProjectManageRename(r, w, a.project);
              }));
    regs.need("route",
              web::setProjectHandler("apiProjectManageMove", [](web::Response& w, web::Request& r,
                                                                const web::ProjectRouteArgs& a) {
                projects::apiProjectManageMove(r, w, a.project);
              }));
    regs.need("route",
              web::setProjectHandler("apiProjectManageRemove", [](web::Response& w, web::Request& r,
                                                                  const web::ProjectRouteArgs& a) {
                projects::apiProjectManageRemove(r, w, a.project);
              }));
    // Agents' project requests: agents file, the person decides with a
    // dashboard session; the alert source is read by the dashboard's alerts.
    projects::setProjectRequestServices(
        {[](web::Request& r) { return web::resolveAgent(r).Name; },
         web::agentSessionOfRequest,
         [](web::Response& w, const web::Request& r) { return web::requireWebAuth(w, r); },
         {},
         {}});
    regs.need("project requests",
              web::setRouteHandler("routeProjectRequests",
                                   [](web::Response& w, web::Request& r, const web::RouteArgs& a) {
                                     projects::routeProjectRequests(w, r, a.rest);
                                   }));
    projects::setProjectRequestAlertSource(projects::projectRequestAlerts);
    // Project history: one event with its object, the timeline export.
    regs.need("event object",
              web::setProjectHandler("apiEventGet", [](web::Response& w, web::Request&,
                                                       const web::ProjectRouteArgs& a) {
                projects::apiEventGet(w, daemonHandles(), a.project, a.extra);
              }));
    regs.need("events export",
              web::setProjectHandler("apiEventsExport", [](web::Response& w, web::Request& r,
                                                           const web::ProjectRouteArgs& a) {
                projects::apiEventsExport(w, r, daemonHandles(), a.project);
              }));
    regs.need("fresh start",
              web::setProjectHandler("apiFreshStart", [](web::Response& w, web::Request& r,
                                                         const web::ProjectRouteArgs& a) {
                projects::apiFreshStart(w, r, a.project);
              }));
    // The agent session registry: the live sessions a fresh start keeps and
    // the removal of the ones it archives.
    agents::installAgentFreshStart();
    // The session of every REST and MCP call, session display names and the
    // declared names of timeline events.
    agents::installAgentBinding();
    // Hook routing falls back on the root resolution of MCP calls.
    projects::setHookRootResolver([](const std::string& root) {
      mcp::RootResolution res = mcp::resolveRoot(root);
      return projects::ResolvedRoot{res.root, res.reason};
    });
    // The MCP endpoints /mcp, /sse and /messages (over the same handles).
    regs.need("mcp", installMcpRoutes());
    // The dashboard: the UI files the program carries, the waiting page and
    // the UI REST paths.
    web::setUIFileSystem(web::embeddedUIFileSystem(zv_embed_ui ? zv_embed_ui() : nullptr));
    regs.need("ui", web::installUI());
    wired = regs.result();
  });
  return wired;
}

projects::ProjectHandles& daemonHandles() {
  return projects::services().handles();
}

}  // namespace zv::entry
