// The daemon's side of a self-update: whether this copy can update itself,
// the one record of the current or last update with its stages, the update
// run (fetch and proof in selfupdate/download.h, then the new file beside the
// program, its start-up check, the swap, the hand-off marker and the
// successor), and the successor's side of the hand-off (waiting for the
// predecessor's lock, adopting the dashboard sessions it handed over).
//
// An install of two files (this program running as zorvane-daemon beside the
// front program zorvane) gets both from one archive: each new file is
// written beside its old one, the full program is checked and swapped first,
// then the front; a failure of the second swap, or of the successor's start,
// puts both old files back.
//
// Stages: "downloading" → "verifying" → "installing" → "restarting"; any
// failure leaves the record not running in stage "failed" with the error. A
// successful update stays in "restarting" until the process ends. Every
// failure before the swap leaves the running program untouched and removes
// the new file.
//
// The hand-off marker ("zorvane.handoff" in the state folder, mode 0600)
// carries the SHA-256 of each live dashboard session token and its expiry,
// never a token. It grants sessions, so a successor adopts it only from a
// secured state folder, only when it names the predecessor's process id and
// was written less than 300 s ago; each handed-over session is taken once.
//
// Routes (behind the API guard): GET/POST "/api/self-update", POST
// "/api/self-update/reveal" (the program's folder in the file browser), POST
// "/api/self-update/quit"; anything else below "/api/self-update" is 404.
//
// Thread-safety: every function is safe from any thread. The self-update
// lock guards the record; the folder-writability cache and the handed-over
// session set have locks of their own; sessionHashes takes only the session
// table's lock (web/guards.h). At most one update runs per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "web/request.h"

namespace zv::entry {

// The new and prev paths beside the program file.
struct SelfUpdatePaths {
  std::string newPath;
  std::string prevPath;
};
SelfUpdatePaths selfUpdatePaths(const std::string& exe);

// Whether this copy can update itself; when not, a reason word ("service",
// "no_exe", "folder_read_only").
struct SelfUpdateSupport {
  bool supported = false;
  std::string reason;
};
SelfUpdateSupport selfUpdateSupported();
// DirWritable of `dir`, probing a folder at most once per 60 s.
bool cachedDirWritable(const std::string& dir);

void setSUStage(std::string stage);
std::string currentSUStage();
// {"supported","reason","build","running","stage","error","target"[,"prev_available"]}.
Json selfUpdateView();
// False when an update already runs; else starts one for the announced target.
bool startSelfUpdate(const std::string& target);
void failSelfUpdate(const Status& err);

// Runs the new program with "self-check" (ZVX_HANDOFF_PID unset) and checks
// its answer against the announced build; the child is killed after 30 s.
Status preflightSelfCheck(const std::string& newPath, const std::string& build);
Status checkSelfCheckOutput(std::string_view out, std::string_view build);

// This process's environment without the variable `name` (compared exactly).
std::vector<std::pair<std::string, std::string>> envWithout(std::string_view name);

struct HandoffMarker {
  int oldPid = 0;
  std::string exe, prev, stamp;
  int64_t at = 0;                           // Unix seconds
  std::map<std::string, int64_t> sessions;  // token SHA-256 hex → expiry (Unix seconds)
};
std::string handoffMarkerPath();
Status writeHandoffMarker(int oldPid, const std::string& exe, const std::string& prev,
                          const std::string& build, int64_t at,
                          const std::map<std::string, int64_t>& sessions);
std::optional<HandoffMarker> readHandoffMarker();
void removeHandoffMarker();
// The live dashboard sessions: token SHA-256 hex → expiry in Unix seconds.
std::map<std::string, int64_t> sessionHashes();

// The successor's arguments: ours after the program name without "--service";
// "start" when none remain.
std::vector<std::string> successorArgs(const std::vector<std::string>& programArgs);
// Starts the program detached with ZVX_HANDOFF_PID=<oldPid>.
Status spawnSuccessor(const std::string& exe, int oldPid);

// Called by requireSingleInstance when handoffPID() is above 0: waits up to
// 120 s for the predecessor to end and for the instance lock (tried every
// 300 ms once the predecessor is gone); true when the lock is held.
bool waitHandoffLock();
void adoptHandoffMarker(int predecessorPid);
// The expiry of a handed-over session token, once; nullopt otherwise.
std::optional<std::chrono::system_clock::time_point> takeHandoffSession(std::string_view token);
// Closes the quit channel once.
void requestSelfQuit();

// The REST handler for "/api/self-update" and every path below it.
void apiSelfUpdate(web::Response& w, web::Request& r, const std::string& path);

// At start: the library's log sink, the session hand-off seam, the routes of
// the self-update and of the updates page, and the announced list of a build
// that carries one.
Status installSelfUpdate();

// Pieces with their inputs given (tests).
namespace selfupdate_detail {
using SteadyClock = std::chrono::steady_clock;
bool cachedDirWritableAt(const std::string& dir, SteadyClock::time_point now);
void resetDirWritableCache();
Status preflightSelfCheckWith(const std::string& newPath, const std::string& build,
                              std::chrono::milliseconds limit);
// The marker adopted from `path` when `secured`, at Unix time `now`; true when
// its sessions were taken.
bool adoptHandoffMarkerFrom(const std::string& path, int predecessorPid, int64_t now, bool secured);
std::optional<HandoffMarker> readHandoffMarkerFrom(const std::string& path);
Status writeHandoffMarkerTo(const std::string& path, const HandoffMarker& m);
std::optional<std::chrono::system_clock::time_point> takeHandoffSessionAt(
    std::string_view token, std::chrono::system_clock::time_point now);
void resetHandoffSessions();
size_t handoffSessionCount();
struct LockWait {
  std::chrono::milliseconds limit{120'000};
  std::chrono::milliseconds interval{300};
  std::function<bool(int)> alive;
  std::function<Status()> acquire;
  std::function<SteadyClock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
bool waitHandoffLockWith(int predecessorPid, const LockWait& lw);
// Resets the record and the service flag view for tests.
void resetSelfUpdateStatus();
}  // namespace selfupdate_detail

}  // namespace zv::entry
