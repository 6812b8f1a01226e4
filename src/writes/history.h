// The change history of a project: one entry per recorded change of project
// files, naming the files, the symbols that appeared or disappeared in each,
// the line counts and a unified patch per file, and who made the change (an
// agent, or the source "external" or "offline" when no agent is known).
//
// Storage: bucket "history" of the project's knowledge database (sessions.db
// standing in for it, by the SessionsDB fall-back rule). Key: the entry's
// time as YYYYMMDD in the time's own zone (its carried offset; local time for
// entries recorded here), ":", and the time's Unix nanoseconds in decimal, so
// keys sort by day and within a day by time. Value: the JSON of the whole
// entry, patches included:
//   {"id":"h_<ns>","ts":"<RFC 3339, up to 9 fraction digits, offset kept>",
//    "files":[...],"diffs":[{"file","added_syms"?,"removed_syms"?,"patch"?,
//    "lines_added"?,"lines_removed"?}],"ai_note":"","syms_added":n,
//    "syms_removed":n,"lines_added":n,"lines_removed":n,"author"?,"agent"?,
//    "source"?}
// (keys marked "?" are left out when empty or 0). The timeline's event
// objects read the same bucket (projects::historyDiffNear). Entries are never
// changed or removed here.
//
// Storing: Put stamps the team author (a replaceable seam), replaces any
// value under the same key and then hands a copy without patches to the team
// ("edit_summary", a replaceable seam; nothing is published for a folder of no
// team project). PutIfAbsent / historyPutIfAbsentTx store a received entry
// only when neither its key nor its id is taken. The id test uses a set of the
// stored ids that belongs to one write transaction (HistoryTxIds): filled from
// the bucket on first use, extended by every entry stored through it, so a
// batch of received entries decodes the bucket once, not once per entry.
//
// Readers: List (newest first, at most n; n <= 0 every entry), DigestSince
// (the light view of every entry from the since-day on, newest first).
//
// Thread-safety: a HistoryStore is a small handle made by each user; its
// mutex orders the operations of that handle only, consistency between
// handles comes from the database's transactions. A HistoryTxIds belongs to
// the thread and the transaction it is used with. The team seams are swapped
// under a lock and called outside it (never inside a transaction).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "kv/kv.h"
#include "projects/dbs.h"

namespace zv::writes {

inline constexpr std::string_view kHistoryBucket = "history";
inline constexpr std::string_view kHistorySourceExternal = "external";
inline constexpr std::string_view kHistorySourceOffline = "offline";
inline constexpr std::string_view kHistoryNoIDError = "remote history entry has no id";
// The team event kind of a published entry.
inline constexpr std::string_view kEditSummaryKind = "edit_summary";

// The part of an entry for one file.
struct FileDiff {
  std::string File;                      // "file": project-relative path as recorded
  std::vector<std::string> AddedSyms;    // "added_syms", left out when empty
  std::vector<std::string> RemovedSyms;  // "removed_syms", left out when empty
  std::string Patch;                     // "patch", left out when empty
  int64_t LinesAdded = 0;                // "lines_added", left out when 0
  int64_t LinesRemoved = 0;              // "lines_removed", left out when 0

  bool operator==(const FileDiff&) const = default;
};

// One recorded change.
struct HistoryEntry {
  std::string ID;                  // "id": "h_" + Unix nanoseconds of the recording
  OffsetTime Timestamp;            // "ts": when the change happened, offset kept
  std::vector<std::string> Files;  // "files": File of each diff, same order
  std::vector<FileDiff> Diffs;     // "diffs"
  std::string AINote;              // "ai_note"
  int64_t SymsAdded = 0;           // "syms_added"
  int64_t SymsRemoved = 0;         // "syms_removed"
  int64_t LinesAdded = 0;          // "lines_added"
  int64_t LinesRemoved = 0;        // "lines_removed"
  std::string Author;              // "author", left out when empty
  std::string Agent;               // "agent", left out when empty
  std::string Source;              // "source", left out when empty

  bool operator==(const HistoryEntry&) const = default;
};

// The light reading view of a stored entry ("ts", "files", "diffs" with
// "file", "added_syms", "removed_syms", "syms_added", "syms_removed").
struct FileDiffDigest {
  std::string File;
  std::vector<std::string> AddedSyms;
  std::vector<std::string> RemovedSyms;
};
struct HistoryDigest {
  OffsetTime Timestamp;
  std::vector<std::string> Files;
  std::vector<FileDiffDigest> Diffs;
  int64_t SymsAdded = 0;
  int64_t SymsRemoved = 0;
};

// JSON of an entry as stored (and as the history route answers it).
Json historyEntryToJson(const HistoryEntry& e);
Json fileDiffToJson(const FileDiff& d);
std::string encodeHistoryEntry(const HistoryEntry& e);
// A stored value; an error when it is not a JSON object of that shape.
Result<HistoryEntry> decodeHistoryEntry(std::string_view value);
Result<HistoryDigest> decodeHistoryDigest(std::string_view value);
// The key of an entry time: YYYYMMDD in the time's own offset, ":", Unix ns.
std::string historyKey(const OffsetTime& t);

// The ids stored in the history bucket, as seen by one write transaction:
// empty until first used with a transaction, then filled from the bucket and
// extended by every entry stored through it. Used with another transaction,
// or when the bucket's count is not the one it describes (a transaction
// rolled back and another begun in its place), it starts again from the
// bucket, so it never outlives what it describes.
class HistoryTxIds {
 public:
  HistoryTxIds() = default;
  HistoryTxIds(const HistoryTxIds&) = delete;
  HistoryTxIds& operator=(const HistoryTxIds&) = delete;

 private:
  friend Status historyPutIfAbsentTx(kv::Tx& tx, HistoryEntry& e, HistoryTxIds* ids);
  const kv::Tx* tx_ = nullptr;
  uint64_t entries_ = 0;  // the bucket's count the set describes
  std::unordered_set<std::string> ids_;
};

// Stores a received entry inside the caller's write transaction: refused with
// kHistoryNoIDError without an id; a zero time becomes now; the bucket is
// created when missing; nothing is stored (and ok returned) when the key
// holds a value or an entry with the same id is stored. Without an id set the
// bucket is read for the id test.
Status historyPutIfAbsentTx(kv::Tx& tx, HistoryEntry& e, HistoryTxIds* ids = nullptr);

class HistoryStore {
 public:
  // Over one project's databases; the root (for the team author and the team
  // event) is the databases' root unless given.
  explicit HistoryStore(projects::SessionsDBPtr sdb, std::string root = {});
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Stores the entry (the key's value replaced), then publishes it to the
  // team without patches. Errors name the step; nothing is published then.
  Status Put(const HistoryEntry& e);
  // Stores a received entry unless its key or id is taken (no team event).
  // The entry is completed in place (a zero time becomes now).
  Status PutIfAbsent(HistoryEntry& e);
  // Newest first; n <= 0 gives every entry, else at most n.
  std::vector<HistoryEntry> List(int n) const;
  // The entries whose time is at or after since, newest first: what List(0)
  // filtered by time gives, read from the keys of the last days only (a key's
  // day is at most one day away from the local day of its time).
  std::vector<HistoryEntry> ListSince(SysTime since) const;
  // The digests of every entry whose key day is on or after the local day of
  // since (every entry for the zero time), newest first.
  std::vector<HistoryDigest> DigestSince(SysTime since) const;
  // The same with the day of since in its own offset.
  std::vector<HistoryDigest> DigestSince(const OffsetTime& since) const;
  // The time of the newest entry (zero when there is none), as List(1) gives
  // it, read from the last days of keys only: a key's day is at most one day
  // away from the local day of its time.
  SysTime NewestTime() const;
  // The newest entry time strictly before the bound (zero when none).
  SysTime NewestTimeBefore(SysTime bound) const;

 private:
  std::vector<HistoryDigest> digestsFromDay(const std::string& sinceDay) const;

  projects::SessionsDBPtr sdb_;
  std::string root_;
  mutable std::mutex mu_;
};

// What the history uses of the team layer, as replaceable values. Least forms
// (empty members): nothing is stamped, nothing is published.
struct HistoryTeamHooks {
  // Fills an empty author with the team author identity for a team project.
  std::function<void(const std::string& root, std::string& author)> stampTeamAuthor;
  // Seals and sends (or queues) a team event; nothing for a folder of no team.
  std::function<void(const std::string& root, const std::string& kind, const Json& payload)>
      publishTeamEvent;
};
void setHistoryTeamHooks(HistoryTeamHooks h);

// Records one entry for the diffs that carry a change (symbols or lines):
// a zero or future time becomes now, the agent "mcp" (any case) becomes
// empty, the source is kept only without an agent. Failures are silent.
void recordHistoryEntryFull(const std::string& root, const std::vector<FileDiff>& diffs,
                            const std::string& agent, const std::string& source, SysTime t);

}  // namespace zv::writes
