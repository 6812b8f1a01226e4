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
// The owners' own stores take these names over when they land; what they
// answer keeps this JSON form. The notes already come from their store
// through NoteReaders.
//
// Thread-safety: free functions and small value types over a shared
// SessionsDB; each call runs in its own read transaction. Safe from any
// thread. setNoteReaders is called at start; readers take a copy under a lock.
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

// The notes, reached through the memory layer (which lies above this one):
// function values installed at start by the program's wiring. Each note is
// its stored JSON object, every stored key kept. Least forms (nothing
// installed): no note kinds, no notes.
struct NoteReaders {
  // Whether an event kind is one of the note kinds.
  std::function<bool(std::string_view kind)> isNoteKind;
  // Whether a note format holds a form document ("htmlform", any case).
  std::function<bool(std::string_view format)> isHTMLFormFormat;
  // Every note, in store order.
  std::function<std::vector<Json>(const SessionsDBPtr& sdb)> notes;
  // The note with that id.
  std::function<std::optional<Json>(const SessionsDBPtr& sdb, std::string_view id)> noteByID;
};
void setNoteReaders(NoteReaders r);

// The installed readers (least forms for empty members).
bool eventIsNoteKind(std::string_view kind);
bool noteFormatIsHTMLForm(std::string_view format);
std::vector<Json> storedNotes(const SessionsDBPtr& sdb);
std::optional<Json> storedNoteByID(const SessionsDBPtr& sdb, std::string_view id);

struct JournalStore {
  SessionsDBPtr sdb;
  // Entries of the topic prefix (empty: all) written at or after since (zero: all).
  std::vector<Json> List(std::string_view topic = {}, SysTime since = {}) const;
};

struct CodeMapStore {
  SessionsDBPtr sdb;
  std::optional<Json> Get(std::string_view id) const;
  std::vector<Json> List() const;
};

// The memory records, newest first (reverse key order); limit <= 0 gives 50.
std::vector<Json> listMemories(const SessionsDBPtr& sdb, int64_t limit);
std::optional<Json> getMemory(const SessionsDBPtr& sdb, std::string_view id);

// The payload of a checkpoint journal entry, as stored (a text holding a JSON
// object is given decoded).
Json decodeCheckpointPayload(const Json& payload);

// Where a fact card's symbols and keywords are in the current code, and the
// code map with its current locations. The code resolution lands with the
// docs and facts subsystem; until then nothing is found and a code map is
// given unchanged.
Json noteWhere(const StorePtr& store, const std::string& root, const Json& note);
Json codemapWhere(const StorePtr& store, const std::string& root, const Json& codemap);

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
