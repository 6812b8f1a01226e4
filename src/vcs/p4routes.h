// The Perforce team routes in routeTeams43's table (vcs/teamroutes.h;
// dashboard session only):
//   GET  /api/teams/p4/opened?team_id=&project_id=
//        {"ok": true, "available", "mine": [p4File], "others": [p4File],
//         "reason"?, "message"?}: the files opened in this workspace, and
//        those opened by anyone in any other client (this machine's client
//        for the project is passed over, in any letter case)
//   POST /api/teams/p4/lock    {"team_id", "project_id", "path"}
//   POST /api/teams/p4/unlock  {"team_id", "project_id", "path"}
// p4File: {"path", "action"?, "user"?, "locked"}. The team project's folder
// comes from lfsProjectDir (vcs/lfsroutes.h), which answers its own
// 400/404/409. A body over 64 KiB answers 413.
//
// Lock runs the write gate and its before-write step (which opens an
// existing file for edit: p4 locks opened files only), then `p4 lock`; a
// refusal answers 409 "p4_locked". Unlock runs `p4 unlock`, then `p4 revert
// -a` (reverts the file only when it is unchanged). A path holding "..." is
// refused with 409 "p4_locked" before p4 runs. Error answers are
// {"ok": false, "error": code, "code": code, "message"}.
//
// Thread-safety: no state of its own; safe from any request thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "web/request.h"

namespace zv::vcs {

// One row of the opened-files answer.
struct P4File {
  std::string path;
  std::string action;
  std::string user;
  bool locked = false;
};

// The records of `p4 -ztag opened` output: a blank line or the end ends a
// record; a later value of a tag replaces an earlier one.
std::vector<std::map<std::string, std::string, std::less<>>> p4ParseOpened(std::string_view output);

void apiTeamsP4Opened(web::Response& w, web::Request& r);
void apiTeamsP4Lock(web::Response& w, web::Request& r, bool unlock);

// Adds the three routes to routeTeams43's table (after installTeamRoutes).
Status installP4TeamRoutes();

}  // namespace zv::vcs
