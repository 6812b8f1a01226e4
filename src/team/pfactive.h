// The platform team transport as the team state asks it: the folder of a
// team project told over the platform link, and the team list refreshed
// through it (which hands the fresh list to the team state's replacement).
// This build installs no platform team transport: pfActiveTeam() answers
// none, so the folder call goes to the team service and the team list
// refresh fails with kNoTeamMember (base/servicerequest.h).
//
// Thread-safety: setPfActiveTeam at start or at the head of a test;
// pfActiveTeam from any thread (a copy under a short lock).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace zv::team {

struct PfActiveTeam {
  // Tells the platform the local folder of a team project.
  std::function<Status(const std::string& projectID, const std::string& path)> projectPath;
  // Fetches the team lists of the signed-in persons and replaces the known teams.
  std::function<Status()> refreshTeams;
};

// The installed transport, none while no platform team transport is installed.
std::optional<PfActiveTeam> pfActiveTeam();
// Installs one (nullopt: none).
void setPfActiveTeam(std::optional<PfActiveTeam> t);

}  // namespace zv::team
