// The host-session identity a REST call carries (query keys session,
// provider, subagent; else the headers X-Zorvane-Session, X-Zorvane-Provider,
// X-Zorvane-Subagent), the names a session may declare for itself, and the
// codename an agent's shell command names when it calls the daemon.
//
// Thread-safety: pure functions over immutable tables (the compiled
// expressions are built once, on first use); any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "web/request.h"

namespace zv::agents {

// A REST call's host identity; each value trimmed, the query key before the
// header. hostType is normalised (agentTypeNorm); a session id outside 1 to
// 200 printable ASCII bytes, or a sub-agent id outside 1 to 64 of A-Z a-z
// 0-9 - . _, is dropped.
struct HostIdent {
  std::string hostType;
  std::string hostSession;
  std::string subagent;
};
HostIdent restHostIdent(const web::Request& r);

// Whether a codename may become a session's declared name: 1 to 64 bytes
// after trimming, not a session code, not beginning "session-", none of the
// host and source words (mcp, hook, rest, codex, other, cursor, gemini,
// claude-code, native-editor; any case), and unchanged by cleanAgentName.
bool agentDeclarableName(std::string_view name);

// The host tools whose command is scanned for a codename.
const std::set<std::string, std::less<>>& agentShellTools();

// The codename a shell command passes to the daemon (header, variable, flag,
// query key or JSON member, in that order of patterns), the first declarable
// one; empty for an empty command, one over 65,536 bytes, or one that does
// not look like a call of the daemon.
std::string agentNameFromCommand(std::string_view command);

}  // namespace zv::agents
