#include "entry/mcproutes.h"

#include "mcp/guides.h"
#include "mcp/install.h"
#include "mcp/profiles.h"
#include "mcp/transport.h"
#include "web/routes.h"
#include "web/services.h"

namespace zv::entry {

Status installMcpRoutes() {
  ZV_RETURN_IF_ERROR(web::setRouteHandler(
      "handleStreamableHTTP", [](web::Response& w, web::Request& r, const web::RouteArgs&) {
        mcp::handleStreamableHTTP(w, r);
      }));
  ZV_RETURN_IF_ERROR(web::setRouteHandler(
      "handleSSE",
      [](web::Response& w, web::Request& r, const web::RouteArgs&) { mcp::handleSSE(w, r); }));
  ZV_RETURN_IF_ERROR(web::setRouteHandler(
      "handleMessages",
      [](web::Response& w, web::Request& r, const web::RouteArgs&) { mcp::handleMessages(w, r); }));
  web::HelpTexts help;
  help.zorvaneHelpText = [] { return mcp::zorvaneHelpText(); };
  help.hiddenByCoreProfile = [] { return mcp::hiddenByCoreProfile(); };
  help.toolGuideText = [](std::string_view tool) { return mcp::toolGuideText(tool); };
  web::setHelpTexts(std::move(help));
  return mcp::installMCP();
}

}  // namespace zv::entry
