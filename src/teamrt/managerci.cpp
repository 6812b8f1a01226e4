/*
 * Answers two GET requests about a team project: what its write policy guards, and what the team's
 * hub says about its builds and deployments. The protection handler resolves the local folder and
 * reads the policy there. The CI handler goes from project id to folder, team and hub record, asks
 * the hub, then hands the answer text to ciView, which uses ciStatusOf for the overall state. Each
 * early exit has an answer written before the handler returns.
 */
#include "teamrt/managerci.h"

#include <nlohmann/json.hpp>

#include "base/http_iface.h"
#include "base/settings.h"
#include "base/text.h"
#include "projects/teamstub.h"
#include "teamrt/hubcall.h"
#include "vcs/lfsroutes.h"
#include "vcs/teamroutes.h"
#include "writes/policy.h"

namespace zv::teamrt {

namespace {

Json field(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? Json(nullptr) : *it;
}

void unknownCI(web::Response& w) {
  writeJSON(
      w,
      Json{{"ok", true},
           {"ci", {{"status", "unknown"}, {"runs", Json::array()}, {"deploys", Json::array()}}}});
}

}  // namespace

// One pass whose result does not depend on the order of the branches: a failure wins, running or
// pending never replaces failing, and success only lifts unknown. For success, running, success
// the status goes passing, running, running. Other states, such as cancelled, change nothing.
std::string ciStatusOf(const Json& branches) {
  std::string status = "unknown";
  for (const Json& b : branches) {
    if (!b.is_object()) continue;
    auto it = b.find("status");
    // get<std::string>() throws on another type, so a missing or non-string status is skipped
    // first.
    if (it == b.end() || !it->is_string()) continue;
    const std::string s = it->get<std::string>();
    if (s == "failure")
      status = "failing";
    else if ((s == "running" || s == "pending") && status != "failing")
      status = "running";
    else if (s == "success" && status == "unknown")
      status = "passing";
  }
  return status;
}

std::optional<Json> ciView(std::string_view answer) {
  // With exceptions off, broken text gives a discarded value, which is no object, so it leaves
  // through the same test as a wrong top level.
  Json a = Json::parse(answer, nullptr, false);
  if (!a.is_object()) return std::nullopt;
  // A list that is absent or null counts as empty; anything else is no list.
  auto listOf = [&a](const char* key) -> std::optional<Json> {
    auto it = a.find(key);
    if (it == a.end() || it->is_null()) return Json::array();
    if (!it->is_array()) return std::nullopt;
    // One element that is no object rejects the whole list, so field() only sees objects below.
    for (const Json& e : *it)
      if (!e.is_object()) return std::nullopt;
    return *it;
  };
  std::optional<Json> branches = listOf("branches"), deployments = listOf("deployments");
  if (!branches || !deployments) return std::nullopt;
  Json runs = Json::array(), deploys = Json::array();
  for (const Json& b : *branches)
    runs.push_back({{"name", field(b, "name")},
                    {"status", field(b, "status")},
                    {"branch", field(b, "branch")},
                    {"url", field(b, "url")},
                    {"at", field(b, "at")}});
  // The hub's environment and sha become env and version. Values keep their JSON type, and a
  // missing one becomes null.
  for (const Json& d : *deployments)
    deploys.push_back({{"env", field(d, "environment")},
                       {"status", field(d, "status")},
                       {"version", field(d, "sha")},
                       {"url", field(d, "url")},
                       {"at", field(d, "at")}});
  // Only the branches decide the status; a failed deployment shows in its own row alone.
  return Json{{"status", ciStatusOf(*branches)},
              {"runs", std::move(runs)},
              {"deploys", std::move(deploys)}};
}

void apiTeamsProtection(web::Response& w, web::Request& r) {
  auto found = vcs::lfsProjectDir(w, r.queryValue("team_id"), r.queryValue("project_id"));
  // lfsProjectDir has already written the error answer, such as 400, 404 or 409.
  if (!found) return;
  const projects::Policy45 p = writes::policyFor(found->first);
  Json excluded = Json::array();
  if (p.DataExclusion.Enabled) {
    for (const std::string& pat : writes::builtinDataPatterns())
      excluded.push_back(pat);
    for (const std::string& pat : p.DataExclusion.Patterns)
      excluded.push_back(pat);
  }
  writeJSON(w, Json{{"ok", true},
                    {"protected_paths", p.ProtectedPaths},
                    {"excluded_data", std::move(excluded)},
                    {"data_exclusion", p.DataExclusion.Enabled}});
}

void apiManagerCI(web::Response& w, web::Request&, const std::string& project) {
  std::optional<AppProject> proj = projectByID(project);
  if (!proj)
    return writeJSON5(w, 404, Json{{"ok", false}, {"error", "not_found"}, {"code", "not_found"}});
  std::optional<projects::TeamProjectRef> tp = projects::teamProjectForRoot(proj->Path);
  if (!tp) return unknownCI(w);
  std::optional<projects::TeamServer> rec = projects::teamServerOf(tp->teamID);
  if (!rec || rec->web_url.empty()) return unknownCI(w);
  // Both ids are escaped, so a slash inside one cannot add a path segment.
  HubCallResult a = hubCallFull(tp->teamID, "GET",
                                "/api/teams/" + escapePathSegment(tp->teamID) + "/projects/" +
                                    escapePathSegment(tp->teamProjectID) + "/ci",
                                "");
  if (!a.ok()) return hubFail(w, *a.err);
  std::optional<Json> ci = ciView(a.body);
  if (!ci)
    return writeJSON5(w, 502,
                      Json{{"ok", false},
                           {"error", "hub_error"},
                           {"code", "hub_error"},
                           {"message", "the hub's answer is not valid"}});
  writeJSON(w, Json{{"ok", true}, {"ci", std::move(*ci)}});
}

void installGovernanceViews() {
  vcs::addTeams43Route("GET", "/api/teams/protection", apiTeamsProtection);
}

}  // namespace zv::teamrt
