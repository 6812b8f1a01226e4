#include "projects/teamstub.h"

#include <gtest/gtest.h>

namespace zv::projects {
namespace {

TEST(TeamScrub, CleansOutput) {
  struct Case {
    std::string text, secret, want;
  } cases[] = {
      {"  fatal: https://bob:tok123@host/x.git failed tok123 \n", "tok123",
       "fatal: https://host/x.git failed \u2022\u2022\u2022\u2022"},
      {"HTTP://u@h/ and https://a:b@c/d and http://plain/", "",
       "HTTP://h/ and https://c/d and http://plain/"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n", "", "3\n4\n5\n6\n7\n8"},
      {"mail me@x.org at https://me@x.org/", "", "mail me@x.org at https://x.org/"},
      {std::string(900, 'a') + "b", "", std::string(799, 'a') + "b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p43Scrub(c.text, c.secret), c.want) << c.text;
}

TEST(TeamStub, FindSearchesTheAssignedList) {
  EXPECT_TRUE(p43List().empty());
  EXPECT_FALSE(p43Find("t", "p"));
  TeamServices ts;
  ts.p43List = [] {
    AppProject43 a;
    a.team_id = "t";
    a.project_id = "p";
    a.path_local = "/x";
    return std::vector<AppProject43>{a};
  };
  setTeamServices(ts);
  ASSERT_TRUE(p43Find("t", "p"));
  EXPECT_EQ(p43Find("t", "p")->path_local, "/x");
  EXPECT_FALSE(p43Find("T", "p"));
  EXPECT_FALSE(p43Find("t", "p2"));
  setTeamServices({});
}

TEST(TeamStub, LockNoteNamesTheUtcTimeOfDay) {
  const std::string note = " \xE2\x80\x94 if their machine has gone quiet the lock lapses by ";
  EXPECT_EQ(teamLockUntilNote("2026-03-01T09:05:07Z"), note + "09:05:07 UTC");
  EXPECT_EQ(teamLockUntilNote("2026-03-01T23:30:00.5-02:00"), note + "01:30:00 UTC");
  EXPECT_EQ(teamLockUntilNote(""), "");
  EXPECT_EQ(teamLockUntilNote("tomorrow"), "");
}

TEST(TeamStub, NoTeamLetsEveryWriteGatePass) {
  setTeamServices({});
  EXPECT_EQ(teamScopeRefusal("/p", "a.go"), "");
  EXPECT_FALSE(teamLockingActive("/p"));
  TeamLockTry t = teamTryLock("/p", "a.go");
  EXPECT_TRUE(t.held);
  EXPECT_TRUE(t.error.empty());
  EXPECT_TRUE(teamReleaseMyLock("/p", "a.go").isOk());
  // The release after a write goes through the installed release.
  std::vector<std::string> released;
  TeamServices ts;
  ts.teamReleaseMyLock = [&](const std::string&, const std::string& p) {
    released.push_back(p);
    return Status::ok();
  };
  setTeamServices(ts);
  teamReleaseAfterWrite("/p", "b.go");
  EXPECT_EQ(released, std::vector<std::string>{"b.go"});
  setTeamServices({});
}

}  // namespace
}  // namespace zv::projects
