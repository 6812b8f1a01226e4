/*
 * Joins the MCP code to the web router through small lambdas that pass requests and answers
 * across. Installation runs in sequence, and the first failing Status ends it with the earlier
 * handlers left in place. The tool route goes in last, over a layer that turns a web request into
 * a pipeline call and the pipeline's answer back into web types.
 */
#include "entry/mcproutes.h"

#include "mcp/catalogue.h"
#include "mcp/guides.h"
#include "mcp/install.h"
#include "mcp/jsonrpc.h"
#include "mcp/pipeline.h"
#include "mcp/profiles.h"
#include "mcp/transport.h"
#include "web/routes.h"
#include "web/services.h"

namespace zv::entry {

web::ToolLayer mcpToolLayer() {
  web::ToolLayer t;
  t.has = [](std::string_view tool) { return mcp::findTool(tool) != nullptr; };
  t.call = [](const web::Request& r, web::ToolCallIn in) {
    mcp::McpClient client;
    client.Session = std::move(in.session);
    client.Declared = std::move(in.declared);
    client.Replay = mcp::mcpReplayRequest(r);
    // The JSON-RPC id is a fixed 1, since the answer built below carries no id to match. Session,
    // declared values, store and sdb are moved out of the input, so they must not be read after
    // this call.
    mcp::McpResp resp =
        mcp::callToolAs(Json(1), in.tool, in.args, std::move(in.store), std::move(in.sdb),
                        mcp::mcpHandlerRoot(), std::move(client), in.wait);
    web::ToolCallOut out;
    out.noReply = resp.noReply;
    if (resp.error) out.error = web::ToolCallError{resp.error->code, resp.error->message};
    // A reply without text becomes an empty string, so a failure is recognised by out.error and
    // not by missing text.
    out.text = mcp::firstText(resp).value_or("");
    return out;
  };
  return t;
}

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
  ZV_RETURN_IF_ERROR(mcp::installMCP());
  return web::installToolRoute(mcpToolLayer());
}

}  // namespace zv::entry
