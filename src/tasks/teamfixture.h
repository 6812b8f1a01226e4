// The team of the test-only program: a JSON file named by its build inputs
//   {"team": {"id", "name", "org_id"}, "members": [{"user_id", "email", "role",
//    "status", "name"}], "folders": {"<project folder>": "<team project id>"},
//    "me": "<this machine's author identity>", "publish": "service"}
// (a team with an "org_id" is also the one known team of the team list;
// "publish": "service" sends the mapped folders' team events to the
// program's service address as POST "/team/events"; without it nothing is
// published)
// installed at start as the team lookups (the folder mapping, the team and
// its members, the author identity). The shipped program has no such file,
// and nothing here runs for it.
//
// Thread-safety: called once at start, before requests are served.
#pragma once

#include <string>

#include "base/result.h"

namespace zv::tasks {

// Installs the fixture of the file; an error for a file that does not read.
Status installTeamFixture(const std::string& path);

}  // namespace zv::tasks
