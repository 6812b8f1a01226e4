// Code map retirement and review. Code maps and the fact and trap notes that
// name symbols go stale when those symbols are renamed or deleted. A retire
// pass checks them against the project's current index: a record whose
// symbols all stay unresolvable is marked missing, goes under review after
// the project's memory_unresolved_days, and is retracted by the daemon itself
// (agent "zorvane", reason "auto: …") after codemap_retract_days more days
// under review; the marks clear as soon as one of its symbols resolves again.
// A pass also announces new decision conflicts.
//
// Passes come from a loop per project (30 s after it starts, then every
// 6 hours) and from the index after each write (10 s later, never sooner than
// 60 s after the start of the root's previous scheduled pass; many writes in
// that delay give one pass). Every pass takes the root's current symbol store
// and sessions database from the registry (never opening one) and is skipped
// when either is not open, so a project removed and added again is checked
// against its new index. Passes run on background tasks; an exception inside
// one is caught and dropped. Clock and timers come from a replaceable
// factory, so tests drive passes without waiting.
//
// Also: the review blocks of the resume text, the review tag of briefs, and
// the confirmation (or restoration) of a code map by a memory_set update.
//
// Thread-safety: the scheduler's pending set and last start times are
// guarded by one mutex, never held across a pass; the set of started loops
// is guarded by its own. A loop pass and a scheduled pass of one root may run
// at the same time; only the stores' single write transactions order them.
// All functions are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/timefmt.h"
#include "index/proof.h"
#include "knowledge/codemap.h"
#include "projects/dbs.h"
#include "projects/indexservices.h"

namespace zv::knowledge {

// The system agent of the daemon's own memory writes.
inline constexpr std::string_view kSystemAgent = "zorvane";

inline constexpr std::chrono::seconds kRetireLoopFirst{30};
inline constexpr std::chrono::hours kRetireLoopEvery{6};
inline constexpr std::chrono::seconds kRetireScheduleDelay{10};
inline constexpr std::chrono::seconds kRetireScheduleSpacing{60};
// Days a map retired by the daemon stays in the review text.
inline constexpr int kRetiredShownDays = 14;
inline constexpr size_t kReviewNoteLinesMax = 10;

// Starts the project's retire loop once per root for the life of the run
// (the started loops and the scheduler's state belong to the run's services
// object, projects/services.h, so a test that installs its own starts with
// none); nothing for an empty root or no store.
void startCodemapRetireLoop(const std::string& root, const projects::StorePtr& store);
// Asks for a pass of the store's root after an index write.
void scheduleCodemapRetire(const projects::StorePtr& store);
// One pass over the root's current store and sessions database, when both
// are open; exceptions are caught and dropped.
void runCodemapRetirePass(const std::string& root, SysTime now);

// One pass with one time for the whole pass; reports nothing.
void retireCodemaps(const projects::StorePtr& store, const projects::SessionsDBPtr& sdb,
                    const std::string& root, SysTime now);

// "codemap_retract_days" of the project's settings: 3 when the file cannot be
// read or decoded, the key is absent or negative; else the value (0 kept).
int64_t codemapRetractDays(const std::string& root);

// True when the map's symbols give at least one place and none is found.
bool codemapAllMissing(index::ProofSource& src, const CodeMapEntry& m);

// The payload object of a memory_set update: key → raw JSON value.
using ConfirmPayload = std::map<std::string, std::string>;
struct CodemapConfirm {
  std::string text;
  bool handled = false;  // false: not a code map id (or no such map); the caller answers
  Status status;         // the refusal or store error (handled true)
};
// Confirms (or restores, when retracted) the code map of that id, taking
// "files", "symbols", "keywords" and "summary" of the payload.
CodemapConfirm codemapConfirmFromMemorySet(const projects::StorePtr& store,
                                           const projects::SessionsDBPtr& sdb,
                                           const std::string& root, std::string_view agent,
                                           std::string_view id, const ConfirmPayload& payload);

// The "## DA RIVEDERE" and "## CODE MAPS RETIRED" blocks; empty when nothing
// is under review or recently retired.
std::string codemapsReviewText(const projects::SessionsDBPtr& sdb, SysTime now);
// "[DA RIVEDERE since <date>: no symbol found] " for a map under review, else "".
std::string codemapReviewTag(const CodeMapEntry& m);

}  // namespace zv::knowledge
