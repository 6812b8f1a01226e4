// The agent session of every MCP tool call, found before the tool runs, in
// this order: the host session the call's own arguments name (zv_session,
// zv_agent, zv_subagent, zv_subagent_type, which the hook scripts add and
// which are removed before the tool sees the arguments); a pre-hook
// announcement of exactly this call (same short tool name, same canonical
// arguments, at most 30 s old, consumed by the call); the conversation the
// connection is bound to; and last a connection session of its own (host
// session id "mcp:" + the connection key, source "mcp-connection").
//
// The first announcement that reaches a connection without a conversation
// binds the connection to the announcing conversation for good (a sub-agent's
// announcement binds the parent and attributes that one call to the
// sub-agent); the connection session is then marked merged into it.
//
// The tool pipeline calls agentSessionForCall through
// mcp::McpServices::agentSessionForCall and agentSessionAfterCall through
// agentSessionAfterCall (installed by installAgentBinding).
//
// Thread-safety: any thread. Lookups, announcement matching and the
// in-memory counters run under the registry lock; ensures, task ensures and
// declarations after it is released.
#pragma once

#include <string>
#include <string_view>

#include "agents/announce.h"
#include "agents/sessions.h"
#include "base/timefmt.h"
#include "mcp/services.h"
#include "mcp/types.h"

namespace zv::agents {

// The project of a call: the trimmed root argument, else the fallback root,
// resolved like every MCP root; it counts only when it is a registered
// project whose sessions database can be had.
struct CallProject {
  std::string root;
  SessionsDBPtr sdb;
};
std::optional<CallProject> agentProjectFor(std::string_view rootArg, const std::string& fallback);

// The arguments without the binding arguments (re-encoded only when one was
// there) and the client with Session set to the bound session (unchanged
// when none was bound).
mcp::SessionBinding agentSessionForCall(std::string_view tool, const std::string& args,
                                        const std::string& root, const mcp::McpClient& client,
                                        SysTime now);

// A memory_set bound to a session that ended without a protocol error counts
// one checkpoint on the session's agent task.
void agentSessionAfterCall(std::string_view tool, const mcp::McpClient& client,
                           const mcp::McpResp& answer, SysTime now);

// Records the pre-hook announcement of an MCP call of the session (host tool
// name as the host writes it, the tool input as JSON).
void agentAnnounceAdd(std::string_view code, std::string_view hostTool, std::string_view toolInput,
                      SysTime at);
// The session of the announcement matching the call, consumed; "" when none
// or ambiguous. Registry lock held.
std::string agentAnnounceMatchLocked(AgentRegistryState& st, std::string_view tool,
                                     std::string_view hash, SysTime now);

}  // namespace zv::agents
