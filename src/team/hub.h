// Company-hub events: the issues of an issue tracker and the commits, reviews,
// CI runs and pull requests of a git host, which a team's company hub sends
// for each team project over the realtime link ("team.<team>.proj.<project>
// .hub.events") and replays on request ("….hub.events.replay.<account user
// id>", body {"since_id", "limit": 500}, reply {"ok", "events", "more"}).
//
// An issue becomes a project task (created or merged into the stored one,
// stamped as an import) plus a timeline row of kind "task"; the other kinds
// one timeline row of their own kind. A row's id is "e_hub_" and the first 10
// bytes of SHA-256 over team|project|source|external id, in hex, so an event
// seen live and again in a replay is stored once. The per-project cursor is
// the manager meta value "hub_events_cursor": the highest hub event number
// applied; it never moves back.
//
// Checks beyond what the hub's subject permissions give: ids that are not
// single subject tokens send no replay request; every event, live or
// replayed, must name the subscription's team and project (others are
// dropped and move no cursor), and an issue may only update a stored task
// that carries the same tracker item (its "external" id); an ordinary task
// with a colliding id is left alone.
//
// rtOnHubEvent and hubEventsCatchUp take the NATS connection directly; the
// realtime link's wiring (teamrt/rtwire.cpp) subscribes them and starts
// "hub-events-catchup".
//
// Thread-safety: hubEventsLock serialises every application of a hub event,
// live or caught up, across all projects; inside it an issue holds tasksMu for
// its read-merge-write and the cursor write holds the manager-meta write lock,
// never both at once.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "base/result.h"
#include "projects/dbs.h"
#include "projects/timeline.h"

typedef struct __natsConnection natsConnection;

namespace zv::team {

inline constexpr std::string_view kHubCursorKey = "hub_events_cursor";

struct HubEventIn {
  int64_t ID = 0;          // "id"
  std::string TeamID;      // "team_id"
  std::string ProjectID;   // "project_id"
  std::string Kind;        // "kind"
  std::string Source;      // "source"
  std::string ExternalID;  // "external_id"
  std::string Actor;       // "actor"
  std::string OccurredAt;  // "occurred_at"
  nlohmann::json Payload;  // "payload" (null when absent)
};
Result<HubEventIn> hubEventFromJson(const nlohmann::json& j);

std::string hubEventRowID(const HubEventIn& ev);
// The row summary of "ci", "pr", "commit" and "review"; "" for other kinds.
std::string hubEventSummary(const std::string& kind, const nlohmann::json& payload);
// Stores the row unless its id is present; whether it wrote.
Result<bool> putEventRawIfNew(const projects::SessionsDBPtr& sdb, const projects::Event& ev);

// The project's cursor; 0 when absent.
int64_t hubEventsCursor(const projects::SessionsDBPtr& sdb);

Status applyHubIssue(const projects::SessionsDBPtr& sdb, const std::string& projectID,
                     const HubEventIn& ev);
Status applyHubGitEvent(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                        const std::string& projectID, const HubEventIn& ev);
// Applies one event and moves the cursor; call holding hubEventsLock.
Status applyHubEvent(const std::string& root, const std::string& teamID,
                     const std::string& projectID, const HubEventIn& ev);

// One live message of the project's hub subject.
void rtOnHubEvent(const std::string& teamID, const std::string& projectID, const std::string& root,
                  std::string_view body);
// Fetches and applies what the hub holds since the cursor (at most 200
// requests of 20 s each).
void hubEventsCatchUp(natsConnection* nc, const std::string& teamID, const std::string& projectID,
                      const std::string& root);

}  // namespace zv::team
