// The MCP transports on the daemon's loopback port (route slots of the web
// router; the router lets only loopback callers in):
//
// - streamable HTTP "/mcp": one JSON-RPC message per POST, answered in the
//   body of that POST (202 without a body for a message that gets no reply);
//   a plain GET answers what the endpoint is, a GET asking for an event
//   stream gets 405 (this server has no server-to-client stream); a DELETE
//   with the Mcp-Session-Id header ends the session (200; the codenames it
//   bound are released, writes/codenamebind.h), 400 without the header.
// - SSE "/sse" + "/messages": a long-lived event stream whose first event
//   names "/messages?sessionId=<64 hex digits>"; POSTs there put their replies
//   into the stream's queue (32 entries; a POST waits at most 10 s for room).
//   At most 64 streams are open at once. A POST must come from the same
//   remote host as its stream.
//
// Limits: request bodies up to 64 MiB (over it: 413 on /mcp, 400 on
// /messages).
//
// Closed peers: the stream's task checks its connection (the web layer sees a
// peer's end of stream, POLLRDHUP) at least every 250 ms while it waits for a
// reply, so a client that went away frees its session slot at once; no
// keep-alive comments are needed.
//
// The request handler's project accessors (localStore, localSdb and the
// default root) are functions a test may replace (setMcpHandlerDeps,
// mcp/testing/transport.h); the defaults use the request handler's project accessors of the
// services object (projects::services().handles(), shared with the REST routes), then the store
// registry and the registered root folder.
//
// The SSE session table and its idle time are a state of the run's services
// object (projects/services.h): a second object in one process has its own.
//
// Thread-safety: every handler runs on its request's task. The SSE session
// table has one mutex (taken before the handler's own accessors); a session's
// queue has its own. A stream's task alone writes its answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/httpreq.h"
#include "mcp/services.h"

namespace zv::mcp {

inline constexpr size_t kMcpBodyLimit = 64u << 20;
inline constexpr size_t kMaxSSESessions = 64;
inline constexpr size_t kSSEQueueSize = 32;

struct McpHandlerDeps {
  std::function<StorePtr()> localStore;
  std::function<SessionsDBPtr()> localSdb;
  std::function<std::string()> root;
};
// The request handler's default root (the one the transports hand the pipeline).
std::string mcpHandlerRoot();

void handleStreamableHTTP(web::Response& w, web::Request& r);
void handleSSE(web::Response& w, web::Request& r);
// An SSE stream with no request on its session for 120 s (the connection
// idle time; a test shortens it, mcp/testing/transport.h) is closed.
void handleMessages(web::Response& w, web::Request& r);

// True when the Accept header, lower-cased, contains "text/event-stream".
bool mcpGetWantsStream(const web::Request& r);
// 405, Allow: POST, "this MCP server has no server-to-client stream: use POST /mcp".
void mcpRefuseStream(web::Response& w);

// The remote host of an address "host:port" ("[v6]:port" gives "v6"); the
// whole text when it cannot be split.
std::string remoteHost(const std::string& remoteAddr);

// Open SSE sessions (tests, diagnostics).
size_t sseSessionCount();

}  // namespace zv::mcp
