// Which records of the project memory are current. A record is never edited
// to say it is out of date: a newer memory or journal event declares under
// "supersedes" what it replaces, or a retraction memory (payload "op":
// "retract" with "retracts") withdraws records with a reason. The supersede
// index reads those declarations back into a map from every hidden record to
// the record that hides it; it is rebuilt from the buckets "memories" and
// "journal" on every read that needs it, in one read transaction, and never
// cached.
//
// Thread-safety: a supersedeIndex is a plain value owned by its caller; the
// free functions are safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "memory/journal.h"
#include "memory/note.h"
#include "memory/records.h"
#include "projects/dbs.h"

namespace zv::memory {

struct Retraction {
  std::string ID;                    // "id": the retraction memory's id
  std::string Agent;                 // "agent"
  OffsetTime At;                     // "at"
  std::string Reason;                // "reason"
  std::vector<std::string> Targets;  // "targets"
};

struct SupersedeIndex {
  std::map<std::string, std::string> hiddenBy;    // hidden id → hider id
  std::map<std::string, Retraction> retractions;  // by retraction id

  // The hider of the trimmed id; "" when current.
  std::string hiderOf(std::string_view id) const;
  // The retraction that hides the record, if a retraction hides it.
  std::optional<Retraction> retractedBy(std::string_view id) const;
  // "" when current; "RETRACTION record (retracts …)", "RETRACTED by …" or
  // "SUPERSEDED by <id>".
  std::string historyNote(std::string_view id) const;
};

SupersedeIndex loadSupersedeIndex(const projects::SessionsDBPtr& sdb);

std::vector<std::string> supersedeIDs(std::string_view raw);
// The ids under "supersedes" of an object text; none unless it holds the word.
std::vector<std::string> supersedesOf(std::string_view raw);
// Per note item of a list, the ids it declares it supersedes.
std::vector<std::vector<std::string>> decodeNoteItemsRaw(std::string_view raw);
std::optional<Retraction> retractionOf(const std::string& id, const OffsetTime& at,
                                       const std::string& agent, std::string_view payload);
std::string checkpointMemoryID(const JournalEvent& e);
std::string payloadOp(std::string_view payload);
std::string historyNoteFor(const SupersedeIndex& idx, std::string_view hider,
                           const JournalEvent& e);
std::vector<JournalEvent> currentJournal(const SupersedeIndex& idx,
                                         std::vector<JournalEvent> events);

// The notes that are current, in the same order (loads the index itself).
std::vector<Note> currentNotes(const projects::SessionsDBPtr& sdb, std::vector<Note> notes);
// The same by an index the caller built for this read.
std::vector<Note> currentNotes(const SupersedeIndex& idx, std::vector<Note> notes);

// For a lookup answer of the record with that id: when the record is hidden
// (or, for a checkpoint journal event under "record", the memory it names),
// sets "superseded_by" to the hider and "history_note" to its history note.
// Nothing when the answer is absent or the record is current.
void annotateRecordSuperseded(const projects::SessionsDBPtr& sdb, Json* answer,
                              std::string_view recordID);

struct MemoryQuery {
  SysTime since{}, until{};  // zero: no bound
  std::string topic, query, author;
  int limit = 0;  // <= 0: 50
  bool currentOnly = false;
};
// Newest first, with SupersededBy and HistoryNote filled. idx: the index the
// caller built for this read (null: built here).
std::vector<Memory> listMemories(const projects::SessionsDBPtr& sdb, const MemoryQuery& q,
                                 const SupersedeIndex* idx = nullptr);

// "1", "true", "yes", "all" (trimmed, any case).
bool supersedeHistoryFlag(std::string_view v);
// "all", "history", "superseded" (trimmed, any case).
bool memoryGetHistory(std::string_view kind);

}  // namespace zv::memory
