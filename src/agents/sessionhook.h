// The session tracker's event handler: one hook event of an agent host (the
// host's own hook input plus the event name, the host type and the script's
// clock) becomes changes of the conversation's agent session, its sub-agent
// session and its agent task, a trace row or hint, and one short answer line
// for the hook script.
//
// Two doors reach it: the hidden MCP tool session_hook (start, prompt, stop,
// subagent-stop, notify, end), served by sessionHookCall from the MCP tool
// table after the repeat check and the hooks-status mark, and
// POST /hook (pre, post, post-fail; hookroute.h), which checks, routes and
// de-duplicates itself and calls sessionHookRun with the body it decoded.
//
// Answers: "ok ..." on success (a hint may follow on a second line, "\nhint:
// ..."), "skip: ..." for an ignored event, "error: ..." for undecodable
// arguments. Failures of the registry and store operations called are not
// reported in the answer; those operations log them.
//
// Background work ("agent-ingest", "agent-finish", "planner-live-end",
// "session-report") runs through goSafe and outlives the answer. The only
// wait is the end-of-work report on a final "end", at most 2 s, through a
// one-value hand-off slot, so the finishing task never blocks once the
// handler has stopped waiting.
//
// Thread-safety: any thread; the handler keeps no state of its own, and
// consistency rests on the registry operations' lock (sessions.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/sessions.h"
#include "agents/taskend.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "base/tooldef.h"
#include "mcp/services.h"
#include "mcp/types.h"

namespace zv::agents {

inline constexpr std::chrono::seconds kSessionHookEndWait{2};
inline constexpr std::chrono::seconds kSessionHookActivityEvery{60};
inline constexpr size_t kSessionHookNoticeMax = 200;

// The read tools whose pre records a file read.
const std::set<std::string, std::less<>>& sessionHookReadTools();

// The fields of a host's hook input the daemon reads (keys as the hosts write
// them; absent is empty).
struct AgentHookInput {
  std::string sessionID;               // session_id
  std::string transcriptPath;          // transcript_path
  std::string cwd;                     // cwd
  std::string hookEventName;           // hook_event_name
  std::string source;                  // source
  std::string reason;                  // reason
  Json modelValue;                     // model: a text or {"id", "display_name"}
  std::string toolName;                // tool_name
  const Json* toolInputPtr = nullptr;  // tool_input, inside the decoded hook input

  // tool_input, or null when absent.
  const Json& toolInput() const;
  std::string agentID;    // agent_id
  std::string agentType;  // agent_type (the sub-agent's type)
  std::string message;    // message

  // The model as text: the value when it is a text, else the id of an
  // object with id and display_name, else empty.
  std::string model() const;
};
// Fails when the value is not an object (null is the empty input) or a text
// field holds another type. The result points into v (tool_input), so v
// must outlive it.
Result<AgentHookInput> decodeAgentHookInput(const Json& v);

// The arguments of one event, decoded.
struct SessionHookArgs {
  std::string event;
  std::string agentType;
  std::string zvTs;
  int64_t respBytes = 0;
  const Json* hook = nullptr;  // the host's hook input; absent when null
};

// The handler over the raw session_hook arguments.
std::string sessionHookTool(const std::string& rawArgs, const SessionsDBPtr& sdb,
                            const std::string& root, SysTime now);
// The handler over arguments already decoded.
std::string sessionHookRun(const SessionHookArgs& a, const SessionsDBPtr& sdb,
                           const std::string& root, SysTime now);

// session_hook's handler in the MCP tool table: the repeat check, the hooks
// status, then the handler.
mcp::McpResp sessionHookCall(const mcp::ToolCall& call);

// code_lock's definition as the tool lists show it.
ToolDef codeLockToolDef();

// The agents area's tools in the MCP tool table (mcp/tooltable.h), each with
// its definition: session_hook (listed nowhere), tasks_get, tasks_report
// (agents/taskstools.h) and code_lock under the edit-lock script's time budget
// (agents/budget.h).
Status installAgentTools();

// The day overview's close of the session's open user request at its stop:
// ended at `at` and bound to the task the live planner holds for the session
// (asked before the requests' lock is taken). Nothing without databases, a
// code or an open request; failures are not reported.
void overviewRequestOnStop(const std::string& root, const SessionsDBPtr& sdb, std::string_view code,
                           SysTime at);

// What the handler of this run uses around it, kept in the run's services
// object (projects/services.h); empty members keep their least forms, which
// the daemon uses (a test sets its own, agents/testing/sessionhook.h).
struct SessionHookServices {
  using FinishFn = std::function<AgentFinish(std::string_view id, std::string_view status,
                                             std::string_view note, SysTime now)>;
  // The task finish of a final end (agentTaskFinish when empty).
  FinishFn finish;
  // How long the handler waits for the finish (kSessionHookEndWait when zero).
  std::chrono::milliseconds endWait{0};
  // The start of the agent tracker on an event (startAgentTracker when empty;
  // the tracker starts once per process, so a test gives its own).
  std::function<void()> startTracker;
};
SessionHookServices sessionHookServices();

}  // namespace zv::agents
