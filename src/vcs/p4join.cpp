/*
 * Builds the client name, client form and .p4config of a project, and runs the join that puts them
 * to use. p4CloneJoin checks the address, user, folder and depot path before it starts p4, because
 * these values end up as lines of the form or of the file. It then creates the client, writes
 * .p4config and syncs, in that order: the first command gets its server and client through the
 * environment, the sync reads them from the file. Any refusal ends the join at once with an HTTP
 * status.
 */
#include "vcs/p4join.h"

#include <stdlib.h>

#include <re2/re2.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "vcs/p4run.h"

namespace zv::vcs {

namespace {

const RE2& serverAddressRE() {
  // The pattern is built once, on first use, and never freed, so it stays valid while other
  // statics are destroyed at exit. The scheme is optional but the port is not: "ssl:host:1666" and
  // "host:1666" match, "host" alone does not.
  static const RE2* re = new RE2(R"(^((ssl|tcp|ssl4|ssl6|tcp4|tcp6):)?[A-Za-z0-9.-]+:\d{1,5}$)");
  return *re;
}
const RE2& userRE() {
  static const RE2* re = new RE2(R"(^[A-Za-z0-9._@-]{1,64}$)");
  return *re;
}
const RE2& clientCleanRE() {
  // The plus sign takes a whole run of other characters at once, so "my game!!2" is cleaned to
  // "my-game-2" with single dashes.
  static const RE2* re = new RE2(R"([^A-Za-z0-9_-]+)");
  return *re;
}

bool holdsLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

P4JoinResult refuse(int status, std::string code, std::string message) {
  return P4JoinResult{status, std::move(code), std::move(message)};
}

constexpr std::string_view kDepotPathMessage =
    "the project's depot path must look like //depot/project/...";

}  // namespace

std::string p4ClientNameFor(std::string_view projectID, std::string_view hostName) {
  std::string id(projectID);
  RE2::GlobalReplace(&id, clientCleanRE(), "-");
  // Lower case first, so that "BuildBox" and "buildbox" give the same client; otherwise a change
  // of case in the host name would leave the machine with a second one.
  const std::string digest = sha256Hex(toLower(hostName));
  return "zorvane-" + id + "-" + digest.substr(0, 6);
}

std::string p4ClientName(std::string_view projectID) {
  return p4ClientNameFor(projectID, platform::hostName());
}

std::string p4ClientSpec(std::string_view client, std::string_view user, std::string_view root,
                         std::string_view stream, std::string_view depotPath) {
  std::string s;
  s += "Client: ";
  s += client;
  s += '\n';
  if (!user.empty()) {
    s += "Owner: ";
    s += user;
    s += '\n';
  }
  s += "Root: ";
  s += root;
  s += '\n';
  s += "Options: noallwrite noclobber nocompress unlocked nomodtime normdir\n";
  s += "LineEnd: local\n";
  // Stream and view exclude each other in the form: with a stream the depot path is not used, as
  // the server derives the view from the stream.
  if (!stream.empty()) {
    s += "Stream: ";
    s += stream;
    s += '\n';
  } else {
    // The view's mapping goes on a line of its own that must start with a tab. For
    // "//depot/game/..." and client "c" it reads "//depot/game/... //c/...".
    s += "View:\n\t";
    // A depot path with a blank is one mapping side only when quoted.
    if (depotPath.find_first_of(" \t") != std::string_view::npos) {
      s += '"';
      s += depotPath;
      s += '"';
    } else {
      s += depotPath;
    }
    // The client side needs no quotes for a name from p4ClientName, since cleaning leaves no
    // blanks in it.
    s += " //";
    s += client;
    s += "/...\n";
  }
  return s;
}

std::string p4ConfigText(std::string_view port, std::string_view client, std::string_view user) {
  std::string s = "P4PORT=" + std::string(port) + "\nP4CLIENT=" + std::string(client) + "\n";
  if (!user.empty()) s += "P4USER=" + std::string(user) + "\n";
  return s;
}

bool p4IsWorkspace(const std::string& folder) {
  return !folder.empty() && fileExists(platform::joinPath(folder, kP4ConfigName));
}

bool p4ValidServerAddress(std::string_view address) {
  return RE2::FullMatch(address, serverAddressRE());
}

bool p4ValidUser(std::string_view user) {
  return RE2::FullMatch(user, userRE());
}

P4JoinResult p4CloneJoin(const std::string& folder, std::string_view givenUser,
                         const P4Project& project) {
  // Comes first so that a machine without p4 gets the 503 whatever the project's values are.
  if (!p4Locate().found)
    return refuse(503, "p4_missing",
                  "p4 (the Perforce command line client) is not installed on this machine");

  const std::string address(trimSpace(project.url));
  if (!p4ValidServerAddress(address))
    return refuse(400, "bad_request",
                  "the project's Perforce server address is not valid: " + address);

  std::string user(trimSpace(givenUser));
  if (user.empty()) {
    const char* env = ::getenv("P4USER");
    if (env) user = std::string(trimSpace(env));
  }
  // Applies to a name from the environment as well; an empty one passes, and the Owner line and
  // P4USER are then left out.
  if (!user.empty() && !p4ValidUser(user))
    return refuse(400, "bad_request", "invalid Perforce user name");

  // The folder becomes the client form's Root line: a line break in it
  // would add lines of its own to the form.
  if (folder.empty() || holdsLineBreak(folder))
    return refuse(400, "bad_request", "the workspace folder is not a valid path");

  const std::string client = p4ClientName(project.projectID);
  const std::string stream(trimSpace(project.stream));
  const std::string depot(trimSpace(project.path));
  // A stream takes precedence, and the depot path is then not checked at all, so a project with a
  // stream may leave it empty.
  if (!stream.empty()) {
    if (holdsLineBreak(stream)) return refuse(400, "bad_request", std::string(kDepotPathMessage));
  } else if (!hasPrefix(depot, "//") || !hasSuffix(depot, "/...") || holdsLineBreak(depot)) {
    return refuse(400, "bad_request", std::string(kDepotPathMessage));
  }
  const std::string spec = p4ClientSpec(client, user, folder, stream, depot);

  // The folder has no .p4config of this join yet, so server, client and user must be passed in the
  // environment for this one command.
  std::vector<std::string> env = {"P4PORT=" + address, "P4CLIENT=" + client};
  if (!user.empty()) env.push_back("P4USER=" + user);
  P4Out made = p4Run(folder, kP4TimeLimit, env, spec, {"client", "-i"});
  if (!made.ok()) {
    // p4 was found above, but the run can still report it missing, for instance when it was
    // removed in between.
    if (made.missing())
      return refuse(503, "p4_missing",
                    "p4 (the Perforce command line client) is not installed on this machine");
    if (p4LoginNeeded(made.err))
      return refuse(409, "p4_login_required",
                    "sign in to Perforce first (p4 -p " + address +
                        " login), then Clone & join again: " + made.err);
    return refuse(502, "clone_failed", p4Clean(p4ErrText(made)));
  }

  // Written only once the server has accepted the client, so a refused form leaves no .p4config
  // from this join. The address and user matched patterns without line breaks and cannot add lines
  // to it.
  Status wrote = writeFileAtomic(platform::joinPath(folder, kP4ConfigName),
                                 p4ConfigText(address, client, user), 0644);
  if (!wrote.isOk()) return refuse(500, "folder_invalid", wrote.message());

  // The environment list is empty because the file just written now supplies the values. The first
  // sync fetches the whole project and therefore has a time limit of its own.
  P4Out synced = p4Run(folder, kP4FirstSyncLimit, {}, "", {"sync", "-q"});
  // A sync with nothing to fetch may be reported as an error. Both messages count as success, so
  // joining an empty depot path or a workspace already synced does not fail.
  const bool done = synced.ok() || synced.err.find("up-to-date") != std::string::npos ||
                    synced.err.find("no such file") != std::string::npos;
  if (!done) {
    // At this point the client and .p4config exist, so p4IsWorkspace already holds for the folder
    // although the join failed.
    if (p4LoginNeeded(synced.err))
      return refuse(409, "p4_login_required",
                    "sign in to Perforce first (p4 -p " + address + " login): " + synced.err);
    return refuse(502, "clone_failed", p4Clean(p4ErrText(synced)));
  }
  return P4JoinResult{};
}

P4JoinResult p4CloneJoin(const std::string& folder, std::string_view user,
                         const projects::AppProject43& project) {
  return p4CloneJoin(folder, user,
                     P4Project{project.project_id, project.repository.url, project.repository.path,
                               project.repository.stream});
}

}  // namespace zv::vcs
