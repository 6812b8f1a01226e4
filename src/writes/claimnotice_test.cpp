/*
 * Checks the wording of claim texts and the rules for when an editor is warned and an owner is
 * messaged. The fixture gives each test its own services object, a claims clock that moves only
 * when the test moves it, and a fake session registry fed from two containers. Tests create
 * claims, step the clock, call the warning or notice function and then take the owner's inbox, so
 * each inbox check covers just the messages posted since the previous one. The last test sends a
 * real file change through the index watcher instead of calling the notice directly.
 */
#include "writes/claimnotice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/testing/state_env.h"
#include "index/indexer.h"
#include "index/install.h"
#include "index/seams.h"
#include "index/settings.h"
#include "index/store.h"
#include "index/testing/settings.h"
#include "index/watcher.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "writes/agentmsg.h"
#include "writes/claimteam.h"
#include "writes/testing/claims.h"
#include "writes/testing/fakelocks.h"

namespace zv::writes {
namespace {

using namespace std::chrono_literals;
using testing::FakeLockService;

ClaimConflict conflict(std::string agent, std::string session, std::string source,
                       std::string holder, std::vector<std::string> paths) {
  ClaimConflict c;
  // The ID is joined before the moves below, while agent, session and holder still hold their
  // text.
  c.claimID = "c_" + agent + session + holder;
  c.agent = std::move(agent);
  c.session = std::move(session);
  c.source = std::move(source);
  c.holder = std::move(holder);
  c.paths = std::move(paths);
  return c;
}

// A name that matches the session code apart from case is printed once, as with "CC-0A1B2C3D"; a
// different name is followed by the code in brackets. A team conflict goes by its holder, and one
// with nothing to show becomes "another agent".
TEST(ClaimTexts, LabelsOfConflictsAndClaims) {
  struct Case {
    ClaimConflict c;
    std::string who;
  } cases[] = {
      {conflict("otter_6475", "cc-0a1b2c3d", "local", "", {}), "otter_6475 (cc-0a1b2c3d)"},
      {conflict("cc-0a1b2c3d", "cc-0a1b2c3d", "local", "", {}), "cc-0a1b2c3d"},
      {conflict("CC-0A1B2C3D", "cc-0a1b2c3d", "local", "", {}), "CC-0A1B2C3D"},
      {conflict("otter_6475", "", "local", "", {}), "otter_6475"},
      {conflict("", "cc-0a1b2c3d", "local", "", {}), "cc-0a1b2c3d"},  // its display name
      {conflict("", "", "team", "ann@example.com", {}), "teammate ann@example.com"},
      {conflict("", "", "team", "", {}), "another agent"},
      {conflict("", "", "local", "", {}), "another agent"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(claimWho(c.c), c.who) << c.who;

  FileClaim team;
  team.Source = "team";
  team.Holder = "ann@example.com";
  EXPECT_EQ(claimOwnerLabel(team), "teammate ann@example.com");
  FileClaim local;
  // The session alone labels the claim until an agent name is set, which then takes its place. A
  // claim with neither is "an agent", not the "another agent" that claimWho gives for a conflict.
  local.Session = "cc-0a1b2c3d";
  EXPECT_EQ(claimOwnerLabel(local), "cc-0a1b2c3d");
  local.Agent = "otter";
  EXPECT_EQ(claimOwnerLabel(local), "otter");
  EXPECT_EQ(claimOwnerLabel(FileClaim{}), "an agent");
}

// The two texts cut at different lengths. claimWarningText shows four of the five conflicts and
// six of the seven paths of the fourth, hence "+1" and "and 1 more"; claimEditSentence shows three
// conflicts and leaves out their paths.
TEST(ClaimTexts, ListsOfConflictsAreCut) {
  const SysTime since = fromUnixSeconds(1'765'879'200);
  const SysTime until = since + 2h;
  const std::string s = claimClockText(since), u = claimClockText(until);
  std::vector<ClaimConflict> cs = {
      conflict("a1", "", "local", "", {"src/"}),
      conflict("a2", "cc-0a1b2c3d", "local", "", {"src/a.go"}),
      conflict("", "", "team", "ann@example.com", {"/"}),
      conflict("", "", "local", "", {"lib/", "a", "b", "c", "d", "e", "f"}),
      conflict("a5", "", "local", "", {"x/"}),
  };
  cs[0].since = since;
  cs[0].until = until;
  // The run of spaces and the line break each shrink to one space, and the text is then cut after
  // 60 characters, in the middle of "part".
  cs[0].note = "fixing   the\nlogin flow of the whole service, every single part of it";
  cs[2].until = until;
  EXPECT_EQ(claimWarningText(cs),
            "another live agent works on overlapping paths: a1 claimed src/ until " + u +
                " (fixing the login flow of the whole service, every single par…); a2 "
                "(cc-0a1b2c3d) claimed src/a.go; teammate ann@example.com claimed (the whole "
                "project) until " +
                u +
                "; another agent claimed lib/, a, b, c, d, e, +1; and 1 more. Claims are "
                "advisory: coordinate (agents_msg) or pick other files; nothing is blocked.");
  EXPECT_EQ(claimWarningText({}), "");

  // Four conflicts remain, one over the three that claimEditSentence shows, so its tail also reads
  // "and 1 more".
  cs.pop_back();
  EXPECT_EQ(claimEditSentence("src/a.go", cs),
            "file src/a.go claimed by a1 since " + s + " until " + u +
                " (fixing the login flow of the whole service, every single par…); a2 "
                "(cc-0a1b2c3d); teammate ann@example.com until " +
                u +
                "; and 1 more claim(s): coordinate (agents_msg to a1) or pick other files. "
                "Claims are advisory: this edit goes on; the holder has been told.");
  // A team claim first: nobody to write to.
  EXPECT_EQ(claimEditSentence("x.go", {cs[2]}),
            "file x.go claimed by teammate ann@example.com until " + u +
                ": coordinate (agents_msg) or pick other files. Claims are advisory: this edit "
                "goes on; the holder has been told.");
}

// The claims of one project with a fake session registry and the claims
// clock in the test's hand.
class ClaimNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    setSeams();
    root = env.tmp().sub("proj");
    std::filesystem::create_directories(root + "/src");
  }
  // The fakes, on the run installed now (a case in a run of its own sets them
  // on its object again).
  void setSeams() {
    // The lambda reads the fixture's now on each call, so a test moves claim times just by
    // changing that member.
    setClaimsClock([this] { return now; });
    setClaimsHostName([] { return std::string("box"); });
    installClaimTeamHooks();
    ClaimSessionServices s;
    s.find = [this](std::string_view code) -> std::optional<ClaimSessionInfo> {
      // Counts lookups, so a test can prove that a call returned before it asked for a session.
      ++finds;
      auto it = sessions.find(std::string(code));
      if (it == sessions.end()) return std::nullopt;
      return it->second;
    };
    s.recent = [this](const std::string&, SysTime at, std::chrono::nanoseconds window) {
      std::vector<ClaimSessAct> out;
      // Keeps a session whose age equals the window, and applies the window to the claims time
      // passed in, not to the real clock.
      for (const ClaimSessAct& a : recent)
        if (at - a.at <= window) out.push_back(a);
      return out;
    };
    setClaimSessionServices(std::move(s));
  }
  // The clock and session fakes capture this, so they are taken out while the fixture still
  // exists.
  void TearDown() override {
    setClaimSessionServices({});
    setClaimTeamHooks({});
    setClaimsClock({});
    setClaimsHostName({});
  }
  FileClaim claim(const std::vector<std::string>& paths, const std::string& agent,
                  const std::string& session = "") {
    // Two hours outlast the clock steps of the tests here, which add up to little more than half
    // an hour, so no claim ends in the middle of a test.
    ClaimCreateResult r = claimCreate(root, paths, agent, session, "", 2h);
    EXPECT_TRUE(r.status.isOk()) << r.status.message();
    return r.claim;
  }
  // The texts of the messages waiting for a reader (taken).
  std::vector<std::string> inbox(const std::string& reader) {
    std::vector<std::string> out;
    for (const DeliveredMsg& m : agentMsgFetchN(root, reader, 0).messages) {
      EXPECT_EQ(m.from, "zorvane");
      out.push_back(m.text);
    }
    return out;
  }
  void active(const std::string& code, const std::string& declared, SysTime at) {
    recent.push_back(ClaimSessAct{code, declared, at});
  }

  // The test's own run: the tables it keeps start empty.
  projects::Services run_;
  // Declared after run_ and before the other members: the run is installed before they are built,
  // and it is uninstalled after they are gone but before run_ itself is destroyed.
  projects::Services::Install installed_{run_};
  zv::testing::StateEnv env;
  SysTime now = fromUnixSeconds(1'765'879'200);
  std::string root;
  std::map<std::string, ClaimSessionInfo> sessions;
  std::vector<ClaimSessAct> recent;
  std::atomic<int> finds{0};
};

// The session code is the telling editor here: past the early return it would be passed to
// claimDeclaredName, while "bob" is used as a name directly.
TEST_F(ClaimNotices, NoClaimAnywhereAnswersAtOnceWithoutASessionLookup) {
  EXPECT_EQ(claimEditWarning(root, "src/a.go", "cc-0a1b2c3d"), "");
  EXPECT_EQ(claimEditWarning(root, "src/a.go", "bob"), "");
  claimWatchNotice(root, "src/a.go");
  EXPECT_EQ(finds.load(), 0);
  EXPECT_EQ(agentMsgStore().sizeOf(root), 0u);
}

TEST_F(ClaimNotices, EditorsAreWarnedOncePerClaimEveryFifteenMinutesAndOwnersTold) {
  const FileClaim c = claim({"src/"}, "owner_a");
  const std::string since = claimClockText(c.Since), until = claimClockText(c.Until);
  const std::string bobWarning = "claim: file src/a.go claimed by owner_a since " + since +
                                 " until " + until +
                                 ": coordinate (agents_msg to owner_a) or pick other files. "
                                 "Claims are advisory: this edit goes on; the holder has been "
                                 "told.";
  auto told = [&](const std::string& editor) {
    return "Zorvane claim: " + editor + " is editing src/a.go, inside your claim " + c.ID +
           " since " + since + ". Coordinate with agents_msg to " + editor +
           " (claims are advisory: nothing was blocked).";
  };
  // The minute between claim and edit shows that "since" prints the claim's start and not the time
  // of the warning.
  now += 1min;
  EXPECT_EQ(claimEditWarning(root, "src/a.go", "bob"), bobWarning);
  EXPECT_EQ(inbox("owner_a"), std::vector<std::string>{told("bob")});

  // 14 minutes after bob's warning he is still held back, and src/b.go changes nothing because the
  // warned key holds the claim's ID and not the path. Carol has a key of her own, so she is warned
  // and the owner hears of her alone.
  now += 14min;
  EXPECT_EQ(claimEditWarning(root, "src/a.go", "bob"), "");
  EXPECT_EQ(claimEditWarning(root, "src/b.go", "bob"), "");  // the same claim
  EXPECT_EQ(claimEditWarning(root, "src/a.go", "carol"),
            "claim: file src/a.go claimed by owner_a since " + since + " until " + until +
                ": coordinate (agents_msg to owner_a) or pick other files. Claims are advisory: "
                "this edit goes on; the holder has been told.");
  EXPECT_EQ(inbox("owner_a"), std::vector<std::string>{told("carol")});

  now += 1min;  // fifteen minutes after bob's warning
  EXPECT_EQ(claimEditWarning(root, "src/a.go", "bob"), bobWarning);
  EXPECT_EQ(inbox("owner_a"), std::vector<std::string>{told("bob")});

  // The owner's own edits and files outside the claim warn nobody.
  EXPECT_EQ(claimEditWarning(root, "src/c.go", "owner_a"), "");
  EXPECT_EQ(claimEditWarning(root, "lib/x.go", "dave"), "");
  EXPECT_TRUE(inbox("owner_a").empty());
}

// All four claims cover src/a.go, by directory, exact path, pattern and whole project. The line
// names three, yet the fourth owner is messaged too, because the cut applies to the text and not
// to the list of owners.
TEST_F(ClaimNotices, SessionCodeEditorsAndMoreClaimsThanShown) {
  sessions["cc-0a1b2c3d"] = ClaimSessionInfo{"cc-0a1b2c3d", "otter", "", "active", "hook"};
  claim({"src/"}, "o1");
  // With no agent name the owner falls back to the session code, so this message waits under
  // "cx-00000001".
  claim({"src/a.go"}, "", "cx-00000001");
  claim({"src/*.go"}, "o3");
  claim({"/"}, "o4");
  std::string w = claimEditWarning(root, "src/a.go", "cc-0a1b2c3d");
  EXPECT_EQ(w.rfind("claim: file src/a.go claimed by o1 since ", 0), 0u) << w;
  EXPECT_NE(w.find("; and 1 more claim(s): coordinate (agents_msg to o1)"), std::string::npos) << w;
  // Every owner is told, under the editor's declared name, the session
  // owner under its code.
  for (const std::string& owner : {"o1", "cx-00000001", "o3", "o4"}) {
    std::vector<std::string> got = inbox(owner);
    ASSERT_EQ(got.size(), 1u) << owner;
    EXPECT_EQ(got[0].rfind("Zorvane claim: otter is editing src/a.go, inside your claim c_", 0), 0u)
        << got[0];
  }
  // An unknown session code is named by its display name.
  EXPECT_NE(claimEditWarning(root, "src/b.go", "gm-0000000f"), "");
  EXPECT_EQ(inbox("o1")[0].rfind("Zorvane claim: gm-0000000f is editing src/b.go", 0), 0u);
}

// A team claim still warns the editor, but the text names nobody to write to and the message store
// stays empty.
TEST_F(ClaimNotices, TeamClaimsWarnButNobodyIsMessaged) {
  FakeLockService fake(root);
  fake.hold(".zorvane-claims/ws/c_7_1/src/", "7", "ann@example.com", "2026-12-16T09:30:00Z",
            "2026-12-16T11:30:00Z");
  const std::string since = claimClockText(parseRFC3339("2026-12-16T09:30:00Z").value());
  const std::string until = claimClockText(parseRFC3339("2026-12-16T11:30:00Z").value());
  EXPECT_EQ(claimEditWarning(root, "src/a.go", "bob"),
            "claim: file src/a.go claimed by teammate ann@example.com since " + since + " until " +
                until +
                ": coordinate (agents_msg) or pick other files. Claims are advisory: this edit "
                "goes on; the holder has been told.");
  EXPECT_EQ(agentMsgStore().sizeOf(root), 0u);
  // The edit warning reads the cached snapshot.
  const int calls = fake.snapshotCalls();
  // Another editor is needed: bob was already warned about this claim and would get an empty
  // answer. The unchanged call count shows that carol's warning came without a new snapshot.
  now += 1s;
  EXPECT_EQ(claimEditWarning(root, "src/b.go", "carol").rfind("claim: ", 0), 0u);
  EXPECT_EQ(fake.snapshotCalls(), calls);
}

// A notice needs three things: no note for the file up to 2 minutes old, no owner session within
// 10 minutes, and another session within 3. An owner seen 9 minutes ago silences it, one seen 11
// minutes ago does not. In the case with "cc-cccccccc" the code is not the claim's, and the
// declared name "owner_a" alone marks the session as the owner's.
TEST_F(ClaimNotices, DiskChangeNoticeRules) {
  const std::string owner = "cc-aaaaaaaa";
  const std::string other = "cc-bbbbbbbb";
  struct Case {
    std::string name;
    std::vector<ClaimSessAct> recent;  // times relative to now
    bool announced;                    // an edit announced a minute before
    bool notice;
  } cases[] = {
      {"owner silent, another session active 2 min ago", {{other, "", now - 2min}}, false, true},
      {"an edit announced 1 min ago", {{other, "", now - 2min}}, true, false},
      {"owner active 9 min ago", {{owner, "", now - 9min}, {other, "", now - 1min}}, false, false},
      {"owner's name active",
       {{"cc-cccccccc", "owner_a", now - 5min}, {other, "", now}},
       false,
       false},
      {"others only 4 min ago", {{other, "", now - 4min}}, false, false},
      {"owner 11 min ago, other now", {{owner, "", now - 11min}, {other, "", now}}, false, true},
      {"nobody", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a run of its own: no claim, notice or message left over.
    projects::Services caseRun;
    projects::Services::Install caseInstalled(caseRun);
    setSeams();
    // The claims file outlasts a run's memory; left in place, it could bring the previous case's
    // claim into this one.
    std::filesystem::remove(claimsFilePath(root));
    // The claim has both an agent name and a session. The message goes to the name, which is why
    // the inbox read below is "owner_a".
    const FileClaim cl = claim({"src/"}, "owner_a", owner);
    recent = c.recent;
    if (c.announced) {
      // The clock steps back and returns, so the note is one minute old while the session times,
      // fixed against now when the table was built, still hold.
      now -= 1min;
      // Writes the note directly, as claimEditWarning would also message the owner and the inbox
      // would no longer be empty.
      claimNoteEdit(root, "src/a.go", "", "bob");
      now += 1min;
    }
    claimWatchNotice(root, "src/a.go");
    std::vector<std::string> got = inbox("owner_a");
    if (!c.notice) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "Zorvane claim: src/a.go (inside your claim " + cl.ID +
                          ") changed on disk at " + claimClockText(now) +
                          " and no edit hook said who changed it (an edit through Bash/a "
                          "script/git, or a session without the Zorvane hooks). If it was not "
                          "you, another agent did: check git diff src/a.go before you go on.");
  }
}

// Three changes give one message: src/b.go falls under the claim just reported for src/a.go, and
// the lib/ claim has no owner to write to.
TEST_F(ClaimNotices, OneDiskChangeNoticePerClaimEveryFifteenMinutes) {
  claim({"src/"}, "owner_a");
  claim({"lib/"}, "");  // no owner: nobody to tell
  active("cc-bbbbbbbb", "", now);
  claimWatchNotice(root, "src/a.go");
  claimWatchNotice(root, "src/b.go");
  claimWatchNotice(root, "lib/x.go");
  EXPECT_EQ(inbox("owner_a").size(), 1u);
  // Looks past owner_a's inbox to the whole root, so a message posted to anyone for the lib/ claim
  // would show.
  EXPECT_EQ(agentMsgStore().sizeOf(root), 1u);
  now += 14min;
  // The other session is renewed at each step. Left at its old time it would be outside the 3
  // minutes, and the silence would no longer prove the limit per claim.
  recent = {{"cc-bbbbbbbb", "", now}};
  claimWatchNotice(root, "src/a.go");
  EXPECT_TRUE(inbox("owner_a").empty());
  // Exactly 15 minutes after the first notice, the earliest moment at which another may go out.
  now += 1min;
  recent = {{"cc-bbbbbbbb", "", now}};
  claimWatchNotice(root, "src/a.go");
  EXPECT_EQ(inbox("owner_a").size(), 1u);

  // An edit announced through the edit warning keeps the next change quiet
  // for two minutes.
  now += 15min;
  recent = {{"cc-bbbbbbbb", "", now}};
  EXPECT_NE(claimEditWarning(root, "src/a.go", "bob"), "");
  EXPECT_EQ(inbox("owner_a").size(), 1u);  // the edit warning's message
  // The note is now exactly 2 minutes old and still counts. The other session is also 2 minutes
  // old, inside its 3, so it is not the cause of the silence; one second later the note has lapsed
  // and the notice goes out.
  now += 2min;
  claimWatchNotice(root, "src/a.go");
  EXPECT_TRUE(inbox("owner_a").empty());
  now += 1s;
  recent = {{"cc-bbbbbbbb", "", now}};
  claimWatchNotice(root, "src/a.go");
  EXPECT_EQ(inbox("owner_a").size(), 1u);
}

TEST_F(ClaimNotices, OverlapPairs) {
  FileClaim a = claim({"src/"}, "alice");
  now += 1s;
  FileClaim b = claim({"src/a.go", "docs/"}, "bob");
  now += 1s;
  // The owner differs from the first claim's only in case and counts as the same one, so src/ and
  // src/x/ make no pair.
  claim({"src/x/"}, "Alice");  // alice's own: no pair with her first claim
  std::vector<FileClaim> local = claimsLocal(root);
  ASSERT_EQ(local.size(), 3u);

  FileClaim t1, t2;
  t1.ID = "c_7_1";
  t1.Source = t2.Source = "team";
  t1.Holder = "ann@example.com";
  t1.Paths = {"docs/a.md"};
  t2.ID = "c_8_1";
  t2.Paths = {"docs/"};

  Json pairs = claimOverlapPairs(local, {t1, t2});
  // Bob's claim is in all three pairs: with alice over src/, and with each team claim over docs/.
  // The path lists hold just what overlaps, so docs/ is absent from his side of the first pair.
  ASSERT_EQ(pairs.size(), 3u) << pairs.dump();
  EXPECT_EQ(pairs[0]["a"], "alice");
  EXPECT_EQ(pairs[0]["a_claim"], a.ID);
  EXPECT_EQ(pairs[0]["a_paths"], Json::array({"src/"}));
  EXPECT_EQ(pairs[0]["b"], "bob");
  EXPECT_EQ(pairs[0]["b_claim"], b.ID);
  EXPECT_EQ(pairs[0]["b_paths"], Json::array({"src/a.go"}));
  EXPECT_EQ(pairs[0]["text"], "bob claimed src/a.go, overlapping src/ claimed by alice");
  EXPECT_EQ(pairs[1]["text"],
            "teammate ann@example.com claimed docs/a.md, overlapping docs/ "
            "claimed by bob");
  EXPECT_EQ(pairs[2]["text"], "an agent claimed docs/, overlapping docs/ claimed by bob");
  // Two team claims never pair.
  EXPECT_TRUE(claimOverlapPairs({}, {t1, t2}).empty());
}

// The file watcher on a project: a claimed file changed by `sed -i` brings
// its silent owner the notice.
TEST_F(ClaimNotices, TheWatcherDeliversTheNotice) {
  index::installIndexServices();
  auto clock = std::make_shared<ManualClock>();
  index::testing::IndexSettingsAccess::setWatchTimings(index::indexSettings(),
                                                       index::WatchTimings{100ms, 250ms, clock});
  { std::ofstream(root + "/src/a.go") << "package a\n\nfunc F1() {}\n"; }
  index::IndexHooks hooks;
  // Connects the watcher to the notice; it is set before the watch starts, so the change made
  // below finds it in place.
  hooks.claimWatchNotice = claimWatchNotice;
  index::setIndexHooks(hooks);
  auto store = index::openStore(root);
  ASSERT_TRUE(store.isOk()) << store.message();
  ASSERT_TRUE(index::enrichAndSave(root, *store).isOk());

  const FileClaim c = claim({"src/a.go"}, "owner_a");
  // Only the watcher's manual clock advances in the loop below. The claims clock stays at now, so
  // this session remains one minute old however many rounds are needed.
  active("cc-bbbbbbbb", "", now - 1min);
  index::startWatchIfNeeded(root, *store);
  ASSERT_TRUE(index::waitWatchReady(root, 5s));
  // The change comes from a separate process and no edit is announced, so there is no note to
  // silence the notice.
  ASSERT_EQ(std::system(("sed -i 's/F1/G1/' '" + root + "/src/a.go'").c_str()), 0);
  std::vector<std::string> got;
  // The test does not control when the file system's report of the change reaches the watcher, so
  // it steps until the message arrives, at most 100 times.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    ASSERT_TRUE(clock->waitIdle());
    // 350ms is the sum of the two timings set above, so one step covers both.
    clock->advance(350ms);
    ASSERT_TRUE(clock->waitIdle());
    got = inbox("owner_a");
  }
  // The watchers have to end before the store they were started with is closed and the hooks are
  // cleared.
  index::stopWatch(root);
  EXPECT_TRUE(index::waitWatchersEnded(5s));
  (void)(*store)->close();
  index::setIndexHooks({});
  index::testing::IndexSettingsAccess::setWatchTimings(index::indexSettings(),
                                                       index::WatchTimings{});
  // Checked after the cleanup because a failed ASSERT returns from the test at once; here the
  // watch, hooks and timings are already reset.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind(
                "Zorvane claim: src/a.go (inside your claim " + c.ID + ") changed on disk at ", 0),
            0u)
      << got[0];
}

}  // namespace
}  // namespace zv::writes
