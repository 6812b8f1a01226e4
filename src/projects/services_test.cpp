#include "projects/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/tasks.h"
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

// A loop of the run uses the object's state until it returns: the group's
// stop ends it (the daemon's stop), and so does the object's end, which waits
// for it before the state goes.
TEST(Services, RunLoopsEndAtTheGroupsStopAndAtTheObjectsEnd) {
  struct Ticks {
    std::atomic<int> n{0};
  };
  auto loop = [](Ticks& t) {
    return [&t](std::stop_token tok) {
      while (!platform::waitForStop(tok, 1h))
        ++t.n;
    };
  };
  auto afterEnd = std::make_shared<std::atomic<bool>>(false);
  {
    platform::TaskGroup group("daemon");
    platform::TaskGroup::Install ownTasks(group);
    Services s;
    Services::Install in(s);
    s.startLoop("ticks", loop(s.state<Ticks>()));
    s.startLoop("ticks", loop(s.state<Ticks>()));
    EXPECT_EQ(s.runningLoops(), 2);
    EXPECT_EQ(group.runningNames().size(), 2u);
    group.requestStop();
    EXPECT_TRUE(group.join(5s).empty());
    EXPECT_EQ(s.runningLoops(), 0);
    EXPECT_EQ(s.state<Ticks>().n.load(), 0);
    // A stopping group refuses the loop: it never runs and is not counted.
    s.startLoop("late", [afterEnd](std::stop_token) { afterEnd->store(true); });
    EXPECT_EQ(s.runningLoops(), 0);
  }
  EXPECT_FALSE(afterEnd->load());

  // In the process's own group (never stopped) the object's end stops it.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    Services s;
    s.startLoop("waits", [ended](std::stop_token tok) {
      platform::waitForStop(tok, 1h);
      ended->store(true);
    });
    EXPECT_EQ(s.runningLoops(), 1);
  }
  EXPECT_TRUE(ended->load()) << "the object's end waited for its loop";
}

}  // namespace
}  // namespace zv::projects
