// The usage report of an agent task as the agents area holds it: the record
// (what the task cost: turns, tokens by kind, cache share, list-price cost,
// cache rebuilds, pauses, sub-agent threads, file reads, the comparison with
// the project's other tasks), its JSON form, its stored copy in bucket
// "agent_reports" (key = task id, value = the report's JSON; a later report
// of the task replaces it), and the table of functions through which the
// agent reports area, above this one, builds, renders and stores reports.
//
// The table's least forms (nothing installed): no report is built (callers
// answer without one), texts are empty, nothing is stored, and turns have no
// price (agentTotals then reports cost_known false).
//
// Thread-safety: records are plain values; the table is a seam of the run's
// services object (safe from any thread; whole values swapped).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ingestusage.h"
#include "agents/sessions.h"
#include "agents/taskrecord.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace zv::agents {

inline constexpr std::string_view kAgentReportsBucket = "agent_reports";
inline constexpr std::string_view kAgentReportCostNote =
    "estimate at list price (usage table, checked 2026-09-28); with a subscription it is volume, "
    "not money";

// One thread, or all sub-agent threads together ("children").
struct AgentThreadReport {
  std::string ID;           // id
  int64_t Turns = 0;        // turns
  UsageTokens Tokens;       // tokens
  int64_t TotalTokens = 0;  // total_tokens
  double CachePct = 0;      // cache_pct
  double CostUSD = 0;       // cost_usd
  int64_t Restarts = 0;     // restarts
};

// One rebuild of the prompt cache.
struct AgentRestartReport {
  SysTime TS{};             // ts
  std::string Kind;         // kind: "restart" or "invalidation"
  std::string Thread;       // thread
  int64_t Context = 0;      // context: in + cw5 + cw1h + cr of the turn
  int64_t Rewritten = 0;    // rewritten: cw5 + cw1h
  double GapMin = 0;        // gap_min
  std::string Cause;        // cause
  double WriteCostUSD = 0;  // write_cost_usd: the cache writes alone, 0 without a price
};

// The comparison with the project's other tasks that have turns.
struct AgentProjectAvg {
  int64_t Tasks = 0;          // tasks
  int64_t AvgTokens = 0;      // avg_tokens
  double AvgCostUSD = 0;      // avg_cost_usd
  double AvgTurns = 0;        // avg_turns
  double AvgCachePct = 0;     // avg_cache_pct
  double DeltaTokensPct = 0;  // delta_tokens_pct (0 when avg_tokens is 0)
  double DeltaCostPct = 0;    // delta_cost_pct (0 when avg_cost_usd is 0)
};

struct AgentUsageReport {
  int Version = 1;
  SysTime Generated{};
  std::string TaskID, Kind, SessionID, SessionName, AgentType, Provider;
  std::vector<std::string> Models;
  std::string ProjectID, StartedBy, Description, Status;
  SysTime FirstTurn{}, LastTurn{};
  double DurationMin = 0, IdleMin = 0, IdleTotalMin = 0;
  bool Warm = false;
  std::string TTL = "5m";
  double ExpiresInMin = 0;
  int64_t Context = 0, Turns = 0, Prompts = 0, Resumes = 0;
  UsageTokens Tokens;
  int64_t TotalTokens = 0, NewTokens = 0;
  double CachePct = 0, CostUSD = 0;
  bool CostKnown = false;
  std::string CostNote = std::string(kAgentReportCostNote);
  std::vector<AgentRestartReport> Restarts, Invalidations;
  double RestartsCostUSD = 0;
  int64_t Pauses = 0, Reads = 0, ReadsReread = 0, ReadFiles = 0, ReadChars = 0;
  int64_t Checkpoints = 0, PointsGiven = 0;
  AgentThreadReport Main;
  std::vector<AgentThreadReport> Children;
  AgentThreadReport ChildTotals;
  std::optional<AgentProjectAvg> ProjectAvg;
  std::string CachePredicted, CacheMeasured, CacheStartSource;
  int64_t FirstTurnCacheRead = 0, FirstTurnCacheWrite = 0;
};

// The report's JSON, keys in the record's order; empty texts, a zero
// first-turn cache count and an absent average are left out; the lists are []
// when empty; times RFC 3339 (the zero time as "0001-01-01T00:00:00Z").
Json agentUsageReportToJson(const AgentUsageReport& r);

// Puts the report's JSON text under the task id into "agent_reports" in one
// write transaction (the bucket made when needed).
Status agentReportPut(const SessionsDBPtr& sdb, std::string_view taskID, std::string_view json);
// Stores the report of the task in its root's sessions database; every
// failure (no database, encoding, store) is ignored.
void agentReportSave(const AgentTask& t, const AgentUsageReport& r);

// The functions the agent reports area installs; empty members keep the least
// forms above.
struct AgentReportSeams {
  // A pricer for one computation (the price table taken once).
  std::function<TurnPricer()> pricer;
  std::function<AgentUsageReport(SysTime now, const AgentTask& t)> build;
  std::function<std::string(const AgentUsageReport& r)> text;
  std::function<std::string(const std::vector<AgentUsageReport>& rs)> csv;
  // Stores the report with its timeline event.
  std::function<void(const AgentTask& t, const AgentUsageReport& r)> store;
};
void setAgentReportSeams(AgentReportSeams s);

// Through the installed table (agentTurnPricer: ingestusage.h).
std::optional<AgentUsageReport> agentReportBuild(SysTime now, const AgentTask& t);
std::string agentReportTextOf(const AgentUsageReport& r);
std::string agentReportsCSVOf(const std::vector<AgentUsageReport>& rs);
void agentReportStoreOf(const AgentTask& t, const AgentUsageReport& r);

}  // namespace zv::agents
