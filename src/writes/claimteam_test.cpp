/*
 * Checks team claims from key text up to the background sweep, against a fake lock service instead
 * of a real team transport. The first two tests are pure text checks; the others share a fixture
 * that fixes the host name, steers the clock by hand and installs the real claim hooks. Locks
 * planted in the fake stand for other machines and persons, and its lists of held and released
 * keys and its snapshot counter show what the claim code did. Time moves only when a test changes
 * the fixture's clock value, so a test must move it before the call that should notice.
 */
#include "writes/claimteam.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/testing/poll.h"
#include "base/testing/state_env.h"
#include "projects/services.h"
#include "writes/claimnotice.h"
#include "writes/testing/claims.h"
#include "writes/testing/fakelocks.h"

namespace zv::writes {
namespace {

using namespace std::chrono_literals;
using testing::FakeLockService;

// The last case fixes the order of the steps: a run becomes one "-" before the 40-byte cut. "a",
// 38 dots and "bcd" are 42 bytes; cutting first would leave "a-b", while collapsing first gives
// "a-bcd" with nothing to cut.
TEST(ClaimTeamKeys, MachineSlugOfHostNames) {
  struct Case {
    std::string host, slug;
  } cases[] = {
      {"DEV Box#7", "dev-box-7"},
      {"#@!% &*", "machine"},
      {"", "machine"},
      {"--Build.Server--", "build-server"},
      {"ci_runner-02", "ci_runner-02"},
      {"\xC3\x84rger-x", "rger-x"},  // a non-ASCII letter is a run of its own
      {std::string(60, 'A'), std::string(40, 'a')},
      {"a" + std::string(38, '.') + "bcd", "a-bcd"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(claimMachineSlugOf(c.host), c.slug) << c.host;
}

TEST(ClaimTeamKeys, KeysAndTheirParsing) {
  EXPECT_EQ(claimTeamKey("dev-box-7", "c_1_1", "src/auth/"),
            ".zorvane-claims/dev-box-7/c_1_1/src/auth/");
  EXPECT_EQ(claimTeamKey("dev-box-7", "c_1_1", "/"), ".zorvane-claims/dev-box-7/c_1_1/_project_");
  EXPECT_EQ(claimTeamKey("m", "c_2_1", "src/*.go"), ".zorvane-claims/m/c_2_1/src/*.go");

  // The rejected keys each break one rule: no path part at all, an empty claim id, an empty
  // machine, an empty path after the last "/", no prefix, and a prefix that is one letter short.
  // The path part may itself hold "/", so only the first two separators after the prefix split the
  // key.
  struct Case {
    std::string key;
    bool ok;
    std::string machine, id, path;
  } cases[] = {
      {".zorvane-claims/m/c_1_1/src/a/b.go", true, "m", "c_1_1", "src/a/b.go"},
      {".zorvane-claims/m/c_1_1/_project_", true, "m", "c_1_1", "/"},
      {".zorvane-claims/m/c_1_1/src/", true, "m", "c_1_1", "src/"},
      {".zorvane-claims/m/c_1_1", false, "", "", ""},
      {".zorvane-claims/m//x", false, "", "", ""},
      {".zorvane-claims//c_1_1/x", false, "", "", ""},
      {".zorvane-claims/m/c_1_1/", false, "", "", ""},
      {"src/a.go", false, "", "", ""},
      {".zorvane-claim/m/c_1_1/x", false, "", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<ClaimTeamKeyParts> p = parseClaimTeamKey(c.key);
    ASSERT_EQ(p.has_value(), c.ok) << c.key;
    // A rejected key has no parts to compare, and reading through the empty optional would be
    // undefined.
    if (!p) continue;
    EXPECT_EQ(p->machine, c.machine) << c.key;
    EXPECT_EQ(p->claimID, c.id) << c.key;
    EXPECT_EQ(p->path, c.path) << c.key;
  }
}

class TeamClaims : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads the member at each call, so a plain "now += 1s" in a test moves the claims'
    // clock without sleeping.
    setClaimsClock([this] { return now; });
    setClaimsHostName([] { return std::string("DEV Box#7"); });
    installClaimTeamHooks();
    root = env.tmp().sub("proj");
    std::filesystem::create_directories(root + "/src/auth");
    fake = std::make_unique<FakeLockService>(root);
  }
  // The clock lambda holds a pointer to this fixture, so it must be taken out before the fixture
  // is destroyed; the hooks and host name go too, so that the next test starts from the defaults.
  void TearDown() override {
    fake.reset();
    setClaimTeamHooks({});
    setClaimsClock({});
    setClaimsHostName({});
  }
  // The id the next claim gets (the sequence starts at 1 after the reset).
  std::string nextID(int seq) const {
    // With the starting clock and sequence 1 this gives "c_1765879200000000000_1". Knowing the id
    // beforehand lets a test plant a lock on the very key a claim will try to take.
    return "c_" + std::to_string(unixNano(now)) + "_" + std::to_string(seq);
  }
  ClaimCreateResult create(const std::vector<std::string>& paths, const std::string& agent,
                           std::chrono::nanoseconds ttl = 1h) {
    return claimCreate(root, paths, agent, "", "", ttl);
  }
  // The keys released so far, once there are at least n (the releases of
  // dead claims run as background tasks).
  std::vector<std::string> released(size_t n) {
    // The poll's outcome is not checked here: if a release never comes, the list returned is too
    // short and the caller's comparison fails. Callers compare the whole list, so a surplus
    // release fails as well.
    zv::testing::pollUntil([&] { return fake->released().size() >= n; }, 5s, 1ms);
    return fake->released();
  }

  // The test's own run: the tables it keeps start empty.
  projects::Services run_;
  // Declared after run_, which it refers to; members are destroyed in reverse order, so it is gone
  // before the services object is.
  projects::Services::Install installed_{run_};
  zv::testing::StateEnv env;
  SysTime now = fromUnixSeconds(1'765'879'200);
  std::string root;
  std::unique_ptr<FakeLockService> fake;
};

// Runs the publish step alone on a hand-built claim, then the whole road through claimCreate. The
// two claims have different ids, so the same paths give different keys and the second claim is not
// refused by the first one's locks.
TEST_F(TeamClaims, AClaimTakesOneKeyPerPathAndReleasesThem) {
  FileClaim c;
  c.ID = "c_1_1";
  c.Paths = {"src/auth/", "/"};
  c.root = root;
  const std::vector<std::string> want = {".zorvane-claims/dev-box-7/c_1_1/src/auth/",
                                         ".zorvane-claims/dev-box-7/c_1_1/_project_"};
  EXPECT_EQ(claimTeamPublish(c), want);
  EXPECT_TRUE(fake->held(want[0]) && fake->held(want[1]));

  ClaimCreateResult r = create({"src/auth/", "/"}, "otter");
  ASSERT_TRUE(r.status.isOk()) << r.status.message();
  const std::string id = r.claim.ID;
  EXPECT_TRUE(r.claim.Team);
  const std::vector<std::string> keys = {claimTeamKey("dev-box-7", id, "src/auth/"),
                                         claimTeamKey("dev-box-7", id, "/")};
  EXPECT_EQ(r.claim.teamKeys, keys);
  // The keys must reach the claims file too, not only the returned claim.
  Json file = Json::parse(zv::testing::slurp(claimsFilePath(root)));
  ASSERT_EQ(file["claims"].size(), 1u);
  EXPECT_EQ(file["claims"][0]["team_keys"], Json(keys));
  EXPECT_EQ(file["claims"][0]["team"], true);

  EXPECT_EQ(claimRelease(root, id, {}, "", ""), std::vector<std::string>{id});
  // Exactly the two keys of the created claim, in path order; the keys published by hand for c_1_1
  // belong to no claim released here and must not show up.
  EXPECT_EQ(released(2), keys);
  EXPECT_FALSE(fake->held(keys[0]) || fake->held(keys[1]));
}

TEST_F(TeamClaims, RefusedOrFailedKeysLeaveTheClaimLocal) {
  const std::string id = nextID(1);
  // One path meets a lock held by user 7, the other a service error. Both count as keys not taken,
  // and creation still succeeds with a purely local claim.
  fake->hold(claimTeamKey("dev-box-7", id, "src/auth/"), "7", "ann@example.com");
  fake->failAcquire(claimTeamKey("dev-box-7", id, "/"));
  ClaimCreateResult r = create({"src/auth/", "/"}, "otter");
  ASSERT_TRUE(r.status.isOk());
  ASSERT_EQ(r.claim.ID, id);
  EXPECT_FALSE(r.claim.Team);
  EXPECT_TRUE(r.claim.teamKeys.empty());
  EXPECT_EQ(r.claim.Source, "local");
  ASSERT_EQ(claimsLocal(root).size(), 1u);
  EXPECT_FALSE(claimsLocal(root)[0].Team);

  // One refused, one taken: a team claim with the one key.
  now += 1s;
  // The sequence goes on within the run while the time part follows the clock, so the second id
  // ends in "_2" and its time part is one second later.
  const std::string id2 = nextID(2);
  fake->hold(claimTeamKey("dev-box-7", id2, "src/a.go"), "7", "ann@example.com");
  ClaimCreateResult r2 = create({"src/a.go", "src/b.go"}, "otter");
  ASSERT_EQ(r2.claim.ID, id2);
  EXPECT_TRUE(r2.claim.Team);
  EXPECT_EQ(r2.claim.teamKeys,
            std::vector<std::string>{claimTeamKey("dev-box-7", id2, "src/b.go")});
}

TEST_F(TeamClaims, NothingOfTheTeamWhileTeamLockingIsNotActive) {
  // This lock covers the very path requested below, so any reading of team claims would show up as
  // a conflict.
  fake->hold(".zorvane-claims/ws/c_7_1/src/", "7", "ann@example.com");
  fake->setActive(false);
  ClaimCreateResult r = create({"src/"}, "otter");
  ASSERT_TRUE(r.status.isOk());
  EXPECT_FALSE(r.claim.Team);
  EXPECT_TRUE(r.claim.teamKeys.empty());
  EXPECT_TRUE(r.conflicts.empty());
  EXPECT_TRUE(claimsTeam(root, true).empty());
  EXPECT_EQ(fake->snapshotCalls(), 0);
  // Only the planted key is left, which proves that the create took none of its own.
  EXPECT_EQ(fake->keys(), std::vector<std::string>{".zorvane-claims/ws/c_7_1/src/"});
}

TEST_F(TeamClaims, OtherMachinesClaimsFromTheSnapshot) {
  ClaimCreateResult mine = create({"src/q/"}, "otter");
  ASSERT_TRUE(mine.claim.Team);
  // This person on this machine: hidden; this person elsewhere: shown.
  fake->hold(".zorvane-claims/dev-box-7/c_9_1/src/x.go", FakeLockService::kMyUserID,
             FakeLockService::kMyEmail);
  fake->hold(".zorvane-claims/laptop/c_8_1/src/y.go", FakeLockService::kMyUserID,
             FakeLockService::kMyEmail);
  // A key of a claim in the local table (another machine's spelling of it).
  fake->hold(".zorvane-claims/other/" + mine.claim.ID + "/src/q/", "5", "bo@example.com");
  // Three rows of one claim.
  for (const char* p : {"a/", "b.go", "_project_"})
    fake->hold(std::string(".zorvane-claims/ws/c_7_1/") + p, "7", "ann@example.com",
               "2026-12-16T09:30:00Z", "2026-12-16T11:30:00+01:00");
  // No e-mail, unreadable times.
  fake->hold(".zorvane-claims/ws/c_6_1/z", "77", "", "yesterday", "");
  // A file lock, no claim.
  fake->hold("src/plain.go", "7", "ann@example.com");

  // Of the claims planted, three remain: the one from the laptop and the two from ws. Left out are
  // this person's keys on this machine, the key whose claim id is in the local table, and the
  // plain file lock, which does not parse as a claim key.
  std::vector<FileClaim> team = claimsTeam(root, true);
  ASSERT_EQ(team.size(), 3u);
  EXPECT_EQ(team[0].ID, "c_8_1");
  EXPECT_EQ(team[0].Machine, "laptop");
  EXPECT_EQ(team[0].Holder, FakeLockService::kMyEmail);
  EXPECT_EQ(team[0].Paths, std::vector<std::string>{"src/y.go"});
  // This claim was planted after c_7_1 yet comes first: the order follows the rows of the
  // snapshot, not the order in which the test held the locks.
  EXPECT_EQ(team[1].ID, "c_6_1");
  // Without an e-mail the user id serves as holder, and times that do not parse become the zero
  // time instead of dropping the claim.
  EXPECT_EQ(team[1].Holder, "77");
  EXPECT_EQ(team[1].Since, SysTime{});
  EXPECT_EQ(team[1].Until, SysTime{});
  EXPECT_EQ(team[2].ID, "c_7_1");
  EXPECT_EQ(team[2].Paths, (std::vector<std::string>{"/", "a/", "b.go"}));
  EXPECT_EQ(team[2].Source, "team");
  EXPECT_EQ(team[2].Holder, "ann@example.com");
  EXPECT_EQ(team[2].Since, parseRFC3339("2026-12-16T09:30:00Z").value());
  // The offset is applied: 11:30 at +01:00 is 10:30 UTC.
  EXPECT_EQ(team[2].Until, parseRFC3339("2026-12-16T10:30:00Z").value());
  EXPECT_TRUE(team[2].Agent.empty() && team[2].Session.empty() && team[2].teamKeys.empty());

  // They are conflicts of an overlapping request, after the local ones.
  std::vector<ClaimConflict> cs = claimConflictsFor(root, {"src/y.go"}, "", "bob", true);
  // "src/y.go" meets the laptop's identical path and the whole-project path of c_7_1. Only the
  // overlapping path is reported, so "a/" and "b.go" are absent from the second conflict.
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].claimID, "c_8_1");
  EXPECT_EQ(cs[0].source, "team");
  EXPECT_EQ(cs[0].holder, FakeLockService::kMyEmail);
  EXPECT_EQ(cs[1].claimID, "c_7_1");
  EXPECT_EQ(cs[1].paths, std::vector<std::string>{"/"});
}

TEST_F(TeamClaims, SnapshotCacheOfFiveSeconds) {
  fake->hold(".zorvane-claims/ws/c_7_1/src/", "7", "ann@example.com");
  EXPECT_EQ(claimsTeam(root, false).size(), 1u);
  EXPECT_EQ(claimsTeam(root, false).size(), 1u);
  EXPECT_EQ(fake->snapshotCalls(), 1);
  // At 4.9 seconds the entry is still shared; the limit itself is already too old, as the next
  // step of 100 ms shows.
  now += 4900ms;
  claimsTeam(root, false);
  EXPECT_EQ(fake->snapshotCalls(), 1);
  now += 100ms;  // five seconds old: asked again
  claimsTeam(root, false);
  EXPECT_EQ(fake->snapshotCalls(), 2);
  claimsTeam(root, true);
  claimsTeam(root, true);
  // Two fresh readers at the same instant cost two calls, from 2 to 4: a fresh reader never takes
  // the cached rows.
  EXPECT_EQ(fake->snapshotCalls(), 4);

  // A failing snapshot: nothing for that reader, the last good rows stay.
  fake->hold(".zorvane-claims/ws/c_5_1/lib/", "7", "ann@example.com");
  fake->setSnapshotFails(true);
  EXPECT_TRUE(claimsTeam(root, true).empty());
  EXPECT_EQ(fake->snapshotCalls(), 5);
  now += 1s;
  // The entry is now one second old, counted from the last good fetch. It still lacks c_5_1, which
  // was planted after that fetch, so the failed call neither emptied nor refreshed it.
  std::vector<FileClaim> cached = claimsTeam(root, false);
  EXPECT_EQ(fake->snapshotCalls(), 5);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].ID, "c_7_1");
  // Past the five seconds a failing snapshot gives nothing.
  now += 5s;
  // Six seconds after the last good fetch the entry has expired, and old rows are not used as a
  // fallback when the service fails.
  EXPECT_TRUE(claimsTeam(root, false).empty());
  EXPECT_EQ(fake->snapshotCalls(), 6);
}

TEST_F(TeamClaims, DeadClaimsReleaseTheirKeysInTheBackground) {
  ClaimCreateResult r = create({"src/a.go"}, "otter", 1min);
  ASSERT_TRUE(r.claim.Team);
  now += 2min;
  // The claim lived one minute and the clock is two minutes on. The test runs no sweep tick, so
  // this read is what finds the claim dead and starts the release of its key.
  EXPECT_TRUE(claimsLocal(root).empty());
  EXPECT_EQ(released(1), r.claim.teamKeys);
}

TEST_F(TeamClaims, OrphanSweepReleasesThisMachinesDeadKeysOncePerRootAndRun) {
  ClaimCreateResult live = create({"src/"}, "otter");
  ASSERT_TRUE(live.claim.Team);
  const std::string orphan = ".zorvane-claims/dev-box-7/c_1_1/src/auth/";
  const std::string othersRow = ".zorvane-claims/dev-box-7/c_1_2/_project_";
  const std::string otherMachine = ".zorvane-claims/laptop/c_1_3/x";
  // Each planted key tests one condition of the sweep: the first has this machine, this person and
  // no claim in the table; the second belongs to another person, the third to another machine.
  fake->hold(orphan, FakeLockService::kMyUserID, FakeLockService::kMyEmail);
  fake->hold(othersRow, "7", "ann@example.com");
  fake->hold(otherMachine, FakeLockService::kMyUserID, FakeLockService::kMyEmail);

  claimsSweepTick(now);
  // Compared without polling, because the orphan sweep releases its keys within the tick instead
  // of in a background task.
  EXPECT_EQ(fake->released(), std::vector<std::string>{orphan});
  EXPECT_TRUE(fake->held(live.claim.teamKeys[0]));
  EXPECT_TRUE(fake->held(othersRow) && fake->held(otherMachine));

  const std::string later = ".zorvane-claims/dev-box-7/c_1_4/lib/";
  fake->hold(later, FakeLockService::kMyUserID, FakeLockService::kMyEmail);
  // The new key would qualify as an orphan, but this root was already swept in this run, so a
  // later tick leaves it held.
  claimsSweepTick(now + 1min);
  EXPECT_EQ(fake->released(), std::vector<std::string>{orphan});
  EXPECT_TRUE(fake->held(later));
}

}  // namespace
}  // namespace zv::writes
