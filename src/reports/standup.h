// Standup reports: what one team member did on one day in one team project
// (done, next, blockers, the tasks that moved and how far, files, agents),
// generated from the project's own timeline on an owner's or admin's
// machine, stored in the project's knowledge database, sealed for the
// team's owners, admins and the member, and shown and confirmed through the
// manager routes. The same records carry the agent work reports (kind
// "agent_session" or "agent_week", payload under "agent_work").
//
//  - Store: bucket "reports" (knowledge database, else sessions database),
//    key = report id, value = the report's JSON. Standup ids are
//    "r_" + YYYYMMDD + "_" + the member in lower case (reportID). Nothing
//    deletes reports; a later generation of the same day and member
//    overwrites the report and keeps its confirmations.
//  - Generation marker: manager meta "reports_last" {"at", "day"}, moved
//    forward only (setReportsLastGenerated); the next generation starts at
//    its day, else six calendar days back (reportsFromDay).
//  - Generation (generateReports): one oldest-first walk over the events of
//    a range of at most 92 calendar days, with the memories, journal
//    entries and tasks read once beforehand. Nothing is written.
//  - Sharing: each report sealed for its readers' registered devices
//    (reportRecipientKeys, seal.h) and published as "report_sealed";
//    received envelopes addressed to this device, and plain reports of an
//    owner or admin, replace the stored copy only when strictly newer by
//    updated_at.
//  - Routes (manager router): GET reports, POST reports/generate,
//    POST reports/reshare, POST reports/<id>/confirm.
//
// Days are local calendar days (YYYY-MM-DD); a day with a daylight saving
// change lasts 23 or 25 hours, and range lengths count calendar days.
//
// Thread-safety: every function is safe from any thread. The reports lock
// (reportStoreMu, one per services object, not reentrant) guards every
// read-compare-write of stored reports and of the marker: a received copy's
// store, the marker update (setReportsLastGenerated takes it itself), the
// store of agent work reports and a confirmation's read-update-write.
// Generation and its stores write without it; putReport takes no lock.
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
#include "reports/seal.h"
#include "web/request.h"

namespace zv::memory {
struct Memory;
}
namespace zv::tasks {
struct ManagerCtx;
}

namespace zv::reports {

using projects::SessionsDBPtr;

inline constexpr std::string_view kStandupBucket = "reports";
inline constexpr std::string_view kReportsLastKey = "reports_last";
inline constexpr size_t kDoneMax = 30, kNextMax = 20, kBlockersMax = 20, kFilesMax = 8;
inline constexpr int64_t kMaxRangeDays = 92;

// One task line of a report.
struct ReportTask {
  std::string taskID;  // task_id
  std::string key, title, status;
  int64_t plannedPct = 0;   // planned_pct
  int64_t proposedPct = 0;  // proposed_pct
  std::string basis;        // "done", "planned", "checklist %d/%d"
  bool confirmed = false;
  int64_t actualPct = 0;    // actual_pct, omitted when 0
  OffsetTime confirmedAt;   // confirmed_at, always written
  std::string confirmedBy;  // confirmed_by, omitted when empty
  std::string source;       // omitted when empty
};

// A standup report, or an agent work report (kind and agentWork set).
struct Report {
  std::string id;
  std::string projectID;                                  // project_id: the team project
  std::string memberEmail;                                // member_email, lower case
  std::string memberName;                                 // member_name, omitted when empty
  std::string day;                                        // YYYY-MM-DD
  std::vector<std::string> agents, done, next, blockers;  // [] when empty
  std::vector<ReportTask> tasks;                          // [] when empty
  std::vector<std::string> files;                         // omitted when empty
  std::map<std::string, int64_t> counts;
  std::string aiSummary;  // ai_summary, omitted when empty
  OffsetTime generatedAt, updatedAt;
  std::string generatedBy;
  std::string kind;  // omitted when empty
  Json agentWork;    // agent_work, omitted when null
};
Json reportTaskToJson(const ReportTask& t);
Json reportToJson(const Report& r);
// A report of its JSON; fails for a value that is not an object.
Result<Report> reportFromJson(const Json& j);
// Whether the report is an agent work report ("agent_session", "agent_week").
bool isAgentWorkReport(const Report& r);

// ---- Store ------------------------------------------------------------------

// "r_" + the day without "-" + "_" + the member in lower case.
std::string reportID(std::string_view day, std::string_view member);
// The reports lock of the run (see the header comment).
std::mutex& reportStoreMu();
// Writes the report under its id in one update transaction; "report
// without store or id".
Status putReport(const SessionsDBPtr& sdb, const Report& r);
// The stored report, or nothing (no store, empty id, absent, unreadable).
std::optional<Report> getReport(const SessionsDBPtr& sdb, std::string_view id);
// Every readable report with an id, by day descending, then member_email
// ascending (stable over the key order).
std::vector<Report> listReports(const SessionsDBPtr& sdb);
// Under the reports lock: writes {"day", "at": now} unless the stored day is
// the same or later. Write errors are ignored.
void setReportsLastGenerated(const SessionsDBPtr& sdb, std::string_view day);
// The marker's day, "" when none.
std::string reportsLastDay(const SessionsDBPtr& sdb);
// The marker's day, else the calendar day six days before now (local).
std::string reportsFromDay(const SessionsDBPtr& sdb, SysTime now);

// ---- Generation ---------------------------------------------------------------

// Appends the trimmed text unless it is empty, the list holds `limit` or
// more entries, or an entry equals it ignoring case.
void addUnique(std::vector<std::string>& list, std::string_view text, size_t limit);
// The memory's tasks, then its payload's "task" (a non-empty string) and
// the items of "tasks".
std::vector<std::string> memoryTaskKeys(const memory::Memory& m);
// The task key pattern's source: "(?i)(^|[^A-Za-z0-9_-])" + the quoted key
// + "($|[^A-Za-z0-9_])".
std::string taskKeyPattern(std::string_view key);

// The person generating and the team's roster, as generation reads them.
struct StandupMember {
  std::string userID, email, name;
};
struct StandupContext {
  SessionsDBPtr sdb;
  std::string projectID;  // team project id
  std::string me;         // lower-cased identity of the person generating
  std::vector<StandupMember> roster;
};
StandupContext standupContextOf(const tasks::ManagerCtx& c);

// The reports of the days from..to (YYYY-MM-DD, local) by day descending,
// then member. Errors: "from: %v", "to: %v", "the end day is before the
// start day", "at most 92 days at a time" (calendar days), a failed read.
Result<std::vector<Report>> generateReports(const StandupContext& c, std::string_view from,
                                            std::string_view to, OffsetTime now);

// ---- Sharing ------------------------------------------------------------------

// Seals the report for its readers among the team's registered keys and
// publishes it as "report_sealed": the event log's outcome, or publish_error
// with the message for the person when the keys or the seal fail.
projects::TeamShareResult publishReport(const std::string& root, const std::string& teamID,
                                        const Report& r);
// Publishes every stored report again: the count shared or queued and one
// line "<id>: <message>" per other report (empty when all went out).
std::pair<int64_t, std::vector<std::string>> reshareReports(const std::string& root,
                                                            const std::string& teamID,
                                                            const SessionsDBPtr& sdb);
// Opens an envelope addressed to this device as a report; "sealed report:
// the content does not match its envelope" when its id or project differ.
Result<Report> openSealedReport(std::string_view teamID, std::string_view devicePriv,
                                std::string_view devicePubB64, const SealedReport& env);
// A received "report_sealed" envelope: opened with this device's report key
// and kept when newer; failures other than "not a recipient" are logged,
// never returned.
Status applyRemoteSealedReport(const SessionsDBPtr& sdb, const std::string& teamID,
                               const SealedReport& env);
// A received plain report, kept for an owner or admin or for its member.
Status applyRemoteReport(const SessionsDBPtr& sdb, const std::string& teamID, const Report& r);
// Keeps the received copy when it is strictly newer than the stored one;
// on an owner's or admin's machine the marker then moves to its day.
Status storeRemoteReport(const SessionsDBPtr& sdb, const std::string& teamID, const Report& r);

// ---- Routes -------------------------------------------------------------------

void apiReportsList(web::Response& w, web::Request& r, const std::string& project);
void apiReportsGenerate(web::Response& w, web::Request& r, const std::string& project);
void apiReportsReshare(web::Response& w, web::Request& r, const std::string& project);
void apiReportConfirm(web::Response& w, web::Request& r, const std::string& project,
                      const std::string& reportID);

// The confirmation has a test seam between its read and its write
// (reports/testing/standup.h).

// Fills the manager router's report forms and the appliers of received
// "report" and "report_sealed" team events.
void installStandups();

}  // namespace zv::reports
