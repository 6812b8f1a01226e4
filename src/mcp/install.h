// Joins the MCP server to the areas below it: gives the hook routing the MCP
// root resolution as its last resort. The MCP area knows nothing of the HTTP
// front: the daemon's wiring (entry/mcproutes.h) puts the transports into the
// web router's slots and hands the help texts to the web side's /help.
//
// Thread-safety: call from the starting thread before the HTTP server starts;
// calling it again is harmless.
#pragma once

#include "base/result.h"

namespace zv::mcp {

Status installMCP();

}  // namespace zv::mcp
