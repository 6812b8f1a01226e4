// The MCP server behind the daemon's HTTP front: fills the web router's slots
// handleStreamableHTTP ("/mcp"), handleSSE ("/sse") and handleMessages
// ("/messages") with the MCP transports, hands the MCP help texts to the web
// side's /help (reference, hidden tools, tool guides), registers the tool
// REST endpoint (web/toolroute.h) over the MCP tool pipeline, and runs the
// MCP area's own installation (mcp::installMCP). The web and MCP areas do not
// know each other; they meet here.
//
// Thread-safety: call from the starting thread before the HTTP server starts;
// calling it again is harmless.
#pragma once

#include "base/result.h"
#include "web/toolroute.h"

namespace zv::entry {

Status installMcpRoutes();

// The tool REST endpoint's tool layer: the MCP catalogue, and callToolAs with
// the request's replay mark and the MCP handler's default root.
web::ToolLayer mcpToolLayer();

}  // namespace zv::entry
