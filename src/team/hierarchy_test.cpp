/*
 * Checks key derivation, the owner's version bound, the key states, and the lookup and storing of
 * keys on top of them. Derivations and verifiers are compared with a Python oracle, so a changed
 * salt, label or info string fails here before it makes existing keys underivable. The other tests
 * build teams with hierarchyTeam and put them in a TeamEnv, as known or dormant, because the
 * queries find teams by id there. Key stores are either built in memory and passed in, or written
 * with updateTeamKeys where the code under test reads the file.
 */
#include "team/hierarchy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/hash.h"
#include "team/labels.h"
#include "team/lookup.h"
#include "team/testing/teamenv.h"

namespace zv::team {
namespace {

using testing::TeamEnv;

// A fixed master lets a test compute the expected key or verifier of a version on its own, apart
// from the store.
const std::string kHierarchyMaster(32, '\x11');

// The checks pair a version with its registered verifier; left empty, the team has none and
// derived keys go unchecked.
projects::TeamInfo hierarchyTeam(std::string id, std::string role, int keyVersion,
                                 std::vector<projects::TeamKeyCheck> checks = {}) {
  projects::TeamInfo t;
  t.teamID = std::move(id);
  t.name = "Team " + t.teamID;
  t.role = std::move(role);
  t.keyVersion = keyVersion;
  t.keyChecks = std::move(checks);
  return t;
}

// The verifier an honest owner would have registered for version v under kHierarchyMaster.
std::string verifierOfVersion(const std::string& teamID, int v) {
  return keyVerifier(deriveTeamKey(kHierarchyMaster, teamID, v).view());
}

TEST(KeyHierarchy, DerivationsAndVerifiersAgreeWithPython) {
  const std::string master = randomBytes(32);
  struct Case {
    SecretBytes mine;
    std::string salt, info;
  };
  // Each row derives with the production helper and gives the salt and info spelled out, so the
  // oracle shares no constant with the first two rows.
  Case cases[] = {
      {deriveTeamKey(master, "team-1", 7), "fribosk-vamp-nox/1", "team-1:7"},
      {deriveMemberKey(master, "1234", std::string(32, 'a'), 2), "pelqins-dorvat-wim/1",
       "1234:" + std::string(32, 'a') + ":2"},
      {hkdf32(master, kEnvelopeLabel, "enc"), "tramsiv-hoquanet/1", "enc"},
  };
  for (const Case& c : cases) {
    nlohmann::json py = testing::oracle(
        {{"op", "hkdf"}, {"secret_hex", hexEncode(master)}, {"salt", c.salt}, {"info", c.info}});
    EXPECT_EQ(py.value("hex", ""), hexEncode(c.mine.view())) << c.info;
  }
  const std::string key = randomBytes(32);
  EXPECT_EQ(keyVerifier(key),
            testing::oracle(
                {{"op", "verifier"}, {"key_hex", hexEncode(key)}, {"label", kTeamVerifierLabel}})
                .value("hex", ""));
  EXPECT_EQ(memberVerifier(key),
            testing::oracle(
                {{"op", "verifier"}, {"key_hex", hexEncode(key)}, {"label", kMemberVerifierLabel}})
                .value("hex", ""));
  EXPECT_EQ(keyVerifier(key).size(), 32u);
  // The same key under the two labels must differ, so a team verifier cannot pass for a personal
  // one.
  EXPECT_NE(keyVerifier(key), memberVerifier(key));
}

TEST(KeyHierarchy, AnOwnerDerivesUpToTheLargerOfBothVersions) {
  TeamEnv env;
  KeyStore s;
  s.master = kHierarchyMaster;
  // The store entry says 5 and the team says 3, so the bound is 5 and versions 1 to 5 derive while
  // 6 and 0 are refused.
  s.teams.push_back({"t1", "", 5, {}});
  env.team().addKnown(hierarchyTeam("t1", "owner", 3));
  for (int v = 1; v <= 5; ++v) {
    auto k = ownerDerivedKey("t1", v, s);
    ASSERT_TRUE(k) << v;
    EXPECT_EQ(k->view(), deriveTeamKey(kHierarchyMaster, "t1", v).view());
  }
  EXPECT_FALSE(ownerDerivedKey("t1", 6, s));
  EXPECT_FALSE(ownerDerivedKey("t1", 0, s));
  EXPECT_EQ(ownerLatestVersion("t1", s).value_or(0), 5);

  // A matching verifier (written in upper case) keeps v5; a disagreeing one gives none at all,
  // never an older version instead.
  std::string upper = verifierOfVersion("t2", 5);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  env.team().addKnown(hierarchyTeam("t2", "owner", 5, {{5, upper}}));
  EXPECT_EQ(ownerLatestVersion("t2", s).value_or(0), 5);
  // The verifier registered for version 5 belongs to another team's key, so version 5 is refused.
  // Version 4 has no verifier and still derives, yet ownerLatestVersion must not fall back to it.
  env.team().addKnown(hierarchyTeam("t3", "owner", 5, {{5, verifierOfVersion("t1", 5)}}));
  EXPECT_FALSE(ownerDerivedKey("t3", 5, s));
  EXPECT_FALSE(ownerLatestVersion("t3", s));
  EXPECT_TRUE(ownerDerivedKey("t3", 4, s));

  env.team().addKnown(hierarchyTeam("m1", "member", 3));
  // The store holds a master and an entry for this team, so the member role is the one thing left
  // to refuse the key.
  s.teams.push_back({"m1", "", 3, {}});
  EXPECT_FALSE(ownerDerivedKey("m1", 1, s));
  EXPECT_FALSE(ownerLatestVersion("m1", s));
  KeyStore noMaster = s;
  noMaster.master.clear();
  EXPECT_FALSE(ownerDerivedKey("t1", 1, noMaster));
}

TEST(KeyHierarchy, OwnedTeamsListEachIdOnceKnownFirst) {
  TeamEnv env;
  env.team().addKnown(hierarchyTeam("a", "owner", 1));
  env.team().addKnown(hierarchyTeam("b", "member", 1));
  // The same id as a known team, with key version 9 instead of 1, so the result shows which record
  // was kept.
  env.team().addDormant(hierarchyTeam("a", "owner", 9));
  env.team().addDormant(hierarchyTeam("c", "owner", 2));
  auto owned = ownedTeams();
  ASSERT_EQ(owned.size(), 2u);
  EXPECT_EQ(owned[0].teamID, "a");
  EXPECT_EQ(owned[0].keyVersion, 1);
  EXPECT_EQ(owned[1].teamID, "c");
  // A dormant team's keys still derive for its owner.
  KeyStore s;
  s.master = kHierarchyMaster;
  EXPECT_TRUE(ownerDerivedKey("c", 2, s));
}

TEST(KeyHierarchy, TeamKeyStates) {
  const std::string v3 = verifierOfVersion("t", 3);
  // The entry's current stays 0, so the state depends on the team's key version and the held keys
  // alone.
  auto held = [](std::vector<int64_t> versions) {
    KeyStoreTeam e{"t", "", 0, {}};
    for (int64_t v : versions)
      e.keys.push_back({v, std::string(32, 'k'), 0});
    return e;
  };
  // teamKeyState gets its store and team as arguments, so the table needs no TeamEnv. Key version
  // 0 is the edge to watch: an owner without a master who holds version 1 is still "no_master",
  // while a member who holds version 4 is "ok". A master in a member's store changes nothing.
  struct Case {
    const char* name;
    projects::TeamInfo t;
    bool master;
    std::vector<int64_t> held;
    const char* state;
  } cases[] = {
      {"owner, no verifier", hierarchyTeam("t", "owner", 3), true, {}, "unregistered"},
      {"owner, version 0", hierarchyTeam("t", "owner", 0), true, {}, "unregistered"},
      {"owner, wrong verifier",
       hierarchyTeam("t", "owner", 3, {{3, std::string(32, '0')}}),
       true,
       {},
       "mismatch"},
      {"owner, ok", hierarchyTeam("t", "owner", 3, {{3, v3}}), true, {}, "ok"},
      {"owner without master, holds it", hierarchyTeam("t", "owner", 3), false, {3}, "ok"},
      {"owner without master, version 0", hierarchyTeam("t", "owner", 0), false, {1}, "no_master"},
      {"owner without master, nothing", hierarchyTeam("t", "owner", 3), false, {}, "no_master"},
      {"member, nothing", hierarchyTeam("t", "member", 3), false, {}, "missing"},
      {"member, 1 and 3", hierarchyTeam("t", "member", 3), false, {1, 3}, "ok"},
      {"member, 1 and 2", hierarchyTeam("t", "member", 3), false, {1, 2}, "outdated"},
      {"member, version 0", hierarchyTeam("t", "member", 0), false, {4}, "ok"},
      {"member with a master", hierarchyTeam("t", "member", 3), true, {}, "missing"},
  };
  for (const Case& c : cases) {
    KeyStore s;
    if (c.master) s.master = kHierarchyMaster;
    // With no versions listed the store has no entry for the team at all, which teamKeyState must
    // accept as well.
    if (!c.held.empty()) s.teams.push_back(held(c.held));
    EXPECT_EQ(teamKeyState(s, c.t), c.state) << c.name;
  }
  TeamEnv env;
  EXPECT_EQ(teamKeyStateOf(hierarchyTeam("t", "owner", 1)), "no_master");
  EXPECT_EQ(teamKeyStateOf(hierarchyTeam("t", "member", 1)), "missing");
  // A folder at the store's path makes the read fail, which takes the error branch instead of the
  // empty-store one.
  std::filesystem::create_directories(env.storePath());  // unreadable store
  EXPECT_EQ(teamKeyStateOf(hierarchyTeam("t", "member", 1)), "missing");
}

TEST(KeyLookup, HeldKeysOwnerDerivationAndVersions) {
  TeamEnv env;
  env.team().addKnown(hierarchyTeam("own", "owner", 4));
  env.team().addKnown(hierarchyTeam("mem", "member", 3));
  ASSERT_TRUE(updateTeamKeys([](KeyStore& s) {
                s.master = kHierarchyMaster;
                s.teams.push_back(
                    {"own", "", 0, {{2, std::string(32, '2'), 0}, {7, std::string(32, '7'), 0}}});
                s.teams.push_back(
                    {"mem", "", 0, {{1, std::string(32, '1'), 0}, {3, std::string(32, '3'), 0}}});
                return Status::ok();
              }).isOk());
  // Versions 1 to 4 come from derivation and 2 and 7 from the store; the two sets are merged,
  // sorted, with 2 listed once. Version 7 lies above the owner's bound of 4, so it is there just
  // because it is held.
  EXPECT_EQ(teamKeyVersionsHeld("own"), (std::vector<int64_t>{1, 2, 3, 4, 7}));
  EXPECT_EQ(teamKeyVersionsHeld("mem"), (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(teamKeyVersionsHeld("none").empty());

  EXPECT_EQ(teamKeyFor("mem", 3)->view(), std::string(32, '3'));
  // A member has no derivation to fall back on, so the gap between held versions 1 and 3 stays a
  // gap.
  EXPECT_FALSE(teamKeyFor("mem", 2));
  EXPECT_EQ(teamKeyFor("own", 2)->view(), std::string(32, '2'));  // held wins
  // Version 3 is not held, so the lookup goes on to derive it from the master.
  EXPECT_EQ(teamKeyFor("own", 3)->view(), deriveTeamKey(kHierarchyMaster, "own", 3).view());

  auto mem = teamLatestKey("mem");
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->version, 3);
  auto own = teamLatestKey("own");  // held 7 is above the owner's 4
  ASSERT_TRUE(own);
  EXPECT_EQ(own->version, 7);
  EXPECT_FALSE(teamLatestKey("none"));
}

TEST(KeyLookup, TheOwnersNewerVersionWinsUnlessItsVerifierDisagrees) {
  TeamEnv env;
  env.team().addKnown(hierarchyTeam("good", "owner", 5));
  // Both teams hold version 3 and stand at version 5; they differ in this verifier, which the
  // derived key does not match.
  env.team().addKnown(hierarchyTeam("bad", "owner", 5, {{5, std::string(32, 'e')}}));
  ASSERT_TRUE(updateTeamKeys([](KeyStore& s) {
                s.master = kHierarchyMaster;
                s.teams.push_back({"good", "", 0, {{3, std::string(32, '3'), 0}}});
                s.teams.push_back({"bad", "", 0, {{3, std::string(32, '3'), 0}}});
                return Status::ok();
              }).isOk());
  auto good = teamLatestKey("good");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->version, 5);
  EXPECT_EQ(good->key.view(), deriveTeamKey(kHierarchyMaster, "good", 5).view());
  // Version 5 is refused by its verifier, so the newest usable key is the held version 3.
  auto bad = teamLatestKey("bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->version, 3);
  auto m = readMaster();
  ASSERT_TRUE(m.isOk());
  EXPECT_EQ(m->key, kHierarchyMaster);
}

TEST(KeyLookup, StoringAReceivedKey) {
  TeamEnv env;
  env.team().addKnown(hierarchyTeam("t", "member", 1));
  const std::string a(32, 'a'), b(32, 'b');
  // Refusals come before any file access: a folder at the store's path is never read.
  std::filesystem::create_directories(env.storePath());
  EXPECT_EQ(storeTeamKeyPolicy("", 1, a, "x", false).message(),
            "team id and key version are required");
  EXPECT_EQ(storeTeamKeyPolicy("t", 0, a, "x", false).message(),
            "team id and key version are required");
  EXPECT_EQ(storeTeamKeyPolicy("t", 1, std::string(16, 'a'), "x", false).message(),
            "team key must be 32 bytes, got 16");
  // The folder has to go before the first real store, which needs a file at this path.
  std::filesystem::remove(env.storePath());

  ASSERT_TRUE(storeTeamKeyPolicy("t", 1, a, "delivered by account 7", false).isOk());
  auto first = readTeamKeys();
  ASSERT_TRUE(first.isOk());
  ASSERT_EQ(first->teams.size(), 1u);
  // The name was not passed in; it comes from the known team's record.
  EXPECT_EQ(first->teams[0].name, "Team t");
  const int64_t at = first->teams[0].keys[0].at;
  first->teams[0].keys[0].at = 1;  // make a changed time visible
  // Sets the stored time to 1, so that a second store of the same key would show if it wrote a new
  // time.
  ASSERT_TRUE(updateTeamKeys([](KeyStore& s) {
                s.teams[0].keys[0].at = 1;
                return Status::ok();
              }).isOk());
  ASSERT_TRUE(storeTeamKeyPolicy("t", 1, a, "x", false).isOk());
  auto same = readTeamKeys();
  ASSERT_EQ(same->teams[0].keys.size(), 1u);
  EXPECT_EQ(same->teams[0].keys[0].at, 1);
  // Shows that the first store had recorded a real time, without which the check above would prove
  // nothing.
  EXPECT_GT(at, 1);

  // The whole file is compared, so a refused key must leave the store as it was, byte for byte.
  const std::string before = zv::testing::slurp(env.storePath());
  Status refused = storeTeamKeyPolicy("t", 1, b, "x", false);
  EXPECT_EQ(refused.message(), "a different key is already held for this version");
  EXPECT_EQ(zv::testing::slurp(env.storePath()), before);
  // The last argument permits replacing a different key; the key and its time change, while
  // current stays 0.
  ASSERT_TRUE(storeTeamKeyPolicy("t", 1, b, "x", true).isOk());
  auto replaced = readTeamKeys();
  EXPECT_EQ(replaced->teams[0].keys[0].key, b);
  EXPECT_GT(replaced->teams[0].keys[0].at, 1);
  EXPECT_EQ(replaced->teams[0].current, 0);

  auto k1 = newTeamKey();
  auto k2 = newTeamKey();
  ASSERT_TRUE(k1.isOk());
  EXPECT_EQ(k1->size(), 32u);
  EXPECT_NE(k1->view(), k2->view());
}

}  // namespace
}  // namespace zv::team
