// The platform link inside the daemon: its start, its place in the run's
// services object (the active link, the browser opener, the folder of the
// program) and its local pages on the loopback port.
//
// Pages and endpoints (pfServe, only while a link is active; otherwise it
// declines and the HTTP front answers "/login" itself):
//   GET  /login          sign-in entry: 302 to "/" with a session, to the
//                        cloud's sign-in address while online, else a page
//   any  /login/done     finishes a sign-in with `code`, opens a session
//   POST /pair/start     browser pairing from the package next to the program
//   any  /pair/done      finishes a browser pairing with `code`
//   POST /api/pf/login   starts a sign-in, opens the browser: {"ok", "url"}
//   any  /api/pf/status  the link's status
// Pages are small HTML documents under the CSP "default-src 'none';
// form-action 'self'", never cached.
//
// openBrowser opens only http and https addresses: one argument to the
// desktop's address opener (xdg-open), started in its own process group and
// not awaited; without a desktop session it fails. Tests replace the opener.
//
// Thread-safety: every function may be called from any thread. The run's
// state lives in the services object; the active link is set once at start,
// before the HTTP server runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/httpreq.h"
#include "base/result.h"
#include "platformlink/pflink.h"

namespace zv::platformlink {

using BrowserOpener = std::function<Status(const std::string& url)>;

// The active link of this run (null when none).
std::shared_ptr<pfLink> pfActiveLink();
void setPFActiveLink(std::shared_ptr<pfLink> link);
// This run's browser opener is the desktop's, and the pairing package is
// looked for in the program's folder, unless a test replaced them
// (platformlink/testing/opener.h, platformlink/testing/exedir.h).
std::string pfPackageDir();

// Error "open: only http and https addresses", "open: no desktop session",
// or the error of starting the opener.
Status openBrowser(const std::string& url);

// "pair.pending" of `dir`: its address while still valid, else "". The take
// also deletes it. `now` defaults to the system clock.
std::string readPFPairPending(const std::string& dir, std::chrono::system_clock::time_point now =
                                                          std::chrono::system_clock::now());
std::string takePFPairPending(const std::string& dir, std::chrono::system_clock::time_point now =
                                                          std::chrono::system_clock::now());

// Page writers.
std::string htmlEscapePF(std::string_view s);
void pfHTML(web::Response& w, std::string_view head, std::string_view body);
void pfPage(web::Response& w, std::string_view text);
void pfGo(web::Response& w, std::string_view text, std::string_view address, int seconds);
void pfJSON(web::Response& w, const Json& v);

// The local pages; false (nothing written) when the request is not one of
// them or no link is active.
bool pfServe(web::Response& w, web::Request& r);

// The start's team transport step, given the loaded link (the platform team
// transport fills it; empty, the step does nothing).
void setPFTeamTransportInstall(std::function<void(const std::shared_ptr<pfLink>&)> fn);

// Registers pfServe in the router's slot.
Status installPlatformLink();
// The daemon's start step: load, install the team transport seam, pair from
// the package, run the link as the task "platform-link".
void startPlatformLink();

}  // namespace zv::platformlink
