// The session tree service: one project day gathered from the stores, merged
// with what the project's fresh-start archives hold for that day, built with
// buildSessionTree and cached; the GET /api/project/{id}/session-tree route;
// and the deletion of one agent session with every row that names it.
//
//  - sessionTreeFor answers from the cache within 3 s for today and 10 min
//    for any other day without reading a store; past that window it gathers
//    again and rebuilds only when stFingerprint (counts and newest times of
//    the trace, savings, events, sessions, reports and alerts) changed. The
//    cache is keyed "root|day|session|limit", the root in its comparison form
//    (two spellings of one folder share an entry); more than 200 entries at a
//    new store start it over empty. sessionTreeCacheClear empties it (the
//    deletion and the fresh start call it).
//  - stCommitsOn lists a day's commits through the version-control area (at
//    most 400 asked, 80 kept); any git error gives an empty list.
//  - The archive readers: stArchiveRows reads one JSON-lines table of an
//    archive folder (regular files only, lines up to 16 MiB),
//    stArchivesFor picks the archives that may hold a day, stArchiveMerge
//    adds their rows of the day to the inputs.
//  - The deletion (agentSessionDeleteRun and its steps) plans under the
//    session registry lock, scans and deletes in one transaction per
//    database, removes the sessions' claims and forgets the in-memory state.
//
// Thread-safety: every function is safe from any thread. The cache has its
// own lock, held only for a lookup or a store; views are immutable shared
// values, so a caller may copy and change its answer freely.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kv/kv.h"
#include "sessiontree/sessiontree.h"
#include "web/request.h"

namespace zv::sessiontree {

// ---- The tree service ---------------------------------------------------------

// The tree of a project day (see the header comment). `project` picks the
// project's databases; `limit` <= 0 is the builder's default.
STView sessionTreeFor(const std::string& project, const std::string& root, const std::string& day,
                      const std::string& session, int64_t limit, SysTime now);
// The same as an immutable shared view (never copied; `cached` tells whether
// it came from the cache): the route's way, since a heavy view is costly to copy.
struct STShared {
  std::shared_ptr<const STView> view;
  bool cached = false;
};
STShared sessionTreeShared(const std::string& project, const std::string& root,
                           const std::string& day, const std::string& session, int64_t limit,
                           SysTime now);
// Ten decimal integers joined by "/".
std::string stFingerprint(const stInputs& in);
// The commits authored on the local day that starts at dayStart.
std::vector<stCommit> stCommitsOn(const std::string& root, SysTime dayStart);
// Empties the tree cache.
void sessionTreeCacheClear();
// The number of cached views (tests, benchmarks).
size_t sessionTreeCacheSize();
// The sessions and steps the cached views hold together (tests,
// benchmarks); the cache starts over before it would pass 250,000.
size_t sessionTreeCacheNodes();

// The dashboard's alerts at `now` (force: compute afresh): the installed
// source's answer, none until the alert list is installed.
std::vector<projects::Alert> alertsSnapshot(bool force, SysTime now);
using AlertsSnapshotFn = std::function<std::vector<projects::Alert>(bool force, SysTime now)>;
// Sets the run's source of alertsSnapshot (empty: none).
void setAlertsSnapshotSource(AlertsSnapshotFn fn);

// GET /api/project/{id}/session-tree?day=&limit=&session=&format=text
void apiSessionTree(web::Response& w, web::Request& r, const std::string& project);

// ---- Archived history ---------------------------------------------------------

using stRowFn = std::function<void(std::string_view key, std::string_view value)>;
// Calls fn with the key and value of each row of <folder>/<table>.jsonl in
// file order; a missing, unreadable or irregular file gives no call.
void stArchiveRows(const std::string& folder, std::string_view table, const stRowFn& fn);
// The root's archive folders that may hold rows of the day, newest first.
std::vector<std::string> stArchivesFor(const std::string& root, std::string_view day);
// Adds the archived rows of the inputs' day to the inputs.
void stArchiveMerge(stInputs& in, SysTime dayStart);

// ---- Session deletion ---------------------------------------------------------

// The 14 counted names, in the order the command word prints them.
const std::vector<std::string>& sessDelNames();

struct sessDelResult {
  bool OK = true;
  bool DryRun = false;
  std::string Session;
  std::vector<std::string> Codes;  // sorted
  std::map<std::string, int64_t> Removed;
  int64_t Total = 0;
  std::vector<std::string> Skipped;
};
Json sessDelResultToJson(const sessDelResult& r);

struct sessDelHit {
  std::string k, v;
};

struct sessDelPlanned {
  std::set<std::string> codes, tasks;
  std::vector<agents::AgentSession> sessions;
  int status = 0;
  std::string message;
};
sessDelPlanned sessDelPlan(const std::string& root, const projects::SessionsDBPtr& sdb,
                           const std::string& code, bool force, SysTime now);

// Whether any code occurs in the value as a byte sequence.
bool sessDelMentions(std::string_view value, const std::set<std::string>& codes);

using sessDelTest = std::function<bool(std::string_view key, std::string_view value)>;
struct sessDelScanned {
  std::vector<sessDelHit> hits;
  int64_t count = 0;
  Status err;
};
sessDelScanned sessDelScan(kv::Tx& tx, std::string_view bucket, bool del, const sessDelTest& test);

int64_t sessDelClaims(const std::string& root, const std::set<std::string>& codes, bool apply);
void sessDelForget(const std::string& root, const projects::SessionsDBPtr& sdb,
                   const std::set<std::string>& codes, const std::set<std::string>& tasks,
                   const std::vector<agents::AgentSession>& sessions);

// The deletion of one session and its family (apply false: a dry run that
// only counts). Answers 0 and the filled result, or an HTTP status and its
// message.
struct sessDelOutcome {
  int status = 0;
  std::string message;
};
sessDelOutcome agentSessionDeleteRun(const std::string& root, const projects::SessionsDBPtr& sdb,
                                     const std::string& code, bool apply, bool force, SysTime now,
                                     sessDelResult& out);

// Whether the text is a session code: cc|cx|gm|cu|ag, "-", 8 of [0-9a-f].
bool sessDelCodeValid(std::string_view code);

// DELETE /api/agents/sessions/<code>?project=&root=&dry_run=&force=
void apiAgentSessionDelete(web::Response& w, web::Request& r, const std::string& code);

bool projectIsTeam(const std::string& root);

}  // namespace zv::sessiontree
