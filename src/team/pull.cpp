/*
 * Brings the folders of a team up to date with its event log and reports how far each project got.
 * A full pull runs one at a time: it flushes the outbox, then for each project replays over the
 * realtime link or pages over HTTP, reads the applied sequence back from the store, counts what
 * the log still holds beyond it and reports that sequence to the service. Verification does only
 * the counting part. Hooks can replace the counting, reporting and rotation steps.
 */
#include "team/pull.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "team/apply.h"
#include "team/archive.h"
#include "team/log_parts.h"
#include "team/outbox.h"
#include "team/runtime.h"
#include "team/service.h"
#include "team/testing/seams.h"

namespace zv::team {

namespace {

constexpr int kPageLimit = 200;
// Together with the page size this caps one count at 500 × 200 = 100,000 events.
constexpr int kPendingPages = 500;

struct PullState {
  std::mutex pullMu;  // teamPullMu: one download at a time
  std::mutex hooksMu;
  TeamPullHooks hooks;  // guarded by hooksMu
};

PullState& pullState() {
  return projects::services().state<PullState>();
}

// Returns a copy, so a hook runs without hooksMu held and may itself call setTeamPullHooks. During
// teamPullNow the hooks do run under pullMu, so they must not start another pull.
TeamPullHooks hooks() {
  PullState& s = pullState();
  std::lock_guard lk(s.hooksMu);
  return s.hooks;
}

TeamPending pendingAfterHook(const std::string& team, const std::string& project, int64_t after,
                             int minV) {
  TeamPullHooks h = hooks();
  return h.pendingAfter ? h.pendingAfter(team, project, after, minV)
                        : teamPendingAfter(team, project, after, minV);
}

bool reportSyncedHook(const std::string& team, const std::string& project, int64_t seq) {
  TeamPullHooks h = hooks();
  return h.reportSynced ? h.reportSynced(team, project, seq) : teamReportSynced(team, project, seq);
}

}  // namespace

// The error and note members are left out when empty, so their presence alone tells a reader that
// something was noted.
nlohmann::ordered_json teamSyncReportToJson(const TeamSyncReport& r) {
  nlohmann::ordered_json j;
  j["team_id"] = r.teamID;
  j["projects"] = nlohmann::ordered_json::array();
  for (const TeamSyncProjectState& p : r.projects) {
    nlohmann::ordered_json pj;
    pj["project_id"] = p.projectID;
    pj["applied_seq"] = p.appliedSeq;
    pj["head_seq"] = p.headSeq;
    pj["missing"] = p.missing;
    pj["applied"] = p.applied;
    if (!p.error.empty()) pj["error"] = p.error;
    j["projects"].push_back(std::move(pj));
  }
  j["applied"] = r.applied;
  j["missing"] = r.missing;
  j["synced"] = r.synced;
  j["reported"] = r.reported;
  if (!r.note.empty()) j["note"] = r.note;
  return j;
}

TeamPullCount teamPullProject(const std::string& teamID, const std::string& projectID,
                              const std::string& folder) {
  TeamPullCount out;
  projects::SessionsDBPtr sdb = detail::folderStore(folder);
  if (!sdb) {
    out.error = std::string(kPullStoreUnavailable);
    return out;
  }
  const TeamTransport& t = teamTransport();
  if (t.replayN && t.onlineFor && t.onlineFor(teamID)) {
    // The replay starts from the sequence stored for this project. A replay that stopped for a
    // missing key still counts as an answer and does not fall through to HTTP.
    Result<ReplayResult> r = t.replayN(teamID, projectID, teamAppliedSeq(sdb, teamID, projectID));
    if (r) {
      out.applied = r->count;
      if (r->stopped) out.error = std::string(kPullKeyMissing);
      return out;
    }
    logLine(fmt::format("team {}/{}: realtime replay failed ({}) — continuing over HTTP", teamID,
                        projectID, r.message()));
  }
  // Read again after a failed replay, because the replay may have applied some events before it
  // broke off.
  int64_t cursor = teamAppliedSeq(sdb, teamID, projectID);
  // No page limit: the loop ends when the cursor stops moving, and it only rises.
  for (;;) {
    Result<PageResult> page = teamPageFetch(teamID, projectID, cursor, kPageLimit);
    if (!page) {
      out.error = page.message();
      return out;
    }
    if (page->events.empty()) return out;
    TeamApplyCount c = applyTeamEvents(folder, teamID, projectID, page->events);
    out.applied += c.count;
    if (c.stopped) {
      out.error = std::string(kPullKeyMissing);
      return out;
    }
    // The store, not the page, decides how far to move. With the cursor at 400 and events up to
    // 600 applied, the next page starts after 600; if the stored sequence did not rise, asking
    // again would fetch the same page forever.
    int64_t next = teamAppliedSeq(sdb, teamID, projectID);
    if (next <= cursor) return out;
    cursor = next;
  }
}

// Walks the log after a sequence without applying anything. On a failed page the head and count
// reached so far are returned along with the error.
TeamPending teamPendingAfter(const std::string& teamID, const std::string& projectID, int64_t after,
                             int minKeyVersion) {
  TeamPending out;
  out.head = after;
  const TeamTransport& t = teamTransport();
  const bool viaTransport = t.page && t.onlineFor && t.onlineFor(teamID);
  for (int i = 0; i < kPendingPages; ++i) {
    Result<PageResult> page = viaTransport ? t.page(teamID, projectID, out.head, kPageLimit)
                                           : teamPageFetch(teamID, projectID, out.head, kPageLimit);
    if (!page) {
      out.error = page.status();
      return out;
    }
    if (page->events.empty()) return out;
    bool moved = false;
    for (const TeamEventIn& e : page->events) {
      // A minimum below 1 counts every event; otherwise only those sealed with an older key count.
      // With a minimum of 4, events at versions 3 and 4 add one to missing, yet both move the
      // head.
      if (minKeyVersion < 1 || e.keyVersion < minKeyVersion) ++out.missing;
      if (e.seq > out.head) {
        out.head = e.seq;
        moved = true;
      }
    }
    // A page with no higher sequence would be fetched again unchanged, so the walk ends.
    if (!moved) return out;
  }
  return out;
}

bool teamReportSynced(const std::string& teamID, const std::string& projectID, int64_t seq) {
  nlohmann::json body = {{"team_id", teamID}, {"project_id", projectID}, {"seq", seq}};
  Result<std::string> r = teamServiceRequest("POST", "/team/synced", body.dump());
  if (!r) {
    logLine(fmt::format("team {}: could not report the synced sequence: {}", teamID, r.message()));
    return false;
  }
  return true;
}

TeamSyncReport teamPullNow(const std::string& teamID, int minKeyVersion, bool backfill) {
  // Held for the whole pull, including the flush and its rate-limit pauses, so a second pull may
  // wait a long time. The flush lock is taken inside this one, and that order must be kept.
  std::lock_guard lk(pullState().pullMu);
  TeamSyncReport rep;
  rep.teamID = teamID;
  std::map<std::string, std::string> roots = projects::teamProjectRootsFor(teamID);
  if (roots.empty()) {
    rep.note = std::string(kPullNoFolderNote);
    return rep;
  }
  teamOutboxFlush();
  bool anyError = false;
  for (const auto& [project, folder] : roots) {
    TeamSyncProjectState ps;
    ps.projectID = project;
    projects::SessionsDBPtr sdb = detail::folderStore(folder);
    if (!sdb) {
      ps.error = std::string(kPullStoreUnavailable);
      // A store that does not open costs only this project; the others are still pulled, but the
      // report can no longer be synced.
      anyError = true;
      rep.projects.push_back(std::move(ps));
      continue;
    }
    TeamPullCount c = teamPullProject(teamID, project, folder);
    ps.applied = c.applied;
    ps.error = c.error;
    ps.appliedSeq = teamAppliedSeq(sdb, teamID, project);
    // The archive is filled only after a pull without error, and the mark keeps later pulls from
    // repeating it, even when nothing had to be copied.
    if (backfill && ps.error.empty() && !teamArchiveBackfilled(sdb, teamID, project)) {
      int n = teamArchiveBackfill(folder, teamID, project);
      if (n > 0)
        logLine(fmt::format("team {}/{}: {} event(s) copied into the local archive", teamID,
                            project, n));
      teamMarkArchiveBackfilled(sdb, teamID, project);
    }
    TeamPending pend = pendingAfterHook(teamID, project, ps.appliedSeq, minKeyVersion);
    // The head is never shown below what is already applied, whatever the count answered.
    ps.headSeq = std::max(ps.appliedSeq, pend.head);
    if (!pend.error.isOk()) {
      if (ps.error.empty()) ps.error = "could not read the server's log: " + pend.error.message();
    } else {
      ps.missing = pend.missing;
    }
    if (!ps.error.empty()) {
      anyError = true;
      logLine(fmt::format("team {}/{} pull: {}", teamID, project, ps.error));
    }
    // Sent even after an error, because the sequence is what the store really holds. One accepted
    // report is enough to set the flag.
    if (reportSyncedHook(teamID, project, ps.appliedSeq)) rep.reported = true;
    rep.applied += ps.applied;
    rep.missing += ps.missing;
    rep.projects.push_back(std::move(ps));
  }
  // The error flag is needed as well: a project that could not be read adds nothing to missing and
  // would otherwise look complete. With a minimum key version, newer events may still be waiting
  // when this is true.
  rep.synced = rep.missing == 0 && !anyError;
  logLine(fmt::format("team {} download: {} event(s) applied, {} still missing", teamID,
                      rep.applied, rep.missing));
  return rep;
}

TeamSyncReport teamRotationPullNow(const std::string& teamID, int keyVersion) {
  // Counts only events sealed with keys older than the given version as missing, and leaves the
  // archive alone.
  return teamPullNow(teamID, keyVersion, false);
}

// Neither applies events nor reports to the service, and does not take pullMu, so it can run
// beside a pull and see it half done.
TeamSyncReport teamVerifySync(const std::string& teamID) {
  TeamSyncReport rep;
  rep.teamID = teamID;
  std::map<std::string, std::string> roots = projects::teamProjectRootsFor(teamID);
  if (roots.empty()) {
    rep.note = std::string(kVerifyNoFolderNote);
    return rep;
  }
  for (const auto& [project, folder] : roots) {
    TeamSyncProjectState ps;
    ps.projectID = project;
    projects::SessionsDBPtr sdb = detail::folderStore(folder);
    // A store that does not open counts as nothing applied, so the whole log is then counted as
    // missing.
    ps.appliedSeq = sdb ? teamAppliedSeq(sdb, teamID, project) : 0;
    TeamPending pend = pendingAfterHook(teamID, project, ps.appliedSeq, 0);
    ps.headSeq = std::max(ps.appliedSeq, pend.head);
    if (!pend.error.isOk())
      ps.error = pend.error.message();
    else
      ps.missing = pend.missing;
    rep.missing += ps.missing;
    rep.projects.push_back(std::move(ps));
  }
  rep.synced = rep.missing == 0;
  return rep;
}

void setTeamPullHooks(TeamPullHooks h) {
  PullState& s = pullState();
  std::lock_guard lk(s.hooksMu);
  s.hooks = std::move(h);
}

// The entry point that honours an installed rotationPull hook; teamRotationPullNow bypasses it.
TeamSyncReport rotationPull(const std::string& teamID, int keyVersion) {
  TeamPullHooks h = hooks();
  return h.rotationPull ? h.rotationPull(teamID, keyVersion)
                        : teamRotationPullNow(teamID, keyVersion);
}

}  // namespace zv::team
