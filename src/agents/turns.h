// Turns of an agent conversation as the hosts' transcripts record them, and
// the line parser of Claude Code's JSON-lines transcripts.
//
// A turn is one model call: its key (16 hex digits), thread ("main", or
// "agent-" + sub-agent id, or "sidechain"), time, model and token counts. Lines
// of one call (same message id and request id) merge into one turn: the larger
// of each count, the earliest time.
//
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "base/usagelines.h"

namespace zv::agents {

inline constexpr std::string_view kAgentTurnsBucket = "agent_turns";

struct AgentTurn {
  std::string Key;       // k
  std::string Thread;    // th
  SysTime TS{};          // ts
  std::string Model;     // m (omitted when empty)
  int64_t In = 0;        // in
  int64_t Out = 0;       // out
  int64_t CW5 = 0;       // cw5
  int64_t CW1h = 0;      // cw1h
  int64_t CR = 0;        // cr
  bool Restart = false;  // rs (omitted when false)
  bool Inval = false;    // inv (omitted when false)
  std::string Cause;     // cause (omitted when empty)
  double GapMin = 0;     // gap (omitted when 0)
};
Json agentTurnToJson(const AgentTurn& t);
Result<AgentTurn> decodeAgentTurn(std::string_view text);
// The same turn, read faster for the texts the encoder writes (others go to
// decodeAgentTurn).
Result<AgentTurn> decodeAgentTurnFast(std::string_view text);

// SHA-256 of message id + "|" + request id (or "u|" + uuid without a message
// id): the first 8 bytes as 16 hex digits.
std::string agentTurnKey(std::string_view messageID, std::string_view requestID,
                         std::string_view uuid);
// Puts the turn, or merges it into the one of its key.
void agentMergeTurn(std::map<std::string, AgentTurn>& turns, const AgentTurn& t);
// Merges t into the stored turn of the same call: the larger of each count,
// the earlier time (a zero time is replaced); the rest stays the stored one's.
void agentMergeTurnInto(AgentTurn& stored, const AgentTurn& t);

struct ClaudeParse {
  std::map<std::string, AgentTurn> turns;  // by turn key
  std::vector<SysTime> compactions;
  int64_t consumed = 0;  // bytes of complete lines
};
// Reads Claude Code transcript lines (usageEachLine); a read error comes with
// what was read before it.
struct ClaudeParseResult {
  ClaudeParse parse;
  Status status;
};
ClaudeParseResult agentParseClaude(const ByteSource& src, std::string_view thread);

}  // namespace zv::agents
