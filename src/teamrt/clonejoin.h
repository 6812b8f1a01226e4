// Clone and join: POST /api/teams/clone-join turns an assigned project (the
// assigned list, teamrt/assigned.h) into a team project on this machine in
// one synchronous call. By the repository provider it clones with git
// ("github", "gitlab", "bitbucket", "hub-git"), makes a Perforce workspace
// ("perforce", vcs::p4CloneJoin), or takes an existing shared or local
// folder; then it registers the folder with the team and answers the steps
// it took ("clone" or "p4_workspace", "folder", "planning", "key").
//
// Secrets: a "hub-git" clone credential reaches git only as an
// "Authorization: Basic" header in git's configuration-by-environment
// (p43GitConfigEnv), never on a command line, in the address or in
// .git/config; git's output passes p43Scrub with the token as secret.
// After a successful clone the credential goes to the person's own git
// credential helper ("git credential approve"), unless a field holds CR, LF
// or NUL (which would let the hub add attributes such as another host): then
// nothing is handed over and one log line names the field, never its value.
//
// Folders: a destination this request created is removed again on every
// later refusal of the git or Perforce path and of the local-folder check;
// one it found empty is emptied. Removal and emptying never follow links.
//
// git runs through version control's runner (vcs::gitRunIn) in the
// destination's parent with the clone time limit (a setting of the run,
// 20 minutes unless changed); at the limit git's process group is killed.
//
// Thread-safety: the handler holds no lock of its own; the replaceable
// operations and the time limit are read under a short lock of the run.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "teamrt/hubcall.h"
#include "vcs/gitrun.h"
#include "web/request.h"

namespace zv::teamrt {

inline constexpr std::chrono::milliseconds kCloneTimeLimit = std::chrono::minutes(20);
inline constexpr std::chrono::milliseconds kCredentialApproveLimit = std::chrono::seconds(20);

// The clone credential of a company hub; lives for one request.
struct HubCredential43 {
  std::string clone_url;
  std::string username;
  std::string token;
  std::string expires_at;
};

// The credential, or the hub's failure (err), or an answer that did not
// read (invalid: "the hub's answer is not valid").
struct HubCredentialResult {
  HubCredential43 cred;
  std::optional<HubCallError> err;
  bool invalid = false;
  bool ok() const { return !err && !invalid; }
};

// The replaceable operations of clone-join (a test sets them,
// teamrt/testing/seams.h); empty members keep the defaults
// (p43HubGitCredential; registration with the team service).
struct CloneJoinSources {
  std::function<HubCredentialResult(const std::string& teamID, const std::string& projectID)>
      hubCredential;
  std::function<Status(const std::string& projectID, const std::string& folder)> registerFolder;
};

// The clone time limit of the run.
void setCloneTimeLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds cloneTimeLimit();

// POST /api/teams/<team>/projects/<project>/git-credential on the team's hub
// with the body "{}"; an empty username becomes "zorvane".
HubCredentialResult p43HubGitCredential(const std::string& teamID, const std::string& projectID);

// The destination of a git clone or a Perforce workspace, checked and
// prepared: status 0 when accepted (path cleaned, created when this call
// made it), else the refusal's status, code and message.
struct CloneTarget {
  std::string path;
  bool created = false;
  int status = 0;
  std::string code;
  std::string message;
};
CloneTarget p43Target(std::string_view folder);

// git clone --origin origin [--branch <branch>] -- <address> <destination>,
// retried once without the branch when the remote has no such branch. The
// output is scrubbed with the secret.
vcs::GitOut p43GitClone(const std::string& destination, const std::string& address,
                        const std::string& branch, const std::string& extraHeader,
                        const std::string& secret);

// Hands the credential to git's credential helper; refuses (one log line
// naming the field) when protocol, host, path, user name or password holds
// CR, LF or NUL. The outcome of git is not reported.
void p43ApproveCredential(const std::string& address, const std::string& user,
                          const std::string& password);

// Removes everything in the folder (links themselves, never their targets);
// the folder stays. Nothing when it cannot be listed.
void p43EmptyDir(const std::string& folder);

void apiTeamsCloneJoin(web::Response& w, web::Request& r);

// Adds GET /api/teams/assigned and POST /api/teams/clone-join to the team
// routes of version control.
void installAssignedRoutes();

}  // namespace zv::teamrt
