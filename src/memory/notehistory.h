// The note history: per note, who changed what and when. One entry per
// tracked field a change altered ("title", "desc", "content", "done"), one per
// version that gave way when a team copy met the local copy ("superseded"),
// and the entries received from team members. Content and superseded entries
// carry the HTML character diff of difftext.h.
//
// Storage: bucket "note_history" of the database that holds "notes" (the
// project's knowledge database, else its sessions database). Key: the note id,
// ":" and the entry's time as Unix nanoseconds in 19 digits, so one note's
// entries are adjacent and in time order. A key is never overwritten: a taken
// one moves the entry's time on by one nanosecond until a free key is found
// (the entry's id stays). An entry that arrives with the zero time is given
// the time of its arrival. A note id long enough to make the key exceed the
// store's limit is refused with the store's error and nothing is written.
//
// Entries are only ever added; deleting a note leaves its history.
//
// Thread-safety: a NoteHistoryStore is a value made per use; its mutex orders
// only the calls through that value. Writers are ordered by the store's single
// write transaction. noteHistoryPutTx runs inside the caller's write
// transaction and opens none.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "kv/kv.h"
#include "projects/dbs.h"

namespace zv::memory {

inline constexpr std::string_view kNoteHistoryBucket = "note_history";

struct NoteHistoryEntry {
  std::string ID;          // "nh_" and the entry's time in Unix nanoseconds
  std::string NoteID;      // "note_id"
  OffsetTime Timestamp{};  // "ts"
  std::string Actor;       // always written
  std::string Field;       // title, desc, content, done or superseded
  std::string Old;         // always written
  std::string New;         // always written
  std::string DiffText;    // "diff_text", omitted when empty
  std::string Author;      // omitted when empty
  bool operator==(const NoteHistoryEntry&) const = default;
};

Json noteHistoryEntryToJson(const NoteHistoryEntry& e);
std::string encodeNoteHistoryEntry(const NoteHistoryEntry& e);
// The first type error is the error; `e` holds every field that could be read.
Status noteHistoryEntryFromJson(const Json& j, NoteHistoryEntry& e);
Result<NoteHistoryEntry> decodeNoteHistoryEntry(std::string_view json);

// The note id, ":" and the time as Unix nanoseconds in 19 digits.
std::string noteHistoryKey(std::string_view noteID, SysTime t);

// Stores the entry in the caller's write transaction (bucket created when
// missing), under the first free key from its time on.
Status noteHistoryPutTx(kv::Tx& tx, NoteHistoryEntry e);

class NoteHistoryStore {
 public:
  NoteHistoryStore(projects::DbRef db, std::string root);
  // Over the knowledge database of the project (else its sessions database).
  static NoteHistoryStore of(const projects::SessionsDBPtr& sdb);

  // Stamps an empty Author with the team author identity, stores the entry
  // and publishes it to the team ("note_history"). No timeline event.
  Status Put(NoteHistoryEntry e);
  // Stores the entry as given: no stamp, no team event (team copies, the
  // entries of replaced versions).
  Status putRaw(const NoteHistoryEntry& e);
  // The note's entries, newest first; at most n when n > 0. Never fails.
  std::vector<NoteHistoryEntry> ListForNote(std::string_view noteID, int n = 0);

  // Per note: how many entries it has and who made the newest (the first in
  // key order among entries of the same time), read in one pass. Never fails.
  struct Summary {
    int64_t count = 0;
    SysTime newest{};
    std::string lastActor;
  };
  std::unordered_map<std::string, Summary> Summaries();

 private:
  projects::DbRef db_;
  std::string root_;
  std::mutex mu_;
};

}  // namespace zv::memory
