/*
 * Turns a usage report into JSON, stores that JSON under its task id, and forwards pricing,
 * building, rendering and storing to functions installed at run time. Saving goes from the report
 * through agentUsageReportToJson and encodeJSON to agentReportPut, which writes in one update
 * transaction. The forwarding functions share one table held by the services object: each takes a
 * reference to the current table, tests the member it needs and calls it or returns an empty
 * result. Installing the table therefore has to come before the first call that should have an
 * effect.
 */
#include "agents/usagereport.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "agents/jsonfields.h"
#include "base/seam.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::agents {

namespace {

// Serves the main thread, each child and the child totals, so a key added here appears in all
// three places. Zeros are written too.
Json threadJson(const AgentThreadReport& t) {
  Json j = Json::object();
  j["id"] = t.ID;
  j["turns"] = t.Turns;
  j["tokens"] = usageTokensToJson(t.Tokens);
  j["total_tokens"] = t.TotalTokens;
  j["cache_pct"] = t.CachePct;
  j["cost_usd"] = t.CostUSD;
  j["restarts"] = t.Restarts;
  return j;
}

// Used for restarts and invalidations alike; the kind key tells them apart once they are out of
// their lists.
Json restartJson(const AgentRestartReport& r) {
  Json j = Json::object();
  j["ts"] = formatStoreTime(r.TS);
  j["kind"] = r.Kind;
  j["thread"] = r.Thread;
  j["context"] = r.Context;
  j["rewritten"] = r.Rewritten;
  j["gap_min"] = r.GapMin;
  j["cause"] = r.Cause;
  j["write_cost_usd"] = r.WriteCostUSD;
  return j;
}

Json restartsJson(const std::vector<AgentRestartReport>& rs) {
  // Starts as an array because a default Json is null, which an empty list would otherwise become.
  Json a = Json::array();
  for (const AgentRestartReport& r : rs)
    a.push_back(restartJson(r));
  return a;
}

// The shared pointer keeps the table alive while the caller runs one of its functions, even if
// another table is installed meanwhile. Callers dereference it without a null test.
std::shared_ptr<const AgentReportSeams> seams() {
  return projects::services().state<Seam<AgentReportSeams>>().ref();
}

}  // namespace

Json agentUsageReportToJson(const AgentUsageReport& r) {
  Json j = Json::object();
  j["version"] = r.Version;
  j["generated"] = formatStoreTime(r.Generated);
  j["task_id"] = r.TaskID;
  j["kind"] = r.Kind;
  putText(j, "session_id", r.SessionID);
  putText(j, "session_name", r.SessionName);
  putText(j, "agent_type", r.AgentType);
  putText(j, "provider", r.Provider);
  j["models"] = r.Models;
  putText(j, "project_id", r.ProjectID);
  // Texts assigned directly, such as started_by, kind and status, are written even when empty; the
  // optional ones go through putText.
  j["started_by"] = r.StartedBy;
  putText(j, "description", r.Description);
  j["status"] = r.Status;
  j["first_turn"] = formatStoreTime(r.FirstTurn);
  j["last_turn"] = formatStoreTime(r.LastTurn);
  j["duration_min"] = r.DurationMin;
  j["idle_min"] = r.IdleMin;
  j["idle_total_min"] = r.IdleTotalMin;
  j["warm"] = r.Warm;
  j["ttl"] = r.TTL;
  j["expires_in_min"] = r.ExpiresInMin;
  j["context"] = r.Context;
  j["turns"] = r.Turns;
  j["prompts"] = r.Prompts;
  j["resumes"] = r.Resumes;
  j["tokens"] = usageTokensToJson(r.Tokens);
  j["total_tokens"] = r.TotalTokens;
  j["new_tokens"] = r.NewTokens;
  j["cache_pct"] = r.CachePct;
  j["cost_usd"] = r.CostUSD;
  // cost_usd is written in either case, so a reader needs this flag to tell a cost of 0 from a
  // missing price.
  j["cost_known"] = r.CostKnown;
  j["cost_note"] = r.CostNote;
  j["restarts"] = restartsJson(r.Restarts);
  j["invalidations"] = restartsJson(r.Invalidations);
  j["restarts_cost_usd"] = r.RestartsCostUSD;
  j["pauses"] = r.Pauses;
  j["reads"] = r.Reads;
  j["reads_reread"] = r.ReadsReread;
  j["read_files"] = r.ReadFiles;
  j["read_chars"] = r.ReadChars;
  j["checkpoints"] = r.Checkpoints;
  j["points_given"] = r.PointsGiven;
  j["main"] = threadJson(r.Main);
  Json children = Json::array();
  for (const AgentThreadReport& c : r.Children)
    children.push_back(threadJson(c));
  j["children"] = std::move(children);
  // Written even without children, as the totals' default zeros.
  j["child_totals"] = threadJson(r.ChildTotals);
  // The key is missing when there is no comparison, which keeps that case apart from averages of
  // 0.
  if (r.ProjectAvg) {
    const AgentProjectAvg& a = *r.ProjectAvg;
    Json p = Json::object();
    p["tasks"] = a.Tasks;
    p["avg_tokens"] = a.AvgTokens;
    p["avg_cost_usd"] = a.AvgCostUSD;
    p["avg_turns"] = a.AvgTurns;
    p["avg_cache_pct"] = a.AvgCachePct;
    p["delta_tokens_pct"] = a.DeltaTokensPct;
    p["delta_cost_pct"] = a.DeltaCostPct;
    j["project_avg"] = std::move(p);
  }
  putText(j, "cache_predicted", r.CachePredicted);
  putText(j, "cache_measured", r.CacheMeasured);
  putText(j, "cache_start_source", r.CacheStartSource);
  // A missing key means 0 to a reader, here and for the write count.
  if (r.FirstTurnCacheRead != 0) j["first_turn_cache_read"] = r.FirstTurnCacheRead;
  if (r.FirstTurnCacheWrite != 0) j["first_turn_cache_write"] = r.FirstTurnCacheWrite;
  return j;
}

// Both checks run before a transaction is opened, and sdb is tested first because the second test
// goes through it.
Status agentReportPut(const SessionsDBPtr& sdb, std::string_view taskID, std::string_view json) {
  if (!sdb || !sdb->sessions()) return Status::error("no sessions database");
  if (taskID.empty()) return Status::error("no task id");
  return sdb->sessions()->update([&](kv::Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists(kAgentReportsBucket);
    // The bucket's error is returned before value() is touched, so nothing is put without a
    // bucket.
    if (!b) return b.status();
    return b.value()->put(taskID, json);
  });
}

// A best-effort save: a task without a root, a root without a database and a failed put all end
// silently. Callers that need the outcome use agentReportPut.
void agentReportSave(const AgentTask& t, const AgentUsageReport& r) {
  if (t.Root.empty()) return;
  SessionsDBPtr sdb = projects::sessionsDBFor(t.Root);
  if (!sdb) return;
  (void)agentReportPut(sdb, t.ID, encodeJSON(agentUsageReportToJson(r)));
}

// Replaces the whole table: a member left empty in s does not keep the function installed earlier.
void setAgentReportSeams(AgentReportSeams s) {
  projects::services().state<Seam<AgentReportSeams>>().set(std::move(s));
}

// The installed member is a factory, called once per request for a pricer; without it the caller
// gets a default-constructed TurnPricer.
TurnPricer agentTurnPricer() {
  std::shared_ptr<const AgentReportSeams> s = seams();
  return s->pricer ? s->pricer() : TurnPricer();
}

std::optional<AgentUsageReport> agentReportBuild(SysTime now, const AgentTask& t) {
  std::shared_ptr<const AgentReportSeams> s = seams();
  if (!s->build) return std::nullopt;
  return s->build(now, t);
}

// An empty text can mean no renderer or a renderer that returned nothing; callers can't tell
// which. The CSV form behaves the same.
std::string agentReportTextOf(const AgentUsageReport& r) {
  std::shared_ptr<const AgentReportSeams> s = seams();
  return s->text ? s->text(r) : std::string();
}

std::string agentReportsCSVOf(const std::vector<AgentUsageReport>& rs) {
  std::shared_ptr<const AgentReportSeams> s = seams();
  return s->csv ? s->csv(rs) : std::string();
}

// Without an installed function this does nothing; it does not fall back to agentReportSave.
void agentReportStoreOf(const AgentTask& t, const AgentUsageReport& r) {
  std::shared_ptr<const AgentReportSeams> s = seams();
  if (s->store) s->store(t, r);
}

}  // namespace zv::agents
