/*
 * Keeps configuration in memory and in JSON files: the machine-wide GlobalConfig, the project list
 * and each project's settings, plus duration texts and exclude patterns. Reading goes from a
 * capped file read through the JSON parser and typed member readers into a record; writing goes
 * back through the ToJson functions. The project list and the global state live for the whole
 * process behind locks, and callbacks that change them run with the lock held, so they must not
 * call back in. loadProjectList has to run before the list is used, or the file's entries are not
 * in it.
 */
#include "base/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/brand.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/statedir.h"
#include "base/text.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

namespace zv {

namespace {

using platform::cleanPath;
using platform::toSlash;

// 16u << 20 is 16,777,216 bytes, the limit handed to every read of a settings file here; the
// project list gets four times that.
constexpr size_t kMaxSettingsBytes = 16u << 20;
constexpr size_t kMaxProjectListBytes = 64u << 20;

// ---- typed member reads -----------------------------------------------------

// Each reader leaves the target alone for a missing or null member and fails
// for a member of another type.
Status readString(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::ok();
  if (!it->is_string()) return Status::error(std::string("member ") + key + ": not a text");
  *out = it->get<std::string>();
  return Status::ok();
}

// A number or a text is refused, not converted: 1 and "true" both fail.
Status readBool(const Json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::ok();
  if (!it->is_boolean()) return Status::error(std::string("member ") + key + ": not a bool");
  *out = it->get<bool>();
  return Status::ok();
}

// Leaving the optional unset for a missing or null member keeps "not configured" apart from an
// explicit false; plannerAutoPropose needs that to fall back to the machine default.
Status readOptBool(const Json& j, const char* key, std::optional<bool>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::ok();
  if (!it->is_boolean()) return Status::error(std::string("member ") + key + ": not a bool");
  *out = it->get<bool>();
  return Status::ok();
}

Status readOptInt(const Json& j, const char* key, std::optional<int64_t>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::ok();
  // The JSON library stores a parsed non-negative integer as unsigned 64-bit. 9223372036854775807
  // still fits int64_t, but 9223372036854775808 would turn negative in the cast, so it is refused
  // first.
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Status::error(std::string("member ") + key + ": number out of range");
    }
    *out = static_cast<int64_t>(u);
    return Status::ok();
  }
  // Floating-point numbers end here, even whole ones: 3.0 is an error, not 3.
  if (!it->is_number_integer())
    return Status::error(std::string("member ") + key + ": not an integer");
  *out = it->get<int64_t>();
  return Status::ok();
}

Status readStrings(const Json& j, const char* key, std::vector<std::string>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::ok();
  if (!it->is_array()) return Status::error(std::string("member ") + key + ": not a list");
  // Gathered in a local list so that a bad element, null included, leaves the caller's list as it
  // was.
  std::vector<std::string> v;
  for (const auto& e : *it) {
    if (!e.is_string())
      return Status::error(std::string("member ") + key + ": not a list of texts");
    v.push_back(e.get<std::string>());
  }
  *out = std::move(v);
  return Status::ok();
}

void putIfNotEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

template <class T>
void putIfSet(Json& j, const char* key, const std::optional<T>& v) {
  // Tests whether a value is present, not what it is, so an explicit false or 0 is written and
  // survives the round trip.
  if (v) j[key] = *v;
}

// ---- process-wide state -----------------------------------------------------

struct GlobalState {
  // Guards cfg; globalConfigUpdate holds it while its callback runs.
  std::mutex mu;
  GlobalConfig cfg;
  // Guards flushHook alone, so installing or fetching the hook does not wait for a change of cfg.
  std::mutex hookMu;
  std::function<void()> flushHook;
};

GlobalState& globalState() {
  // Process-wide and never destroyed, below the services object: the
  // machine's one global config file, read by detached tasks too.
  static auto* g = new GlobalState();
  return *g;
}

}  // namespace

// ---- AppProject / GlobalConfig ----------------------------------------------

Json appProjectToJson(const AppProject& p) {
  Json j = Json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["path"] = p.Path;
  if (p.Disabled) j["disabled"] = true;
  return j;
}

// Only a wrong type fails here; missing members keep their defaults. A missing id or path is
// caught later, when ProjectList::load asks loadedEntryProblem.
Result<AppProject> appProjectFromJson(const Json& j) {
  if (!j.is_object()) return Status::error("project entry: not an object");
  AppProject p;
  ZV_RETURN_IF_ERROR(readString(j, "id", &p.ID).wrap("project entry"));
  ZV_RETURN_IF_ERROR(readString(j, "name", &p.Name).wrap("project entry"));
  ZV_RETURN_IF_ERROR(readString(j, "path", &p.Path).wrap("project entry"));
  ZV_RETURN_IF_ERROR(readBool(j, "disabled", &p.Disabled).wrap("project entry"));
  return p;
}

Json globalConfigToJson(const GlobalConfig& c) {
  Json j = Json::object();
  Json list = Json::array();
  for (const auto& p : c.Projects)
    list.push_back(appProjectToJson(p));
  j["projects"] = std::move(list);
  putIfNotEmpty(j, "port", c.Port);
  putIfNotEmpty(j, "active_project", c.ActiveProject);
  putIfNotEmpty(j, "ui_lang", c.UILang);
  putIfSet(j, "planner_auto_propose", c.PlannerAutoPropose);
  return j;
}

// The first member of a wrong type ends the parse, and the caller gets the error instead of a
// half-filled record. Members with other names are ignored, and as globalConfigToJson writes only
// the ones it knows, they do not survive a read and a write back.
Result<GlobalConfig> globalConfigFromJson(const Json& j) {
  if (!j.is_object()) return Status::error("configuration: not an object");
  GlobalConfig c;
  if (auto it = j.find("projects"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Status::error("configuration: member projects: not a list");
    for (const auto& e : *it) {
      Result<AppProject> p = appProjectFromJson(e);
      if (!p) return p.status().wrap("configuration");
      c.Projects.push_back(std::move(*p));
    }
  }
  ZV_RETURN_IF_ERROR(readString(j, "port", &c.Port).wrap("configuration"));
  ZV_RETURN_IF_ERROR(readString(j, "active_project", &c.ActiveProject).wrap("configuration"));
  ZV_RETURN_IF_ERROR(readString(j, "ui_lang", &c.UILang).wrap("configuration"));
  ZV_RETURN_IF_ERROR(
      readOptBool(j, "planner_auto_propose", &c.PlannerAutoPropose).wrap("configuration"));
  return c;
}

// Returns a copy made under the lock, so the caller can read it without locking but does not see
// later changes.
GlobalConfig globalConfigSnapshot() {
  auto& g = globalState();
  std::lock_guard lk(g.mu);
  return g.cfg;
}

// Runs fn on the live record with mu held. The mutex is not recursive: calling
// globalConfigSnapshot, globalConfigUpdate or saveGlobalConfig from fn would deadlock. fn must not
// keep a reference to the record after it returns.
void globalConfigUpdate(const std::function<void(GlobalConfig&)>& fn) {
  auto& g = globalState();
  std::lock_guard lk(g.mu);
  fn(g.cfg);
}

// ---- ProjectList ------------------------------------------------------------

ProjectList::ProjectList(std::string file) : file_(std::move(file)) {}

// Replaces the list with the file's content under the exclusive lock. The list is cleared first,
// so after an error it is empty; a missing file or an empty file name is success with an empty
// list. seen_ only gains ids here, it is not cleared.
Status ProjectList::load() {
  std::unique_lock lk(mu_);
  list_.clear();
  if (file_.empty() || !pathExists(file_)) return Status::ok();
  auto setAside = [&](const std::string& why) {
    // Every unreadable copy is kept: "<file>.invalid", then ".invalid.2", ...
    std::string aside = file_ + ".invalid";
    for (int n = 2; pathExists(aside); ++n)
      aside = file_ + ".invalid." + std::to_string(n);
    std::string note;
    // Renaming moves the unreadable file out of the way of the next writeLocked, which would
    // otherwise replace the only copy.
    if (std::rename(file_.c_str(), aside.c_str()) == 0) {
      note = " (kept as " + aside + ")";
    } else {
      note = " (could not keep it aside: " + std::string(std::strerror(errno)) + ")";
    }
    return Status::error("load project list " + file_ + ": " + why + note);
  };
  auto text = readFileCapped(file_, kMaxProjectListBytes);
  if (!text.isOk()) return setAside(text.message());
  auto j = parseJSON(text.value());
  if (!j.isOk()) return setAside(j.message());
  if (!j->is_object()) return setAside("not a JSON object");
  // One entry with a member of a wrong type sets the whole file aside, whereas an entry that
  // parses but fails a check further down is dropped alone.
  std::vector<AppProject> list;
  auto it = j->find("projects");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_array()) return setAside("member projects: not a list");
    for (const auto& e : *it) {
      auto p = appProjectFromJson(e);
      if (!p.isOk()) return setAside(p.message());
      list.push_back(std::move(p.value()));
    }
  }
  // Entries are held to the checks of an added project; a bad one is left
  // out (and gone from the file at its next write) with a console line.
  std::vector<AppProject> kept;
  // Copied once, so that all entries of this load meet the same check. It is called with mu_ held
  // exclusively and must not use this list.
  EntryCheck check = entryCheck();
  for (auto& p : list) {
    std::string why = loadedEntryProblem(p, kept);
    // The built-in problems come first, so the installed check sees only entries with an id and an
    // absolute folder, together with the entries accepted before them.
    if (why.empty() && check) why = check(p, kept);
    if (!why.empty()) {
      std::string line = "project list: entry \"" + p.ID + "\" (" + p.Path + ") skipped: " + why;
      logLine(line);
      consolePrint(std::string(brand::kLogPrefix) + " " + line + "\n");
      continue;
    }
    kept.push_back(std::move(p));
  }
  list_ = std::move(kept);
  // Ids are remembered beyond their time in the list; registering depends on that.
  for (const auto& p : list_) {
    if (!p.ID.empty()) seen_.insert(p.ID);
  }
  return Status::ok();
}

std::vector<AppProject> ProjectList::snapshot() const {
  std::shared_lock lk(mu_);
  return list_;
}

std::vector<AppProject> ProjectList::enabled() const {
  std::shared_lock lk(mu_);
  std::vector<AppProject> out;
  for (const auto& p : list_) {
    if (!p.Disabled) out.push_back(p);
  }
  return out;
}

size_t ProjectList::size() const {
  std::shared_lock lk(mu_);
  return list_.size();
}

// Applies a change and writes the file in one step. fn gets the current list under the exclusive
// lock and returns the complete new one, so no other thread's change can slip in between; it must
// not call back into this object. With undoOnFailure a failed write restores the old list. Without
// it the new list stays in memory and differs from the file until a later write succeeds.
Status ProjectList::change(
    const std::function<std::vector<AppProject>(const std::vector<AppProject>&)>& fn,
    bool undoOnFailure) {
  std::unique_lock lk(mu_);
  std::vector<AppProject> before = list_;
  list_ = fn(list_);
  Status st = writeLocked();
  // Set after good and bad writes alike, so it describes the latest one and not the last failure.
  lastWriteErr_ = st.message();
  if (!st.isOk()) {
    logLine("project list: " + st.message());
    if (undoOnFailure) {
      list_ = std::move(before);  // what is in memory stays what is in the file
      return st;
    }
  }
  // Reached only when the new list stands; a change that was rolled back adds no ids to seen_.
  for (const auto& p : list_) {
    if (!p.ID.empty()) seen_.insert(p.ID);
  }
  return st;
}

Status ProjectList::tryUpdate(
    const std::function<std::vector<AppProject>(const std::vector<AppProject>&)>& fn) {
  return change(fn, true);
}

// A failed write is logged and not returned, and the change stays in memory. Code that must know
// whether the file was written uses tryUpdate.
void ProjectList::update(
    const std::function<std::vector<AppProject>(const std::vector<AppProject>&)>& fn) {
  logIfFailed("update project list", change(fn, false));
}

namespace {
// Process-wide below the services object: the installed check is the same
// function in every run (entry/lifecycle.cpp).
std::mutex& entryCheckMu() {
  static auto* m = new std::mutex();
  return *m;
}
// Hands out a bare reference to the shared slot, so callers hold entryCheckMu for as long as they
// touch it.
ProjectList::EntryCheck& entryCheckSlot() {
  static auto* f = new ProjectList::EntryCheck();
  return *f;
}
}  // namespace

void ProjectList::setEntryCheck(EntryCheck fn) {
  std::lock_guard lk(entryCheckMu());
  entryCheckSlot() = std::move(fn);
}

// Returns a copy, so the check runs after the mutex is released and a concurrent setEntryCheck
// cannot replace it in the middle of a call.
ProjectList::EntryCheck ProjectList::entryCheck() {
  std::lock_guard lk(entryCheckMu());
  return entryCheckSlot();
}

// Returns the reason to skip an entry, or an empty text when it may stay. Only entries accepted
// earlier are compared, so of two entries with the same id the first in the file wins.
std::string ProjectList::loadedEntryProblem(const AppProject& p,
                                            const std::vector<AppProject>& accepted) {
  if (trimSpace(p.ID).empty()) return "no id";
  if (trimSpace(p.Path).empty()) return "no folder";
  if (!platform::isAbsPath(std::string(trimSpace(p.Path))))
    return "the folder must be an absolute path";
  for (const auto& a : accepted)
    if (a.ID == p.ID) return "the id is already taken by an earlier entry";
  return {};
}

// The caller holds mu_; nothing is locked here. An empty file name makes this a list in memory
// only, and writing it counts as success.
Status ProjectList::writeLocked() const {
  if (file_.empty()) return Status::ok();
  Json j = Json::object();
  Json arr = Json::array();
  for (const auto& p : list_)
    arr.push_back(appProjectToJson(p));
  j["projects"] = std::move(arr);
  return writeFileAtomic(file_, encodeJSONIndent(j, 2), 0600).wrap("save project list");
}

// True for an id that this process has had in the list and that is no longer there. An id still
// listed, one not seen yet, one erased by forget and an empty one all give false.
bool ProjectList::registering(const std::string& id) const {
  if (id.empty()) return false;
  std::shared_lock lk(mu_);
  for (const auto& p : list_) {
    if (p.ID == id) return false;
  }
  return seen_.count(id) > 0;
}

// Makes registering false for an id that has left the list. For an id still listed this does not
// last: the next change that stands adds it to seen_ again.
void ProjectList::forget(const std::string& id) {
  std::unique_lock lk(mu_);
  seen_.erase(id);
}

std::string ProjectList::lastWriteError() const {
  std::shared_lock lk(mu_);
  return lastWriteErr_;
}

std::string projectListFileName() {
  return std::string(brand::kSlug) + ".projects.json";
}

ProjectList& projectList() {
  // Process-wide and never destroyed: the machine's one project list file,
  // read by detached tasks too.
  static ProjectList* list = new ProjectList(stateFile(projectListFileName()));
  return *list;
}

// The first call loads, callers at the same moment wait for it in call_once, and later calls get
// the stored status. A failed load is therefore not retried here.
Status loadProjectList() {
  // Process-wide: the list is loaded once per process.
  static std::once_flag once;
  static Status* result = new Status();
  std::call_once(once, [] {
    *result = projectList().load();
    if (!result->isOk()) logCritical(result->message());
  });
  return *result;
}

std::vector<AppProject> projectsSnapshot() {
  return projectList().snapshot();
}
// Each p belongs to a private snapshot that lives until the loop ends, so moving out of it leaves
// the shared list untouched.
std::optional<AppProject> projectByID(const std::string& id) {
  for (AppProject& p : projectsSnapshot())
    if (p.ID == id) return std::move(p);
  return std::nullopt;
}
std::vector<AppProject> enabledProjects() {
  return projectList().enabled();
}
size_t projectsLen() {
  return projectList().size();
}
void projectsUpdate(
    const std::function<std::vector<AppProject>(const std::vector<AppProject>&)>& fn) {
  projectList().update(fn);
}
Status projectsTryUpdate(
    const std::function<std::vector<AppProject>(const std::vector<AppProject>&)>& fn) {
  return projectList().tryUpdate(fn);
}
bool projectRegistering(const std::string& id) {
  return projectList().registering(id);
}
void projectForgetID(const std::string& id) {
  projectList().forget(id);
}

// Loads first, because without the file's entries the fallback could be returned by mistake. The
// first entry counts even when it is disabled; an empty list, as after a failed load, gives
// zorvaneSelfDir().
std::string registeredRootFolder() {
  logIfFailed("projects", loadProjectList());
  auto snap = projectsSnapshot();
  if (!snap.empty()) return snap.front().Path;
  return zorvaneSelfDir();
}

// Copies the project list into the global record and then calls the flush hook, if one is
// installed. It writes no file itself and its status is always ok, so a failure inside the hook
// does not reach the caller.
Status saveGlobalConfig() {
  // Taken before globalConfigUpdate so that the list's lock and the config's lock are not held
  // together.
  auto snap = projectsSnapshot();
  globalConfigUpdate([&](GlobalConfig& c) { c.Projects = std::move(snap); });
  std::function<void()> hook;
  {
    auto& g = globalState();
    std::lock_guard lk(g.hookMu);
    // Copied here and called after hookMu is released, so the hook may itself call
    // setConfigFlushHook without a deadlock.
    hook = g.flushHook;
  }
  if (hook) hook();
  return Status::ok();
}

void setConfigFlushHook(std::function<void()> fn) {
  auto& g = globalState();
  std::lock_guard lk(g.hookMu);
  g.flushHook = std::move(fn);
}

// ---- durations --------------------------------------------------------------

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  // Sign, then one or more "<decimal number><unit>"; "0" alone is zero. The
  // sum is kept in whole nanoseconds (unsigned, checked against overflow), the
  // fraction of each number scaled exactly, so "1.1s" is 1100000000ns.
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" are zero as well. A sign with nothing after
  // it fails on the next line.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  // The sum is kept as a magnitude. 2^63 is allowed until the end because the smallest int64_t has
  // it, although the largest is one less.
  constexpr uint64_t kMax = uint64_t(1) << 63;  // |min int64|
  uint64_t total = 0;
  // Each round takes one number with its unit: "1h30m" adds 3,600,000,000,000 and then
  // 1,800,000,000,000. Units may repeat and come in any order.
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool overflow = false;
    const size_t intStart = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // (kMax - 9) / 10 is the largest value that can take one more digit, even a 9, without
      // passing kMax. The flag stays set while the remaining digits are read, so a wrapped number
      // is not used.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + uint64_t(s[i] - '0');
      ++i;
    }
    const bool pre = i != intStart;
    uint64_t frac = 0, scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const size_t fracStart = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // scale stops at 10^18, since another factor of ten would pass kMax. Up to 18 fraction
        // digits count; the rest are only stepped over.
        if (scale <= kMax / 10) {  // further digits are below a nanosecond
          frac = frac * 10 + uint64_t(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i != fracStart;
    }
    // ".5s" and "5.s" are accepted, but a digit is needed on at least one side of the point.
    if (!pre && !post) return std::nullopt;
    if (overflow) return std::nullopt;
    size_t u = i;
    // The unit runs to the next digit or point, so a space or a second sign becomes part of it and
    // is refused: "1h 30m" yields the unit "h ". A missing unit is the empty text and fails too.
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9'))
      ++u;
    std::string_view unit = s.substr(i, u - i);
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000;
    else if (unit == "m")
      mult = 60ull * 1000000000;
    else if (unit == "h")
      mult = 3600ull * 1000000000;
    else
      return std::nullopt;
    // Tested by division because the product could wrap. For hours the quotient is 2,562,047, so
    // "2562048h" is refused here.
    if (whole > kMax / mult) return std::nullopt;
    uint64_t v = whole * mult;
    if (frac > 0) {
      // frac / scale of the unit, exactly when it fits.
      long double f = static_cast<long double>(frac) * static_cast<long double>(mult) /
                      static_cast<long double>(scale);
      // The small addend keeps a product that rounding left just below a whole nanosecond from
      // being cut to the one before. For "1.5h" frac is 5 and scale is 10, which adds
      // 1,800,000,000,000 to the hour.
      v += static_cast<uint64_t>(f + 0.0000001L);
      if (v > kMax) return std::nullopt;
    }
    total += v;
    if (total > kMax) return std::nullopt;
    s.remove_prefix(u);
  }
  if (!neg && total > kMax - 1) return std::nullopt;
  // Negated as unsigned because 2^63 has no positive int64_t; 0 - 2^63 wraps to the bit pattern of
  // the smallest value.
  const int64_t ns = neg ? static_cast<int64_t>(uint64_t(0) - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(ns);
}

namespace {

// Writes v / 10^prec with its fraction digits (trailing zeros dropped) into the
// end of buf, moving w leftwards; returns the integer part.
uint64_t fmtFrac(char* buf, int& w, uint64_t v, int prec) {
  // Digits come out last first. print turns true at the first nonzero one, which drops trailing
  // zeros, and if all prec digits are zero no point is written either. With v 1500 and prec 3 this
  // writes ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, int& w, uint64_t v) {
  // Zero needs its own branch: the loop below would write no digit for it, and "1h0m0s" would lose
  // its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

// Builds the text from the end of buf backwards: the smallest unit first, then its digits, then
// the next larger unit. From one second up, smaller parts are written even when zero and larger
// ones are left out: 3600 s gives "1h0m0s", 90 s gives "1m30s". The longest text, 25 bytes for the
// smallest int64_t, fits the 32-byte buffer.
std::string formatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  int w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude does not fit the
  // signed type.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ull) {
    // Below one second: one unit, with a fraction.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ull) {
      buf[--w] = 'n';
    } else if (u < 1000000ull) {
      // u counts nanoseconds, so three fraction digits turn it into microseconds: 1500 becomes
      // "1.5µs". The prefix takes two bytes in UTF-8, hence the step of 2.
      prec = 3;
      w -= 2;
      std::memcpy(buf + w, "\xC2\xB5", 2);  // µ
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// ---- Settings ---------------------------------------------------------------

namespace {

// Falls back to the default instead of clamping: with a range of 1 to 336 and a default of 8, 337
// gives 8, not 336.
int64_t inRangeOr(const std::optional<int64_t>& v, int64_t lo, int64_t hi, int64_t dflt) {
  return (v && *v >= lo && *v <= hi) ? *v : dflt;
}

// Reads the hour and drops everything from the first colon, so "9:30" gives 9. 24 passes, which
// lets a range run to midnight.
std::optional<int> parseHour(std::string_view s) {
  s = s.substr(0, s.find(':'));
  s = trimSpace(s);
  if (s.empty() || s.size() > 2) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 24) return std::nullopt;
  return v;
}

}  // namespace

// An empty, unreadable, zero or negative text gives two minutes.
std::chrono::milliseconds Settings::verifyTimeout() const {
  auto d = parseDuration(trimSpace(VerifyTimeout));
  if (!d || d->count() <= 0) return std::chrono::seconds(120);
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

// Unlike the timeout, zero is accepted here; a negative or unreadable text falls back to 8
// seconds.
std::chrono::milliseconds Settings::verifyDebounce() const {
  auto d = parseDuration(trimSpace(VerifyDebounce));
  if (!d || d->count() < 0) return std::chrono::seconds(8);
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

bool Settings::hasVerifyCommand() const {
  return !trimSpace(VerifyCommand).empty();
}

// 0 is a valid setting and is kept; a negative or missing value falls back. The two methods after
// this one follow the same rule, whereas plannerIdleMin replaces 0 as well.
int64_t Settings::codemapRetractDays() const {
  return (CodemapRetractDays && *CodemapRetractDays >= 0) ? *CodemapRetractDays : 3;
}
int64_t Settings::memoryUnresolvedDays() const {
  return (MemoryUnresolvedDays && *MemoryUnresolvedDays >= 0) ? *MemoryUnresolvedDays : 30;
}
int64_t Settings::memoryIdleDays() const {
  return (MemoryIdleDays && *MemoryIdleDays >= 0) ? *MemoryIdleDays : 60;
}
// The project's own value wins, then the machine's, then true. An explicit false on either level
// is a value and ends the search.
bool Settings::plannerAutoPropose(std::optional<bool> machineDefault) const {
  if (PlannerAutoPropose) return *PlannerAutoPropose;
  if (machineDefault) return *machineDefault;
  return true;
}
int64_t Settings::plannerIdleMin() const {
  return (PlannerIdleMin && *PlannerIdleMin > 0) ? *PlannerIdleMin : 10;
}
// "9:30-18" gives {9, 18}. The start must lie before the end, so a range over midnight such as
// "22-6" falls back to {8, 20}, as does a text without a dash or with an unreadable hour.
std::pair<int, int> Settings::plannerWorkHours() const {
  std::string_view s = PlannerWorkHours;
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    auto a = parseHour(s.substr(0, dash));
    auto b = parseHour(s.substr(dash + 1));
    if (a && b && *a < *b) return {*a, *b};
  }
  return {8, 20};
}
int64_t Settings::plannerLinkIdleH() const {
  return inRangeOr(PlannerLinkIdleH, 1, 336, 8);
}
int64_t Settings::agentsMemMB() const {
  return inRangeOr(AgentsMemMB, 256, 65536, 4096);
}
int64_t Settings::agentsTurnMaxMin() const {
  return inRangeOr(AgentsTurnMaxMin, 1, 1440, 60);
}
int64_t Settings::agentsIdleMin() const {
  return inRangeOr(AgentsIdleMin, 1, 1440, 15);
}

// Every key of the record; the file's other keys belong to other readers.
constexpr std::string_view kSettingsRecordKeys[] = {"include",
                                                    "exclude",
                                                    "collab_mode",
                                                    "share_mode",
                                                    "git_dir",
                                                    "verify_command",
                                                    "verify_timeout",
                                                    "verify_debounce",
                                                    "codemap_retract_days",
                                                    "memory_unresolved_days",
                                                    "memory_idle_days",
                                                    "planner_auto_propose",
                                                    "planner_idle_min",
                                                    "planner_work_hours",
                                                    "planner_link_idle_h",
                                                    "agents_mem_mb",
                                                    "agents_turn_max_min",
                                                    "agents_idle_min"};

// The keys here, in settingsFromJson and in kSettingsRecordKeys have to stay in step. A key
// missing from the array would look foreign to saveConfig, which would then bring its old value
// back from disk after the record had cleared it.
Json settingsToJson(const Settings& s) {
  Json j = Json::object();
  // Both lists are written even when empty: loadConfig answers a missing exclude member with the
  // default list, so leaving out an empty one would bring the defaults back.
  j["include"] = s.Include;
  j["exclude"] = s.Exclude;
  putIfNotEmpty(j, "collab_mode", s.CollabMode);
  putIfNotEmpty(j, "share_mode", s.ShareMode);
  putIfNotEmpty(j, "git_dir", s.GitDir);
  putIfNotEmpty(j, "verify_command", s.VerifyCommand);
  putIfNotEmpty(j, "verify_timeout", s.VerifyTimeout);
  putIfNotEmpty(j, "verify_debounce", s.VerifyDebounce);
  putIfSet(j, "codemap_retract_days", s.CodemapRetractDays);
  putIfSet(j, "memory_unresolved_days", s.MemoryUnresolvedDays);
  putIfSet(j, "memory_idle_days", s.MemoryIdleDays);
  putIfSet(j, "planner_auto_propose", s.PlannerAutoPropose);
  putIfSet(j, "planner_idle_min", s.PlannerIdleMin);
  putIfNotEmpty(j, "planner_work_hours", s.PlannerWorkHours);
  putIfSet(j, "planner_link_idle_h", s.PlannerLinkIdleH);
  putIfSet(j, "agents_mem_mb", s.AgentsMemMB);
  putIfSet(j, "agents_turn_max_min", s.AgentsTurnMaxMin);
  putIfSet(j, "agents_idle_min", s.AgentsIdleMin);
  return j;
}

// Stops at the first member of a wrong type. Unknown keys are ignored and ranges are not checked:
// the accessors replace a bad value when it is asked for, while the record keeps it and
// settingsToJson writes it back as it is.
Result<Settings> settingsFromJson(const Json& j) {
  if (!j.is_object()) return Status::error("parse settings: not a JSON object");
  Settings s;
  auto step = [](Status st) { return st.wrap("parse settings"); };
  ZV_RETURN_IF_ERROR(step(readStrings(j, "include", &s.Include)));
  ZV_RETURN_IF_ERROR(step(readStrings(j, "exclude", &s.Exclude)));
  ZV_RETURN_IF_ERROR(step(readString(j, "collab_mode", &s.CollabMode)));
  ZV_RETURN_IF_ERROR(step(readString(j, "share_mode", &s.ShareMode)));
  ZV_RETURN_IF_ERROR(step(readString(j, "git_dir", &s.GitDir)));
  ZV_RETURN_IF_ERROR(step(readString(j, "verify_command", &s.VerifyCommand)));
  ZV_RETURN_IF_ERROR(step(readString(j, "verify_timeout", &s.VerifyTimeout)));
  ZV_RETURN_IF_ERROR(step(readString(j, "verify_debounce", &s.VerifyDebounce)));
  ZV_RETURN_IF_ERROR(step(readOptInt(j, "codemap_retract_days", &s.CodemapRetractDays)));
  ZV_RETURN_IF_ERROR(step(readOptInt(j, "memory_unresolved_days", &s.MemoryUnresolvedDays)));
  ZV_RETURN_IF_ERROR(step(readOptInt(j, "memory_idle_days", &s.MemoryIdleDays)));
  ZV_RETURN_IF_ERROR(step(readOptBool(j, "planner_auto_propose", &s.PlannerAutoPropose)));
  ZV_RETURN_IF_ERROR(step(readOptInt(j, "planner_idle_min", &s.PlannerIdleMin)));
  ZV_RETURN_IF_ERROR(step(readString(j, "planner_work_hours", &s.PlannerWorkHours)));
  ZV_RETURN_IF_ERROR(step(readOptInt(j, "planner_link_idle_h", &s.PlannerLinkIdleH)));
  ZV_RETURN_IF_ERROR(step(readOptInt(j, "agents_mem_mb", &s.AgentsMemMB)));
  ZV_RETURN_IF_ERROR(step(readOptInt(j, "agents_turn_max_min", &s.AgentsTurnMaxMin)));
  ZV_RETURN_IF_ERROR(step(readOptInt(j, "agents_idle_min", &s.AgentsIdleMin)));
  return s;
}

// A plain name such as "bin" has no slash, so ExcludeMatcher applies it at any depth and in any
// letter case: "a/Bin/x" is excluded too.
std::vector<std::string> defaultExcludes() {
  return {".git",
          ".svn",
          ".hg",
          ".vs",
          ".idea",
          ".vscode",
          std::string(brand::kDataDir),
          "node_modules",
          "__pycache__",
          "bin",
          "obj",
          "vendor",
          "target",
          "packages",
          "venv",
          ".venv",
          ".tox",
          ".pytest_cache",
          ".mypy_cache",
          ".next",
          ".nuxt",
          "coverage",
          "dist",
          "build"};
}

Settings defaultSettings() {
  Settings s;
  s.Include = {"*"};
  s.Exclude = defaultExcludes();
  return s;
}

std::string settingsDir(std::string_view root) {
  return cleanPath(cleanPath(root) + "/" + std::string(brand::kDataDir));
}

std::string settingsPath(std::string_view root) {
  return settingsDir(root) + "/settings.json";
}

namespace {

// Absolute on this platform, or a Windows drive path ("C:/work").
bool looksAbsolute(const std::string& p) {
  return platform::isAbsPath(p) || (p.size() >= 2 && p[1] == ':' &&
                                    ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')));
}

}  // namespace

// Writes the record over the settings file while keeping foreign keys. It works from the file as
// it is at this moment, not as it was when the record was loaded.
Status saveConfig(const std::string& root, const Settings& s) {
  ZV_RETURN_IF_ERROR(statedir_detail::makeDirs(settingsDir(root), 0700).wrap("save settings"));
  Json out = settingsToJson(s);
  // Keys of the file on disk that the record does not hold (the AI tool
  // overrides, say) stay; a record key the record now leaves out is dropped.
  auto text = readFileCapped(settingsPath(root), kMaxSettingsBytes);
  if (text.isOk()) {
    auto j = parseJSON(text.value());
    if (j.isOk() && j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) {
        // A known key is not copied from disk even when out lacks it. If PlannerIdleMin was
        // cleared, the old planner_idle_min therefore goes away instead of coming back.
        bool known = std::find(std::begin(kSettingsRecordKeys), std::end(kSettingsRecordKeys),
                               it.key()) != std::end(kSettingsRecordKeys);
        if (!known && !out.contains(it.key())) out[it.key()] = it.value();
      }
    }
  }
  return writeFileAtomic(settingsPath(root), encodeJSONIndent(out, 2), 0600).wrap("save settings");
}

Status createConfig(const std::string& root, const Settings& s) {
  ZV_RETURN_IF_ERROR(statedir_detail::makeDirs(settingsDir(root), 0700).wrap("create settings"));
  return writeFileNew(settingsPath(root), encodeJSONIndent(settingsToJson(s), 2), 0600)
      .wrap("create settings");
}

// Returns settings in every case, with the defaults in place of a file that does not parse. A
// caller that has to tell such a file from real settings must pass err. This is not a pure read:
// it can create the settings file or add the exclude list to it.
Settings loadConfig(const std::string& root, Status* err) {
  if (err) *err = Status::ok();
  auto text = readFileCapped(settingsPath(root), kMaxSettingsBytes);
  if (!text.isOk()) {
    text = readFileCapped(settingsDir(root) + "/" + std::string(brand::kSlug) + ".project.json",
                          kMaxSettingsBytes);
  }
  if (!text.isOk()) {
    // Defaults are written only where no settings exist: a file that is there
    // but cannot be read is never replaced.
    for (const std::string& p :
         {settingsPath(root),
          settingsDir(root) + "/" + std::string(brand::kSlug) + ".project.json"}) {
      if (pathExists(p)) {
        // text now holds the result for the second name only, so the file that does exist is read
        // again to get its own error.
        auto again = readFileCapped(p, kMaxSettingsBytes);
        if (err && !again.isOk()) *err = again.status().wrap("read settings");
        return defaultSettings();
      }
    }
    Settings d = defaultSettings();
    // A failed write is only logged, since the defaults serve this run without a file.
    logIfFailed("save default settings", createConfig(root, d));
    return d;
  }
  auto j = parseJSON(text.value());
  Result<Settings> parsed =
      j.isOk() ? settingsFromJson(j.value()) : Result<Settings>(j.status().wrap("parse settings"));
  if (!parsed.isOk()) {
    if (err) *err = parsed.status();
    return defaultSettings();
  }
  Settings s = std::move(parsed.value());
  // Looked up in the raw object because the record shows the same empty list for a missing member
  // and for "exclude": []. A missing or null member gets the defaults, an empty list stays empty.
  // j holds an object here, as settingsFromJson has refused anything else.
  auto ex = j->find("exclude");
  if (ex == j->end() || ex->is_null()) {
    s.Exclude = defaultExcludes();
    // Merged into the file: keys this record does not know (the write
    // policy's, say) stay.
    Json fields = Json::object();
    fields["exclude"] = s.Exclude;
    logIfFailed("save settings", updateSettingsFields(root, fields));
  }
  // Include entries, in memory only: "" and the root itself mean "*"; an
  // entry inside the root becomes root-relative with "/" separators.
  const std::string rootKey = cleanPath(root);
  for (auto& inc : s.Include) {
    if (inc.empty()) {
      inc = "*";
      continue;
    }
    // The cleaned form is used for comparing; a relative entry, or one outside the root, keeps its
    // own spelling.
    std::string key = cleanPath(inc);
    if (key == rootKey) {
      inc = "*";
    } else if (looksAbsolute(key) && platform::pathIsUnder(key, rootKey)) {
      // Cuts the root and the slash after it: with root "/work/app", "/work/app/src" loses 10
      // characters and becomes "src". The root "/" already ends in its slash, so only 1 is cut.
      inc = key.substr(rootKey == "/" ? 1 : rootKey.size() + 1);
    }
  }
  return s;
}

// Sets the given keys and keeps the other members of the object on disk; a missing file starts
// from an empty object. Values are not checked against the record's types, and a null is stored as
// null, which the typed readers treat as missing. With no fields nothing is written.
Status updateSettingsFields(const std::string& root, const Json& fields) {
  if (!fields.is_object() || fields.empty()) return Status::ok();
  ZV_RETURN_IF_ERROR(statedir_detail::makeDirs(settingsDir(root), 0700).wrap("update settings"));
  Json obj = Json::object();
  auto text = readFileCapped(settingsPath(root), kMaxSettingsBytes);
  if (text.isOk()) {
    auto j = parseJSON(text.value());
    if (j.isOk() && j->is_object()) obj = std::move(j.value());
  }
  for (auto it = fields.begin(); it != fields.end(); ++it)
    obj[it.key()] = it.value();
  return writeFileAtomic(settingsPath(root), encodeJSONIndent(sortedObjectDeep(obj), 2), 0600)
      .wrap("update settings");
}

// Reads without side effects: unlike loadConfig it writes nothing, does not try the second file
// name and fills in neither default excludes nor root-relative includes. A missing file, bad JSON
// and a member of a wrong type all give nullopt, with no reason.
std::optional<Settings> readSettingsFile(const std::string& root, bool dropBOM) {
  auto text = readFileCapped(settingsPath(root), kMaxSettingsBytes);
  if (!text.isOk()) return std::nullopt;
  std::string_view t = text.value();
  if (t.size() >= 3 && t.substr(0, 3) == "\xEF\xBB\xBF") {
    // The JSON decoder would skip the mark silently; kept, it makes the file
    // unreadable for the readers that ask so.
    if (!dropBOM) return std::nullopt;
    t.remove_prefix(3);
  }
  auto j = parseJSON(t);
  if (!j.isOk()) return std::nullopt;
  auto s = settingsFromJson(j.value());
  if (!s.isOk()) return std::nullopt;
  return std::move(s.value());
}

// ---- exclude patterns -------------------------------------------------------

namespace {

using GlobToken = ExcludeMatcher::GlobToken;

// Turns a pattern into tokens, or gives nullopt when a class is malformed. There is no escape
// character: a backslash is a literal like any other.
std::optional<std::vector<GlobToken>> compileGlob(std::string_view p) {
  std::vector<GlobToken> out;
  size_t i = 0;
  while (i < p.size()) {
    DecodedRune d = decodeRune(p, i);
    if (d.rune == '*') {
      // A run of stars matches the same names as one star, so it becomes one token and the matcher
      // has fewer restart points.
      if (out.empty() || out.back().kind != GlobToken::Star) out.emplace_back(GlobToken::Star);
      i += d.size;
    } else if (d.rune == '?') {
      out.emplace_back(GlobToken::Any);
      i += d.size;
    } else if (d.rune == '[') {
      i += d.size;
      GlobToken t(GlobToken::Class);
      if (i < p.size() && p[i] == '^') {
        t.negate = true;
        ++i;
      }
      bool closed = false;
      while (i < p.size()) {
        DecodedRune lo = decodeRune(p, i);
        // "]" closes a class only after at least one range, so "[]" is invalid, as are "[a-]" and
        // a class that starts with "-". "[a-c]" stores the range a to c, and "[x]" stores x to x.
        if (lo.rune == ']' && !t.ranges.empty()) {
          i += lo.size;
          closed = true;
          break;
        }
        if (lo.rune == '-' || lo.rune == ']') return std::nullopt;
        i += lo.size;
        char32_t hi = lo.rune;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (i >= p.size()) return std::nullopt;
          DecodedRune h = decodeRune(p, i);
          if (h.rune == '-' || h.rune == ']') return std::nullopt;
          i += h.size;
          hi = h.rune;
        }
        t.ranges.emplace_back(lo.rune, hi);
      }
      if (!closed) return std::nullopt;
      out.push_back(std::move(t));
    } else {
      out.emplace_back(GlobToken::Literal, d.rune);
      i += d.size;
    }
  }
  return out;
}

bool tokenMatches(const GlobToken& t, char32_t r) {
  switch (t.kind) {
    case GlobToken::Literal:
      return t.rune == r;
    case GlobToken::Any:
      return true;
    case GlobToken::Class: {
      bool in = false;
      for (const auto& [lo, hi] : t.ranges) {
        if (lo <= r && r <= hi) {
          in = true;
          break;
        }
      }
      return in != t.negate;
    }
    case GlobToken::Star:
      // tokensMatch handles a star before it calls this, so a star does not consume a character
      // here.
      return false;
  }
  return false;
}

// True when a pattern compares as bytes: no glob syntax and no replacement
// character (which an invalid byte of a name decodes to).
bool literalGlob(std::string_view pattern) {
  return pattern.find_first_of("*?[") == std::string_view::npos &&
         pattern.find("\xEF\xBF\xBD") == std::string_view::npos;
}

// The compiled tokens against one name: greedy, with backtracking to the
// last star.
bool tokensMatch(const std::vector<GlobToken>& tk, std::string_view name) {
  // Matching works on decoded characters, so "?" takes one character even when it has several
  // bytes. The buffer is kept per thread to reuse its memory between calls.
  thread_local std::vector<char32_t> runes;
  runes.clear();
  for (size_t i = 0; i < name.size();) {
    DecodedRune d = decodeRune(name, i);
    runes.push_back(d.rune);
    i += d.size;
  }
  size_t t = 0, r = 0;
  size_t starT = std::string::npos, starR = 0;
  while (r < runes.size()) {
    // A star first matches nothing, and its place is noted. On a later mismatch the last star
    // takes one more character and matching resumes behind it. "*.b" against "a.b.b" first matches
    // the earlier ".b", finds characters left over, and then moves on until the star covers "a.b".
    if (t < tk.size() && tk[t].kind == GlobToken::Star) {
      starT = t++;
      starR = r;
    } else if (t < tk.size() && tokenMatches(tk[t], runes[r])) {
      ++t;
      ++r;
    } else if (starT != std::string::npos) {
      t = starT + 1;
      r = ++starR;
    } else {
      return false;
    }
  }
  // Stars left at the end may match nothing, so "a*" matches "a"; another token left over means
  // that the name was too short.
  while (t < tk.size() && tk[t].kind == GlobToken::Star)
    ++t;
  return t == tk.size();
}

// Empty parts are kept: "a//b" gives three elements, and an empty text gives one.
std::vector<std::string> splitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      break;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool excludePathMatchAt(const std::vector<std::string>& pat, size_t pi,
                        const std::vector<std::string>& path, size_t si) {
  // A finished pattern matches even with path elements left, so "src/gen" also covers
  // "src/gen/a.c".
  if (pi == pat.size()) return true;
  if (pat[pi] == "**") {
    for (size_t k = si; k <= path.size(); ++k) {
      if (excludePathMatchAt(pat, pi + 1, path, k)) return true;
    }
    return false;
  }
  if (si < path.size() && globMatch(pat[pi], path[si])) {
    return excludePathMatchAt(pat, pi + 1, path, si + 1);
  }
  return false;
}

using ExcludeElement = ExcludeMatcher::Element;

// Compiled once so that matching many paths does not parse the pattern again. A malformed glob
// leaves valid false, and elementMatches then refuses every name, so a path pattern that contains
// it cannot match.
ExcludeElement compileElement(std::string_view text) {
  ExcludeElement e;
  e.text = std::string(text);
  e.doubleStar = text == "**";
  e.literal = literalGlob(text);
  if (!e.literal) {
    auto toks = compileGlob(text);
    e.valid = toks.has_value();
    if (toks) e.tokens = std::move(*toks);
  }
  return e;
}

bool elementMatches(const ExcludeElement& e, std::string_view name) {
  if (e.literal) return e.text == name;
  return e.valid && tokensMatch(e.tokens, name);
}

// The anchored match of a path pattern's elements from pi against the path's
// elements from si (excludePathMatchAt on compiled elements).
bool elementsMatchAt(const std::vector<ExcludeElement>& pat, size_t pi,
                     const std::vector<std::string_view>& path, size_t si) {
  if (pi == pat.size()) return true;
  if (pat[pi].doubleStar) {
    for (size_t k = si; k <= path.size(); ++k) {
      if (elementsMatchAt(pat, pi + 1, path, k)) return true;
    }
    return false;
  }
  if (si < path.size() && elementMatches(pat[pi], path[si])) {
    return elementsMatchAt(pat, pi + 1, path, si + 1);
  }
  return false;
}

// The path with "/" separators in lower case, into buf: ASCII folded in
// place, other text through the full mapping.
std::string_view slashLower(std::string_view path, std::string& buf) {
  // The returned view points into buf and holds only until buf changes again.
  buf.resize(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    // Folding byte by byte works only for ASCII. At the first other byte the partial result is
    // dropped and the whole path is converted anew.
    if (c >= 0x80) {
      buf = toLower(toSlash(path));
      return buf;
    }
    buf[i] = c == '\\' ? '/' : static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return buf;
}

}  // namespace

// Compiles the pattern on each call, and a malformed one matches nothing. "*" and "?" do not stop
// at "/", so paths have to be split into elements before they come here.
bool globMatch(std::string_view pattern, std::string_view name) {
  if (literalGlob(pattern)) return pattern == name;
  auto toks = compileGlob(pattern);
  if (!toks) return false;
  return tokensMatch(*toks, name);
}

bool excludePathMatch(const std::vector<std::string>& patternSegs,
                      const std::vector<std::string>& pathSegs) {
  return excludePathMatchAt(patternSegs, 0, pathSegs, 0);
}

// Sorts the patterns into plain names, name globs and path patterns. Outer slashes go before that
// choice, so "/Build/" becomes the name "build" and matches at any depth, while "src/build" keeps
// its inner slash and is matched from the first path element. The patterns are lower-cased here
// because matches lowers the path; without it a pattern with capitals could not match.
ExcludeMatcher::ExcludeMatcher(const std::vector<std::string>& patterns) {
  for (const auto& raw : patterns) {
    std::string pat = toSlash(trimSpace(raw));
    size_t a = pat.find_first_not_of('/');
    if (a == std::string::npos) continue;
    size_t b = pat.find_last_not_of('/');
    pat = toLower(std::string_view(pat).substr(a, b - a + 1));
    if (pat.empty()) continue;
    if (pat.find('/') == std::string::npos) {
      ExcludeElement e = compileElement(pat);
      if (e.literal) {
        names_.push_back(std::move(e.text));
      } else if (e.valid) {
        // A malformed glob is left out, which is why matches can call tokensMatch on these without
        // looking at valid.
        nameGlobs_.push_back(std::move(e));
      }
    } else {
      std::vector<ExcludeElement> elems;
      for (const auto& seg : splitAt(pat, '/'))
        elems.push_back(compileElement(seg));
      paths_.push_back(std::move(elems));
    }
  }
  // By length, so that an element is compared with the names of its length only.
  std::stable_sort(names_.begin(), names_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
}

// A name or name glob is tried on each element, so "bin" excludes "a/bin/x.o" as well as "a/bin";
// a path pattern is anchored at the first element.
bool ExcludeMatcher::matches(std::string_view relPath) const {
  if (empty()) return false;
  thread_local std::string buf;
  // p points into the per-thread buffer, and the elements in turn are views of p, so they hold
  // only until the next call on this thread.
  std::string_view p = slashLower(relPath, buf);
  if (p.empty() || p == ".") return false;
  // Any order of the patterns gives the same answer: names first (a compare
  // per element), then name globs, then path patterns.
  for (size_t i = 0;;) {
    size_t j = p.find('/', i);
    std::string_view seg = p.substr(i, j == std::string_view::npos ? p.size() - i : j - i);
    // names_ is ordered by length, so this finds the first name as long as the element. With
    // "bin", "obj" and "dist", the element "src" is compared with "bin" and "obj" only.
    auto n = std::lower_bound(names_.begin(), names_.end(), seg.size(),
                              [](const std::string& a, size_t size) { return a.size() < size; });
    for (; n != names_.end() && n->size() == seg.size(); ++n) {
      if (*n == seg) return true;
    }
    for (const auto& g : nameGlobs_) {
      if (tokensMatch(g.tokens, seg)) return true;
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (paths_.empty()) return false;
  thread_local std::vector<std::string_view> segs;
  segs.clear();
  splitViewsInto(p, '/', segs);
  for (const auto& elems : paths_) {
    if (elementsMatchAt(elems, 0, segs, 0)) return true;
  }
  return false;
}

// Compiles all patterns for a single path; for many paths, keep one ExcludeMatcher and call
// matches on it.
bool matchesExclude(const std::vector<std::string>& patterns, std::string_view relPath) {
  return ExcludeMatcher(patterns).matches(relPath);
}

}  // namespace zv
