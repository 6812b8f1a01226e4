/*
 * Serves the web interface from a table of files, or a waiting page while that table is missing. A
 * load walks the file system set for the run without holding the state lock, then publishes the
 * table and its version fields in one step. Requests work on a shared snapshot, so a reload can
 * drop the table while they still write from it. The waiting page polls the status route, which
 * itself starts a load when none is there.
 */
#include "web/ui.h"

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/brandops.h"
#include "base/gosafe.h"
#include "base/http_iface.h"
#include "base/log.h"
#include "base/version.h"
#include "projects/services.h"
#include "web/guards.h"
#include "web/routes.h"
#include "web/uiapi.h"
#include "web/uiprefs.h"

namespace zv::web {

namespace {

struct UIState {
  // Null before the first load, and again from reloadUI until the next load succeeds.
  UIFilesPtr files;
  std::string id;
  std::string version;
  std::string buildNum;
  std::string majorMinor;
  // Empty when build.json is absent or parseUIBuild rejects it; the load still succeeds.
  std::optional<Json> build;
  std::string lastErr;
};

// The UI of one run (what is loaded, the file system it loads from, the fetch
// mark), in the run's services object.
struct UIRun {
  std::shared_mutex mu;
  UIState loaded;  // guarded by mu

  std::mutex fsMu;
  std::shared_ptr<const UIFileSystem> fs;  // guarded by fsMu

  std::mutex fetchMu;
  bool fetching = false;                                         // guarded by fetchMu
  std::optional<std::chrono::steady_clock::time_point> fetchAt;  // guarded by fetchMu
};

UIRun& run() {
  return projects::services().state<UIRun>();
}

// The reference carries no lock: the caller must hold mu for as long as it uses it.
UIState& uiState() {
  return run().loaded;
}

// Takes mu itself, so a caller that already holds it must not call this: the mutex is not
// recursive.
bool uiLoaded() {
  std::shared_lock lk(run().mu);
  return uiState().files && !uiState().files->files.empty();
}

// A load in the background, only when none is loaded (a load of a loaded UI
// does nothing, so no task is started for it).
void startBackgroundLoad() {
  if (uiLoaded()) return;
  goSafe("ui-load", [] { LoadUIBundle(); });
}

// The cut of a text to at most n bytes.
std::string cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// Style and script are inline because no UI file may be there to serve, and the page's own policy
// blocks other sources except fetches to the same origin. The script asks for the status at once
// and then every 2000 ms. An error is shown but polling goes on, since a later load may succeed.
constexpr std::string_view kBootstrapPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; base-uri 'none'; form-action 'none'">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{BRAND_NAME}}</title>
<style>
html,body{margin:0;height:100%;background:#0b0d12;color:#e6e8ee;font:15px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.card{max-width:30rem;margin:14vh auto 0;padding:2rem 2.25rem;background:#161a22;border-radius:14px;box-shadow:0 10px 40px rgba(0,0,0,.45)}
.logo{font-size:1.7rem;font-weight:700;letter-spacing:.01em;margin:0 0 1.25rem}
.logo span{color:#7d8799;font-weight:400}
.row{display:flex;align-items:center;gap:.8rem}
.spin{width:22px;height:22px;border:3px solid #2a3140;border-top-color:#5b9cff;border-radius:50%;animation:s 1s linear infinite}
@keyframes s{to{transform:rotate(360deg)}}
.ready .spin{animation:none;border-color:#3fb968}
h1{font-size:1.05rem;font-weight:600;margin:0}
#err{display:none;margin-top:1.2rem;padding:.75rem 1rem;border-radius:8px;background:#3a1418;color:#ff9aa5;border:1px solid #6e2730;white-space:pre-wrap;word-break:break-word}
button{margin-top:1.2rem;padding:.45rem 1rem;border-radius:8px;border:1px solid #2f3748;background:#1f2531;color:#e6e8ee;font:inherit;cursor:pointer}
</style>
</head>
<body>
<div class="card" id="card">
<div class="logo">{{BRAND_NAME}}<span>{{BRAND_TLD}}</span></div>
<div class="row"><div class="spin" aria-hidden="true"></div><h1 id="title">Loading the interface&hellip;</h1></div>
<div id="err" role="alert"></div>
<button id="retry" type="button">Retry now</button>
</div>
<script>
(function(){
var err=document.getElementById("err"),title=document.getElementById("title"),card=document.getElementById("card"),done=false;
function showError(t){err.textContent=t;err.style.display=t?"block":"none";}
function check(){
if(done)return;
fetch("/api/ui-status",{cache:"no-store"}).then(function(r){return r.json();}).then(function(s){
if(done)return;
if(s&&s.loaded===true){done=true;showError("");card.className="card ready";title.textContent="Ready";setTimeout(function(){location.reload();},600);return;}
showError(s&&s.error?String(s.error):"");
}).catch(function(e){if(!done)showError("Error: "+(e&&e.message?e.message:String(e)));});
}
document.getElementById("retry").addEventListener("click",check);
check();
setInterval(check,2000);
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// Changes only the source of the next load: a table already loaded stays until reloadUI drops it.
void setUIFileSystem(std::shared_ptr<const UIFileSystem> fs) {
  UIRun& r = run();
  std::lock_guard lk(r.fsMu);
  r.fs = std::move(fs);
}

UIRead readUIFiles(const std::shared_ptr<const UIFileSystem>& fs) {
  UIRead out;
  out.files.owner = fs;
  out.status = fs->walk([&](std::string_view path, std::string_view bytes) {
    out.files.files.insert_or_assign(std::string(path), bytes);
  });
  return out;
}

void setUIError(std::string text) {
  std::unique_lock lk(run().mu);
  uiState().lastErr = std::move(text);
}

void loadUIEmbedded() {
  if (uiLoaded()) return;
  std::shared_ptr<const UIFileSystem> fs;
  {
    UIRun& r = run();
    std::lock_guard lk(r.fsMu);
    fs = r.fs;
  }
  if (!fs) {
    setUIError(std::string(kUINoTree));
    return;
  }
  UIRead read = readUIFiles(fs);
  // A tree without index.html counts as broken even if the walk succeeded, since that is the page
  // uiNameOf gives for the root path.
  if (!read.status.isOk() || read.files.files.find("index.html") == read.files.files.end()) {
    setUIError(std::string(kUIBroken));
    return;
  }
  read.files.files.erase("README.md");
  const std::string& version = appVersion();
  std::string buildNum = uiBuildNumOf(version);
  std::optional<Json> build;
  if (auto it = read.files.files.find("build.json"); it != read.files.files.end())
    build = parseUIBuild(it->second);
  size_t count = read.files.files.size();
  auto table = std::make_shared<const UIFiles>(std::move(read.files));
  {
    // The fields change under one exclusive lock, so a reader never pairs new files with an old
    // version; the slow reading and parsing stay outside it.
    std::unique_lock lk(run().mu);
    UIState& s = uiState();
    s.files = std::move(table);
    s.id = version;
    s.version = version;
    s.buildNum = std::move(buildNum);
    s.majorMinor = majorMinor(version);
    s.build = std::move(build);
    s.lastErr.clear();
  }
  logLine("ui inside the program loaded \xE2\x80\x94 " + std::to_string(count) + " files");
}

void LoadUIBundle() {
  loadUIEmbedded();
}
// Keeps a loaded UI just as LoadUIBundle does, so a fresh read needs files cleared first, as
// reloadUI does.
void LoadUIBundleNow() {
  loadUIEmbedded();
}

// Gives null for an empty table too, so callers test one thing. The returned pointer keeps the
// table alive after the lock is released and after a reload.
UIFilesPtr uiFilesSnapshot() {
  std::shared_lock lk(run().mu);
  const UIFilesPtr& f = uiState().files;
  if (!f || f->files.empty()) return nullptr;
  return f;
}

// Resolves the path segment by segment into a table key. /a/./b/../c.js pushes a, skips the dot,
// pushes b, pops it and pushes c.js, giving a/c.js. A .. with nothing to pop is ignored, so /..
// ends up empty and gives index.html.
std::string uiNameOf(std::string_view urlPath) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= urlPath.size()) {
    size_t j = urlPath.find('/', i);
    if (j == std::string_view::npos) j = urlPath.size();
    std::string_view seg = urlPath.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  if (parts.empty()) return "index.html";
  std::string name;
  for (std::string_view p : parts) {
    if (!name.empty()) name += '/';
    name += p;
  }
  return name;
}

std::string uiMediaType(std::string_view name) {
  size_t slash = name.rfind('/');
  // The extension is sought in the last segment only: v1.2/LICENSE has no dot there and becomes
  // application/octet-stream, while app.min.JS gives .js.
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(last.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// False means nothing was written, so the caller can still answer in another way; true means the
// request is finished, also when the session check refused it.
bool serveUIBundle(Response& w, Request& r) {
  UIFilesPtr table = uiFilesSnapshot();
  if (!table) return false;
  std::string name = uiNameOf(r.path);
  auto it = table->files.find(name);
  if (it == table->files.end()) return false;
  if (name == "index.html") {
    // The entry page needs the dashboard session, whatever spelling of the
    // path brought the request here.
    if (!requireWebAuth(w, r)) return true;
    std::string page = injectPrefs(injectBrand(it->second));
    w.setHeader("Content-Type", uiMediaType(name));
    // The page carries the preferences put in just above, so a stored copy could show outdated
    // ones.
    w.setHeader("Cache-Control", "no-store");
    w.setStatus(200);
    w.write(page);
    return true;
  }
  w.setHeader("Content-Type", uiMediaType(name));
  w.setStatus(200);
  w.write(it->second);
  return true;
}

std::string uiBootstrapPage() {
  return brandPage(kBootstrapPage);
}

void serveUIBootstrap(Response& w) {
  startBackgroundLoad();
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.setStatus(200);
  w.write(uiBootstrapPage());
}

void serveUIStatus(Response& w) {
  // Each poll may start a load, which is how a failed one gets retried while the waiting page is
  // open.
  startBackgroundLoad();
  bool loaded = false;
  std::string version, error;
  {
    std::shared_lock lk(run().mu);
    const UIState& s = uiState();
    loaded = s.files && !s.files->files.empty();
    version = s.buildNum;
    error = s.lastErr;
  }
  Json j = Json::object();
  j["display"] = appDisplayVersion();
  j["error"] = error;
  j["loaded"] = loaded;
  j["version"] = version;
  w.setHeader("Content-Type", "application/json");
  w.setStatus(200);
  w.write(encodeJSON(j) + "\n");
}

// Files are cleared first because a load returns early while a table is present. The version
// fields stay until a load succeeds, and ok in the answer says only that the load was handed to
// the background.
void reloadUI(Response& w) {
  {
    std::unique_lock lk(run().mu);
    uiState().files.reset();
    uiState().id.clear();
  }
  goSafe("ui-reload", [] { LoadUIBundleNow(); });
  Json j = Json::object();
  j["ok"] = true;
  writeJSON(w, j);
}

// Lenient on absence, strict on type. {"built_at":5} passes with rev 0 and empty texts; adding
// "rev":"7" or "rev":7.0 rejects the whole record, and so does leaving out built_at, whose zero
// fails the check for a positive value.
std::optional<Json> parseUIBuild(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 4096) return std::nullopt;
  auto parsed = parseJSON(bytes);
  if (!parsed.isOk() || !parsed.value().is_object()) return std::nullopt;
  const Json& o = parsed.value();
  // Each member must have its type (or be null or absent, which leaves the
  // zero value), the way a record is decoded.
  bool ok = true;
  auto text = [&](std::string_view key) {
    const Json* v = findKeyCI(o, key);
    if (v == nullptr || v->is_null()) return std::string();
    if (!v->is_string()) {
      ok = false;
      return std::string();
    }
    return v->get<std::string>();
  };
  auto integer = [&](std::string_view key) -> int64_t {
    const Json* v = findKeyCI(o, key);
    if (v == nullptr || v->is_null()) return 0;
    if (v->is_number_integer()) return v->get<int64_t>();
    ok = false;
    return 0;
  };
  std::string version = text("version");
  int64_t rev = integer("rev");
  int64_t builtAt = integer("built_at");
  std::string commit = text("commit");
  std::string mode = text("mode");
  if (!ok || builtAt <= 0) return std::nullopt;
  Json j = Json::object();
  j["built_at"] = builtAt;
  j["commit"] = cut(std::move(commit), 40);
  j["mode"] = cut(std::move(mode), 16);
  j["rev"] = rev;
  j["version"] = cut(std::move(version), 32);
  return j;
}

std::optional<Json> uiBuildInfo() {
  std::shared_lock lk(run().mu);
  return uiState().build;
}

UIActiveInfo uiActive() {
  std::shared_lock lk(run().mu);
  return UIActiveInfo{uiState().version, uiState().id, ""};
}

// Grants one fetch at a time. The 20 s run from the last granted start, not its end: after a start
// at 0 s that ended at 5 s, an unforced call at 15 s is refused and one at 20 s granted. force
// skips the wait but not a fetch still running.
bool uiFetchStart(bool force) {
  UIRun& r = run();
  std::lock_guard lk(r.fetchMu);
  if (r.fetching) return false;
  auto now = projects::services().timerClock().now();
  if (!force && r.fetchAt && now - *r.fetchAt < std::chrono::seconds(20)) return false;
  r.fetching = true;
  r.fetchAt = now;
  return true;
}

// Must follow every uiFetchStart that returned true, after a failed fetch too; otherwise later
// starts are refused, forced ones included.
void uiFetchEnd() {
  UIRun& r = run();
  std::lock_guard lk(r.fetchMu);
  r.fetching = false;
}

// Takes the third number, matched from the start of the text: 1.4.27-rc1 gives 27, while 1.4 and
// v1.4.27 give an empty string.
std::string uiBuildNumOf(std::string_view version) {
  static const RE2 re(R"(^\d+\.\d+\.(\d+))");
  std::string n;
  if (!RE2::PartialMatch(version, re, &n)) return "";
  return n;
}

// Registers by slot name and stops at the first failure, leaving the earlier registrations in
// place.
Status installUI() {
  setUIVersionSource([] {
    std::shared_lock lk(run().mu);
    return UIVersion{uiState().buildNum, uiState().majorMinor};
  });
  Status st = setRouteRouter("serveUIBundle", [](Response& w, Request& r, const RouteArgs&) {
    return serveUIBundle(w, r);
  });
  if (!st.isOk()) return st;
  st = setRouteHandler("serveUIBootstrap",
                       [](Response& w, Request&, const RouteArgs&) { serveUIBootstrap(w); });
  if (!st.isOk()) return st;
  return setRouteRouter("routeUIAPI", [](Response& w, Request& r, const RouteArgs& a) {
    return routeUIAPI(w, r, a.rest);
  });
}

}  // namespace zv::web
