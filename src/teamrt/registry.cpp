/*
 * Relays the dashboard's registry reads and project adoptions to a team's company hub. Both
 * handlers check locally first, in the order input, role, kind of server, so a refused request
 * costs no hub call. Ids become path segments through hubSegment, and a failed call ends in
 * hubFail. The hub's answer is handed on with its own fields and "ok" set to true. A successful
 * adoption or release also drops the cached assigned list and starts a team list refresh, which
 * the response does not wait for.
 */
#include "teamrt/registry.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/gosafe.h"
#include "base/http_iface.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "team/pfactive.h"
#include "teamrt/apiparts.h"
#include "teamrt/assigned.h"
#include "teamrt/hubcall.h"
#include "teamrt/state.h"
#include "vcs/teamroutes.h"

namespace zv::teamrt {

namespace {

constexpr const char* kManagersAdopt = "the team's managers adopt projects";
constexpr const char* kNeedConsole =
    "This team is on Zorvane's server: an organization admin adopts the team's projects from "
    "the organization's web console.";

bool managesTeam(const TeamInfo& t) {
  return t.role == "owner" || t.role == "admin";
}

// The hub's answer as an object; nullopt when it is no JSON object. A JSON
// null is an empty object.
std::optional<Json> answerObject(const std::string& body) {
  Result<Json> j = parseJSON(body);
  if (!j) return std::nullopt;
  if (j->is_null()) return Json::object();
  if (!j->is_object()) return std::nullopt;
  return std::move(*j);
}

// One path segment of a hub address. A segment of only dots ("." or "..")
// would be read as a step of the path (libcurl removes such steps), so the
// request would reach another of the hub's paths: its dots are escaped too.
std::string hubSegment(std::string_view id) {
  // A project id ".." becomes "/projects/%2E%2E/adoption" and stays one segment. Other ids, "..."
  // among them, are no path steps and take the ordinary escaping.
  if (id == "." || id == "..") return id.size() == 1 ? "%2E" : "%2E%2E";
  return escapePathSegment(id);
}

}  // namespace

// A team with no server record gives false, the same as one whose record has an empty web_url.
bool isCompanyHubTeam(const std::string& teamID) {
  std::optional<projects::TeamServer> s = projects::teamServerOf(teamID);
  return s && !s->web_url.empty();
}

void apiTeamsRegistry(web::Response& w, web::Request& r) {
  const std::string teamID = r.queryValue("team_id");
  std::optional<TeamInfo> t = teamID.empty() ? std::nullopt : teamByID(teamID);
  // A missing team_id, an unknown team and a team in which the role is empty all get this same
  // 404.
  if (!t || t->role.empty()) return vcs::writeTeamError(w, 404, "not_found", "not a team of yours");
  if (!managesTeam(*t)) return vcs::writeTeamError(w, 403, "forbidden", kManagersAdopt);
  if (!isCompanyHubTeam(teamID))
    return vcs::writeTeamError(w, 404, "projects_need_console", kNeedConsole);
  HubCallResult a =
      hubCallFull(teamID, "GET", "/api/teams/" + hubSegment(teamID) + "/registry", "");
  if (!a.ok()) return hubFail(w, *a.err);
  // The body "null" ends as {"ok": true}, while "[]" or plain text gives a 502. An "ok" sent by
  // the hub is overwritten.
  std::optional<Json> j = answerObject(a.body);
  if (!j) return vcs::writeTeamError(w, 502, "hub_error", "the hub's answer is not valid");
  (*j)["ok"] = true;
  writeJSON(w, *j);
}

void apiTeamsAdoption(web::Response& w, web::Request& r, bool release) {
  // A body that cannot be read as an object leaves both ids empty, so it gets the same 400 as
  // missing ids. Past that check the body is known to be present.
  std::optional<nlohmann::json> body = readBodyObject(r, kAdoptionBodyMax);
  const std::string teamID = body ? textOf(*body, "team_id") : "";
  const std::string projectID = body ? textOf(*body, "project_id") : "";
  if (teamID.empty() || projectID.empty())
    return vcs::writeTeamError(w, 400, "bad_request", "team_id and project_id are required");
  std::optional<TeamInfo> t = teamByID(teamID);
  // Unlike the registry read, an unknown team is answered here with 403, not 404.
  if (!t || !managesTeam(*t)) return vcs::writeTeamError(w, 403, "forbidden", kManagersAdopt);
  if (!isCompanyHubTeam(teamID))
    return vcs::writeTeamError(w, 404, "projects_need_console", kNeedConsole);
  const std::string path =
      "/api/teams/" + hubSegment(teamID) + "/projects/" + hubSegment(projectID) + "/adoption";
  HubCallResult a;
  if (release) {
    a = hubCallFull(teamID, "DELETE", path, "");
  } else {
    // The members go as they came (a list of user ids); an absent list is
    // sent empty.
    Json members = Json::array();
    // A "members" value that is not a list is sent as an empty one as well. Dumping and parsing
    // carries the list from the body's JSON type over to Json.
    if (auto it = body->find("members"); it != body->end() && it->is_array())
      members = Json::parse(it->dump());
    Json sent = Json::object();
    sent["manager_user_id"] = textOf(*body, "manager_user_id");
    sent["members"] = std::move(members);
    a = hubCallFull(teamID, "PUT", path, encodeJSON(sent));
  }
  if (!a.ok()) return hubFail(w, *a.err);
  // By now the hub has accepted the change, so an unreadable answer is not turned into an error:
  // the body "adopted!" becomes {"ok": true}.
  Json j = answerObject(a.body).value_or(Json::object());
  j["ok"] = true;
  // Comes after the failure return, so a refused change keeps the cached list, and before the
  // response, so a client that asks again at once gets a fresh one.
  p43Invalidate();
  goSafe("team-refresh", [] {
    if (std::optional<team::PfActiveTeam> pf = team::pfActiveTeam(); pf && pf->refreshTeams)
      if (Status st = pf->refreshTeams(); !st.isOk())
        logLine("team refresh failed: " + st.message());
  });
  writeJSON(w, j);
}

void installTeamRegistryRoutes() {
  vcs::addTeams43Route("GET", "/api/teams/registry", apiTeamsRegistry);
  vcs::addTeams43Route("POST", "/api/teams/adoption",
                       [](web::Response& w, web::Request& r) { apiTeamsAdoption(w, r, false); });
  vcs::addTeams43Route("POST", "/api/teams/adoption/release",
                       [](web::Response& w, web::Request& r) { apiTeamsAdoption(w, r, true); });
}

}  // namespace zv::teamrt
