#include "team/republish.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "base/log.h"
#include "kv/kv.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "team/apply.h"
#include "team/archive.h"
#include "team/log_parts.h"
#include "team/outbox.h"
#include "team/service.h"

namespace zv::team {

namespace {

struct RepublishState {
  std::mutex mu;
  std::set<std::string> done;  // teamRepublished, guarded by mu
};

RepublishState& republishState() {
  return projects::services().state<RepublishState>();
}

}  // namespace

bool teamWasRepublished(const std::string& teamID) {
  RepublishState& s = republishState();
  std::lock_guard lk(s.mu);
  return s.done.count(teamID) > 0;
}

Result<int64_t> teamServerHeadSeq(const std::string& teamID, const std::string& projectID,
                                  int64_t after) {
  int64_t cur = after;
  for (int i = 0; i < 200; ++i) {
    Result<PageResult> page = fetchTeamEventsHTTP(teamID, projectID, cur, 500);
    if (!page) return page.status();
    if (page->events.empty()) return cur;
    if (page->highestSeq > cur) {
      cur = page->highestSeq;
      continue;
    }
    for (const TeamEventIn& e : page->events)
      cur = std::max(cur, e.seq);
    return cur;
  }
  return cur;
}

void resetTeamAppliedSeq(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                         const std::string& projectID) {
  if (!sdb) return;
  Status st = sdb->update(kAppliedEventsBucket, [&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kAppliedEventsBucket);
    if (!b) return b.status();
    return (*b)->put(detail::zeroKey("seq:" + teamID + ":" + projectID), detail::be64(0));
  });
  logIfFailed("team " + teamID + "/" + projectID + ": reset the applied cursor", st);
}

int64_t teamRepublishAll(const std::string& teamID) {
  int64_t total = 0;
  const std::set<std::string, std::less<>>& authorBound = teamOutsideKinds();
  for (const auto& [project, folder] : projects::teamProjectRootsFor(teamID)) {
    Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(folder);
    if (!sdb || !*sdb) {
      logLine(fmt::format("team {}/{}: cannot open the local store at {} to republish: {}", teamID,
                          project, folder, sdb ? std::string("no store") : sdb.message()));
      continue;
    }
    std::vector<OutboxRow> rows = teamArchiveRows(folder, teamID);
    logLine(fmt::format("team {}/{}: {} archived event(s) at {}", teamID, project, rows.size(),
                        folder));
    int leftOut = 0;
    for (const OutboxRow& r : rows) {
      if (r.projectID != project) continue;
      // The owner's copy carries the owner as author: a kind whose apply
      // trusts its author goes back only when that author may send it.
      if (authorBound.count(r.event.kind) > 0 &&
          !projects::teamAuthorIsAdmin(teamID, r.event.author)) {
        ++leftOut;
        continue;
      }
      Status st = teamOutboxPut(folder, teamID, project, "", r.event);
      if (!st.isOk()) {
        logIfFailed("team " + teamID + "/" + project + ": re-queue " + r.event.eventID, st);
        continue;
      }
      ++total;
    }
    if (leftOut > 0)
      logLine(
          fmt::format("team {}/{}: {} archived event(s) of other members left out: the "
                      "owner's copy would carry the owner as author",
                      teamID, project, leftOut));
    resetTeamAppliedSeq(*sdb, teamID, project);
  }
  if (total > 0) teamOutboxFlush();
  return total;
}

void teamMaybeRepublishAfterResume(const std::string& teamID) {
  if (teamID.empty()) return;
  std::optional<projects::TeamInfo> team = projects::teamByID(teamID);
  if (!team || team->role != "owner") return;
  if (teamWasRepublished(teamID)) return;
  std::map<std::string, std::string> roots = projects::teamProjectRootsFor(teamID);
  if (roots.empty()) {
    logLine(fmt::format(
        "team {}: back online, not republishing (no folder for its project on this machine)",
        teamID));
    return;
  }
  for (const auto& [project, folder] : roots) {
    (void)folder;
    Result<int64_t> head = teamServerHeadSeq(teamID, project, 0);
    if (!head) {
      logLine(
          fmt::format("team {}/{}: back online, cannot read the server log yet ({}) - will "
                      "retry",
                      teamID, project, head.message()));
      return;
    }
    if (*head > 0) return;
  }
  for (const auto& [project, folder] : roots)
    (void)teamServerCall("POST", "/team/project-path", {{"project_id", project}, {"path", folder}});
  int64_t n = teamRepublishAll(teamID);
  if (n > 0) {
    {
      RepublishState& s = republishState();
      std::lock_guard lk(s.mu);
      s.done.insert(teamID);
    }
    logLine(fmt::format(
        "team {} resumed with an empty server: {} archived event(s) re-queued for publication",
        teamID, n));
  }
}

}  // namespace zv::team
