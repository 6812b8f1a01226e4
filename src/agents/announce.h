// Pre-hook announcements: just before an agent host runs one of our MCP
// tools, its hook tells the daemon which session is about to call which tool
// with which arguments; the MCP call that follows within 30 seconds is
// attributed to that session. The arguments are compared by a hash of their
// canonical JSON, so spacing and member order on the two sides do not matter.
//
// The list itself (at most 256, in arrival order) is the registry's, kept
// under the registry lock (agents/sessions.h); the list functions here are
// called with that lock held.
//
// Thread-safety: agentArgsHash and agentToolShortName are pure; the list is
// guarded by the registry lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "agents/sessions.h"
#include "base/timefmt.h"

namespace zv::agents {

inline constexpr std::chrono::seconds kAnnounceTTL{30};

// SHA-256 of the canonical JSON of the arguments (any JSON value; empty,
// undecodable or null arguments count as an empty object), its first 16
// bytes as 32 lower-case hexadecimal digits.
std::string agentArgsHash(std::string_view args);

// The host's tool name after its last "__" ("mcp__srv__memory_get" ->
// "memory_get"), trimmed.
std::string agentToolShortName(std::string_view hostTool);

// The list of announcements (AgentAnnounce of the registry, in arrival
// order), changed with the registry lock held:
// announceAppend drops the announcements 30 s or more older than a, appends
// a, and keeps the last 256.
void announceAppend(std::deque<AgentAnnounce>& list, AgentAnnounce a);
// The session of the first announcement younger than 30 s at `now` with this
// tool and hash, removed from the list; empty when none matches, or when
// matches come from two sessions (nothing is removed then).
std::string announceMatch(std::deque<AgentAnnounce>& list, std::string_view tool,
                          std::string_view hash, SysTime now);

}  // namespace zv::agents
