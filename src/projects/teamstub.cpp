#include "projects/teamstub.h"

#include "base/userhome.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

#include "platform/folders.h"
#include "platform/paths.h"
#include "projects/services.h"

namespace zv::projects {

namespace {

struct TeamHooks {
  std::mutex mu;
  TeamServices services;  // guarded by mu
};

TeamHooks& hooks() {
  return projects::services().state<TeamHooks>();
}

TeamServices teamServices() {
  TeamHooks& h = hooks();
  std::lock_guard<std::mutex> lk(h.mu);
  return h.services;
}

}  // namespace

void setTeamServices(TeamServices s) {
  TeamHooks& h = hooks();
  std::lock_guard<std::mutex> lk(h.mu);
  h.services = std::move(s);
}

std::optional<TeamProjectRef> teamProjectForRoot(const std::string& root) {
  TeamServices s = teamServices();
  if (!s.teamProjectForRoot) return std::nullopt;
  return s.teamProjectForRoot(root);
}

std::optional<TeamInfo> teamByID(const std::string& teamID) {
  TeamServices s = teamServices();
  if (!s.teamByID) return std::nullopt;
  return s.teamByID(teamID);
}

void setTeamProjectName(const std::string& teamID, const std::string& teamProjectID,
                        const std::string& name) {
  TeamServices s = teamServices();
  if (s.setTeamProjectName) s.setTeamProjectName(teamID, teamProjectID, name);
}

void setTeamProjectPath(const std::string& teamProjectID, const std::string& folder) {
  TeamServices s = teamServices();
  if (s.setTeamProjectPath) s.setTeamProjectPath(teamProjectID, folder);
}

void teamSyncNow() {
  TeamServices s = teamServices();
  if (s.teamSyncNow) s.teamSyncNow();
}

void connectAutoProject(const std::string& root, bool force) {
  TeamServices s = teamServices();
  if (s.connectAutoProject) s.connectAutoProject(root, force);
}

std::string userHomeDir() {
  TeamServices s = teamServices();
  if (s.userHomeDir) return s.userHomeDir();
  return zv::userHomeDir();
}

TeamShareResult publishTeamEvent(const std::string& root, const std::string& kind,
                                 const nlohmann::ordered_json& payload) {
  TeamServices s = teamServices();
  if (!s.publishTeamEvent) return TeamShareResult{};
  return s.publishTeamEvent(root, kind, payload);
}

std::optional<std::string> teamWriteGate(const std::string& root) {
  TeamServices s = teamServices();
  if (!s.teamWriteGate) return std::nullopt;
  return s.teamWriteGate(root);
}

}  // namespace zv::projects
