// Configuration sync with the account service: the service keeps a copy of
// this machine's configuration (chiefly the project list). A refresh fetches
// it (GET /config), merges it into the live project list, closes what a
// dropped project held open and starts indexing projects new to this
// process; every saveGlobalConfig sends the list back (POST /config) on a
// background task (flushConfigAsync, installed with setConfigFlushHook).
//
// The document both ways is {"config": "<GlobalConfig as JSON text>"}; an
// empty text or "{}" means nothing is stored. The machine-local values (port,
// dashboard language, planner default) are never taken from the service's
// copy over the machine's own, and never sent; team projects are never sent
// and never dropped by a sync.
//
// Every call goes through the one request helper (base/servicerequest.h); in
// a build without a service address each call fails at once with the fixed
// "not available in this build" error: a refresh logs its warning and goes
// on, a flush logs "[config] flush error: …" and changes nothing.
//
// Team projects are the team state's (src/teamrt/): carryOverSharedProjects
// keeps the local projects whose folder is a team project's
// (projects::teamProjectForRoot), and ensureSharedProjectsRegistered is the
// team state's registration of the mapped folders. The team refresh asks
// the platform team transport (team/pfactive.h) for the team lists; before
// it is installed it fails with kNoTeamMember.
//
// Thread-safety: every function is safe from any thread. Refreshes are
// serialised by one mutex; flushes run as independent background tasks and
// may overlap (the last to reach the service wins). A bootstrap task runs at
// most once at a time per root (a concurrent set of root keys).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/servicerequest.h"
#include "base/settings.h"
#include "teamrt/state.h"

namespace zv::entry {

// Fetches and installs the service's configuration. Errors: "config fetch: …",
// "config decode: …", "config parse: …"; nothing changes on an error.
Status loadConfigFromServer();
// The received list with the local team projects it lacks appended.
std::vector<AppProject> carryOverSharedProjects(const std::vector<AppProject>& received);
// Closes what the process holds open for every old project no new one names
// (by physical path), and schedules the late release of its folder.
void releaseDroppedProjects(const std::vector<AppProject>& before,
                            const std::vector<AppProject>& after);
// One "bootstrap <path>" task per enabled project: index and watch the
// projects that no watcher covers yet.
void bootstrapNewProjects();
// Registers the shared team projects missing locally (teamrt/state.h).
using teamrt::ensureSharedProjectsRegistered;
// The team list through the platform link's team transport (kNoTeamMember
// while none is installed), whose last step is the feed of the envelope
// information (team::refreshTeamList).
Status refreshTeamsThroughPlatform();
// One full refresh (serialised); whether any project is registered afterwards.
bool refreshCloudConfigAndProjects(std::string_view reason);
// Sends the configuration. Errors: "config marshal: …", "config flush: …",
// "config flush: server returned not-ok".
Status flushConfigToServer();
// flushConfigToServer on a background task; a failure is logged.
void flushConfigAsync();

// The configuration as sent: machine-local values cleared, team projects left out.
GlobalConfig configToSend(GlobalConfig c);

// The same operations against a given service target (tests).
Status loadConfigFromServerAt(const ServiceTarget& target);
bool refreshCloudConfigAndProjectsAt(const ServiceTarget& target, std::string_view reason);
Status flushConfigToServerAt(const ServiceTarget& target);

}  // namespace zv::entry
