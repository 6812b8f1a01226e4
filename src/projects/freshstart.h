// Archive and fresh start: the rows of a project's live tables (history:
// traces, call log, sessions, reports, timeline tool rows; work: plan tasks
// and claims; usage: the per-session token counters) are moved out of
// sessions.db and knowledge.db into plain files in archive/<YYYYMMDD-HHMM>/ of
// the project's data folder, one "<label>.jsonl" file per table (each line
// {"k": key, "v": JSON value} or {"k": key, "b64": bytes}), claims.json and
// manifest.json, and deleted. Live agent sessions (seen in the last 30
// minutes, with their sub-agents and tasks) stay; on a team project only this
// machine's rows move. A dry run only counts.
//
// Each database moves in one read-write transaction: all of its tables or
// none. Rows are written to their file as the walk meets them, and every file
// is flushed and synced before the commit.
//
// Route: GET and POST /api/project/{id}/archive (apiFreshStart).
//
// The services of the layers above (team test, the session registry, the
// trace buffer, the claims table, the caches to empty) are reached through
// FreshServices, a table of the run's services object (projects/services.h),
// so a second services object starts from the least forms and gets its own
// wiring; an empty member keeps its least form (at the struct).
//
// Thread-safety: one process-wide mutex serialises every fresh start and
// preview; the functions are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "projects/dbs.h"

namespace zv::web {
class Request;
class Response;
}  // namespace zv::web

namespace zv::projects {

// One agent session as the pre-pass reads it.
struct FreshSession {
  std::string id, parent, mergedInto, status, root;
  SysTime lastSeen{};
};

struct FreshTeam {
  bool team = false;
  std::string teamID, teamProjectID;
};

struct FreshServices {
  // Whether the folder is a team project. Least form: teamProjectForRoot.
  std::function<FreshTeam(const std::string& root)> teamOfRoot;
  // The sessions of the in-memory registry. Least form: none.
  std::function<std::vector<FreshSession>()> registrySessions;
  // Writes the project's buffered trace rows. Least form: nothing buffered.
  std::function<void(const SessionsDBPtr& sdb)> traceFlush;
  // The project's claims (JSON objects with "id"), sorted by id, and their
  // removal from the claims table. Least form: no claims.
  std::function<std::vector<Json>(const std::string& root)> claimsOf;
  std::function<Status(const std::string& root, const std::vector<std::string>& ids)> claimsDrop;
  // Forgets the archived sessions and tasks (registry, MCP bindings, agent
  // tasks) and empties the session-tree, planner-day and alert caches.
  // Least form: nothing to forget.
  std::function<void(const std::set<std::string>& sessions, const std::set<std::string>& tasks)>
      forget;
};
void setFreshServices(FreshServices s);
// The services as set (empty members: least forms).
FreshServices freshServices();

struct FreshBucketCount {
  std::string db, bucket, label, group;
  int64_t rows = 0;
  int64_t bytes = 0;
};

struct FreshResult {
  bool ok = true;
  bool dryRun = false;
  std::string id, path, folder;
  SysTime at{};
  std::string project, root, appVersion, agent;
  std::vector<std::string> scope;
  bool team = false;
  std::optional<std::vector<FreshBucketCount>> buckets;  // none: written as null
  std::map<std::string, int64_t> counts;
  int64_t steps = 0, sessions = 0, tasks = 0, total = 0;
  std::string from, to;
  int64_t keptLiveSessions = 0;
  std::string status;
  std::vector<std::string> notes;
  std::string error, summary;
};
Json freshResultToJson(const FreshResult& r);
Result<FreshResult> freshResultFromJson(const Json& j);

// The 21 timeline kinds that count as tool rows.
const std::set<std::string>& freshToolKinds();

struct FreshScopes {
  bool history = false, work = false, usage = false;
};
// Called before each table is written (a failure ends that database's pass as
// a failed write would). For callers that must see the partial outcome.
using FreshTableHook = std::function<Status(const std::string& label)>;

// The fresh start (or its dry run) of one project; a result can come with an
// error (a partial run).
struct FreshOutcome {
  std::optional<FreshResult> result;
  Status status;
};
FreshOutcome freshStart(const std::string& projectID, const std::string& root, FreshScopes s,
                        bool dryRun, const std::string& agent, SysTime now,
                        const FreshTableHook& hook = {});

// The archives of a project, newest name first; buckets left out (null).
std::vector<FreshResult> freshList(const std::string& root);
// The text form printed by the command line.
std::string freshTextOf(const FreshResult& r);
// The first value of the query parameter, lowered, is "1", "yes" or "true".
bool freshFlag(const web::Request& r, std::string_view name);

// GET and POST /api/project/{id}/archive.
void apiFreshStart(web::Response& w, web::Request& r, const std::string& project);

// Registers the applier of a confirmed "archive" request (projects/personconfirm.h).
void installFreshStartApplier();

}  // namespace zv::projects
