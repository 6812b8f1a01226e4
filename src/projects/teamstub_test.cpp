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

}  // namespace
}  // namespace zv::projects
