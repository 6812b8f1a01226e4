#include "entry/wiring.h"

#include <mutex>

#include "index/install.h"
#include "mcp/install.h"
#include "projects/registry.h"
#include "web/agentident.h"
#include "web/guards.h"
#include "web/projectrouter.h"

namespace zv::entry {

void wireServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    index::installIndexServices();
    // Route registrations of the areas follow here, one line per route slot.
    // The per-project router with the code search REST, over the daemon's handles.
    web::setProjectHandles(&daemonHandles());
    projects::setSenderServices({web::isWebAuthed, {}, web::resolveAgentName});
    (void)web::installProjectRouter();
    // The MCP endpoints /mcp, /sse and /messages (over the same handles).
    (void)mcp::installMCP();
  });
}

projects::ProjectHandles& daemonHandles() {
  static auto* h = new projects::ProjectHandles();
  return *h;
}

}  // namespace zv::entry
