// The identity flags of the command-line client and the values kept from them.
//
// Before any client command runs, the dispatcher takes the agent flag
// ("--agent=<name>" or "--agent <name>") and the host flags ("--session",
// "--subagent", "--provider", same two forms) off the argument list. The agent
// codename becomes the X-Zorvane-Agent header of every request (cliAgentValue),
// the host values the X-Zorvane-Session / -Subagent / -Provider headers
// (cliSetHostHeaders). A flag given as the very last word without a value stays
// an ordinary word; a later flag replaces an earlier one.
//
// Thread-safety: the kept values are process-wide; they are written once by
// the dispatcher before the command runs (cliTakeAgentFlagArgs) and only read
// afterwards. Readers may run on any thread after that point.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/agentname.h"

namespace zv::entry {

// The shared codename cleaning (see base/agentname.h).
using ::zv::cleanAgentName;

struct AgentFlagResult {
  std::vector<std::string> words;  // the words without the agent flags
  std::string agent;               // the codename taken (may be empty)
};
// Removes "--agent=<v>" and "--agent <v>" from the words; the last one wins.
AgentFlagResult cliTakeAgentFlag(const std::vector<std::string>& words);

// The host values given on the command line (empty when not given).
struct HostFlags {
  std::string session, subagent, provider;
};
// Removes "--session", "--subagent", "--provider" (as --x=value or --x value)
// from the words and keeps their values process-wide for cliSetHostHeaders
// (replacing the values kept by an earlier call).
std::vector<std::string> cliTakeHostFlags(const std::vector<std::string>& words);
// Same walk without touching the kept values (for tests and callers that keep
// values of their own).
std::vector<std::string> takeHostFlags(const std::vector<std::string>& words, HostFlags* out);

// The whole argument list (program path, command word, words): returns it
// without the identity flags, stores the agent codename as the process's
// cliAgentFlag and the host values for the host headers. A list of fewer than
// three entries comes back unchanged and keeps no values.
std::vector<std::string> cliTakeAgentFlagArgs(const std::vector<std::string>& args);

// The agent codename given on the command line (as taken, not cleaned).
std::string cliAgentFlag();
// The agent codename of this process: cleanAgentName of the flag, else of the
// environment variable ZORVANE_AGENT, else empty.
std::string cliAgentValue();

// The host header values: for each of session, sub-agent and provider the flag
// value, else the environment variable (ZORVANE_SESSION, ZORVANE_SUBAGENT,
// ZORVANE_PROVIDER) when the flag value is empty; trimmed; kept only when valid
// (session: 1 to 200 bytes from "!" to "~"; sub-agent and provider: 1 to 64
// of A-Z a-z 0-9 "-" "." "_"), else empty.
HostFlags cliHostValues();
// Same from explicit flag values and an environment lookup.
HostFlags hostValuesFrom(const HostFlags& flags,
                         const std::function<std::string(const char*)>& getenvFn);

// The host flag values exactly as the dispatcher took them off the command
// line (not trimmed, not checked, no environment fallback); empty when a flag
// was not given. For commands that read a flag as an argument of their own.
HostFlags cliHostFlagsTaken();

// Sets X-Zorvane-Session, X-Zorvane-Subagent and X-Zorvane-Provider on an
// outgoing request through setHeader, each only when its value is non-empty.
using HeaderSetter = std::function<void(std::string_view name, std::string_view value)>;
void cliSetHostHeaders(const HeaderSetter& setHeader);

// Sends the offline writes queued while the daemon was down, before a client
// command (entry/outboxcmd.cpp): the working folder's outbox and the user
// outbox, when either holds an item, to the configured port; prints
// "[zorvane] outbox: <n> queued write(s) sent, <k> kept, <f> failed" on the
// console stream when something was sent or failed.
void cliOutboxAutoFlush();

}  // namespace zv::entry
