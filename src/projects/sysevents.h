// System events: what the daemon itself does that is worth keeping.
//
// - Daemon starts: "zorvane.starts.json" in the state folder, a JSON array of
//   {"ts", "version" (omitted when empty), "pid" (omitted when 0)}, oldest
//   first, at most 200 entries, mode 0600; one process-wide lock guards its
//   read-modify-write.
// - Index notes: after a large (20 or more files updated or removed) or slow
//   (5 s or more) index run, one timeline event of kind "index", action
//   "done" (emitEventLocal: this machine only, open databases only).
// - Low-disk alerts: one alert per volume holding a project or the state
//   folder that has less than 10 % or less than 2 GiB free ("error" below 3 %
//   or 1 GiB). Volumes are told apart by their mount point
//   (platform::mountPointOf); the volume name in the alert (key, title,
//   params.volume, sub) is that mount-point path as it stands.
//
// Thread-safety: every function is safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace zv::projects {
class SessionsDB;
}

namespace zv::projects {

using Json = nlohmann::ordered_json;

// One daemon start.
struct SystemStart {
  SysTime TS{};         // "ts"
  std::string Version;  // "version", omitted when empty
  int PID = 0;          // "pid", omitted when 0
};
inline constexpr size_t kMaxSystemStarts = 200;

std::string systemStartsPath();
// The starts in the file (empty when missing or undecodable).
std::vector<SystemStart> systemStartsRead();
// Appends this start (time, program version, our pid), keeping the newest 200.
void systemStartRecord(SysTime t);
// The starts of the local day that begins at dayStart, preceded by the last
// start before it (when there is one).
std::vector<SystemStart> systemStartsOn(SysTime dayStart);

// The index note of a run (see the header comment).
void systemNoteIndex(const std::string& root, int64_t updated, int64_t unchanged, int64_t removed,
                     int64_t files, int64_t symbols, double seconds);

// Bytes as gigabytes (2^30): "123 GB" from 10 on, else "9.5 GB".
std::string diskFmt(uint64_t bytes);

// An alert of the dashboard's alert list, with the members this area fills
// (the alert computation keeps first/last seen, dismissal and snooze itself).
struct Alert {
  std::string Key;                            // "key"
  std::string Project;                        // "project"
  std::string ProjectName;                    // "project_name"
  std::string Kind;                           // "kind"
  std::string Severity;                       // "severity"
  std::string Title;                          // "title"
  std::string Detail;                         // "detail"
  std::string Fix;                            // "fix"
  std::string LangKey;                        // "lang_key"
  std::map<std::string, std::string> Params;  // "params"
  std::vector<std::string> Projects;          // "projects"
  std::string Route;                          // "route"
  std::string sub;                            // not written to JSON
  // Kept by the alert computation (not written by alertToJson): when the
  // alert was first and last seen.
  SysTime FirstSeen{};
  SysTime LastSeen{};
  // Kept by the alert computation: a person dismissed the key; the end of a
  // snooze that still lies in the future at the pass.
  bool Dismissed = false;
  std::optional<SysTime> SnoozedUntil;
};
Json alertToJson(const Alert& a);

// The project side of the alert computation.
struct AlertProject {
  std::string ID;
  std::string Root;
  std::string Name;
  std::shared_ptr<SessionsDB> DB;  // none when the database is not open
  std::string IndexErr;            // why the index store did not open ("" when it did)
};

// The low-disk alert of the folder's volume, when it is low.
std::optional<Alert> diskLowAlert(const std::string& folder);
// One alert per low volume among the projects' folders and the state folder,
// listing the ids of the projects on it.
std::vector<Alert> alertsDiskVolumes(const std::vector<AlertProject>& projects);

namespace sysevents_detail {
std::vector<SystemStart> startsReadFrom(const std::string& path);
void startRecordTo(const std::string& path, SysTime t, const std::string& version, int pid);
std::vector<SystemStart> startsOnFrom(const std::string& path, SysTime dayStart);
// alertsDiskVolumes with the state folder and the volume lookup given.
std::vector<Alert> alertsDiskVolumesWith(
    const std::vector<AlertProject>& projects, const std::string& stateFolder,
    const std::function<std::string(const std::string& folder)>& volumeOf);
// The volume name of a folder: its mount point.
std::string volumeName(const std::string& folder);
}  // namespace sysevents_detail

}  // namespace zv::projects
