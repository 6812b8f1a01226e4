// The tool REST endpoint: POST /api/project/{id}/tool/{name} runs one tool of
// the catalogue through the same pipeline as an MCP tools/call, for the project
// named in the path, with the JSON body as the tool's arguments. Scripts, the
// `tool` command and agents without an MCP connection use it; the offline
// outbox replays queued memory writes to it.
//
// The route is the web side's: it checks the method, the project, the body and
// the caller's codename and opens the project's stores. The tools themselves
// are reached through a ToolLayer, filled where the web and MCP areas meet
// (entry/mcproutes.h), so neither area includes the other.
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
// Thread-safety: keeps no state; runs on the request's own task. The tool
// layer's functions are called from that task.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/httpreq.h"
#include "base/result.h"
#include "projects/dbs.h"
#include "projects/indexservices.h"

namespace zv::web {

inline constexpr size_t kToolBodyLimit = 67108864;  // 64 MiB

// One tool call as the route hands it on.
struct ToolCallIn {
  std::string tool;  // trimmed; a tool the layer holds
  // The arguments, a JSON object text: "root" is the path's project, "agent"
  // the caller's codename when one is known.
  std::string args;
  projects::StorePtr store;
  projects::SessionsDBPtr sdb;
  std::string session;   // the agent session the router bound, or ""
  std::string declared;  // the caller's codename, or ""
  // Waits up to the given time; true at once when the caller has gone. Empty
  // for a request without a connection.
  std::function<bool(std::chrono::milliseconds)> wait;
};

// A JSON-RPC error of the call.
struct ToolCallError {
  int code = 0;
  std::string message;
};

struct ToolCallOut {
  bool noReply = false;  // the caller left while the tool waited
  std::optional<ToolCallError> error;
  std::string text;  // the first text of the answer ("" when it has none)
};

struct ToolLayer {
  // Whether the catalogue holds the tool.
  std::function<bool(std::string_view tool)> has;
  // Runs the call; `r` is the request, for what the layer reads of its headers.
  std::function<ToolCallOut(const Request& r, ToolCallIn call)> call;
};

void apiToolCall(Response& w, Request& r, const std::string& projectID, const std::string& toolName,
                 const ToolLayer& tools);

// Registers apiToolCall over `tools` into the per-project router's slot
// "apiToolCall".
Status installToolRoute(ToolLayer tools);

}  // namespace zv::web
