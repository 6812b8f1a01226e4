// The Agents REST API under /api/agents: the dashboard's Agents page and local
// tools list a project's agent sessions and tasks, create and finish tasks and
// read one task with its session and turns. The top-level router applies the
// local API guard (a dashboard session, or a loopback caller that is not a
// browser) before routeAgents runs.
//
//   GET    sessions                 ?project= | ?root= | ?all=1|true
//   GET    tasks                    the same, ?status=all (else running only)
//   POST   tasks                    AgentTaskRequest keys + "project"
//   GET    tasks/<id>               task, session, turns
//   POST   tasks/<id>/finish        {"status": done|stopped|error, "note"}
//   DELETE sessions/<code>           the session deletion, installed by the
//          session tree area (501 until then)
//
// Task answers never carry the transcript reading positions ("files"). <id>
// is a task id, a session code, or a task id without its "t-".
//
// Thread-safety: safe from any thread (the registry is read through copies).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/callbind.h"

#include "base/timefmt.h"
#include "web/request.h"

namespace zv::agents {

// The answer of a finish while usage reports are not built.
inline constexpr std::string_view kFinishNote =
    "the task was finished; usage reports are not available in this build yet";

// One request; rest = the path after "/api/agents"; now = the request's time.
void routeAgents(web::Response& w, web::Request& r, std::string_view rest, SysTime now);

// A registered project named exactly by id (its path), else the root; the
// project's resolved root and open sessions store.
std::optional<CallProject> agentAPIProject(std::string_view project, std::string_view root);

// The handler of DELETE sessions/<code> (code as the path gives it), kept
// for the run (its services object); "not yet" until one is installed.
using AgentSessionDeleteFn =
    std::function<void(web::Response& w, web::Request& r, const std::string& code)>;
void setAgentSessionDeleteHandler(AgentSessionDeleteFn fn);

// Registers routeAgents in its route slot.
Status installAgentsRoutes();

}  // namespace zv::agents
