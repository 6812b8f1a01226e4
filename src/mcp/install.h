// Joins the MCP server to the daemon: fills the web router's slots
// handleStreamableHTTP ("/mcp"), handleSSE ("/sse") and handleMessages
// ("/messages"), hands the help texts to the web side's /help (reference,
// hidden tools, tool guides), and gives the hook routing the MCP root
// resolution as its last resort.
//
// Thread-safety: call from the starting thread before the HTTP server starts;
// calling it again is harmless.
#pragma once

#include "base/result.h"

namespace zv::mcp {

Status installMCP();

}  // namespace zv::mcp
