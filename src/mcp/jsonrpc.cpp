/*
 * Turns one decoded JSON-RPC message into its reply and keeps track of which client is talking.
 * dispatchProfile branches on the method name and hands tool calls to the pipeline along with the
 * client the request carries. bindStreamableClient works out a client from an HTTP request: it
 * stores a name sent with initialize under a session key and a connection key, and looks both up
 * again on later requests. The table lives in the current services object and is touched only
 * under its mutex.
 */
#include "mcp/jsonrpc.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>

#include "base/hash.h"
#include "base/httpreq.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/agentident.h"
#include "mcp/pipeline.h"
#include "mcp/profiles.h"
#include "projects/services.h"

namespace zv::mcp {

namespace {

// The entry seen least recently leaves first; `seen` is a logical clock that
// advances on every store and lookup, so the order is exact.
struct ClientEntry {
  McpClient c;
  uint64_t seen = 0;
};

// The clients seen by this run's MCP transports, in its services object.
struct McpClients {
  std::mutex mu;
  std::map<std::string, ClientEntry> byKey;  // guarded by mu
  uint64_t clock = 0;                        // guarded by mu
};

McpClients& clients() {
  return projects::services().state<McpClients>();
}

Json initializeResult() {
  Json serverInfo = Json::object();
  serverInfo["name"] = "zorvane";
  serverInfo["version"] = "2.0";
  Json caps = Json::object();
  caps["tools"] = Json::object();
  Json r = Json::object();
  r["capabilities"] = std::move(caps);
  r["protocolVersion"] = "2024-11-05";
  r["serverInfo"] = std::move(serverInfo);
  return r;
}

struct CallParams {
  std::string name;
  std::string arguments;  // raw
};

// Parses the params once to learn their type and once to split them into members, so that
// arguments stay raw text. Blank or non-object params and a name of the wrong type give nullopt.
// Null params or a missing name give an empty name, which is left to callToolAs.
std::optional<CallParams> decodeCallParams(std::string_view raw) {
  if (trimSpace(raw).empty()) return std::nullopt;
  auto v = parseJSON(raw);
  if (!v) return std::nullopt;
  CallParams p;
  if (v->is_null()) return p;
  if (!v->is_object()) return std::nullopt;
  auto members = parseObjectRaw(raw);
  if (!members) return std::nullopt;
  for (const auto& [k, val] : *members) {
    if (equalFold(k, "name")) {
      auto n = parseJSON(val);
      if (!n) return std::nullopt;
      if (n->is_string()) {
        p.name = n->get<std::string>();
      } else if (!n->is_null()) {
        return std::nullopt;
      }
    } else if (equalFold(k, "arguments")) {
      p.arguments = val;
    }
  }
  return p;
}

}  // namespace

McpResp dispatchProfile(StorePtr store, SessionsDBPtr sdb, const std::string& root,
                        std::string_view profile, const McpReq& req) {
  // Comes before the method checks, so a bad id is refused whatever the method, and the reply
  // carries a null id.
  if (req.invalidId)
    return errorResp(nullptr, kInvalidRequest,
                     "Invalid Request: id must be a string, a number or null");
  const std::string& m = req.method;
  if (m == "initialize") return resultResp(req.id, initializeResult());
  if (m == "tools/list") {
    Json r = Json::object();
    r["tools"] = rawJSON(toolsListJSONFor(profile));
    return resultResp(req.id, std::move(r));
  }
  if (m == "tools/call") {
    auto p = decodeCallParams(req.params);
    if (!p) return errorResp(req.id, kBadCall, "invalid params");
    McpResp r = callToolAs(req.id, p->name, p->arguments, std::move(store), std::move(sdb), root,
                           req.client, req.wait);
    r.id = req.id;
    return r;
  }
  if (m == "ping") return resultResp(req.id, Json::object());
  // Matched before the id test below, so this method gets no reply even when it carries an id.
  if (m == "notifications/initialized") return noReplyResp();
  if (!req.isNotification()) return errorResp(req.id, kMethodNotFound, "method not found: " + m);
  logLine("unhandled notification ignored: " + m);
  return noReplyResp();
}

// The limit of 40 counts characters written, not read, so dropped ones cost nothing. Dashes are
// trimmed after the cut, so a long name may end up shorter than 40; one with nothing but dashes
// left comes out empty.
std::string normalizeClientName(std::string_view name) {
  std::string lower = toLower(trimSpace(name));
  std::string out;
  size_t produced = 0;
  for (size_t i = 0; i < lower.size() && produced < 40;) {
    DecodedRune d = decodeRune(lower, i);
    if (d.size == 0) break;
    i += d.size;
    char32_t r = d.rune;
    if (r == ' ') {
      out += '-';
      ++produced;
    } else if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '.' || r == '_' ||
               r == '-') {
      out += static_cast<char>(r);
      ++produced;
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::string mcpClientName(std::string_view rawParams) {
  auto v = parseJSON(rawParams);
  if (!v || !v->is_object()) return {};
  const Json* ci = findKeyCI(*v, "clientInfo");
  if (ci == nullptr || ci->is_null()) return {};
  if (!ci->is_object()) return {};
  const Json* n = findKeyCI(*ci, "name");
  if (n == nullptr || !n->is_string()) return {};
  return normalizeClientName(n->get<std::string>());
}

// Cuts at the first slash, blank or bracket, so "claude-cli/1.0.51 (external, cli)" is judged as
// "claude-cli". A token that agentTypeNorm leaves empty or calls "other" yields no name.
std::string mcpClientNameFromUA(std::string_view userAgent) {
  std::string_view t = trimSpace(userAgent);
  size_t cut = t.find_first_of("/ (");
  if (cut != std::string_view::npos) t = t.substr(0, cut);
  std::string type = agentTypeNorm(t);
  if (type.empty() || type == "other") return {};
  return normalizeClientName(t);
}

void mcpClientRemember(const std::string& key, const McpClient& client) {
  if (key.empty() || client.Name.empty()) return;
  McpClients& t = clients();
  std::lock_guard lk(t.mu);
  if (t.byKey.size() >= kMaxClients) {
    auto oldest = t.byKey.begin();
    for (auto it = t.byKey.begin(); it != t.byKey.end(); ++it)
      if (it->second.seen < oldest->second.seen) oldest = it;
    t.byKey.erase(oldest);
  }
  t.byKey[key] = ClientEntry{client, ++t.clock};
}

// A hit counts as use and protects the entry from eviction, so even a lookup writes and needs the
// lock. The client is returned by value and stays valid once the lock is released.
McpClient mcpClientLookup(const std::string& key) {
  if (key.empty()) return {};
  McpClients& t = clients();
  std::lock_guard lk(t.mu);
  auto it = t.byKey.find(key);
  if (it == t.byKey.end()) return {};
  it->second.seen = ++t.clock;
  return it->second.c;
}

size_t mcpClientCount() {
  McpClients& t = clients();
  std::lock_guard lk(t.mu);
  return t.byKey.size();
}

Result<std::string> newSSESessionID() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Status::error(buf);
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string clientTag(std::string_view text) {
  return hashString(text).substr(0, 4);
}

bool mcpReplayRequest(const web::Request& r) {
  return asciiLower(trimSpace(r.header("X-Zorvane-Replay"))) == "outbox";
}

Result<McpClient> bindStreamableClient(const web::Request& r, const McpReq& req,
                                       std::string* sessionHeader) {
  // The prefixes keep addresses and session ids apart in the one map.
  const std::string connKey = "conn:" + r.remoteAddr;
  if (req.method == "initialize") {
    auto sid = newSSESessionID();
    if (!sid) return sid.status();
    // Half of the 64 hex digits, which still stands for 16 random bytes.
    std::string id = sid->substr(0, 32);
    McpClient c;
    c.Name = mcpClientName(req.params);
    c.Tag = clientTag(id);
    c.Conn = "sid:" + id;
    mcpClientRemember("sid:" + id, c);
    mcpClientRemember(connKey, c);
    if (!c.Name.empty() && sessionHeader) *sessionHeader = id;
  }
  std::string h(trimSpace(r.header("Mcp-Session-Id")));
  McpClient c = mcpClientLookup("sid:" + h);
  if (c.Name.empty()) c = mcpClientLookup(connKey);
  // Neither key is known, but the request brings a session id of acceptable length, so the
  // User-Agent supplies the name. Without a recognised name the client still gets its Tag and Conn
  // for this request, but mcpClientRemember stores nothing.
  if (c.Conn.empty() && !h.empty() && h.size() <= 128 && req.method != "initialize") {
    c = McpClient{};
    c.Name = mcpClientNameFromUA(r.header("User-Agent"));
    c.Tag = clientTag(h);
    c.Conn = "sid:" + h;
    mcpClientRemember("sid:" + h, c);
  }
  std::string d = cleanAgentName(r.queryValue("agent"));
  if (d.empty()) d = cleanAgentName(r.header("X-Zorvane-Agent"));
  // Declared and Replay are set on the local copy after the last store, so they never reach the
  // table.
  if (!d.empty()) c.Declared = d;
  c.Replay = mcpReplayRequest(r);
  return c;
}

}  // namespace zv::mcp
