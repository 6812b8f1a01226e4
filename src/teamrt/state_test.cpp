/*
 * Tests the answers the process gives about its teams: roles, who is online, which teams are
 * active or dormant, and which share mode holds. Most tests build a TeamEnv first, feed teams in
 * through setTeamsFromMine or setTeamsFromHeartbeat, and read them back through the query
 * functions. All of that works on shared state, so the order of the calls inside a test matters: a
 * later feed is compared with what an earlier one left. Times come from the environment's clock,
 * which the tests move by hand.
 */
#include "teamrt/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/localuser.h"
#include "projects/testing/helpers.h"
#include "tasks/teamtasks.h"
#include "team/runtime.h"
#include "teamrt/testing/env.h"
#include "teamrt/testing/seams.h"

namespace zv::teamrt {
namespace {

using namespace std::chrono_literals;
using testing::member;
using testing::project;
using testing::TeamEnv;
using testing::teamOf;

TEST(TeamRoles, AuthorIsAdmin) {
  TeamEnv env;
  TeamInfo t = teamOf("t1", "One");
  t.members = {member("7", "Gone@X.io", "owner", "removed"), member("8", "ann@x.io", "Owner"),
               member("9", "bob@x.io", "admin"), member("10", "cy@x.io", "member"),
               member("bob@x.io", "dee@x.io", "owner")};
  setTeamsFromMine({t}, {});
  struct Case {
    std::string team, author;
    bool admin;
  } cases[] = {
      {"t1", "  BOB@x.io ", true},  // letter case and blanks
      {"t1", "9", true},            // by user id
      {"t1", "gone@x.io", false},   // a removed member, whatever its role
      {"t1", "7", false},          {"t1", "ann@x.io", false},  // "Owner" is no owner
      {"t1", "cy@x.io", false},    {"t1", "", false},
      {"", "bob@x.io", false},     {"t2", "bob@x.io", false},  // unknown team
  };
  for (const Case& c : cases)
    EXPECT_EQ(teamAuthorIsAdmin(c.team, c.author), c.admin) << c.team << " " << c.author;
  // The e-mail of a member matches before a later member's user id: the
  // later "owner" whose user id is bob@x.io does not decide.
  TeamInfo u = teamOf("t3", "Three");
  u.members = {member("1", "x@x.io", "member"), member("x@x.io", "y@x.io", "owner")};
  setTeamsFromMine({t, u}, {});
  EXPECT_FALSE(teamAuthorIsAdmin("t3", "x@x.io"));
  // The person's own role.
  TeamInfo own = teamOf("t4", "Four", "Owner");
  // The own role is compared by exact letter case too, so "Owner" gives no admin rights. An
  // unknown team id also answers false.
  setTeamsFromMine({own}, {});
  EXPECT_FALSE(teamIsAdmin("t4"));
  EXPECT_FALSE(teamIsAdmin("nope"));
}

TEST(TeamRoles, AuthorIdentityFallsBack) {
  TeamEnv env;
  // The steps below add one source at a time, each outranking the one before: nothing gives "0",
  // then the transport's user, the account's user id and last its e-mail. With an e-mail already
  // present none of the weaker sources could be seen, hence the assertion.
  ASSERT_TRUE(loginIdentity().email.empty());
  EXPECT_EQ(teamAuthorIdentity(), "0");
  // Without an account record, the account the team transport acts as (a
  // person signed in over the platform link).
  team::TeamTransport tr = team::defaultTeamTransport();
  tr.keyStoreUser = [] { return std::string("5"); };
  team::setTeamTransport(tr);
  EXPECT_EQ(teamAuthorIdentity(), "5");
  setAccountUserID("42");
  EXPECT_EQ(teamAuthorIdentity(), "42");
  // The e-mail comes back trimmed and in lower case, so one person has one spelling as an author.
  setAccountEmail("  Me@X.io ");
  EXPECT_EQ(teamAuthorIdentity(), "me@x.io");
}

TEST(TeamPresence, OnlineWindowAndOwnRow) {
  TeamEnv env;
  setAccountUserID("5");
  bool linkUp = false;
  team::TeamTransport tr = team::defaultTeamTransport();
  // The lambda reads linkUp by reference, so a case can switch the link without installing another
  // transport.
  tr.onlineFor = [&](const std::string&) { return linkUp; };
  team::setTeamTransport(tr);
  noteTeamPresence("t1", "Ann@X.io");
  // A note without an author adds no entry; the set checked below holds one name only.
  noteTeamPresence("t1", "");
  noteTeamPresence("", "x");
  noteTeamPresence("t1", "ANN@x.io");  // one entry whatever the case
  EXPECT_EQ(teamOnlineAuthors("t1"), std::set<std::string>{"ann@x.io"});
  // The offsets in the table count from this moment. Ann is still online at 179 s and no longer at
  // 181 s, so the limit lies between the two.
  const SysTime seen = env.now();
  const std::vector<TeamMember> ms = {member("1", "ann@x.io", "member"),
                                      member("5", "me@x.io", "owner")};
  struct Case {
    std::chrono::seconds after;
    bool up;
    bool ann, me;
  } cases[] = {
      {179s, false, true, false},
      {181s, false, false, false},
      {181s, true, false, true},  // the link is up: the own row (by user id) only
      {179s, true, true, true},
  };
  for (const Case& c : cases) {
    // The clock is set from the fixed start and not advanced, so the cases do not add up. The last
    // case goes back from 181 s to 179 s and expects Ann online again, so a read after the window
    // must not delete her entry.
    env.setNow(seen + c.after);
    linkUp = c.up;
    std::vector<TeamMember> got = withOnline("t1", ms);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Online, c.ann) << c.after.count() << " up=" << c.up;
    EXPECT_EQ(got[1].Online, c.me) << c.after.count() << " up=" << c.up;
    EXPECT_EQ(got[0].Email, "ann@x.io");
  }
  // The installed lambda refers to the local linkUp, so the default transport goes back in before
  // that variable ends.
  team::setTeamTransport(team::defaultTeamTransport());
}

TEST(TeamSignature, OfTheList) {
  TeamEnv env;
  {
    // teamSignatureLocked leaves the locking to its caller. The block releases the lock before
    // setTeamsFromMine changes the same state.
    std::shared_lock lk(projects::teamStateLock().mu);
    EXPECT_EQ(teamSignatureLocked(), "");
  }
  TeamInfo t = teamOf("t1", "One", "owner", {project("p1"), project("p2")});
  t.keyVersion = 3;
  setTeamsFromMine({t}, {});
  std::shared_lock lk(projects::teamStateLock().mu);
  // The parts are team id, role and key version, then the project ids in brackets, each followed
  // by a comma. The team's name is not among them.
  EXPECT_EQ(teamSignatureLocked(), "t1/owner/3[p1,p2,];");
}

TEST(TeamPerson, Table) {
  struct Case {
    std::string text;
    bool person;
  } cases[] = {
      {"ann@x.io", true},          {"42", true},     {" 42 ", true},
      {"otter_6475", false},       {"agent", false}, {"", false},
      {"\xD9\xA4\xD9\xA2", false},  // Arabic-Indic digits
  };
  // An address or a number in ASCII digits is a person, with blanks around it ignored.
  // "otter_6475" ends in digits but has other characters, so it is none.
  for (const Case& c : cases)
    EXPECT_EQ(tasks::teamIsPerson(c.text), c.person) << c.text;
}

TEST(TeamList, DormantAndBack) {
  TeamEnv env;
  projects::testing::LogCapture log;
  TeamInfo a = teamOf("ta", "Alpha", "owner");
  TeamInfo b = teamOf("tb", "Beta");
  // The result says whether the list changed in a way that counts. Beta is passed first so that
  // the order read back must come from sorting.
  EXPECT_TRUE(setTeamsFromMine({b, a}, {}));
  std::vector<TeamInfo> known = knownTeams();
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].teamID, "ta");  // sorted by name
  markTeamNeedsRotation("tb", true);

  // Leaving a team out of the list is enough to park it; no separate call is made for "tb".
  EXPECT_TRUE(setTeamsFromMine({a}, {}));
  std::vector<DormantTeam> d = dormantTeams();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].team.teamID, "tb");
  EXPECT_EQ(d[0].status, "dormant");
  EXPECT_EQ(dormantSinceText(d[0].since), "2025-03-01T09:30:00Z");
  EXPECT_FALSE(teamNeedsRotation("tb"));  // parking clears the flag
  // teamRoleAnywhere also looks at dormant teams, while teamByID finds active ones only.
  EXPECT_EQ(teamRoleAnywhere("tb"), "member");
  EXPECT_FALSE(teamByID("tb"));

  env.advance(60s);
  EXPECT_TRUE(setTeamsFromMine({a, b}, {}));
  EXPECT_TRUE(dormantTeams().empty());
  EXPECT_TRUE(teamByID("tb"));
  EXPECT_TRUE(env.idle());
  EXPECT_TRUE(log.contains("team tb: active again (was dormant) — resuming with the keys it kept"));

  // An empty list parks every team.
  EXPECT_TRUE(setTeamsFromMine({}, {}));
  EXPECT_TRUE(knownTeams().empty());
  EXPECT_EQ(dormantTeams().size(), 2u);
  EXPECT_FALSE(isActiveTeamMember());
}

TEST(TeamList, ClosedStaysClosed) {
  TeamEnv env;
  projects::testing::LogCapture log;
  setTeamsFromMine({teamOf("t1", "One", "owner")}, {});
  dropTeamLocally("t1", "closed");
  const int64_t first = dormantTeams().at(0).since;
  env.advance(120s);
  // The second drop comes 120 s later with another status, yet both the status and the time of the
  // first must stand.
  dropTeamLocally("t1", "removed");
  std::vector<DormantTeam> d = dormantTeams();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].status, "closed");
  EXPECT_EQ(d[0].since, first);
  // Counting the lines shows that the repeated drop logs nothing.
  int lines = 0;
  for (const std::string& l : log.lines())
    if (l.find("team t1: no longer active here") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1);
  // A dormant owner still answers "owner", yet is no admin.
  EXPECT_EQ(teamRoleAnywhere("t1"), "owner");
  EXPECT_FALSE(teamIsAdmin("t1"));
  // Parking again with another status stamps a new time.
  {
    // Parking writes the state, so this caller takes the lock exclusively where the signature test
    // needs only a shared hold.
    std::unique_lock lk(projects::teamStateLock().mu);
    parkTeamDormantLocked("dormant", d[0].team);
  }
  // The times are in seconds: the clock moved 120 s after the first parking, so the new stamp is
  // first + 120.
  EXPECT_EQ(dormantTeams().at(0).since, first + 120);
}

TEST(TeamList, WhatCountsAsAChange) {
  TeamEnv env;
  TeamInfo t = teamOf("t1", "One", "member", {project("p1")});
  setTeamsFromMine({t}, {});
  struct Case {
    const char* what;
    std::function<void(TeamInfo&)> edit;
    bool changed;
  } cases[] = {
      {"names only",
       [](TeamInfo& x) {
         x.name = "Renamed";
         x.projects[0].name = "P";
       },
       false},
      {"a new project", [](TeamInfo& x) { x.projects.push_back(project("p2")); }, true},
      {"a new role", [](TeamInfo& x) { x.role = "admin"; }, true},
      {"a new key version", [](TeamInfo& x) { x.keyVersion = 2; }, true},
  };
  for (const Case& c : cases) {
    // Each case starts again from the plain team. Otherwise "a new role" would be compared with
    // the record that already had the extra project, and would count as a change for the wrong
    // reason.
    setTeamsFromMine({t}, {});
    TeamInfo next = t;
    c.edit(next);
    EXPECT_EQ(setTeamsFromMine({next}, {}), c.changed) << c.what;
  }
  // A team without a share mode keeps the one the known record had.
  t.shareMode = "save";
  setTeamsFromMine({t}, {});
  t.shareMode.clear();
  setTeamsFromMine({t}, {});
  EXPECT_EQ(teamByID("t1")->shareMode, "save");
}

TEST(TeamList, ShareModeRule) {
  TeamEnv env;
  // Three kinds of project: one without a mode, one with its own mode, and one with a registry
  // descriptor. Only the last resists a change of the team's mode.
  TeamProject none = project("p1");
  TeamProject own = project("p2", "", "push");
  TeamProject reg = project("p3", "", "push");
  reg.registry = nlohmann::json{{"id", "r3"}};
  TeamInfo t = teamOf("t1", "One", "owner", {none, own, reg});
  t.shareMode = "push";
  setTeamsFromMine({t}, {});
  setTeamShareMode("t1", "save");
  TeamInfo got = *teamByID("t1");
  EXPECT_EQ(got.shareMode, "save");
  EXPECT_EQ(got.projects[0].shareMode, "save");
  EXPECT_EQ(got.projects[1].shareMode, "save");
  EXPECT_EQ(got.projects[2].shareMode, "push");  // a registry descriptor keeps its mode
  // The same mode again changes no project.
  setTeamShareMode("t1", "save");
  EXPECT_EQ(teamByID("t1")->projects[2].shareMode, "push");
  // A team of one project: that project follows, descriptor or not.
  TeamInfo one = teamOf("t2", "Two", "owner", {reg});
  one.shareMode = "push";
  setTeamsFromMine({one}, {});
  setTeamShareMode("t2", "save");
  EXPECT_EQ(teamByID("t2")->projects[0].shareMode, "save");
}

TEST(TeamList, AccountFeed) {
  TeamEnv env;
  projects::testing::LogCapture log;
  TeamProject none = project("p1");
  TeamProject own = project("p2", "", "push");
  TeamProject reg = project("p3", "", "push");
  reg.registry = nlohmann::json{{"id", "r3"}};
  TeamInfo t = teamOf("t1", "One", "owner", {none, own, reg});
  t.shareMode = "push";
  t.members = {member("1", "a@x.io", "owner")};
  setTeamsFromMine({t, teamOf("t2", "Two")}, {});
  EXPECT_FALSE(isActiveTeamMember());  // no list was received yet

  // The entry has neither a name nor members and lists its projects by id alone. What the checks
  // below find beyond that comes from the record already known, including the descriptor that lets
  // "p3" keep "push".
  TeamHeartbeatEntry e;
  e.teamID = "t1";
  e.role = "owner";
  e.keyVersion = 1;
  e.projects = {"p1", "p2", "p3"};
  e.shareMode = "save";
  EXPECT_TRUE(setTeamsFromHeartbeat({e}));  // t2 left the list
  TeamInfo got = *teamByID("t1");
  EXPECT_EQ(got.name, "One");  // kept where the entry has none
  EXPECT_EQ(got.members.size(), 1u);
  EXPECT_EQ(got.projects[0].shareMode, "save");
  EXPECT_EQ(got.projects[1].shareMode, "save");
  EXPECT_EQ(got.projects[2].shareMode, "push");
  EXPECT_TRUE(isActiveTeamMember());
  ASSERT_EQ(dormantTeams().size(), 1u);
  EXPECT_EQ(dormantTeams()[0].status, "dormant");
  ASSERT_TRUE(env.idle());
  EXPECT_TRUE(
      log.contains("team(s) [t2]: no longer listed by the heartbeat and the server did "
                   "not say why: no person logged in on this computer is a member of "
                   "this team"));
}

}  // namespace
}  // namespace zv::teamrt
