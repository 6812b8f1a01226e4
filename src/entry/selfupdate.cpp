#include "entry/selfupdate.h"

#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <thread>

#include "base/brand.h"
#include "base/files.h"
#include "base/gosafe.h"
#include "base/hash.h"
#include "base/http_iface.h"
#include "base/log.h"
#include "base/statedir.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "entry/handoff.h"
#include "entry/instancelock.h"
#include "entry/lifecycle.h"
#include "entry/process_state.h"
#include "entry/updates.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "selfupdate/download.h"
#include "selfupdate/files.h"
#include "web/guards.h"
#include "web/projectrouter.h"
#include "web/routes.h"

extern char** environ;

namespace zv::entry {
namespace {

using SysClock = std::chrono::system_clock;

constexpr auto kDirProbeLife = std::chrono::seconds(60);
constexpr auto kPreflightLimit = std::chrono::seconds(30);
constexpr int64_t kMarkerLifeSeconds = 300;
constexpr size_t kMarkerLimit = 1u << 20;

struct Record {
  std::mutex mu;
  bool running = false;
  std::string stage, error, target, started;
};
Record& record() {
  // Process-wide and never destroyed: the process replaces its own program
  // once at a time, and the hand-over outlives the run.
  static auto* r = new Record();
  return *r;
}

struct DirCache {
  std::mutex mu;
  std::string dir;
  bool result = false;
  std::optional<selfupdate_detail::SteadyClock::time_point> at;
};
DirCache& dirCache() {
  // Process-wide: whether the program's own folder is writable, a fact of the
  // machine kept for a minute.
  static auto* c = new DirCache();
  return *c;
}

struct HandedOver {
  std::mutex mu;
  std::map<std::string, SysClock::time_point> sessions;
};
HandedOver& handedOver() {
  // Process-wide and never destroyed: the dashboard sessions the process
  // adopted at its start from the program it replaced.
  static auto* h = new HandedOver();
  return *h;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool existsOnDisk(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

SelfUpdatePaths selfUpdatePaths(const std::string& exe) {
  selfupdate::UpdatePaths p = selfupdate::pathsFor(buildOSName(), exe);
  return {p.newPath, p.prevPath};
}

namespace selfupdate_detail {

bool cachedDirWritableAt(const std::string& dir, SteadyClock::time_point now) {
  auto& c = dirCache();
  std::lock_guard lk(c.mu);
  if (c.at && c.dir == dir && now - *c.at < kDirProbeLife) return c.result;
  c.result = selfupdate::DirWritable(dir);
  c.dir = dir;
  c.at = now;
  return c.result;
}

void resetDirWritableCache() {
  auto& c = dirCache();
  std::lock_guard lk(c.mu);
  c.at.reset();
  c.dir.clear();
}

}  // namespace selfupdate_detail

bool cachedDirWritable(const std::string& dir) {
  return selfupdate_detail::cachedDirWritableAt(dir, selfupdate_detail::SteadyClock::now());
}

SelfUpdateSupport selfUpdateSupported() {
  if (serviceMode()) return {false, "service"};
  Result<std::string> exe = selfupdate::ExePath();
  if (!exe) return {false, "no_exe"};
  if (cachedDirWritable(folderOf(*exe))) return {true, ""};
  return {false, "folder_read_only"};
}

void setSUStage(std::string stage) {
  auto& r = record();
  std::lock_guard lk(r.mu);
  r.stage = std::move(stage);
}

std::string currentSUStage() {
  auto& r = record();
  std::lock_guard lk(r.mu);
  return r.stage;
}

Json selfUpdateView() {
  SelfUpdateSupport s = selfUpdateSupported();
  Json v = Json::object();
  v["supported"] = s.supported;
  v["reason"] = s.reason;
  v["build"] = buildCommit();
  {
    auto& r = record();
    std::lock_guard lk(r.mu);
    v["running"] = r.running;
    v["stage"] = r.stage;
    v["error"] = r.error;
    v["target"] = r.target;
  }
  if (Result<std::string> exe = selfupdate::ExePath();
      exe && existsOnDisk(selfUpdatePaths(*exe).prevPath))
    v["prev_available"] = true;
  return v;
}

void failSelfUpdate(const Status& err) {
  logCritical(
      fmt::format("self-update failed at stage \"{}\": {}", currentSUStage(), err.message()));
  auto& r = record();
  std::lock_guard lk(r.mu);
  r.running = false;
  r.stage = "failed";
  r.error = err.message();
}

namespace {

// The update itself, on its own task.
void runSelfUpdate() {
  // The running program's hash is taken before any file beside it changes.
  selfupdate::selfUpdateConfig();
  Result<std::string> exe = selfupdate::ExePath();
  if (!exe) {
    failSelfUpdate(errorStatus("cannot find this program on disk"));
    return;
  }
  Result<selfupdate::FetchedUpdate> got =
      selfupdate::fetchSelfUpdate([] { setSUStage("verifying"); });
  if (!got) {
    failSelfUpdate(got.status());
    return;
  }
  setSUStage("installing");
  const SelfUpdatePaths paths = selfUpdatePaths(*exe);
  // An install of two files: the front program beside this one is replaced
  // with it, after it and under the same roll-back.
  const bool withFront = !got->front.empty();
  const std::string frontExe = platform::joinPath(folderOf(*exe), brand::kBinary);
  const SelfUpdatePaths frontPaths = selfUpdatePaths(frontExe);
  if (Status st = selfupdate::WriteExecutable(paths.newPath, got->program); !st.isOk()) {
    failSelfUpdate(errorStatus("cannot write the new program next to this one: " + st.message()));
    return;
  }
  got->program.clear();
  if (withFront) {
    if (Status st = selfupdate::WriteExecutable(frontPaths.newPath, got->front); !st.isOk()) {
      ::unlink(paths.newPath.c_str());
      failSelfUpdate(
          errorStatus("cannot write the new front program next to this one: " + st.message()));
      return;
    }
    got->front.clear();
  }
  auto dropNew = [&] {
    ::unlink(paths.newPath.c_str());
    if (withFront) ::unlink(frontPaths.newPath.c_str());
  };
  if (Status st = preflightSelfCheck(paths.newPath, got->build); !st.isOk()) {
    dropNew();
    failSelfUpdate(st);
    return;
  }
  if (Status st = selfupdate::Swap(*exe, paths.newPath, paths.prevPath); !st.isOk()) {
    dropNew();
    failSelfUpdate(st);
    return;
  }
  if (withFront) {
    if (Status st = selfupdate::Swap(frontExe, frontPaths.newPath, frontPaths.prevPath);
        !st.isOk()) {
      // The full program goes back too: the two files stay of one build.
      if (::rename(exe->c_str(), paths.newPath.c_str()) == 0)
        ::rename(paths.prevPath.c_str(), exe->c_str());
      dropNew();
      failSelfUpdate(st);
      return;
    }
  }
  const int self = static_cast<int>(::getpid());
  if (Status st = writeHandoffMarker(self, *exe, paths.prevPath, got->build, unixSeconds(nowTime()),
                                     sessionHashes());
      !st.isOk())
    logCritical("self-update: cannot write the handoff marker: " + st.message());
  setSUStage("restarting");
  if (Status st = spawnSuccessor(*exe, self); !st.isOk()) {
    removeHandoffMarker();
    // The old program goes back under its name; the new one stays at the new path.
    if (::rename(exe->c_str(), paths.newPath.c_str()) == 0)
      ::rename(paths.prevPath.c_str(), exe->c_str());
    if (withFront && ::rename(frontExe.c_str(), frontPaths.newPath.c_str()) == 0)
      ::rename(frontPaths.prevPath.c_str(), frontExe.c_str());
    failSelfUpdate(errorStatus("the new program did not start: " + st.message()));
    return;
  }
  consolePrint(std::string(brand::kLogPrefix) + " updated to build " + got->build +
               " \xE2\x80\x94 handing over to the new program\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  requestSelfQuit();
}

}  // namespace

bool startSelfUpdate(const std::string& target) {
  auto& r = record();
  {
    std::lock_guard lk(r.mu);
    if (r.running) return false;
    r.running = true;
    r.stage = "downloading";
    r.error.clear();
    r.target = target;
    r.started = formatRFC3339UTC(nowTime());
  }
  goSafe("self-update", [] { runSelfUpdate(); });
  return true;
}

Status checkSelfCheckOutput(std::string_view out, std::string_view build) {
  std::string_view text = trimSpace(out);
  size_t nl = text.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
  auto j = parseJSON(last);
  if (!j || !j->is_object()) return errorStatus("the new build did not answer its start-up check");
  auto field = [&](const char* k) {
    const Json* v = findKeyCI(*j, k);
    return (v != nullptr && v->is_string()) ? v->get<std::string>() : std::string();
  };
  const std::string os = field("os"), arch = field("arch");
  if (os != selfCheckOS() || arch != selfCheckArch())
    return errorStatus("the new build is for " + os + "/" + arch + ", this computer is " +
                       selfCheckOS() + "/" + selfCheckArch());
  if (!build.empty() && build != field("build"))
    return errorStatus("the new build is not the one the server announced");
  return Status::ok();
}

namespace selfupdate_detail {

Status preflightSelfCheckWith(const std::string& newPath, const std::string& build,
                              std::chrono::milliseconds limit) {
  platform::ProcessSpec spec;
  spec.argv = {newPath, "self-check"};
  spec.unsetEnv = {kHandoffEnv};
  spec.stdoutMode = platform::StreamMode::Capture;
  spec.stderrMode = platform::StreamMode::Null;
  spec.maxCapture = 1u << 16;
  spec.timeout = limit;
  Result<platform::ProcessResult> res = platform::runProcess(spec);
  if (!res) return errorStatus("the new build cannot be started here: " + res.message());
  const platform::ProcessResult& pr = *res;
  if (pr.timedOut)
    return errorStatus(
        fmt::format("the new build did not answer its start-up check in {} seconds",
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  if (pr.signal != 0)
    return errorStatus(
        fmt::format("the new build failed its start-up check: killed by signal {}", pr.signal));
  if (pr.exitCode != 0)
    return errorStatus(
        fmt::format("the new build failed its start-up check: exit status {}", pr.exitCode));
  return checkSelfCheckOutput(pr.out, build);
}

}  // namespace selfupdate_detail

Status preflightSelfCheck(const std::string& newPath, const std::string& build) {
  return selfupdate_detail::preflightSelfCheckWith(newPath, build, kPreflightLimit);
}

std::vector<std::pair<std::string, std::string>> envWithout(std::string_view name) {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    if (kv.substr(0, eq) == name) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

// ---- The hand-off marker ----------------------------------------------------

std::string handoffMarkerPath() {
  return stateFile(std::string(brand::kSlug) + ".handoff");
}

namespace selfupdate_detail {

Status writeHandoffMarkerTo(const std::string& path, const HandoffMarker& m) {
  Json o = Json::object();
  o["old_pid"] = m.oldPid;
  o["exe"] = m.exe;
  o["prev"] = m.prev;
  o["stamp"] = m.stamp;
  o["at"] = m.at;
  if (!m.sessions.empty()) {
    Json s = Json::object();
    for (const auto& [hash, expiry] : m.sessions)
      s[hash] = expiry;
    o["sessions"] = std::move(s);
  }
  return writeFileAtomic(path, encodeJSON(o), 0600);
}

std::optional<HandoffMarker> readHandoffMarkerFrom(const std::string& path) {
  auto text = readFileCapped(path, kMarkerLimit);
  if (!text) return std::nullopt;
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  HandoffMarker m;
  const Json* pid = findKeyCI(*j, "old_pid");
  const Json* at = findKeyCI(*j, "at");
  if (pid == nullptr || !pid->is_number_integer() || at == nullptr || !at->is_number_integer())
    return std::nullopt;
  m.oldPid = pid->get<int>();
  m.at = at->get<int64_t>();
  m.exe = getStringCI(*j, "exe");
  m.prev = getStringCI(*j, "prev");
  m.stamp = getStringCI(*j, "stamp");
  if (const Json* s = findKeyCI(*j, "sessions"); s != nullptr && !s->is_null()) {
    if (!s->is_object()) return std::nullopt;
    for (const auto& [hash, expiry] : s->items()) {
      if (!expiry.is_number_integer()) return std::nullopt;
      m.sessions[hash] = expiry.get<int64_t>();
    }
  }
  return m;
}

bool adoptHandoffMarkerFrom(const std::string& path, int predecessorPid, int64_t now,
                            bool secured) {
  // The marker grants dashboard sessions: only a folder no one else may
  // write is trusted with it.
  if (!secured) return false;
  std::optional<HandoffMarker> m = readHandoffMarkerFrom(path);
  if (!m || m->oldPid != predecessorPid) return false;
  if (now - m->at > kMarkerLifeSeconds) return false;
  {
    auto& h = handedOver();
    std::lock_guard lk(h.mu);
    h.sessions.clear();
    for (const auto& [hash, expiry] : m->sessions)
      if (hash.size() == 64)
        h.sessions.emplace(hash, SysClock::time_point(std::chrono::seconds(expiry)));
  }
  logLine(fmt::format("self-update: took over from pid {} (build {})", predecessorPid, m->stamp));
  return true;
}

std::optional<SysClock::time_point> takeHandoffSessionAt(std::string_view token,
                                                         SysClock::time_point now) {
  auto& h = handedOver();
  std::lock_guard lk(h.mu);
  if (h.sessions.empty() || token.empty()) return std::nullopt;
  auto it = h.sessions.find(sha256Hex(token));
  if (it == h.sessions.end() || it->second <= now) return std::nullopt;
  SysClock::time_point expiry = it->second;
  h.sessions.erase(it);
  return expiry;
}

void resetHandoffSessions() {
  auto& h = handedOver();
  std::lock_guard lk(h.mu);
  h.sessions.clear();
}

size_t handoffSessionCount() {
  auto& h = handedOver();
  std::lock_guard lk(h.mu);
  return h.sessions.size();
}

bool waitHandoffLockWith(int predecessorPid, const LockWait& lw) {
  const auto deadline = lw.now() + lw.limit;
  while (lw.now() < deadline) {
    // The lock is tried only once the predecessor is gone.
    if (lw.alive(predecessorPid) || !lw.acquire().isOk()) {
      lw.sleep(lw.interval);
      continue;
    }
    return true;
  }
  return false;
}

void resetSelfUpdateStatus() {
  auto& r = record();
  std::lock_guard lk(r.mu);
  r.running = false;
  r.stage.clear();
  r.error.clear();
  r.target.clear();
  r.started.clear();
}

}  // namespace selfupdate_detail

Status writeHandoffMarker(int oldPid, const std::string& exe, const std::string& prev,
                          const std::string& build, int64_t at,
                          const std::map<std::string, int64_t>& sessions) {
  HandoffMarker m{oldPid, exe, prev, build, at, sessions};
  return selfupdate_detail::writeHandoffMarkerTo(handoffMarkerPath(), m);
}

std::optional<HandoffMarker> readHandoffMarker() {
  return selfupdate_detail::readHandoffMarkerFrom(handoffMarkerPath());
}

void removeHandoffMarker() {
  ::unlink(handoffMarkerPath().c_str());
}

std::map<std::string, int64_t> sessionHashes() {
  std::map<std::string, int64_t> out;
  for (const auto& [hash, expiry] : web::webSessionHashes(SysClock::now()))
    out.emplace(
        hash, std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count());
  return out;
}

void adoptHandoffMarker(int predecessorPid) {
  selfupdate_detail::adoptHandoffMarkerFrom(handoffMarkerPath(), predecessorPid,
                                            unixSeconds(nowTime()), stateDirSecured());
}

std::optional<SysClock::time_point> takeHandoffSession(std::string_view token) {
  return selfupdate_detail::takeHandoffSessionAt(token, SysClock::now());
}

bool waitHandoffLock() {
  const int pid = handoffPID();
  if (pid <= 0) return false;
  selfupdate_detail::LockWait lw;
  lw.alive = pidAlive;
  lw.acquire = acquireInstanceLock;
  lw.now = [] { return selfupdate_detail::SteadyClock::now(); };
  lw.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!selfupdate_detail::waitHandoffLockWith(pid, lw)) return false;
  adoptHandoffMarker(pid);
  return true;
}

// ---- The successor ------------------------------------------------------------

std::vector<std::string> successorArgs(const std::vector<std::string>& programArgs) {
  std::vector<std::string> out;
  for (size_t i = 1; i < programArgs.size(); ++i)
    if (programArgs[i] != "--service") out.push_back(programArgs[i]);
  if (out.empty()) out.emplace_back("start");
  return out;
}

Status spawnSuccessor(const std::string& exe, int oldPid) {
  platform::ProcessSpec spec;
  spec.argv = {exe};
  for (std::string& a : successorArgs(programArgs()))
    spec.argv.push_back(std::move(a));
  spec.workDir = startFolder();
  spec.inheritEnv = false;
  spec.env = envWithout(kHandoffEnv);
  spec.env.emplace_back(kHandoffEnv, std::to_string(oldPid));
  Result<int> pid = platform::spawnDetached(spec);
  if (!pid) return pid.status();
  return Status::ok();
}

void requestSelfQuit() {
  static std::once_flag once;
  std::call_once(once, [] { closeQuitChannel(); });
}

// ---- Routes ---------------------------------------------------------------------

void apiSelfUpdate(web::Response& w, web::Request& r, const std::string& path) {
  const std::string& m = r.method;
  if (path == "/api/self-update" && m == "GET") {
    writeJSON(w, selfUpdateView());
    return;
  }
  if (path == "/api/self-update" && m == "POST") {
    SelfUpdateSupport s = selfUpdateSupported();
    if (!s.supported) {
      writeErr(w, 409, "this copy cannot update itself (" + s.reason + ")");
      return;
    }
    std::optional<UpdateItem> program;
    for (const UpdateItem& it : serverUpdates()) {
      if (it.kind == "program") {
        program = it;
        break;
      }
    }
    if (!program || program->action != "self_update" || !program->update) {
      writeErr(w, 409, "no newer build announced yet");
      return;
    }
    if (!startSelfUpdate(program->id)) {
      writeErr(w, 409, "an update is already running");
      return;
    }
    writeJSON(w, selfUpdateView());
    return;
  }
  if (path == "/api/self-update/reveal" && m == "POST") {
    Result<std::string> exe = selfupdate::ExePath();
    if (!exe) {
      writeErr(w, 500, "cannot find this program on disk");
      return;
    }
    // The folder, never the program file: opening that would run it.
    const std::string folder = folderOf(*exe);
    if (Status st = web::revealFolder(folder); !st.isOk()) {
      writeErr(w, 500, st.message());
      return;
    }
    writeJSON(w, Json{{"ok", true}, {"folder", folder}});
    return;
  }
  if (path == "/api/self-update/quit" && m == "POST") {
    if (serviceMode()) {
      writeErr(w, 409, "this copy runs as a system service: stop it from the service manager");
      return;
    }
    writeJSON(w, Json{{"ok", true}});
    goSafe("self-quit", [](std::stop_token tok) {
      if (platform::waitForStop(tok, std::chrono::milliseconds(500))) return;
      requestSelfQuit();
    });
    return;
  }
  writeErr(w, 404, "not found");
}

Status installSelfUpdate() {
  selfupdate::setLogSink(
      [](std::string_view msg) { logCritical("self-update: " + std::string(msg)); });
  web::setSessionHandoff([](std::string_view token) { return takeHandoffSession(token); });
  if (Status st = web::setRouteHandler(
          "apiSelfUpdate", [](web::Response& w, web::Request& r,
                              const web::RouteArgs& a) { apiSelfUpdate(w, r, a.rest); });
      !st.isOk())
    return st;
  if (Status st = installUpdatesRoutes(); !st.isOk()) return st;
  loadAnnouncedUpdates();
  return Status::ok();
}

}  // namespace zv::entry
