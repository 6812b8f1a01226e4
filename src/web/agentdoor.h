// The guard of the agent doors (MCP over /mcp, /sse and /messages, the hook
// endpoint /hook): their own clients are programs that send no browser
// headers, so a request a browser marks as made for another site is refused
// with 401 like the REST API, unless it carries a dashboard session.
//
// Thread-safety: pure functions of the request (and the session table, which
// is safe from any thread).
#pragma once

#include "web/request.h"

namespace zv::web {

// True when a browser says the request comes from another site (Sec-Fetch-Site
// present and neither "same-origin" nor "none"), whether or not it sent an
// Origin.
bool isCrossSiteFetch(const Request& r);
// Writes 401 {"error":"unauthorized"} and returns false for such a request
// without a dashboard session.
bool requireAgentDoorCaller(Response& w, const Request& r);

}  // namespace zv::web
