// The landed callers over the installed team state: the timeline's author
// identity and team folders, the team claims telling their own rows by the
// account record's user id, the data folder's share mode and the fresh
// start's team test.
#include <gtest/gtest.h>

#include <string>

#include "projects/datadir.h"
#include "projects/timeline.h"
#include "teamrt/install.h"
#include "teamrt/testing/env.h"
#include "writes/claimteam.h"

namespace zv::teamrt {
namespace {

using testing::project;
using testing::TeamEnv;
using testing::teamOf;

TEST(TeamCallers, SeeTheInstalledState) {
  TeamEnv env;
  ASSERT_TRUE(installTeamRuntime(env.projects().services()).isOk());
  const std::string root = env.makeRoot("shared");
  TeamInfo t = teamOf("t1", "One", "owner", {project("tp1", root)});
  t.shareMode = "save";
  setTeamsFromMine({t}, {});
  ASSERT_TRUE(env.idle());
  setAccountUserID("42");

  EXPECT_EQ(projects::teamAuthorIdentity(), "42");
  EXPECT_EQ(projects::teamProjectForRoot(root)->teamProjectID, "tp1");
  EXPECT_EQ(projects::teamByID("t1")->role, "owner");
  EXPECT_TRUE(projects::teamShareModeForRoot(root).has_value());
  // The settings hold the team's mode now; the data folder follows it.
  EXPECT_TRUE(projects::projectSharedFolderMode(root));

  // Claims: a lock listing with one row of this person (user id 42, this
  // machine) and one of a colleague; only the colleague's is a team claim.
  projects::TeamServices ts = projects::teamServicesTable();
  ts.teamLockingActive = [](const std::string&) { return true; };
  projects::setTeamServices(ts);
  const std::string slug = writes::claimMachineSlug();
  writes::ClaimTeamServices c;
  c.lockSnapshot = [&](const std::string& team,
                       const std::string& proj) -> Result<std::vector<writes::RtLockSnapshotRow>> {
    EXPECT_EQ(team, "t1");
    EXPECT_EQ(proj, "tp1");
    return std::vector<writes::RtLockSnapshotRow>{
        {writes::claimTeamKey(slug, "c-mine", "a.go"), "42", "me@x.io", "", ""},
        {writes::claimTeamKey("other-host", "c-bob", "b.go"), "7", "bob@x.io", "", ""}};
  };
  writes::setClaimTeamServices(c);
  std::vector<writes::FileClaim> claims = writes::claimTeamClaims(root, true);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].ID, "c-bob");
  EXPECT_EQ(claims[0].Holder, "bob@x.io");
  writes::setClaimTeamServices({});
}

}  // namespace
}  // namespace zv::teamrt
