#include "platformlink/serve.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "base/config.h"
#include "base/files.h"
#include "base/gosafe.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "peerwire/urls.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "platformlink/paircmd.h"
#include "platformlink/testing/exedir.h"
#include "platformlink/testing/opener.h"
#include "projects/services.h"
#include "web/guards.h"
#include "web/routes.h"
#include "web/ui.h"

namespace zv::platformlink {

namespace {

// What this run keeps of the platform link (in the services object).
struct PlatformLinkRun {
  std::mutex mu;
  std::shared_ptr<pfLink> active;  // guarded by mu
  BrowserOpener opener;            // guarded by mu; empty: the desktop's
  std::string exeDir;              // guarded by mu; empty: the program's
  // The start's team transport step; empty until the team transport lands.
  std::function<void(const std::shared_ptr<pfLink>&)> teamTransport;  // guarded by mu
};

PlatformLinkRun& run() {
  return projects::services().state<PlatformLinkRun>();
}

void redirectTo(web::Response& w, const std::string& url, int status) {
  w.setHeader("Location", url);
  w.setStatus(status);
}

void wrongMethod(web::Response& w, std::string_view allowed) {
  w.setHeader("Allow", allowed);
  web::plainError(w, allowed, 405);
}

CallContext requestContext(std::chrono::seconds limit) {
  return CallContext::background().withTimeout(limit);
}

void loginPage(web::Response& w, web::Request& r, pfLink& link) {
  if (web::isWebAuthed(r)) {
    redirectTo(w, "/", 302);
    return;
  }
  if (link.device()) {
    std::string state = link.State();
    if (state == "halted") {
      pfPage(w, "The organisation of this PC was deleted.");
    } else if (state == "online") {
      Result<std::string> url =
          link.LoginStart(requestContext(std::chrono::seconds(30)), web::dashboardPort());
      if (!url.isOk())
        pfPage(w, "Sign-in failed: " + url.message());
      else
        redirectTo(w, *url, 302);
    } else if (state == "revoked") {
      pfPage(w, "This PC was removed from its organisation: pair it again.");
    } else {
      pfGo(w, "Connecting to the cloud\xE2\x80\xA6", "/login", 3);
    }
    return;
  }
  Result<std::optional<pfPackage>> pkg = readPFPackage(pfPackageDir());
  bool havePackage = pkg.isOk() && pkg->has_value();
  std::string body =
      "<p>This PC is not paired with an organisation yet. Create a pairing code in your "
      "organisation's web console (menu \xE2\x80\x9CMy PCs \xE2\x86\x92 Pair a PC\xE2\x80\x9D) "
      "and run <code>" +
      htmlEscapePF("zorvane pair <code>") + "</code>";
  if (havePackage)
    body +=
        ", or confirm this PC in the browser:</p><form method=\"post\" "
        "action=\"/pair/start\"><button type=\"submit\">Pair this PC</button></form>";
  else
    body += ".</p>";
  body +=
      "<p>This computer's dashboard also opens with the local sign-in link (the console "
      "line, or <code>zorvane.signin</code> in the state folder).</p>";
  pfHTML(w, "<meta http-equiv=\"refresh\" content=\"5\">", body);
}

void loginDone(web::Response& w, web::Request& r, pfLink& link) {
  Result<pfPerson> p =
      link.LoginFinish(requestContext(std::chrono::seconds(30)), r.queryValue("code"));
  if (!p.isOk()) {
    pfPage(w, "Login failed: " + p.message());
    return;
  }
  if (!web::setWebSession(w)) return;
  pfGo(w, "Signed in as " + p->Name + ".", "/", 0);
}

void pairStart(web::Response& w, pfLink& link) {
  Result<std::optional<pfPackage>> pkg = readPFPackage(pfPackageDir());
  if (link.device() || !pkg.isOk() || !pkg->has_value()) {
    redirectTo(w, "/login", 303);
    return;
  }
  const std::string base = (*pkg)->BaseURL;
  Status st = writePFPairPending(link.dir(), base);
  if (!st.isOk()) {
    pfPage(w, "Pairing failed: " + st.message());
    return;
  }
  // The form's answer stays on this origin: a browser refuses to follow a
  // form's redirect to another origin under "form-action 'self'" (the pages'
  // policy), so the page it lands on sends it on to the cloud.
  redirectTo(w, "/pair/start", 303);
}

// The page after the form: on to the cloud's page for a new device while the
// pairing is pending, else back to /login.
void pairForward(web::Response& w, pfLink& link) {
  const std::string base = link.device() ? std::string() : readPFPairPending(link.dir());
  if (base.empty()) {
    redirectTo(w, "/login", 303);
    return;
  }
  pfGo(w, "Opening your organisation's cloud to confirm this PC\xE2\x80\xA6",
       link.PairURL(base, web::dashboardPort()), 0);
}

void pairDone(web::Response& w, web::Request& r, pfLink& link) {
  if (link.device()) {
    pfPage(w, "This PC is already paired.");
    return;
  }
  std::string base = takePFPairPending(link.dir());
  if (base.empty()) {
    pfPage(w, "No pairing was started on this PC: run `zorvane pair --browser` again.");
    return;
  }
  std::string code = r.queryValue("code");
  if (code.empty()) {
    pfPage(w, "Pairing failed: the cloud sent no code.");
    return;
  }
  Status st = link.Pair(requestContext(std::chrono::seconds(60)), base, code, std::string());
  if (!st.isOk()) {
    pfPage(w, "Pairing failed: " + st.message());
    return;
  }
  pfGo(w, "This PC is paired. Signing in\xE2\x80\xA6", "/login", 3);
}

void apiLogin(web::Response& w, pfLink& link) {
  std::string port = configuredPort();
  if (port.empty()) port = "8766";
  Result<std::string> url = link.LoginStart(requestContext(std::chrono::seconds(30)), port);
  if (!url.isOk()) {
    writeErr(w, 502, url.message());
    return;
  }
  if (link.openURL) ignoreError(link.openURL(*url), "the address is answered");
  Json j;
  j["ok"] = true;
  j["url"] = *url;
  pfJSON(w, j);
}

}  // namespace

std::shared_ptr<pfLink> pfActiveLink() {
  PlatformLinkRun& s = run();
  std::lock_guard lock(s.mu);
  return s.active;
}

void setPFActiveLink(std::shared_ptr<pfLink> link) {
  PlatformLinkRun& s = run();
  std::lock_guard lock(s.mu);
  s.active = std::move(link);
}

void setBrowserOpener(BrowserOpener fn) {
  PlatformLinkRun& s = run();
  std::lock_guard lock(s.mu);
  s.opener = std::move(fn);
}

void setPFExeDirForRun(std::string dir) {
  PlatformLinkRun& s = run();
  std::lock_guard lock(s.mu);
  s.exeDir = std::move(dir);
}

std::string pfPackageDir() {
  PlatformLinkRun& s = run();
  {
    std::lock_guard lock(s.mu);
    if (!s.exeDir.empty()) return s.exeDir;
  }
  return pfExeDir();
}

Status openBrowser(const std::string& url) {
  Result<peerwire::ParsedURL> u = peerwire::parseURL(url);
  if (!u.isOk() || (u->scheme != "http" && u->scheme != "https") ||
      !hasPrefix(toLower(url), u->scheme + "://"))
    return Status::invalidArgument("open: only http and https addresses");
  BrowserOpener fn;
  {
    PlatformLinkRun& s = run();
    std::lock_guard lock(s.mu);
    fn = s.opener;
  }
  if (fn) return fn(url);
  if (!platform::hasDesktopSession()) return Status::notSupported("open: no desktop session");
  return platform::openWithDesktop(url);
}

std::string readPFPairPending(const std::string& dir, std::chrono::system_clock::time_point now) {
  Result<std::string> data = readFileCapped(platform::joinPath(dir, "pair.pending"), 64 * 1024);
  if (!data.isOk()) return {};
  nlohmann::json j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object()) return {};
  auto base = j.find("base_url");
  auto until = j.find("until");
  if (base == j.end() || !base->is_string() || until == j.end() || !until->is_string()) return {};
  Result<SysTime> t = parseRFC3339(until->get<std::string>());
  if (!t.isOk() || now > *t) return {};
  return base->get<std::string>();
}

std::string takePFPairPending(const std::string& dir, std::chrono::system_clock::time_point now) {
  std::string base = readPFPairPending(dir, now);
  // A pending pairing is used once at most.
  std::remove(platform::joinPath(dir, "pair.pending").c_str());
  return base;
}

std::string htmlEscapePF(std::string_view s) {
  std::string valid = sanitizeUTF8(s);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void pfHTML(web::Response& w, std::string_view head, std::string_view body) {
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("Content-Security-Policy", "default-src 'none'; form-action 'self'");
  w.setStatus(200);
  std::string page = "<!doctype html><meta charset=utf-8><title>Zorvane</title>";
  page += head;
  page += body;
  w.write(page);
}

void pfPage(web::Response& w, std::string_view text) {
  pfHTML(w, "", "<p>" + htmlEscapePF(text) + "</p>");
}

void pfGo(web::Response& w, std::string_view text, std::string_view address, int seconds) {
  std::string head = "<meta http-equiv=\"refresh\" content=\"" + std::to_string(seconds) +
                     ";url=" + htmlEscapePF(address) + "\">";
  pfHTML(w, head, "<p>" + htmlEscapePF(text) + "</p>");
}

void pfJSON(web::Response& w, const Json& v) {
  w.setHeader("Content-Type", "application/json");
  w.setStatus(200);
  w.write(encodeJSON(v) + "\n");
}

bool pfServe(web::Response& w, web::Request& r) {
  const std::string& p = r.path;
  if (p != "/login" && p != "/login/done" && p != "/pair/start" && p != "/pair/done" &&
      p != "/api/pf/login" && p != "/api/pf/status")
    return false;
  std::shared_ptr<pfLink> link = pfActiveLink();
  if (!link) return false;
  if (p == "/login") {
    if (r.method != "GET") {
      wrongMethod(w, "GET");
      return true;
    }
    loginPage(w, r, *link);
  } else if (p == "/login/done") {
    loginDone(w, r, *link);
  } else if (p == "/pair/start") {
    if (r.method == "GET")
      pairForward(w, *link);
    else if (r.method == "POST")
      pairStart(w, *link);
    else
      wrongMethod(w, "POST");
  } else if (p == "/pair/done") {
    pairDone(w, r, *link);
  } else if (p == "/api/pf/login") {
    if (r.method != "POST") {
      wrongMethod(w, "POST");
      return true;
    }
    apiLogin(w, *link);
  } else {
    Json st = link->status();
    // While unpaired, whether the browser pairing is on offer.
    if (!link->device()) {
      Result<std::optional<pfPackage>> pkg = readPFPackage(pfPackageDir());
      st["package"] = pkg.isOk() && pkg->has_value();
    }
    pfJSON(w, st);
  }
  return true;
}

void setPFTeamTransportInstall(std::function<void(const std::shared_ptr<pfLink>&)> fn) {
  PlatformLinkRun& s = run();
  std::lock_guard lock(s.mu);
  s.teamTransport = std::move(fn);
}

Status installPlatformLink() {
  return web::setRouteRouter("pfServe", [](web::Response& w, web::Request& r,
                                           const web::RouteArgs&) { return pfServe(w, r); });
}

void startPlatformLink() {
  web::LoadUIBundle();
  auto link = std::make_shared<pfLink>(stateDir(), appVersion(), stateDirSecured());
  link->projects = [] {
    std::vector<std::string> ids;
    for (const AppProject& p : projectsSnapshot())
      ids.push_back(p.ID);
    return ids;
  };
  link->openURL = [](const std::string& url) { return openBrowser(url); };
  if (Status st = link->open(); !st.isOk()) {
    logLine("platform link: " + st.message());
    return;
  }
  setPFActiveLink(link);
  std::function<void(const std::shared_ptr<pfLink>&)> transport;
  {
    PlatformLinkRun& s = run();
    std::lock_guard lock(s.mu);
    transport = s.teamTransport;
  }
  if (transport) transport(link);
  if (!link->device()) {
    Result<std::optional<pfPackage>> pkg = readPFPackage(pfPackageDir());
    if (!pkg.isOk()) {
      logLine(pkg.message());
    } else if (pkg->has_value() && !(*pkg)->EnrollCode.empty()) {
      const pfPackage& p = **pkg;
      Result<SysTime> until = parseRFC3339(p.EnrollExpiresAt);
      bool usable =
          p.EnrollExpiresAt.empty() || !until.isOk() || std::chrono::system_clock::now() < *until;
      if (usable) {
        Status st = link->Pair(CallContext::background(), p.BaseURL, p.EnrollCode, p.Name);
        if (!st.isOk()) logLine("pairing with the package: " + st.message());
      }
    }
    if (!link->device())
      logLine("this PC is not paired: `zorvane pair <code>` or `zorvane pair --browser`");
  }
  goSafe("platform-link",
         [link](std::stop_token tok) { link->Run(CallContext::background().withStop(tok)); });
}

}  // namespace zv::platformlink
