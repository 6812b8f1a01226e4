// Applying received team events to a project folder's stores.
//
// A transport hands over received events (TeamEventIn): one live event
// (applyTeamEvent, single mode) or a run replayed from the log after a
// sequence number (applyTeamEvents, batch mode). Each event is opened with
// the team key of its version, skipped when the folder has it already, and
// applied in log order: the kinds of teamTxKinds() (and unknown kinds) inside
// one write transaction per run of them, the other kinds one by one between
// those transactions, each by the store that owns the record. An event whose
// key this machine lacks stops the run, so it is applied in order once the
// key arrives.
//
// Bucket "applied_events" of the folder's knowledge database:
//   key the event id             value 8 bytes big-endian: the log sequence
//                                 it was applied at (0 for an own event not
//                                 yet back from the log)
//   key "\0seq:<team>:<project>"  the applied cursor: the highest sequence
//                                 marked; it only rises here
//
// Results: applied (opened and applied now), present (applied before, or a
// second copy in the batch), stop (key missing, store unavailable, commit
// failed; nothing after it is applied), failed (a bad event: blob not
// Base64, no author id recorded by the log, did not open, payload refused).
// In batch mode a failed event is marked and the cursor passes it; in single
// mode it is left for the next replay.
//
// An event whose log entry names no author is failed: opening binds the
// author id the log recorded, and only that verified id may pass the owner
// and admin tests of the records that carry them.
//
// Thread-safety: one apply at a time per folder (an apply lock per folder,
// keyed by platform::pathKey and kept for the process; held while the
// outside kinds run and while the effects run after the last commit);
// different folders apply in parallel. setTeamReportOwners and
// setTeamEventStoredHook at start.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "projects/dbs.h"
#include "projects/timeline.h"
#include "team/events.h"
#include "team/runtime.h"

namespace zv::kv {
class Tx;
}

namespace zv::team {

enum class TeamApplyResult { applied = 0, present = 1, stop = 2, failed = 3 };

// The kinds applied inside the batch transaction (unknown kinds are too).
const std::set<std::string, std::less<>>& teamTxKinds();
// The kinds applied one by one outside it.
const std::set<std::string, std::less<>>& teamOutsideKinds();

TeamApplyResult applyTeamEvent(const std::string& folder, const std::string& teamID,
                               const std::string& projectID, const TeamEventIn& in);
struct TeamApplyCount {
  int count = 0;  // applied or present before the first stop
  bool stopped = false;
};
TeamApplyCount applyTeamEvents(const std::string& folder, const std::string& teamID,
                               const std::string& projectID, const std::vector<TeamEventIn>& in);
std::vector<TeamApplyResult> teamApplyBatch(const std::string& folder, const std::string& teamID,
                                            const std::string& projectID,
                                            const std::vector<TeamEventIn>& in, bool batch);

// The applied cursor; 0 without a store.
int64_t teamAppliedSeq(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                       const std::string& projectID);
// Marks an event id (when not empty) with the sequence, and raises the
// cursor to it when it may advance and the sequence is above 0.
Status teamMarkAppliedTx(kv::Tx& tx, const std::string& teamID, const std::string& projectID,
                         const std::string& eventID, int64_t seq, bool mayAdvance);

void noteTeamSynced(const std::string& teamID);
// RFC 3339 in UTC; "" when the team never synced in this run.
std::string teamLastSyncAt(const std::string& teamID);

// Flushes the outboxes, then catches every team project with a folder here
// up through the transport's catchUp (teams that are online only).
void teamSyncNow();

// The store of a record that lives above this area: the usage shares
// ("usage_sealed"). It is handed the folder's store, the team, the verified
// author, and the payload's JSON. An empty member ignores its kind (the event
// counts as applied). The shared reports ("report", "report_sealed") go to the
// task layer's report appliers, which the reports area fills.
using TeamRecordOwner =
    std::function<Status(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                         const std::string& author, bool verified, std::string_view payload)>;
struct TeamReportOwners {
  TeamRecordOwner usageSealed;
};
void setTeamReportOwners(TeamReportOwners owners);

// Runs after a commit for each timeline event the commit stored (folder,
// event); the default does nothing.
using TeamEventStoredHook = std::function<void(const std::string& folder, const projects::Event&)>;
void setTeamEventStoredHook(TeamEventStoredHook hook);

}  // namespace zv::team
