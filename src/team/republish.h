// Republish after resume: when a team comes back online and every one of its
// projects finds its server log empty, the owner's machine rebuilds the log
// from its archive (team/archive.h). It registers the project folders with
// the team service again (POST "/team/project-path"), puts the archived
// events back into each folder's outbox, resets each applied cursor to 0 and
// flushes the outbox, so the next download applies the rebuilt log from its
// start. A team is republished at most once per process, and only after a
// republish that re-queued something.
//
// The owner seals every re-queued event again, so every member's machine will
// take the owner as its author. Rows of the kinds applied one by one outside
// the batch transaction (teamOutsideKinds: tasks, reports, chat groups,
// task deletions, usage shares, connector status, manager settings) are
// re-queued only when their archived author is an owner or admin of the team;
// the others stay in the archive and are counted in one log line, so a plain
// member's change that was refused, or accepted only as that member's own,
// never comes back as the owner's.
//
// Thread-safety: safe from any thread. teamRepublished is checked and marked
// under its own lock, which is not held across the republish: two resumes of
// one team at the same time may both republish.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "projects/dbs.h"

namespace zv::team {

// The republish decision and its run; meant for a background task.
void teamMaybeRepublishAfterResume(const std::string& teamID);
// The highest sequence of the project's server log after `after`, read
// straight from the team service (pages of 500, at most 200 pages).
Result<int64_t> teamServerHeadSeq(const std::string& teamID, const std::string& projectID,
                                  int64_t after);
// Re-queues the archived events of the team's project folders; the count.
int64_t teamRepublishAll(const std::string& teamID);
// Sets the applied cursor to 0; nothing without a store.
void resetTeamAppliedSeq(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                         const std::string& projectID);
// Whether the team was republished in this process.
bool teamWasRepublished(const std::string& teamID);

}  // namespace zv::team
