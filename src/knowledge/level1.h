// Level-1 trust marks. The level-1 entries of the project memory are the
// decision, fact and trap notes and the code maps; beside each such record
// (never inside it) the daemon keeps a small trust state: how often and when
// it was read, when and by whom it was last confirmed, since when its code
// symbols have been missing, since when it is under review, and which decision
// conflicts were already announced for it. From that state a read derives the
// record's mark (source, creation, session, task, conflicts, review, idle,
// reads) that briefs, alerts and the level-1 views show.
//
// Storage: bucket "l1_state" of the project's sessions database, always (also
// when the project has a knowledge database); key the record id, value the
// state's JSON. The bucket is created on the first write. An entry outlives
// the record it describes.
//
// Read throttle: one table for the whole process, in memory only, from
// "<root>\0<id>" to the time of the last counted read, so a record is counted
// at most once an hour per project; the table is emptied when it has grown
// past 20,000 entries, and starts empty at every start.
//
// Day settings: "memory_idle_days" (60) and "memory_unresolved_days" (30) of
// the project's .zorvane/settings.json, read on every call. A file that is
// missing, unreadable, not valid JSON or begins with a byte-order mark gives
// the defaults, as does a negative value; 0 is kept.
//
// Time: every operation that reads the clock has a form taking `now`, so
// callers and tests decide the time; the short forms read the system time.
//
// Errors: everything here is best effort and reports nothing. A missing
// handle, database, bucket or id reads as the zero state and writes nothing;
// an entry that does not decode reads with whatever fields decode.
//
// Thread-safety: free functions, safe from any thread. The throttle table is
// guarded by one mutex held only for its lookup and update, never across a
// database call. Each l1Update is one write transaction, so concurrent counts
// and confirmations of one record serialise and none is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/settings.h"
#include "base/timefmt.h"
#include "knowledge/codemap.h"
#include "memory/note.h"
#include "memory/records.h"
#include "projects/dbs.h"

namespace zv::knowledge {

inline constexpr std::string_view kL1StateBucket = "l1_state";
// How long a counted read holds back the next count of the same record.
inline constexpr std::chrono::seconds kLevel1ReadWindow{3600};
// The throttle table is emptied when it holds more than this many entries.
inline constexpr size_t kLevel1ThrottleMax = 20000;

// The trust state of one record. JSON keys in field order: "reads" (left out
// when 0), "last_read", "confirmed", "confirmed_by" (left out when empty),
// "missing_since", "review_since", "conflicts" (left out when empty); the
// times always written, the unset time as "0001-01-01T00:00:00Z".
struct L1State {
  int64_t Reads = 0;
  OffsetTime LastRead{};
  OffsetTime Confirmed{};
  std::string ConfirmedBy;
  OffsetTime MissingSince{};
  OffsetTime ReviewSince{};
  std::vector<std::string> Conflicts;  // decision note ids already announced
  bool operator==(const L1State&) const = default;
};

Json l1StateToJson(const L1State& s);
std::string encodeL1State(const L1State& s);
// Reads what decodes (keys ignoring case); text that is not JSON gives the
// zero state. The first error met is given in *err when asked for.
L1State decodeL1State(std::string_view json, Status* err = nullptr);

// The record's state; the zero state when there is none.
L1State l1Get(const projects::SessionsDBPtr& sdb, std::string_view id);
// Reads, changes and writes back one entry in one write transaction.
void l1Update(const projects::SessionsDBPtr& sdb, std::string_view id,
              const std::function<void(L1State&)>& change);
// Every entry that decodes as an object, by id.
std::map<std::string, L1State> l1All(const projects::SessionsDBPtr& sdb);

// Counts one read of each note ("n_") and code map ("cm_") id that the
// throttle lets through (Reads + 1, LastRead now); other ids are ignored.
void level1Seen(const projects::SessionsDBPtr& sdb, const std::vector<std::string>& ids);
void level1Seen(const projects::SessionsDBPtr& sdb, const std::vector<std::string>& ids,
                SysTime now);
// The throttle alone: whether a read of that record of that root at `now`
// counts (then `now` is kept for it). For the counting above and its tests.
bool level1ThrottlePass(std::string_view root, std::string_view id, SysTime now);
// Entries in the throttle table (tests).
size_t level1ThrottleSize();

// Confirmed = now, ConfirmedBy = agent, MissingSince and ReviewSince cleared;
// reads and announced conflicts kept. Does not check that the record exists.
void level1Confirm(const projects::SessionsDBPtr& sdb, std::string_view id, std::string_view agent);
void level1Confirm(const projects::SessionsDBPtr& sdb, std::string_view id, std::string_view agent,
                   SysTime now);

// A day count of the project's settings: the picked value, else the default
// (no file, a file that is not JSON or begins with a byte-order mark, an
// absent or negative value).
using SettingsDaysPicker = std::function<std::optional<int64_t>(const Settings&)>;
int64_t settingsDays(const std::string& root, const SettingsDaysPicker& pick, int64_t def);
int64_t memoryIdleDays(const std::string& root);        // "memory_idle_days", 60
int64_t memoryUnresolvedDays(const std::string& root);  // "memory_unresolved_days", 30

// Idle: idle days > 0 and more than that many 24 hours between the last touch
// (latest of base, LastRead, Confirmed; zero is never idle) and now.
bool level1Idle(SysTime base, int64_t idleDays, SysTime now, const L1State& s);

// The mark of one record for one read.
struct Level1Mark {
  std::string Source;
  OffsetTime Created{};
  std::string Session;
  std::string Task;
  std::vector<std::string> Conflicts;  // sorted
  bool Review = false;
  bool Idle = false;
  int64_t Reads = 0;
  bool operator==(const Level1Mark&) const = default;
};

// The level-1 view of one read: all states, the decision conflicts (empty in
// the light view), the idle days of the project and the one `now` every
// idleness test of the view uses.
struct Level1Marks {
  std::map<std::string, L1State> state;
  std::map<std::string, std::vector<std::string>> conflicts;
  int64_t idleDays = 60;
  SysTime now{};

  Level1Mark Note(const memory::Note& n) const;
  Level1Mark Codemap(const CodeMapEntry& m) const;
};

// Without the decision conflict scan (the per-prompt memory brief).
Level1Marks loadLevel1MarksLite(const projects::SessionsDBPtr& sdb);
Level1Marks loadLevel1MarksLite(const projects::SessionsDBPtr& sdb, SysTime now);
// The light view with the given decision conflicts; the full view
// (loadLevel1Marks) is this with the conflict scan's result.
Level1Marks loadLevel1MarksWith(const projects::SessionsDBPtr& sdb,
                                std::map<std::string, std::vector<std::string>> conflicts,
                                SysTime now);
// With the decision conflicts; defined beside the conflict scan.
Level1Marks loadLevel1Marks(const projects::SessionsDBPtr& sdb);

// Records a level-1 timeline event: that agent, kind, action and object id,
// the summary collapsed and cut to 200 bytes.
void level1Event(const std::string& root, std::string_view kind, std::string_view action,
                 std::string_view agent, std::string_view objectID, std::string_view summary);

// "codemap" for "cm_" ids, "memory" for ids that are not notes; for a note
// "trap" (a trap tag), "decision" or "fact" (its kind), else "fact" (also a
// note that is not found, or no handle).
std::string level1KindOf(const projects::SessionsDBPtr& sdb, std::string_view id);
std::string level1KindOfNote(const memory::Note& n);
// A tag, trimmed and lower-cased, is "trap", "traps", "trappola" or "trappole".
bool noteIsTrap(const memory::Note& n);

// The task key a memory_set payload (a JSON object text) names first: its
// "task" trimmed, else the first of its "tasks", else "".
std::string firstTaskKey(std::string_view payload);

// Gives each of the notes that has neither session nor task the session and
// task (stored as they are: no history, no event, no team event). Nothing
// when both are empty.
void level1StampNotes(const projects::SessionsDBPtr& sdb, const std::vector<std::string>& noteIDs,
                      std::string_view session, std::string_view task);

// Records a "corrected" event for each id the new memory's payload declares
// it supersedes (its own "supersedes", then its note items' when the items
// pair with the memory's note children), repeats dropped; gives those ids.
std::vector<std::string> level1Corrections(const projects::SessionsDBPtr& sdb,
                                           const std::string& root, std::string_view agent,
                                           std::string_view payload, const memory::Memory& stored);

}  // namespace zv::knowledge
