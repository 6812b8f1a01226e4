/*
 * Answers the web requests that list, take and release the Git LFS locks of a team project. The
 * ids in a request lead to the project's folder on this machine, its path is cleaned and made
 * relative to the git folder, git-lfs runs there, and its output or error text becomes the JSON
 * answer. Helpers that can fail write the error answer themselves and return nothing, so a handler
 * then simply returns. Listing, locking and unlocking also drop the folder's cached owners, so
 * that the next write gate asks the server again.
 */
#include "vcs/lfsroutes.h"

#include <nlohmann/json.hpp>

#include "base/http_iface.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/paths.h"
#include "vcs/gitdir.h"
#include "vcs/lfs.h"
#include "vcs/teamroutes.h"

namespace zv::vcs {

namespace {

Json lockJSON(const LfsLock44& l) {
  Json j = Json::object();
  j["id"] = l.id;
  j["path"] = l.path;
  j["owner"] = l.owner;
  j["locked_at"] = l.locked_at;
  return j;
}

Json locksJSON(const std::vector<LfsLock44>& locks) {
  Json a = Json::array();
  for (const LfsLock44& l : locks)
    a.push_back(lockJSON(l));
  return a;
}

// Keeps an error answer from having a blank message: text of nothing but white space gives the
// fallback, any other text is trimmed.
std::string textOr(std::string_view text, const std::string& fallback) {
  std::string_view t = trimSpace(text);
  return t.empty() ? fallback : std::string(t);
}

// Drops the folder's owner entry when the answer has been written.
struct ForgetAfter {
  // A copy, so the entry can be dropped whatever has become of the request by then.
  std::string root;
  ~ForgetAfter() { lfsForget(root); }
};

}  // namespace

// On success gives the folder and the project; on failure the answer is already written and the
// caller must not write another. A project that is known but has no folder here gets 409, apart
// from the 404 of an unknown one.
std::optional<std::pair<std::string, projects::AppProject43>> lfsProjectDir(
    web::Response& w, const std::string& teamID, const std::string& projectID) {
  if (teamID.empty() || projectID.empty()) {
    writeTeamError(w, 400, "bad_request", "team_id and project_id are required");
    return std::nullopt;
  }
  std::optional<projects::AppProject43> p = projects::p43Find(teamID, projectID);
  if (!p) {
    writeTeamError(w, 404, "not_found", "not a project of that team");
    return std::nullopt;
  }
  if (p->path_local.empty()) {
    writeTeamError(w, 409, "not_joined", "this project has no folder on this machine");
    return std::nullopt;
  }
  // Copied and not moved, so the project handed back still has its own path_local.
  std::string dir = p->path_local;
  return std::make_pair(std::move(dir), std::move(*p));
}

// Gives the path with forward slashes and without one leading "./", or nothing when it is empty,
// absolute, too long or has a ".." element: "./art/x.psd" becomes "art/x.psd", "art/../x.psd" is
// refused.
std::optional<std::string> lfsCleanPath(std::string_view path) {
  std::string p = platform::toSlash(trimSpace(path));
  if (p.rfind("./", 0) == 0) p.erase(0, 2);
  if (p.empty() || p.front() == '/' || platform::isAbsPath(p) || p.size() > kTeamLockPathLimit)
    return std::nullopt;
  // A drive name ("C:") is an absolute path by the rules of the system the
  // routes were drawn for; refused everywhere.
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])))
    return std::nullopt;
  // Compares whole elements, so "a..b/c" passes. The bound includes the size itself: for "art/"
  // the last round starts at 4, sees an empty element and ends.
  size_t at = 0;
  while (at <= p.size()) {
    size_t slash = p.find('/', at);
    std::string_view seg =
        std::string_view(p).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (seg == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return p;
}

// A missing key and a value that is not a string both give "", which the later checks refuse like
// an empty field. The body has to be a JSON object, which readTeamLockRequest makes sure of.
std::string TeamLockRequest::text(const char* key) const {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<TeamLockRequest> readTeamLockRequest(web::Response& w, web::Request& r) {
  web::BodyRead read = r.readBody(kTeamLockBodyLimit);
  if (read.busy) {
    writeTeamError(w, 503, "busy", web::kBodyBusyText);
    return std::nullopt;
  }
  if (read.tooLarge) {
    writeTeamError(w, 413, "too_large", "request body too large");
    return std::nullopt;
  }
  // A failed read takes the same way as bad JSON, and both get the 400 below.
  Result<Json> parsed = read.failed ? Result<Json>(Status::error("read")) : parseJSON(read.bytes);
  if (!parsed || !parsed->is_object()) {
    writeTeamError(w, 400, "bad_request", "the body must be JSON");
    return std::nullopt;
  }
  TeamLockRequest req;
  // text() reads from req.body, so the body has to be in place before the first field is asked
  // for.
  req.body = std::move(*parsed);
  std::optional<std::string> path = lfsCleanPath(req.text("path"));
  if (!path) {
    writeTeamError(w, 400, "bad_request",
                   "path must be relative to the project folder, without ..");
    return std::nullopt;
  }
  req.path = std::move(*path);
  auto found = lfsProjectDir(w, req.text("team_id"), req.text("project_id"));
  if (!found) return std::nullopt;
  req.root = found->first;
  return req;
}

// Once the project is found the status is 200 even if the query failed: available is then false
// and reason and message say why, while the lockable patterns are still listed.
void apiTeamsLFSLocks(web::Response& w, web::Request& r) {
  auto found = lfsProjectDir(w, r.queryValue("team_id"), r.queryValue("project_id"));
  if (!found) return;
  const std::string& root = found->first;
  LfsVerifyResult v = lfsVerify(root);
  lfsForget(root);
  std::vector<std::string> lockable = lfsAttrPatterns(root);
  // The repository's patterns come first and the team's follow if its policy is enabled. Each
  // keeps the base it was written for, and a pattern named by both appears twice.
  if (found->second.lfs && found->second.lfs->enabled) {
    for (const std::string& p : found->second.lfs->lockable_patterns)
      lockable.push_back(p);
  }
  Json j = Json::object();
  j["ok"] = true;
  j["available"] = v.reason.empty();
  j["reason"] = v.reason;
  j["ours"] = locksJSON(v.ours);
  j["theirs"] = locksJSON(v.theirs);
  Json pats = Json::array();
  for (const std::string& p : lockable)
    pats.push_back(p);
  j["lockable"] = std::move(pats);
  if (!v.message.empty()) j["message"] = v.message;
  writeJSON(w, j);
}

void apiTeamsLFSLock(web::Response& w, web::Request& r, bool unlock) {
  std::optional<TeamLockRequest> req = readTeamLockRequest(w, r);
  if (!req) return;
  auto forceIt = req->body.find("force");
  // Only the JSON value true counts; the string "true" or the number 1 leaves force off.
  const bool force = forceIt != req->body.end() && forceIt->is_boolean() && forceIt->get<bool>();
  const std::string* path = &req->path;
  const std::string& root = req->root;
  if (!lfsAvailable()) {
    writeTeamError(w, 503, "lfs_missing", "git-lfs is not installed on this machine");
    return;
  }
  // From here on every return drops the cached owners, failures included, since a failed run may
  // still mean that the locks are not as cached.
  ForgetAfter forget{root};
  // git-lfs runs in the git folder and needs a path relative to it: with the git folder "app",
  // "app/art/x.psd" is passed as "art/x.psd".
  auto [gitPath, inside] = gitPathFromProject(root, *path);
  if (!inside) {
    writeTeamError(w, 400, "bad_request", "that path is outside the git folder of this project");
    return;
  }
  if (unlock) {
    std::vector<std::string> args{"unlock", "--json"};
    if (force) args.push_back("--force");
    args.push_back(gitPath);
    LfsRunOut run = lfsRun(root, args);
    if (run.ok()) {
      writeJSON(w, Json{{"ok", true}});
      return;
    }
    // The kind of failure is read from the error text, in lower case so that spelling does not
    // matter: "Lock is owned by Ann" gives 403, text without one of these marks gives 502.
    std::string low = asciiLower(run.errOut);
    if (low.find("owned by") != std::string::npos || low.find("forbidden") != std::string::npos ||
        low.find("403") != std::string::npos || low.find("only they") != std::string::npos) {
      writeTeamError(w, 403, "lfs_not_owner", textOr(run.errOut, "someone else's lock"));
      return;
    }
    writeTeamError(w, 502, "lfs_error", textOr(run.errOut, run.err.message()));
    return;
  }
  LfsRunOut run = lfsRun(root, {"lock", "--json", gitPath});
  if (run.ok()) {
    // git-lfs prints the lock as an object, or (3.x) as a list of one.
    Result<Json> wire = parseJSON(trimSpace(run.out));
    // Stays empty when the output is not JSON; the answer is still ok, because git-lfs reported
    // success.
    LfsLock44 lock;
    if (wire && wire->is_array() && !wire->empty()) {
      lock = lfsLockFromWire(root, (*wire)[0]);
    } else if (wire) {
      lock = lfsLockFromWire(root, *wire);
    }
    Json j = Json::object();
    j["ok"] = true;
    j["lock"] = lockJSON(lock);
    writeJSON(w, j);
    return;
  }
  std::string low = asciiLower(run.errOut);
  if (low.find("already") != std::string::npos || low.find("exists") != std::string::npos ||
      run.errOut.find("409") != std::string::npos) {
    // Asks for the lock list to learn who holds the file. Its paths are relative to the project,
    // so they are compared with the request's path and not with gitPath.
    LfsVerifyResult v = lfsVerify(root);
    // Stays empty when the query fails or does not name the path; the message then says "someone
    // else", and the owner field is sent empty.
    std::string owner;
    for (const LfsLock44& l : v.theirs) {
      if (l.path == *path) owner = l.owner;
    }
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = "lfs_locked";
    j["code"] = "lfs_locked";
    j["message"] =
        "locked in git by " + (trimSpace(owner).empty() ? std::string("someone else") : owner);
    j["owner"] = owner;
    writeJSON5(w, 409, j);
    return;
  }
  // A missing login gets the fixed explanation in place of git's own error text.
  if (lfsNoCredential(run.errOut)) {
    writeTeamError(w, 502, "lfs_error", kLfsCredentialsMessage);
    return;
  }
  writeTeamError(w, 502, "lfs_error", textOr(run.errOut, run.err.message()));
}

// Locking and unlocking share one handler, and the route alone decides which is done; nothing in
// the body can change it.
void installLFSTeamRoutes() {
  addTeams43Route("GET", "/api/teams/lfs/locks", apiTeamsLFSLocks);
  addTeams43Route("POST", "/api/teams/lfs/lock",
                  [](web::Response& w, web::Request& r) { apiTeamsLFSLock(w, r, false); });
  addTeams43Route("POST", "/api/teams/lfs/unlock",
                  [](web::Response& w, web::Request& r) { apiTeamsLFSLock(w, r, true); });
}

}  // namespace zv::vcs
