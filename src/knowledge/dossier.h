// The topic dossier: what an agent reads to continue work on a topic. Where
// the work stood at the last checkpoint, which of the checkpoint's files have
// changed since and how, the traps, a short timeline of the topic (journal
// events and file changes) and the places in the code to look at.
//
// It is built from the journal, the supersede index, the change history of
// the write pipeline (through HistoryStore below) and the symbol index, and
// given three ways: a JSON record (dossierToJson), the CONTINUE text
// (renderDossierText) and up to three brief lines (dossierBrief). A build
// never fails: missing stores and failed searches leave sections empty.
//
// Checkpoint files are compared by their hash in the index, else by reading
// the file from disk: the path must pass the path guard, its status is read
// first and only a regular file of 1 byte to 5 MiB is read (a FIFO or device
// put there never blocks the build), and content with a zero byte in its
// first 8000 bytes counts as binary.
//
// Thread-safety: a Dossier is a plain value owned by its caller. The free
// functions are safe from any thread; each build makes its stores per call.
// The change-history source is a seam of the run's services object, swapped
// whole and called outside any lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "index/store.h"
#include "knowledge/coderefs.h"
#include "memory/journal.h"
#include "memory/supersede.h"
#include "projects/dbs.h"

namespace zv::knowledge {

// ---- change history -------------------------------------------------------

// One file of a change-history entry: the symbols its change added and
// removed.
struct HistoryFileDiff {
  std::string File;
  std::vector<std::string> AddedSyms;
  std::vector<std::string> RemovedSyms;
};

// One change-history entry as the dossier reads it.
struct HistoryDigest {
  SysTime Timestamp{};
  std::vector<std::string> Files;
  std::vector<HistoryFileDiff> Diffs;
  int SymsAdded = 0;
  int SymsRemoved = 0;
};

// The change history of the write pipeline, over the same database and root
// as the journal. The entries are kept by the write pipeline; until its
// history source is installed (setHistoryDigestSource), DigestSince gives no
// digests.
class HistoryStore {
 public:
  explicit HistoryStore(projects::SessionsDBPtr sdb);
  static HistoryStore of(const projects::SessionsDBPtr& sdb) { return HistoryStore(sdb); }
  // The digests of the entries whose key date is on or after the calendar
  // day of since (all for the zero time), newest first.
  std::vector<HistoryDigest> DigestSince(SysTime since) const;

 private:
  projects::SessionsDBPtr sdb_;
};

using HistoryDigestSource =
    std::function<std::vector<HistoryDigest>(const projects::SessionsDBPtr& sdb, SysTime since)>;
// Installs the source behind HistoryStore::DigestSince; an empty function
// restores the least form (no digests). Gives the source it replaced.
HistoryDigestSource setHistoryDigestSource(HistoryDigestSource src);

// ---- the dossier ----------------------------------------------------------

// "changed_since_checkpoint" is always written; "summary" omitted when empty.
struct DossierDelta {
  std::string Path;
  bool Changed = false;
  std::string Summary;

  bool operator==(const DossierDelta&) const = default;
};

struct DossierTimelineItem {
  SysTime at{};              // the sort key; not written
  std::string ID;            // "id", omitted when empty
  std::string TS;            // "ts": local YYYY-MM-DD hh:mm
  std::string Type;          // "type"
  std::string Title;         // "title"
  std::string Topic;         // "topic", omitted when empty
  std::string Actor;         // "actor", omitted when empty
  std::string Payload;       // "payload": raw JSON, omitted when empty
  std::string SupersededBy;  // "superseded_by", omitted when empty
  std::string HistoryNote;   // "history_note", omitted when empty
};

struct DossierWhere {
  std::string Path;    // "path"
  int64_t Line = 0;    // "line"
  std::string Symbol;  // "symbol", omitted when empty
  std::string Why;     // "why", omitted when empty
};

struct Dossier {
  std::string Status;
  std::optional<memory::JournalEvent> Checkpoint;  // null when none
  std::vector<DossierDelta> Delta;
  std::vector<std::string> Traps;
  std::vector<std::string> TrapWhere;         // omitted when empty
  std::vector<DossierTimelineItem> Timeline;  // at most 30, oldest first
  std::vector<DossierWhere> Where;            // at most 12
  std::vector<CodeExcerpt> Code;              // omitted when empty
};

// Keys status, checkpoint, delta, traps, trap_where, timeline, where, code.
Json dossierToJson(const Dossier& d);
Json dossierDeltaToJson(const DossierDelta& d);
Json dossierTimelineItemToJson(const DossierTimelineItem& it);
Json dossierWhereToJson(const DossierWhere& w);

inline constexpr std::string_view kNoCheckpointStatus =
    "(no checkpoint recorded for this topic — start from the timeline and the symbols)";
inline constexpr std::string_view kDeltaUnreadable =
    "file non trovato, binario o troppo grande per il confronto diretto";
inline constexpr std::string_view kDeltaMissing = "file non trovato";
inline constexpr size_t kDeltaReadMaxBytes = 5242880;
inline constexpr int kDossierTimelineMax = 30;
inline constexpr size_t kDossierWhereMax = 12;
inline constexpr int kDossierTextBudget = 4000;
// topicCheckpointCount of a blank topic: more than any threshold.
inline constexpr int kManyCheckpoints = 1073741824;

// What a build reads. A zero `at` means no point in time; a zero `now` means
// the clock (tests pass a fixed one).
struct DossierInputs {
  index::StorePtr store;        // may be null
  projects::SessionsDBPtr sdb;  // may be null
  std::string root;
  std::string query;
  std::string topic;
  bool history = false;
  SysTime at{};
  std::string symbol;
  std::string grep;
  std::string author;
  SysTime now{};
  // The supersede index the caller built for this read (null: built here).
  const memory::SupersedeIndex* supersede = nullptr;
};

Dossier buildDossierOpt(const DossierInputs& in);
Dossier buildDossierOpt(const index::StorePtr& store, const projects::SessionsDBPtr& sdb,
                        const std::string& root, std::string_view query, std::string_view topic,
                        bool history, SysTime at, std::string_view symbol, std::string_view grep,
                        std::string_view author);

// With a topic the last checkpoint of the events; without, the last one
// whose lower-cased topic + " " + payload holds a query word, else the last
// checkpoint; none without checkpoints.
std::optional<memory::JournalEvent> pickCheckpoint(const std::vector<memory::JournalEvent>& events,
                                                   std::string_view topic, std::string_view query);

// One entry per file of the checkpoint, in order; empty without one.
std::vector<DossierDelta> buildDelta(const index::StorePtr& store, const std::string& root,
                                     const memory::JournalEvent* checkpoint,
                                     const std::vector<HistoryDigest>& digests);

// "simboli aggiunti: …" and "simboli rimossi: …" joined by " · "; "" when
// both lists are empty.
std::string deltaSummary(const std::vector<std::string>& added,
                         const std::vector<std::string>& removed);

// The CONTINUE text, within 4000 bytes; `now` (zero: the clock) is the time
// in its head line.
std::string renderDossierText(std::string_view query, std::string_view topic, const Dossier& d,
                              SysTime now = {});

// The CONTINUE text of a build: renderDossierText(in.query, in.topic,
// buildDossierOpt(in), in.now).
std::string dossierContinueText(const DossierInputs& in);

// Up to three lines (the limit when 1 to 3, else 3); none without a
// checkpoint.
std::vector<std::string> dossierBrief(int limit, const Dossier& d);

// The status of a checkpoint that carries none.
std::string checkpointStatusFallback(const memory::JournalEvent& cp,
                                     const memory::CheckpointPayload& payload);

// Checkpoints of the topic (superseded ones included) whose author passes the
// filter; kManyCheckpoints for a blank topic, 0 without a database.
int topicCheckpointCount(const projects::SessionsDBPtr& sdb, std::string_view topic,
                         std::string_view author);

// "last checkpoint (whole) <id> [<topic>] <time>[ by <actor>]", a line feed
// and the payload as indented JSON.
std::string briefFullCheckpointText(const memory::JournalEvent& cp);

// The delta of a checkpoint journal entry for the event-object view, as its
// JSON list; installed into the project readers by installDossierReaders.
Json checkpointEntryDelta(const index::StorePtr& store, const projects::SessionsDBPtr& sdb,
                          const Json& entry);
void installDossierReaders();

}  // namespace zv::knowledge
