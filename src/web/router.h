// The top-level router: the request entry of the daemon's HTTP front. It
// applies the guards in a fixed order and hands each request to exactly one
// place: a fixed answer written here (CORS preflight, local sign-in, /help,
// /first-installation, the indexing state, the status probe), a route of the
// table (web/routes.h, filled by the owning areas), the per-project router,
// the UI files, or the not-found answer.
//
// The status probe: GET "/api/health" answers {"ok": true, "pid": <process
// id>, "port": <dashboardPort>, "zorvane_daemon": "zorvane"}. The member
// "zorvane_daemon" (kHealthMarker) with a non-empty value is what tells a
// starting daemon that one of ours already answers on the port.
//
// Thread-safety: serveHTTP keeps no state of its own; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/request.h"

namespace zv::web {

inline constexpr std::string_view kHealthPath = "/api/health";
inline constexpr std::string_view kHealthMarker = "zorvane_daemon";

void serveHTTP(Response& w, Request& r);

// serveHTTP in two halves, for the server, which runs the guards before a
// body is read: applyGuards writes any refusal (or the CORS preflight answer)
// and returns false; otherwise dispatch routes the request.
bool applyGuards(Response& w, Request& r);
void dispatch(Response& w, Request& r);

// The endpoint of row 24 of the table: "/api/project/<word>/alerts" with an
// optional "/" + sub; gives the word and the sub.
struct AlertsRoute {
  std::string project;
  std::string sub;
};
std::optional<AlertsRoute> alertsProjectRoute(std::string_view path);

}  // namespace zv::web
