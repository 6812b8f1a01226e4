// The cleaning of an agent codename as given by a flag, a variable, a query
// parameter, a header or a body field, and the sentence that asks for one.
//
// Thread-safety: pure function; safe from any thread.
#pragma once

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

}  // namespace zv
