// The platform team transport as the team code asks it: the folder of a
// team project told over the platform link, the team list refreshed through
// it (which hands the fresh list to the team state's replacement), and the
// team file lock calls (acquire, renew, release), which the transport also
// records and renews while its link is online.
// The platform team transport (pfteam/pfteam.h) installs itself at the
// platform link's start; until then pfActiveTeam() answers none, so the
// folder call goes to the team service and the team list refresh fails with
// kNoTeamMember (base/servicerequest.h).
//
// Thread-safety: setPfActiveTeam at start or at the head of a test;
// pfActiveTeam from any thread (a copy under a short lock).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace zv::team {

// What one lock call answers: whether this machine's account holds the lock
// after the call, when it lapses unless renewed (RFC 3339, may be empty) and
// the holder's account id (0 when the platform names none).
struct PfLockAnswer {
  bool held = false;
  std::string expiresAt;
  long long holderAccount = 0;
};

struct PfActiveTeam {
  // Tells the platform the local folder of a team project.
  std::function<Status(const std::string& projectID, const std::string& path)> projectPath;
  // Fetches the team lists of the signed-in persons and replaces the known teams.
  std::function<Status()> refreshTeams;
  // One lock operation ("acquire", "renew" or "release") on a path of the
  // team, keyed by team and path. A link without a connection answers the
  // error "realtime link is down".
  std::function<Result<PfLockAnswer>(const std::string& teamID, const std::string& path,
                                     const std::string& op)>
      lock;
};

// The installed transport, none while no platform team transport is installed.
std::optional<PfActiveTeam> pfActiveTeam();
// Installs one (nullopt: none).
void setPfActiveTeam(std::optional<PfActiveTeam> t);

}  // namespace zv::team
