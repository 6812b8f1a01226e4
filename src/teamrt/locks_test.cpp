// Team file locks over an in-process lock service shared by two machines,
// the lock listing with its names, first-seen times and cache, and the
// listing the claims read.
#include <gtest/gtest.h>

#include <string>

#include "base/account.h"
#include "base/servicerequest.h"
#include "base/timefmt.h"
#include "team/runtime.h"
#include "teamrt/collab.h"
#include "teamrt/install.h"
#include "teamrt/locks.h"
#include "teamrt/testing/env.h"
#include "teamrt/testing/fakepf.h"
#include "writes/claimteam.h"

namespace zv::teamrt {
namespace {

using namespace std::chrono_literals;
using testing::FakeLockTable;
using testing::member;
using testing::project;
using testing::TeamEnv;
using testing::teamOf;

// Two team projects of team t1 (their locks share one key space) and a
// folder of no team; the team is reached.
struct LockWorld {
  TeamEnv env;
  std::string root1, root2, plain;
  FakeLockTable table;
  LockWorld() {
    EXPECT_TRUE(installTeamRuntime(env.projects().services()).isOk());
    EXPECT_TRUE(installTeamLocks(env.projects().services()).isOk());
    root1 = env.makeRoot("one");
    root2 = env.makeRoot("two");
    plain = env.makeRoot("plain");
    TeamInfo t = teamOf("t1", "Team One", "member", {project("tp1", root1), project("tp2", root2)});
    TeamMember bob = member("7", "bob@x.io", "member");
    bob.Name = "Bob";
    t.members = {member("42", "ann@x.io", "owner"), bob};
    setTeamsFromMine({t}, {});
    EXPECT_TRUE(env.idle());
    setAccountUserID("42");
    online(true);
  }
  void online(bool on) {
    team::TeamTransport tt = team::teamTransport();
    tt.onlineFor = [on](const std::string& team) { return on && team == "t1"; };
    tt.online = [on] { return on; };
    team::setTeamTransport(tt);
  }
};

TEST(TeamLocks, TwoMachinesOnOneLockService) {
  LockWorld w;
  // A folder of no team: always held by the own identity, nothing asked.
  EXPECT_FALSE(projects::teamLockingActive(w.plain));
  projects::TeamLockTry t = projects::teamTryLock(w.plain, "a.go");
  EXPECT_TRUE(t.held);
  EXPECT_EQ(t.holder, projects::teamAuthorIdentity());
  EXPECT_EQ(t.expiry, "");
  EXPECT_TRUE(projects::teamReleaseMyLock(w.plain, "a.go").isOk());

  // No platform team transport: acquire and release fail with the no-member text.
  EXPECT_TRUE(projects::teamLockingActive(w.root1));
  t = projects::teamTryLock(w.root1, "src/a.go");
  EXPECT_FALSE(t.held);
  EXPECT_EQ(t.error, kNoTeamMember);
  EXPECT_EQ(projects::teamReleaseMyLock(w.root1, "src/a.go").message(), kNoTeamMember);
  EXPECT_TRUE(w.table.calls().empty());

  struct Step {
    long long machine;
    const char* op;  // "acquire" or "release"
    const char* root;
    const char* path;
    bool held;
    const char* holder;  // "" for the own identity
    long long after;     // the table's holder of t1/path afterwards
  } steps[] = {
      {42, "acquire", "one", "src/a.go", true, "", 42},
      {42, "acquire", "one", "src/a.go", true, "", 42},  // taken again by its holder
      {7, "acquire", "one", "src/a.go", false, "42", 42},
      // Another project of the same team, the same relative path: one lock.
      {7, "acquire", "two", "src/a.go", false, "42", 42},
      {7, "release", "one", "src/a.go", false, "", 42},  // not the holder's: nothing
      {42, "release", "two", "src/a.go", false, "", 0},
      {7, "acquire", "one", "src/a.go", true, "", 7},
  };
  uint64_t gen = teamLockGeneration("t1", "src/a.go");
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.machine) + " " + s.op + " " + s.root);
    w.table.use(s.machine);
    const std::string root = std::string(s.root) == "one" ? w.root1 : w.root2;
    if (std::string(s.op) == "release") {
      EXPECT_TRUE(projects::teamReleaseMyLock(root, s.path).isOk());
    } else {
      t = projects::teamTryLock(root, s.path);
      EXPECT_EQ(t.error, "");
      EXPECT_EQ(t.held, s.held);
      EXPECT_EQ(t.holder, *s.holder ? std::string(s.holder) : projects::teamAuthorIdentity());
      EXPECT_EQ(t.expiry, FakeLockTable::kExpiry);
      // Only a lock taken moves the generation.
      if (s.held) ++gen;
      EXPECT_EQ(teamLockGeneration("t1", s.path), gen);
    }
    EXPECT_EQ(w.table.holder("t1", s.path), s.after);
  }
  // The refusal the write road builds from a refused try, with the lapse
  // clause in UTC.
  w.table.use(42);
  t = projects::teamTryLock(w.root1, "src/a.go");
  EXPECT_EQ(projects::coopLockRefusal(t.holder, "src/a.go", t.expiry),
            "\xE2\x9B\x94 7 is editing src/a.go right now \xE2\x80\x94 wait until they release "
            "the lock \xE2\x80\x94 if their machine has gone quiet the lock lapses by 08:15:00 UTC "
            "(cooperative team lock).");

  // A link without a connection: the transport's error, unchanged.
  w.table.down(true);
  t = projects::teamTryLock(w.root1, "src/b.go");
  EXPECT_FALSE(t.held);
  EXPECT_EQ(t.error, "realtime link is down");
  EXPECT_EQ(t.holder, "");
  EXPECT_EQ(t.expiry, "");
  EXPECT_EQ(projects::teamReleaseMyLock(w.root1, "src/b.go").message(), "realtime link is down");

  // The team out of reach: locking is not in force.
  w.online(false);
  EXPECT_FALSE(projects::teamLockingActive(w.root1));
}

TEST(TeamLocks, TheListingForTheDashboard) {
  LockWorld w;
  // No listing installed: not available, no rows, no error.
  TeamLocksSnapshot s = teamLocksSnapshotCached("t1", "tp1");
  EXPECT_FALSE(s.available);
  EXPECT_TRUE(s.rows.empty());
  EXPECT_TRUE(s.err.isOk());

  const std::string claimKey = writes::claimTeamKey("host", "c-1", "src/x.go");
  std::vector<team::LockSnapshotRow> listing = {
      {claimKey, "7", "", "", ""},
      {"src/a.go", "7", "", "", "2025-03-01T10:15:00Z"},
      {"src/b.go", "99", "zed@x.io", "2025-03-01T08:00:00Z", ""},
      {"docs/c.md", "", "BOB@x.io", "", ""},
  };
  bool fails = false;
  int calls = 0;
  team::TeamTransport tt = team::teamTransport();
  tt.lockSnapshot = [&](const std::string& team,
                        const std::string& proj) -> Result<std::vector<team::LockSnapshotRow>> {
    EXPECT_EQ(team, "t1");
    EXPECT_EQ(proj, "tp1");
    ++calls;
    if (fails) return Status::error("listing failed");
    return listing;
  };
  team::setTeamTransport(tt);

  // The answer without a listing is cached for 5 s too.
  EXPECT_FALSE(teamLocksSnapshotCached("t1", "tp1").available);
  w.env.advance(5s);
  const std::string firstSeen = formatRFC3339UTC(w.env.now());
  s = teamLocksSnapshotCached("t1", "tp1");
  EXPECT_TRUE(s.available);
  ASSERT_EQ(s.rows.size(), 3u);  // the claim key is left out
  EXPECT_EQ(teamLockRowJSON(s.rows[0]).dump(),
            R"({"path":"src/a.go","user_id":"7","email":"","name":"Bob","since":")" + firstSeen +
                R"(","expires_at":"2025-03-01T10:15:00Z"})");
  EXPECT_EQ(
      teamLockRowJSON(s.rows[1]).dump(),
      R"({"path":"src/b.go","user_id":"99","email":"zed@x.io","since":"2025-03-01T08:00:00Z"})");
  EXPECT_EQ(s.rows[2].name, "Bob");  // by e-mail, any case
  EXPECT_EQ(s.rows[2].since, firstSeen);

  // Within 5 s the cache answers; later the same holder keeps its first time.
  w.env.advance(4s);
  teamLocksSnapshotCached("t1", "tp1");
  EXPECT_EQ(calls, 1);
  w.env.advance(2s);
  s = teamLocksSnapshotCached("t1", "tp1");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(s.rows[0].since, firstSeen);

  // Another holder on the path is another lock: a new time.
  listing[1].holderUserID = "42";
  w.env.advance(6s);
  s = teamLocksSnapshotCached("t1", "tp1");
  EXPECT_EQ(s.rows[0].since, formatRFC3339UTC(w.env.now()));
  EXPECT_EQ(s.rows[0].name, "");  // Ann has no display name

  // A failing listing: no rows, its error cached like rows, and every
  // first-seen time of the project dropped.
  fails = true;
  w.env.advance(6s);
  s = teamLocksSnapshotCached("t1", "tp1");
  EXPECT_TRUE(s.available);
  EXPECT_TRUE(s.rows.empty());
  EXPECT_EQ(s.err.message(), "listing failed");
  fails = false;
  w.env.advance(1s);
  EXPECT_EQ(teamLocksSnapshotCached("t1", "tp1").err.message(), "listing failed");
  w.env.advance(5s);
  s = teamLocksSnapshotCached("t1", "tp1");
  ASSERT_EQ(s.rows.size(), 3u);
  EXPECT_EQ(s.rows[2].since, formatRFC3339UTC(w.env.now()));

  // Who edits what: the later row of one identity wins.
  std::vector<TeamLockRow> rows = {{"a", "7", "Bob@x.io", "", "", ""}, {"b", "7", "", "", "", ""}};
  EXPECT_EQ(teamEditingByIdentity(rows),
            (std::map<std::string, std::string>{{"7", "b"}, {"bob@x.io", "a"}}));

  // The claims read the listing whole, their own keys included.
  Result<std::vector<writes::RtLockSnapshotRow>> claims = teamLockListing("t1", "tp1");
  ASSERT_TRUE(claims.isOk());
  ASSERT_EQ(claims->size(), 4u);
  EXPECT_EQ((*claims)[0].Path, claimKey);
  EXPECT_EQ(writes::claimTeamRows(w.root1, true).size(), 4u);
}

}  // namespace
}  // namespace zv::teamrt
