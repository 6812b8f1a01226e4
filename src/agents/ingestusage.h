// What the ingest, the task tools and the Agents REST answers use of the usage
// tracking and the usage report while their owners have not landed: the
// totals of a turn list, the cache share, the short token form and the Codex
// log collector's file list.
//
// Prices are not known yet: every total has cost 0 and cost_known false.
// The Codex collector lists no files, so no Codex log is searched or read.
//
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/taskrecord.h"
#include "agents/turns.h"
#include "base/timefmt.h"

namespace zv::agents {

// The totals of a turn list.
struct AgentTotals {
  int64_t Turns = 0;
  UsageTokens Tokens;               // input, output, cache_write (cw5), cache_write_1h, cache_read
  double CostUSD = 0;               // rounded to 6 decimals; 0 while prices are unknown
  bool CostKnown = false;           // at least one turn and every model priced
  int64_t Restarts = 0;             // turns flagged rs
  int64_t Invalidations = 0;        // turns flagged inv
  SysTime First{}, Last{};          // earliest and latest turn time
  int64_t LastContext = 0;          // context of the latest main-thread turn
  bool TTL1h = false;               // a main-thread turn wrote to the 1-hour cache
  std::vector<std::string> Models;  // distinct, in order of first appearance
};
AgentTotals agentTotals(const std::vector<AgentTurn>& turns);

// Cache reads as a share of input + both cache writes + cache reads, in
// percent rounded to one decimal; 0 when that sum is 0.
double cachePct(const UsageTokens& t);

// "1.23B" above 999,999,999, "4.5M" above 999,999, "1.2k" from 1,000, else
// the plain number.
std::string usageHumanTokens(int64_t n);

// The Codex session log collector (its reader comes with the usage tracking).
struct CodexUsageCollector {
  // The Codex session log files, sorted: none in this build.
  std::vector<std::string> files() const;
  std::string tool() const { return "codex"; }
};
const CodexUsageCollector& codexUsageCollector();

}  // namespace zv::agents
