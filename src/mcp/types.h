// The JSON-RPC 2.0 messages of the MCP server and the client behind a call.
//
// McpReq: one message received ("jsonrpc" read, never checked; "id" a string,
// a number or null, absent and null alike meaning a notification — any other
// id marks the message invalid, answered -32600 with id null; "method"
// matched exactly; "params" kept as raw JSON text until a method reads it).
// McpResp: one reply, written {"jsonrpc":"2.0","id",…,"result"?,"error"?};
// the id comes back exactly as received: a number whose text a double would
// change (30 digits) is kept as its text (a JSON binary value holding it).
// noReply marks a message that gets no reply at all; it is never written.
// Results built here are key/value tables written in ascending key order, so
// a text content item reads {"text":…,"type":"text"}.
//
// decodeMcpReq reads exactly one JSON value from a body and ignores whatever
// follows it; the value must be an object or null (null decodes as an empty
// message). Anything else fails: an array (a batch) with kBatchRefusal, a
// string, a number, a boolean, malformed or empty text with "invalid JSON…".
// Only the batch refusal has the code notSupported.
//
// Thread-safety: plain values and pure functions; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The messages hold JSON values, so this header needs the full JSON library.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/result.h"

namespace zv::mcp {

// JSON-RPC error codes used by the server.
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kBadCall = -32602;
inline constexpr int kInternal = -32603;

// The client behind a call.
struct McpClient {
  std::string Name;      // normalised client name (at most 40 characters)
  std::string Tag;       // first 4 hex digits of hashString of the session id
  std::string Conn;      // "sid:<Mcp-Session-Id>" or "sse:<sse session id>"
  std::string Session;   // the bound agent session's code (per call)
  std::string Declared;  // the codename the caller declared (per request)
  // The request is a replay of the offline outbox ("X-Zorvane-Replay: outbox",
  // per request): nobody reads its answer, so no agent messages go into it.
  bool Replay = false;

  bool operator==(const McpClient&) const = default;
};

// How a long-running tool call sleeps between its polls: waits up to the
// given time and answers true at once when the caller has gone (its
// connection closed, or the daemon stopping); then the call ends without an
// answer. Filled by the transports from the request's connection; empty for
// calls that have no connection (a plain sleep is used then).
using WaitHook = std::function<bool(std::chrono::milliseconds)>;

struct McpReq {
  std::string jsonrpc;
  Json id;  // null when absent
  std::string method;
  std::string params;  // raw JSON text; empty when absent
  McpClient client;
  bool invalidId = false;  // an object, array or boolean as id (id is then null)
  WaitHook wait;           // set by the transport; see WaitHook

  bool isNotification() const { return id.is_null() && !invalidId; }
};

struct McpErr {
  int code = 0;
  std::string message;
};

// A tool's refusal: the call was not carried out. Clients see its text as
// the tool's ordinary text answer (never isError, never a JSON-RPC error);
// the code tells the callers inside this program that the call was refused
// (the outbox's replay reads it from the kRefusalHeader of the answer).
struct ToolRefusal {
  std::string code;
};

// The refusal codes of the pipeline and of the tool layers it runs.
inline constexpr std::string_view kAgentRequiredCode = "agent_required";       // no identity
inline constexpr std::string_view kAgentWrongFieldCode = "agent_wrong_field";  // 'owner', ...
inline constexpr std::string_view kUnknownRootCode = "unknown_root";           // names no project
inline constexpr std::string_view kStoreFailedCode = "store_failed";           // could not write
inline constexpr std::string_view kPlannerFailedCode = "planner_failed";

// The answer header that carries a refusal's code to a replay of the outbox
// (the request's "X-Zorvane-Replay: outbox"); other callers get no header.
inline constexpr std::string_view kRefusalHeader = "X-Zorvane-Refusal";

struct McpResp {
  Json id;  // echoed; null when the request had none
  std::optional<Json> result;
  std::optional<McpErr> error;
  bool noReply = false;
  // Set when the text answer is a refusal (see ToolRefusal); not encoded.
  std::optional<ToolRefusal> refusal;

  bool isError() const { return error.has_value(); }
};

inline constexpr std::string_view kBatchRefusal = "invalid JSON: batches are not supported";

// The first JSON value of a body as a message.
Result<McpReq> decodeMcpReq(std::string_view body);
// Where the first JSON value of a text ends (after leading white space);
// nullopt when the text holds no complete value.
std::optional<size_t> firstJSONValueEnd(std::string_view text);

Json mcpRespToJson(const McpResp& r);
// The reply's JSON text (the program's encoding rules), no line break.
std::string encodeMcpResp(const McpResp& r);

// The one reply value that stands for "no reply".
McpResp noReplyResp();
// A result answer.
McpResp resultResp(const Json& id, Json result);
// A tool's text answer: result {"content":[{"text":text,"type":"text"}]}.
McpResp textResp(const Json& id, std::string text);
McpResp errorResp(const Json& id, int code, std::string message);
// A refusal: textResp's answer with the refusal's code beside it.
McpResp refusalResp(const Json& id, std::string_view code, std::string text);
// The text of the first content item of a result, when there is one.
std::optional<std::string> firstText(const McpResp& r);

}  // namespace zv::mcp
