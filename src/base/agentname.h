// The cleaning of an agent codename as given by a flag, a variable, a query
// parameter, a header or a body field, and the sentence that asks for one.
//
// Also the display name of an agent session code, a replaceable function
// value: the session registry installs its reader at start; until then (and in
// programs without a registry) every text comes back unchanged.
//
// Thread-safety: cleanAgentName is pure; agentDisplayName and
// setAgentDisplayName may be called from any thread (the function value is
// swapped under a lock and called outside it).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zv {

// The refusal sentence when a call names no agent, shared by the REST
// identity, the project requests and the command-line client.
inline constexpr std::string_view kAgentRequiredText =
    "agent required: pass agent=<codename> (query/body) or header X-Zorvane-Agent (MCP: "
    "argument agent; CLI: --agent=<codename> or env ZORVANE_AGENT)";

// Trims, drops control characters (U+0000-U+001F, U+007F-U+009F; an invalid
// UTF-8 byte counts as U+FFFD and is kept as such), keeps at most 64
// characters, trims again. Empty when nothing is left.
std::string cleanAgentName(std::string_view s);

// For a session code, the declared name followed by the code in parentheses
// (or the code and " (waiting for its name)"); any other text unchanged.
std::string agentDisplayName(std::string_view text);

using AgentDisplayNameFn = std::function<std::string(std::string_view)>;
// Installs the reader; an empty function restores the unchanged form.
void setAgentDisplayName(AgentDisplayNameFn fn);

}  // namespace zv
