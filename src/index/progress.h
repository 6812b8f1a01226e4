// The registry of index runs: for every project (by root key) the state of its
// latest full index run — phase, counts, the file being handled, a message for
// people, timing — and the requests to pause or stop it. The full run reports
// into it and checks in before every file (idxCheckpoint), which is where pause
// and stop take effect; the dashboard claims, controls and reads runs.
//
// Every operation finds the record under projectRootKey(root). Operations with
// a generation act only on the record of that generation (and most only while
// it runs); calls that do not match change nothing.
//
// The registry belongs to the run's services object (projects/services.h): a
// test that installs its own object starts with no record.
//
// Thread-safety: one mutex guards the whole registry; every operation holds it
// briefly. A paused run waits (on a condition variable) with the mutex let go,
// and its on-pause operation runs outside the mutex.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/timefmt.h"

namespace zv::index {

using Json = nlohmann::ordered_json;

// The state of one project's latest run.
struct IdxRun {
  bool Running = false;
  bool Paused = false;
  std::string Phase;  // "scan", "parse", "remove"; at the end "done", "stopped", "failed"
  int64_t Current = 0;
  int64_t Total = 0;
  int64_t Updated = 0;
  int64_t Skipped = 0;
  // Files in the index so far during the run (stored unchanged or parsed)
  // and their symbols; served while it runs, beside the final counts after.
  int64_t CountedFiles = 0;
  int64_t CountedSymbols = 0;
  bool HasResult = false;
  int64_t Files = 0;
  int64_t Symbols = 0;
  double Duration = 0;
  std::string File;
  std::string Message;
  // The line naming the source folders the default excludes left out ("" none).
  std::string LeftOut;
  std::vector<std::string> Dirs;
  std::string Root;
  SysTime Started{};
  SysTime Ended{};
  uint64_t gen = 0;
  SysTime parseStart{};
  std::chrono::nanoseconds pausedFor{0};
  SysTime pausedAt{};
  bool wantPause = false;
  bool wantStop = false;
  uint64_t wakeSeq = 0;  // bumped to wake a waiting run

  // Elapsed seconds and the estimate of seconds left (-1 when unknown).
  std::pair<double, double> timing(SysTime now) const;
  // The JSON object served to the dashboard.
  Json progressJSON() const;
};

// One row of the projects being indexed.
struct IdxBrief {
  std::string id;
  int64_t current = 0;
  int64_t total = 0;
  std::string phase;
  bool paused = false;
};
Json idxBriefToJson(const IdxBrief& b);

// (generation, claimed): (0, false) while a run is running.
std::pair<uint64_t, bool> idxClaim(const std::string& root);
uint64_t idxBegin(const std::string& root, int64_t total, const std::vector<std::string>& dirs);
void idxSetTotal(const std::string& root, uint64_t gen, int64_t total,
                 const std::vector<std::string>& dirs);
void idxSetPhase(const std::string& root, uint64_t gen, const std::string& phase,
                 const std::string& message);
void idxTick(const std::string& root, uint64_t gen, int64_t current, const std::string& message);
void idxTickFile(const std::string& root, uint64_t gen, int64_t current, const std::string& file,
                 int64_t updated, int64_t skipped);
// The files and symbols the run has in the index so far.
void idxCounted(const std::string& root, uint64_t gen, int64_t files, int64_t symbols);
// The run's check-in: true when it must stop; waits while paused (running
// onPause once, outside the lock, before the first wait).
bool idxCheckpoint(const std::string& root, uint64_t gen, const std::function<void()>& onPause);
// "stop", "pause" or "resume" for a running record; false otherwise.
bool idxControl(const std::string& root, const std::string& action);
bool idxStopRequested(const std::string& root, uint64_t gen);
void idxSetResult(const std::string& root, uint64_t gen, int64_t files, int64_t symbols,
                  double seconds);
// The run's line on the folders the default excludes left out; the progress
// answer gives it as "left_out" once the run has ended.
void idxSetLeftOut(const std::string& root, uint64_t gen, const std::string& line);
void idxEndAs(const std::string& root, uint64_t gen, const std::string& phase,
              const std::string& message);
void idxFail(const std::string& root, const std::string& message);
// A copy of the root's record; false when it has none.
std::pair<IdxRun, bool> idxSnapshot(const std::string& root);

struct IndexingDetail {
  std::vector<IdxBrief> rows;
  std::vector<std::string> ids;
  bool any = false;
};
IndexingDetail indexingProjectsDetail();
// (any running, the first project id with a running record or "").
std::pair<bool, std::string> indexingProjectID();

}  // namespace zv::index
