// Sub-agent sessions and the models sessions ran on.
//
// A sub-agent started inside a conversation gets a child session: host
// session id = the parent's id, "#" and the sub-agent id (so one sub-agent of
// one conversation always has the same code), Parent = the parent's code, and
// the name "<parent name> · <type>" ("subagent" without a type).
//
// The model of a new child is read from the host's sub-agent transcript (the
// first 4 MiB of <transcript without extension>/subagents/agent-<id>.jsonl)
// before the registry lock is taken; the change sets it only when the child is
// still taken for the first time.
//
// Thread-safety: any thread; record changes go through agentSessionUpdate.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sessions.h"
#include "agents/turns.h"

namespace zv::agents {

// Largest part of a sub-agent transcript parsed for its model (4 MiB).
inline constexpr size_t kAgentSubTranscriptMax = size_t{4} << 20;

// Trimmed, 1 to 64 characters of A-Z a-z 0-9 - . _
bool agentSubagentIDValid(std::string_view id);
// Trimmed, cut to 64 bytes, empty when any character lies outside blank..~.
std::string cleanSubagentType(std::string_view type);

// The child session to attribute the sub-agent's work to (canonical).
std::optional<AgentSession> agentSubSessionEnsure(const std::string& root, const SessionsDBPtr& sdb,
                                                  std::string_view subagentID,
                                                  std::string_view subagentType,
                                                  const AgentSession& parent, SysTime now);
// Whether the child session already exists (no load, no merge followed).
bool agentSubKnown(std::string_view subagentID, const AgentSession& parent);

// Model of the latest turn with a model other than "<synthetic>".
std::string agentTurnsModel(const std::map<std::string, AgentTurn>& turns);
// The transcript path without its extension: the folder of its sub-agents'
// transcripts is this + "/subagents".
std::string agentTranscriptStem(std::string_view transcript);
// The model recorded in the sub-agent's transcript, or empty.
std::string agentSubModel(std::string_view parentTranscript, std::string_view subagentID);
// Gives existing children of the parent the model of their thread's turns
// (turns keyed by thread + "|" + turn key).
void agentSubModelsFromTurns(const SessionsDBPtr& sdb,
                             const std::map<std::string, AgentTurn>& turns,
                             const AgentSession& parent);
// The latest main-thread model, else the latest of any thread (models empty
// or beginning with "<" ignored; on equal times the later in the list).
std::string agentSessionModelOf(const std::vector<AgentTurn>& turns);
// The models of one thread in [from, to): runs collapsed, the last two kept
// when three or more remain, joined with " → ".
std::string agentDayModels(const std::vector<AgentTurn>& turns, std::string_view thread,
                           SysTime from, SysTime to);

}  // namespace zv::agents
