#include "mcp/install.h"

#include "mcp/guides.h"
#include "mcp/profiles.h"
#include "mcp/roots.h"
#include "mcp/transport.h"
#include "projects/movedroots.h"
#include "web/routes.h"
#include "web/services.h"

namespace zv::mcp {

Status installMCP() {
  ZV_RETURN_IF_ERROR(web::setRouteHandler(
      "handleStreamableHTTP", [](web::Response& w, web::Request& r, const web::RouteArgs&) {
        handleStreamableHTTP(w, r);
      }));
  ZV_RETURN_IF_ERROR(web::setRouteHandler(
      "handleSSE",
      [](web::Response& w, web::Request& r, const web::RouteArgs&) { handleSSE(w, r); }));
  ZV_RETURN_IF_ERROR(web::setRouteHandler(
      "handleMessages",
      [](web::Response& w, web::Request& r, const web::RouteArgs&) { handleMessages(w, r); }));
  web::HelpTexts help;
  help.zorvaneHelpText = [] { return zorvaneHelpText(); };
  help.hiddenByCoreProfile = [] { return hiddenByCoreProfile(); };
  help.toolGuideText = [](std::string_view tool) { return toolGuideText(tool); };
  web::setHelpTexts(std::move(help));
  projects::setHookRootResolver([](const std::string& root) {
    RootResolution rr = resolveRoot(root);
    return projects::ResolvedRoot{rr.root, rr.reason};
  });
  return Status::ok();
}

}  // namespace zv::mcp
