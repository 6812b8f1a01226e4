// The start's "team-boot" task: with a team known, its key held and a
// transport that publishes, the rows waiting in a team folder's outbox go
// out, and the online team project is caught up from its applied cursor.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/poll.h"
#include "base/testing/state_env.h"
#include "entry/lifecycle.h"
#include "entry/testing/accountstub.h"
#include "projects/testing/ownservices.h"
#include "projects/testing/teamstate.h"
#include "team/envelopeinfo.h"
#include "team/install.h"
#include "team/lookup.h"
#include "team/outbox.h"
#include "team/runtime.h"
#include "team/service.h"
#include "team/testing/seams.h"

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

// The start's team refresh ends with the feed of the envelope information:
// the organisation of the known team is asked at the team service, what it
// answers is stored, and the feed's 600 s task goes on.
TEST(TeamBoot, FeedsTheEnvelopeInformation) {
  zv::testing::StateEnv env;
  projects::testing::OwnServices run;
  projects::testing::FakeTeamState team;
  team.install();
  projects::TeamInfo t;
  t.teamID = "T";
  t.role = "member";
  t.orgID = "77";
  team.addKnown(t);
  accounttest::AccountStub stub;
  ASSERT_TRUE(stub.running());
  stub.route("GET /team/envelope?org=77",
             {{"payload",
               {{"ok", true}, {"member_ref", std::string(32, 'e')}, {"gen", 2}, {"env_seq", 5}}}});
  team::setTeamServiceTarget(ServiceTarget{stub.url(), stub.publicKey(), "42"});

  lifecycle_detail::teamBoot();
  EXPECT_EQ(stub.received("GET", "/team/envelope?org=77").size(), 1u);
  std::optional<team::EnvelopeInfo> info = team::envelopeInfoFor("77");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->gen, 2);
  EXPECT_EQ(info->envSeq, 5);
  EXPECT_EQ(projects::services().runningLoops(), 1);  // "team-envelope-infos"
  team::setTeamServiceTarget(std::nullopt);
}

}  // namespace
}  // namespace zv::entry
