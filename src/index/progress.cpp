/*
 * Keeps one progress record per index root and lets other threads watch, pause, resume or stop the
 * run behind it. A run starts with idxClaim or idxBegin, which hand out a generation number, and
 * passes that number to the later setters, ticks and checkpoints. A call whose number no longer
 * matches the record does nothing, so a replaced run can't write over its successor. idxControl
 * only leaves requests in the record; the run acts on them when it calls idxCheckpoint or
 * idxStopRequested. The records are shared under one mutex, and readers get copies through
 * idxSnapshot and the indexingProjects calls.
 */
#include "index/progress.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/settings.h"
#include "index/rootkey.h"
#include "projects/datadir.h"
#include "projects/services.h"

namespace zv::index {
namespace {

// The runs of one daemon run, in its services object (a test's own object
// starts with none).
struct Registry {
  std::mutex mu;
  // Shared by the waiters of all roots, so wakers use notify_all and each waiter checks its own
  // record again.
  std::condition_variable cv;
  // Keyed by keyOf(root). An ended run keeps its record, so its result can still be read until a
  // new run of that root replaces it.
  std::map<std::string, IdxRun> runs;  // guarded by mu
  // One count for all roots, raised before use: the first run gets 1, and 0 never names a run.
  uint64_t counter = 0;                // guarded by mu
};

Registry& reg() {
  return projects::services().state<Registry>();
}

std::string keyOf(const std::string& root) {
  return indexRootKey(root);
}

// The record of a root when its generation matches (and, when running is
// true, it is running); null otherwise. Registry lock held.
IdxRun* match(Registry& r, const std::string& root, uint64_t gen, bool running) {
  auto it = r.runs.find(keyOf(root));
  if (it == r.runs.end() || it->second.gen != gen) return nullptr;
  if (running && !it->second.Running) return nullptr;
  return &it->second;
}

// Puts a fresh record in place of whatever the root had and returns its generation. Registry lock
// held. With a known total the run starts in "parse" with its clock set; with 0 it starts in
// "scan" and waits for idxSetTotal.
uint64_t newRecord(Registry& r, const std::string& root, int64_t total,
                   const std::vector<std::string>& dirs) {
  uint64_t gen = ++r.counter;
  SysTime now = nowTime();
  IdxRun rec;
  rec.Running = true;
  rec.Phase = "scan";
  rec.Total = total;
  rec.Message = "Starting\xE2\x80\xA6";
  rec.Dirs = dirs;
  rec.Root = root;
  rec.gen = gen;
  rec.Started = now;
  if (total > 0) {
    rec.Phase = "parse";
    rec.parseStart = now;
  }
  std::string key = keyOf(root);
  auto it = r.runs.find(key);
  // Replacing a run that is still going keeps its start time and any pending pause or stop, so a
  // request made between idxClaim and idxBegin isn't lost. An ended run hands over nothing.
  if (it != r.runs.end() && it->second.Running) {
    const IdxRun& old = it->second;
    rec.wantPause = old.wantPause;
    rec.wantStop = old.wantStop;
    rec.Started = old.Started;
    if (old.Paused || old.wantPause) {
      rec.Paused = true;
      // The pause restarts at now, the same instant as parseStart, so time paused under the old
      // record isn't subtracted from the new parse time.
      rec.pausedAt = now;
    }
  }
  r.runs[key] = std::move(rec);
  r.cv.notify_all();  // a run waiting under a replaced record re-checks and goes on
  return gen;
}

double secondsOf(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

// Returns elapsed and remaining seconds, with -1 for a remaining time that can't be told. Elapsed
// includes pauses; the estimate leaves them out. With Total 100, Current 25 and 10 active seconds,
// the rate is 2.5 per second and 75 / 2.5 gives 30 seconds left.
std::pair<double, double> IdxRun::timing(SysTime now) const {
  SysTime end = now;
  if (!Running) end = Ended == SysTime{} ? now : Ended;
  double elapsed = Started == SysTime{} ? 0 : secondsOf(end - Started);
  double eta = -1;
  if (Running && Phase == "parse" && parseStart != SysTime{} && Total > 0 && Current > 0) {
    auto active = now - parseStart - pausedFor;
    // A pause still going on isn't in pausedFor yet. Taking it off here holds the estimate still
    // while the run is paused.
    if (Paused && pausedAt != SysTime{}) active -= now - pausedAt;
    double secs = secondsOf(active);
    // The first two seconds give too short a sample for a rate, so the estimate stays -1.
    if (secs > 2) {
      double rate = static_cast<double>(Current) / secs;
      if (rate > 0) eta = static_cast<double>(Total - Current) / rate;
    }
  }
  return {elapsed, eta};
}

Json IdxRun::progressJSON() const {
  auto [elapsed, eta] = timing(nowTime());
  Json j = Json::object();
  j["running"] = Running;
  j["paused"] = Paused;
  j["phase"] = Phase;
  j["current"] = Current;
  j["total"] = Total;
  j["file"] = File;
  j["updated"] = Updated;
  j["skipped"] = Skipped;
  j["message"] = Message;
  // No dirs is sent as null, not as an empty array.
  j["dirs"] = Dirs.empty() ? Json(nullptr) : Json(Dirs);
  j["run"] = gen;
  j["elapsed_s"] = static_cast<int64_t>(elapsed);
  // The cast drops the fraction, and the unknown value stays -1.
  j["eta_s"] = static_cast<int64_t>(eta);
  if (Running) {
    j["files_so_far"] = CountedFiles;
    j["symbols_so_far"] = CountedSymbols;
  }
  if (HasResult && !Running) {
    j["files"] = Files;
    j["symbols"] = Symbols;
    // Rounded to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
    j["duration_s"] = std::round(Duration * 10) / 10;
  }
  if (!Running && !LeftOut.empty()) j["left_out"] = LeftOut;
  if (Started != SysTime{}) j["started"] = formatRFC3339UTC(Started);
  if (Ended != SysTime{}) j["ended"] = formatRFC3339UTC(Ended);
  return j;
}

Json idxBriefToJson(const IdxBrief& b) {
  Json j = Json::object();
  j["id"] = b.id;
  j["current"] = b.current;
  j["total"] = b.total;
  j["phase"] = b.phase;
  j["paused"] = b.paused;
  return j;
}

// The check and the insert share one lock, so of two callers racing for a root only one gets true.
// The other gets generation 0, which matches no record.
std::pair<uint64_t, bool> idxClaim(const std::string& root) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.runs.find(keyOf(root));
  if (it != r.runs.end() && it->second.Running) return {0, false};
  return {newRecord(r, root, 0, {}), true};
}

// Unlike idxClaim this takes over even a running root; calls made with the old generation then
// have no effect.
uint64_t idxBegin(const std::string& root, int64_t total, const std::vector<std::string>& dirs) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  return newRecord(r, root, total, dirs);
}

void idxSetTotal(const std::string& root, uint64_t gen, int64_t total,
                 const std::vector<std::string>& dirs) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  IdxRun* rec = match(r, root, gen, true);
  if (!rec) return;
  SysTime now = nowTime();
  rec->Total = total;
  rec->Dirs = dirs;
  rec->Phase = "parse";
  rec->parseStart = now;
  // Parse time counts from here, so pauses during the scan must not be subtracted from it. If the
  // run is paused right now, the pause is counted from this moment too.
  rec->pausedFor = std::chrono::nanoseconds(0);
  if (rec->Paused) rec->pausedAt = now;
}

void idxSetPhase(const std::string& root, uint64_t gen, const std::string& phase,
                 const std::string& message) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  IdxRun* rec = match(r, root, gen, true);
  if (!rec) return;
  rec->Phase = phase;
  rec->Message = message;
  rec->File.clear();
}

void idxTick(const std::string& root, uint64_t gen, int64_t current, const std::string& message) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  IdxRun* rec = match(r, root, gen, true);
  if (!rec) return;
  // Progress never moves back, so late or out-of-order ticks are harmless to the count. Past a
  // known total it is clamped: 12 of 10 is stored as 10.
  if (current > rec->Current) rec->Current = current;
  if (rec->Total > 0 && rec->Current > rec->Total) rec->Current = rec->Total;
  rec->Message = message;
}

void idxTickFile(const std::string& root, uint64_t gen, int64_t current, const std::string& file,
                 int64_t updated, int64_t skipped) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  IdxRun* rec = match(r, root, gen, true);
  if (!rec) return;
  // Here a count past the total is ignored, not clamped: with Total 10 and Current 8, a tick of 12
  // leaves 8. A total of 0 means not known yet and sets no limit.
  if (current > rec->Current && (rec->Total == 0 || current <= rec->Total)) rec->Current = current;
  rec->File = file;
  rec->Updated = updated;
  rec->Skipped = skipped;
}

void idxCounted(const std::string& root, uint64_t gen, int64_t files, int64_t symbols) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  IdxRun* rec = match(r, root, gen, true);
  if (!rec) return;
  rec->CountedFiles = files;
  rec->CountedSymbols = symbols;
}

// Called by the run between steps; blocks while a pause is wanted. True means stop; false means go
// on, which is also the answer when the record is gone or belongs to a newer run.
bool idxCheckpoint(const std::string& root, uint64_t gen, const std::function<void()>& onPause) {
  Registry& r = reg();
  std::string key = keyOf(root);
  bool firstPass = true;
  std::unique_lock<std::mutex> lock(r.mu);
  for (;;) {
    auto it = r.runs.find(key);
    if (it == r.runs.end() || it->second.gen != gen) return false;
    IdxRun& rec = it->second;
    // Looked at before the pause, so a stop wins when both are set.
    if (rec.wantStop) return true;
    if (!rec.wantPause) {
      if (rec.Paused) {
        SysTime now = nowTime();
        rec.Paused = false;
        // Closes the pause and adds its length to pausedFor, which timing() subtracts.
        rec.pausedFor += now - rec.pausedAt;
        rec.pausedAt = SysTime{};
      }
      return false;
    }
    if (!rec.Paused) {
      rec.Paused = true;
      rec.pausedAt = nowTime();
    }
    // Read under the lock before waiting, so a resume or stop that comes later always shows as a
    // changed number.
    uint64_t seq = rec.wakeSeq;
    if (firstPass) {
      firstPass = false;
      if (onPause) {
        // The mutex isn't recursive, so onPause runs without it and may call the functions here.
        // It runs at most once per checkpoint call. The record may be replaced meanwhile, so rec
        // must not be used after this.
        lock.unlock();
        onPause();
        lock.lock();
        continue;  // look again: a resume or stop may have come meanwhile
      }
    }
    r.cv.wait(lock, [&] {
      // Looks the record up on each wake instead of using rec, since another run may have taken
      // its place during the wait.
      auto i = r.runs.find(key);
      return i == r.runs.end() || i->second.gen != gen || i->second.wakeSeq != seq;
    });
  }
}

// Returns false when the root has no running run or the action is unknown.
bool idxControl(const std::string& root, const std::string& action) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.runs.find(keyOf(root));
  if (it == r.runs.end() || !it->second.Running) return false;
  IdxRun& rec = it->second;
  if (action == "stop") {
    // Clears the pause as well, and the new wakeSeq gets a paused run out of its wait to see the
    // stop.
    rec.wantPause = false;
    rec.wantStop = true;
    rec.wakeSeq++;
    r.cv.notify_all();
    return true;
  }
  if (action == "pause") {
    rec.wantPause = true;
    // In the scan phase the pause shows at once; in other phases Paused is set when the run
    // reaches its checkpoint. Nobody needs waking for a pause, so wakeSeq stays.
    if (rec.Phase == "scan" && !rec.Paused) {
      rec.Paused = true;
      rec.pausedAt = nowTime();
    }
    return true;
  }
  if (action == "resume") {
    rec.wantPause = false;
    if (rec.Phase == "scan" && rec.Paused) rec.Paused = false;
    rec.wakeSeq++;
    r.cv.notify_all();
    return true;
  }
  return false;
}

bool idxStopRequested(const std::string& root, uint64_t gen) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  // Matches an ended run too, so a stop can still be seen after idxEndAs.
  IdxRun* rec = match(r, root, gen, false);
  return rec && rec->wantStop;
}

void idxSetResult(const std::string& root, uint64_t gen, int64_t files, int64_t symbols,
                  double seconds) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  IdxRun* rec = match(r, root, gen, false);
  if (!rec) return;
  rec->HasResult = true;
  rec->Files = files;
  rec->Symbols = symbols;
  rec->Duration = seconds;
}

void idxSetLeftOut(const std::string& root, uint64_t gen, const std::string& line) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  IdxRun* rec = match(r, root, gen, false);
  if (!rec) return;
  rec->LeftOut = line;
}

void idxEndAs(const std::string& root, uint64_t gen, const std::string& phase,
              const std::string& message) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  IdxRun* rec = match(r, root, gen, false);
  if (!rec) return;
  rec->Running = false;
  rec->Paused = false;
  rec->Phase = phase;
  rec->Message = message;
  rec->File.clear();
  rec->Ended = nowTime();
  // A finished run shows a full count even if its last ticks fell short of the total.
  if (phase == "done" && rec->Total > 0) rec->Current = rec->Total;
  r.cv.notify_all();
}

// Takes no generation: it fails whichever run is going for the root and leaves an ended one as it
// was.
void idxFail(const std::string& root, const std::string& message) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.runs.find(keyOf(root));
  if (it == r.runs.end() || !it->second.Running) return;
  IdxRun& rec = it->second;
  rec.Running = false;
  rec.Paused = false;
  rec.Phase = "failed";
  rec.Message = message;
  rec.File.clear();
  rec.Ended = nowTime();
  r.cv.notify_all();
}

std::pair<IdxRun, bool> idxSnapshot(const std::string& root) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.runs.find(keyOf(root));
  if (it == r.runs.end()) return {IdxRun{}, false};
  IdxRun copy = it->second;
  copy.wakeSeq = 0;
  return {std::move(copy), true};
}

IndexingDetail indexingProjectsDetail() {
  // Running records are copied first, so the registry lock is free again before the project list
  // is fetched.
  std::map<std::string, IdxRun> running;
  {
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    for (const auto& [k, rec] : r.runs)
      if (rec.Running) running.emplace(k, rec);
  }
  IndexingDetail out;
  if (running.empty()) return out;
  // Set for a running root even when no project has that path, so any can be true while ids is
  // empty.
  out.any = true;
  for (const auto& p : projectsSnapshot()) {
    auto it = running.find(keyOf(p.Path));
    if (it == running.end()) continue;
    out.ids.push_back(p.ID);
    out.rows.push_back(
        IdxBrief{p.ID, it->second.Current, it->second.Total, it->second.Phase, it->second.Paused});
  }
  return out;
}

std::pair<bool, std::string> indexingProjectID() {
  auto d = indexingProjectsDetail();
  return {d.any, d.ids.empty() ? std::string() : d.ids.front()};
}

}  // namespace zv::index
