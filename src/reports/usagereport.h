// The usage report of an agent task: what the task's recorded turns, reads
// and session say it cost (agentBuildReport), its text lines
// (agentReportText), its CSV of 24 columns (agentReportsCSV) and its stored
// copy with the one-line timeline event (agentReportStore). The record and
// its JSON are agents/usagereport.h; installUsageReports puts these functions
// and the list-price pricer into the agents area's table, so the Agents REST
// routes, the end of a task and the tasks_report tool answer with them.
//
// Pauses are gaps of more than 5 minutes between consecutive turns of the
// same thread (a sub-agent's turns never split a main-thread gap, nor the
// reverse); restarts and invalidations are listed in turn order.
//
// Thread-safety: the builders and renderers are pure over copies of the
// stored records; the store writes in its own transactions. Any thread.
#pragma once

#include <string>
#include <vector>

#include "agents/ingestusage.h"
#include "agents/taskrecord.h"
#include "agents/turns.h"
#include "agents/usagereport.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace zv::reports {

using agents::AgentUsageReport;

// The list-price pricer over the price table in force, taken once; it keeps
// each model's row once looked up, so one pricer serves one computation on
// one thread.
agents::TurnPricer usageTurnPricer();

// The report of one thread (or "children") over its turns.
agents::AgentThreadReport agentThreadOf(const std::string& id,
                                        const std::vector<agents::AgentTurn>& turns,
                                        const agents::TurnPricer& price);

// The report of the task at now from what is stored (no ingest).
AgentUsageReport agentBuildReport(SysTime now, const agents::AgentTask& t);
// The same over given records (turns in time order; no session: nullptr),
// with the turns of the project's other tasks for the average.
AgentUsageReport agentBuildReportFrom(SysTime now, const agents::AgentTask& t,
                                      const std::vector<agents::AgentTurn>& turns,
                                      const std::vector<agents::AgentRead>& reads,
                                      const agents::AgentSession* session,
                                      const std::vector<std::vector<agents::AgentTurn>>& others,
                                      const agents::TurnPricer& price);

// The 24 CSV fields of the report, and the CSV of a list (header first, LF
// line ends).
std::vector<std::string> csvRow(const AgentUsageReport& r);
std::string agentReportsCSV(const std::vector<AgentUsageReport>& rs);
// The report's lines, each ending with a line break.
std::string agentReportText(const AgentUsageReport& r);

// Stores the report under the task id and writes its "usage"/"report" event
// into the root's timeline (not shared with the team); nothing without an
// open sessions database; write errors are ignored.
void agentReportStore(const agents::AgentTask& t, const AgentUsageReport& r);

// Fills the agents area's report table (agents::setAgentReportSeams).
Status installUsageReports();

}  // namespace zv::reports
