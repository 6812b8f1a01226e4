/*
 * Works out the version text shown to people: the program's major.minor followed by a build number
 * taken from the UI. The build can come from a source set at run time, from the recorded UI id in
 * a state file, or from a running daemon asked over loopback HTTP. The functions in version_detail
 * take these answers as arguments and decide between them; the public functions below gather the
 * real values. The two sources are shared by the whole process under one mutex. A failed lookup
 * gives an empty string, and the choice moves on to the next value.
 */
#include "base/version.h"

#include <curl/curl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/brand.h"
#include "base/config.h"
#include "base/files.h"
#include "base/json.h"
#include "base/statedir.h"
#include "base/testing/version.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "platform/folders.h"

#include <nlohmann/json.hpp>

namespace zv {

namespace {

constexpr long kDaemonAskMs = 1500;
// Caps both the state file and the daemon's answer at 1 MiB.
constexpr size_t kMaxAnswerBytes = 1u << 20;

const RE2& majorMinorRE() {
  static const RE2 re(R"(^(\d+)\.(\d+))");
  return re;
}

// Matches ids such as "1.4.27" or "1.4.27-r2"; the bounds on the digits keep each part short.
const RE2& uiIDRE() {
  static const RE2 re(R"(^(\d{1,4})\.(\d{1,4})\.(\d{1,6})(-r\d{1,6})?$)");
  return re;
}

struct Sources {
  std::mutex mu;
  std::function<UIVersion()> ui;
  std::function<std::string()> recorded;
};

Sources& sources() {
  // Process-wide and never destroyed: the version sources are the same in
  // every run (a test replaces them); it sits below the services object.
  static auto* s = new Sources();
  return *s;
}

// The "ui" member of the update state file (a leading byte-order mark skipped).
std::string readRecordedUI() {
  // A file that is absent, unreadable, not JSON or without a string member all end the same way,
  // as an empty id.
  auto text = readFileCapped(stateFile(std::string(brand::kSlug) + ".upd"), kMaxAnswerBytes);
  if (!text.isOk()) return std::string();
  std::string_view body = text.value();
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  auto j = parseJSON(body);
  if (!j.isOk()) return std::string();
  const Json* ui = findKeyCI(j.value(), "ui");
  return (ui && ui->is_string()) ? ui->get<std::string>() : std::string();
}

UIVersion currentUI() {
  std::function<UIVersion()> fn;
  {
    auto& s = sources();
    std::lock_guard lk(s.mu);
    // The function is copied under the lock and called after it is released, so a source may
    // itself use the setters without a deadlock.
    fn = s.ui;
  }
  return fn ? fn() : UIVersion{};
}

std::string recordedUI() {
  std::function<std::string()> fn;
  {
    auto& s = sources();
    std::lock_guard lk(s.mu);
    fn = s.recorded;
  }
  // With no source set, the state file is read afresh on each call.
  return fn ? fn() : readRecordedUI();
}

bool allDigits(std::string_view s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The write callback libcurl calls for each piece of the body. Returning fewer bytes than it was
// offered makes libcurl end the transfer with CURLE_WRITE_ERROR.
size_t collectBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  // The body never grows past the cap, so this subtraction cannot wrap.
  size_t room = kMaxAnswerBytes - body->size();
  if (len > room) {
    body->append(data, room);
    return 0;  // stop the transfer: the first MiB is all we read
  }
  body->append(data, len);
  return len;
}

void curlInitOnce() {
  static std::once_flag once;
  // libcurl's global setup must come before the handles are made, and call_once keeps threads
  // asking together from running it twice.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Keeps the first two numbers as text: " v1.4.2-dev" gives "1.4", and text that does not start
// with two dotted numbers gives "".
std::string majorMinor(std::string_view version) {
  std::string_view t = trimSpace(version);
  if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  std::string a, b;
  if (!RE2::PartialMatch(t, majorMinorRE(), &a, &b)) return std::string();
  return a + "." + b;
}

// Gives a version only when the id belongs to the program's own major.minor: with "1.4", the id
// "1.4.27-r2" becomes "1.4.27" and "1.5.3" becomes "". The revision suffix is dropped.
std::string displayFromUIID(std::string_view id, std::string_view programMM) {
  std::string a, b, c, rev;
  if (!RE2::FullMatch(trimSpace(id), uiIDRE(), &a, &b, &c, &rev) || programMM.empty()) {
    return std::string();
  }
  if (a + "." + b != programMM) return std::string();
  return std::string(programMM) + "." + c;
}

void setUIVersionSource(std::function<UIVersion()> fn) {
  auto& s = sources();
  std::lock_guard lk(s.mu);
  s.ui = std::move(fn);
}

void setRecordedUISource(std::function<std::string()> fn) {
  auto& s = sources();
  std::lock_guard lk(s.mu);
  s.recorded = std::move(fn);
}

namespace version_detail {

// For appVer "1.4.2", a UI of 1.4 with build "27" gives "1.4.27", while a UI of 1.5 gives "1.4.0".
std::string appDisplayVersionWith(const std::string& appVer, const UIVersion& ui,
                                  const std::function<std::string()>& recorded) {
  const std::string mm = majorMinor(appVer);
  if (mm.empty()) return appVer;
  std::string build = ui.build;
  if (!allDigits(build, 6)) build = "0";
  if (!ui.majorMinor.empty() && ui.majorMinor != mm) build = "0";
  // The recorded id is asked for only when the UI names no major.minor and has no usable build, so
  // a known mismatch stays at build 0.
  if (build == "0" && ui.majorMinor.empty() && recorded) {
    std::string d = displayFromUIID(recorded(), mm);
    if (!d.empty()) return d;
  }
  return mm + "." + build;
}

std::string daemonDisplayVersionAt(const std::string& url, const std::string& appVer,
                                   long timeoutMs) {
  curlInitOnce();
  // The handle is released on every return path below.
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return std::string();
  std::string body;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
  // Keeps libcurl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");  // loopback only, never through a proxy
  // A redirect is not followed; its status then fails the check for 200.
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(h.get());
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // A write error with a full buffer is the cap in collectBody at work, so the part received still
  // goes on to the status and JSON checks.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.size() == kMaxAnswerBytes)) {
    return std::string();
  }
  if (status != 200) return std::string();
  auto j = parseJSON(body);
  if (!j.isOk() || !j->is_object()) return std::string();
  const Json* program = findKeyCI(j.value(), "program");
  const Json* display = findKeyCI(j.value(), "display");
  // A missing or null member reads as empty, but any other type that is not a string rejects the
  // whole answer.
  if ((program && !program->is_string() && !program->is_null()) ||
      (display && !display->is_string() && !display->is_null())) {
    return std::string();
  }
  std::string p = (program && program->is_string()) ? program->get<std::string>() : std::string();
  std::string d = (display && display->is_string()) ? display->get<std::string>() : std::string();
  // The answer counts only if the daemon runs exactly this program version and its display text
  // agrees on major.minor; an empty display text fails here as well.
  if (p != appVer || majorMinor(d) != majorMinor(appVer)) return std::string();
  return d;
}

std::string cliDisplayVersionWith(const std::string& appVer, const std::string& daemonAnswer,
                                  const std::string& recorded, const std::string& appDisplay) {
  const std::string mm = majorMinor(appVer);
  if (mm.empty()) return appVer;
  // An answer ending in ".0" has no real build number, so it is held back while the recorded id is
  // tried. For program 1.4.2, daemon "1.4.0" and recorded "1.4.27", the result is "1.4.27"; with
  // no recorded id it is "1.4.0".
  if (!daemonAnswer.empty() && !hasSuffix(daemonAnswer, ".0")) return daemonAnswer;
  std::string fromUI = displayFromUIID(recorded, mm);
  if (!fromUI.empty()) return fromUI;
  if (!daemonAnswer.empty()) return daemonAnswer;
  return appDisplay;
}

std::string versionSecondLine(const std::string& appVer, const std::string& commit,
                              const std::string& fileTime) {
  std::string line = "  program " + appVer + " \u00b7 build " +
                     (commit.empty() ? std::string("none (local build)") : commit);
  if (!fileTime.empty()) line += " \u00b7 file " + fileTime;
  return line;
}

}  // namespace version_detail

std::string appDisplayVersion() {
  // recordedUI is handed over as a function, not called, so the state file is read only if the
  // choice needs it.
  return version_detail::appDisplayVersionWith(appVersion(), currentUI(), recordedUI);
}

std::string daemonDisplayVersion(const std::string& port) {
  return version_detail::daemonDisplayVersionAt("http://127.0.0.1:" + port + "/api/updates",
                                                appVersion(), kDaemonAskMs);
}

std::string cliDisplayVersion() {
  // Without a major.minor the result would be the plain version anyway, so the daemon is not
  // asked.
  if (majorMinor(appVersion()).empty()) return appVersion();
  std::string daemon = daemonDisplayVersion(configuredPort());
  return version_detail::cliDisplayVersionWith(appVersion(), daemon, recordedUI(),
                                               appDisplayVersion());
}

std::string cliVersionText() {
  std::string fileTime;
  std::string exe = platform::executablePath();
  struct stat st {};
  // The time shown is the executable's last modification; if it cannot be read, that part is left
  // out of the second line.
  if (!exe.empty() && ::stat(exe.c_str(), &st) == 0) {
    fileTime = formatLocal(fromUnixSeconds(st.st_mtime), "%Y-%m-%d %H:%M");
  }
  return std::string(brand::kName) + " " + cliDisplayVersion() + "\n" +
         version_detail::versionSecondLine(appVersion(), buildCommit(), fileTime);
}

void printCLIVersion() {
  // The configuration is loaded first because building the text leads to configuredPort().
  loadLocalConfig();
  std::string text = cliVersionText() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zv
