/*
 * Answers a project's index, database and system-log requests in JSON: a handler resolves the id
 * to a folder or a store, replies with an error and returns if that fails, then calls the layer
 * below and shapes its result. Handlers that start a run first take a claim from idxClaim, which
 * yields a generation number and whether the claim was won. The winner passes that number to
 * startRun, or to idxEndAs when it must give up before the run starts. A claim that is won has to
 * reach one of the two.
 */
#include "views/indexroutes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/gosafe.h"
#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "index/progress.h"
#include "index/record.h"
#include "index/store.h"
#include "index/watcher.h"
#include "projects/dbs.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/split.h"
#include "projects/syslog.h"

namespace zv::views {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kSysLogDefaultLimit = 5000;
constexpr size_t kControlBodyLimit = 4096;
// 64 shifted left by 20 bits is 67108864 bytes, or 64 MiB.
constexpr size_t kArchiveBodyLimit = 64u << 20;

// Stops the watcher and indexes the whole project in the background.
void startRun(const std::string& root, const projects::StorePtr& store, uint64_t gen) {
  // The background run restarts the watcher, so this stop has to come before the task is queued;
  // afterwards it could hit the restarted one.
  index::stopWatch(root);
  // The lambda copies the folder, the store pointer and the generation, because the caller's
  // references may be gone when the task runs.
  goSafe("bootstrap " + root,
         [root, store, gen] { projects::runBootstrap(root, store, static_cast<int64_t>(gen)); });
}

Json progressOf(const std::string& root) {
  return index::idxSnapshot(root).first.progressJSON();
}

// A default time gives the fixed year 1 text instead of a local date. Others are cut to whole
// seconds: 12:00:05.9 is written as 12:00:05.
std::string noFraction(SysTime t) {
  if (t == SysTime{}) return "0001-01-01T00:00:00Z";
  OffsetTime o = localOffsetTime(std::chrono::time_point_cast<std::chrono::seconds>(t));
  return formatOffsetTime(o);
}

Json countsJSON(const std::map<std::string, int64_t>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m)
    j[k] = v;
  return j;
}

}  // namespace

// Opens the store before it claims the run, so a store that cannot be opened leaves no claim to
// give back.
void triggerBootstrap(const std::string& id) {
  std::optional<AppProject> p = projectByID(id);
  if (!p) return;
  Result<projects::StorePtr> store = projects::services().handles().store(id);
  if (!store.isOk()) return;
  auto [gen, claimed] = index::idxClaim(p->Path);
  if (claimed) startRun(p->Path, store.value(), gen);
}

// A run that is already going is no error here: the reply still says ok and running, with
// "already" added. The store is opened before the claim, so the 503 path holds nothing that needs
// ending.
void apiBootstrap(web::Request& /*r*/, HttpResponse& w, const std::string& id) {
  std::optional<AppProject> p = projectByID(id);
  if (!p) return writeErr(w, 404, "project not found");
  Result<projects::StorePtr> store = projects::services().handles().store(id);
  if (!store.isOk()) return writeErr(w, 503, "cannot open store: " + store.message());
  Json j = Json::object();
  j["ok"] = true;
  j["running"] = true;
  auto [gen, claimed] = index::idxClaim(p->Path);
  if (claimed)
    startRun(p->Path, store.value(), gen);
  else
    j["already"] = true;
  writeJSON(w, j);
}

// Claims the run first, unlike apiBootstrap, because the index must not be emptied while another
// run fills it; a lost claim is a 409. From then on each failure path has to end the claim, or
// later claims for this folder would find a run that never finishes.
void apiReinit(web::Request& /*r*/, HttpResponse& w, const std::string& id) {
  std::optional<AppProject> p = projectByID(id);
  if (!p) return writeErr(w, 404, "project not found");
  auto [gen, claimed] = index::idxClaim(p->Path);
  if (!claimed) return writeErr(w, 409, "bootstrap already running");
  Result<projects::StorePtr> store = projects::services().handles().store(id);
  if (!store.isOk()) {
    // Ends the claim under its own generation before the error goes out.
    index::idxEndAs(p->Path, gen, "done", "Failed");
    return writeErr(w, 503, "cannot open store: " + store.message());
  }
  // startRun stops the watcher too, but only after the reset; this call makes sure it is stopped
  // before the index is emptied.
  index::stopWatch(p->Path);
  if (Status st = store.value()->reset(); !st.isOk()) {
    index::idxEndAs(p->Path, gen, "done", "Failed");
    return writeErr(w, 500, "cannot reset index: " + st.message());
  }
  startRun(p->Path, store.value(), gen);
  Json j = Json::object();
  j["ok"] = true;
  j["running"] = true;
  writeJSON(w, j);
}

// Reads {"action": "..."} from the body. A missing or null action stays the empty string and ends
// in the 400 of the last branch, while an action of another type is refused as bad JSON.
void apiIndexControl(web::Request& r, HttpResponse& w, const std::string& id) {
  std::optional<AppProject> p = projectByID(id);
  if (!p) return writeErr(w, 404, "project not found");
  web::BodyRead b = r.readBody(kControlBodyLimit);
  std::string action;
  {
    // With false as the last argument the parser does not throw on malformed text; it returns a
    // discarded value, which the next check catches.
    nlohmann::json j = nlohmann::json::parse(b.bytes, nullptr, false);
    if (b.failed || b.busy || j.is_discarded() || !j.is_object())
      return writeErr(w, 400, "bad JSON");
    auto it = j.find("action");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_string()) return writeErr(w, 400, "bad JSON");
      action = it->get<std::string>();
    }
  }
  Json out = Json::object();
  out["ok"] = true;
  out["action"] = action;
  if (action == "start") {
    Result<projects::StorePtr> store = projects::services().handles().store(id);
    if (!store.isOk()) return writeErr(w, 503, "cannot open store: " + store.message());
    auto [gen, claimed] = index::idxClaim(p->Path);
    if (claimed)
      startRun(p->Path, store.value(), gen);
    else
      out["already"] = true;
  } else if (action == "pause" || action == "resume" || action == "stop") {
    // A refused pause, resume or stop is reported inside a normal reply, as ok false with
    // not_running, and not as an HTTP error.
    if (!index::idxControl(p->Path, action)) {
      out["ok"] = false;
      out["not_running"] = true;
    }
  } else {
    return writeErr(w, 400, "action must be start, pause, resume or stop");
  }
  // Read after the action, so the snapshot is taken once the claim or control call has returned.
  out["progress"] = progressOf(p->Path);
  writeJSON(w, out);
}

// Skips the project lookup and asks for the store directly, so it has to tell an unknown project
// (404) from a store that cannot be opened (503) by the status.
void apiStats(web::Request& /*r*/, HttpResponse& w, const std::string& id) {
  Result<projects::StorePtr> store = projects::services().handles().store(id);
  if (!store.isOk()) {
    if (projects::isProjectNotFound(store.status())) return writeErr(w, 404, store.message());
    return writeErr(w, 503, store.message());
  }
  Result<index::Stats> stats = store.value()->getStats();
  if (!stats.isOk()) return writeErr(w, 500, stats.message());
  int64_t calls = 0;
  // The sessions database is optional here: without it the count stays 0 and the other figures are
  // still sent.
  if (projects::SessionsDBPtr sdb = projects::services().handles().sdb(id))
    calls = static_cast<int64_t>(projects::SavingsStore(sdb).List().size());
  const index::Stats& s = stats.value();
  Json j = Json::object();
  j["files"] = s.FileCount;
  j["symbols"] = s.SymbolCount;
  j["languages"] = countsJSON(s.Languages);
  j["extensions"] = countsJSON(s.Extensions);
  j["kinds"] = countsJSON(s.Kinds);
  j["last_indexed"] = noFraction(s.LastUpdate);
  j["mcp_calls"] = calls;
  writeJSON(w, j);
}

void apiSavings(web::Request& r, HttpResponse& w, const std::string& id) {
  std::vector<projects::SavedRecord> recs =
      projects::SavingsStore(projects::services().handles().sdb(id))
          .ListByDate(r.queryValue("date"));
  // A day without records is answered with JSON null, not with an empty array; a client has to
  // accept both forms.
  if (recs.empty()) return writeJSON(w, Json(nullptr));
  // Sends the records in the opposite order to the one ListByDate returns.
  std::reverse(recs.begin(), recs.end());
  Json out = Json::array();
  for (const projects::SavedRecord& rec : recs)
    out.push_back(projects::savedRecordToJson(rec));
  writeJSON(w, out);
}

void apiDBStats(web::Request& /*r*/, HttpResponse& w, const std::string& id) {
  std::optional<AppProject> p = projectByID(id);
  if (!p) return writeErr(w, 404, "project not found");
  Json dbs = Json::array();
  for (const projects::DBStat& s : projects::dbStatsForRoots({*p}))
    dbs.push_back(projects::dbStatToJson(s));
  Json j = Json::object();
  j["dbs"] = std::move(dbs);
  j["warn_bytes"] = projects::kDBWarnBytes;
  writeJSON(w, j);
}

// One route both requests and cancels an archive. A body of {"name": "a"} makes a request and
// replies pending true; adding "cancel": true withdraws it and replies pending false. A missing or
// null name is passed on as an empty string.
void apiDBArchive(web::Request& r, HttpResponse& w, const std::string& id) {
  std::optional<AppProject> p = projectByID(id);
  if (!p) return writeErr(w, 404, "project not found");
  web::BodyRead b = r.readBody(kArchiveBodyLimit);
  std::string name;
  bool cancel = false;
  {
    if (!b.ok()) return writeErr(w, 400, "bad json");
    nlohmann::json j = nlohmann::json::parse(b.bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return writeErr(w, 400, "bad json");
    if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return writeErr(w, 400, "bad json");
      name = it->get<std::string>();
    }
    if (auto it = j.find("cancel"); it != j.end() && !it->is_null()) {
      if (!it->is_boolean()) return writeErr(w, 400, "bad json");
      cancel = it->get<bool>();
    }
  }
  Status st =
      cancel ? projects::cancelArchive(p->Path, name) : projects::requestArchive(p->Path, name);
  if (!st.isOk()) return writeErr(w, 400, st.message());
  Json j = Json::object();
  j["ok"] = true;
  j["pending"] = !cancel;
  writeJSON(w, j);
}

// Reads leading digits and ignores what follows: "12abc" gives 12, "abc" and an empty value give
// 5000, and "99999999999" is clamped to 2147483647.
int sysLogLimit(const std::string& value) {
  const char* s = value.c_str();
  char* end = nullptr;
  // strtoll sets errno only on a range error and never clears it, so an old ERANGE would otherwise
  // be taken for this call's.
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  // No character consumed means no number was found. This differs from a real "0", which is
  // returned as 0.
  if (end == s) return kSysLogDefaultLimit;
  // On ERANGE strtoll returns the largest or smallest long long, so the sign of v picks the int
  // limit to return.
  if (errno == ERANGE || v > std::numeric_limits<int>::max())
    return v < 0 ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

void apiSysLog(web::Request& r, HttpResponse& w, const std::string& id) {
  std::optional<AppProject> p = projectByID(id);
  if (!p) return writeErr(w, 404, "project not found");
  std::string day = r.queryValue("date");
  // No date means today in local time; the day used is sent back in the reply.
  if (day.empty()) day = formatLocal(nowTime(), "%Y-%m-%d");
  int limit = r.hasQuery("limit") ? sysLogLimit(r.queryValue("limit")) : kSysLogDefaultLimit;
  std::vector<projects::SysLogEntry> entries =
      projects::SysLogQuery(p->Path, day, r.queryValue("cat"), limit);
  Json list = Json::array();
  for (const projects::SysLogEntry& e : entries)
    list.push_back(projects::sysLogEntryToJson(e));
  Json j = Json::object();
  j["date"] = day;
  // Counts the entries in this reply, so it is taken after the limit was passed to the query.
  j["count"] = entries.size();
  j["entries"] = std::move(list);
  writeJSON(w, j);
}

void apiSysLogDates(web::Request& /*r*/, HttpResponse& w, const std::string& id) {
  std::optional<AppProject> p = projectByID(id);
  if (!p) return writeErr(w, 404, "project not found");
  Json out = Json::array();
  for (const std::string& d : projects::SysLogDates(p->Path))
    out.push_back(d);
  writeJSON(w, out);
}

// Does not fall back to today as apiSysLog does: a request without a date is refused, so leaving
// it out cannot delete the current day's log.
void apiSysLogDelete(web::Request& r, HttpResponse& w, const std::string& id) {
  std::optional<AppProject> p = projectByID(id);
  if (!p) return writeErr(w, 404, "project not found");
  std::string day = r.queryValue("date");
  if (day.empty()) return writeErr(w, 400, "missing date");
  if (Status st = projects::SysLogDeleteDay(p->Path, day); !st.isOk())
    return writeErr(w, 500, st.message());
  Json j = Json::object();
  j["ok"] = true;
  writeJSON(w, j);
}

}  // namespace zv::views
