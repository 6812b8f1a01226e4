// Readers of the records that other subsystems keep in a project's databases,
// as the event objects and the timeline export need them: notes, journal
// entries, memories and code maps (buckets "notes", "journal", "memories" and
// "codemap" of the knowledge database, else sessions.db; one JSON object per
// record, found by its "id") and the change history (bucket "history").
//
// Every record is handed out as its decoded JSON object, whole and with its
// keys in stored order, so that an answer built from it shows every key the
// owner stored. Values that do not decode as a JSON object are skipped. Store
// failures read as "nothing found".
//
// Notes, journal events and memory records come from the memory stores
// through MemoryRecordReaders (below), code maps from their store through
// CodeMapRecordReaders.
//
// Thread-safety: free functions and small value types over a shared
// SessionsDB; each call runs in its own read transaction. Safe from any
// thread; the readers are seams of the run's services object (base/seam.h),
// swapped whole and called outside any lock.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "projects/dbs.h"
#include "projects/indexservices.h"

namespace zv::projects {

inline constexpr std::string_view kNotesBucket = "notes";
inline constexpr std::string_view kJournalBucket = "journal";
inline constexpr std::string_view kMemoriesBucket = "memories";
inline constexpr std::string_view kCodeMapBucket = "codemap";
inline constexpr std::string_view kHistoryBucket = "history";

// Every record of a bucket that decodes as a JSON object, in key order.
std::vector<Json> bucketObjects(const SessionsDBPtr& sdb, std::string_view bucket);
// The first record of the bucket whose "id" equals id (trimmed); none for an
// empty id.
std::optional<Json> bucketObjectByID(const SessionsDBPtr& sdb, std::string_view bucket,
                                     std::string_view id);

// The memory stores live above this layer (src/memory/). The event objects
// and the timeline export reach their records through these function values,
// installed at start from the entry wiring. Every record is handed out as its
// stored JSON object, every key kept. Least forms (empty members): no note
// kind, no format is a form, and nothing is found.
struct MemoryRecordReaders {
  // Whether an event kind names a note (one of the note kinds).
  std::function<bool(std::string_view kind)> isNoteKind;
  // Whether a note format holds a form document with answers ("form",
  // "htmlform").
  std::function<bool(std::string_view format)> isFormFormat;
  // Every note.
  std::function<std::vector<Json>(const SessionsDBPtr& sdb)> listNotes;
  std::function<std::optional<Json>(const SessionsDBPtr& sdb, std::string_view id)> getNote;
  // Every journal event, in key order, and one by id.
  std::function<std::vector<Json>(const SessionsDBPtr& sdb)> listJournal;
  std::function<std::optional<Json>(const SessionsDBPtr& sdb, std::string_view id)> getJournalEntry;
  // The checkpoint read from a journal event's payload.
  std::function<Json(const Json& entry)> checkpointOf;
  // Every memory record, newest first, and one by id.
  std::function<std::vector<Json>(const SessionsDBPtr& sdb)> listMemories;
  std::function<std::optional<Json>(const SessionsDBPtr& sdb, std::string_view id)> getMemory;
};
void setMemoryRecordReaders(MemoryRecordReaders r);
// The installed readers (a copy; empty members keep their least forms).
MemoryRecordReaders memoryRecordReaders();

// The installed readers with their least forms applied.
bool memIsNoteKind(std::string_view kind);
bool memIsFormFormat(std::string_view format);
std::vector<Json> memListNotes(const SessionsDBPtr& sdb);
std::optional<Json> memGetNote(const SessionsDBPtr& sdb, std::string_view id);
std::vector<Json> memListJournal(const SessionsDBPtr& sdb);
std::optional<Json> memGetJournalEntry(const SessionsDBPtr& sdb, std::string_view id);
Json memCheckpointOf(const Json& entry);
std::vector<Json> memListMemories(const SessionsDBPtr& sdb);
std::optional<Json> memGetMemory(const SessionsDBPtr& sdb, std::string_view id);

// The code maps come from the code-map store (src/knowledge/) through these
// function values, installed at start from the entry wiring; each map is its
// stored JSON object. Least forms (empty members): no code map is found.
struct CodeMapRecordReaders {
  // Every code map, retracted ones included, oldest first, and one by id.
  std::function<std::vector<Json>(const SessionsDBPtr& sdb)> listCodeMaps;
  std::function<std::optional<Json>(const SessionsDBPtr& sdb, std::string_view id)> getCodeMap;
  // The map with its current places ("files", "where") filled.
  std::function<Json(const StorePtr& store, const std::string& root, const Json& codemap)>
      codemapWhere;
};
void setCodeMapRecordReaders(CodeMapRecordReaders r);
std::vector<Json> memListCodeMaps(const SessionsDBPtr& sdb);
std::optional<Json> memGetCodeMap(const SessionsDBPtr& sdb, std::string_view id);
// Without the installed reader the map is given unchanged.
Json memCodemapWhere(const StorePtr& store, const std::string& root, const Json& codemap);

// What changed in a checkpoint journal entry's files since the checkpoint:
// the dossier's delta list (src/knowledge/), installed at start from the
// entry wiring. Least form (none installed): nothing has changed, [].
using CheckpointDeltaReader =
    std::function<Json(const StorePtr& store, const SessionsDBPtr& sdb, const Json& entry)>;
void setCheckpointDeltaReader(CheckpointDeltaReader r);
Json memCheckpointDelta(const StorePtr& store, const SessionsDBPtr& sdb, const Json& entry);

// Where a fact card's symbols and keywords are in the current code. The code
// resolution lands with the docs and facts subsystem; until then nothing is
// found.
Json noteWhere(const StorePtr& store, const std::string& root, const Json& note);

// One file of a change-history entry.
struct HistoryFileDiff {
  std::string file;
  Json addedSyms = Json::array();
  Json removedSyms = Json::array();
  std::string patch;
  int64_t linesAdded = 0;
  int64_t linesRemoved = 0;
};
struct HistoryHit {
  HistoryFileDiff diff;
  SysTime ts{};
};

// The path rule of file comparisons: trimmed, "\" turned into "/"; compared
// with its case kept (file names are case-sensitive here).
std::string normalizeHistoryPath(std::string_view p);

// The change of that file nearest to t among the history entries from t - 2
// minutes to t + 3 minutes; an entry by the agent (ignoring case) wins over
// one by somebody else, a strictly nearer one over a farther one, the earlier
// one on a tie.
std::optional<HistoryHit> historyDiffNear(const SessionsDBPtr& sdb, std::string_view path,
                                          SysTime t, std::string_view agent);

}  // namespace zv::projects
