// The team download and the sync check.
//
// A team project's events live in a server log with rising sequence numbers;
// each project folder applies them in order and keeps its applied cursor
// (team/apply.h). The download (teamPullNow) flushes the outbox, brings each
// of the team's project folders up to date (the transport's replayN while it
// is up for the team, else pages of 200 through the archive's page-fetch
// hook until the cursor stops moving), runs the archive backfill once per
// team project, counts what is still pending and reports the applied
// sequence to the team service (POST "/team/synced"). The sync check
// (teamVerifySync) only measures: it reads the cursors and counts the pending
// events, and applies and reports nothing.
//
// teamSyncReport (JSON): "team_id", "projects" (list, never null), "applied",
// "missing", "synced", "reported", "note" (left out when empty). Each project:
// "project_id", "applied_seq", "head_seq" (never below "applied_seq"),
// "missing", "applied", "error" (left out when empty).
//
// A rotation download (teamRotationPullNow, minimum key version v) counts as
// missing only pending events sealed with versions below v.
//
// Thread-safety: teamPullMu serialises downloads (rotation downloads too)
// across the process; the sync check does not take it. No lock is held while
// a request waits except teamPullMu itself. The hooks are set at start or at
// the head of a test.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zv::team {

struct TeamSyncProjectState {
  std::string projectID;
  int64_t appliedSeq = 0;
  int64_t headSeq = 0;
  int64_t missing = 0;
  int64_t applied = 0;
  std::string error;
};

struct TeamSyncReport {
  std::string teamID;
  std::vector<TeamSyncProjectState> projects;
  int64_t applied = 0;
  int64_t missing = 0;
  bool synced = false;
  bool reported = false;
  std::string note;
};
nlohmann::ordered_json teamSyncReportToJson(const TeamSyncReport& r);

inline constexpr std::string_view kPullNoFolderNote =
    "No folder for this team's project on this machine yet — set it first, then download.";
inline constexpr std::string_view kVerifyNoFolderNote =
    "No folder for this team's project on this machine yet.";
inline constexpr std::string_view kPullKeyMissing = "missing the team key for some of these events";
inline constexpr std::string_view kPullStoreUnavailable = "local knowledge store unavailable";

// The download: minimum key version (below 1: every pending event counts),
// and whether to run the archive backfill. The dashboard passes 0 and true.
TeamSyncReport teamPullNow(const std::string& teamID, int minKeyVersion, bool backfill);
// teamPullNow(team, version, false).
TeamSyncReport teamRotationPullNow(const std::string& teamID, int keyVersion);
// The sync check.
TeamSyncReport teamVerifySync(const std::string& teamID);

struct TeamPullCount {
  int64_t applied = 0;
  std::string error;
};
// Brings one project folder up to date.
TeamPullCount teamPullProject(const std::string& teamID, const std::string& projectID,
                              const std::string& folder);

struct TeamPending {
  int64_t missing = 0;
  int64_t head = 0;  // the highest sequence reached, also on failure
  Status error;      // the failed fetch
};
// Events after `after` on the server (restricted by key version when the
// minimum is 1 or more) and the highest sequence reached; pages of 200, at
// most 500 pages.
TeamPending teamPendingAfter(const std::string& teamID, const std::string& projectID, int64_t after,
                             int minKeyVersion);
// POST "/team/synced"; true when the service accepted it.
bool teamReportSynced(const std::string& teamID, const std::string& projectID, int64_t seq);

// The replaceable calls of the download (empty members: the defaults above;
// a test sets them with team/testing/seams.h).
struct TeamPullHooks {
  std::function<TeamPending(const std::string&, const std::string&, int64_t, int)> pendingAfter;
  std::function<bool(const std::string&, const std::string&, int64_t)> reportSynced;
  std::function<TeamSyncReport(const std::string&, int)> rotationPull;
};
// The rotation download through its hook (the key rotation close calls this).
TeamSyncReport rotationPull(const std::string& teamID, int keyVersion);

}  // namespace zv::team
