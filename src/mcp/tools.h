// The inline tools answered by the MCP server itself: code_query (a symbol
// query within a token budget, or the outlines of the indexed files a query
// names), code_context (one symbol with its source block and the project
// functions it calls, a line range of a file, or a file outline) and
// code_help (one tool's guide, or the reference followed by the tools the
// core profile hides).
//
// Arguments are read leniently: text that is not JSON counts as an empty
// object, a member of the wrong type counts as absent; only a missing (or
// wrongly typed) query or name is a JSON-RPC error (-32602).
//
// Every answer that serves code appends one savings record to the project's
// savings log (nothing without a SessionsDB).
//
// Thread-safety: each call works on its own objects; the store and the
// savings log have their own locking.
#pragma once

#include "mcp/services.h"
#include "mcp/types.h"

namespace zv::mcp {

McpResp codeQueryTool(const ToolCall& call);
McpResp codeContextTool(const ToolCall& call);
McpResp codeHelpTool(const ToolCall& call);

}  // namespace zv::mcp
