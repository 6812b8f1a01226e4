// The tool-call pipeline: every MCP tool call (and every REST tool call) goes
// through callToolAs, which binds the call to its agent session, fills the
// caller's codename into the arguments, refuses calls without any identity,
// counts the call for reports, runs the tool switch (callToolInner), records
// the call in the MCP call log and puts the caller's pending agent messages in
// front of the answer.
//
// callToolInner resolves the "root" argument to a project's stores, refuses
// look-alike root parameters and runs the tool's handler from the tool table
// (mcp/tooltable.h), where each area registers its own tools.
//
// Answers: one text content item for successes and refusals alike (a refusal
// carries its code beside the text, McpResp::refusal); a JSON-RPC error only
// for an unknown tool, an argument error, or a project whose store cannot be
// opened.
//
// Thread-safety: keeps no state; runs on the task of the request that carries
// the call. The tables it calls into are guarded by their owners.
#pragma once

#include <string>
#include <string_view>

#include "mcp/services.h"
#include "mcp/types.h"

namespace zv::mcp {

// `wait` is the caller's wait hook (types.h), handed to the tool in ToolCall.
McpResp callToolAs(const Json& id, const std::string& tool, const std::string& args, StorePtr store,
                   SessionsDBPtr sdb, const std::string& defaultRoot, McpClient client,
                   const WaitHook& wait = {});

McpResp callToolInner(const Json& id, const std::string& tool, const std::string& args,
                      StorePtr store, SessionsDBPtr sdb, const std::string& defaultRoot,
                      const WaitHook& wait = {});

// The arguments with "agent" filled from the client (see the pipeline rules).
std::string withClientAgent(std::string_view tool, const std::string& args,
                            const McpClient& client);

}  // namespace zv::mcp
