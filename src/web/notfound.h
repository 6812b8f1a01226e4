// Two answer writers shared by the routers and the file and git endpoints:
//
// - writeNotFound: the answer for a path that nothing serves. A browser page
//   request (GET with an Accept naming text/html) is sent back to "/"; any
//   other caller gets a JSON 404 with the main endpoints and, for a
//   per-project route written without its /api/project/<id>/ prefix, the
//   route to call instead (perProjectRouteHint).
// - writeToolResult: the JSON answer (status 200) of an operation agents run
//   over REST: "ok", "message", extra fields, and the fields of the team
//   link's refusal when the operation was refused by it.
//
// Thread-safety: pure functions over their arguments (the port is read from
// dashboardPort); safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "web/request.h"

namespace zv::projects {
struct TeamWriteRefusal;
}

namespace zv::web {

// r may be null (no request at hand).
void writeNotFound(Response& w, const Request* r, std::string_view path);
// The hint sentence, or "" when the path is no per-project route.
std::string perProjectRouteHint(std::string_view path, std::string_view rawQuery);
// The endpoint list text of the not-found answer.
std::string notFoundEndpointText(std::string_view path, std::string_view port);

// Extra fields are copied in order; a field of the same name replaces an
// earlier one ("ok", "message" included). A team refusal's fields come last
// (replacing any of the same name), "ok" is false, and the agent's waiting
// messages put in front of the message (agentMessages, line breaks at its end
// dropped) are given alone too as "agent_messages" when not empty.
void writeToolResult(Response& w, bool ok, std::string_view message,
                     const std::vector<std::pair<std::string, Json>>& extra = {},
                     const projects::TeamWriteRefusal* team = nullptr,
                     std::string_view agentMessages = {});

}  // namespace zv::web
