/*
 * Keeps a capped JSON list of daemon starts, puts a note on the timeline after big or slow index
 * runs, and builds low-disk alerts. The public start and volume functions mostly pass the real
 * path, version, pid, state folder or volume lookup to sysevents_detail, whose functions take
 * these as arguments. Start records are read and rewritten as a whole file under gStartsMu. Both
 * ways to a disk alert end in diskLowAlertNamed, which holds the thresholds.
 */
#include "projects/sysevents.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/brand.h"
#include "base/disk.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/statedir.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/disk.h"
#include "projects/timeline.h"

namespace zv::projects {
namespace {

// Process-wide: it orders the reads and writes of the start records on disk.
std::mutex gStartsMu;

constexpr uint64_t kGiB = 1073741824ULL;

Json startToJson(const SystemStart& s) {
  Json j = Json::object();
  j["ts"] = formatRFC3339Nano(s.TS);
  if (!s.Version.empty()) j["version"] = s.Version;
  if (s.PID != 0) j["pid"] = s.PID;
  return j;
}

// The caller must hold gStartsMu. An absent or null field keeps its default, but one entry of a
// wrong type or with a bad time empties the whole result, including entries already read; the next
// startRecordTo then begins a new list.
std::vector<SystemStart> readLocked(const std::string& path) {
  std::vector<SystemStart> out;
  auto bytes = readFileCapped(path, 16u << 20);
  if (!bytes) return out;
  auto j = parseJSON(*bytes);
  if (!j || !j->is_array()) return out;
  for (const Json& e : *j) {
    if (!e.is_object()) return {};
    SystemStart s;
    if (const Json* ts = findKeyCI(e, "ts"); ts != nullptr && !ts->is_null()) {
      if (!ts->is_string()) return {};
      auto t = parseRFC3339(ts->get<std::string>());
      if (!t) return {};
      s.TS = *t;
    }
    if (const Json* v = findKeyCI(e, "version"); v != nullptr && !v->is_null()) {
      if (!v->is_string()) return {};
      s.Version = v->get<std::string>();
    }
    if (const Json* p = findKeyCI(e, "pid"); p != nullptr && !p->is_null()) {
      if (!p->is_number_integer()) return {};
      s.PID = p->get<int>();
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The local midnight one calendar day after the given local midnight.
SysTime nextLocalDay(SysTime dayStart) {
  time_t t = static_cast<time_t>(unixSeconds(dayStart));
  struct tm tm {};
  localtime_r(&t, &tm);
  // mktime normalises the date, so 31 January plus one becomes 1 February.
  tm.tm_mday += 1;
  // Lets mktime work out whether daylight saving applies on the new date. Adding 86400 seconds
  // instead would miss midnight on days of 23 or 25 hours.
  tm.tm_isdst = -1;
  return fromUnixSeconds(static_cast<int64_t>(mktime(&tm)));
}

std::string fmtPct(double pct) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", pct);
  return buf;
}

std::optional<Alert> diskLowAlertNamed(const std::string& folder, const std::string& volume) {
  if (trimSpace(folder).empty()) return std::nullopt;
  auto ds = diskSpace(folder);
  // The zero test also protects the division below.
  if (!ds || ds->totalBytes == 0) return std::nullopt;
  const uint64_t free = ds->freeBytes, total = ds->totalBytes;
  const double pct = static_cast<double>(free) * 100.0 / static_cast<double>(total);
  // Both limits must be met to stay quiet: 9 GiB free of 100 is 9 % and warns, and 1.5 GiB free of
  // 10 is 15 % but still warns for being under 2 GiB.
  if (pct >= 10 && free >= 2 * kGiB) return std::nullopt;
  Alert a;
  // Built from the volume alone, without project or figures, so the key stays the same while the
  // free space changes.
  a.Key = "|disk_low|" + volume;
  a.Kind = "disk_low";
  a.Severity = (pct < 3 || free < kGiB) ? "error" : "warn";
  a.Title = "Low disk space on " + volume;
  a.Detail = diskFmt(free) + " free of " + diskFmt(total) + " (" + fmtPct(pct) + "%)";
  a.Fix = "Free space on " + volume +
          ": the index, the memory and the trace stop being written when the disk is full.";
  a.LangKey = "app.alerts.disk_low";
  a.Params["volume"] = volume;
  a.Params["free"] = diskFmt(free);
  a.Params["pct"] = fmtPct(pct);
  a.Params["total"] = diskFmt(total);
  a.Route = "alerts";
  a.sub = volume;
  return a;
}

}  // namespace

std::string systemStartsPath() {
  return stateFile(std::string(brand::kSlug) + ".starts.json");
}

std::vector<SystemStart> systemStartsRead() {
  return sysevents_detail::startsReadFrom(systemStartsPath());
}

void systemStartRecord(SysTime t) {
  sysevents_detail::startRecordTo(systemStartsPath(), t, appVersion(),
                                  static_cast<int>(::getpid()));
}

std::vector<SystemStart> systemStartsOn(SysTime dayStart) {
  return sysevents_detail::startsOnFrom(systemStartsPath(), dayStart);
}

void systemNoteIndex(const std::string& root, int64_t updated, int64_t unchanged, int64_t removed,
                     int64_t files, int64_t symbols, double seconds) {
  // Skipped only when the run was both small and fast: 10 updated plus 10 removed files reach 20
  // and are noted even after one second. Unchanged files do not count.
  if (updated + removed < 20 && seconds < 5) return;
  Event ev;
  ev.Kind = "index";
  ev.Action = "done";
  ev.ObjectID = "index";
  ev.Agent = std::string(brand::kSlug);
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "index: %lld files updated, %lld removed, %lld unchanged \xE2\x80\x94 %lld files, "
                "%lld symbols in %.1fs",
                static_cast<long long>(updated), static_cast<long long>(removed),
                static_cast<long long>(unchanged), static_cast<long long>(files),
                static_cast<long long>(symbols), seconds);
  ev.Summary = buf;
  // Json keeps insertion order, so the keys are written in the order set here.
  Json diff = Json::object();
  diff["files"] = files;
  diff["removed"] = removed;
  diff["seconds"] = seconds;
  diff["skipped"] = unchanged;
  diff["symbols"] = symbols;
  diff["updated"] = updated;
  ev.DiffJSON = encodeJSON(diff);
  emitEventLocal(root, std::move(ev));
}

std::string diskFmt(uint64_t bytes) {
  const double gb = static_cast<double>(bytes) / static_cast<double>(kGiB);
  char buf[64];
  // The format is chosen before rounding: 12.4 gives "12 GB", while 9.96 still takes the second
  // form and prints "10.0 GB".
  if (gb >= 10)
    std::snprintf(buf, sizeof buf, "%.0f GB", gb);
  else
    std::snprintf(buf, sizeof buf, "%.1f GB", gb);
  return buf;
}

Json alertToJson(const Alert& a) {
  Json j = Json::object();
  j["key"] = a.Key;
  j["project"] = a.Project;
  j["project_name"] = a.ProjectName;
  j["kind"] = a.Kind;
  j["severity"] = a.Severity;
  j["title"] = a.Title;
  j["detail"] = a.Detail;
  j["fix"] = a.Fix;
  j["lang_key"] = a.LangKey;
  // Starts as an object so that an alert without parameters gives {} and not null.
  Json params = Json::object();
  for (const auto& [k, v] : a.Params)
    params[k] = v;  // std::map: ascending key order
  j["params"] = std::move(params);
  j["projects"] = a.Projects;
  j["route"] = a.Route;
  return j;
}

std::optional<Alert> diskLowAlert(const std::string& folder) {
  if (trimSpace(folder).empty()) return std::nullopt;
  return diskLowAlertNamed(folder, sysevents_detail::volumeName(folder));
}

std::vector<Alert> alertsDiskVolumes(const std::vector<AlertProject>& projects) {
  return sysevents_detail::alertsDiskVolumesWith(projects, stateDir(),
                                                 sysevents_detail::volumeName);
}

namespace sysevents_detail {

std::vector<SystemStart> startsReadFrom(const std::string& path) {
  std::lock_guard lk(gStartsMu);
  return readLocked(path);
}

void startRecordTo(const std::string& path, SysTime t, const std::string& version, int pid) {
  // Held from the read to the write; otherwise two threads could read the same list and one would
  // overwrite the other's entry.
  std::lock_guard lk(gStartsMu);
  std::vector<SystemStart> starts = readLocked(path);
  starts.push_back(SystemStart{t, version, pid});
  // Cuts from the front, where the oldest entries are: 201 entries lose one, and a longer file is
  // also brought down to the last 200.
  if (starts.size() > kMaxSystemStarts)
    starts.erase(starts.begin(), starts.end() - static_cast<std::ptrdiff_t>(kMaxSystemStarts));
  Json arr = Json::array();
  for (const auto& s : starts)
    arr.push_back(startToJson(s));
  logIfFailed("save start records", writeFileAtomic(path, encodeJSON(arr), 0600));
}

std::vector<SystemStart> startsOnFrom(const std::string& path, SysTime dayStart) {
  std::vector<SystemStart> starts;
  {
    std::lock_guard lk(gStartsMu);
    starts = readLocked(path);
  }
  const SysTime next = nextLocalDay(dayStart);
  std::optional<SystemStart> prev;
  std::vector<SystemStart> day;
  for (const auto& s : starts) {
    // The end is exclusive, so a start exactly at the next midnight belongs to the next day.
    if (s.TS >= dayStart && s.TS < next) {
      day.push_back(s);
    } else if (s.TS < dayStart && (!prev || s.TS > prev->TS)) {
      // Picks the latest earlier start by time and not by position, so the result holds even if
      // the file is out of order.
      prev = s;
    }
  }
  std::vector<SystemStart> out;
  if (prev) out.push_back(*prev);
  out.insert(out.end(), day.begin(), day.end());
  return out;
}

std::string volumeName(const std::string& folder) {
  return platform::mountPointOf(folder);
}

std::vector<Alert> alertsDiskVolumesWith(
    const std::vector<AlertProject>& projects, const std::string& stateFolder,
    const std::function<std::string(const std::string& folder)>& volumeOf) {
  struct Vol {
    std::string name;
    std::string path;
    std::vector<std::string> projects;
  };
  std::vector<Vol> vols;
  auto add = [&](const std::string& id, const std::string& folder) {
    if (trimSpace(folder).empty()) return;
    std::string name = volumeOf(folder);
    // Without this, all folders whose volume is unknown would share the empty name and be merged
    // into one entry.
    if (name.empty()) name = folder;
    Vol* v = nullptr;
    for (auto& existing : vols)
      if (existing.name == name) v = &existing;
    if (v == nullptr) {
      vols.push_back(Vol{name, folder, {}});
      // Taken after push_back, which may move the elements and make earlier pointers invalid.
      v = &vols.back();
    }
    // The state folder comes with an empty id: its volume is checked but lists no project for it.
    // If only the state folder is there, params.projects is "0".
    if (!id.empty()) v->projects.push_back(id);
  };
  for (const auto& p : projects)
    add(p.ID, p.Root);
  add("", stateFolder);
  std::vector<Alert> out;
  for (const auto& v : vols) {
    // Free space is measured once per volume, at the first folder found on it.
    auto a = diskLowAlertNamed(v.path, v.name);
    if (!a) continue;
    a->Projects = v.projects;
    a->Params["projects"] = std::to_string(v.projects.size());
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace sysevents_detail
}  // namespace zv::projects
