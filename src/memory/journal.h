// The journal: typed events (checkpoints, decisions, facts, to-dos, document
// changes) under dotted topics, appended and never edited.
//
// Storage: bucket "journal" of the project's knowledge database (sessions.db
// when knowledge.db is not open; SessionsDB::knowledge()). Key: the local
// calendar date of TS as YYYYMMDD, ":", and TS in Unix nanoseconds padded to
// 19 digits; value: the event's JSON, keys in field order. The date is taken
// in this machine's zone, for received events too.
//
// Raw payloads are kept as JSON values: they are written compacted, with the
// encoder's escapes inside texts, so a payload reads back as the same JSON
// value, not always with the same white space or escapes.
//
// Every local append records a timeline event ("journal", "checkpoint" or
// "created") and hands the event to the team after its commit; received
// events (PutRaw, journalPutRawTx) are stored as they come, without either.
//
// Thread-safety: a JournalStore is a value made per call over a SessionsDB;
// its mutex orders only the calls made through that one value. Writers are
// ordered by the kv layer's single write transaction. Free functions are
// pure or read-only and safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "projects/dbs.h"
#include "projects/indexservices.h"
#include "projects/teamstub.h"

namespace zv::kv {
class Tx;
}

namespace zv::memory {

struct StagedWrites;  // memory/staged.h

inline constexpr std::string_view kJournalBucket = "journal";

struct JournalFile {
  std::string Path;  // "path": project-relative, "/" separators
  std::string Hash;  // "hash", omitted when empty
};

struct JournalEvent {
  std::string ID;                  // "id": "ev_" + Unix nanoseconds of TS
  OffsetTime TS;                   // "ts"
  std::string Topic;               // "topic"
  std::string Type;                // "type"
  std::string Payload;             // "payload": raw JSON text, omitted when empty
  std::vector<JournalFile> Files;  // "files", omitted when empty
  std::string Actor;               // "actor", omitted when empty
  std::string Author;              // "author", omitted when empty
};

Json journalEventToJson(const JournalEvent& e);
std::string encodeJournalEvent(const JournalEvent& e);
// Reads an event (keys ignoring case); the first type error is reported in
// the error, and the fields read are still given through out.
Status decodeJournalEvent(std::string_view json, JournalEvent& out);
// The same by the tree decoder alone (decodeJournalEvent takes the texts the
// encoder writes on a faster road and gives the rest to this one).
Status decodeJournalEventTree(std::string_view json, JournalEvent& out);
// YYYYMMDD (local) ":" 19-digit Unix nanoseconds of TS.
std::string journalKey(const JournalEvent& e);

// One anchored trap of a checkpoint.
struct TrapRef {
  std::string Text;                   // "text", always written
  std::vector<std::string> Symbols;   // "symbols", omitted when empty
  std::vector<std::string> Keywords;  // "keywords", omitted when empty
  std::string Topic;                  // "topic", omitted when empty
};

// The payload of a "checkpoint" event, with the older Italian keys read as
// fall-backs (never written).
struct CheckpointPayload {
  std::string Status;                       // "status"
  std::vector<std::string> Done;            // "done"
  std::vector<std::string> Open;            // "open"
  std::vector<std::string> Traps;           // "traps"
  std::string Next;                         // "next"
  std::vector<TrapRef> TrapRefs;            // "trap_refs", omitted when empty
  std::string LegacyStato;                  // "stato", omitted when empty
  std::vector<std::string> LegacyFatto;     // "fatto", omitted when empty
  std::vector<std::string> LegacyAperto;    // "aperto", omitted when empty
  std::vector<std::string> LegacyTrappole;  // "trappole", omitted when empty
  std::string LegacyProssimo;               // "prossimo", omitted when empty
};
Json checkpointPayloadToJson(const CheckpointPayload& p);
// Never fails: an empty, invalid or non-object payload gives an empty record;
// wrongly typed keys are left empty. Empty main fields take the Italian ones.
CheckpointPayload decodeCheckpointPayload(std::string_view raw);

// True when the filter is empty, equals the topic ignoring case, or is a
// shorter prefix of it (ignoring case) followed by "." in the topic.
bool topicMatches(std::string_view topic, std::string_view filter);
// A one-line title: the first non-empty text of the payload's summary,
// title, status, stato, decision, what, text, content, next, prossimo (100
// bytes), else the compacted payload text, else the type.
std::string eventTitle(const JournalEvent& e);

// Trims file paths and turns "\" into "/"; when the event names no file and
// a symbol store is given, adds up to 20 indexed paths (path order) found in
// the payload's bytes; sorts the files by path.
void attachJournalFiles(const projects::StorePtr& store, JournalEvent& e);
// Whether the path is a file the symbol store knows or a file inside root.
bool journalFileExists(const projects::StorePtr& store, const std::string& root,
                       std::string_view path);

// Stores a received event inside the caller's write transaction: nothing
// when an event of that id is already stored. TS must be set.
Status journalPutRawTx(kv::Tx& tx, const JournalEvent& e);

class JournalStore {
 public:
  // Over the project's knowledge database; no handle gives a store whose
  // reads are empty and whose writes fail with "journal store unavailable".
  explicit JournalStore(projects::SessionsDBPtr sdb);

  // Fills TS, ID and (on a team project) Author, stores the event, records
  // the timeline event and publishes it; gives the team's share result.
  Result<projects::TeamShareResult> AppendShared(JournalEvent& e);
  // The same, staged into another record's write transaction (the put under
  // that step, memory/staged.h); the event and the publication follow its
  // commit. Fails at once only without a database.
  Status StageShared(JournalEvent& e, StagedWrites& w, const std::string& step);
  // Events whose topic passes the filter and whose TS is not after until
  // (zero: no bound), in key order.
  std::vector<JournalEvent> List(std::string_view filter, SysTime until = {});
  // The same events handed to fn one at a time, none kept (fn runs inside
  // the store's read; it must not call the store).
  void Each(std::string_view filter, const std::function<void(JournalEvent&)>& fn,
            SysTime until = {});
  // The event of exactly that id (trimmed): the first in key order; only
  // values holding the quoted id are decoded. None for an empty id.
  std::optional<JournalEvent> Get(std::string_view id);
  // Deletes the event of exactly that id; false when none.
  Result<bool> DeleteEvent(std::string_view id);
  // Deletes every event under the topic filter; the count.
  Result<int> DeleteTopic(std::string_view filter);
  // A received event: refused without id, a zero TS becomes now.
  Status PutRaw(JournalEvent& e);

 private:
  void stamp(JournalEvent& e) const;

  projects::SessionsDBPtr sdb_;
  projects::DbRef db_;
  std::string root_;
  std::mutex mu_;
};

}  // namespace zv::memory
