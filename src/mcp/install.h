// Joins the MCP server to the areas below it: registers the area's memory and
// notes tools, definitions and handlers, in the tool table (mcp/tooltable.h).
// The hook routing's root resolution is the projects area's own
// (projects/roots.h), set by the projects install. The transports themselves are put into
// the web router's slots by the daemon's wiring (entry/mcproutes.h), which
// also hands the help texts to /help and the tool pipeline to the tool REST
// endpoint (web/toolroute.h).
//
// Thread-safety: call from the starting thread before the HTTP server starts;
// calling it again is harmless.
#pragma once

#include "base/result.h"

namespace zv::mcp {

Status installMCP();

}  // namespace zv::mcp
