#include "projects/services.h"

#include <gtest/gtest.h>

#include "projects/datadir.h"
#include "projects/dbs.h"
#include "projects/teamstub.h"

namespace zv::projects {
namespace {

using namespace std::chrono_literals;

struct Counter {
  int n = 0;
};

TEST(Services, InstallsNestAndTheStateIsEachObjectsOwn) {
  Services& process = services();
  process.state<Counter>().n = 7;
  {
    Services outer;
    outer.projectDBTimeout = 300ms;
    Services::Install a(outer);
    EXPECT_EQ(&services(), &outer);
    EXPECT_EQ(projectDBTimeout(), 300ms);
    EXPECT_EQ(services().state<Counter>().n, 0) << "a new object starts with empty state";
    services().state<Counter>().n = 1;
    {
      Services inner;
      Services::Install b(inner);
      EXPECT_EQ(&services(), &inner);
      EXPECT_EQ(projectDBTimeout(), kProjectDBTimeout);
      EXPECT_EQ(services().state<Counter>().n, 0);
    }
    EXPECT_EQ(&services(), &outer);
    EXPECT_EQ(services().state<Counter>().n, 1);
  }
  EXPECT_EQ(&services(), &process);
  EXPECT_EQ(services().state<Counter>().n, 7);
}

TEST(Services, HandlesAreOwnUnlessGiven) {
  Services s;
  Services::Install in(s);
  ProjectHandles& own = s.handles();
  ProjectHandles other;
  s.useHandles(&other);
  EXPECT_EQ(&services().handles(), &other);
  s.useHandles(nullptr);
  EXPECT_EQ(&services().handles(), &own);
}

TEST(Services, ATestsFakesStayWithItsObject) {
  {
    Services s;
    Services::Install in(s);
    TeamServices fake;
    fake.userHomeDir = [] { return std::string("/fake/home"); };
    setTeamServices(fake);
    EXPECT_EQ(userHomeDir(), "/fake/home");
  }
  EXPECT_NE(userHomeDir(), "/fake/home") << "the fake went with the test's object";
}

}  // namespace
}  // namespace zv::projects
