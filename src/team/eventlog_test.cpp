// The team event log: publishing and the outbox, the archive, the chat store
// and the apply of received events, over real project stores and the test
// transport of testing/logenv.h.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/hash.h"
#include "base/httprecorder.h"
#include "base/log.h"
#include "base/testing/logcapture.h"
#include "base/testing/poll.h"
#include "base/text.h"
#include "kv/kv.h"
#include "memory/journal.h"
#include "memory/note.h"
#include "memory/notestore.h"
#include "memory/teamauthor.h"
#include "projects/datadir.h"
#include "projects/timeline.h"
#include "tasks/teamtasks.h"
#include "team/apply.h"
#include "team/archive.h"
#include "team/chat.h"
#include "team/log_parts.h"
#include "team/managermeta.h"
#include "team/outbox.h"
#include "team/testing/logenv.h"
#include "team/testing/seams.h"
#include "team/testing/teamenv.h"

namespace zv::team {
namespace {

using testing::kProject;
using testing::kTeam;
using testing::LogEnv;

using zv::testing::LogCapture;

// A received event sealed here for the author id given.
TeamEventIn sealedIn(LogEnv& env, int64_t seq, const TeamEvent& ev, const std::string& author,
                     int version = 1, const std::string& key = "") {
  // The author id is part of what a blob is sealed with, so the environment's sealer is switched
  // for this one call and put back to 42 right after. Without the second call, later publishes and
  // seals in the same test would carry the wrong author.
  env.setSealer(author);
  Result<std::string> blob =
      sealTeamEvent(kTeam, kProject, key.empty() ? env.key() : key, version, ev);
  env.setSealer("42");
  EXPECT_TRUE(blob.isOk()) << blob.message();
  TeamEventIn in;
  in.seq = seq;
  in.eventID = ev.eventID;
  in.authorUserID = author;
  in.keyVersion = version;
  // A failed seal has already been reported by the expectation above. The empty string stands in
  // for the blob here, because dereferencing a failed Result is not an option.
  in.blobB64 = base64Encode(blob.isOk() ? *blob : std::string());
  return in;
}

// The author "someone" and the fixed creation time are fillers. Tests that look at the author
// afterwards expect the id recorded in the log, such as 43, which shows that the name inside the
// event is not the one kept.
TeamEvent event(const std::string& id, const std::string& kind, const std::string& payload) {
  return TeamEvent{id, kind, kProject, "someone", "2026-01-01T00:00:00Z", payload};
}

uint64_t appliedValue(const projects::SessionsDBPtr& sdb, const std::string& key) {
  // UINT64_MAX means "no mark", and it is also the answer when the bucket does not exist yet. Zero
  // cannot serve for that, because 0 is a real mark: the publishing folder stores it for an event
  // whose log number it does not know yet.
  uint64_t v = UINT64_MAX;
  (void)sdb->view(kAppliedEventsBucket, [&](kv::Tx& tx) -> Status {
    if (kv::Bucket* b = tx.bucket(kAppliedEventsBucket))
      if (auto got = b->get(key)) v = detail::readBe64(*got);
    return Status::ok();
  });
  return v;
}

bool appliedHas(const projects::SessionsDBPtr& sdb, const std::string& key) {
  return appliedValue(sdb, key) != UINT64_MAX;
}

// ---- The road of a shared change ---------------------------------------------

TEST(TeamRoad, ChangesOfOneFolderArriveInAnother) {
  // Folders a and b belong to the same team project but have separate stores, so whatever turns up
  // in b can only have come through the log entries applied there.
  LogEnv env;
  auto sa = env.store(env.a());
  auto sb = env.store(env.b());
  ASSERT_TRUE(sa && sb);
  // A note (with its timeline event), a journal entry, a timeline event and
  // a chat message, all published from A.
  memory::NoteStore notesA(sa->knowledge(), env.a());
  memory::Note n;
  n.ID = "n_1";
  n.Title = "shared title";
  n.Content = "body";
  n.CreatedAt = localOffsetTime(nowTime());
  Result<projects::TeamShareResult> put = notesA.PutShared(n);
  ASSERT_TRUE(put.isOk()) << put.message();
  EXPECT_TRUE(put->shared) << put->reason << " " << put->message;
  memory::JournalStore journalA(sa);
  memory::JournalEvent j;
  j.Type = "decision";
  j.Topic = "team.road";
  j.Payload = R"({"summary":"we share"})";
  Result<projects::TeamShareResult> jr = journalA.AppendShared(j);
  ASSERT_TRUE(jr.isOk()) << jr.message();
  EXPECT_TRUE(jr->shared);
  projects::Event tev;
  tev.Kind = "task";
  tev.Action = "updated";
  tev.Summary = "timeline row";
  // Nothing here publishes the row explicitly. emitEvent does so on its own for a folder linked to
  // a team, which is why the row is later looked for in B's timeline.
  projects::emitEvent(env.a(), tev);
  TeamChatMessage m;
  m.text = "hello team";
  // Blanks and capitals are deliberate: the message must come out of B's store with the channel
  // "team". The author and number are left unset as well, and are expected to be 42 and 1 after
  // the apply.
  m.channel = " TEAM ";
  m.id = "c1";
  m.createdAt = nowTime();
  projects::TeamShareResult cr = publishTeamEvent(env.a(), "chat", chatMessageToJson(m));
  EXPECT_TRUE(cr.shared);

  std::vector<TeamEventIn> log = env.log();
  // note + its event, journal + its event, the timeline event, the chat.
  ASSERT_GE(log.size(), 5u);
  for (const TeamEventIn& in : log)
    EXPECT_EQ(in.authorUserID, "42");

  TeamApplyCount c = applyTeamEvents(env.b(), kTeam, kProject, log);
  // The count covers events that were handled, so it has to match the log's full length. With
  // stopped false, it also means that the cursor may be compared with the last entry's number
  // below.
  EXPECT_EQ(c.count, static_cast<int>(log.size()));
  EXPECT_FALSE(c.stopped);
  // Stored in B's stores.
  memory::NoteStore notesB(sb->knowledge(), env.b());
  std::optional<memory::Note> got = notesB.Get("n_1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Title, "shared title");
  EXPECT_TRUE(memory::JournalStore(sb).Get(j.ID).has_value());
  projects::EventFilter f;
  std::vector<projects::Event> evs = projects::listEvents(sb, f);
  bool row = false;
  for (const projects::Event& e : evs)
    row = row || e.Summary == "timeline row";
  EXPECT_TRUE(row);
  std::vector<TeamChatMessage> chat = listChatMessagesWhere(sb, kProject, 0);
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].text, "hello team");
  EXPECT_EQ(chat[0].channel, "team");
  EXPECT_EQ(chat[0].seq, 1);
  EXPECT_EQ(chat[0].author, "42");
  EXPECT_EQ(chat[0].teamID, kTeam);
  // Archived, cursor raised.
  EXPECT_EQ(teamArchiveRows(env.b(), kTeam).size(), log.size());
  EXPECT_EQ(teamAppliedSeq(sb, kTeam, kProject), log.back().seq);

  // A's own events come back as present, and now hold the log's numbers.
  EXPECT_EQ(appliedValue(sa, log[0].eventID), 0u);
  TeamApplyCount own = applyTeamEvents(env.a(), kTeam, kProject, log);
  EXPECT_EQ(own.count, static_cast<int>(log.size()));
  for (const TeamEventIn& in : log)
    EXPECT_EQ(appliedValue(sa, in.eventID), static_cast<uint64_t>(in.seq));
  EXPECT_EQ(listChatMessagesWhere(sa, kProject, 0).size(), 0u);  // present: not applied again
  EXPECT_FALSE(teamLastSyncAt(kTeam).empty());
}

// ---- Publishing ------------------------------------------------------------------

TEST(TeamPublish, ReasonsAndMessages) {
  // One publishing situation and its expected answer. An empty reason fits two outcomes, shared or
  // no team at all, so the flags have to be read together with it; an empty messagePart demands an
  // empty message, not just any message.
  struct Case {
    const char* name;
    std::function<void(LogEnv&)> setup;
    std::string folder;  // "a" or "other"
    bool shared, queued;
    std::string reason;
    std::string messagePart;
  };
  const std::vector<Case> cases = {
      {"no team", nullptr, "other", false, false, "", ""},
      {"not a member", [](LogEnv& e) { e.team().setInactive(e.b(), "Old team", "paused"); }, "b",
       false, false, "not_a_member", "no longer an active member of team Old team (paused)"},
      {"no transport", [](LogEnv& e) { e.installTransport(false); }, "a", false, false,
       "no_transport", ""},
      {"mapping", [](LogEnv& e) { e.team().setPending(e.b(), kTeam, kProject); }, "b", false, true,
       "mapping", "linking this folder to its team project"},
      {"no key",
       [](LogEnv& e) {
         // A copy of the known team under the id U, to which folder b is then moved. The team is
         // known and active, but no key was stored for U, so the publish gets as far as the key
         // lookup and is queued there.
         projects::TeamInfo t = *projects::teamByID(kTeam);
         t.teamID = "U";
         e.team().addKnown(t);
         e.team().setFolder("U", "P2", e.b());
       },
       "b", false, true, "no_key", "does not hold the key of this team"},
      {"held 1, team at 5",
       [](LogEnv& e) {
         // The machine holds version 1 while the team record says 5. The change must wait instead
         // of going out under the old key, and the message names the version being waited for, v5.
         projects::TeamInfo t = *projects::teamByID(kTeam);
         t.keyVersion = 5;
         e.team().updateKnown(t);
       },
       "a", false, true, "stale_key", "the team key v5 is on its way"},
      {"rotation pending, held key current",
       [](LogEnv& e) {
         // Version 1 is both held and current, yet a pending rotation alone is enough to hold the
         // change back. The message therefore names v1, the version the team record still carries.
         projects::TeamInfo t = *projects::teamByID(kTeam);
         t.rotationPending = true;
         e.team().updateKnown(t);
       },
       "a", false, true, "stale_key", "the team key v1 is on its way"},
      {"rotation pending on the owner's machine",
       [](LogEnv& e) {
         // The same pending rotation as in the case before, but with the role owner. Here the
         // publish goes through under the held key, so the role decides between sharing and
         // queueing.
         projects::TeamInfo t = *projects::teamByID(kTeam);
         t.rotationPending = true;
         t.role = "owner";
         e.team().updateKnown(t);
       },
       "a", true, false, "", ""},
      {"link down",
       [](LogEnv& e) { e.setAnswer([] { return Status::closed("realtime link is down"); }); }, "a",
       false, true, "link_down", "the realtime link is down"},
      {"rate limit",
       [](LogEnv& e) { e.setAnswer([] { return Status::busy("rate limit exceeded"); }); }, "a",
       false, true, "refused", "the team service refused it (rate limit exceeded)"},
      // The answer's code decides, not its words.
      {"link words without the code",
       [](LogEnv& e) { e.setAnswer([] { return Status::error("realtime link is down"); }); }, "a",
       false, true, "refused", "the team service refused it (realtime link is down)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case keeps queued rows, skip counts and changed team records
    // from leaking into the next one. The setup has to run before the publish, as it alters what
    // the publish looks up.
    LogEnv env;
    if (c.setup) c.setup(env);
    const std::string folder = c.folder == "a"   ? env.a()
                               : c.folder == "b" ? env.b()
                                                 : env.env().makeRoot("other");
    projects::TeamShareResult r = publishTeamEvent(folder, "memory_proof", Json::object());
    EXPECT_EQ(r.shared, c.shared);
    EXPECT_EQ(r.queued, c.queued);
    EXPECT_EQ(r.reason, c.reason);
    if (c.messagePart.empty()) {
      EXPECT_EQ(r.message, "");
    } else {
      EXPECT_NE(r.message.find(c.messagePart), std::string::npos) << r.message;
    }
    // Queued must mean exactly one row waiting in the outbox, and every other outcome must leave
    // none, including no_transport, which is neither shared nor queued.
    EXPECT_EQ(teamOutboxPending(folder), c.queued ? 1 : 0);
    EXPECT_EQ(env.team().autoMapKicks(), c.reason == "mapping" ? 1 : 0);
    auto counts = teamSkipCounts();
    if (c.reason.empty() || c.reason == "not_a_member") {
      EXPECT_TRUE(counts.empty() || c.shared);
    } else {
      // The counters are coarser than the answer. A rate limit gives the caller the reason
      // "refused" but is counted under "publish_error", and link_down is counted there too; other
      // reasons are counted under their own name.
      const std::string counted =
          c.reason == "link_down" || c.reason == "refused" ? "publish_error" : c.reason;
      EXPECT_EQ(counts[counted], 1);
    }
    // Recorded and archived for every team answer past the team lookup.
    const bool recorded = c.reason != "not_a_member" && !(c.reason.empty() && !c.shared);
    // The empty team id lists rows of all teams, which the "no key" case needs because its row
    // belongs to U. A row is expected even for no_transport, so archiving does not depend on the
    // event having been sent or queued.
    EXPECT_EQ(teamArchiveRows(folder, "").size(), recorded ? 1u : 0u);
  }
}

TEST(TeamPublish, NotedVersionsAndUnwritableRow) {
  LogEnv env;
  projects::TeamInfo t = *projects::teamByID(kTeam);
  t.keyVersion = 5;
  env.team().updateKnown(t);
  (void)publishTeamEvent(env.a(), "memory_proof", Json::object());
  // Publishing with a key version that is not held leaves a note of the version needed, here 5.
  // Zero is the value for "nothing missing", so clearing the note brings it back to 0.
  EXPECT_EQ(teamMissingKeyVersion(kTeam), 5);
  clearMissingKey(kTeam);
  EXPECT_EQ(teamMissingKeyVersion(kTeam), 0);

  // A row the store refuses (an event id beyond the store's longest key):
  // not queued, said so, and logged.
  LogCapture logs;
  // These services are shared by the whole process, so the original set is saved and put back
  // straight after the one publish that needs the long id. Left in place, it would make later
  // events in other tests unstorable too.
  projects::TimelineServices saved = projects::timelineServices();
  projects::TimelineServices longIDs = saved;
  longIDs.newEventID = [] { return std::string(600, 'e'); };
  projects::setTimelineServices(longIDs);
  projects::TeamShareResult r = publishTeamEvent(env.a(), "memory_proof", Json::object());
  projects::setTimelineServices(saved);
  // The held key is still out of date, so this publish would normally answer stale_key and queued.
  // Since the row could not be written, the answer changes to publish_error, and queued stays
  // false so that the caller is not promised a later delivery.
  EXPECT_EQ(r.reason, "publish_error");
  EXPECT_FALSE(r.queued);
  EXPECT_NE(r.message.find("could not queue the change for the team ("), std::string::npos)
      << r.message;
  EXPECT_TRUE(logs.has("cannot queue it"));
  EXPECT_EQ(teamOutboxPending(env.a()), 1);  // only the first publish's row
}

// ---- The outbox ----------------------------------------------------------------

TEST(TeamOutbox, FlushSendsInIdOrderWithTheNewestKey) {
  LogEnv env;
  // The rows are queued as bbb, then aaa, and are expected in the log as aaa, then bbb. Sending
  // order follows the event id and not the time of queueing.
  TeamEvent e1 = event("bbb", "memory_proof", "{}"), e2 = event("aaa", "memory_proof", "{}");
  ASSERT_TRUE(teamOutboxPut(env.a(), kTeam, kProject, "no_key", e1).isOk());
  ASSERT_TRUE(teamOutboxPut(env.a(), kTeam, kProject, "no_key", e2).isOk());
  // The counter is raised once for each of the two queued rows. Delivering them has to take both
  // off again, which leaves the table of counts empty at the end.
  noteTeamSkip("no_key");
  noteTeamSkip("no_key");
  // Version 2 arrives: the rows go out under it.
  std::string k2(32, '\x09');
  ASSERT_TRUE(storeTeamKeyPolicy(kTeam, 2, k2, "test", false).isOk());
  teamOutboxFlush();
  std::vector<TeamEventIn> log = env.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].eventID, "aaa");
  EXPECT_EQ(log[1].eventID, "bbb");
  EXPECT_EQ(log[0].keyVersion, 2);
  EXPECT_EQ(teamOutboxPending(env.a()), 0);
  EXPECT_TRUE(teamSkipCounts().empty());
}

TEST(TeamOutbox, SkipDelivered) {
  LogEnv env;
  noteTeamSkip("refused");
  // A delivery without a reason belongs to no counter and must leave the existing ones as they
  // are.
  teamSkipDelivered("");
  EXPECT_EQ(teamSkipCounts()["refused"], 1);
  teamSkipDelivered("refused");
  // The entry has to be gone and not merely at zero, hence the test for the key's presence. Other
  // tests rely on this when they expect an empty table after a delivery.
  EXPECT_EQ(teamSkipCounts().count("refused"), 0u);
}

TEST(TeamOutbox, RateLimitRetriesWithinTheBudgetThenLater) {
  LogEnv env;
  auto clock = std::make_shared<ManualClock>();
  env.env().services().clock = clock;
  // Atomic because the transport's answer is computed on the flushing thread while the test thread
  // switches the limit off.
  std::atomic<bool> limited{true};
  env.setAnswer([&] { return limited ? Status::busy("rate limit") : Status::ok(); });
  ASSERT_TRUE(
      teamOutboxPut(env.a(), kTeam, kProject, "publish_error", event("r1", "memory_proof", "{}"))
          .isOk());
  std::atomic<bool> done{false};
  // The flush blocks in its pauses until the manual clock moves, so it needs a thread of its own.
  // Run on the test thread, it would wait for an advance that nobody could make.
  std::thread flush([&] {
    teamOutboxFlush();
    done = true;
  });
  // Every pause is 1.2 s on the run's clock.
  while (!done) {
    // The clock is advanced only after waitIdle reports a waiter, so that a step is not spent
    // before the flush has begun its pause. The 50 ms limit lets the loop look at done again once
    // the flush has finished.
    if (clock->waitIdle(std::chrono::milliseconds(50))) clock->advance(kOutboxRatePause);
  }
  flush.join();
  // The attempts show the size of the budget: 75 pauses of 1.2 s add up to 90 s on the manual
  // clock, after which the flush gives up and leaves the row queued.
  EXPECT_EQ(env.attempts(), 76);  // the first call and 75 after a pause
  EXPECT_EQ(teamOutboxPending(env.a()), 1);
  // Still queued while online: a retry 30 s later sends it.
  limited = false;
  // The retry waits 30 s on the run's clock (advanced again should the first
  // advance come before the retry began to wait).
  EXPECT_TRUE(zv::testing::pollUntil(
      [&] {
        if (clock->waitIdle(std::chrono::milliseconds(100))) clock->advance(kOutboxRetryAfter);
        return teamOutboxPending(env.a()) == 0;
      },
      std::chrono::seconds(60)));
  // One entry in spite of the 76 refused attempts: a refused publish does not reach the log, and
  // the successful retry sends the row once.
  EXPECT_EQ(env.log().size(), 1u);
}

TEST(TeamOutbox, OldRowsDropOnlyOnceTheyCanBeSent) {
  LogEnv env;
  SysTime now = nowTime();
  // The clock function reads the local variable by reference, so adding to now further down moves
  // the wall clock that the outbox sees.
  setTeamWallClock([&now] { return now; });
  // Queued for a key this machine lacks.
  projects::TeamInfo t = *projects::teamByID(kTeam);
  // With the team at version 2 and only version 1 held, the row cannot be sent, whatever its age.
  t.keyVersion = 2;
  env.team().updateKnown(t);
  ASSERT_TRUE(
      teamOutboxPut(env.a(), kTeam, kProject, "stale_key", event("old", "memory_proof", "{}"))
          .isOk());
  now += std::chrono::hours(24 * 8);
  teamOutboxFlush();
  EXPECT_EQ(teamOutboxPending(env.a()), 1);  // held rows never expire
  // The arriving key makes the row sendable, and from then on its age counts. After eight days it
  // is past the limit, so the next flush removes it instead of sending it.
  ASSERT_TRUE(storeTeamKeyPolicy(kTeam, 2, std::string(32, '\x0a'), "test", false).isOk());
  teamOutboxFlush();
  EXPECT_EQ(teamOutboxPending(env.a()), 0);
  EXPECT_TRUE(env.log().empty());  // dropped as too old, not sent
}

// ---- Applying --------------------------------------------------------------------

TEST(TeamApply, DuplicatesStopsAndTheCursor) {
  LogEnv env;
  auto sb = env.store(env.b());
  const std::string memo = R"({"id":"m_1","topic":"t","summary":"s"})";
  TeamEventIn e10 = sealedIn(env, 10, event("e10", "memory", memo), "42");
  // The same event twice in one batch.
  std::vector<TeamApplyResult> r = teamApplyBatch(env.b(), kTeam, kProject, {e10, e10}, true);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], TeamApplyResult::applied);
  EXPECT_EQ(r[1], TeamApplyResult::present);

  // 11 needs version 2, which is missing: applied, stop; 12 is not considered.
  TeamEventIn e11b =
      sealedIn(env, 11, event("e11", "memory_proof", "{}"), "42", 2, std::string(32, '\x0b'));
  TeamEventIn e12 = sealedIn(env, 12, event("e12", "memory_proof", "{}"), "42");
  // The first event reuses the number 10 under a new id and is still applied, since duplicates are
  // recognised by id. The result list ends with the stop: three events go in and two results come
  // out.
  r = teamApplyBatch(env.b(), kTeam, kProject,
                     {sealedIn(env, 10, event("f10", "memory_proof", "{}"), "42"), e11b, e12},
                     true);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], TeamApplyResult::applied);
  EXPECT_EQ(r[1], TeamApplyResult::stop);
  EXPECT_EQ(teamAppliedSeq(sb, kTeam, kProject), 10);
  EXPECT_FALSE(appliedHas(sb, "e12"));
  EXPECT_EQ(teamMissingKeyVersion(kTeam), 0);  // cleared: 10 was applied
  (void)teamApplyBatch(env.b(), kTeam, kProject, {e11b}, true);
  // The same undecryptable event on its own leaves version 2 noted as missing. In the batch
  // before, an applied event preceded it and the note was 0 afterwards, so the two calls differ
  // only in whether something was applied.
  EXPECT_EQ(teamMissingKeyVersion(kTeam), 2);
  ASSERT_TRUE(storeTeamKeyPolicy(kTeam, 2, std::string(32, '\x0b'), "test", false).isOk());
  // After the key has arrived, the events from the stop onwards are handed in again. Both are
  // applied and the cursor goes from 10 to 12, so nothing was lost by stopping earlier.
  TeamApplyCount c = applyTeamEvents(env.b(), kTeam, kProject, {e11b, e12});
  EXPECT_EQ(c.count, 2);
  EXPECT_FALSE(c.stopped);
  EXPECT_EQ(teamMissingKeyVersion(kTeam), 0);
  EXPECT_EQ(teamAppliedSeq(sb, kTeam, kProject), 12);

  // holdCursor marks without moving the cursor; a lower number never lowers it.
  TeamEventIn held = sealedIn(env, 20, event("h20", "memory_proof", "{}"), "42");
  // Event 20 is marked as applied with its own number while the cursor stays at 12. Moving the
  // cursor would claim that 13 to 19 had been handled too.
  held.holdCursor = true;
  EXPECT_EQ(applyTeamEvent(env.b(), kTeam, kProject, held), TeamApplyResult::applied);
  EXPECT_EQ(appliedValue(sb, "h20"), 20u);
  EXPECT_EQ(teamAppliedSeq(sb, kTeam, kProject), 12);
  (void)applyTeamEvents(env.b(), kTeam, kProject,
                        {sealedIn(env, 5, event("low5", "memory_proof", "{}"), "42")});
  EXPECT_EQ(teamAppliedSeq(sb, kTeam, kProject), 12);

  // Empty input.
  TeamApplyCount none = applyTeamEvents(env.b(), kTeam, kProject, {});
  EXPECT_EQ(none.count, 0);
  EXPECT_FALSE(none.stopped);
}

TEST(TeamApply, BadEventsFailAndBatchModeMarksThem) {
  LogEnv env;
  auto sb = env.store(env.b());
  // One unusable event with the text its failure must log. The numbers rise from 30 to 33 in table
  // order, because the loop expects the cursor to equal the number of the case just handled.
  struct Case {
    const char* name;
    TeamEventIn in;
    const char* logPart;
  };
  TeamEventIn notB64 = sealedIn(env, 30, event("x30", "memory_proof", "{}"), "42");
  // The blob is replaced after a proper seal, so the encoding is the one thing wrong with this
  // event.
  notB64.blobB64 = "***";
  TeamEventIn wrongAuthor = sealedIn(env, 31, event("x31", "memory_proof", "{}"), "42");
  wrongAuthor.authorUserID = "43";
  // This one is sealed for the empty author id as well, so seal and log entry agree with each
  // other. The refusal has to come from the check for a recorded author.
  TeamEventIn noAuthor = sealedIn(env, 32, event("x32", "memory_proof", "{}"), "");
  TeamEventIn blankMemory =
      sealedIn(env, 33, event("x33", "memory", R"({"id":"   ","topic":"t"})"), "42");
  const std::vector<Case> cases = {
      {"blob not base64", notB64, "blob is not base64"},
      {"sealed for 42, log says 43", wrongAuthor, "did not open"},
      {"no author id", noAuthor, "no author id recorded"},
      {"memory id of blanks", blankMemory, "remote memory has no id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_EQ(applyTeamEvent(env.b(), kTeam, kProject, c.in), TeamApplyResult::failed);
    EXPECT_FALSE(appliedHas(sb, c.in.eventID));  // single mode: left for a replay
    EXPECT_TRUE(logs.has(c.logPart));
    // The single apply has to come first. Batch mode marks the failed event as handled, and a
    // later apply of the same id would then find it present instead of failing.
    std::vector<TeamApplyResult> r = teamApplyBatch(env.b(), kTeam, kProject, {c.in}, true);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], TeamApplyResult::failed);
    EXPECT_TRUE(appliedHas(sb, c.in.eventID));  // batch mode: marked, the cursor passes
    EXPECT_EQ(teamAppliedSeq(sb, kTeam, kProject), c.in.seq);
  }
}

TEST(TeamApply, KindsAndTheirOwners) {
  LogEnv env;
  auto sb = env.store(env.b());
  LogCapture logs;
  // A plain member's report and manager settings count as applied and are stored nowhere.
  int reports = 0;
  tasks::TeamReportAppliers appliers;
  // The replacement applier counts its calls and stores nothing. It takes any arguments, as the
  // test is interested only in whether a report gets this far.
  appliers.report = [&](auto&&...) {
    ++reports;
    return Status::ok();
  };
  tasks::setTeamReportAppliers(std::move(appliers));
  const std::string settings40 = std::string(40, 'j');
  const std::string settings41 = std::string(41, 'j');
  auto settings = [](const std::string& p) {
    return R"({"planning":")" + p + R"(","channel":"c","updated_at":"2026-01-01T00:00:00Z"})";
  };
  // The authors carry the test: 42 is a plain member and 43 an admin. All six events count as
  // applied, including the ignored ones and the unknown kind, so that none of them can hold up the
  // cursor for the events behind it.
  std::vector<TeamEventIn> in = {
      sealedIn(env, 1, event("k1", "report", R"({"id":"r1"})"), "42"),
      sealedIn(env, 2, event("k2", "manager_settings", settings("jira")), "42"),
      sealedIn(env, 3, event("k3", "connector_status", R"({"by":"x"})"), "42"),
      sealedIn(env, 4, event("k4", "manager_settings", settings(settings41)), "43"),
      sealedIn(env, 5, event("k5", "report", R"({"id":"r2"})"), "43"),
      sealedIn(env, 6, event("k6", "whatever_new", "{}"), "42"),
  };
  TeamApplyCount c = applyTeamEvents(env.b(), kTeam, kProject, in);
  EXPECT_EQ(c.count, 6);
  EXPECT_EQ(reports, 1);  // only the admin's
  Json stored;
  // The missing entry covers two events at once: k2, because its author is a plain member, and k4,
  // whose author is an admin but whose planning source has 41 characters, one more than is
  // accepted.
  EXPECT_FALSE(getManagerMeta(sb, "settings", stored));
  EXPECT_FALSE(getManagerMeta(sb, connectorStatusKey("42"), stored));
  EXPECT_TRUE(logs.has("manager settings from \"42\" ignored"));
  EXPECT_TRUE(logs.has("kind \"whatever_new\" is not known to this version"));
  // 40 characters are a planning source; the channel is cleared.
  (void)applyTeamEvents(
      env.b(), kTeam, kProject,
      {sealedIn(env, 7, event("k7", "manager_settings", settings(settings40)), "43")});
  ASSERT_TRUE(getManagerMeta(sb, "settings", stored));
  EXPECT_EQ(stored["planning"], settings40);
  EXPECT_FALSE(stored.contains("channel"));
  // An admin's connector status is kept with its own members only, and an
  // older one does not replace it.
  (void)applyTeamEvents(
      env.b(), kTeam, kProject,
      {sealedIn(env, 9,
                event("k9", "connector_status",
                      R"({"by":"boss","updated_at":"2026-02-01T00:00:00Z","extra":1,)"
                      R"("connectors":[{"id":"c","last_error":"boom"}]})"),
                "43"),
       sealedIn(
           env, 10,
           event("k10", "connector_status", R"({"by":"old","updated_at":"2026-01-01T00:00:00Z"})"),
           "43")});
  std::vector<Json> statuses = publishedConnectorStatus(sb);
  // Both events come from 43 and share one entry. The status of February is applied first and the
  // one of January second, so the order of arrival does not decide; the later updated_at does.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["by"], "boss");
  EXPECT_FALSE(statuses[0].contains("extra"));

  // note_delete of an id held under two keys deletes only the later key.
  const std::string note = R"({"id":"n_dup","title":"t","created_at":"2026-01-02T00:00:00Z"})";
  // The rows are written straight into the bucket to get one note id under two keys, dated
  // 20260101 and 20260102. The transaction stops at the first failing step and hands its status
  // back.
  ASSERT_TRUE(sb->update("notes", [&](kv::Tx& tx) -> Status {
                  auto b = tx.createBucketIfNotExists("notes");
                  if (!b) return b.status();
                  if (Status st = (*b)->put("20260101:1", note); !st) return st;
                  return (*b)->put("20260102:2", note);
                }).isOk());
  (void)applyTeamEvents(env.b(), kTeam, kProject,
                        {sealedIn(env, 8, event("k8", "note_delete", R"({"id":"n_dup"})"), "42")});
  std::vector<std::string> keys;
  (void)sb->view("notes", [&](kv::Tx& tx) -> Status {
    return tx.bucket("notes")->forEach([&](const std::string& k, const std::string&) {
      keys.push_back(k);
      return Status::ok();
    });
  });
  // The delete carries number 8 although 9 and 10 were applied before it, and it still takes
  // effect. A number below the cursor does not by itself keep an event from being applied.
  EXPECT_EQ(keys, std::vector<std::string>{"20260101:1"});
}

TEST(TeamApply, AFailedCommitStopsAndMarksNothing) {
  LogEnv env;
  LogCapture logs;
  // The usage owner closes the folder's databases, so the commit after it fails.
  setTeamReportOwners({[](const projects::SessionsDBPtr& sdb, auto&&...) {
    (void)sdb->close();
    return Status::ok();
  }});
  // The first event runs the owner set above, which reports success but closes the database
  // underneath the open batch. The second is an ordinary memory that would apply without trouble.
  std::vector<TeamApplyResult> r =
      teamApplyBatch(env.b(), kTeam, kProject,
                     {sealedIn(env, 1, event("z1", "usage_sealed", "{}"), "42"),
                      sealedIn(env, 2, event("z2", "memory", R"({"id":"m_z","topic":"t"})"), "42")},
                     true);
  // Both events share one commit, so its failure undoes them together. The caller gets a single
  // stop and no "applied" for z1, even though its owner returned ok.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], TeamApplyResult::stop);
  EXPECT_TRUE(logs.has("team events not applied (2 in one commit)"));
  (void)projects::closeRegisteredStores(env.b());
  // The folder's registered stores were closed just before, so this opens the database anew. The
  // handle the owner closed could not answer the checks below.
  auto sb = env.store(env.b());
  ASSERT_TRUE(sb);
  EXPECT_FALSE(appliedHas(sb, "z1"));
  EXPECT_FALSE(appliedHas(sb, "z2"));
  EXPECT_EQ(teamAppliedSeq(sb, kTeam, kProject), 0);
}

TEST(TeamApply, IndependentSealer) {
  LogEnv env;
  auto sb = env.store(env.b());
  auto pySealed = [&](const std::string& id, const std::string& author) {
    TeamEvent ev = event(id, "memory_proof", "{}");
    // The blob comes from testing::oracle and not from sealTeamEvent. Opening it here checks that
    // key, plaintext and associated data are combined as the other sealer does it, which a round
    // trip through our own code could not show.
    nlohmann::json ans = testing::oracle({{"op", "seal"},
                                          {"key_hex", hexEncode(env.key())},
                                          {"plain", *encodeTeamEvent(ev)},
                                          {"aad", teamEventAAD(kTeam, kProject, 1, author)}});
    TeamEventIn in;
    in.eventID = id;
    // This must stay equal to the version passed to teamEventAAD above, because the version is
    // bound into the seal together with team, project and author.
    in.keyVersion = 1;
    in.blobB64 = base64Encode(*hexDecode(ans.value("blob_hex", "")));
    return in;
  };
  TeamEventIn as43 = pySealed("py1", "43");
  as43.seq = 1;
  as43.authorUserID = "43";
  // Sealed for 42 but recorded in the log as 43. The associated data then differs between sealing
  // and opening, so the event must fail although the key is right.
  TeamEventIn for42 = pySealed("py2", "42");
  for42.seq = 2;
  for42.authorUserID = "43";
  TeamEventIn empty = pySealed("py3", "");
  empty.seq = 3;
  std::vector<TeamApplyResult> r =
      teamApplyBatch(env.b(), kTeam, kProject, {as43, for42, empty}, true);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], TeamApplyResult::applied);
  EXPECT_EQ(r[1], TeamApplyResult::failed);
  EXPECT_EQ(r[2], TeamApplyResult::failed);
  EXPECT_TRUE(appliedHas(sb, "py3"));
  EXPECT_EQ(teamAppliedSeq(sb, kTeam, kProject), 3);
  // All three events were marked and the cursor reached 3, but just the one that opened is
  // archived. Its author is 43 from the log, not the "someone" inside the event.
  std::vector<OutboxRow> rows = teamArchiveRows(env.b(), kTeam);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event.author, "43");
}

// A received chat message passes the receive check before it is stored: the
// sender (account 42, me@x.test in the member list) cannot write under
// another's name, and a direct message into a channel the sender is not a
// party of is dropped.
TEST(TeamRoad, ReceivedChatIsCheckedBeforeItIsStored) {
  LogEnv env;
  auto sb = env.store(env.b());
  ASSERT_TRUE(sb);
  // Three claims, all sent by account 42. In c1 name and channel are right; in c2 both name and
  // channel belong to others; in c3 the name is false but the sender is a party of the channel.
  struct Sent {
    std::string id, author, channel;
  } sent[] = {{"c1", "me@x.test", "dm:b@x.io|me@x.test"},
              {"c2", "a@x.io", "dm:b@x.io|a@x.io"},
              {"c3", "c@x.io", "dm:b@x.io|me@x.test"}};
  for (const Sent& s : sent) {
    TeamChatMessage m;
    m.id = s.id;
    m.author = s.author;
    m.text = "psst";
    m.channel = s.channel;
    m.createdAt = nowTime();
    EXPECT_TRUE(publishTeamEvent(env.a(), "chat", chatMessageToJson(m)).shared);
  }
  std::vector<TeamEventIn> log = env.log();
  TeamApplyCount c = applyTeamEvents(env.b(), kTeam, kProject, log);
  // The dropped message c2 is included in this count. It counts as handled, so it neither stops
  // the batch nor comes up again.
  EXPECT_EQ(c.count, static_cast<int>(log.size()));
  std::vector<std::string> got;
  for (const TeamChatMessage& m : listChatMessagesWhere(sb, kProject, 0))
    got.push_back(m.id + " " + m.author);
  EXPECT_EQ(got, (std::vector<std::string>{"c1 me@x.test", "c3 me@x.test"}));
}

// ---- Archive, chat and sync ----------------------------------------------------------

TEST(TeamArchive, CapDeletesTheSmallestKey) {
  LogEnv env;
  auto sa = env.store(env.a());
  ASSERT_TRUE(sa->update("team_archive", [&](kv::Tx& tx) -> Status {
                  auto b = tx.createBucketIfNotExists("team_archive");
                  if (!b) return b.status();
                  for (uint64_t i = 0; i < kTeamArchiveCap; ++i) {
                    char k[16];
                    // Zero padding makes the byte order of the keys the same as their numeric
                    // order. putLast depends on that, since it appends at the end, and it also
                    // makes k0000000 the smallest key, the one that has to go first.
                    std::snprintf(k, sizeof k, "k%07llu", static_cast<unsigned long long>(i));
                    if (Status st = (*b)->putLast(k, "{}"); !st) return st;
                  }
                  return Status::ok();
                }).isOk());
  auto count = [&] {
    uint64_t n = 0;
    (void)sa->view("team_archive", [&](kv::Tx& tx) -> Status {
      n = tx.bucket("team_archive")->entries();
      return Status::ok();
    });
    return n;
  };
  teamArchivePut(sa, kTeam, kProject, event("z1", "memory_proof", "{}"));
  // Filled exactly to the cap, the archive still takes z1 without deleting anything. At z2 it is
  // over the cap, so one row goes and one comes, and the count settles at the cap plus one.
  EXPECT_EQ(count(), kTeamArchiveCap + 1);
  teamArchivePut(sa, kTeam, kProject, event("z2", "memory_proof", "{}"));
  EXPECT_EQ(count(), kTeamArchiveCap + 1);
  bool firstGone = true;
  (void)sa->view("team_archive", [&](kv::Tx& tx) -> Status {
    firstGone = !tx.bucket("team_archive")->has("k0000000");
    return Status::ok();
  });
  EXPECT_TRUE(firstGone);
  // An empty id writes nothing.
  teamArchivePut(sa, kTeam, kProject, event("", "memory_proof", "{}"));
  EXPECT_EQ(count(), kTeamArchiveCap + 1);
}

TEST(TeamArchive, OverwriteAndCountsOverTwoFolders) {
  LogEnv two;
  // Folder b is moved to project Q of the same team, so the team's archive is spread over two
  // folders with separate stores.
  two.team().setFolder(kTeam, "Q", two.b());
  teamArchivePut(two.store(two.a()), kTeam, kProject, event("e1", "memory_proof", "{}"));
  teamArchivePut(two.store(two.a()), kTeam, kProject, event("e1", "memory_proof", "{\"v\":2}"));
  teamArchivePut(two.store(two.b()), kTeam, "Q", event("e2", "memory_proof", "{}"));
  teamArchivePut(two.store(two.b()), "other", "Q", event("e3", "memory_proof", "{}"));
  // e1 was written twice under one id and counts once, e2 lies in the other folder, and e3 belongs
  // to another team. That makes 2 for this team across both folders.
  EXPECT_EQ(teamArchiveCount(kTeam), 2);
  std::vector<OutboxRow> rows = teamArchiveRows(two.a(), kTeam);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event.payload, "{\"v\":2}");
  EXPECT_EQ(teamArchiveRows(two.b(), "").size(), 2u);
}

TEST(TeamArchive, BackfillFromTheServerLog) {
  LogEnv env;
  auto sa = env.store(env.a());
  // The default hook reaches no team service in this build: nothing archived.
  EXPECT_EQ(teamArchiveBackfill(env.a(), kTeam, kProject), 0);
  std::vector<TeamEventIn> server = {
      sealedIn(env, 1, event("b1", "memory_proof", "{}"), "42"),
      sealedIn(env, 2, event("b2", "memory_proof", "{}"), "43", 9, std::string(32, '\x01')),
      sealedIn(env, 3, event("b3", "memory_proof", "{}"), "43"),
  };
  std::vector<int64_t> asked;
  setTeamPageFetch(
      [&](const std::string&, const std::string&, int64_t after, int limit) -> Result<PageResult> {
        asked.push_back(after);
        EXPECT_EQ(limit, 200);
        PageResult p;
        for (const TeamEventIn& e : server)
          if (e.seq > after && p.events.size() < 2) p.events.push_back(e);
        p.highestSeq = p.events.empty() ? after : p.events.back().seq;
        return p;
      });
  // Version 9 is not held: the other two are archived, with the log's authors.
  EXPECT_EQ(teamArchiveBackfill(env.a(), kTeam, kProject), 2);
  // The first request, after 0, brings 1 and 2; the second, after 2, brings 3; the third, after 3,
  // is empty and ends the walk. A page shorter than the limit does not end it, and neither does
  // the unreadable event 2.
  EXPECT_EQ(asked, (std::vector<int64_t>{0, 2, 3}));
  std::vector<OutboxRow> rows = teamArchiveRows(env.a(), kTeam);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].event.eventID, "b3");
  EXPECT_EQ(rows[1].event.author, "43");
  // The backfill does not record its own completion. The caller has to set the marker, and it
  // holds for one team and project, as the check with another project shows.
  EXPECT_FALSE(teamArchiveBackfilled(sa, kTeam, kProject));
  teamMarkArchiveBackfilled(sa, kTeam, kProject);
  EXPECT_TRUE(teamArchiveBackfilled(sa, kTeam, kProject));
  EXPECT_FALSE(teamArchiveBackfilled(sa, kTeam, "other"));
}

TEST(TeamChat, KeysNumbersAndListing) {
  LogEnv env;
  auto sa = env.store(env.a());
  auto at = [](const char* text) { return *parseRFC3339(text); };
  TeamChatMessage late{
      "m1", kTeam, kProject, "x", "late", "", "team", 0, at("2026-03-01T23:59:00Z")};
  TeamChatMessage early{
      "m2", kTeam, kProject, "x", "early", "", "team", 0, at("2026-03-02T00:01:00Z")};
  // The first 11 characters are the project, a colon, the eight-digit day and another colon. The
  // two messages lie two minutes apart on either side of midnight UTC and so must fall on
  // different days.
  EXPECT_EQ(chatKey(late).substr(0, 11), "P:20260301:");
  EXPECT_EQ(chatKey(early).substr(0, 11), "P:20260302:");
  EXPECT_LT(chatKey(late), chatKey(early));
  ASSERT_TRUE(putChatMessage(sa, &early).isOk());
  ASSERT_TRUE(putChatMessage(sa, &late).isOk());
  // Numbers follow the order of storing, not the time of the message: early is stored first and
  // gets 1, although its key sorts after that of late. The listing further down goes by key and
  // starts with late.
  EXPECT_EQ(early.seq, 1);
  EXPECT_EQ(late.seq, 2);
  // The same message again keeps its number; another project counts apart.
  TeamChatMessage again = early;
  // The number is reset so that the 1 expected below has to come from the stored row and cannot be
  // left over from the copy.
  again.seq = 0;
  ASSERT_TRUE(putChatMessage(sa, &again).isOk());
  EXPECT_EQ(again.seq, 1);
  TeamChatMessage other{"m3", kTeam, "Q", "x", "q", "", "", 0, at("2026-03-02T00:00:00Z")};
  ASSERT_TRUE(putChatMessage(sa, &other).isOk());
  EXPECT_EQ(other.seq, 1);
  for (int i = 0; i < 3; ++i) {
    TeamChatMessage m{"n" + std::to_string(i),
                      kTeam,
                      kProject,
                      "x",
                      "t" + std::to_string(i),
                      "",
                      " TEAM ",
                      0,
                      at("2026-03-03T00:00:00Z") + std::chrono::seconds(i)};
    ASSERT_TRUE(putChatMessage(sa, &m).isOk());
  }
  std::vector<TeamChatMessage> all = listChatMessagesWhere(sa, kProject, 0);
  // Five rows: late, early and the three from the loop. The message of project Q is left out, and
  // the limit 0 means no limit.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].text, "late");
  std::vector<TeamChatMessage> two = listChatMessagesWhere(sa, kProject, 2);
  // A limit keeps the newest rows but still returns them oldest first, so 2 out of five gives t1
  // and then t2.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].text, "t1");
  EXPECT_EQ(two[1].text, "t2");
  EXPECT_EQ(two[1].channel, "team");
  // The stored forms as LMDB's own dump tool lists them.
  const std::string kdb = projects::projectDataDir(env.a()) + "/knowledge.db";
  std::vector<std::string> keys = projects::testing::mdbKeys(kdb, "chat");
  // The dump tool prints a zero byte as \00. The per-project counters live in the same bucket as
  // the messages, and this leading byte keeps their keys apart from message keys, which begin with
  // the project.
  EXPECT_NE(std::find(keys.begin(), keys.end(), "\\00seq:P"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "\\00seq:Q"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), chatKey(late)), keys.end());
  EXPECT_EQ(putChatMessage(nullptr, &other).message(), "no knowledge store");
  EXPECT_EQ(putChatMessage(sa, nullptr).message(), "no message");
}

TEST(TeamChat, CanonicalChannels) {
  // A dm has its parties trimmed, lowercased and sorted, so "Bob@x| alice@x " becomes
  // alice@x|bob@x and both sides reach the same channel. A group has its prefix lowercased and its
  // id trimmed, but the id keeps its case. A dm without a bar and an unknown name come back
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "team"},
      {" TEAM ", "team"},
      {"Team", "team"},
      {"dm:Bob@x| alice@x ", "dm:alice@x|bob@x"},
      {"DM:a|b", "dm:a|b"},
      {"dm:nobar", "dm:nobar"},
      {"group: G1 ", "group:G1"},
      {"GROUP:AbC", "group:AbC"},
      {"random", "random"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(canonicalChatChannel(in), want) << "'" << in << "'";
}

TEST(TeamShareAnswer, FieldsByTheOutcome) {
  // The big number is 2^53 + 1, the first whole number a double cannot hold. A detour through
  // floating point would print it ending in 992. The fields are out of alphabetical order so that
  // the bodies below show whether they were sorted.
  const Json record = {{"id", "n_1"}, {"big", 9007199254740993LL}, {"a", 1}};
  struct Case {
    const char* name;
    projects::TeamShareResult r;
    std::string body;
  };
  // Without a team the record is written untouched, in its own field order. Any other outcome adds
  // share fields and sorts the names; the queued fields appear when the change was not shared, and
  // queued_message is left out when there is no message.
  const std::vector<Case> cases = {
      {"no team", {}, R"({"id":"n_1","big":9007199254740993,"a":1})"},
      {"shared",
       {true, false, "", ""},
       R"({"a":1,"big":9007199254740993,"id":"n_1","shared":true})"},
      {"no key",
       {false, true, "no_key", "waits"},
       R"({"a":1,"big":9007199254740993,"id":"n_1","queued":true,"queued_message":"waits",)"
       R"("queued_reason":"no_key","shared":false})"},
      {"no transport",
       {false, false, "no_transport", ""},
       R"({"a":1,"big":9007199254740993,"id":"n_1","queued":false,"queued_reason":"no_transport",)"
       R"("shared":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web::TestResponse w;
    memory::writeTeamShareJSON(w, record, c.r);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(std::string(trimSpace(w.body)), c.body);
  }
}

TEST(TeamSync, FlushesThenCatchesUpOnlineTeams) {
  LogEnv env;
  ASSERT_TRUE(
      teamOutboxPut(env.a(), kTeam, kProject, "publish_error", event("s1", "memory_proof", "{}"))
          .isOk());
  auto sa = env.store(env.a());
  // The cursor is set to 7 by writing a mark directly, with the last argument asking for the
  // cursor to be raised. The catch-up below must start from this number, which shows up as T/P@7.
  ASSERT_TRUE(sa->update("applied_events", [&](kv::Tx& tx) {
                  return teamMarkAppliedTx(tx, kTeam, kProject, "x", 7, true);
                }).isOk());
  std::vector<std::string> keys = projects::testing::mdbKeys(
      projects::projectDataDir(env.a()) + "/knowledge.db", "applied_events");
  EXPECT_NE(std::find(keys.begin(), keys.end(), "\\00seq:T:P"), keys.end());
  projects::teamSyncNow();  // through the project layer's seam
  EXPECT_EQ(teamOutboxPending(env.a()), 0);
  EXPECT_EQ(env.catchUps(), std::vector<std::string>{"T/P@7"});
  env.setOnline(false);
  teamSyncNow();
  // Still the one catch-up from before: with the team offline, a further sync does not ask for
  // one.
  EXPECT_EQ(env.catchUps().size(), 1u);
}

}  // namespace
}  // namespace zv::team
