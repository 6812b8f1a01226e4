// The dashboard's alerts: what needs a person's attention in a registered
// project or on the machine, computed on demand from its sources.
//
// A pass (alertsCompute) runs every source over every enabled project and the
// machine-wide ones, in a fixed order, and keeps the first alert of each key
// (project id "|" kind "|" subject). Nothing but a person's decision is kept:
// per key first seen, last seen, dismissed and a snooze end, in
// "zorvane.alerts.json" in the state folder (a JSON object, one-space indent,
// written through writeFileAtomic, the path itself when the rename fails). The
// snapshot of a pass is cached 30 s; alertsInvalidate and every action on a
// key drop the cache. Entries not seen for 30 days are dropped.
//
// The order: severity rank, then, when both project names are byte-for-byte
// equal, the title in byte order, else the project names compared in lower
// case. That comparison is not a strict weak ordering (names that differ only
// in case), so the list is sorted by alertsSortStable, a merge sort of our own
// that is defined for any comparator and keeps the pass order of equals.
//
// Outside inputs are function values (AlertSources): the defaults
// (alertSourceDefaults) with what the areas above fill, given once by the
// daemon's start to installAlerts; a source whose owner gives nothing yields
// no alerts.
//
// Thread-safety: safe from any thread. The alerts lock guards the kept state,
// its loaded flag and the cached snapshot; a pass runs without it. A published
// snapshot is immutable. The recently-used cache has its own lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/sessions.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "projects/dbs.h"
#include "projects/sysevents.h"
#include "usage/policy.h"
#include "web/request.h"

namespace zv::projects {
class ProjectHandles;
}

namespace zv::connect {

using Alert = projects::Alert;
using AlertProject = projects::AlertProject;

inline constexpr const char* kAlertsStateName = "zorvane.alerts.json";
inline constexpr std::chrono::seconds kAlertsCacheFor{30};
inline constexpr size_t kAlertsBodyMax = 4096;

// One AI tool on one project, as the dashboard shows it.
struct ProviderHealth {
  std::string Provider;  // provider
  std::string Label;     // label
  std::string State;     // state: ok, no_hook, unknown, not_connected, to_update, mcp_only
  std::string Connect;   // connect (omitted when empty)
  std::optional<SysTime> LastHook;  // last_hook (omitted when absent)
  int64_t Sessions = 0;             // sessions (omitted when 0)
};
Json providerHealthJson(const ProviderHealth& h);

// The kept state of one key.
struct alertState {
  SysTime FirstSeen{};
  SysTime LastSeen{};
  bool Dismissed = false;
  std::optional<SysTime> SnoozedUntil;
};
Json alertStatesJson(const std::map<std::string, alertState>& m);
// None when the text is not a JSON object of states.
std::optional<std::map<std::string, alertState>> alertStatesParse(std::string_view text);

// The alert with its kept state, as the REST answers carry it.
Json alertJson(const Alert& a);

// One computed snapshot.
struct alertsResult {
  SysTime At{};
  std::vector<Alert> Alerts;
  std::map<std::string, std::vector<ProviderHealth>> Health;
  std::map<std::string, std::string> Names;
};
using alertsResultPtr = std::shared_ptr<const alertsResult>;

// The daily token cap of one usage tool (the usage caps' own record).
using UsageCap = usage::UsageCap;

// What one project's sessions of the last 7 days show of one provider.
struct provUse {
  int64_t sessions = 0;
  int64_t mcpOnly = 0;
  SysTime mcpLast{};
  SysTime hookLast{};
};

// The trace of the last 7 days: provider -> latest hook, session -> steps.
struct alertsTraceDigestResult {
  std::map<std::string, SysTime> lastHook;
  std::map<std::string, int64_t> steps;
};

// The self-update state: stage word and the last failure's text.
struct SelfUpdateState {
  std::string stage;
  std::string error;
};

// The outside inputs of the alerts. Every member is set by alertSourceDefaults
// (connectStatus may be cleared: then no statuses are known).
struct AlertSources {
  std::function<std::string()> stateFile;                  // alertsStateFile
  std::function<std::vector<AlertProject>()> projectList;  // alertsProjectList
  std::function<SysTime()> clock;                          // the REST requests' now
  std::function<std::vector<agents::AgentSession>(const std::string& root,
                                                  const projects::SessionsDBPtr& sdb)>
      sessions;  // alertsSessions
  std::function<std::map<std::string, std::string>(const std::string& root)>
      connectStatus;  // alertsConnectStatus
  std::function<bool(const std::string& provider, SysTime now)> recentlyUsed;  // alertsRecentlyUsed
  std::function<SysTime(std::string_view hostSession)> sessionLastHook;  // hooksStatusSessionLast
  // Usage: today's tokens, plan-limit hits and the caps in force.
  std::function<std::map<std::string, int64_t>(SysTime now)> usageToday;  // alertsUsageToday
  std::function<std::map<std::string, std::map<std::string, int64_t>>(SysTime now)>
      planHits;  // alertsPlanHits
  std::function<std::map<std::string, UsageCap>(const std::string& root, const std::string& day)>
      caps;                                                                    // alertsCaps
  std::function<std::string(int64_t tokens)> tokText;                          // usageNoticeTok
  std::function<Json(const std::string& root, SysTime now)> claimPairs;        // alertsClaimPairs
  std::function<std::vector<Alert>(const AlertProject& p, SysTime now)> deps;  // alertsDeps
  std::function<std::vector<Alert>(const AlertProject& p)> memory;             // alertsMemory
  std::function<std::pair<SysTime, std::string>()> pluginSeen;                 // alertsPluginSeen
  std::function<SelfUpdateState()> selfUpdateState;                // alertsSelfUpdateState
  std::function<int64_t()> userOutboxFailed;                       // alertsUserOutboxFailed
  std::function<std::vector<Alert>(SysTime now)> reminders;        // alertsReminders
  std::function<std::vector<Alert>(SysTime now)> projectRequests;  // alertsProjectRequests
  std::function<std::string()> homeSource;                         // alertsHomeSource
  std::function<std::vector<Alert>(const std::vector<AlertProject>&)> diskVolumes;
  // The agenda's action on a reminder key: (handled, error text).
  std::function<std::pair<bool, std::string>(const std::string& key, const std::string& op,
                                             SysTime now)>
      agendaAlertOp;
};
AlertSources alertSourceDefaults();
// The run's sources (a copy): those installAlerts was given, else the
// defaults.
AlertSources alertSources();

// The environment of one pass: its time and the usage figures read once.
struct alertEnv {
  SysTime now{};
  AlertSources src;
  bool usageLoaded = false;
  std::map<std::string, int64_t> usageToday;
  std::map<std::string, std::map<std::string, int64_t>> planHits;
  void usageLoad();
};

// ---- Snapshot and state ------------------------------------------------------

// The current snapshot: cached unless fresh or older than 30 s.
alertsResultPtr alertsSnapshot(bool fresh, SysTime now);
// The unsorted, de-duplicated alerts and the health map of one pass.
std::pair<std::vector<Alert>, std::map<std::string, std::vector<ProviderHealth>>> alertsCompute(
    const std::vector<AlertProject>& projects, SysTime now);
// The enabled projects of a pass, their stores opened through the handles
// (none: no databases, no index errors).
std::vector<AlertProject> alertProjectsLive(projects::ProjectHandles* h);
// Acts on a key: "snooze" or "" (7 days), "dismiss", "restore"; false for
// any other op.
bool alertsSetState(const std::string& key, const std::string& op, SysTime now);
// The number the dashboard's badge shows.
int64_t alertsCount(const std::vector<Alert>& alerts, SysTime now);
// Drops the cached snapshot.
void alertsInvalidate();
// The kept state (tests).
std::map<std::string, alertState> alertsStateCopy();
// Forgets the kept state and the cache as if the process had started anew
// (tests: the next use loads the file again).
void alertsResetForTest();

// 0 for "error", 1 for "warn", 2 for anything else.
int alertSevRank(std::string_view severity);
// The order of the list (see the header comment).
bool alertsLess(const Alert& a, const Alert& b);
// A stable merge sort defined for any comparator: it reads only elements of
// the range, and the same input always gives the same output.
void alertsSortStable(std::vector<Alert>& v,
                      const std::function<bool(const Alert&, const Alert&)>& less);

// GET /api/alerts[?fresh=1], GET /api/project/{id}/alerts, POST …/dismiss.
void routeAlerts(web::Response& w, web::Request& r, std::string_view rest,
                 const std::string& project);

// ---- Sources -----------------------------------------------------------------

std::pair<std::vector<Alert>, std::vector<ProviderHealth>> alertsForProject(alertEnv& env,
                                                                            const AlertProject& p);
alertsTraceDigestResult alertsTraceDigest(const projects::SessionsDBPtr& sdb, SysTime now);
std::map<std::string, provUse> alertsProviderUse(
    const std::vector<agents::AgentSession>& sessions,
    const std::map<std::string, SysTime>& traceLastHook, SysTime now,
    const std::function<SysTime(std::string_view)>& sessionLastHook);
bool alertsProviderRecentlyUsed(const std::string& provider, SysTime now);
void alertsRecentlyUsedReset();
std::vector<Alert> alertsUsage(alertEnv& env, const AlertProject& p);
std::vector<Alert> alertsClaims(const AlertSources& src, const AlertProject& p, SysTime now);
std::vector<Alert> alertsMemory(const AlertProject& p);
std::vector<Alert> alertsGlobal(alertEnv& env);
// The vendor shown in usage alerts.
std::string alertsVendor(const std::string& usageTool);
// The label and connect command of a provider.
std::string alertsProviderLabel(const std::string& provider);
std::string alertsProviderCmd(const std::string& provider);

// Puts the alerts into their places with the run's sources (the defaults
// with what the areas above fill, such as the self-update state): the route
// slot "routeAlerts", the session tree's snapshot, and the cache drop of a
// fresh start and a session's forgetting.
Status installAlerts(AlertSources sources);

}  // namespace zv::connect
