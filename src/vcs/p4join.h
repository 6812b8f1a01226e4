// Perforce workspaces: the client a machine uses for a team project, its
// form, the workspace folder's .p4config, and the join that creates
// the client on the server and syncs it into a folder.
//
// A folder is a Perforce workspace when it holds a regular file ".p4config";
// every p4 command runs with P4CONFIG=.p4config (vcs/p4run.h), so the server,
// client and user written into that file apply. One project has one client
// per machine: "zorvane-", the project id cleaned, "-", and six hex digits of
// SHA-256 of this machine's host name in lower case.
//
// p4CloneJoin answers a status for its caller's HTTP answer: 0 on success,
// else 503 "p4_missing", 400 "bad_request", 409 "p4_login_required",
// 500 "folder_invalid" or 502 "clone_failed", each with a message. It never
// removes what it created; the caller cleans the folder on failure.
//
// Thread-safety: no shared state; safe from any thread. Joins of one folder
// must not run at the same time (the caller prepares the folder).
#pragma once

#include <string>
#include <string_view>

#include "projects/teamstub.h"

namespace zv::vcs {

// The repository of a Perforce team project, as its descriptor names it.
struct P4Project {
  std::string projectID;  // the team project id
  std::string url;        // the server address ("ssl:host:1666")
  std::string path;       // the depot path ("//depot/game/...")
  std::string stream;     // the stream, when the project names one
};

// The workspace configuration file of a folder.
inline constexpr std::string_view kP4ConfigName = ".p4config";

// "zorvane-<id cleaned>-<6 hex>" for this machine.
std::string p4ClientName(std::string_view projectID);
// The same for a given host name (the hex digits depend on it alone).
std::string p4ClientNameFor(std::string_view projectID, std::string_view hostName);

// The client form sent to `p4 client -i`. An empty user leaves the
// Owner line out; a non-empty stream gives a "Stream:" line, else the view
// maps the depot path onto the client.
std::string p4ClientSpec(std::string_view client, std::string_view user, std::string_view root,
                         std::string_view stream, std::string_view depotPath);
// The text of .p4config: P4PORT, P4CLIENT and, when known, P4USER.
std::string p4ConfigText(std::string_view port, std::string_view client, std::string_view user);

// The folder holds a regular file .p4config (links followed).
bool p4IsWorkspace(const std::string& folder);

bool p4ValidServerAddress(std::string_view address);
bool p4ValidUser(std::string_view user);

struct P4JoinResult {
  int status = 0;  // 0 on success, else the HTTP status
  std::string code;
  std::string message;
  bool ok() const { return status == 0; }
};

// Creates this machine's client of the project rooted at folder, writes the
// folder's .p4config (0644) and syncs the workspace. The user is the given
// one, trimmed, else the environment's P4USER; none is also fine.
P4JoinResult p4CloneJoin(const std::string& folder, std::string_view user,
                         const P4Project& project);
// The same for an assigned team project: its id and its repository's url,
// path and stream.
P4JoinResult p4CloneJoin(const std::string& folder, std::string_view user,
                         const projects::AppProject43& project);

}  // namespace zv::vcs
