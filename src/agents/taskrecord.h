// The records of agent tasks and file reads and their stored JSON forms.
//
// AgentTask: bucket "agent_tasks" of the project's sessions database, key =
// the task id ("t-" + session code for a host session's task, "t-YYYYMMDD-"
// and 6 hex digits for one made through the REST API). Every time field is
// always written (the zero time as "0001-01-01T00:00:00Z"), RFC 3339 with the
// fraction and the local offset.
//
// AgentRead: bucket "agent_reads", key = task id, "|" and the read's Unix
// nanoseconds as 19 digits, so a task's reads are contiguous and in time order.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "usage/records.h"

namespace zv::agents {

inline constexpr std::string_view kAgentTasksBucket = "agent_tasks";
inline constexpr std::string_view kAgentReadsBucket = "agent_reads";

// Token totals (tokens of the task): the usage area's token record.
using usage::UsageTokens;
using usage::usageTokensToJson;

// One transcript file of a task and how far it was read.
struct AgentTrackFile {
  std::string Path;    // path
  std::string Thread;  // thread
  int64_t Offset = 0;  // offset: bytes of complete lines read
  int64_t Size = 0;    // size when last examined
  int64_t Mod = 0;     // mod: modification time, Unix nanoseconds
};

struct AgentTask {
  std::string ID;                     // id
  std::string Kind;                   // kind: session or agentic
  std::string SessionID;              // session_id (omitted when empty)
  std::string ProviderSession;        // provider_session (omitted when empty)
  std::string StartedBy;              // started_by: user, coordinator, mcp-agent
  std::string StartedByID;            // started_by_id (omitted when empty)
  std::string AgentType;              // agent_type (omitted when empty)
  std::string Provider;               // provider (omitted when empty)
  std::string Model;                  // model (omitted when empty)
  std::string ProjectID;              // project_id (omitted when empty)
  std::string Root;                   // root
  std::string Description;            // description (omitted when empty)
  std::string Brief;                  // brief (omitted when empty)
  std::string Status;                 // status: running, done, stopped, error
  std::string StatusNote;             // status_note (omitted when empty)
  SysTime Created{};                  // created
  SysTime Updated{};                  // updated
  SysTime Ended{};                    // ended
  std::vector<AgentTrackFile> Files;  // files (omitted when empty)
  std::vector<SysTime> Compactions;   // compactions (omitted when empty)
  int64_t Turns = 0;                  // turns
  int64_t Prompts = 0;                // prompts
  UsageTokens Tokens;                 // tokens
  double CostUSD = 0;                 // cost_usd
  bool CostKnown = false;             // cost_known
  int64_t Restarts = 0;               // restarts
  SysTime FirstTurn{};                // first_turn
  SysTime LastTurn{};                 // last_turn
  int64_t LastContext = 0;            // last_context (omitted when 0)
  bool TTL1h = false;                 // ttl_1h (omitted when false)
  int64_t Reads = 0;                  // reads
  int64_t ReadChars = 0;              // read_chars
  int64_t Checkpoints = 0;            // checkpoints
  SysTime LastCheckpoint{};           // last_checkpoint
  int64_t PointsGiven = 0;            // points_given
  int64_t Reports = 0;                // reports
};

Json agentTaskToJson(const AgentTask& t);
std::string encodeAgentTask(const AgentTask& t);
Result<AgentTask> decodeAgentTask(std::string_view text);

// The input of agentTaskCreate (JSON keys root, started_by, started_by_id,
// agent_type, provider, model, provider_session, description, brief).
struct AgentTaskRequest {
  std::string Root, StartedBy, StartedByID, AgentType, Provider, Model, ProviderSession,
      Description, Brief;
};
AgentTaskRequest agentTaskRequestFromJson(const Json& j);

struct AgentRead {
  SysTime TS{};        // ts
  std::string Thread;  // th (omitted when empty)
  std::string Path;    // path: relative to the root, or absolute, '/' separators
  std::string Hash;    // hash: 32 hex digits
  int64_t From = 0;    // from
  int64_t To = 0;      // to
  int64_t Chars = 0;   // chars
};
Json agentReadToJson(const AgentRead& r);
Result<AgentRead> decodeAgentRead(std::string_view text);
// "<task id>|<Unix ns, 19 digits>".
std::string agentReadKey(std::string_view taskID, SysTime ts);

}  // namespace zv::agents
