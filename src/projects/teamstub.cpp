#include "projects/teamstub.h"

#include "base/userhome.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

#include "platform/folders.h"
#include "platform/paths.h"

namespace zv::projects {

namespace {

std::mutex& servicesMu() {
  static std::mutex mu;
  return mu;
}

TeamServices& servicesRef() {
  static TeamServices s;
  return s;
}

TeamServices services() {
  std::lock_guard<std::mutex> lk(servicesMu());
  return servicesRef();
}

}  // namespace

void setTeamServices(TeamServices s) {
  std::lock_guard<std::mutex> lk(servicesMu());
  servicesRef() = std::move(s);
}

std::optional<TeamProjectRef> teamProjectForRoot(const std::string& root) {
  TeamServices s = services();
  if (!s.teamProjectForRoot) return std::nullopt;
  return s.teamProjectForRoot(root);
}

std::optional<TeamInfo> teamByID(const std::string& teamID) {
  TeamServices s = services();
  if (!s.teamByID) return std::nullopt;
  return s.teamByID(teamID);
}

void setTeamProjectName(const std::string& teamID, const std::string& teamProjectID,
                        const std::string& name) {
  TeamServices s = services();
  if (s.setTeamProjectName) s.setTeamProjectName(teamID, teamProjectID, name);
}

void setTeamProjectPath(const std::string& teamProjectID, const std::string& folder) {
  TeamServices s = services();
  if (s.setTeamProjectPath) s.setTeamProjectPath(teamProjectID, folder);
}

void teamSyncNow() {
  TeamServices s = services();
  if (s.teamSyncNow) s.teamSyncNow();
}

void connectAutoProject(const std::string& root, bool force) {
  TeamServices s = services();
  if (s.connectAutoProject) s.connectAutoProject(root, force);
}

std::string userHomeDir() {
  TeamServices s = services();
  if (s.userHomeDir) return s.userHomeDir();
  return zv::userHomeDir();
}

TeamShareResult publishTeamEvent(const std::string& root, const std::string& kind,
                                 const nlohmann::ordered_json& payload) {
  TeamServices s = services();
  if (!s.publishTeamEvent) return TeamShareResult{};
  return s.publishTeamEvent(root, kind, payload);
}

}  // namespace zv::projects
