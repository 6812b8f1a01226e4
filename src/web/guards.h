// The checks every request passes before it is routed, and the dashboard
// session that marks a browser as the dashboard.
//
// - Host and origin guard: the Host header must name a local host ("127.0.0.1",
//   "localhost" or "::1", compared exactly) with the daemon's port; an Origin,
//   when sent, must be an "http" origin of such a host; it is then echoed for
//   CORS.
// - Caller tests: loopback remote address; browser (fetch-metadata headers).
// - API guard: a dashboard session, or a loopback caller without Origin that
//   is not a browser. Cookie-only guard: a dashboard session.
// - Dashboard sessions: 64 hex digit tokens in the HttpOnly, SameSite=Strict
//   cookie "_zvs_<port>", valid 30 days, kept in memory (webSessions).
//
// The session table and the hand-off source belong to the run's services
// object (projects/services.h): a test that installs its own starts with no
// session and no hand-off.
//
// Thread-safety: all functions are safe from any thread. The session table is
// guarded by one mutex; dashboardPort is set at start (setDashboardPort) and
// read under its own lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "web/request.h"

namespace zv::web {

// The port text the daemon serves; empty before the web side started.
std::string dashboardPort();
void setDashboardPort(std::string port);

// Splits "host:port" the way network addresses are split ("[::1]:8766" gives
// "::1" and "8766"); nullopt when the text has no port or is malformed.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view hostport);

bool isLocalHostPort(std::string_view hostport);
bool isLocalOrigin(std::string_view origin);
// The host and origin guard; writes 403 and returns false on refusal.
bool enforceLocalOrigin(Response& w, const Request& r);
bool isBrowserRequest(const Request& r);
bool isLoopbackReq(const Request& r);
// The API guard; writes 401 (or a redirect) and returns false on refusal.
bool requireLocalAPIAuth(Response& w, const Request& r);
// The cookie-only guard; writes 401 for "/api" paths, else 302 to "/login".
bool requireWebAuth(Response& w, const Request& r);
bool isWebAuthed(const Request& r);

// "_zvs_" + dashboardPort, or "_zvs" when the port is empty.
std::string sessionCookieName();
// 32 random bytes as 64 lower-case hex digits; an error when the system's
// random source fails.
Result<std::string> newSessionToken();
// Creates a session and sets its cookie; when the random source fails the
// connection is ended without an answer and false is returned.
bool setWebSession(Response& w);
// Ends the request's session (if any) and expires its cookie.
void clearWebSession(Response& w, const Request& r);

// Sessions handed over by a previous process during a self-update: given a
// token, returns its expiry once (and forgets it), else nullopt. Installed by
// the self-update side; absent, no token is adopted.
using SessionHandoff =
    std::function<std::optional<std::chrono::system_clock::time_point>(std::string_view token)>;
void setSessionHandoff(SessionHandoff fn);

// The live sessions for a hand-off, read under the session table's lock:
// SHA-256 of each token (64 lower-case hex digits) mapped to its expiry, for
// every session whose expiry lies after `now`. The tokens never leave here.
std::map<std::string, std::chrono::system_clock::time_point> webSessionHashes(
    std::chrono::system_clock::time_point now);

// The number of sessions in the table (tests and diagnostics).
size_t webSessionCount();

}  // namespace zv::web
