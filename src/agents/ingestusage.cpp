/*
 * Adds up a list of turns in a single pass, prices each turn on the way, and rounds the results
 * for reports. The short agentTotals fetches the installed pricer and hands over to the other,
 * which does the work.
 */
#include "agents/ingestusage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zv::agents {

double round1(double x) {
  return std::round(x * 10) / 10;
}

double round6(double x) {
  return std::trunc(x * 1'000'000.0 + 0.5) / 1'000'000.0;
}

AgentTotals agentTotals(const std::vector<AgentTurn>& turns) {
  return agentTotals(turns, agentTurnPricer());
}

AgentTotals agentTotals(const std::vector<AgentTurn>& turns, const TurnPricer& price) {
  AgentTotals out;
  // Starts true for a non-empty list; a single turn without a price clears it for good.
  out.CostKnown = !turns.empty();
  const AgentTurn* lastMain = nullptr;
  for (const AgentTurn& t : turns) {
    ++out.Turns;
    out.Tokens.Input += t.In;
    out.Tokens.Output += t.Out;
    out.Tokens.CacheWrite += t.CW5;
    out.Tokens.CacheWrite1h += t.CW1h;
    out.Tokens.CacheRead += t.CR;
    std::optional<double> cost;
    // Calling an empty std::function would throw, hence the test.
    if (price) cost = price(t.Model, UsageTokens{t.In, t.Out, t.CW5, t.CW1h, t.CR, 0});
    if (cost) {
      out.CostUSD += *cost;
    } else {
      out.CostKnown = false;
    }
    if (t.Restart) ++out.Restarts;
    if (t.Inval) ++out.Invalidations;
    if (t.TS != SysTime{}) {
      // A zero First means that no dated turn was seen yet.
      if (out.First == SysTime{} || t.TS < out.First) out.First = t.TS;
      if (t.TS > out.Last) out.Last = t.TS;
    }
    if (t.Thread == "main") {
      // On equal times the later list entry wins.
      if (lastMain == nullptr || t.TS >= lastMain->TS) lastMain = &t;
      if (t.CW1h > 0) out.TTL1h = true;
    }
    if (!t.Model.empty() &&
        std::find(out.Models.begin(), out.Models.end(), t.Model) == out.Models.end())
      out.Models.push_back(t.Model);
  }
  if (lastMain != nullptr)
    out.LastContext = lastMain->In + lastMain->CW5 + lastMain->CW1h + lastMain->CR;
  // Rounded once at the end, so rounding errors do not add up.
  out.CostUSD = round6(out.CostUSD);
  return out;
}

double cachePct(const UsageTokens& t) {
  // Summed as doubles, which cannot overflow as integers might.
  const double sum = static_cast<double>(t.Input) + static_cast<double>(t.CacheWrite) +
                     static_cast<double>(t.CacheWrite1h) + static_cast<double>(t.CacheRead);
  if (sum <= 0) return 0;
  return round1(static_cast<double>(t.CacheRead) * 100 / sum);
}

}  // namespace zv::agents
