// Joins the MCP server to the areas below it: gives the hook routing the MCP
// root resolution as its last resort, and puts the tool REST endpoint
// (mcp/toolroute.h) into the per-project router's slot "apiToolCall". The
// transports themselves are put into the web router's slots by the daemon's
// wiring (entry/mcproutes.h), which also hands the help texts to /help.
//
// Thread-safety: call from the starting thread before the HTTP server starts;
// calling it again is harmless.
#pragma once

#include "base/result.h"

namespace zv::mcp {

Status installMCP();

}  // namespace zv::mcp
