// The agents' own view of the agent work on a project, as numbers: the MCP
// tools tasks_get (every session and task with its state, turns, context,
// cache share, warm or cold prompt cache, estimated cost and restarts) and
// tasks_report (the usage report of one task), and the lookups the Agents
// REST API shares with them (an id resolved to a task, every registered
// project's records loaded, one task as JSON without its reading positions).
//
// tasksGetCall and tasksReportCall are the two tools' handlers in the MCP
// tool table (mcp/tooltable.h), registered with their definitions
// (tasksGetToolDef, tasksReportToolDef) by installAgentTools
// (agents/sessionhook.h).
//
// Thread-safety: every function may be called from any thread; the registry
// is read through copies taken under its lock (sessions.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/sessions.h"
#include "agents/taskrecord.h"
#include "agents/turns.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/tooldef.h"
#include "mcp/services.h"
#include "mcp/types.h"

namespace zv::agents {

// A session counts as active while it was last seen at most this long ago.
inline constexpr auto kAgentActiveWindow = std::chrono::minutes(30);

// The answer of tasks_report while no report builder is installed and the
// session has no automatic report.
inline constexpr std::string_view kTasksReportUnavailable =
    "tasks_report: usage reports are not available in this build yet \xE2\x80\x94 nothing was "
    "stored.";

// The task an id names: a task id, else the task of a session code, else
// "t-" + the text. With a root (and its database) that project's records are
// loaded first; the lookup itself covers every loaded project.
std::optional<AgentTask> agentResolveID(std::string_view text, const std::string& root,
                                        const SessionsDBPtr& sdb);
// Loads the stored sessions and tasks of every registered project whose
// sessions database can be had (once per root).
void agentLoadAllProjects();

// The task record as answers carry it: the stored form without "files".
Json agentTaskAnswerJson(const AgentTask& t);
// The session record of a task (looked up without a root), or the empty
// record when it has none or it is not registered.
Json agentTaskSessionJson(const AgentTask& t);
// The task's turns in time order from its root's store (empty when none).
std::vector<AgentTurn> agentTaskTurns(const AgentTask& t);

// "ended" for an ended session; else "active" when last seen at most 30
// minutes before now, else "idle".
std::string agentSessionShownStatus(const AgentSession& s, SysTime now);

// The task's one line (no line end).
std::string agentTaskLine(SysTime now, const AgentTask& t);

std::string tasksGetTool(const std::string& args, const SessionsDBPtr& sdb, const std::string& root,
                         SysTime now);
std::string tasksReportTool(const std::string& args, const SessionsDBPtr& sdb,
                            const std::string& root, SysTime now);

// The tools' handlers in the MCP tool table (see above).
mcp::McpResp tasksGetCall(const mcp::ToolCall& call);
mcp::McpResp tasksReportCall(const mcp::ToolCall& call);

// The two tools' definitions as the tool lists show them.
ToolDef tasksGetToolDef();
ToolDef tasksReportToolDef();

}  // namespace zv::agents
