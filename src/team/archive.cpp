/*
 * Keeps clear team events in a folder's knowledge store, lists and counts them, and fills the
 * store from the team's server log. Rows reach the bucket through teamArchivePutTx: teamArchivePut
 * gives it a transaction of its own, and teamArchiveBackfill calls that for each event it can open
 * while it walks the log through teamPageFetch. The backfill does not set its marker, so the
 * caller has to record the run with teamMarkArchiveBackfilled for teamArchiveBackfilled to report
 * it later.
 */
#include "team/archive.h"
#include "team/service.h"

#include <utility>

#include "base/hash.h"
#include "kv/kv.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "team/log_parts.h"
#include "team/lookup.h"
#include "team/outbox.h"
#include "team/testing/seams.h"

namespace zv::team {

namespace detail {

// Folds four cases into one null: an empty folder name, a failed lookup, a null store and a closed
// one. Callers therefore need a single check before they use the result.
projects::SessionsDBPtr folderStore(const std::string& folder) {
  if (folder.empty()) return nullptr;
  Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(folder);
  if (!sdb.isOk() || !*sdb || (*sdb)->closed()) return nullptr;
  return *sdb;
}

}  // namespace detail

namespace {

std::string backfillKey(const std::string& teamID, const std::string& projectID) {
  return detail::zeroKey("archived:" + teamID + ":" + projectID);
}

struct PageFetchSlot {
  TeamPageFetch fetch;
};

// The slot hangs on the current services object, so a hook set there does not reach another
// services object.
PageFetchSlot& pageFetchSlot() {
  return projects::services().state<PageFetchSlot>();
}

}  // namespace

Status teamArchivePutTx(kv::Tx& tx, const std::string& teamID, const std::string& projectID,
                        const TeamEvent& ev) {
  if (ev.eventID.empty()) return Status::ok();
  OutboxRow row{teamID, projectID, ev, teamWallNow(), ""};
  // Encoding comes before the bucket is created, so an event that cannot be encoded changes
  // nothing in the store.
  Result<std::string> value = encodeOutboxRow(row);
  if (!value) return value.status().wrap("team archive");
  Result<kv::Bucket*> b = tx.createBucketIfNotExists(kTeamArchiveBucket);
  if (!b) return b.status();
  // The count is the store's own (constant time); the smallest key goes.
  if ((*b)->entries() > kTeamArchiveCap) {
    // At exactly 50,000 entries this branch is skipped and the put makes 50,001; from then on one
    // entry goes for each new one. Deleting before the put keeps a new event from being the one
    // removed, even when its id is the smallest.
    std::unique_ptr<kv::Cursor> c = (*b)->cursor();
    if (c->first()) (void)c->del();
  }
  return (*b)->put(ev.eventID, *value);
}

void teamArchivePut(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                    const std::string& projectID, const TeamEvent& ev) {
  if (!sdb || ev.eventID.empty()) return;
  (void)sdb->update(kTeamArchiveBucket,
                    [&](kv::Tx& tx) { return teamArchivePutTx(tx, teamID, projectID, ev); });
}

std::vector<OutboxRow> teamArchiveRows(const std::string& folder, const std::string& teamID) {
  std::vector<OutboxRow> out;
  projects::SessionsDBPtr sdb = detail::folderStore(folder);
  if (!sdb) return out;
  (void)sdb->view(kTeamArchiveBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kTeamArchiveBucket);
    if (!b) return Status::ok();
    return b->forEachView([&](std::string_view, std::string_view v) -> Status {
      Result<OutboxRow> r = decodeOutboxRow(v);
      // The key is the event id alone, so the team has to be read from the decoded row. Returning
      // ok for a row that does not decode lets the walk go on to the next one.
      if (r && (teamID.empty() || r->teamID == teamID)) out.push_back(std::move(r.value()));
      return Status::ok();
    });
  });
  return out;
}

int64_t teamArchiveCount(const std::string& teamID) {
  int64_t n = 0;
  for (const auto& [project, folder] : projects::teamProjectRootsAny(teamID)) {
    (void)project;
    // The bucket's own entry count would include other teams' events, so the rows are decoded and
    // filtered; the cost grows with the size of each archive.
    n += static_cast<int64_t>(teamArchiveRows(folder, teamID).size());
  }
  return n;
}

bool teamArchiveBackfilled(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                           const std::string& projectID) {
  if (!sdb) return false;
  bool found = false;
  (void)sdb->view(kAppliedEventsBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kAppliedEventsBucket);
    found = b && b->has(backfillKey(teamID, projectID));
    return Status::ok();
  });
  return found;
}

void teamMarkArchiveBackfilled(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                               const std::string& projectID) {
  if (!sdb) return;
  (void)sdb->update(kAppliedEventsBucket, [&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kAppliedEventsBucket);
    if (!b) return b.status();
    // Only the key's presence is tested later, so marking the same project twice is harmless.
    return (*b)->put(backfillKey(teamID, projectID), std::string(1, '\x01'));
  });
}

int teamArchiveBackfill(const std::string& folder, const std::string& teamID,
                        const std::string& projectID) {
  projects::SessionsDBPtr sdb = detail::folderStore(folder);
  if (!sdb) return 0;
  int count = 0;
  int64_t after = 0;
  // At most 500 pages of 200, or 100,000 events, are read in one run. Running it again overwrites
  // rows under the same event ids instead of adding duplicates.
  for (int page = 0; page < 500; ++page) {
    Result<PageResult> r = teamPageFetch(teamID, projectID, after, 200);
    if (!r || r->events.empty()) break;
    for (const TeamEventIn& in : r->events) {
      // An event the log names no author for is not trusted (see the apply).
      if (in.authorUserID.empty()) continue;
      // Each event names its own key version, so one page may need several keys. A missing key
      // skips that event and not the page.
      std::optional<SecretBytes> key = teamKeyFor(teamID, in.keyVersion);
      if (!key) continue;
      Result<std::string> blob = base64Decode(in.blobB64);
      if (!blob) continue;
      OpenedTeamEvent o =
          openTeamEvent(teamID, projectID, key->view(), in.keyVersion, in.authorUserID, *blob);
      if (!o.error.isOk()) continue;
      // The author named by the log replaces whatever the opened event carries, and must do so
      // before the row is stored.
      o.event.author = in.authorUserID;
      teamArchivePut(sdb, teamID, projectID, o.event);
      ++count;
    }
    // The sequence has to advance: if after is 400 and the page again reports 400, the next
    // request would fetch the same page, so the loop ends.
    if (r->highestSeq <= after) break;
    after = r->highestSeq;
  }
  return count;
}

// Passing an empty function brings back the HTTP fetch, because teamPageFetch tests the slot
// before calling it.
void setTeamPageFetch(TeamPageFetch f) {
  pageFetchSlot().fetch = std::move(f);
}

Result<PageResult> teamPageFetch(const std::string& teamID, const std::string& projectID,
                                 int64_t after, int limit) {
  const TeamPageFetch& f = pageFetchSlot().fetch;
  if (f) return f(teamID, projectID, after, limit);
  return fetchTeamEventsHTTP(teamID, projectID, after, limit);
}

}  // namespace zv::team
