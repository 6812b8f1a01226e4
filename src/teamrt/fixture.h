// The team of the test-only program: a JSON file named by its build inputs
//   {"team": {"id", "name", "org_id", "organization", "usage_policy"},
//    "members": [{"user_id", "email", "role", "status", "name"}],
//    "folders": {"<project folder>": "<team project id>"},
//    "assigned": [{"project_id", "name", "registry": {<descriptor>}}],
//    "me": "<this machine's author identity>", "publish": "service",
//    "share_agents": "on", "online": true, "held_locks": {"<path>": <account>},
//    "account": {"user_id", "token", "email", "realtime_url", "rt_token"},
//    "hub_token": "<token of every company-hub call>"}
// Its team (the person's role is that of the member "me" names, its
// projects those of "folders" with their folders, then those of "assigned",
// without a folder, with their registry descriptors) is handed to the team
// state as one team list (setTeamsFromMine); "me" becomes the author
// identity of team records; "account" fills the account record
// (base/account.h) and registers this machine's public key ("team-pubkey");
// its realtime address and token, when given, start the realtime link;
// "share_agents": "on" turns agent sharing on;
// "publish": "service" sends the mapped folders' team events to the
// program's service address as POST "/team/events" (without it nothing is
// published); "online": true makes every known team reached and answers the
// team lock calls from a table of this process (every free path is this
// machine's, the paths of "held_locks" another account's). The shipped program has no such file,
// and nothing here runs for it.
//
// Thread-safety: called once at start, before requests are served.
#pragma once

#include <string>

#include "base/result.h"

namespace zv::teamrt {

// Installs the fixture of the file; an error for a file that does not read.
Status installTeamFixture(const std::string& path);

}  // namespace zv::teamrt
