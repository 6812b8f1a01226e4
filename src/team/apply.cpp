/*
 * Received team events are turned into records of a project folder here, with a per-folder lock
 * held from the duplicate check to the last side effect. A batch first reads which event ids are
 * already marked, then decodes the events in order, then applies them. Kinds with a transaction
 * owner share one write transaction with their marks and archive copies. A kind with an outside
 * owner is applied between two such transactions, and its mark goes into the later one. Work that
 * must wait for a commit is queued on the item and run at the end. The sync times, locks and
 * registered callbacks sit in one shared state, each group behind its own mutex.
 */
#include "team/apply.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "knowledge/codemap.h"
#include "kv/kv.h"
#include "memory/journal.h"
#include "memory/notehistory.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "platform/paths.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "tasks/teamtasks.h"
#include "team/archive.h"
#include "team/chat.h"
#include "team/log_parts.h"
#include "team/lookup.h"
#include "team/managermeta.h"
#include "team/outbox.h"
#include "writes/history.h"

namespace zv::team {

namespace {

// ---- Run state -------------------------------------------------------------

struct ApplyState {
  // Guards the map alone and is held just for the lookup. The folder's own mutex is the one held
  // during an apply, so a long apply in one folder doesn't block another.
  std::mutex locksMu;
  std::map<std::string, std::shared_ptr<std::mutex>> locks;  // guarded by locksMu
  std::mutex syncMu;
  // Kept in memory, so the times start empty with each run of the process.
  std::map<std::string, SysTime> syncedAt;  // guarded by syncMu
  std::mutex ownersMu;
  TeamReportOwners owners;         // guarded by ownersMu
  TeamEventStoredHook storedHook;  // guarded by ownersMu
};

ApplyState& applyState() {
  return projects::services().state<ApplyState>();
}

// Finds or creates the mutex of a folder. Two spellings of a path share one lock exactly when
// pathKey gives them the same key. The shared pointer is handed out after locksMu is released, so
// the caller never waits for a folder while holding the map.
std::shared_ptr<std::mutex> applyLock(const std::string& folder) {
  ApplyState& s = applyState();
  std::lock_guard lk(s.locksMu);
  std::shared_ptr<std::mutex>& m = s.locks[platform::pathKey(folder)];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Returns a copy made under the lock, so the callback runs without ownersMu and may itself reach
// this state.
TeamReportOwners reportOwners() {
  ApplyState& s = applyState();
  std::lock_guard lk(s.ownersMu);
  return s.owners;
}

TeamEventStoredHook storedHook() {
  ApplyState& s = applyState();
  std::lock_guard lk(s.ownersMu);
  return s.storedHook;
}

// Cursors share a bucket with the event ids. The leading zero byte sets them apart from ids, and
// the team and project in the key give each project its own cursor.
std::string cursorKey(const std::string& teamID, const std::string& projectID) {
  return detail::zeroKey("seq:" + teamID + ":" + projectID);
}

// ---- One item of a batch ---------------------------------------------------

struct ApplyItem {
  // Points into the caller's input vector, which must outlive the item.
  const TeamEventIn* in = nullptr;
  TeamEvent ev;
  bool authorOK = false;
  // Starts as stop, so an item that was never decoded can't pass for an applied one.
  TeamApplyResult res = TeamApplyResult::stop;
  // True sends the payload through the shared transaction; false sends it to an outside owner
  // before its mark is written.
  bool txable = false;
  // Filled while the transaction is open and run after the commits; a failed payload or a failed
  // commit empties it.
  std::vector<std::function<void()>> effects;
};

// What an owner of a kind is handed.
struct ApplyCtx {
  // The references are good for the one owner call. An effect that runs later must copy what it
  // needs from here.
  const std::string& folder;
  const std::string& teamID;
  const std::string& projectID;
  ApplyItem& item;
};

OffsetTime nowOffset() {
  return localOffsetTime(teamWallNow());
}

// ---- Kinds applied inside the batch transaction ----------------------------

using TxOwner = Status (*)(kv::Tx&, ApplyCtx&);

// Stores a chat message. Missing author, id and time are filled in first, and the channel is put
// in its canonical form before the receive check, so the check and the stored record see the same
// channel.
Status applyChatTx(kv::Tx& tx, ApplyCtx& c) {
  Result<TeamChatMessage> m = chatMessageFromJson(c.item.ev.payload);
  if (!m) return m.status();
  if (m->author.empty()) m->author = c.item.ev.author;
  // Team and project come from the apply call and replace whatever the payload carried.
  m->teamID = c.teamID;
  m->projectID = c.projectID;
  if (m->id.empty()) m->id = projects::newEventID();
  if (m->createdAt == SysTime{}) m->createdAt = teamWallNow();
  m->channel = canonicalChatChannel(m->channel);
  const std::string& projectID = c.projectID;
  // The group lookup reads through the open transaction. A group event earlier in the log has been
  // applied by then, because outside kinds run before the next transaction starts. A refused
  // message returns ok, so it is marked and not tried again.
  if (!chatReceiveCheck(c.teamID, c.item.ev.author, *m,
                        [&](const std::string& id) { return getChatGroupTx(tx, projectID, id); }))
    return Status::ok();
  return putChatMessageTx(tx, *m);
}

Status applyNoteTx(kv::Tx& tx, ApplyCtx& c) {
  Result<memory::Note> n = memory::decodeNote(c.item.ev.payload);
  if (!n) return n.status();
  if (n->ID.empty()) return Status::invalidArgument("remote note has no id");
  if (n->Author.empty()) n->Author = c.item.ev.author;
  if (n->CreatedAt.isZero()) n->CreatedAt = nowOffset();
  Result<std::optional<memory::NoteSuperseded>> pair = memory::noteApplyRemoteTx(tx, *n);
  if (!pair) return pair.status();
  // The note that lost to the remote one goes into the history in the same transaction, so the
  // replacement and its history entry are committed together or not at all.
  if (*pair)
    if (std::optional<memory::NoteHistoryEntry> h = memory::supersededEntry(**pair))
      return memory::noteHistoryPutTx(tx, std::move(*h));
  return Status::ok();
}

Status applyEventTx(kv::Tx& tx, ApplyCtx& c) {
  Result<projects::Event> ev = projects::decodeEvent(c.item.ev.payload);
  if (!ev) return ev.status();
  if (ev->Author.empty()) ev->Author = c.item.ev.author;
  // The result tells whether this call stored the event. When it didn't, no hook is queued, so
  // listeners don't hear of it from here.
  Result<bool> stored = projects::putEventRawTx(tx, *ev);
  if (!stored) return stored.status();
  if (*stored) {
    // Folder and event are captured by value because the context is gone when the effect runs. The
    // hook is looked up at that moment, not when it is queued.
    c.item.effects.push_back([folder = c.folder, e = std::move(ev.value())] {
      if (TeamEventStoredHook h = storedHook()) h(folder, e);
    });
  }
  return Status::ok();
}

Status applyMemoryTx(kv::Tx& tx, ApplyCtx& c) {
  memory::Memory m;
  if (Status st = memory::decodeMemory(c.item.ev.payload, m); !st) return st;
  if (m.Author.empty()) m.Author = c.item.ev.author;
  // Trimming comes before the empty test, so an id made of spaces is refused like a missing one.
  m.ID = std::string(trimSpace(m.ID));
  if (m.ID.empty()) return Status::invalidArgument("remote memory has no id");
  if (m.TS.isZero()) m.TS = nowOffset();
  if (m.Status.empty()) m.Status = "open";
  return memory::applyRemoteMemoryTx(tx, std::move(m));
}

Status applyCodemapTx(kv::Tx& tx, ApplyCtx& c) {
  Result<knowledge::CodeMapEntry> m = knowledge::decodeCodeMap(c.item.ev.payload);
  if (!m) return m.status();
  if (m->ID.empty()) return Status::invalidArgument("remote codemap entry has no id");
  if (m->Author.empty()) m->Author = c.item.ev.author;
  return knowledge::codemapApplyRemoteTx(tx, std::move(m.value()));
}

Status applyJournalTx(kv::Tx& tx, ApplyCtx& c) {
  memory::JournalEvent e;
  if (Status st = memory::decodeJournalEvent(c.item.ev.payload, e); !st) return st;
  if (e.ID.empty()) return Status::invalidArgument("remote journal event has no id");
  if (e.Author.empty()) e.Author = c.item.ev.author;
  if (e.TS.isZero()) e.TS = nowOffset();
  return memory::journalPutRawTx(tx, e);
}

// The id of a deletion payload ({"id": ...}); "" when it has none.
Result<std::string> payloadID(std::string_view payload) {
  Result<Json> j = parseJSON(payload);
  if (!j) return j.status();
  if (!j->is_object()) return Status::invalidArgument("payload is not an object");
  auto it = j->find("id");
  // A missing or null id gives an empty text and leaves the decision to the caller, while {"id":
  // 7} is an error and makes the event fail.
  if (it == j->end() || it->is_null()) return std::string();
  if (!it->is_string()) return Status::invalidArgument("id is not a text");
  return it->get<std::string>();
}

Status applyNoteDeleteTx(kv::Tx& tx, ApplyCtx& c) {
  Result<std::string> id = payloadID(c.item.ev.payload);
  if (!id) return id.status();
  return memory::noteDeleteRemoteTx(tx, *id);
}

Status applyEditSummaryTx(kv::Tx& tx, ApplyCtx& c) {
  Result<writes::HistoryEntry> e = writes::decodeHistoryEntry(c.item.ev.payload);
  if (!e) return e.status();
  if (e->ID.empty()) return Status::invalidArgument("remote history entry has no id");
  if (e->Author.empty()) e->Author = c.item.ev.author;
  if (e->Timestamp.isZero()) e->Timestamp = nowOffset();
  return writes::historyPutIfAbsentTx(tx, *e);
}

// Accepts the event without reading its payload or writing a record. It is still marked and
// archived, and having an entry in the table keeps it from being logged as unknown.
Status applyMemoryProofTx(kv::Tx&, ApplyCtx&) {
  return Status::ok();
}

Status applyNoteHistoryTx(kv::Tx& tx, ApplyCtx& c) {
  Result<memory::NoteHistoryEntry> h = memory::decodeNoteHistoryEntry(c.item.ev.payload);
  if (!h) return h.status();
  if (h->Actor.empty()) h->Actor = c.item.ev.author;
  return memory::noteHistoryPutTx(tx, std::move(h.value()));
}

Status applyCodemapDeleteTx(kv::Tx& tx, ApplyCtx& c) {
  Result<std::string> id = payloadID(c.item.ev.payload);
  if (!id) return id.status();
  // A deletion without an id has nothing to delete and counts as applied, not failed.
  if (id->empty()) return Status::ok();
  return knowledge::codemapDeleteTx(tx, *id);
}

// Maps a kind to its transaction owner. A new kind needs an entry here and in teamTxKinds();
// listed there alone, it would be logged as unknown and ignored. The transparent comparator allows
// lookups with a string_view.
const std::map<std::string, TxOwner, std::less<>>& txOwners() {
  static const std::map<std::string, TxOwner, std::less<>> t = {
      {"chat", applyChatTx},
      {"note", applyNoteTx},
      {"event", applyEventTx},
      {"memory", applyMemoryTx},
      {"codemap", applyCodemapTx},
      {"journal", applyJournalTx},
      {"note_delete", applyNoteDeleteTx},
      {"edit_summary", applyEditSummaryTx},
      {"memory_proof", applyMemoryProofTx},
      {"note_history", applyNoteHistoryTx},
      {"codemap_delete", applyCodemapDeleteTx},
  };
  return t;
}

// ---- Kinds applied outside it ------------------------------------------------

struct OutsideCtx {
  const projects::SessionsDBPtr& sdb;
  const std::string& teamID;
  const std::string& projectID;
  const std::string& author;
  bool verified;
  // Passed along because applyTaskKind serves four kinds and the task layer has to tell them
  // apart.
  const std::string& kind;
  std::string_view payload;
};

using OutsideOwner = Status (*)(const OutsideCtx&);

// Tasks, and the shared reports through the appliers the reports area puts
// into the task layer (an owner's or admin's only).
Status applyTaskKind(const OutsideCtx& c) {
  return tasks::applyTeamEventPayload(c.sdb, c.teamID, c.kind, c.author, c.verified, c.payload);
}

Status applyUsageSealedKind(const OutsideCtx& c) {
  // Works on its own copy of the callback, so ownersMu is free while the owner writes to its
  // store.
  TeamRecordOwner owner = reportOwners().usageSealed;
  if (!owner) return Status::ok();
  return owner(c.sdb, c.teamID, c.author, c.verified, c.payload);
}

Status applyChatGroupKind(const OutsideCtx& c) {
  Result<TeamChatGroup> g = chatGroupFromJson(c.payload);
  if (!g) return g.status();
  if (g->createdBy.empty()) g->createdBy = c.author;
  g->teamID = c.teamID;
  if (c.verified && !projects::teamAuthorIsAdmin(c.teamID, c.author)) {
    logLine(fmt::format(
        "team {}: chat group event from \"{}\" ignored \xE2\x80\x94 only an owner or admin may "
        "create or close a group",
        c.teamID, c.author));
    // Returns ok, so the refused event is marked as applied and a replay doesn't bring it up
    // again.
    return Status::ok();
  }
  return putChatGroup(c.sdb, c.projectID, std::move(g.value()));
}

Result<Json> payloadObject(std::string_view payload) {
  Result<Json> j = parseJSON(payload);
  if (!j) return j.status();
  if (!j->is_object()) return Status::invalidArgument("payload is not an object");
  return j;
}

Status applyConnectorStatusKind(const OutsideCtx& c) {
  Result<Json> j = payloadObject(c.payload);
  if (!j) return j.status();
  return applyRemoteConnectorStatus(c.sdb, c.teamID, c.author, c.verified, *j);
}

Status applyManagerSettingsKind(const OutsideCtx& c) {
  Result<Json> j = payloadObject(c.payload);
  if (!j) return j.status();
  return applyRemoteManagerSettings(c.sdb, c.teamID, c.author, c.verified, *j);
}

const std::map<std::string, OutsideOwner, std::less<>>& outsideOwners() {
  static const std::map<std::string, OutsideOwner, std::less<>> t = {
      {"task", applyTaskKind},
      {"report", applyTaskKind},
      {"chat_group", applyChatGroupKind},
      {"task_delete", applyTaskKind},
      {"usage_sealed", applyUsageSealedKind},
      {"report_sealed", applyTaskKind},
      {"connector_status", applyConnectorStatusKind},
      {"manager_settings", applyManagerSettingsKind},
  };
  return t;
}

// An unknown kind, say "foo", is in neither table and so counts as a transaction kind. There
// teamApplyPayloadTx logs it and returns ok, which lets it be marked instead of holding up the
// log.
bool isTxable(std::string_view kind) {
  return teamTxKinds().count(kind) > 0 || outsideOwners().count(kind) == 0;
}

// ---- The steps ---------------------------------------------------------------

TeamApplyResult teamDecodeEvent(const std::string& teamID, const std::string& projectID,
                                ApplyItem& item) {
  const TeamEventIn& in = *item.in;
  // Tested before the key lookup, so an event without an author fails at once even when its key is
  // missing too, and doesn't stop the run.
  if (in.authorUserID.empty()) {
    logLine(fmt::format("team event seq {}: no author id recorded", in.seq));
    return TeamApplyResult::failed;
  }
  std::optional<SecretBytes> key = teamKeyFor(teamID, in.keyVersion);
  if (!key) {
    // The missing version is recorded for the team; teamApplyBatch clears that record once an
    // event of the team has been applied.
    noteMissingKey(teamID, in.keyVersion);
    return TeamApplyResult::stop;
  }
  Result<std::string> blob = base64Decode(in.blobB64);
  if (!blob) {
    logLine(fmt::format("team event seq {}: blob is not base64", in.seq));
    return TeamApplyResult::failed;
  }
  OpenedTeamEvent o =
      openTeamEvent(teamID, projectID, key->view(), in.keyVersion, in.authorUserID, *blob);
  if (!o.error.isOk()) {
    logLine(fmt::format("team event seq {}: {}", in.seq, o.error.message()));
    return TeamApplyResult::failed;
  }
  // The author is set to the id the log recorded, the same one the event was opened with. The
  // owners' author tests and defaults rest on this value.
  o.event.author = in.authorUserID;
  item.ev = std::move(o.event);
  item.authorOK = true;
  item.txable = isTxable(item.ev.kind);
  return TeamApplyResult::applied;
}

Status teamApplyPayloadTx(kv::Tx& tx, const std::string& folder, const std::string& teamID,
                          const std::string& projectID, ApplyItem& item) {
  auto it = txOwners().find(item.ev.kind);
  if (it == txOwners().end()) {
    logLine(fmt::format("team event kind \"{}\" is not known to this version \xE2\x80\x94 ignored",
                        item.ev.kind));
    return Status::ok();
  }
  ApplyCtx c{folder, teamID, projectID, item};
  return it->second(tx, c);
}

Status applyTeamEventPayload(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                             const std::string& projectID, bool verified, const TeamEvent& ev) {
  auto it = outsideOwners().find(ev.kind);
  if (it == outsideOwners().end()) return Status::ok();
  OutsideCtx c{sdb, teamID, projectID, ev.author, verified, ev.kind, ev.payload};
  return it->second(c);
}

// Writes one item's payload, mark and archive copy, according to its result. An error stays in the
// item and is never returned, so the caller's transaction can go on with the other items.
void teamApplyItemTx(kv::Tx& tx, const std::string& folder, const std::string& teamID,
                     const std::string& projectID, ApplyItem& item, bool batch) {
  const TeamEventIn& in = *item.in;
  // An event that holds the cursor, or has no sequence above 0, still gets its id marked but
  // leaves the cursor where it is.
  const bool advance = !in.holdCursor && in.seq > 0;
  auto mark = [&](const std::string& id) {
    (void)teamMarkAppliedTx(tx, teamID, projectID, id, in.seq, advance);
  };
  switch (item.res) {
    case TeamApplyResult::applied:
      if (item.txable) {
        Status st = teamApplyPayloadTx(tx, folder, teamID, projectID, item);
        if (!st.isOk()) {
          logLine(fmt::format("team event {} (seq {}) not applied: {}", item.ev.kind, in.seq,
                              st.message()));
          item.res = TeamApplyResult::failed;
          item.effects.clear();
          // In batch mode the bad event is marked so that the cursor can pass it. In single mode
          // nothing is marked, so a later replay meets it again.
          if (batch) mark(in.eventID);
          return;
        }
      }
      // An applied item is marked under the id found inside the opened event; present and failed
      // items use the id the transport gave.
      mark(item.ev.eventID);
      (void)teamArchivePutTx(tx, teamID, projectID, item.ev);
      return;
    case TeamApplyResult::present:
      // Marking again updates the stored sequence. An own event first marked with 0 that comes
      // back as 41 is now stored with 41, and a cursor at 40 moves to 41.
      mark(in.eventID);
      return;
    case TeamApplyResult::failed:
      if (batch) mark(in.eventID);
      return;
    case TeamApplyResult::stop:
      return;
  }
}

// Commits the pending items in one write transaction; false when the commit
// failed (its items are stops then).
bool commitPending(const projects::SessionsDBPtr& sdb, const std::string& folder,
                   const std::string& teamID, const std::string& projectID,
                   std::vector<ApplyItem*>& pending, bool batch) {
  // Nothing to write counts as success, so an outside kind at the head of a batch can go straight
  // ahead.
  if (pending.empty()) return true;
  // The results each item had before the commit, to put back on a failure.
  Status st = sdb->update(kAppliedEventsBucket, [&](kv::Tx& tx) -> Status {
    for (ApplyItem* it : pending)
      teamApplyItemTx(tx, folder, teamID, projectID, *it, batch);
    // Returns ok whatever happened to single items; otherwise one refused payload would roll back
    // the whole run.
    return Status::ok();
  });
  const bool ok = st.isOk();
  if (!ok) {
    logLine(fmt::format("team events not applied ({} in one commit): {}", pending.size(),
                        st.message()));
    // The rollback undid every item of this commit, including those that had been applied or
    // present. Their effects are dropped too, or they would announce records that aren't stored.
    for (ApplyItem* it : pending) {
      it->res = TeamApplyResult::stop;
      it->effects.clear();
    }
  }
  pending.clear();
  return ok;
}

}  // namespace

const std::set<std::string, std::less<>>& teamTxKinds() {
  static const std::set<std::string, std::less<>> k = {
      "note",         "note_delete", "note_history", "journal", "codemap",     "codemap_delete",
      "edit_summary", "event",       "memory",       "chat",    "memory_proof"};
  return k;
}

const std::set<std::string, std::less<>>& teamOutsideKinds() {
  // Built once from the owner table, so the two can't drift apart.
  static const std::set<std::string, std::less<>> k = [] {
    std::set<std::string, std::less<>> s;
    for (const auto& [kind, owner] : outsideOwners()) {
      (void)owner;
      s.insert(kind);
    }
    return s;
  }();
  return k;
}

Status teamMarkAppliedTx(kv::Tx& tx, const std::string& teamID, const std::string& projectID,
                         const std::string& eventID, int64_t seq, bool mayAdvance) {
  Result<kv::Bucket*> b = tx.createBucketIfNotExists(kAppliedEventsBucket);
  if (!b) return b.status();
  // A negative sequence is stored as 0, which keeps the cast to unsigned from turning it into a
  // huge number.
  const uint64_t n = seq > 0 ? static_cast<uint64_t>(seq) : 0;
  if (!eventID.empty())
    if (Status st = (*b)->put(eventID, detail::be64(n)); !st) return st;
  if (mayAdvance && seq > 0) {
    const std::string key = cursorKey(teamID, projectID);
    std::optional<std::string> cur = (*b)->get(key);
    // With a cursor at 12, sequence 9 changes nothing and 15 replaces it. A value that isn't 8
    // bytes long is treated as no cursor and overwritten.
    if (!cur || cur->size() != 8 || detail::readBe64(*cur) < n)
      return (*b)->put(key, detail::be64(n));
  }
  return Status::ok();
}

int64_t teamAppliedSeq(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                       const std::string& projectID) {
  if (!sdb) return 0;
  // Stays 0 when the bucket or the cursor is missing, which means nothing has been applied yet.
  uint64_t v = 0;
  (void)sdb->view(kAppliedEventsBucket, [&](kv::Tx& tx) -> Status {
    if (kv::Bucket* b = tx.bucket(kAppliedEventsBucket))
      if (std::optional<std::string> cur = b->get(cursorKey(teamID, projectID)))
        v = detail::readBe64(*cur);
    return Status::ok();
  });
  return static_cast<int64_t>(v);
}

std::vector<TeamApplyResult> teamApplyBatch(const std::string& folder, const std::string& teamID,
                                            const std::string& projectID,
                                            const std::vector<TeamEventIn>& in, bool batch) {
  // 1. The folder's store.
  projects::SessionsDBPtr sdb = detail::folderStore(folder);
  // A missing store is reported as a stop even for empty input, so callers don't take it for a
  // finished batch.
  if (!sdb) return {TeamApplyResult::stop};
  if (in.empty()) return {};
  // 2. One apply at a time per folder.
  std::shared_ptr<std::mutex> lock = applyLock(folder);
  // Taken before the marked ids are read. Otherwise another apply to this folder could mark an
  // event between the check and the write, and it would be applied twice.
  std::lock_guard lk(*lock);
  // 3. The ids the folder has already.
  std::unordered_set<std::string> seen;
  (void)sdb->view(kAppliedEventsBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kAppliedEventsBucket);
    if (!b) return Status::ok();
    for (const TeamEventIn& e : in)
      if (!e.eventID.empty() && b->has(e.eventID)) seen.insert(e.eventID);
    return Status::ok();
  });
  // 4. Decoding, in order, up to the first stop.
  std::vector<ApplyItem> items;
  items.reserve(in.size());
  for (const TeamEventIn& e : in) {
    ApplyItem item;
    item.in = &e;
    if (!e.eventID.empty() && seen.count(e.eventID) > 0) {
      item.res = TeamApplyResult::present;
    } else {
      item.res = teamDecodeEvent(teamID, projectID, item);
      if (item.res == TeamApplyResult::applied) {
        // The id inside the event is checked as well, because the transport's id may be empty.
        // This also catches a second copy later in the same batch.
        if (seen.count(item.ev.eventID) > 0) {
          item.res = TeamApplyResult::present;
        } else {
          seen.insert(item.ev.eventID);
        }
      }
    }
    const bool stop = item.res == TeamApplyResult::stop;
    items.push_back(std::move(item));
    // The stopping item is already in the list, so the caller gets its stop as the last result.
    if (stop) break;
  }
  // 5, 6. Runs of transaction kinds in one commit each; the outside kinds
  // between them. After a failed commit nothing further is applied.
  std::vector<ApplyItem*> pending;
  bool committed = true;
  for (ApplyItem& item : items) {
    if (item.res == TeamApplyResult::applied && !item.txable) {
      // What came earlier in the log is committed before the outside owner runs. For note, note,
      // task, memory the order is: commit both notes, apply the task, then commit the task's mark
      // with the memory.
      committed = commitPending(sdb, folder, teamID, projectID, pending, batch);
      if (!committed) break;
      // The owner writes before the event's mark is committed. If that commit fails, the event
      // stays unmarked and reaches the owner again on a replay, so an outside owner must cope with
      // the same payload twice.
      Status st = applyTeamEventPayload(sdb, teamID, projectID, item.authorOK, item.ev);
      if (!st.isOk()) {
        logLine(fmt::format("team event {} (seq {}) not applied: {}", item.ev.kind, item.in->seq,
                            st.message()));
        item.res = TeamApplyResult::failed;
      }
    }
    // Present, failed and stop items join too, so marks are written in log order.
    pending.push_back(&item);
  }
  if (committed) (void)commitPending(sdb, folder, teamID, projectID, pending, batch);
  // 7. The results up to the first stop; the effects of what was applied.
  std::vector<TeamApplyResult> out;
  bool applied = false;
  for (ApplyItem& item : items) {
    out.push_back(item.res);
    if (item.res == TeamApplyResult::applied) {
      applied = true;
      // Runs with the folder's lock still held, so a hook must not apply events to the same
      // folder: the mutex isn't recursive.
      for (auto& fx : item.effects)
        fx();
    }
    // After a failed commit, later items still carry the applied result from decoding though
    // nothing was written for them. Ending at the first stop keeps them out of the results and
    // their effects from running.
    if (item.res == TeamApplyResult::stop) break;
  }
  if (applied) clearMissingKey(teamID);
  return out;
}

TeamApplyResult applyTeamEvent(const std::string& folder, const std::string& teamID,
                               const std::string& projectID, const TeamEventIn& in) {
  // Single mode: a failed event is left unmarked. The sync time moves for a newly applied event,
  // not for one that was already present.
  std::vector<TeamApplyResult> r = teamApplyBatch(folder, teamID, projectID, {in}, false);
  TeamApplyResult res = r.empty() ? TeamApplyResult::stop : r.front();
  if (res == TeamApplyResult::applied) noteTeamSynced(teamID);
  return res;
}

TeamApplyCount applyTeamEvents(const std::string& folder, const std::string& teamID,
                               const std::string& projectID, const std::vector<TeamEventIn>& in) {
  TeamApplyCount c;
  for (TeamApplyResult r : teamApplyBatch(folder, teamID, projectID, in, true)) {
    if (r == TeamApplyResult::stop) {
      c.stopped = true;
      break;
    }
    // A failed event isn't counted but doesn't end the loop: applied, failed, present, stop gives
    // a count of 2 with stopped set.
    if (r == TeamApplyResult::applied || r == TeamApplyResult::present) ++c.count;
  }
  if (c.count > 0) noteTeamSynced(teamID);
  return c;
}

void noteTeamSynced(const std::string& teamID) {
  if (teamID.empty()) return;
  ApplyState& s = applyState();
  std::lock_guard lk(s.syncMu);
  s.syncedAt[teamID] = teamWallNow();
}

std::string teamLastSyncAt(const std::string& teamID) {
  ApplyState& s = applyState();
  std::lock_guard lk(s.syncMu);
  auto it = s.syncedAt.find(teamID);
  return it == s.syncedAt.end() ? std::string() : formatRFC3339NanoUTC(it->second);
}

void teamSyncNow() {
  // The outboxes are flushed even when the transport offers no catchUp.
  teamOutboxFlush();
  const TeamTransport& t = teamTransport();
  if (!t.catchUp) return;
  for (const projects::TeamInfo& team : projects::knownTeams()) {
    // Without an onlineFor callback every team counts as offline and is skipped.
    if (!t.onlineFor || !t.onlineFor(team.teamID)) continue;
    for (const auto& [project, folder] : projects::teamProjectRootsFor(team.teamID)) {
      projects::SessionsDBPtr sdb = detail::folderStore(folder);
      if (!sdb) continue;
      // The cursor is read afresh for each project, so catching up continues from what that folder
      // has applied. A successful call renews the team's sync time even if it brought no events.
      if (t.catchUp(team.teamID, project, teamAppliedSeq(sdb, team.teamID, project)).isOk())
        noteTeamSynced(team.teamID);
    }
  }
}

void setTeamReportOwners(TeamReportOwners owners) {
  ApplyState& s = applyState();
  std::lock_guard lk(s.ownersMu);
  // Replaces the whole set. A call already running keeps the copy it took from reportOwners().
  s.owners = std::move(owners);
}

void setTeamEventStoredHook(TeamEventStoredHook hook) {
  ApplyState& s = applyState();
  std::lock_guard lk(s.ownersMu);
  s.storedHook = std::move(hook);
}

}  // namespace zv::team
