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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/services.h"
#include "mcp/types.h"

namespace zv::mcp {

// The lenient reads every inline tool uses: text that is not a JSON object is
// an empty object; keys match ignoring case; a member of the wrong type is
// absent (the empty text, 0, false).
Json lenientArgs(const std::string& raw);
// The call's arguments read so: the pipeline's decoded form when the call
// carries one, else lenientArgs of its text.
std::shared_ptr<const Json> callArgs(const ToolCall& call);
std::string strArg(const Json& a, std::string_view key);
int64_t intArg(const Json& a, std::string_view key);
bool boolArg(const Json& a, std::string_view key);
// The same reads keeping an absent (or wrongly typed) member apart: nullopt.
std::optional<bool> optBoolArg(const Json& a, std::string_view key);
std::optional<int64_t> optIntArg(const Json& a, std::string_view key);

McpResp codeQueryTool(const ToolCall& call);
McpResp codeContextTool(const ToolCall& call);
McpResp codeHelpTool(const ToolCall& call);

}  // namespace zv::mcp
