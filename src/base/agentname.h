// The cleaning of an agent codename as given by a flag, a variable, a query
// parameter, a header or a body field, and the sentence that asks for one.
//
// The one identity reader of JSON arguments and bodies (MCP tool calls, REST
// bodies, the write road): the caller identity is the field "agent" alone;
// owner, agent_id, agent_name, author and who are identity fields used by
// mistake, named in the refusal and never used. Keys match ignoring letter
// case, as for every argument record; null counts as absent.
//
// Also the display name of an agent session code, a replaceable function
// value: the session registry installs its reader at start; until then (and in
// programs without a registry) every text comes back unchanged.
//
// And the identity tables both transports read (the MCP tool pipeline and the
// REST routes): the enforcement switch and the two sets of MCP tools that are
// exempt from the caller-identity check.
//
// Thread-safety: cleanAgentName is pure; agentDisplayName and
// setAgentDisplayName may be called from any thread (the function value is
// swapped under a lock and called outside it). The tool sets are immutable;
// the enforcement switch is an atomic, set at start (or by tests) and read
// from any thread.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zv {

// The refusal sentence when a call names no agent, shared by the REST
// identity, the project requests and the command-line client.
inline constexpr std::string_view kAgentRequiredText =
    "agent required: pass agent=<codename> (query/body) or header X-Zorvane-Agent (MCP: "
    "argument agent; CLI: --agent=<codename> or env ZORVANE_AGENT)";

// The trimmed "agent" when it is not blank; else no agent and the first of
// owner, agent_id, agent_name, author, who whose value is not blank as the
// misused field. Both empty when the body is not a JSON object or one of these
// fields is not a text. An empty (or blank) raw text counts as an empty object.
struct AgentFromJSON {
  std::string agent;
  std::string wrongField;
};
AgentFromJSON agentFromJSON(std::string_view rawBody);
AgentFromJSON agentFromJSONValue(const Json& body);

// "<op>: you passed '<field>' — Zorvane reads the caller identity from 'agent'
// ONLY, and every other field is ignored. Nothing was written. Resend the
// same call with "agent": "<your stable codename>"."
std::string agentMisusedFieldText(std::string_view op, std::string_view field);
// The misused-field text, one blank and kAgentRequiredText: the answer of the
// MCP and REST identity guards.
std::string agentWrongFieldText(std::string_view op, std::string_view field);
// "<op>: " and kAgentRequiredText, then why the write road needs the codename.
std::string agentRequiredText(std::string_view op);

// The refusal of a write call: none when the body names an agent; the
// misused-field text when it names a misused field; else agentRequiredText.
struct AgentRefusal {
  std::string text;
  bool refuse = false;
};
AgentRefusal agentRefusal(std::string_view op, std::string_view rawBody);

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

// Whether a text is an agent session code rather than a name: exactly 11
// characters, one of the prefixes cc, cx, gm, cu, ag, a "-", then 8 digits
// 0-9 or a-f (upper case does not count).
bool isAgentSessionCode(std::string_view s);

// The enforcement switch of the caller identity (on): while it is off no MCP
// call and no REST route is refused for a missing codename.
// A test turns it off (base/testing/agentident.h).
bool agentIdentRequired();
// The MCP tools that never need a codename.
const std::set<std::string, std::less<>>& agentIdentFreeTools();
// The MCP tools that check the codename themselves.
const std::set<std::string, std::less<>>& agentIdentOwnCheckTools();

}  // namespace zv
