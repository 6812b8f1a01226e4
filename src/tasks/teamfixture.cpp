#include "tasks/teamfixture.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>

#include "base/files.h"
#include "base/json.h"
#include "base/servicerequest.h"
#include "base/text.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"

namespace zv::tasks {

namespace {

std::string folderKey(std::string_view f) {
  std::string s(trimSpace(f));
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  return s;
}

std::string textAt(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Status installTeamFixture(const std::string& path) {
  Result<std::string> text = readFile(path);
  if (!text) return Status::error("team fixture: " + text.message());
  Result<Json> j = parseJSON(*text);
  if (!j || !j->is_object()) return Status::error("team fixture: not a JSON object");
  auto team = std::make_shared<projects::TeamInfo>();
  if (auto t = j->find("team"); t != j->end() && t->is_object()) {
    team->teamID = textAt(*t, "id");
    team->name = textAt(*t, "name");
    team->orgID = textAt(*t, "org_id");
    team->organization = textAt(*t, "organization");
    if (auto up = t->find("usage_policy"); up != t->end())
      team->usagePolicy = projects::teamUsagePolicyFromJson(*up);
  }
  if (team->teamID.empty()) return Status::error("team fixture: the team has no id");
  if (auto m = j->find("members"); m != j->end() && m->is_array())
    for (const Json& e : *m)
      if (e.is_object())
        team->members.push_back({textAt(e, "user_id"), textAt(e, "email"), textAt(e, "role"),
                                 textAt(e, "status").empty() ? "active" : textAt(e, "status"),
                                 textAt(e, "name")});
  auto folders = std::make_shared<std::map<std::string, std::string>>();
  if (auto f = j->find("folders"); f != j->end() && f->is_object())
    for (auto it = f->begin(); it != f->end(); ++it)
      if (it.value().is_string()) (*folders)[folderKey(it.key())] = it.value().get<std::string>();
  const std::string me = textAt(*j, "me");
  team->role = [&] {
    for (const projects::TeamMember& m : team->members)
      if (equalFold(m.Email, me) || equalFold(m.UserID, me)) return m.Role;
    return std::string();
  }();

  // Only the members the fixture stands in for; the team log's own
  // (publishing, sync) stay as their install left them.
  projects::TeamServices ts = projects::teamServicesTable();
  ts.teamProjectForRoot =
      [team, folders](const std::string& root) -> std::optional<projects::TeamProjectRef> {
    auto it = folders->find(folderKey(root));
    if (it == folders->end()) return std::nullopt;
    return projects::TeamProjectRef{team->teamID, it->second};
  };
  ts.teamByID = [team](const std::string& id) -> std::optional<projects::TeamInfo> {
    if (id != team->teamID) return std::nullopt;
    return *team;
  };
  // A team of an organisation is also in the known team list (the envelope
  // information is asked per organisation of the known teams).
  if (!team->orgID.empty())
    ts.knownTeams = [team] { return std::vector<projects::TeamInfo>{*team}; };
  // "publish": "service": the team events of the mapped folders go to the
  // service the test-only program talks to, as POST "/team/events" with the
  // team, the team project, the kind and the payload (no team transport is
  // installed otherwise, and nothing is published).
  if (textAt(*j, "publish") == "service")
    ts.publishTeamEvent = [team, folders](const std::string& root, const std::string& kind,
                                          const Json& payload) {
      projects::TeamShareResult out;
      auto it = folders->find(folderKey(root));
      if (it == folders->end()) return out;
      const Json body = {{"team_id", team->teamID},
                         {"project_id", it->second},
                         {"kind", kind},
                         {"payload", payload}};
      Result<std::string> ans = licenseRequest("POST", "/team/events", encodeJSON(body));
      if (ans) {
        out.shared = true;
      } else {
        out.reason = "publish_error";
        out.message = ans.message();
      }
      return out;
    };
  projects::setTeamServices(std::move(ts));
  projects::TimelineServices tl = projects::timelineServices();
  tl.teamAuthorIdentity = [me] { return me; };
  projects::setTimelineServices(std::move(tl));
  return Status::ok();
}

}  // namespace zv::tasks
