/*
 * Keeps the requests by which an agent asks to add, rename or move a project, and carries them out
 * once the person approves. A request enters through route and create, is checked by prValidate,
 * and waits as "pending" in a map that is written to a state file after changes. decide rejects it
 * or runs the operation through the ordinary project handlers and records the outcome, which
 * alerts and promptLine then show to the person and the agent. The map, the loaded flag and the
 * in-flight set are guarded by mu_, and methods ending in Locked expect it held, with loadLocked
 * called first. Installed callbacks and the operation itself run with mu_ free.
 */
#include "projects/requests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/agentname.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/json.h"
#include "base/samepath.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "platform/fdio.h"
#include "platform/paths.h"
#include "projects/manage.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"

namespace zv::projects {

namespace {

// With omitEmpty an empty value leaves the key out altogether, so a reader sees no "path" on a
// rename and not an empty one.
void putText(Json& o, const char* key, const std::string& v, bool omitEmpty) {
  if (omitEmpty && v.empty()) return;
  o[key] = v;
}

// Missing and unreadable times both give the default SysTime. The present flag says only that some
// text was there, not that it could be parsed.
SysTime timeOf(const Json& v, std::string_view key, bool* present = nullptr) {
  std::string t = getStringCI(v, key);
  if (present) *present = !t.empty();
  if (t.empty()) return SysTime{};
  Result<SysTime> r = parseRFC3339(t);
  return r.isOk() ? r.value() : SysTime{};
}

// Blankness is judged on the trimmed text, but the text is returned untrimmed; {"  ", " x"} gives
// " x". The result is a copy, so it does not depend on the views passed in.
std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts)
    if (!trimSpace(t).empty()) return std::string(t);
  return std::string();
}

// Writes the bytes straight to the path, mode 0600 (the fall-back when the
// rename of the temporary file failed).
void writeStraight(const std::string& path, const std::string& bytes) {
  // The mode given to open counts only for a new file and is narrowed by the umask, so fchmod sets
  // it for an existing file as well. With O_NOFOLLOW a symbolic link at the path makes the open
  // fail and nothing is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  platform::writeAllFd(fd, bytes);  // the last resort; nothing is left to report to
  ::close(fd);
}

}  // namespace

// ---- Data model ------------------------------------------------------------------

Json projectRequestToJson(const ProjectRequest& pr) {
  // This object is both the saved form and the one sent in answers. A renamed key would therefore
  // change the API and also make projectRequestFromJson miss the field in files already saved.
  Json o = Json::object();
  o["id"] = pr.ID;
  o["op"] = pr.Op;
  putText(o, "project", pr.Project, true);
  putText(o, "project_name", pr.ProjectName, true);
  putText(o, "name", pr.Name, true);
  putText(o, "path", pr.Path, true);
  putText(o, "old_path", pr.OldPath, true);
  o["agent"] = pr.Agent;
  putText(o, "session", pr.Session, true);
  putText(o, "reason", pr.Reason, true);
  o["status"] = pr.Status;
  o["created"] = formatRFC3339Nano(pr.Created);
  o["expires"] = formatRFC3339Nano(pr.Expires);
  // The key appears only on a decided request, and its absence is how the reader restores an empty
  // Decided.
  if (pr.Decided) o["decided"] = formatRFC3339Nano(*pr.Decided);
  putText(o, "result", pr.Result, true);
  putText(o, "error", pr.Error, true);
  putText(o, "result_project", pr.ResultProject, true);
  if (pr.Notified) o["notified"] = true;
  return o;
}

ProjectRequest projectRequestFromJson(const Json& v) {
  ProjectRequest pr;
  pr.ID = getStringCI(v, "id");
  pr.Op = getStringCI(v, "op");
  pr.Project = getStringCI(v, "project");
  pr.ProjectName = getStringCI(v, "project_name");
  pr.Name = getStringCI(v, "name");
  pr.Path = getStringCI(v, "path");
  pr.OldPath = getStringCI(v, "old_path");
  pr.Agent = getStringCI(v, "agent");
  pr.Session = getStringCI(v, "session");
  pr.Reason = getStringCI(v, "reason");
  pr.Status = getStringCI(v, "status");
  pr.Created = timeOf(v, "created");
  pr.Expires = timeOf(v, "expires");
  bool has = false;
  SysTime d = timeOf(v, "decided", &has);
  if (has) pr.Decided = d;
  pr.Result = getStringCI(v, "result");
  pr.Error = getStringCI(v, "error");
  pr.ResultProject = getStringCI(v, "result_project");
  pr.Notified = getBoolCI(v, "notified");
  return pr;
}

// ---- Helpers ---------------------------------------------------------------------

std::string prNewID() {
  return "pr_" + randomHex(6);
}

// Makes one line of the reason in two passes: control characters become spaces, then each run of
// white space becomes one space. "fix\n\n  the\tbug " gives "fix the bug".
std::string prCleanReason(std::string_view s) {
  std::string spaced;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    // A decoded size of zero would never advance i, so the loop ends there.
    if (d.size == 0) break;
    if (d.rune < 32 || d.rune == 127) {
      spaced += ' ';
    } else {
      spaced.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < spaced.size();) {
    DecodedRune d = decodeRune(spaced, i);
    if (d.size == 0) break;
    if (isSpaceRune(d.rune)) {
      blank = true;
    } else {
      // The space is written only when another visible character follows, so blanks at the start
      // and the end disappear.
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out.append(spaced, i, d.size);
    }
    i += d.size;
  }
  // The cut comes last, so blanks that were folded away do not use up the limit, and it counts
  // whole characters so that no UTF-8 sequence is split.
  return std::string(utf8CutRunes(out, kPRReasonMax));
}

// Accepts an id or a name. The whole list is searched for the id first, so a project named like
// another one's id cannot take its place. Ids must match exactly, names match in any letter case,
// and with equal names the first in the list wins.
std::optional<AppProject> prResolveProject(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return std::nullopt;
  std::vector<AppProject> list = projectsSnapshot();
  for (const AppProject& p : list)
    if (p.ID == t) return p;
  for (const AppProject& p : list)
    if (equalFold(trimSpace(p.Name), t)) return p;
  return std::nullopt;
}

// Only the operation and its target count; agent, session and reason do not, so two agents asking
// for the same thing share one request. Paths are compared as physical folders, so two spellings
// of one folder are the same.
bool prSame(const ProjectRequest& a, const ProjectRequest& b) {
  if (a.Op != b.Op) return false;
  if (a.Op == "add") return samePhysicalPath(a.Path, b.Path);
  if (a.Op == "move") return a.Project == b.Project && samePhysicalPath(a.Path, b.Path);
  if (a.Op == "rename") return a.Project == b.Project && a.Name == b.Name;
  return false;
}

std::string prOperationText(const ProjectRequest& pr) {
  if (pr.Op == "add") return "add the project \"" + pr.Name + "\" (" + pr.Path + ")";
  if (pr.Op == "rename") return "rename \"" + pr.ProjectName + "\" to \"" + pr.Name + "\"";
  if (pr.Op == "move") return "move \"" + pr.ProjectName + "\" to " + pr.Path;
  return pr.Op;
}

// Returns either a request or a refusal, never both. The request has no id, agent, status or times
// yet; create adds those. Nothing is changed here, and the handlers that run after the approval
// work on the project list as it is then.
PRValidated prValidate(std::string_view opIn, std::string_view project, std::string_view name,
                       std::string_view path, std::string_view reason) {
  PRValidated out;
  ProjectRequest pr;
  pr.Op = toLower(trimSpace(opIn));
  pr.Reason = prCleanReason(reason);
  auto refuse = [&](PMRefusal r) {
    out.refusal = std::move(r);
    return out;
  };
  if (pr.Op == "add") {
    std::string folder, cleaned;
    if (auto bad = pmValidateFolder(path, "", &folder)) return refuse(*bad);
    std::string proposed(trimSpace(name));
    // Without a name the folder's last part is proposed: "/work/app" gives "app". It passes the
    // same name check as a name that was sent.
    if (proposed.empty()) proposed = platform::baseName(folder);
    if (auto bad = pmCleanName(proposed, &cleaned)) return refuse(*bad);
    pr.Name = cleaned;
    pr.Path = folder;
  } else if (pr.Op == "rename" || pr.Op == "move") {
    std::optional<AppProject> p = prResolveProject(project);
    if (!p) {
      std::string t(trimSpace(project));
      // A text that matches no project is a 404, while no text at all is a 400 asking for the
      // project.
      if (!t.empty()) return refuse(PMRefusal{404, "not_found", "project not found: " + t});
      return refuse(PMRefusal{400, "project_required", "project is required (its id or its name)"});
    }
    // The id is stored and not the text that was sent, so the request still finds its project if
    // the name changes while it waits. The name is kept beside it for the messages.
    pr.Project = p->ID;
    pr.ProjectName = p->Name;
    AppProject checked;
    if (pr.Op == "rename") {
      std::string cleaned;
      if (auto bad = pmCheckRename(p->ID, name, &checked, &cleaned)) return refuse(*bad);
      // The comparison is exact, so changing only the letter case, "App" to "app", is not stopped
      // here as unchanged.
      if (cleaned == checked.Name)
        return refuse(
            PMRefusal{409, "unchanged", "the project is already called \"" + cleaned + "\""});
      pr.Name = cleaned;
    } else {
      std::string folder;
      if (auto bad = pmCheckMove(p->ID, path, &checked, &folder)) return refuse(*bad);
      if (samePhysicalPath(folder, checked.Path))
        return refuse(PMRefusal{409, "unchanged", "the project is already in " + checked.Path});
      pr.Path = folder;
      pr.OldPath = checked.Path;
    }
  } else if (pr.Op == "remove") {
    return refuse(PMRefusal{403, "owner_only",
                            "only the person can remove a project (from the app's Projects "
                            "page) — an agent cannot ask for it"});
  } else {
    return refuse(
        PMRefusal{400, "bad_request", "op: add | rename | move (remove is the person's only)"});
  }
  out.request = std::move(pr);
  return out;
}

// Calls the project handlers inside the process with a request built by hand, so an approved
// operation goes through the same code as a direct API call. The recorded status and JSON body are
// returned for decide to interpret.
PRExecResult prExecuteDefault(const ProjectRequest& pr) {
  Json body = Json::object();
  std::string url;
  if (pr.Op == "add") {
    body["name"] = pr.Name;
    body["path"] = pr.Path;
    url = "/api/project/add";
  } else if (pr.Op == "rename") {
    body["name"] = pr.Name;
    url = "/api/project/" + escapePathSegment(pr.Project) + "/rename";
  } else if (pr.Op == "move") {
    body["path"] = pr.Path;
    url = "/api/project/" + escapePathSegment(pr.Project) + "/move";
  } else {
    return PRExecResult{400, R"({"ok":false,"error":"bad_request","message":"unknown op"})"};
  }
  // Building the call cannot fail here: the encoder never fails and the
  // target is made of escaped segments.
  web::Request r = web::Request::make("POST", url);
  r.setHeader("Content-Type", "application/json");
  r.setBody(encodeJSON(body));
  RecordingResponse w;
  if (pr.Op == "add") {
    apiProjectManageAdd(r, w);
  } else if (pr.Op == "rename") {
    apiProjectManageRename(r, w, pr.Project);
  } else {
    apiProjectManageMove(r, w, pr.Project);
  }
  return PRExecResult{w.status, w.body};
}

// ---- The store -------------------------------------------------------------------

ProjectRequests::ProjectRequests() : ProjectRequests(Options{}) {}

// Each option that is not given gets the daemon's own, so a test can replace just one. The path is
// a function that is asked at each load and save, not a text fixed at construction.
ProjectRequests::ProjectRequests(Options o) : opts_(std::move(o)) {
  if (!opts_.filePath) opts_.filePath = [] { return stateFile(kProjectRequestsFile); };
  if (!opts_.execute) opts_.execute = prExecuteDefault;
  if (!opts_.clock) opts_.clock = nowTime;
}

void ProjectRequests::setServices(ProjectRequestServices s) {
  std::lock_guard<std::mutex> lk(svcMu_);
  svc_ = std::move(s);
}

// Returns a copy, so the callbacks run without svcMu_ and a call in progress keeps one consistent
// set even if setServices replaces it meanwhile.
ProjectRequestServices ProjectRequests::services() const {
  std::lock_guard<std::mutex> lk(svcMu_);
  return svc_;
}

SysTime ProjectRequests::now() const {
  return opts_.clock();
}

void ProjectRequests::loadLocked() {
  if (loaded_) return;
  // Set before the reading, so the file is tried once per object even when it is missing or not a
  // JSON array; the store then starts empty.
  loaded_ = true;
  requests_.clear();
  std::string path = opts_.filePath();
  if (path.empty()) return;
  Result<std::string> bytes = readFileCapped(path, 64u << 20);
  if (!bytes.isOk()) return;
  Result<Json> v = parseJSON(bytes.value());
  if (!v.isOk() || !v.value().is_array()) return;
  for (const Json& e : v.value()) {
    if (!e.is_object()) continue;
    ProjectRequest pr = projectRequestFromJson(e);
    // Entries without an id are skipped because the id is the map key; if an id occurs twice, the
    // later entry wins.
    if (!pr.ID.empty()) requests_[pr.ID] = std::move(pr);
  }
}

void ProjectRequests::saveLocked() {
  std::string path = opts_.filePath();
  if (path.empty()) return;
  Json arr = Json::array();
  for (const ProjectRequest& pr : sortedLocked())
    arr.push_back(projectRequestToJson(pr));
  std::string bytes = encodeJSONIndent(arr, 1);
  // The state folder is never created here: a missing folder saves nothing.
  bool renameFailed = false;
  Status st = writeFileAtomic(path, bytes, 0600, &renameFailed);
  // The direct write is used only when the rename was what failed. After other errors the change
  // stays in memory and goes out with the next save that succeeds.
  if (!st.isOk() && renameFailed) writeStraight(path, bytes);
}

// Newest first, with the id deciding between equal times, so the order is the same on each call.
// The copies let callers change or erase map entries while they walk the result.
std::vector<ProjectRequest> ProjectRequests::sortedLocked() const {
  std::vector<ProjectRequest> out;
  out.reserve(requests_.size());
  for (const auto& [id, pr] : requests_)
    out.push_back(pr);
  std::sort(out.begin(), out.end(), [](const ProjectRequest& a, const ProjectRequest& b) {
    if (a.Created != b.Created) return a.Created > b.Created;
    return a.ID > b.ID;
  });
  return out;
}

// Expires overdue requests and drops decided ones past the retention time; returns whether
// anything changed so that the caller can save.
bool ProjectRequests::sweepLocked(SysTime now) {
  bool changed = false;
  for (auto it = requests_.begin(); it != requests_.end();) {
    ProjectRequest& pr = it->second;
    // A request whose operation is running is left alone, or it could be marked expired while the
    // approval is being carried out. At the exact expiry time it still counts as pending.
    if (pr.Status == "pending" && !inFlight_.count(pr.ID) && pr.Expires < now) {
      pr.Status = "expired";
      // The decision time is the expiry and not the moment of the sweep, so the retention runs
      // from then. After a long stop of the daemon, one pass can both expire a request and remove
      // it.
      pr.Decided = pr.Expires;
      pr.Result = "nobody approved it within 24 hours";
      changed = true;
    }
    if (pr.Status != "pending" && pr.Decided && now - *pr.Decided > kPRRetention) {
      // erase returns the next element, so the loop must continue without the increment below.
      it = requests_.erase(it);
      changed = true;
      continue;
    }
    ++it;
  }
  return changed;
}

std::string ProjectRequests::sessionOf(const web::Request& r,
                                       const ProjectRequestServices& svc) const {
  // The session registry is not part of this build: only a session that the
  // REST identity step bound to the call counts.
  return svc.boundSession ? svc.boundSession(r) : std::string();
}

// Writes the decision to the timeline of the folder concerned: the new path of an approved add or
// move, the old path of a rejected move, the project's current path for a rename. A rejected add
// has no project folder to write to, so it leaves no event.
void ProjectRequests::emit(bool approved, const ProjectRequest& pr) {
  std::string root;
  if (pr.Op == "add") {
    if (approved) root = pr.Path;
  } else if (pr.Op == "move") {
    root = approved ? pr.Path : pr.OldPath;
  } else if (pr.Op == "rename") {
    if (std::optional<AppProject> p = prResolveProject(pr.Project)) root = p->Path;
  }
  if (root.empty()) return;
  std::string word = pr.Op == "add" ? "aggiunto" : pr.Op == "rename" ? "rinominato" : "spostato";
  std::string detail;
  if (pr.Op == "add") {
    detail = "\"" + pr.Name + "\" (" + pr.Path + ")";
  } else if (pr.Op == "move") {
    detail = pr.OldPath + " → " + pr.Path;
  } else {
    detail = "\"" + pr.ProjectName + "\" → \"" + pr.Name + "\"";
  }
  Event ev;
  ev.Agent = "zorvane";
  ev.Kind = "system";
  ev.Action = "project_request";
  ev.ObjectID = pr.ID;
  ev.Summary = approved ? "progetto " + word + " su richiesta di " + pr.Agent +
                              ", approvato dal titolare: " + detail
                        : "richiesta di " + pr.Agent + " rifiutata dal titolare (" + pr.Op + " " +
                              detail + ")";
  emitEventLocal(root, std::move(ev));
}

// ---- Handlers --------------------------------------------------------------------

void ProjectRequests::route(web::Response& w, web::Request& r, std::string_view rest) {
  std::string_view t = rest;
  while (!t.empty() && t.front() == '/')
    t.remove_prefix(1);
  while (!t.empty() && t.back() == '/')
    t.remove_suffix(1);
  std::vector<std::string> parts;
  if (!t.empty()) {
    size_t start = 0;
    while (true) {
      size_t slash = t.find('/', start);
      parts.emplace_back(t.substr(start, slash == std::string_view::npos ? t.npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (parts.empty() && r.method == "POST") return create(w, r);
  if (parts.empty() && r.method == "GET") return list(w, r);
  if (parts.size() == 1 && r.method == "GET") return get(w, parts[0]);
  if (parts.size() == 2 && r.method == "POST" && (parts[1] == "approve" || parts[1] == "reject")) {
    // Only the two decisions pass the dashboard check; creating and reading do not. With no check
    // installed the answer is 401, and when the check refuses, nothing more is written here.
    ProjectRequestServices svc = services();
    if (svc.requireWebAuth) {
      if (!svc.requireWebAuth(w, r)) return;
    } else {
      return web::plainError(w, "{\"error\":\"unauthorized\"}", 401);
    }
    return decide(w, parts[0], parts[1] == "approve");
  }
  writeErr(w, 405, kPRUsageText);
}

void ProjectRequests::create(HttpResponse& w, web::Request& r) {
  std::string op, project, name, path, agent, reason;
  if (auto bad = pmDecode(r, {{"op", &op},
                              {"project", &project},
                              {"name", &name},
                              {"path", &path},
                              {"agent", &agent},
                              {"reason", &reason}}))
    return writePMRefusal(w, *bad);
  ProjectRequestServices svc = services();
  // The caller's name is taken from the body, then from the installed or least resolver, and last
  // from the name its session has declared. Without any of them the request is refused, since the
  // person must see who asks.
  std::string who = cleanAgentName(agent);
  if (who.empty()) who = svc.resolveAgent ? svc.resolveAgent(r) : resolveAgentFromRequest(r);
  std::string session = sessionOf(r, svc);
  if (who.empty() && !session.empty() && svc.claimDeclaredName)
    who = cleanAgentName(svc.claimDeclaredName(session));
  if (who.empty())
    return writePMRefusal(w, PMRefusal{400, "agent_required", std::string(kAgentRequiredText)});
  PRValidated v = prValidate(op, project, name, path, reason);
  if (v.refusal) return writePMRefusal(w, *v.refusal);
  ProjectRequest pr = std::move(*v.request);
  pr.Agent = who;
  pr.Session = session;
  pr.Status = "pending";
  pr.Created = now();
  pr.Expires = pr.Created + kPRExpiry;
  {
    std::lock_guard<std::mutex> lk(mu_);
    loadLocked();
    sweepLocked(pr.Created);  // what it changed is saved with the next change
    size_t pending = 0;
    // The search for an equal request and the count of waiting ones share one pass. A repeat is
    // answered with the existing request even when the limit is reached, because the limit is
    // checked only after the loop.
    for (const ProjectRequest& other : sortedLocked()) {
      if (other.Status != "pending") continue;
      if (prSame(other, pr)) {
        Json b = Json::object();
        b["ok"] = true;
        b["existing"] = true;
        b["request"] = projectRequestToJson(other);
        b["message"] = "the same request is already waiting for the person (" + other.ID + ")";
        return writeJSON(w, b);
      }
      ++pending;
    }
    if (pending >= kPRMaxPending)
      return writePMRefusal(w, PMRefusal{429, "too_many_requests",
                                         "too many requests are waiting for the person already"});
    // Drawn again until unused, since storing under a taken id would overwrite another request.
    // The lock is held from the check for repeats to the insert, so two equal calls cannot both
    // add one.
    do {
      pr.ID = prNewID();
    } while (requests_.count(pr.ID));
    requests_[pr.ID] = pr;
    saveLocked();
  }
  if (svc.alertsInvalidate) svc.alertsInvalidate();
  Json b = Json::object();
  b["ok"] = true;
  b["request"] = projectRequestToJson(pr);
  b["message"] =
      "waiting for the person: they approve or reject it from the bell of the app. Outcome: GET "
      "/api/project-requests/" +
      pr.ID + " (zorvane project request " + pr.ID + ")";
  writeJSON(w, b);
}

void ProjectRequests::list(HttpResponse& w, const web::Request& r) {
  std::string status(trimSpace(r.queryValue("status")));
  if (status.empty()) status = "all";
  Json arr = Json::array();
  {
    std::lock_guard<std::mutex> lk(mu_);
    loadLocked();
    // Sweeping before reading keeps overdue requests from being listed as pending, and what the
    // sweep changed is saved at once.
    if (sweepLocked(now())) saveLocked();
    for (const ProjectRequest& pr : sortedLocked())
      if (status == "all" || pr.Status == status) arr.push_back(projectRequestToJson(pr));
  }
  Json b = Json::object();
  b["ok"] = true;
  // The count has to be read before the array is moved into the answer.
  b["count"] = arr.size();
  b["requests"] = std::move(arr);
  writeJSON(w, b);
}

void ProjectRequests::get(HttpResponse& w, const std::string& id) {
  std::optional<ProjectRequest> found;
  {
    std::lock_guard<std::mutex> lk(mu_);
    loadLocked();
    if (sweepLocked(now())) saveLocked();
    auto it = requests_.find(id);
    if (it != requests_.end()) found = it->second;
  }
  if (!found)
    return writePMRefusal(
        w, PMRefusal{404, "not_found",
                     "no project request " + id + " (decided requests are kept 7 days)"});
  Json b = Json::object();
  b["ok"] = true;
  b["request"] = projectRequestToJson(*found);
  writeJSON(w, b);
}

// Works in three steps: claim the request under the lock, run the operation without it, then take
// the lock again to record the result. A rejection needs no operation and is finished in the first
// step.
void ProjectRequests::decide(HttpResponse& w, const std::string& id, bool approve) {
  ProjectRequestServices svc = services();
  ProjectRequest copy;
  {
    std::lock_guard<std::mutex> lk(mu_);
    loadLocked();
    if (sweepLocked(now())) saveLocked();
    auto it = requests_.find(id);
    if (it == requests_.end())
      return writePMRefusal(w, PMRefusal{404, "not_found", "no project request " + id});
    ProjectRequest& pr = it->second;
    // The status stays "pending" while the operation runs, so the in-flight set is what turns away
    // a second approval or a rejection arriving in that time.
    if (pr.Status != "pending" || inFlight_.count(id)) {
      Json b = Json::object();
      b["ok"] = false;
      b["error"] = "not_pending";
      b["message"] = "this request is " + pr.Status + " already";
      b["request"] = projectRequestToJson(pr);
      return writeJSON5(w, 409, b);
    }
    if (!approve) {
      pr.Status = "rejected";
      pr.Decided = now();
      pr.Result = "rejected by the person";
      saveLocked();
      copy = pr;
    } else {
      inFlight_.insert(id);
      copy = pr;
    }
  }
  if (!approve) {
    if (svc.alertsInvalidate) svc.alertsInvalidate();
    emit(false, copy);
    Json b = Json::object();
    b["ok"] = true;
    b["request"] = projectRequestToJson(copy);
    return writeJSON(w, b);
  }
  // The lock is not held here, so other requests can be listed and created while a slow operation
  // runs. The copy is used because the map entry must not be touched without the lock.
  PRExecResult res = opts_.execute(copy);
  bool ok = false;
  std::string err, msg, pid, pname, ppath;
  if (Result<Json> v = parseJSON(res.body); v.isOk() && v.value().is_object()) {
    const Json& j = v.value();
    // Success is read from the body's "ok" and not from the HTTP status. A body that is not a JSON
    // object leaves ok false, and the request ends as failed.
    ok = getBoolCI(j, "ok");
    err = getStringCI(j, "error");
    msg = getStringCI(j, "message");
    if (const Json* p = findKeyCI(j, "project"); p && p->is_object()) {
      pid = getStringCI(*p, "id");
      pname = getStringCI(*p, "name");
      ppath = getStringCI(*p, "path");
    }
  }
  ProjectRequest done;
  {
    std::lock_guard<std::mutex> lk(mu_);
    inFlight_.erase(id);
    auto it = requests_.find(id);
    // Should the entry be gone by now, the copy taken at the approval is put back so that the
    // outcome is still recorded.
    if (it == requests_.end()) it = requests_.emplace(id, copy).first;
    ProjectRequest& pr = it->second;
    pr.Decided = now();
    if (ok) {
      // The text is taken before the path may be replaced below, so the result names the path as
      // it was approved. The stored path then becomes the one the handler reports, which emit uses
      // for the timeline.
      std::string opText = prOperationText(pr);
      pr.Status = "approved";
      pr.Result = "approved by the person: " + opText + " — done";
      pr.ResultProject = pid;
      if (pr.Op == "add" && !ppath.empty()) pr.Path = ppath;
    } else {
      pr.Status = "failed";
      pr.Error = trimSpace(err).empty() ? std::string("refused") : err;
      pr.Result = "approved by the person, but refused: " +
                  firstNonBlank({msg, err, "the operation failed"});
    }
    saveLocked();
    done = pr;
  }
  if (svc.alertsInvalidate) svc.alertsInvalidate();
  if (ok) {
    emit(true, done);
    Json b = Json::object();
    b["ok"] = true;
    b["request"] = projectRequestToJson(done);
    Json p = Json::object();
    p["id"] = pid;
    p["name"] = pname;
    p["path"] = ppath;
    b["project"] = std::move(p);
    return writeJSON(w, b);
  }
  Json b = Json::object();
  b["ok"] = false;
  b["error"] = done.Error;
  b["message"] = firstNonBlank({msg, done.Result});
  b["request"] = projectRequestToJson(done);
  // The handler's own error status is passed on: a 409 stays 409. A status below 400 with a body
  // that does not say ok becomes 500, so a failure never looks like a success.
  writeJSON5(w, res.status >= 400 ? res.status : 500, b);
}

// Pending requests are copied under the lock and turned into alerts after it is released. The id
// is part of the key, so several requests for one project stay separate alerts; for an add, the
// project part is empty.
std::vector<Alert> ProjectRequests::alerts(SysTime now) {
  std::vector<ProjectRequest> pending;
  {
    std::lock_guard<std::mutex> lk(mu_);
    loadLocked();
    if (sweepLocked(now)) saveLocked();
    for (const ProjectRequest& pr : sortedLocked())
      if (pr.Status == "pending") pending.push_back(pr);
  }
  std::vector<Alert> out;
  for (const ProjectRequest& pr : pending) {
    Alert a;
    a.Key = pr.Project + "|project_request|" + pr.ID;
    a.Project = pr.Project;
    a.ProjectName = pr.ProjectName;
    a.Kind = "project_request";
    a.Severity = "warn";
    a.Title = pr.Agent + " asks to " + prOperationText(pr);
    a.Detail = pr.Reason.empty() ? std::string() : "Reason: " + pr.Reason;
    a.Fix = "Approve or reject it here; removing a project stays yours.";
    a.LangKey = "app.alerts.project_request_" + pr.Op;
    a.Params = {{"id", pr.ID},
                {"op", pr.Op},
                {"agent", pr.Agent},
                {"project", pr.ProjectName},
                {"name", pr.Name},
                {"path", pr.Path},
                {"old_path", pr.OldPath},
                {"reason", pr.Reason},
                {"expires", formatLocal(pr.Expires, "%d/%m %H:%M")}};
    a.sub = pr.ID;
    out.push_back(std::move(a));
  }
  return out;
}

// Gives the agent one line about its decided requests, or nothing. Marking them as notified and
// saving that keeps the same outcome from being announced again, also after a restart.
std::string ProjectRequests::promptLine(std::string_view agentIn, SysTime now) {
  std::string agent(trimSpace(agentIn));
  if (agent.empty()) return std::string();
  ProjectRequestServices svc = services();
  std::string declared = svc.claimDeclaredName ? svc.claimDeclaredName(agent) : std::string();
  std::vector<std::string> items;
  {
    std::lock_guard<std::mutex> lk(mu_);
    loadLocked();
    bool changed = sweepLocked(now);
    for (const ProjectRequest& s : sortedLocked()) {
      if (s.Status == "pending" || s.Notified) continue;
      // The argument is compared with the request's session, and the name declared for it with the
      // request's agent. The test for an empty name keeps records without an agent from matching a
      // caller that has declared none.
      if (s.Session != agent && (declared.empty() || s.Agent != declared)) continue;
      // The loop walks copies, so the mark must be set on the map's own entry to be saved.
      requests_[s.ID].Notified = true;
      changed = true;
      if (items.size() < 2) items.push_back(s.ID + " (" + prOperationText(s) + "): " + s.Status);
    }
    if (changed) saveLocked();
  }
  if (items.empty()) return std::string();
  std::string line = "Zorvane project request ";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) line += "; ";
    line += items[i];
  }
  return line + " — details: zorvane project request <id>";
}

std::vector<ProjectRequest> ProjectRequests::snapshot(SysTime now) {
  std::lock_guard<std::mutex> lk(mu_);
  loadLocked();
  if (sweepLocked(now)) saveLocked();
  return sortedLocked();
}

// ---- The daemon's store ----------------------------------------------------------

// The run's store, in its services object (a test's own object starts with
// an empty one).
ProjectRequests& projectRequestStore() {
  // This is the free function that returns the run's services object. Inside ProjectRequests the
  // same name means the member that copies the installed callbacks.
  return services().state<ProjectRequests>();
}

void setProjectRequestServices(ProjectRequestServices s) {
  projectRequestStore().setServices(std::move(s));
}

void ProjectRequests::alertsInvalidate() const {
  ProjectRequestServices svc = services();
  if (svc.alertsInvalidate) svc.alertsInvalidate();
}

void alertsInvalidate() {
  projectRequestStore().alertsInvalidate();
}

void routeProjectRequests(web::Response& w, web::Request& r, std::string_view rest) {
  projectRequestStore().route(w, r, rest);
}

std::vector<Alert> projectRequestAlerts(SysTime now) {
  return projectRequestStore().alerts(now);
}

std::string projectRequestPromptLine(std::string_view agent) {
  return projectRequestStore().promptLine(agent, nowTime());
}

namespace {
// The alert source the run's wiring installs, in its services object.
struct AlertSourceSlot {
  std::mutex mu;
  ProjectRequestAlertSource fn;  // guarded by mu
};
AlertSourceSlot& alertSourceSlot() {
  return services().state<AlertSourceSlot>();
}
}  // namespace

void setProjectRequestAlertSource(ProjectRequestAlertSource fn) {
  AlertSourceSlot& s = alertSourceSlot();
  std::lock_guard<std::mutex> lk(s.mu);
  s.fn = std::move(fn);
}

// Returns a copy, so the source is called without the lock and may itself replace the slot. The
// copy is empty while nothing is installed, so test it before calling.
ProjectRequestAlertSource projectRequestAlertSource() {
  AlertSourceSlot& s = alertSourceSlot();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.fn;
}

}  // namespace zv::projects
