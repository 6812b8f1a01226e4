/*
 * Answers the dashboard's questions about opened Perforce files and its lock and unlock requests
 * by running p4 in the project's folder and turning the output into JSON. Both handlers go the
 * same way first: find the project's folder, then p4, then check that the folder is a workspace.
 * The opened-files handler reports a failed p4 or workspace check as an ok answer with "available"
 * false and a reason, while the lock handler answers with an error status. The handlers keep
 * nothing between requests.
 */
#include "vcs/p4routes.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/http_iface.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/paths.h"
#include "vcs/lfsroutes.h"
#include "vcs/p4gate.h"
#include "vcs/p4join.h"
#include "vcs/p4run.h"
#include "vcs/teamroutes.h"

namespace zv::vcs {

namespace {

using Record = std::map<std::string, std::string, std::less<>>;

// A missing tag and a tag without a value both give "", so flags must be tested by presence, as
// lockFlag does. The std::less<> in Record lets find() take the view without building a string.
std::string field(const Record& r, std::string_view tag) {
  auto it = r.find(tag);
  return it == r.end() ? std::string() : it->second;
}

// p4 prints its lock flags as tags without a value ("... ourLock"): a flag
// present, with or without a value, marks the file locked.
bool lockFlag(const Record& r) {
  return r.count("ourLock") > 0 || r.count("locked") > 0;
}

// action and user are left out when empty, so a reader of the answer must treat them as optional.
Json fileJSON(const P4File& f) {
  Json j = Json::object();
  j["path"] = f.path;
  if (!f.action.empty()) j["action"] = f.action;
  if (!f.user.empty()) j["user"] = f.user;
  j["locked"] = f.locked;
  return j;
}

// p4 tells that nothing is opened as an error text. The short match covers both "not opened on
// this client" and "not opened anywhere".
bool notOpenedOnly(const P4Out& o) {
  return o.err.find("not opened") != std::string::npos;
}

// The text of a refusal without its leading "⛔ ".
std::string lessMark(std::string s) {
  constexpr std::string_view mark = "⛔ ";
  if (hasPrefix(s, mark)) s.erase(0, mark.size());
  return s;
}

}  // namespace

// Builds records line by line: "... action edit" loses its "... " and becomes tag "action" with
// value "edit", and "... ourLock" becomes a tag with an empty value.
std::vector<Record> p4ParseOpened(std::string_view output) {
  std::vector<Record> out;
  Record cur;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    // A last line without a line break runs to the end of the output. pos then lands one past the
    // size, which ends the loop.
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = trimSpace(output.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) {
      // Several blank lines in a row must not produce empty records.
      if (!cur.empty()) out.push_back(std::move(cur));
      // A map that was moved from has no specified content, so it is cleared before it takes the
      // next record.
      cur.clear();
      continue;
    }
    if (hasPrefix(line, "... ")) line = trimSpace(line.substr(4));
    size_t blank = line.find_first_of(" \t");
    std::string tag(line.substr(0, blank));
    cur[tag] = blank == std::string_view::npos ? std::string()
                                               : std::string(trimSpace(line.substr(blank + 1)));
  }
  // The last record may have no blank line after it.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

void apiTeamsP4Opened(web::Response& w, web::Request& r) {
  const std::string teamID = r.queryValue("team_id");
  const std::string projectID = r.queryValue("project_id");
  auto found = lfsProjectDir(w, teamID, projectID);
  if (!found) return;
  const std::string& folder = found->first;

  // Starts as the "not available" answer. The lists are put in at the very end, so an answer with
  // a reason carries empty lists, not half-filled ones.
  Json ans{{"ok", true}, {"available", false}, {"mine", Json::array()}, {"others", Json::array()}};
  if (!p4Locate().found) {
    ans["reason"] = "p4_missing";
    writeJSON(w, ans);
    return;
  }
  if (!p4IsWorkspace(folder)) {
    ans["reason"] = "not_p4";
    writeJSON(w, ans);
    return;
  }
  P4Out mine = p4Run(folder, kP4TimeLimit, {}, "", {"-ztag", "opened", "//..."});
  // Stays untouched when the first call failed for real. The loop below looks at `mine` first and
  // returns there, so the empty result is not judged.
  P4Out all;
  if (mine.ok() || notOpenedOnly(mine))
    all = p4Run(folder, kP4TimeLimit, {}, "", {"-ztag", "opened", "-a", "//..."});
  for (const P4Out* o : {&mine, &all}) {
    if (!o->ok() && !notOpenedOnly(*o)) {
      ans["reason"] = "server";
      ans["message"] = p4Clean(p4ErrText(*o));
      writeJSON(w, ans);
      return;
    }
  }

  const std::string ownClient = p4ClientName(found->second.project_id);
  Json mineList = Json::array();
  Json othersList = Json::array();
  // A "not opened" failure is read as empty output. The records own their strings, so the
  // temporary passed to the parser may end before the loop runs.
  for (const Record& rec : p4ParseOpened(mine.ok() ? mine.out : std::string())) {
    const std::string depot = field(rec, "depotFile");
    if (depot.empty()) continue;
    std::string path = field(rec, "clientFile");
    // Own files are shown by their client path, with the depot path as a fallback.
    P4File f{path.empty() ? depot : path, field(rec, "action"), field(rec, "user"), lockFlag(rec)};
    mineList.push_back(fileJSON(f));
  }
  for (const Record& rec : p4ParseOpened(all.ok() ? all.out : std::string())) {
    const std::string depot = field(rec, "depotFile");
    const std::string client = field(rec, "client");
    // A record without a client cannot be told from an own one and is passed over. The rest are
    // named by depot path, since a client path would belong to someone else's workspace.
    if (depot.empty() || client.empty() || equalFold(client, ownClient)) continue;
    P4File f{depot, field(rec, "action"), field(rec, "user"), lockFlag(rec)};
    othersList.push_back(fileJSON(f));
  }
  ans["available"] = true;
  ans["mine"] = std::move(mineList);
  ans["others"] = std::move(othersList);
  writeJSON(w, ans);
}

// The flag selects the branch after the shared checks, so both routes refuse a bad body, a missing
// p4 or a plain folder alike.
void apiTeamsP4Lock(web::Response& w, web::Request& r, bool unlock) {
  std::optional<TeamLockRequest> req = readTeamLockRequest(w, r);
  if (!req) return;
  const std::string* rel = &req->path;
  const std::string& folder = req->root;
  if (!p4Locate().found) {
    writeTeamError(w, 503, "p4_missing", "p4 is not installed on this machine");
    return;
  }
  if (!p4IsWorkspace(folder)) {
    writeTeamError(w, 409, "not_p4", "this project's folder is not a Perforce workspace");
    return;
  }
  const std::string abs = platform::cleanPath(folder + "/" + *rel);
  // In p4 a "..." matches everything below a path and cannot be escaped, so one request could
  // reach many files.
  if (p4HasWildcardDots(abs)) {
    writeTeamError(w, 409, "p4_locked", lessMark(p4WildcardRefusal(*rel)));
    return;
  }

  if (unlock) {
    // When the unlock fails the handler returns before the revert, so the file stays opened as it
    // was.
    P4Out o = p4Run(folder, kP4TimeLimit, {}, "", {"unlock", p4FileArg(abs)});
    if (!o.ok()) {
      writeTeamError(w, 502, "p4_error", p4Clean(p4ErrText(o)));
      return;
    }
    // Gives the file back when it was opened only to be locked.
    P4Out rev = p4Run(folder, kP4TimeLimit, {}, "", {"revert", "-a", p4FileArg(abs)});
    ignoreError(rev.status, "the unlock is done; a changed file simply stays opened");
    writeJSON(w, Json{{"ok", true}});
    return;
  }

  // p4 locks opened files only: the gate's before-write step opens an
  // existing file for edit; a file Perforce does not know is locked as it is.
  P4Gate gate = p4WriteGate(folder, *rel);
  // A refusal the gate already holds wins and nothing is opened. An empty text from either source
  // means go on.
  std::string refusal = gate.refusal.empty() ? gate.runBeforeWrite() : gate.refusal;
  if (!refusal.empty()) {
    writeTeamError(w, 409, "p4_locked", lessMark(std::move(refusal)));
    return;
  }
  P4Out o = p4Run(folder, kP4TimeLimit, {}, "", {"lock", p4FileArg(abs)});
  // p4 may report a lock held elsewhere as a message on either stream.
  const bool already = o.err.find("already locked") != std::string::npos ||
                       o.out.find("already locked") != std::string::npos;
  // Exit status 0 is not enough: p4 can succeed and still say "already locked", which must reach
  // the user as a refusal.
  if (o.ok() && !already) {
    writeJSON(w, Json{{"ok", true}});
    return;
  }
  // Standard error is preferred, then standard output. "refused" keeps the message from being
  // empty when p4 said nothing.
  std::string why = !o.err.empty() ? o.err : std::string(trimSpace(o.out));
  writeTeamError(w, 409, "p4_locked", p4Clean(why.empty() ? std::string("refused") : why));
}

Status installP4TeamRoutes() {
  addTeams43Route("GET", "/api/teams/p4/opened", apiTeamsP4Opened);
  addTeams43Route("POST", "/api/teams/p4/lock",
                  [](web::Response& w, web::Request& r) { apiTeamsP4Lock(w, r, false); });
  addTeams43Route("POST", "/api/teams/p4/unlock",
                  [](web::Response& w, web::Request& r) { apiTeamsP4Lock(w, r, true); });
  return Status::ok();
}

}  // namespace zv::vcs
