#include <gtest/gtest.h>

#include <string>

#include "base/servicerequest.h"
#include "entry/testing/accountstub.h"
#include "projects/testing/helpers.h"
#include "team/service.h"
#include "team/testing/seams.h"
#include "teamrt/state.h"
#include "teamrt/testing/env.h"

namespace zv::teamrt {
namespace {

using entry::accounttest::AccountStub;
using namespace std::chrono_literals;
using testing::member;
using testing::project;
using testing::TeamEnv;
using testing::teamOf;

TEST(TeamService, ShippedBuildReachesNothing) {
  TeamEnv env;
  setAccountUserID("42");
  Result<std::vector<TeamMember>> m = fetchTeamMembers("t1");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.message().find(kNotOnNewCloud) != std::string::npos, true) << m.message();
  Result<team::PageResult> p = team::fetchTeamEventsHTTP("t1", "p1", 7, 0);
  ASSERT_FALSE(p);
  EXPECT_NE(p.message().find(kNotOnNewCloud), std::string::npos) << p.message();
  Result<nlohmann::json> c = team::teamServerCall("POST", "/team/share-mode", {{"team_id", "t1"}});
  EXPECT_NE(c.message().find(kNotOnNewCloud), std::string::npos) << c.message();
}

TEST(TeamService, AgainstTheStub) {
  AccountStub stub;
  ASSERT_TRUE(stub.running()) << "the python3 stub did not start";
  TeamEnv env;
  // With user id "0" nothing is sent.
  team::setTeamServiceTarget(ServiceTarget{stub.url(), stub.publicKey(), "0"});
  Result<std::vector<TeamMember>> none = fetchTeamMembers("t1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.message(), team::kNoAccountSignedIn);
  EXPECT_FALSE(team::fetchTeamEventsHTTP("t1", "p1", 0, 0));
  setAccountToken("tok");
  registerDevicePubKey();  // user id "0": no account, nothing sent
  EXPECT_TRUE(stub.received().empty());

  team::setTeamServiceTarget(ServiceTarget{stub.url(), stub.publicKey(), "42"});
  setAccountUserID("42");
  setAccountEmail("me@x.io");
  stub.route("GET /team/members",
             {{"payload",
               {{"ok", true},
                {"members",
                 {{{"user_id", "1"}, {"email", "Ann@x.io"}, {"role", "admin"}},
                  {{"user_id", "42"}, {"email", "me@x.io"}, {"role", "owner"}}}}}}});
  noteTeamPresence("a&b", "ann@x.io");
  Result<std::vector<TeamMember>> ms = fetchTeamMembers("a&b");
  ASSERT_TRUE(ms) << ms.message();
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_TRUE((*ms)[0].Online);
  EXPECT_FALSE((*ms)[1].Online);  // no link up: not even the own row
  std::vector<nlohmann::json> got = stub.received("GET", "/team/members?team_id=a%26b");
  ASSERT_EQ(got.size(), 1u) << "the id reaches the stub as one value";
  EXPECT_EQ(got[0]["headers"]["X-User-ID"], "42");

  // A page with limit 0 asks for 200.
  Result<team::PageResult> page = team::fetchTeamEventsHTTP("t1", "p1", 5, 0);
  ASSERT_TRUE(page) << page.message();
  EXPECT_EQ(page->highestSeq, 5);
  EXPECT_EQ(
      stub.received("GET", "/team/events?team_id=t1&project_id=p1&since_seq=5&limit=200").size(),
      1u);

  // Malformed answers and a failed request.
  stub.route("GET /team/members", {{"payload", {{"ok", true}, {"members", "nope"}}}});
  EXPECT_EQ(fetchTeamMembers("t1").message(), "team/members: malformed response");
  stub.route("GET /team/events", {{"payload", {{"ok", true}, {"events", 3}}}});
  EXPECT_EQ(team::fetchTeamEventsHTTP("t1", "p1", 9, 10).message(),
            "team/events: malformed response");
  stub.route("GET /team/events", {{"status", 503}, {"raw", "down"}});
  Result<team::PageResult> failed = team::fetchTeamEventsHTTP("t1", "p1", 9, 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.message(), "HTTP 503: down");

  // The public key, once an account is signed in.
  projects::testing::LogCapture log;
  registerDevicePubKey();
  std::vector<nlohmann::json> keys = stub.received("POST", "/device/pubkey");
  ASSERT_EQ(keys.size(), 1u);
  nlohmann::json body = nlohmann::json::parse(keys[0]["body"].get<std::string>());
  EXPECT_FALSE(body["pubkey_x25519_b64"].get<std::string>().empty());
  EXPECT_TRUE(log.contains("sealed reports enabled for this machine (public key registered)"));
}

TEST(TeamMapping, OneCandidateAgainstTheStub) {
  AccountStub stub;
  ASSERT_TRUE(stub.running()) << "the python3 stub did not start";
  TeamEnv env;
  projects::testing::LogCapture log;
  team::setTeamServiceTarget(ServiceTarget{stub.url(), stub.publicKey(), "42"});
  const std::string local = env.makeRoot("mine");
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"My Project", "My Project", local, false}};
  });
  stub.route("POST /team/project-path", {{"status", 500}, {"raw", "busy"}});
  setTeamsFromMine({teamOf("t1", "One", "member", {project("my-project")})}, {});
  ASSERT_TRUE(env.idle());
  // Refused: pending all the same, in back-off.
  EXPECT_TRUE(log.contains("team t1: could not register folder " + local +
                           " for project my-project: HTTP 500: busy"));
  EXPECT_TRUE(teamAutoMapBlocked("my-project"));
  std::optional<TeamProjectRef> pending = teamPendingMapForRoot(local);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->teamProjectID, "my-project");
  // Refused twice more: the attempts wait 30, then 60 s.
  for (int wait : {30, 60}) {
    autoMapTeamProjects();  // blocked: nothing sent
    env.advance(std::chrono::seconds(wait));
    autoMapTeamProjects();
  }
  std::vector<nlohmann::json> tries = stub.received("POST", "/team/project-path");
  ASSERT_EQ(tries.size(), 3u);
  for (size_t i = 1; i < tries.size(); ++i)
    EXPECT_GE(tries[i]["t"].get<double>(), tries[i - 1]["t"].get<double>());
  // Accepted at the next try after 120 s.
  stub.route("POST /team/project-path", {{"payload", {{"ok", true}}}});
  env.advance(119s);
  autoMapTeamProjects();
  EXPECT_EQ(stub.received("POST", "/team/project-path").size(), 3u);
  env.advance(1s);
  autoMapTeamProjects();
  tries = stub.received("POST", "/team/project-path");
  ASSERT_EQ(tries.size(), 4u);
  nlohmann::json body = nlohmann::json::parse(tries[3]["body"].get<std::string>());
  EXPECT_EQ(body["project_id"], "my-project");
  EXPECT_EQ(body["path"], local);
  EXPECT_EQ(teamProjectPath("my-project"), local);
  EXPECT_EQ(teamProjectForRoot(local)->teamProjectID, "my-project");
  EXPECT_TRUE(log.contains("team t1: project my-project mapped to existing local folder " + local));
  EXPECT_FALSE(teamPendingMapForRoot(local));
  // Never tried again.
  autoMapTeamProjects();
  EXPECT_EQ(stub.received("POST", "/team/project-path").size(), 4u);
}

}  // namespace
}  // namespace zv::teamrt
