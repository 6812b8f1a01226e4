// The assigned list: for the person on this machine, one row per project the
// organisation adopted for one of the known teams, with its state here
// ("joined" when it has a local folder, else "to_clone" when assigned to the
// person, else "available"), served as GET /api/teams/assigned[?refresh=1].
//
// Rows come from two sources. A team of the default team service carries
// each adopted project's registry descriptor in its team list (the
// project's `registry`): source "site". A team on a company hub (its server
// record has a web address) does not: its hub is asked once per hub group
// (teams sharing a hub_id) with GET /api/me/projects: source "hub". A hub
// that cannot be asked gives one error row {team_id, message} per team of
// its group; the other rows are still served. Rows sort by the lower-cased
// key team name + U+0000 + project name, byte by byte.
//
// The cache (assignedCache) keeps the last collection for 60 s on the team
// wall clock (team::teamWallNow); p43Invalidate drops it. A read from the
// cache normalises the rows again, so path_local, state and needs_folder
// follow local changes at once. Readers that must never wait for a hub
// (the write policy, the audit record, the large-file gate, the path scope)
// take the cached rows as they stand (assignedRowsCached).
//
// p43UserID and p43HubProjects are replaceable function values of the run
// (a test sets them, teamrt/testing/seams.h); unset, the account user id
// ("0" without one) and p43HubMyProjects.
//
// Thread-safety: the cache mutex is held only to copy or store the cache,
// never across a collection or a hub call; two collections may run at once
// and the last to finish stays cached.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "projects/teamstub.h"
#include "web/request.h"

namespace zv::teamrt {

// A team whose company hub could not be asked.
struct AssignedError {
  std::string team_id;
  std::string message;
};

// The rows and error rows of one collection.
struct AssignedList {
  std::vector<projects::AppProject43> rows;
  std::vector<AssignedError> errors;
};

// The last collected assigned list and when it was collected. Absent (no
// rows, present false) until the first collection and after p43Invalidate.
struct AssignedCache {
  std::mutex mu;
  bool present = false;                      // guarded by mu
  std::vector<projects::AppProject43> rows;  // guarded by mu
  std::vector<AssignedError> errors;         // guarded by mu
  // (team id, team project id) → the index of its last row; guarded by mu.
  std::map<std::pair<std::string, std::string>, size_t> byIDs;
  SysTime at{};             // guarded by mu
  uint64_t version = 0;     // guarded by mu; raised by every store and drop
  bool refreshing = false;  // guarded by mu (the path scope's refresh)
};
AssignedCache& assignedCache();
// Stores a collection made at `at`.
void setAssignedCacheRows(std::vector<projects::AppProject43> rows, SysTime at,
                          std::vector<AssignedError> errors = {});
inline constexpr std::chrono::seconds kAssignedListLife{60};

// The replaceable sources of the collection; empty members keep the defaults.
struct AssignedSources {
  std::function<std::string()> userID;
  std::function<Result<std::vector<projects::AppProject43>>(const std::string& teamID)> hubProjects;
};
std::string p43UserID();
Result<std::vector<projects::AppProject43>> p43HubProjects(const std::string& teamID);

// GET /api/me/projects on the team's hub: its `projects`. A 404 without a hub
// code: "this company hub is older than Zorvane 4.3: ask your admin to update
// it"; an answer that does not decode: "the hub's answer is not valid".
Result<std::vector<projects::AppProject43>> p43HubMyProjects(const std::string& teamID);

// The descriptor keys of a JSON object; nullopt when it is not an object or a
// key has the wrong type.
std::optional<projects::AppProject43> descriptorFromJson(const nlohmann::json& j);
// A row as JSON: the descriptor keys in their order, then source, state,
// path_local and needs_folder.
nlohmann::ordered_json assignedRowToJson(const projects::AppProject43& row);

// The row normalised: lists and planning filled in, shared_with rebuilt,
// lfs made whole, and the local fields (path_local, state, needs_folder)
// computed now.
projects::AppProject43 p43Row(const std::string& source, projects::AppProject43 d);
AssignedList p43Collect();
// The list, from the cache when it is younger than 60 s and force is unset.
AssignedList p43List(bool force);
void p43Invalidate();
// The first row of a fresh collection with both ids.
std::optional<projects::AppProject43> p43Find(const std::string& teamID,
                                              const std::string& projectID);
// True when the cached row of the project names this person (a non-empty
// user id) as its manager; never collects.
bool p43IsProjectManager(const std::string& teamID, const std::string& projectID);
// The cached rows as they stand, whatever their age.
std::vector<projects::AppProject43> assignedRowsCached();

void apiTeamsAssigned(web::Response& w, web::Request& r);

}  // namespace zv::teamrt
