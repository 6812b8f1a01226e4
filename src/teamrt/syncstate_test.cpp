#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "team/runtime.h"
#include "team/testing/seams.h"
#include "teamrt/syncstate.h"
#include "teamrt/testing/env.h"
#include "teamrt/testing/syncstate.h"

namespace zv::teamrt {
namespace {

using namespace std::chrono_literals;
using testing::TeamEnv;

TEST(TeamSyncState, RetryAfterFollowsTheDialAttempts) {
  TeamEnv env;
  // Without a link holding a connection the writer is told 30 s.
  EXPECT_EQ(teamSyncRetryAfterFor("t1"), 30);

  setTeamSyncLinkQueries(
      {[](const std::string&) { return true; },
       [](const std::string& team) { return team == "t2" ? "hub1" : "zorvane"; }});
  const struct {
    int attempts;
    int want;
  } cases[] = {{0, 2}, {1, 4}, {2, 8}, {3, 16}, {4, 30}, {10, 30}};
  for (const auto& c : cases) {
    teamSyncSet("zorvane", true, "tls://rt.example.com:4222");  // a connection clears the count
    for (int i = 0; i < c.attempts; ++i)
      teamSyncNoteAttempt("zorvane");
    EXPECT_EQ(teamSyncRetryAfterFor("t1"), c.want) << c.attempts << " attempts";
    EXPECT_EQ(teamSyncRetryAfterAttempts(c.attempts), c.want);
  }
  // Another server's attempts do not count for this team; no state is 0 attempts.
  EXPECT_EQ(teamSyncRetryAfterFor("t2"), 2);
  EXPECT_EQ(teamSyncRetryAfterAttempts(-3), 2);
}

TEST(TeamSyncState, ConnectionChangesKeepTheirTimes) {
  TeamEnv env;
  SysTime now = SysTime{} + 1000h;
  team::setTeamWallClock([&] { return now; });

  teamSyncSet("zorvane", false, "tls://a:4222");
  auto s = teamSyncLinks().at("zorvane");
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.since, now);  // first report sets since
  EXPECT_EQ(s.lastOK, SysTime{});

  now += 5s;
  teamSyncSet("zorvane", true, "");
  s = teamSyncLinks().at("zorvane");
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.since, now);
  EXPECT_EQ(s.lastOK, now);
  EXPECT_EQ(s.url, "tls://a:4222");  // an empty address keeps the stored one

  const SysTime upAt = now;
  now += 7s;
  teamSyncSet("zorvane", true, "");  // no change: since stays, lastOK moves
  s = teamSyncLinks().at("zorvane");
  EXPECT_EQ(s.since, upAt);
  EXPECT_EQ(s.lastOK, now);

  now += 3s;
  teamSyncNoteAttempt("zorvane");
  teamSyncSet("zorvane", false, "tls://b:4222");  // lost: lastOK is the moment it was lost
  s = teamSyncLinks().at("zorvane");
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.since, now);
  EXPECT_EQ(s.lastOK, now);
  EXPECT_EQ(s.url, "tls://b:4222");
  EXPECT_EQ(s.attempts, 1);

  teamSyncForget("zorvane", "");
  EXPECT_TRUE(teamSyncLinks().empty());
}

}  // namespace
}  // namespace zv::teamrt
