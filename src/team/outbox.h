// Publishing team events and the team outbox.
//
// publishTeamEvent seals a change of a team folder with the team's newest key
// and hands it to the transport's publish, or keeps the plaintext event in
// the folder's outbox, from which a later flush seals it again with the
// newest key of that moment. The answer (projects::TeamShareResult) says
// whether it was shared, whether it was queued, and why not:
//   ""              shared, or the folder belongs to no team (then nothing is
//                   counted, recorded or queued)
//   "not_a_member"  a parked team holds the folder
//   "publish_error" the payload did not encode, the event did not seal, or the
//                   outbox row could not be written
//   "no_transport"  no publish operation is installed (recorded and archived)
//   "mapping"       queued: the folder is about to be linked to its project
//   "no_key"        queued: this machine holds no key of the team
//   "stale_key"     queued: the newest held key is older than the team's, or
//                   a rotation is pending on a machine that is not the owner's
//   "link_down"     queued: the transport answered closed (the link is down)
//   "refused"       queued: the transport failed otherwise
//
// Outbox row ("team_outbox" of the folder's knowledge database): key the
// event id, value the JSON object {"team_id", "project_id", "event" (the team
// event in clear), "queued_at" (UTC, RFC 3339 with fractions), "reason"
// (left out when empty)}. Queuing an id already queued replaces its row.
//
// The flush (teamOutboxFlush) walks every known team's folders, one flush at
// a time, sending rows in event-id order; a busy answer (a rate limit) is retried
// every 1.2 s within one 90 s budget per flush; a row queued more than 7 days
// ago is dropped once it could be sent (held rows never expire); when rows
// stay while the transport is online a retry runs 30 s later
// ("team-outbox-retry"). Pauses run on the run's clock
// (projects::Services::clock); times on the team wall clock.
//
// Skip counters (reason → count) and missing-key notes (team → highest key
// version some event needed) are kept per run behind their own locks.
//
// Thread-safety: every function is safe from any thread. Publishing does not
// take the flush lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "projects/dbs.h"
#include "projects/teamstub.h"
#include "team/events.h"

namespace zv::team {

inline constexpr std::string_view kTeamOutboxBucket = "team_outbox";
inline constexpr std::string_view kAppliedEventsBucket = "applied_events";
inline constexpr std::chrono::milliseconds kOutboxRatePause{1200};
inline constexpr std::chrono::seconds kOutboxBudget{90};
inline constexpr std::chrono::seconds kOutboxRetryAfter{30};
inline constexpr std::chrono::seconds kOutboxMaxAge{7 * 24 * 3600};

// One queued (or archived) event.
struct OutboxRow {
  std::string teamID;
  std::string projectID;
  TeamEvent event;
  SysTime queuedAt{};
  std::string reason;
};
Result<std::string> encodeOutboxRow(const OutboxRow& r);
Result<OutboxRow> decodeOutboxRow(std::string_view json);

projects::TeamShareResult publishTeamEvent(const std::string& folder, const std::string& kind,
                                           const nlohmann::ordered_json& payload);
// The same for a payload already encoded as JSON text (kept byte for byte).
projects::TeamShareResult publishTeamEventText(const std::string& folder, const std::string& kind,
                                               const std::string& payloadJSON);

void noteTeamSkip(const std::string& reason);
void teamSkipDelivered(const std::string& reason);
std::map<std::string, int64_t> teamSkipCounts();

void noteMissingKey(const std::string& teamID, int64_t version);
void clearMissingKey(const std::string& teamID);
int64_t teamMissingKeyVersion(const std::string& teamID);

// True only when the team is known, its key version is above 0, v is above
// 0 and below it.
bool teamKeyVersionIsStale(const std::string& teamID, int64_t v);

// Queues the event; the store's error when the row was not written.
Status teamOutboxPut(const std::string& folder, const std::string& teamID,
                     const std::string& projectID, const std::string& reason, const TeamEvent& ev);
int64_t teamOutboxPending(const std::string& folder);
int64_t teamOutboxPendingAll();
void teamOutboxFlush();
// Flushes one folder within the remaining budget; the count still queued.
int64_t teamOutboxFlushRoot(const std::string& folder, Clock::Duration& budget);
void teamOutboxDelete(const projects::SessionsDBPtr& sdb, const std::string& eventID);
bool teamOutboxRateLimited(const Status& err);
void teamOutboxScheduleRetry();

}  // namespace zv::team
