// The code_edit tool: the agents' one write tool. It only shapes the call and
// the answer: the arguments decoded into an edit request (a call that does
// not decode answers the "not valid JSON" text, written for a call cut off
// by the model's output limit), the agent rule (agentRefusal "code_edit"),
// the write road (editViaPipeline, writes/pipeline.h) with no backup run id,
// and one savings record (briefServed: tool "code_edit", the path the road
// wrote or the "file" argument, the sender = the trimmed agent or "MCP").
// The road's answer is returned unchanged; code_edit never answers with a
// JSON-RPC error.
//
// The arguments are decoded strictly, unlike the lenient reading of the other
// tools: file, symbol, content, edits ({old, new, expect}), base_hash and
// agent; a value of the wrong type fails the whole call with the decoder's
// message. An absent or null content differs from an empty one; base_hash is
// trimmed; agent is handed on as given; every other key is ignored.
//
// Thread-safety: runs on the task serving the MCP request; writes of one
// file are serialised by the road. The road seam belongs to the run's services
// object (projects/services.h) and is set by tests only, before the calls it
// watches (one mutex; callers take a copy).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "mcp/services.h"
#include "mcp/types.h"
#include "writes/pipeline.h"

namespace zv::mcp {

// The answer text of one code_edit call (args raw JSON, the resolved root,
// the project's store and database handle).
std::string codeEditText(const ToolCall& call);

// The tool's answer.
McpResp codeEditCall(const ToolCall& call);

// "code_edit: the arguments were not valid JSON (<error>) — nothing was
// written. This almost always means the call was CUT OFF …"
std::string codeEditBadJSONText(std::string_view decoderError);

}  // namespace zv::mcp
