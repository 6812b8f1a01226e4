// The agents_msg tool: short messages between the agents of one project.
// "post" (the default; "send" and "write" are the same) leaves a message for
// one named agent ("to") or for every other agent of the project; "list"
// hands the caller every message waiting for it and marks them delivered.
// The messages live in the process-wide store of writes/agentmsg.h; the
// pipeline also puts up to three of them in front of other answers
// (mcp/msgdelivery.h).
//
// Arguments (other keys ignored; arguments that do not decode count as an
// empty object): op, text, to, agent. A call without "agent" answers the
// agent refusal and touches nothing; an unknown op is the JSON-RPC error
// -32602 and nothing is sent.
//
// Thread-safety: runs on the task serving the request; the store has its own
// lock.
#pragma once

#include <string>
#include <string_view>

#include "mcp/services.h"
#include "mcp/types.h"

namespace zv::mcp {

// The tool's answer for one call over the resolved root.
McpResp agentsMsgCall(const ToolCall& call);

// "unknown op \"<op>\" for agents_msg — nothing was sent. Valid ops: …"
std::string agentsMsgUnknownOpText(std::string_view op);

}  // namespace zv::mcp
