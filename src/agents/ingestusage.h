// The totals of a turn list, priced at list price, and the cache share, for the ingest, the
// task tools, the Agents REST answers and the agent reports.
//
// Prices come through the pricer that the agent reports install (usagereport.h); without it no turn
// has a price (cost 0, cost_known false).
//
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/taskrecord.h"
#include "agents/turns.h"
#include "base/timefmt.h"
#include "usage/records.h"

namespace zv::agents {

// The list-price cost of a turn's tokens at its model's price row; nullopt
// when the model has no price.
using TurnPricer =
    std::function<std::optional<double>(std::string_view model, const UsageTokens& t)>;
// The installed pricer for one computation on one thread (the price table
// taken once); an empty function when none is installed.
TurnPricer agentTurnPricer();

// The totals of a turn list, in list order.
struct AgentTotals {
  int64_t Turns = 0;
  UsageTokens Tokens;               // input, output, cache_write (cw5), cache_write_1h, cache_read
  double CostUSD = 0;               // the priced turns' cost, rounded to 6 decimals
  bool CostKnown = false;           // at least one turn and every model priced
  int64_t Restarts = 0;             // turns flagged rs
  int64_t Invalidations = 0;        // turns flagged inv
  SysTime First{}, Last{};          // earliest and latest turn time
  int64_t LastContext = 0;          // context of the latest main-thread turn
  bool TTL1h = false;               // a main-thread turn wrote to the 1-hour cache
  std::vector<std::string> Models;  // distinct, in order of first appearance
};
AgentTotals agentTotals(const std::vector<AgentTurn>& turns);
// The same with the caller's pricer (an empty one prices nothing).
AgentTotals agentTotals(const std::vector<AgentTurn>& turns, const TurnPricer& price);

// Rounding of the reports: one decimal (halves away from zero) and six
// decimals (the integer part of x * 1e6 + 0.5, over 1e6).
double round1(double x);
double round6(double x);

// Cache reads as a share of input + both cache writes + cache reads, in
// percent rounded to one decimal; 0 when that sum is 0.
double cachePct(const UsageTokens& t);

// The short token form ("1.2k", "4.5M") of the usage area.
using usage::usageHumanTokens;

}  // namespace zv::agents
