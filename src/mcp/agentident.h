// Caller identity pieces the tool-call pipeline uses: the codename cleaner,
// the host-type normaliser, the identity-field reader of tool arguments, the
// agent-required refusal of MCP calls, and the small argument rewrites that
// bind a call to its agent session for reports and resumes.
//
// Argument texts are raw JSON; rewrites decode an object (an empty text counts
// as an empty object), change one member and encode the members again in
// ascending key order, each other member's value kept as received.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/agentname.h"
#include "mcp/types.h"

namespace zv::mcp {

// The base refusal text, the codename cleaning and the wrong-field text are
// the program's one copy (base/agentname.h).
using ::zv::agentWrongFieldText;
using ::zv::cleanAgentName;
using ::zv::kAgentRequiredText;

// "claude-code", "codex", "gemini", "cursor" or "other" by substring of the
// trimmed, lower-cased host name; empty stays empty.
std::string agentTypeNorm(std::string_view host);

// The program's identity-field reader (base/agentname.h).
using ::zv::AgentFromJSON;
using ::zv::agentFromJSON;

// The identity switch and the exempt tools, shared with the REST routes
// (base/agentname.h).
using ::zv::agentIdentFreeTools;
using ::zv::agentIdentOwnCheckTools;
using ::zv::agentIdentRequired;

// The refusal of a catalogue tool called without any caller identity: its
// code (kAgentRequiredCode, or kAgentWrongFieldCode for an identity passed in
// a look-alike field) and its text; both empty to go on. Nothing is refused
// while the identity switch is off (agentIdentRequired); exempt are the tools
// of agentIdentFreeTools, those of agentIdentOwnCheckTools (they refuse a
// missing agent themselves) and tools outside the catalogue.
struct AgentIdentRefusal {
  std::string code;
  std::string text;
};
AgentIdentRefusal mcpAgentRefusal(std::string_view tool, std::string_view rawArgs,
                                  const McpClient& client);

// The report root (trimmed "root", else the default root) and the agent named
// in the arguments.
struct ReportIdent {
  std::string root;
  std::string agent;
};
ReportIdent reportCallIdent(std::string_view rawArgs, const std::string& defaultRoot);

// For memory_set: "_session" set to the code, or removed when it is empty.
std::string reportBindSession(std::string_view tool, const std::string& rawArgs,
                              std::string_view session);
// For memory_get with a session code: "_session" set to it.
std::string resumeBindSession(std::string_view tool, const std::string& rawArgs,
                              std::string_view session);

// ---- Argument helpers --------------------------------------------------------

// The members of an argument object with their raw values; an empty (or
// blank) text is an empty object; nullopt when the text is not a JSON object.
std::optional<Json> argsObject(std::string_view rawArgs);
// Sets (value given) or removes (nullopt) one member and encodes the object
// with its members in ascending key order; nullopt when the arguments are not
// an object (or empty).
std::optional<std::string> rewriteArg(std::string_view rawArgs, std::string_view key,
                                      const std::optional<Json>& value);
// A member that is a string; nullptr otherwise (exact key).
const std::string* argString(const Json& args, std::string_view key);

}  // namespace zv::mcp
