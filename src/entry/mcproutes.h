// The MCP server behind the daemon's HTTP front: fills the web router's slots
// handleStreamableHTTP ("/mcp"), handleSSE ("/sse") and handleMessages
// ("/messages") with the MCP transports, hands the MCP help texts to the web
// side's /help (reference, hidden tools, tool guides), and runs the MCP
// area's own installation (mcp::installMCP). The web and MCP areas do not
// know each other; they meet here.
//
// Thread-safety: call from the starting thread before the HTTP server starts;
// calling it again is harmless.
#pragma once

#include "base/result.h"

namespace zv::entry {

Status installMcpRoutes();

}  // namespace zv::entry
