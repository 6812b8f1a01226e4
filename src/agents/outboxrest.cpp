#include "agents/outboxrest.h"

#include "agents/outbox.h"
#include "base/http_iface.h"
#include "base/text.h"
#include "web/guards.h"
#include "web/routes.h"

namespace zv::agents {

void apiOutboxFlush(web::Response& w, web::Request& r) {
  OutboxFolderMap dirs = outboxAllDirs();
  if (std::string root(trimSpace(r.queryValue("root"))); !root.empty())
    dirs[outboxProjectDir(root)] = root;
  if (r.method == "GET") {
    writeJSON(w, outboxListing(dirs));
    return;
  }
  if (r.method == "POST") {
    writeJSON(w, outboxResultJSON(outboxFlushAll(outboxDaemonPort(), dirs)));
    return;
  }
  writeErr(w, 405, "GET lists the queue, POST flushes it");
}

Status installOutboxRoute() {
  return web::setRouteHandler("apiOutboxFlush", [](web::Response& w, web::Request& r,
                                                   const web::RouteArgs&) { apiOutboxFlush(w, r); });
}

}  // namespace zv::agents
