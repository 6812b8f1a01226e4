/*
 * Turns one request into a joined project folder: it checks the caller's row in the assigned list,
 * lets the repository's provider decide how the destination is obtained, registers the folder,
 * then starts refreshes and answers. The git and Perforce branches share p43Target for preparing
 * the destination and undoDestination for reverting it when the fetch fails. Disk work starts only
 * after the access checks, and registration only after a branch has settled the destination. The
 * replaceable operations and the clone time limit sit in one mutex-guarded object held by the
 * project services; readers copy them out and use the copy unlocked.
 */
#include "teamrt/clonejoin.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/account.h"
#include "base/files.h"
#include "base/gosafe.h"
#include "base/hash.h"
#include "base/http_iface.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/samepath.h"
#include "base/settings.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/tempfolder.h"
#include "projects/folders.h"
#include "projects/services.h"
#include "projects/teamroles.h"
#include "projects/teamstub.h"
#include "team/lookup.h"
#include "team/service.h"
#include "teamrt/apiparts.h"
#include "teamrt/assigned.h"
#include "teamrt/realtime.h"
#include "teamrt/servers.h"
#include "teamrt/state.h"
#include "teamrt/testing/seams.h"
#include "vcs/p4join.h"
#include "vcs/teamroutes.h"

namespace zv::teamrt {

namespace fs = std::filesystem;
using projects::AppProject43;

namespace {

constexpr size_t kCloneJoinBodyMax = 65536;
// Shared by p43Target and the handler's local-folder branch, so a blank folder gets the same
// wording in both.
constexpr std::string_view kChooseFolder =
    "choose the folder where the project goes on this machine";
constexpr std::string_view kNotAbsolute = "the folder must be an absolute path";

struct CloneJoinSeam {
  std::mutex mu;
  CloneJoinSources s;                                 // guarded by mu
  std::chrono::milliseconds limit = kCloneTimeLimit;  // guarded by mu
};

CloneJoinSeam& seam() {
  return projects::services().state<CloneJoinSeam>();
}

// Returns a copy so that the lock is released before a caller runs one of the functions, which may
// take as long as a network call. A setter may swap the sources meanwhile without disturbing that
// caller.
CloneJoinSources sources() {
  CloneJoinSeam& s = seam();
  std::lock_guard lk(s.mu);
  return s.s;
}

// A nonzero status is what marks a refusal. The result has an empty path and created false, so a
// caller has nothing to undo; p43Target must therefore remove a folder it made before it refuses.
CloneTarget refuse(int status, std::string_view code, std::string message) {
  CloneTarget t;
  t.status = status;
  t.code = std::string(code);
  t.message = std::move(message);
  return t;
}

// A new folder with mode 0755 (the umask does not narrow it).
Status makeFolder(const std::string& path) {
  std::error_code ec;
  // create_directory returns false without an error when the directory is already there, hence the
  // fixed text for an unset ec.
  if (!fs::create_directory(path, ec) || ec)
    return Status::ioError(ec ? ec.message() : "it exists already");
  // Creation is subject to the umask: with 077 the folder would start as 0700, and the replace
  // brings it to 0755.
  fs::permissions(path, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  return Status::ok();
}

// The destination removed when this request made it, else emptied.
void undoDestination(const CloneTarget& t) {
  // A folder that was there before the request must survive, so only its contents go. p43Target
  // accepted it only when empty, so what is found now arrived after that check.
  if (t.created) {
    platform::removeTree(t.path);
  } else {
    p43EmptyDir(t.path);
  }
}

// The order matters: the local path is set and the sync started only once the team server has
// accepted the folder, so a failed call leaves the local mapping as it was.
Status registerWithTeam(const std::string& projectID, const std::string& folder) {
  Result<nlohmann::json> r = team::teamServerCall("POST", "/team/project-path",
                                                  {{"project_id", projectID}, {"path", folder}});
  if (!r) return r.status();
  setTeamProjectPath(projectID, folder);
  goSafe("team-sync", [] { projects::teamSyncNow(); });
  return Status::ok();
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// curl allocates the part, so it is copied and released with curl_free. A part the address lacks,
// such as a port, comes back as an error code and becomes an empty string.
std::string urlPart(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// The planning source of a row: a tracker's provider type in lower case,
// else "zorvane".
std::string planningSourceOf(const AppProject43& row) {
  const nlohmann::json& p = row.planning;
  if (p.is_object()) {
    auto src = p.find("source");
    auto type = p.find("provider_type");
    // Types are tested before the get calls, which throw on a non-string. With source "tracker", a
    // provider_type of "Foo" gives "foo"; an empty or absent one falls through to the default.
    if (src != p.end() && src->is_string() && *src == "tracker" && type != p.end() &&
        type->is_string() && !type->get<std::string>().empty())
      return asciiLower(type->get<std::string>());
  }
  return "zorvane";
}

// What the request still owes the credential helper once the answer is out.
struct PendingApproval {
  // The due flag is set only after a successful hub clone, so on earlier returns the destructor
  // does nothing. Once set, the handover happens on whichever path leaves the handler, a later
  // refusal included.
  std::string address, user, token;
  bool due = false;
  ~PendingApproval() {
    if (due) p43ApproveCredential(address, user, token);
  }
};

}  // namespace

// Replaces both operations together; passing a default-constructed value brings the built-in ones
// back.
void setCloneJoinSources(CloneJoinSources s) {
  CloneJoinSeam& c = seam();
  std::lock_guard lk(c.mu);
  c.s = std::move(s);
}

void setCloneTimeLimit(std::chrono::milliseconds limit) {
  CloneJoinSeam& c = seam();
  std::lock_guard lk(c.mu);
  c.limit = limit;
}

std::chrono::milliseconds cloneTimeLimit() {
  CloneJoinSeam& c = seam();
  std::lock_guard lk(c.mu);
  return c.limit;
}

HubCredentialResult p43HubGitCredential(const std::string& teamID, const std::string& projectID) {
  HubCredentialResult out;
  // Both ids are escaped as path segments, so a slash inside an id cannot change which route is
  // called.
  HubCallResult r = hubCallFull(teamID, "POST",
                                "/api/teams/" + escapePathSegment(teamID) + "/projects/" +
                                    escapePathSegment(projectID) + "/git-credential",
                                "{}");
  if (!r.ok()) {
    out.err = r.err;
    return out;
  }
  // Exceptions are off: malformed text yields a discarded value, which is not an object and so
  // takes the same exit as an array or a number.
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object()) {
    out.invalid = true;
    return out;
  }
  // Pairs each key with the member it fills. An absent or null key leaves the member empty, while
  // any other non-string value rejects the whole answer.
  for (auto [key, field] :
       {std::pair{"clone_url", &out.cred.clone_url}, std::pair{"username", &out.cred.username},
        std::pair{"token", &out.cred.token}, std::pair{"expires_at", &out.cred.expires_at}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      out.invalid = true;
      return out;
    }
    *field = it->get<std::string>();
  }
  // Only the token and the address are indispensable; expires_at may stay empty.
  if (out.cred.token.empty() || out.cred.clone_url.empty()) {
    out.invalid = true;
    return out;
  }
  if (out.cred.username.empty()) out.cred.username = "zorvane";
  return out;
}

// Checks that touch nothing come first, then creation, then pmValidateFolder, which sees a folder
// that exists. An accepted path is therefore an existing directory that was empty or has just been
// made.
CloneTarget p43Target(std::string_view folder) {
  std::string_view trimmed = trimSpace(folder);
  if (trimmed.empty()) return refuse(400, "folder_required", std::string(kChooseFolder));
  const std::string path = platform::cleanPath(trimmed);
  if (!platform::isAbsPath(path) || hasReservedNameComponent(path))
    return refuse(400, "folder_invalid", std::string(kNotAbsolute));
  const std::string parent = platform::dirName(path);
  // Only the last component is ever created: for /a/b/c, /a/b must already exist.
  if (!dirExists(parent))
    return refuse(400, "folder_invalid", "the parent folder does not exist: " + parent);
  CloneTarget t;
  t.path = path;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // A path that cannot be examined is treated like a missing one; makeFolder then either creates
  // it or supplies the error text for the refusal.
  if (ec || !fs::exists(st)) {
    if (Status made = makeFolder(path); !made.isOk())
      return refuse(400, "folder_invalid", "the folder cannot be created: " + made.message());
    t.created = true;
  } else {
    if (!fs::is_directory(st)) return refuse(400, "folder_invalid", "not a folder: " + path);
    fs::directory_iterator it(path, ec);
    if (ec) return refuse(400, "folder_invalid", "the folder cannot be read: " + ec.message());
    // An iterator equal to the end iterator means no entries. Hidden files count, so a folder
    // holding just ".keep" is refused.
    if (it != fs::directory_iterator())
      return refuse(409, "folder_not_empty", "the folder is not empty: pick a new or empty folder");
  }
  std::string resolved;
  if (std::optional<projects::PMRefusal> no = projects::pmValidateFolder(path, "", &resolved)) {
    if (t.created) platform::removeTree(path);
    return refuse(400, "folder_invalid", no->Message);
  }
  return t;
}

// The secret is used solely for scrubbing the output; authentication travels in extraHeader
// through the environment. Git runs in the parent because the destination itself may be deleted
// and remade between attempts.
vcs::GitOut p43GitClone(const std::string& destination, const std::string& address,
                        const std::string& branch, const std::string& extraHeader,
                        const std::string& secret) {
  const std::string parent = platform::dirName(destination);
  std::vector<std::string> env = vcs::gitNonInteractiveEnv(parent);
  for (std::string& e : vcs::p43GitConfigEnv(extraHeader))
    env.push_back(std::move(e));
  // Read once and applied to each attempt separately, so at 20 minutes a clone with a retry can
  // take up to 40. A limit set during a clone affects the next one.
  const std::chrono::milliseconds limit = cloneTimeLimit();
  auto args = [&](bool withBranch) {
    std::vector<std::string> a = {"clone", "--origin", "origin"};
    if (withBranch) {
      a.push_back("--branch");
      a.push_back(branch);
    }
    // The "--" ends option parsing, so an address or folder starting with a dash is not read as an
    // option.
    a.insert(a.end(), {"--", address, destination});
    return a;
  };
  vcs::GitOut got = vcs::gitRunIn(parent, limit, env, args(!branch.empty()));
  // The branch name stands between the two fragments, as in "Remote branch dev not found", so they
  // are searched separately. Other failures, such as a refused login, are not retried.
  if (!got.ok() && !branch.empty() && got.output.find("Remote branch") != std::string::npos &&
      got.output.find("not found") != std::string::npos) {
    // Git refuses to clone into a non-empty folder, so leftovers of the first attempt must go
    // before the second.
    platform::removeTree(destination);
    if (Status made = makeFolder(destination); !made.isOk())
      return vcs::GitOut{"", Status::ioError("the folder cannot be created: " + made.message())};
    got = vcs::gitRunIn(parent, limit, env, args(false));
  }
  got.output = projects::p43Scrub(got.output, secret);
  return got;
}

void p43ApproveCredential(const std::string& address, const std::string& user,
                          const std::string& password) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  // The flag lets curl split addresses whose scheme it cannot transfer itself. An address that
  // does not parse ends the handover silently.
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return;
  const std::string scheme = urlPart(u.get(), CURLUPART_SCHEME);
  std::string host = urlPart(u.get(), CURLUPART_HOST);
  // With flags 0 curl reports a port only if the address spells one out: "host:8443" keeps it, a
  // default port leaves the bare host.
  if (std::string port = urlPart(u.get(), CURLUPART_PORT); !port.empty()) host += ":" + port;
  std::string path = urlPart(u.get(), CURLUPART_PATH);
  // Git's credential path has no leading slash: "/team/app.git" becomes "team/app.git".
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  using Field = std::pair<const char*, const std::string*>;
  for (auto [name, value] : {Field{"protocol", &scheme}, Field{"host", &host}, Field{"path", &path},
                             Field{"username", &user}, Field{"password", &password}}) {
    // The explicit length 3 is needed to include the NUL, at which a plain literal would end.
    if (value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      logLine(fmt::format("clone credential not handed to git: its {} holds a line break or NUL",
                          name));
      return;
    }
  }
  // One attribute per line, closed by a blank line. It is passed as input rather than as an
  // argument, which keeps the password off the command line.
  const std::string input = "protocol=" + scheme + "\nhost=" + host + "\npath=" + path +
                            "\nusername=" + user + "\npassword=" + password + "\n\n";
  (void)vcs::gitRunIn("", kCredentialApproveLimit, {"GIT_TERMINAL_PROMPT=0"},
                      {"credential", "approve"}, input);
}

void p43EmptyDir(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // Paths are gathered before anything is deleted, because removing entries during a directory
  // walk makes it unspecified what the walk still sees.
  std::vector<std::string> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path().string());
  }
  for (const std::string& e : entries)
    platform::removeTree(e);
}

void apiTeamsCloneJoin(web::Response& w, web::Request& r) {
  // A body that readBodyObject does not turn into an object leaves both ids empty and so ends in
  // the 400 below.
  std::optional<nlohmann::json> body = readBodyObject(r, kCloneJoinBodyMax);
  const std::string teamID = body ? textOf(*body, "team_id") : "";
  const std::string projectID = body ? textOf(*body, "project_id") : "";
  if (teamID.empty() || projectID.empty())
    return vcs::writeTeamError(w, 400, "bad_request", "team_id and project_id are required");
  const std::string folder = textOf(*body, "folder");
  const std::string p4User = textOf(*body, "p4_user");

  std::optional<AppProject43> row = p43Find(teamID, projectID);
  // A missing or unprivileged row may merely be stale, so the hub is asked once and the cached
  // list dropped before a second lookup. If the refresh reports false, the first row is judged as
  // it stands.
  if ((!row || (!row->assigned && !row->manager)) && hubRefreshNowFor(teamID)) {
    p43Invalidate();
    row = p43Find(teamID, projectID);
  }
  if (!row)
    return vcs::writeTeamError(w, 404, "not_found",
                               "this project is not adopted by that team (or you are not in it)");
  if (!row->assigned && !row->manager)
    return vcs::writeTeamError(w, 403, "not_assigned",
                               "this project is not assigned to you: ask the team's manager");
  // Built by hand because this answer also carries the existing path.
  if (!row->path_local.empty()) {
    Json j;
    j["ok"] = false;
    j["error"] = "already_joined";
    j["code"] = "already_joined";
    j["message"] =
        "this project already has a folder on this machine \xE2\x80\x94 use Change "
        "folder\xE2\x80\xA6";
    j["path"] = row->path_local;
    return writeJSON5(w, 409, j);
  }

  // Declared before the answer is written, so it runs after it.
  PendingApproval approval;
  const std::string& provider = row->repository.provider;
  std::string dest;
  bool cloned = false;
  std::vector<std::string> steps;
  if (provider == "github" || provider == "gitlab" || provider == "bitbucket" ||
      provider == "hub-git") {
    // Tested before p43Target so that a machine without git does not get a new folder.
    if (platform::findExecutable("git").empty())
      return vcs::writeTeamError(w, 503, "git_missing", "git is not installed on this machine");
    CloneTarget t = p43Target(folder);
    if (t.status != 0) return vcs::writeTeamError(w, t.status, t.code, t.message);
    std::string address = row->repository.url, header, secret;
    HubCredential43 cred;
    if (provider == "hub-git") {
      CloneJoinSources s = sources();
      HubCredentialResult c = s.hubCredential ? s.hubCredential(teamID, projectID)
                                              : p43HubGitCredential(teamID, projectID);
      if (!c.ok()) {
        // Nothing has been cloned yet, so a folder that was already there needs no emptying.
        if (t.created) platform::removeTree(t.path);
        if (c.err) return hubFail(w, *c.err);
        return hubFail(w, "the hub's answer is not valid");
      }
      cred = std::move(c.cred);
      // For this provider the address comes with the credential and replaces the one in the row.
      address = cred.clone_url;
      header = "Authorization: Basic " + base64Encode(cred.username + ":" + cred.token);
      secret = cred.token;
    }
    if (address.empty()) {
      if (t.created) platform::removeTree(t.path);
      return vcs::writeTeamError(w, 502, "clone_failed",
                                 "the server gave no address to clone from");
    }
    vcs::GitOut got = p43GitClone(t.path, address, row->repository.default_branch, header, secret);
    if (!got.ok()) {
      undoDestination(t);
      // Falls back to the runner's own error when git printed nothing but white space.
      const std::string msg =
          trimSpace(got.output).empty() ? got.err.message() : std::string(got.output);
      return vcs::writeTeamError(w, 502, "clone_failed", msg);
    }
    if (provider == "hub-git") {
      approval.address = address;
      approval.user = cred.username;
      approval.token = cred.token;
      approval.due = true;
    }
    cloned = true;
    steps.push_back("clone");
    dest = t.path;
  } else if (provider == "perforce") {
    CloneTarget t = p43Target(folder);
    if (t.status != 0) return vcs::writeTeamError(w, t.status, t.code, t.message);
    vcs::P4JoinResult j = vcs::p4CloneJoin(t.path, p4User, *row);
    if (!j.ok()) {
      undoDestination(t);
      return vcs::writeTeamError(w, j.status, j.code, j.message);
    }
    cloned = true;
    steps.push_back("p4_workspace");
    dest = t.path;
  } else if (provider == "unity-vcs") {
    return vcs::writeTeamError(w, 501, "provider_not_available",
                               "Unity Version Control: open the workspace with the Unity VCS "
                               "client, then use 'Set folder on this machine'");
  } else if (provider == "shared-folder") {
    // A blank folder means the path recorded in the repository row. Nothing is created or copied
    // here, so refusals have nothing to undo and cloned stays false.
    std::string asked(trimSpace(folder));
    if (asked.empty()) asked = row->repository.path;
    Result<std::string> found = projects::resolveExistingDir(asked);
    if (!found)
      return vcs::writeTeamError(w, 400, "shared_folder_unreachable",
                                 "the shared folder is not reachable from this machine: " + asked);
    std::string resolved;
    if (std::optional<projects::PMRefusal> no = projects::pmValidateFolder(*found, "", &resolved))
      return vcs::writeTeamError(w, 400, "folder_invalid", no->Message);
    dest = *found;
  } else {
    // Remaining provider values, an empty one included, land here. Unlike p43Target, this accepts
    // a folder that already has contents.
    std::string_view trimmed = trimSpace(folder);
    if (trimmed.empty()) return vcs::writeTeamError(w, 400, "folder_required", kChooseFolder);
    const std::string path = platform::cleanPath(trimmed);
    if (!platform::isAbsPath(path))
      return vcs::writeTeamError(w, 400, "folder_invalid", kNotAbsolute);
    bool created = false;
    if (!pathExists(path)) {
      const std::string parent = platform::dirName(path);
      if (!dirExists(parent))
        return vcs::writeTeamError(w, 400, "folder_invalid",
                                   "the parent folder does not exist: " + parent);
      if (Status made = makeFolder(path); !made.isOk())
        return vcs::writeTeamError(w, 400, "folder_invalid",
                                   "the folder cannot be created: " + made.message());
      created = true;
    }
    std::string resolved;
    if (std::optional<projects::PMRefusal> no = projects::pmValidateFolder(path, "", &resolved)) {
      if (created) platform::removeTree(path);
      return vcs::writeTeamError(w, 400, "folder_invalid", no->Message);
    }
    dest = resolved.empty() ? path : resolved;
  }

  // Registration.
  for (const AppProject& p : projectsSnapshot())
    if (p.ID != projectID && samePhysicalPath(p.Path, dest))
      return vcs::writeTeamError(w, 400, "folder_invalid",
                                 "that folder is already the folder of project \"" + p.Name + "\"");
  // A replacement registerFolder stands in for the whole of registerWithTeam, including its local
  // path update and sync.
  CloneJoinSources s = sources();
  Status reg =
      s.registerFolder ? s.registerFolder(projectID, dest) : registerWithTeam(projectID, dest);
  if (!reg.isOk()) return vcs::writeTeamError(w, 502, "server_unreachable", reg.message());
  steps.push_back("folder");
  const std::string planning = planningSourceOf(*row);
  steps.push_back("planning");
  // A git project with a key at hand thus answers "clone", "folder", "planning"; "key" is appended
  // when teamLatestKey yields nothing.
  if (!team::teamLatestKey(teamID)) steps.push_back("key");
  p43Invalidate();
  hubForceTokenRefresh(teamID);
  accountSyncKick().send();
  goSafe("clone-join-realtime", [] { StartRealtime(); });

  // The row was looked up before registration, so the new folder and state are written into it by
  // hand for the answer.
  row->path_local = dest;
  row->state = "joined";
  Json j;
  j["ok"] = true;
  j["project"] = assignedRowToJson(*row);
  j["path"] = dest;
  j["cloned"] = cloned;
  j["planning_source"] = planning;
  j["steps"] = steps;
  writeJSON(w, j);
}

void installAssignedRoutes() {
  vcs::addTeams43Route("GET", "/api/teams/assigned", apiTeamsAssigned);
  vcs::addTeams43Route("POST", "/api/teams/clone-join", apiTeamsCloneJoin);
}

}  // namespace zv::teamrt
