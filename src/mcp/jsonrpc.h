// JSON-RPC dispatch and the MCP client table.
//
// dispatchProfile answers one decoded message for a tool profile: initialize,
// tools/list, tools/call, ping and notifications. The client table remembers
// which AI tool stands behind an MCP session id or a connection (at most 512
// entries; the entry seen least recently makes room), so that tool calls can
// be attributed.
//
// Thread-safety: dispatchProfile keeps no state. The client table has one
// mutex held for each whole store and lookup. All functions are safe from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mcp/services.h"
#include "mcp/types.h"

namespace zv::web {
class Request;
}

namespace zv::mcp {

inline constexpr size_t kMaxClients = 512;

McpResp dispatchProfile(StorePtr store, SessionsDBPtr sdb, const std::string& root,
                        std::string_view profile, const McpReq& req);

// The normalised client name of an initialize's params (clientInfo.name):
// lower case, blanks as "-", only a-z 0-9 . _ - kept, at most 40 characters,
// "-" trimmed from both ends.
std::string mcpClientName(std::string_view rawParams);
// The client name of a User-Agent whose product token is a known agent host.
std::string mcpClientNameFromUA(std::string_view userAgent);
// The name rule applied to one text.
std::string normalizeClientName(std::string_view name);

// The clients of this run by session key (at most kMaxClients; the one seen
// least recently leaves first), kept in the run's services object
// (projects/services.h), so a test that installs its own starts with none.
void mcpClientRemember(const std::string& key, const McpClient& client);
McpClient mcpClientLookup(const std::string& key);
size_t mcpClientCount();

// A fresh session id: 32 random bytes as 64 lower-case hex digits.
Result<std::string> newSSESessionID();

// The first 4 characters of hashString(text).
std::string clientTag(std::string_view text);

// True when the request is a replay of the offline outbox: its header
// X-Zorvane-Replay says "outbox" (trimmed, any case).
bool mcpReplayRequest(const web::Request& r);

// The client binding of a /mcp request (issues the session id of an
// initialize: `sessionHeader` receives the id when the reply must carry the
// Mcp-Session-Id header). Fails only when the random source fails.
Result<McpClient> bindStreamableClient(const web::Request& r, const McpReq& req,
                                       std::string* sessionHeader);

}  // namespace zv::mcp
