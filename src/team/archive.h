// The team archive: every team event a project folder has seen in clear
// (those this machine published and those it applied from the log), in the
// bucket "team_archive" of the folder's knowledge database (sessions.db when
// it has none). One bucket per folder holds the events of every team that
// uses it.
//
//   key    the event id
//   value  the outbox row's JSON (team/outbox.h) with "queued_at" the time of
//          archiving (UTC) and no "reason"
//
// Capacity: before each put, when the bucket already holds more than 50,000
// entries (its count read from the store in constant time), the entry with
// the smallest key is deleted. Event ids are random, so that is an arbitrary
// event; the bucket levels off at 50,001 entries.
//
// Backfill marker: in "applied_events", the key of a zero byte, "archived:",
// team id, ":" and team project id, value the byte 0x01; present once the
// backfill of that team project ran.
//
// Thread-safety: every function is safe from any thread (the store's
// transactions serialise the writers); a test sets the page fetch on its own
// services object.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "projects/dbs.h"
#include "team/events.h"
#include "team/runtime.h"

namespace zv::kv {
class Tx;
}

namespace zv::team {

struct OutboxRow;

inline constexpr std::string_view kTeamArchiveBucket = "team_archive";
inline constexpr uint64_t kTeamArchiveCap = 50000;

// Archives one event inside the caller's write transaction; an empty event
// id does nothing; failures to encode, create the bucket or put are returned.
Status teamArchivePutTx(kv::Tx& tx, const std::string& teamID, const std::string& projectID,
                        const TeamEvent& ev);
// The same in a transaction of its own; nothing without a store; failures dropped.
void teamArchivePut(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                    const std::string& projectID, const TeamEvent& ev);
// The team's archived rows of the folder in key order (every row for an
// empty team id); empty when the store does not open; rows that do not
// decode are left out.
std::vector<OutboxRow> teamArchiveRows(const std::string& folder, const std::string& teamID);
// The team's rows summed over its project folders on this machine (a parked
// team's saved folders included).
int64_t teamArchiveCount(const std::string& teamID);

bool teamArchiveBackfilled(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                           const std::string& projectID);
void teamMarkArchiveBackfilled(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                               const std::string& projectID);
// Copies the team project's server log into the folder's archive (pages of
// 200 through the page-fetch hook, at most 500 pages); the count archived.
int teamArchiveBackfill(const std::string& folder, const std::string& teamID,
                        const std::string& projectID);

// One page of a team project's server log: the events after the sequence and
// the next sequence to ask after.
using TeamPageFetch = std::function<Result<PageResult>(
    const std::string& teamID, const std::string& projectID, int64_t after, int limit)>;
// The run's fetch: fetchTeamEventsHTTP (team/service.h) over the team service
// unless a test gave its own (team/testing/seams.h).
Result<PageResult> teamPageFetch(const std::string& teamID, const std::string& projectID,
                                 int64_t after, int limit);

}  // namespace zv::team
