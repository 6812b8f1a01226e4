/*
 * Publishing builds one event for a folder's change, records and archives it locally, then either
 * seals and sends it or stores it in clear in the folder's outbox. A flush reads those rows back,
 * applies the same hold test as publishing, seals each row with the newest held key and deletes it
 * once the transport accepts it. Skip reasons link the two paths: publishing counts a reason and
 * stores it in the row, and delivery takes one off that count. A flush that leaves rows behind
 * while the link is online books a single delayed retry, which runs the flush again.
 */
#include "team/outbox.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clockwait.h"
#include "base/json.h"
#include "base/log.h"
#include "kv/kv.h"
#include "platform/tasks.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "team/archive.h"
#include "team/log_parts.h"
#include "team/lookup.h"
#include "team/runtime.h"

namespace zv::team {

namespace {

// The run's tallies, the retry flag and the flush lock.
struct OutboxState {
  std::mutex skipMu;
  std::map<std::string, int64_t> skips;  // guarded by skipMu
  std::mutex keyMu;
  std::map<std::string, int64_t> missing;  // guarded by keyMu
  // Set from the moment a retry is booked until its wait ends, so that flushes in between do not
  // book a second one.
  std::atomic<bool> retryPending{false};
  std::mutex flushMu;  // one flush at a time, waits included
};

OutboxState& outboxState() {
  return projects::services().state<OutboxState>();
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

// The hold test shared by publishing and flushing: no key held, a held key
// older than the team's, or a pending rotation on a machine that is not the
// owner's.
bool holdsBack(const std::string& teamID, bool held, int64_t v) {
  // This test has to stand on its own: without a key the version passed in is 0, and
  // teamKeyVersionIsStale answers false for 0. Callers also rely on it, because they dereference
  // the latest key without a further check once this function has returned false.
  if (!held) return true;
  if (teamKeyVersionIsStale(teamID, v)) return true;
  std::optional<projects::TeamInfo> t = projects::teamByID(teamID);
  // A team that is not known holds nothing back. The owner's machine goes on sending during a
  // pending rotation, while the other roles wait.
  return t && t->rotationPending && t->role != "owner";
}

}  // namespace

// ---- Rows ------------------------------------------------------------------

Result<std::string> encodeOutboxRow(const OutboxRow& r) {
  Result<std::string> ev = encodeTeamEvent(r.event);
  if (!ev) return ev.status();
  std::vector<std::pair<std::string, std::string>> m;
  m.emplace_back("team_id", jsonString(r.teamID));
  m.emplace_back("project_id", jsonString(r.projectID));
  // The event is already JSON text and goes in as it is; the other members are plain strings and
  // need quoting and escaping first.
  m.emplace_back("event", std::move(ev.value()));
  m.emplace_back("queued_at", jsonString(formatRFC3339NanoUTC(r.queuedAt)));
  if (!r.reason.empty()) m.emplace_back("reason", jsonString(r.reason));
  return encodeObjectRaw(m);
}

// Rebuilds a row from its stored JSON. A broken event, a value that is neither text nor null, a
// bad time or a missing event fails the whole row, while absent text members just keep their
// defaults.
Result<OutboxRow> decodeOutboxRow(std::string_view json) {
  Result<std::vector<std::pair<std::string, std::string>>> members = parseObjectRaw(json);
  if (!members) return members.status();
  OutboxRow r;
  bool haveEvent = false;
  for (const auto& [k, raw] : *members) {
    if (k == "event") {
      Result<TeamEvent> ev = decodeTeamEvent(raw);
      if (!ev) return ev.status();
      r.event = std::move(ev.value());
      haveEvent = true;
      continue;
    }
    Result<Json> v = parseJSON(raw);
    if (!v || !v->is_string()) {
      // A null counts as absent. The type check comes before the name is looked at, so even an
      // unknown member must be text or null; unknown texts are then ignored.
      if (v && v->is_null()) continue;
      return Status::corruption("outbox row: member " + k + " is not a text");
    }
    const std::string s = v->get<std::string>();
    if (k == "team_id") {
      r.teamID = s;
    } else if (k == "project_id") {
      r.projectID = s;
    } else if (k == "queued_at") {
      Result<SysTime> t = parseRFC3339(s);
      if (!t) return Status::corruption("outbox row: bad queued_at");
      r.queuedAt = *t;
    } else if (k == "reason") {
      r.reason = s;
    }
  }
  if (!haveEvent) return Status::corruption("outbox row: no event");
  return r;
}

// ---- Tallies ---------------------------------------------------------------

void noteTeamSkip(const std::string& reason) {
  OutboxState& s = outboxState();
  std::lock_guard lk(s.skipMu);
  ++s.skips[reason];
}

// Takes back one noteTeamSkip after the queued event has gone out. An empty reason or one with no
// count is ignored, so a row left by an earlier run cannot push a tally below zero.
void teamSkipDelivered(const std::string& reason) {
  if (reason.empty()) return;
  OutboxState& s = outboxState();
  std::lock_guard lk(s.skipMu);
  auto it = s.skips.find(reason);
  if (it == s.skips.end()) return;
  // The last count removes the entry instead of leaving a zero: 2 becomes 1, and 1 disappears from
  // teamSkipCounts.
  if (it->second < 2) {
    s.skips.erase(it);
  } else {
    --it->second;
  }
}

std::map<std::string, int64_t> teamSkipCounts() {
  OutboxState& s = outboxState();
  std::lock_guard lk(s.skipMu);
  return s.skips;
}

void noteMissingKey(const std::string& teamID, int64_t version) {
  OutboxState& s = outboxState();
  {
    std::lock_guard lk(s.keyMu);
    // A team without a note starts at 0 here, so only a version above everything noted so far gets
    // through. With 3 noted, another 3 or a 2 is silent, while a 4 is stored and logged. This
    // keeps many events sealed with one key from repeating the log line.
    int64_t& note = s.missing[teamID];
    if (version <= note) return;
    note = version;
  }
  logLine(fmt::format(
      "team {}: an event is sealed with key v{}, which this machine does not hold \xE2\x80\x94 it "
      "arrives in the envelope (paste your personal key if it is not here)",
      teamID, version));
}

void clearMissingKey(const std::string& teamID) {
  OutboxState& s = outboxState();
  std::lock_guard lk(s.keyMu);
  s.missing.erase(teamID);
}

// Answers 0 when nothing is noted for the team, so 0 cannot be told apart from a real version.
int64_t teamMissingKeyVersion(const std::string& teamID) {
  OutboxState& s = outboxState();
  std::lock_guard lk(s.keyMu);
  auto it = s.missing.find(teamID);
  return it == s.missing.end() ? 0 : it->second;
}

bool teamKeyVersionIsStale(const std::string& teamID, int64_t v) {
  std::optional<projects::TeamInfo> t = projects::teamByID(teamID);
  // With the team at version 4, a held 3 is stale and a held 4 is not. A 0 on either side means
  // there is nothing to compare and gives false.
  return t && t->keyVersion > 0 && v > 0 && v < t->keyVersion;
}

// ---- Publishing ------------------------------------------------------------

namespace {

// The publish road; encode gives the payload's JSON text (or its failure).
projects::TeamShareResult publishImpl(const std::string& folder, const std::string& kind,
                                      const std::function<Result<std::string>()>& encode) {
  projects::TeamShareResult res;
  // 1. The folder's team project, or the one the mapping is about to link.
  bool pending = false;
  std::optional<projects::TeamProjectRef> ref = projects::teamProjectForRoot(folder);
  if (!ref) {
    // Asked only when no linked project was found. A hit here still gives the event its team and
    // project ids, but step 7 queues it instead of sending it.
    ref = projects::teamPendingMapForRoot(folder);
    pending = ref.has_value();
  }
  if (!ref) {
    if (std::optional<projects::TeamInactive> parked = projects::teamInactiveForRoot(folder)) {
      res.reason = "not_a_member";
      res.message = fmt::format(
          "Saved on this computer only: you are no longer an active member of team {} ({}) "
          "\xE2\x80\x94 it is not shared with anyone.",
          parked->label, parked->status);
    }
    return res;
  }
  const std::string& teamID = ref->teamID;
  const std::string& projectID = ref->teamProjectID;
  // 2. The newest key.
  std::optional<LatestKey> latest = teamLatestKey(teamID);
  const bool held = latest.has_value();
  const int64_t version = held ? latest->version : 0;
  // 3. The payload's JSON.
  Result<std::string> encoded = encode();
  if (!encoded) {
    const std::string err = encoded.status().message();
    noteTeamSkip("publish_error");
    logLine(fmt::format("team event {}: cannot encode payload: {}", kind, err));
    res.reason = "publish_error";
    res.message =
        "Saved here, not shared: this machine could not encode the change for the team (" + err +
        ").";
    return res;
  }
  const std::string& payloadText = *encoded;
  // 4. The event.
  TeamEvent ev;
  // This one id is used for the applied mark, the archive, the outbox row and the transport, and
  // it stays the same when a later flush sends the event again.
  ev.eventID = projects::newEventID();
  ev.kind = kind;
  ev.projectID = projectID;
  ev.author = projects::teamAuthorIdentity();
  ev.tsClient = formatRFC3339NanoUTC(teamWallNow());
  // A payload whose text is exactly null is carried as an empty string.
  ev.payload = payloadText == "null" ? std::string() : payloadText;
  // 5. Recorded here as applied (the log brings it back) and archived.
  if (projects::SessionsDBPtr sdb = detail::folderStore(folder)) {
    (void)sdb->update(kAppliedEventsBucket, [&](kv::Tx& tx) -> Status {
      // The applied mark and the archive copy are written in the same transaction. This happens
      // before any decision about sending, so events that end up queued or without a transport are
      // recorded too. The outcome is not checked, and publishing goes on either way.
      Result<kv::Bucket*> b = tx.createBucketIfNotExists(kAppliedEventsBucket);
      if (!b) return b.status();
      if (Status st = (*b)->put(ev.eventID, detail::be64(0)); !st) return st;
      return teamArchivePutTx(tx, teamID, projectID, ev);
    });
  }
  const TeamTransport& transport = teamTransport();
  // 6. No transport.
  if (!transport.publish) {
    noteTeamSkip("no_transport");
    res.reason = "no_transport";
    return res;
  }
  // A row that could not be written leaves nothing to send later.
  auto queue = [&](const std::string& reason) -> bool {
    Status st = teamOutboxPut(folder, teamID, projectID, reason, ev);
    if (st.isOk()) return true;
    logLine(fmt::format("team event {}: cannot queue it: {}", kind, st.message()));
    res = {};
    res.reason = "publish_error";
    res.message = "Saved here, not shared: this machine could not queue the change for the team (" +
                  st.message() + ").";
    return false;
  };
  // 7. The mapping is about to link the folder.
  if (pending) {
    noteTeamSkip("mapping");
    // The row is written before the mapping is kicked, so the change is already waiting in the
    // outbox by the time the folder gets linked.
    if (!queue("mapping")) return res;
    projects::teamKickAutoMap();
    res.queued = true;
    res.reason = "mapping";
    res.message =
        "Saved here, not shared yet: Zorvane is linking this folder to its team project. The "
        "change goes out by itself in a moment.";
    return res;
  }
  // 8. Held back for a key.
  if (holdsBack(teamID, held, version)) {
    const std::string reason = held ? "stale_key" : "no_key";
    noteTeamSkip(reason);
    // The version to ask for is the team's own when it is known, otherwise the one after the held
    // key. With no key and a team at version 4 this gives 4; with no key and no known version it
    // gives 0 + 1 = 1.
    int64_t wanted = version + 1;
    if (std::optional<projects::TeamInfo> t = projects::teamByID(teamID); t && t->keyVersion >= 1)
      wanted = t->keyVersion;
    if (!queue(reason)) return res;
    noteMissingKey(teamID, wanted);
    res.queued = true;
    res.reason = reason;
    if (reason == "no_key") {
      res.message =
          "Saved here, not shared yet: this computer does not hold the key of this team. Paste "
          "your personal key (Settings \xE2\x80\xBA Teams); the change goes out by itself "
          "afterwards.";
    } else {
      res.message = fmt::format(
          "Saved here, not shared yet: the team key v{} is on its way (the team owner's Zorvane "
          "turns it after a member left). The change goes out by itself as soon as it arrives.",
          wanted);
    }
    return res;
  }
  // 9. Sealed with the newest key.
  Result<std::string> blob =
      sealTeamEvent(teamID, projectID, latest->key.view(), static_cast<int>(version), ev);
  if (!blob) {
    noteTeamSkip("publish_error");
    logLine(fmt::format("team event {}: cannot seal: {}", kind, blob.status().message()));
    res.reason = "publish_error";
    res.message = "Saved here, not shared: this machine could not seal the change for the team (" +
                  blob.status().message() + ").";
    return res;
  }
  // 10. Handed to the transport.
  Status sent = transport.publish(teamID, projectID, ev.eventID, static_cast<int>(version), *blob);
  if (sent.isOk()) {
    res.shared = true;
    return res;
  }
  // The tally and the row both use publish_error, although the caller is told link_down or refused
  // below. The two must stay equal, because teamSkipDelivered looks up the row's reason when the
  // event finally goes out.
  noteTeamSkip("publish_error");
  if (!queue("publish_error")) return res;
  logLine(fmt::format(
      "team event {} not shared yet ({}) \xE2\x80\x94 queued, it goes out when the link is back",
      kind, sent.message()));
  res.queued = true;
  if (sent.isClosed()) {
    res.reason = "link_down";
    res.message =
        "Saved here, not shared yet: the realtime link is down. It goes out by itself as soon as "
        "the link is back.";
  } else {
    res.reason = "refused";
    res.message = "Saved here, not shared yet \xE2\x80\x94 the team service refused it (" +
                  sent.message() + "). It stays queued and goes out at the next attempt.";
  }
  return res;
}

}  // namespace

projects::TeamShareResult publishTeamEvent(const std::string& folder, const std::string& kind,
                                           const nlohmann::ordered_json& payload) {
  return publishImpl(folder, kind, [&]() -> Result<std::string> {
    try {
      return encodeJSON(payload);
    } catch (const std::exception& e) {
      return Status::invalidArgument(e.what());
    }
  });
}

projects::TeamShareResult publishTeamEventText(const std::string& folder, const std::string& kind,
                                               const std::string& payloadJSON) {
  return publishImpl(folder, kind, [&]() -> Result<std::string> {
    // The text is only checked, not parsed and written again, so its spacing and member order
    // survive.
    if (!validJSON(payloadJSON)) return Status::invalidArgument("the payload is not JSON");
    return payloadJSON;
  });
}

// ---- The outbox ------------------------------------------------------------

Status teamOutboxPut(const std::string& folder, const std::string& teamID,
                     const std::string& projectID, const std::string& reason, const TeamEvent& ev) {
  projects::SessionsDBPtr sdb = detail::folderStore(folder);
  if (!sdb) return Status::error("the folder's store does not open");
  // The queue time is taken here and not from the event, so putting the same event again also
  // restarts its age limit.
  Result<std::string> value = encodeOutboxRow({teamID, projectID, ev, teamWallNow(), reason});
  if (!value) return value.status();
  return sdb->update(kTeamOutboxBucket, [&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kTeamOutboxBucket);
    if (!b) return b.status();
    return (*b)->put(ev.eventID, *value);
  });
}

// Counts the stored entries without decoding them. A store that does not open and a bucket that
// was never created both give 0.
int64_t teamOutboxPending(const std::string& folder) {
  projects::SessionsDBPtr sdb = detail::folderStore(folder);
  if (!sdb) return 0;
  int64_t n = 0;
  (void)sdb->view(kTeamOutboxBucket, [&](kv::Tx& tx) -> Status {
    if (kv::Bucket* b = tx.bucket(kTeamOutboxBucket)) n = static_cast<int64_t>(b->entries());
    return Status::ok();
  });
  return n;
}

int64_t teamOutboxPendingAll() {
  int64_t n = 0;
  for (const projects::TeamInfo& t : projects::knownTeams())
    for (const auto& [project, folder] : projects::teamProjectRootsFor(t.teamID)) {
      (void)project;
      n += teamOutboxPending(folder);
    }
  return n;
}

// Does nothing without a store, and does not create the bucket when it is absent. The result of
// the delete is not reported.
void teamOutboxDelete(const projects::SessionsDBPtr& sdb, const std::string& eventID) {
  if (!sdb) return;
  (void)sdb->update(kTeamOutboxBucket, [&](kv::Tx& tx) -> Status {
    if (kv::Bucket* b = tx.bucket(kTeamOutboxBucket)) return b->del(eventID);
    return Status::ok();
  });
}

// Only a busy answer makes a flush pause and try the same row again; after any other failure the
// row waits for a later flush.
bool teamOutboxRateLimited(const Status& err) {
  return err.isBusy();
}

// Sends what it can from one folder. The budget is passed by reference and shrinks with each
// pause, so folders flushed later get only what is left of it.
int64_t teamOutboxFlushRoot(const std::string& folder, Clock::Duration& budget) {
  projects::SessionsDBPtr sdb = detail::folderStore(folder);
  if (!sdb) return 0;
  std::vector<OutboxRow> rows;
  (void)sdb->view(kTeamOutboxBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kTeamOutboxBucket);
    if (!b) return Status::ok();
    return b->forEachView([&](std::string_view, std::string_view v) -> Status {
      if (Result<OutboxRow> r = decodeOutboxRow(v)) rows.push_back(std::move(r.value()));
      return Status::ok();
    });
  });
  const TeamTransport& transport = teamTransport();
  const Clock& clock = projects::services().timerClock();
  const std::stop_token stop = platform::thisTaskStopToken();
  int64_t shared = 0, dropped = 0;
  for (const OutboxRow& row : rows) {
    if (!transport.publish) break;
    // Looked up again for each row, so a key that arrives during a pause is used from the next row
    // on.
    std::optional<LatestKey> latest = teamLatestKey(row.teamID);
    const int64_t version = latest ? latest->version : 0;
    if (holdsBack(row.teamID, latest.has_value(), version)) continue;
    // Comes after the hold test, so a row waiting for a key is kept whatever its age. Once the key
    // is there, a row queued eight days ago is dropped unsent, while one of exactly seven days
    // still goes out.
    if (teamWallNow() - row.queuedAt > kOutboxMaxAge) {
      teamOutboxDelete(sdb, row.event.eventID);
      ++dropped;
      continue;
    }
    Result<std::string> blob = sealTeamEvent(row.teamID, row.projectID, latest->key.view(),
                                             static_cast<int>(version), row.event);
    if (!blob) continue;
    Status sent;
    // The same sealed blob is sent again after each busy answer. A full budget of 90 s pays for 75
    // pauses of 1.2 s across the whole flush; after that each row gets one attempt.
    for (;;) {
      sent = transport.publish(row.teamID, row.projectID, row.event.eventID,
                               static_cast<int>(version), *blob);
      if (!teamOutboxRateLimited(sent) || budget <= Clock::Duration::zero()) break;
      // A stop request ends the pause early. The answer is still busy then, so the row stays
      // queued.
      if (waitForStopOn(clock, stop, kOutboxRatePause)) break;
      budget -= kOutboxRatePause;
    }
    if (!sent.isOk()) continue;
    // Deleted only after the transport has accepted the event. If the process ends between the two
    // steps, the row is sent again later under the same event id.
    teamOutboxDelete(sdb, row.event.eventID);
    teamSkipDelivered(row.reason);
    ++shared;
  }
  const int64_t waiting = teamOutboxPending(folder);
  if (shared > 0 || dropped > 0)
    logLine(
        fmt::format("team outbox: {} event(s) shared late, {} too old to send, {} still waiting",
                    shared, dropped, waiting));
  return waiting;
}

void teamOutboxFlush() {
  if (!teamTransport().publish) return;
  OutboxState& s = outboxState();
  // Held through all sends and pauses, so a second caller waits here until the first flush is
  // done. Code running under this lock must not call teamOutboxFlush again.
  std::lock_guard lk(s.flushMu);
  Clock::Duration budget = kOutboxBudget;
  bool left = false;
  for (const projects::TeamInfo& t : projects::knownTeams())
    for (const auto& [project, folder] : projects::teamProjectRootsFor(t.teamID)) {
      (void)project;
      if (teamOutboxFlushRoot(folder, budget) > 0) left = true;
    }
  const TeamTransport& transport = teamTransport();
  // Without a link no retry is booked from here, since it would find the link still down.
  if (left && transport.online && transport.online()) teamOutboxScheduleRetry();
}

void teamOutboxScheduleRetry() {
  OutboxState& s = outboxState();
  bool expected = false;
  // Only the caller that turns the flag from false to true starts a task; the others return at
  // once.
  if (!s.retryPending.compare_exchange_strong(expected, true)) return;
  projects::Services& svc = projects::services();
  ClockPtr clock = svc.timerClockPtr();
  // The state is captured by reference, so it has to outlive the task.
  svc.startLoop("team-outbox-retry", [clock, &s](std::stop_token tok) {
    if (waitForStopOn(*clock, tok, kOutboxRetryAfter)) {
      s.retryPending.exchange(false);
      return;
    }
    // Cleared before the flush, not after it. The flush may need to book the next retry itself,
    // and with the flag still set that call would do nothing and the chain of retries would end.
    s.retryPending.exchange(false);
    teamOutboxFlush();
  });
}

}  // namespace zv::team
