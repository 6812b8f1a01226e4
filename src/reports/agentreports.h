// The agents' reports of a project: one record per report (AgentReport),
// whether an agent's end-of-work report (its vote and notes) or the automatic
// report the daemon keeps for every session and sub-agent; everything but the
// vote and the notes is measured from the session's own records (the work
// summary, reports.h), never taken from the agent.
//
//  - Store: bucket "zorvane_reports" (key "%019d:%s", the first store's ts in
//    Unix nanoseconds and the id; the value the record's JSON) and its index
//    "zorvane_reports_id" (id → key, plus the weekly publication markers
//    "_weekly:YYYY-MM-DD"), both in the sessions database. A key, and the ts
//    and day it holds, are fixed at the first store.
//  - Recording (reportRecord): an agent's report object as it arrives with
//    memory_set or a journal write, parsed, merged into its session's report.
//  - The automatic report (sessionReportRefresh), its markdown (workMarkdown)
//    and the tasks report tool's text (sessionReportText).
//  - Views: the list of the last 1–365 days (buildReportsView,
//    reportsMarkdown), the weekly report (weeklyFor, weeklyMarkdown) and the
//    route GET /api/project/{id}/reports.
//  - Sharing: at each session end, with agent sharing on, a signed-in person
//    and a team project, the session and the current and last week are
//    sealed for the team's managers (seal.h) and published as
//    "report_sealed".
//
// Times are local: calendar days, weeks from Monday 00:00 to Monday 00:00.
//
// Thread-safety: every function is safe from any thread. reportsMu (one per
// services object, not reentrant) is held around every read-merge-store of a
// report; upsertAgentReport expects it held and never takes it; the
// measuring steps run before it is taken and sessionReportRefresh is never
// called with it held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "projects/dbs.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "reports/reports.h"
#include "reports/seal.h"
#include "reports/standup.h"
#include "tasks/task.h"
#include "web/request.h"

namespace zv::reports {

inline constexpr std::string_view kReportsBucket = "zorvane_reports";
inline constexpr std::string_view kReportsIDBucket = "zorvane_reports_id";
inline constexpr std::string_view kWeeklyMarkerPrefix = "_weekly:";

// ---- Record and store -------------------------------------------------------

struct AgentReport {
  std::string ID;
  SysTime TS{};
  std::string Day;  // local YYYY-MM-DD of TS
  std::string Agent, Session, Topic, Memory;
  int64_t Vote = 0;  // 1..10, 0 = none
  std::string Notes;
  // Kept from records of earlier versions; never filled here.
  std::vector<std::string> Useful, Bugs;
  std::string Saved, Note;
  std::map<std::string, int64_t> Calls;
  int64_t CallsTotal = 0;
  std::string Source;
  SysTime Updated{};
  std::optional<SessionWork> Work;
};
Json agentReportToJson(const AgentReport& r);
Result<AgentReport> agentReportFromJson(const Json& j);
// The summary as sessionWorkToJson writes it.
SessionWork sessionWorkFromJson(const Json& j);

// The reports lock of the run.
std::mutex& reportsMu();

// "r_" + the session code.
std::string sessionReportID(std::string_view code);
// The notes, else the single note of an older record.
std::string reportNotesOf(const AgentReport& r);
// "%019d:%s" of ts and id.
std::string agentReportKey(SysTime ts, std::string_view id);

std::optional<AgentReport> getAgentReportByID(const SessionsDBPtr& sdb, std::string_view id);
// Writes (see the store rules above); the caller holds reportsMu. "no project
// store" without a database.
Status upsertAgentReport(const SessionsDBPtr& sdb, AgentReport& r);
// Newest first, stopping at the first report older than since (zero: all).
std::vector<AgentReport> listAgentReports(const SessionsDBPtr& sdb, SysTime since);
// The ts of the newest report of the last 7 days whose agent or session is
// one of the names (trimmed, any case); zero when none.
SysTime lastReportTimeOf(const SessionsDBPtr& sdb, const std::vector<std::string>& names,
                         SysTime now);

// ---- Recording end-of-work reports ------------------------------------------

struct ParsedReport {
  int64_t vote = 0;
  std::string notes;
  std::vector<std::string> notices;
};
// The report object {vote 1-10, notes}, or the refusal text.
Result<ParsedReport> parseAgentReport(std::string_view raw);
// White space runs made one blank and trimmed; past n code points the first n
// and "…".
std::string reportCut(std::string_view text, size_t n);
// A raw JSON value as text: "" for empty or null, a string's text, else the
// raw JSON trimmed.
std::string rawText(std::string_view raw);

struct RecordedReport {
  std::vector<std::string> lines;    // the one confirmation line, or none
  std::vector<std::string> notices;  // warnings and failures
};
RecordedReport reportRecord(const SessionsDBPtr& sdb, const std::string& root,
                            std::string_view agent, std::string_view session,
                            std::string_view topic, std::string_view memoryID, std::string_view raw,
                            SysTime now);

// ---- The automatic session report -------------------------------------------

// The refreshed report, and whether the session exists and the refresh
// stored (or, for a new empty summary, left unstored) it.
std::pair<AgentReport, bool> sessionReportRefresh(const std::string& root, const SessionsDBPtr& sdb,
                                                  std::string_view code, SysTime now);
// A summary with no step, claim, conflict, token entry or task.
bool workEmpty(const SessionWork& w);
// The markdown section of a report's measured work ("" without one).
std::string workMarkdown(const AgentReport& r);
// The tasks report tool's text: "# Session report (measured by Zorvane)", the
// session's and its sub-agents' sections, the dependency line and the hint
// for a report without vote and notes; "" without a session or database.
std::string sessionReportText(const std::string& root, const SessionsDBPtr& sdb,
                              std::string_view code, SysTime now);

// The line telling that a session started before its task's dependencies were
// confirmed (installed by the wiring from the planner; "" by default).
using DepsEarlyLineFn = std::function<std::string(const std::string& root, const SessionsDBPtr& sdb,
                                                  std::string_view code, SysTime started)>;

// ---- Reports view -----------------------------------------------------------

struct ReportWorkSum {
  int64_t sessions = 0, steps = 0, zorvane = 0, direct = 0, reads = 0, rereads = 0, rereadLines = 0,
          commands = 0, edits = 0, errors = 0, claims = 0, conflicts = 0;
  double minutes = 0;
  int64_t noHooks = 0;
  std::map<std::string, WorkTokens> tokens;  // by provider
  void add(const SessionWork* w);
};
Json reportWorkSumToJson(const ReportWorkSum& s);

struct ReportDay {
  std::string day;
  int64_t reports = 0, votes = 0, voteSum = 0;
  double avgVote = 0;
};
struct ReportAgentRow {
  std::string agent;
  int64_t reports = 0;
  double avgVote = 0;
  int64_t lastVote = 0;
  SysTime lastTS{};
  std::map<std::string, int64_t> calls;
  int64_t callsTotal = 0, votes = 0, voteSum = 0;
  ReportWorkSum work;
};
struct ReportBugEntry {
  SysTime ts{};
  std::string agent;
};
struct ReportBugRow {
  std::string text;
  int64_t count = 0;
  SysTime first{}, last{};
  std::vector<ReportBugEntry> entries;
  std::vector<std::string> agents;
};
struct ReportNoteRow {
  SysTime ts{};
  std::string agent;
  int64_t vote = 0;
  std::string text;
};
struct ReportToolRow {
  std::string tool;
  int64_t count = 0;
};
struct ReportsView {
  int64_t days = 0, count = 0;
  double avgVote = 0;
  int64_t votes = 0;
  ReportWorkSum work;
  std::vector<ReportNoteRow> notes;
  std::vector<ReportDay> byDay;
  std::vector<ReportAgentRow> byAgent;
  std::vector<ReportBugRow> bugs;
  std::vector<ReportToolRow> useful;
  std::vector<AgentReport> reports;  // at most 100
  std::string markdown;
};
Json reportsViewToJson(const ReportsView& v);

// The grouping key of a bug text.
std::string reportBugKey(std::string_view text);
// Half up to k decimals: trunc(x·10^k + 0.5) / 10^k.
double roundHalfUp(double x, int k);
ReportsView buildReportsView(const std::vector<AgentReport>& newestFirst, int64_t days,
                             SysTime now);
std::string reportsMarkdown(const ReportsView& v, SysTime now);
std::string workSumMarkdown(const ReportWorkSum& s);

// ---- Weekly report ----------------------------------------------------------

struct WeeklyAgent {
  std::string agent;
  int64_t sessions = 0, subagents = 0, steps = 0, zorvane = 0, direct = 0, rereads = 0,
          rereadLines = 0, tokens = 0;
  double costUSD = 0;
  int64_t votes = 0, voteSum = 0;
  double avgVote = 0;
  int64_t noHooks = 0;
};
struct WeeklyTasks {
  int64_t planned = 0, done = 0, donePlanned = 0, doneUnplanned = 0, openPlanned = 0;
  std::vector<std::string> doneKeys, openKeys;
};
struct WeeklyCorrections {
  int64_t corrected = 0, retracted = 0, review = 0, archived = 0, conflict = 0;
  std::map<std::string, int64_t> byAgent;
  bool add(const projects::Event& e);
};
struct WeeklyReport {
  std::string week, from, to, project, member;
  int64_t reports = 0;
  std::vector<WeeklyAgent> agents;
  ReportWorkSum work;
  WeeklyTasks tasks;
  WeeklyCorrections corrections;
  int64_t votes = 0, voteSum = 0;
  double avgVote = 0;
  SysTime generated{};
  std::string markdown;
};
Json weeklyReportToJson(const WeeklyReport& w);

// Monday 00:00 of t's week and the Monday after, local.
std::pair<SysTime, SysTime> weekBounds(SysTime t);
WeeklyReport buildWeekly(const std::vector<AgentReport>& reports,
                         const std::vector<tasks::Task>& tasks,
                         const std::vector<projects::Event>& events, SysTime start, SysTime end,
                         SysTime generated);
WeeklyReport weeklyFor(const std::string& root, const SessionsDBPtr& sdb, SysTime t,
                       SysTime generated);
std::string weeklyMarkdown(std::string_view label, const WeeklyReport& w);

// ---- The route --------------------------------------------------------------

// GET /api/project/{id}/reports: op list (default) | weekly | session.
void apiReports(web::Response& w, web::Request& r, const std::string& project);

// ---- Sharing with the team --------------------------------------------------

// The agent work records shared with the team (standup.h's Report, kind
// "agent_session" or "agent_week"); stored with putReport under the reports
// lock (reportStoreMu).
Report agentWorkReport(std::string_view teamProjectID, std::string_view member, SysTime now,
                       const AgentReport& r);
Report agentWeekReport(std::string_view teamProjectID, std::string_view member, SysTime now,
                       const WeeklyReport& w);

// Seals and publishes one shared record (publishReport): (shared, queued,
// reason, message).
projects::TeamShareResult agentWorkSeal(const std::string& root, const std::string& teamID,
                                        const Report& r);
void agentWorkPublish(const std::string& root, const AgentReport& r, SysTime now);
void weeklyPublishDue(const std::string& root, const SessionsDBPtr& sdb, SysTime now);
// The end-of-session task's body (sessionReportOnEnd runs it in the
// background task "session-report").
void sessionReportEnd(const std::string& root, std::string_view code, SysTime now);

// What sharing asks of the rest of the program, replaceable as a whole.
struct SharingSeams {
  // The person's "share_agents" preference is "on" (default: off).
  std::function<bool()> shareAgentsOn;
  // The usage identity: the signed-in person's e-mail, else "local".
  std::function<std::string()> usageMember;
  // The task id the live planner binds the session to ("" when none).
  std::function<std::string(const std::string& root, const SessionsDBPtr& sdb,
                            std::string_view code)>
      planTaskOf;
  DepsEarlyLineFn depsEarlyLine;
  // The team's registered report keys (default fetchTeamReportKeys).
  std::function<Result<std::vector<TeamReportKey>>(std::string_view teamID)> teamReportKeys;
};
void setSharingSeams(SharingSeams s);
SharingSeams sharingSeams();

// Installs the route, the recording of memory_set and journal reports, the
// session end's refresh and the tasks report text.
Status installAgentReports();

}  // namespace zv::reports
