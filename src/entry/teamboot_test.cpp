// The start's "team-boot" task: with a team known, its key held and a
// transport that publishes, the rows waiting in a team folder's outbox go
// out, and the online team project is caught up from its applied cursor.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/state_env.h"
#include "entry/lifecycle.h"
#include "projects/testing/ownservices.h"
#include "projects/testing/teamstate.h"
#include "team/install.h"
#include "team/lookup.h"
#include "team/outbox.h"
#include "team/runtime.h"

namespace zv::entry {
namespace {

TEST(TeamBoot, FlushesTheOutboxesAndCatchesUp) {
  zv::testing::StateEnv env;
  projects::testing::OwnServices run;
  projects::testing::FakeTeamState team;
  team.install();
  ASSERT_TRUE(team::installTeamLog().isOk());
  projects::TeamInfo t;
  t.teamID = "T";
  t.role = "member";
  t.keyVersion = 1;
  team.addKnown(t);
  const std::string folder = env.tmp().sub("proj");
  std::filesystem::create_directories(folder);
  team.setFolder("T", "P", folder);
  std::vector<std::string> sent, caughtUp;
  team::TeamTransport tr;
  tr.keyStoreUser = [] { return std::string("42"); };
  tr.sealAuthor = [](const std::string&) { return std::string("42"); };
  tr.onlineFor = [](const std::string&) { return true; };
  tr.publish = [&](const std::string&, const std::string&, const std::string& id, int,
                   const std::string&) {
    sent.push_back(id);
    return Status::ok();
  };
  tr.catchUp = [&](const std::string& teamID, const std::string& project, int64_t after) {
    caughtUp.push_back(teamID + "/" + project + "@" + std::to_string(after));
    return Status::ok();
  };
  team::setTeamTransport(std::move(tr));
  ASSERT_TRUE(team::storeTeamKeyPolicy("T", 1, std::string(32, '\x05'), "test", false).isOk());
  team::TeamEvent ev{"waiting-1", "memory_proof", "P", "me", "2026-01-01T00:00:00Z", "{}"};
  ASSERT_TRUE(team::teamOutboxPut(folder, "T", "P", "link_down", ev).isOk());

  lifecycle_detail::teamBoot();
  EXPECT_EQ(sent, std::vector<std::string>{"waiting-1"});
  EXPECT_EQ(team::teamOutboxPending(folder), 0);
  EXPECT_EQ(caughtUp, std::vector<std::string>{"T/P@0"});
}

}  // namespace
}  // namespace zv::entry
