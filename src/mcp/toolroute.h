// The tool REST endpoint: POST /api/project/{id}/tool/{name} runs one tool of
// the catalogue through the same pipeline as an MCP tools/call (callToolAs),
// for the project named in the path, with the JSON body as the tool's
// arguments. Scripts, the `tool` command and agents without an MCP connection
// use it; the offline outbox replays queued memory writes to it.
//
// Answers (JSON, "application/json; charset=utf-8"):
//   200 {"tool": name, "result": the text of the tool's answer}
//   400 {"error": message, "code": JSON-RPC code} for a JSON-RPC error
//   400 {"error": text, "code": "agent_required"} when no codename is given
//       for a tool that needs one
//   405, 404, 413, 400, 503 {"error": text} for the method, an unknown project
//       or tool, an oversized body, a body that is not an object, a store that
//       cannot be opened. Nothing is run for any of these.
// A body too large to be held while others are held (the process's body
// budget) answers 503 with the budget's text, so that a replay tries again.
//
// The call takes the request's connection as its wait hook: a tool that waits
// (notes_get with a wait) ends when the caller leaves.
//
// Thread-safety: keeps no state; runs on the request's own task.
#pragma once

#include <string>

#include "base/httpreq.h"
#include "base/result.h"

namespace zv::mcp {

inline constexpr size_t kToolBodyLimit = 67108864;  // 64 MiB

void apiToolCall(web::Response& w, web::Request& r, const std::string& projectID,
                 const std::string& toolName);

// Registers apiToolCall into the per-project router's slot "apiToolCall".
Status installToolRoute();

}  // namespace zv::mcp
