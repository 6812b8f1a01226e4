/*
 * Connects the team code to the rest of the program in one pass. Three service tables are each
 * read as a copy, changed in the entries the team code provides and set back, so the other entries
 * keep the values they were read with. The realtime link, manager view and routes follow, then the
 * team API, and last the fixture if one is named. The only steps whose failure is reported are the
 * last two.
 */
#include "teamrt/install.h"

#include "base/buildinputs.h"
#include "projects/eventobject.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "team/pfactive.h"
#include "team/runtime.h"
#include "teamrt/assigned.h"
#include "teamrt/clonejoin.h"
#include "teamrt/fixture.h"
#include "teamrt/hubcall.h"
#include "teamrt/manager.h"
#include "teamrt/realtime.h"
#include "teamrt/registry.h"
#include "teamrt/servers.h"
#include "teamrt/teamapi.h"

namespace zv::teamrt {

Status installTeamRuntime(projects::Services& svc, TeamRuntimeHooks hooks) {
  projects::Services::Install into(svc);
  setTeamRuntimeHooks(std::move(hooks));
  projects::TeamServices ts = projects::teamServicesTable();
  ts.teamProjectForRoot = teamProjectForRoot;
  ts.teamByID = teamByID;
  ts.knownTeams = knownTeams;
  ts.dormantTeams = dormantTeams;
  ts.teamInfoAnywhere = teamInfoAnywhere;
  ts.knownInvites = knownInvites;
  ts.markTeamNeedsRotation = markTeamNeedsRotation;
  ts.editTeamRecordsLocked = editTeamRecordsLocked;
  ts.teamProjectRootsFor = teamProjectRootsFor;
  ts.teamAuthorIsAdmin = teamAuthorIsAdmin;
  ts.teamMemberFor = teamMemberFor;
  ts.setTeamProjectName = setTeamProjectName;
  ts.setTeamProjectPath = setTeamProjectPath;
  ts.teamPendingMapForRoot = teamPendingMapForRoot;
  ts.teamInactiveForRoot = teamInactiveForRoot;
  ts.teamKickAutoMap = teamKickAutoMap;
  ts.teamProjectRootsAny = teamProjectRootsAny;
  ts.teamShareModeForRoot = teamShareModeForRoot;
  // Flattens teams into one row per project at each call, so the rows follow the current team
  // list. Two teams with 2 and 1 projects give 3 rows; a team without projects gives none.
  ts.teamRegistryProjects = [] {
    std::vector<projects::TeamRegistryProject> out;
    for (const TeamInfo& t : knownTeams())
      for (const TeamProject& p : t.projects)
        out.push_back({t.teamID, p.projectID, p.pathLocal, teamProjectPath(p.projectID)});
    return out;
  };
  ts.teamServerOf = teamServerOf;
  ts.p43List = assignedRowsCached;
  ts.p43Find = p43Find;
  // The lambda fixes the call to these four arguments.
  ts.hubCall = [](const std::string& teamID, const std::string& method, const std::string& path,
                  const std::string& body) { return hubCall(teamID, method, path, body); };
  projects::setTeamServices(std::move(ts));

  projects::TimelineServices tl = projects::timelineServices();
  tl.teamAuthorIdentity = teamAuthorIdentity;
  tl.teamProjectRootsFor = teamProjectRootsFor;
  projects::setTimelineServices(std::move(tl));

  projects::EventObjectServices eo = projects::eventObjectServices();
  eo.teamIsAdmin = teamIsAdmin;
  projects::setEventObjectServices(std::move(eo));

  installRealtime();
  installManagerView();
  installTeamRegistryRoutes();
  installAssignedRoutes();

  // A failure ends the install before the fixture is loaded; the tables and routes set above stay
  // in place.
  if (Status st = installTeamAPI(); !st.isOk()) return st;
  if (const std::string& f = buildInputs().teamFixtureFile; !f.empty())
    return installTeamFixture(f);
  return Status::ok();
}

}  // namespace zv::teamrt
