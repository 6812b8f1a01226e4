/*
 * Turns the stored records of one agent task into its usage report. agentBuildReport loads the
 * task's turns and reads, the turns of the project's other tasks and the session, then hands them
 * to agentBuildReportFrom, which reads no storage itself. That function takes sums from
 * agents::agentTotals, walks the turns once for pauses, rebuilds and threads, and compares with
 * the project last, because the comparison reads totals set earlier. A single pricer runs through
 * the whole computation so that repeated models are looked up once.
 */
#include "reports/usagereport.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "agents/ingest.h"
#include "agents/sessions.h"
#include "agents/tasks.h"
#include "projects/registry.h"
#include "usage/prices.h"

namespace zv::reports {

namespace {

using agents::AgentRead;
using agents::AgentTask;
using agents::AgentThreadReport;
using agents::AgentTurn;
using agents::round1;
using agents::round6;
using agents::UsageTokens;

// Compared with a strict >, so a gap of exactly five minutes is not a pause.
constexpr auto kPauseGap = std::chrono::minutes(5);

// Keeps the fraction (90 seconds give 1.5); callers round after summing.
double minutesOf(SysTime::duration d) {
  return std::chrono::duration<double, std::ratio<60>>(d).count();
}

int64_t totalOf(const UsageTokens& t) {
  return t.Input + t.Output + t.CacheWrite + t.CacheWrite1h + t.CacheRead;
}

// The cost of a turn's cache writes alone, six decimals; 0 without a price.
double writeCost(const AgentTurn& t, const agents::TurnPricer& price) {
  if (!price) return 0;
  // Prices a token set holding nothing but the two cache-write counts: 1000 five-minute tokens at
  // 3.75 per million give 0.00375.
  std::optional<double> c = price(t.Model, UsageTokens{0, 0, t.CW5, t.CW1h, 0, 0});
  return c ? round6(*c) : 0;
}

// Context is what the turn sent in, so output is left out: 10 input and 1000 written give a
// context of 1010 with 1000 rewritten.
agents::AgentRestartReport rebuildOf(const AgentTurn& t, const char* kind,
                                     const agents::TurnPricer& price) {
  agents::AgentRestartReport r;
  r.TS = t.TS;
  r.Kind = kind;
  r.Thread = t.Thread;
  r.Context = t.In + t.CW5 + t.CW1h + t.CR;
  r.Rewritten = t.CW5 + t.CW1h;
  r.GapMin = t.GapMin;
  r.Cause = t.Cause;
  r.WriteCostUSD = writeCost(t, price);
  return r;
}

// Each other task weighs the same whatever its size: cache shares of 0 % and 50 % average to 25 %
// even if one task is far larger. Reads r.TotalTokens and r.CostUSD, which must be set before the
// call.
std::optional<agents::AgentProjectAvg> projectAvg(const AgentUsageReport& r,
                                                  const std::vector<std::vector<AgentTurn>>& others,
                                                  const agents::TurnPricer& price) {
  int64_t n = 0;
  double tokens = 0, cost = 0, turns = 0, cache = 0;
  for (const std::vector<AgentTurn>& o : others) {
    // A task without turns would pull every average towards zero, so it is not counted in n
    // either.
    if (o.empty()) continue;
    const agents::AgentTotals tot = agents::agentTotals(o, price);
    ++n;
    tokens += static_cast<double>(totalOf(tot.Tokens));
    cost += tot.CostUSD;
    turns += static_cast<double>(tot.Turns);
    cache += agents::cachePct(tot.Tokens);
  }
  // Leaves before the divisions by n below.
  if (n == 0) return std::nullopt;
  agents::AgentProjectAvg a;
  const double dn = static_cast<double>(n);
  a.Tasks = n;
  a.AvgTokens = static_cast<int64_t>(std::llround(tokens / dn));
  a.AvgCostUSD = round6(cost / dn);
  a.AvgTurns = round1(turns / dn);
  a.AvgCachePct = round1(cache / dn);
  // The differences are taken from the averages as rounded above, so they agree with the printed
  // figures: 400 tokens against 350 give 14.3. A zero average has no percentage, and the field
  // keeps its default.
  if (a.AvgTokens > 0)
    a.DeltaTokensPct = round1(static_cast<double>(r.TotalTokens - a.AvgTokens) * 100 /
                              static_cast<double>(a.AvgTokens));
  if (a.AvgCostUSD > 0) a.DeltaCostPct = round1((r.CostUSD - a.AvgCostUSD) * 100 / a.AvgCostUSD);
  return a;
}

}  // namespace

agents::TurnPricer usageTurnPricer() {
  // The table taken once, and each model's row looked up once: a task's
  // turns name a handful of models.
  struct Prices {
    std::vector<usage::UsagePrice> table;
    // An empty optional records a model already found to have no price, so it is not searched for
    // again. std::less<> lets find take the string_view without building a string.
    std::map<std::string, std::optional<usage::UsagePrice>, std::less<>> rows;
  };
  // Shared by the returned function and its copies, which keeps the table alive as long as one of
  // them exists. The rows map changes during calls without a lock.
  auto p = std::make_shared<Prices>();
  p->table = usage::usagePriceTable();
  return [p](std::string_view model, const UsageTokens& t) -> std::optional<double> {
    auto it = p->rows.find(model);
    if (it == p->rows.end())
      it = p->rows.emplace(std::string(model), usage::usagePriceFor(p->table, model)).first;
    if (!it->second) return std::nullopt;
    return usage::usageCost(t, *it->second);
  };
}

AgentThreadReport agentThreadOf(const std::string& id, const std::vector<AgentTurn>& turns,
                                const agents::TurnPricer& price) {
  const agents::AgentTotals tot = agents::agentTotals(turns, price);
  AgentThreadReport r;
  r.ID = id;
  r.Turns = tot.Turns;
  r.Tokens = tot.Tokens;
  r.TotalTokens = totalOf(tot.Tokens);
  r.CachePct = agents::cachePct(tot.Tokens);
  r.CostUSD = tot.CostUSD;
  r.Restarts = tot.Restarts;
  return r;
}

// A null session leaves the session fields at their defaults. The turns must be in time order,
// since the gaps are measured from one turn to the next in the list.
AgentUsageReport agentBuildReportFrom(SysTime now, const AgentTask& t,
                                      const std::vector<AgentTurn>& turns,
                                      const std::vector<AgentRead>& reads,
                                      const agents::AgentSession* session,
                                      const std::vector<std::vector<AgentTurn>>& others,
                                      const agents::TurnPricer& price) {
  AgentUsageReport r;
  const agents::AgentTotals tot = agents::agentTotals(turns, price);
  r.Generated = now;
  r.TaskID = t.ID;
  r.Kind = t.Kind;
  r.SessionID = t.SessionID;
  r.AgentType = t.AgentType;
  r.Provider = t.Provider;
  r.Models = tot.Models;
  r.ProjectID = t.ProjectID;
  r.StartedBy = t.StartedBy;
  r.Description = t.Description;
  r.Status = t.Status;
  r.FirstTurn = tot.First;
  r.LastTurn = tot.Last;
  r.Context = tot.LastContext;
  r.Turns = tot.Turns;
  r.Prompts = t.Prompts;
  r.Tokens = tot.Tokens;
  r.TotalTokens = totalOf(tot.Tokens);
  // Tokens not served from the cache, output excluded: 100 input and 100 written give 200.
  r.NewTokens = tot.Tokens.Input + tot.Tokens.CacheWrite + tot.Tokens.CacheWrite1h;
  r.CachePct = agents::cachePct(tot.Tokens);
  r.CostUSD = tot.CostUSD;
  r.CostKnown = tot.CostKnown;
  r.Checkpoints = t.Checkpoints;
  r.PointsGiven = t.PointsGiven;
  if (session != nullptr) {
    r.SessionName = session->Name;
    r.Resumes = session->Resumes;
    r.CachePredicted = session->CachePredicted;
    r.CacheMeasured = session->CacheMeasured;
    r.CacheStartSource = session->CacheStartSource;
    r.FirstTurnCacheRead = session->FirstTurnCacheRead;
    r.FirstTurnCacheWrite = session->FirstTurnCacheWrite;
  }

  // Times, idleness and the prompt cache's life.
  if (tot.First != SysTime{}) {
    r.DurationMin = round1(minutesOf(tot.Last - tot.First));
    r.IdleMin = round1(minutesOf(now - tot.Last));
  }
  const SysTime::duration ttl = tot.TTL1h ? SysTime::duration(std::chrono::hours(1))
                                          : SysTime::duration(std::chrono::minutes(5));
  r.TTL = tot.TTL1h ? "1h" : "5m";
  // Strict, so a cache exactly as old as its lifetime is cold. With 5m and a last turn 4 minutes
  // ago, 1.0 minute is left.
  if (tot.Last != SysTime{} && now - tot.Last < ttl) {
    r.Warm = true;
    r.ExpiresInMin = round1(minutesOf(ttl - (now - tot.Last)));
  }

  // Pauses per thread, rebuilds in turn order, turns by thread.
  std::map<std::string, SysTime> lastOfThread;
  std::map<std::string, std::vector<AgentTurn>> byThread;
  std::vector<AgentTurn> childTurns;
  double idle = 0, restartsCost = 0;
  for (const AgentTurn& x : turns) {
    // A thread's first turn stores its own time and has no gap; later turns are compared with the
    // stored time before replacing it.
    auto [it, first] = lastOfThread.try_emplace(x.Thread, x.TS);
    if (!first) {
      if (x.TS - it->second > kPauseGap) {
        ++r.Pauses;
        // The whole gap counts as idle, not just the part over the limit: gaps of 3 and 17 minutes
        // add 17.
        idle += minutesOf(x.TS - it->second);
      }
      it->second = x.TS;
    }
    // Invalidation wins: a turn marked both ways is listed there alone, and its write cost stays
    // out of RestartsCostUSD.
    if (x.Inval) {
      r.Invalidations.push_back(rebuildOf(x, "invalidation", price));
    } else if (x.Restart) {
      r.Restarts.push_back(rebuildOf(x, "restart", price));
      restartsCost += r.Restarts.back().WriteCostUSD;
    }
    byThread[x.Thread].push_back(x);
    if (x.Thread != "main") childTurns.push_back(x);
  }
  r.IdleTotalMin = round1(idle);
  r.RestartsCostUSD = round6(restartsCost);
  // Main is filled even when the main thread has no turns. The map's order lists the children by
  // id.
  auto main = byThread.find("main");
  r.Main = agentThreadOf("main", main == byThread.end() ? std::vector<AgentTurn>{} : main->second,
                         price);
  for (const auto& [id, list] : byThread)
    if (id != "main") r.Children.push_back(agentThreadOf(id, list, price));
  r.ChildTotals = agentThreadOf("children", childTurns, price);

  // Reads and re-reads (a path read again in the same thread).
  std::set<std::string> seen, paths;
  for (const AgentRead& rd : reads) {
    ++r.Reads;
    r.ReadChars += rd.Chars;
    paths.insert(rd.Path);
    // The key joins thread and path, so a file read by two threads is no re-read, while paths
    // counts it as one file.
    if (!seen.insert(rd.Thread + "|" + rd.Path).second) ++r.ReadsReread;
  }
  r.ReadFiles = static_cast<int64_t>(paths.size());

  r.ProjectAvg = projectAvg(r, others, price);
  return r;
}

AgentUsageReport agentBuildReport(SysTime now, const AgentTask& t) {
  // Without a root or an open database the lists stay empty and the report rests on the task
  // record.
  agents::SessionsDBPtr sdb = t.Root.empty() ? nullptr : projects::sessionsDBFor(t.Root);
  std::vector<AgentTurn> turns;
  std::vector<AgentRead> reads;
  std::vector<std::vector<AgentTurn>> others;
  if (sdb) {
    turns = agents::agentTurnsOf(sdb, t.ID);
    reads = agents::agentReadsOf(sdb, t.ID);
    for (const AgentTask& o : agents::agentTasksFor(t.Root, sdb))
      if (o.ID != t.ID) others.push_back(agents::agentTurnsOf(sdb, o.ID));
  }
  std::optional<agents::AgentSession> s;
  if (!t.SessionID.empty()) s = agents::agentSessionGet(t.SessionID, "", nullptr);
  return agentBuildReportFrom(now, t, turns, reads, s ? &*s : nullptr, others, usageTurnPricer());
}

}  // namespace zv::reports
