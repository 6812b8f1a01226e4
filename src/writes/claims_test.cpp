/*
 * Exercises the claim calls against a temporary project folder, with the clock, host name and
 * session registry replaced by fakes that the fixture controls. A typical test creates claims,
 * then checks the returned result, the list from claimsLocal and the JSON file on disk. The fakes
 * read the fixture's own members, so a test ends a session or expires a claim by changing
 * `sessions` or `now` between two calls. They belong to the services object installed at that
 * moment, so a test that installs another one has to call setSeams again before it touches claims.
 */
#include "writes/claims.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testing/state_env.h"
#include "projects/datadir.h"
#include "projects/services.h"
#include "writes/claimpath.h"
#include "writes/claimrest.h"
#include "writes/testing/claims.h"

namespace zv::writes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Claims : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.tmp().sub("proj");
    fs::create_directories(root + "/src/auth");
    setSeams();
  }
  // The fakes, on the run installed now (a later run of the test sets them
  // on its own object again).
  void setSeams() {
    // Reads the member at each call, so `now += 11min` in a test body moves time for the claim
    // code at once.
    setClaimsClock([this] { return now; });
    setClaimsHostName([] { return "devbox"; });
    ClaimSessionServices s;
    // Copies the entry out of the map at each lookup; a status edited by a test takes effect on
    // the next lookup, and an unknown code gives nullopt.
    s.find = [this](std::string_view code) -> std::optional<ClaimSessionInfo> {
      auto it = sessions.find(std::string(code));
      if (it == sessions.end()) return std::nullopt;
      return it->second;
    };
    // Records the host and sub ids it was given and answers with one fixed code, so a test can
    // tell both whether it was reached and what arrived.
    s.restSession = [this](const std::string&, std::string_view, SysTime, std::string_view,
                           std::string_view host, std::string_view sub) {
      restCalls.push_back(std::string(host) + "|" + std::string(sub));
      return std::string("cc-99999999");
    };
    setClaimSessionServices(s);
  }
  // The fakes capture `this`, so they are cleared before the fixture is destroyed.
  void TearDown() override {
    setClaimSessionServices({});
    setClaimTeamHooks({});
    setClaimsClock({});
    setClaimsHostName({});
  }
  // A ttl left at 0 asks for the default lifetime, and an empty session leaves the agent name as
  // the owner's identity.
  ClaimCreateResult create(std::vector<std::string> paths, std::string agent,
                           std::string session = "", std::chrono::nanoseconds ttl = 0ns) {
    return claimCreate(root, paths, agent, session, "", ttl);
  }
  std::string file() const { return claimsFilePath(root); }

  // The test's own run: the tables it keeps start empty.
  projects::Services run_;
  // Holds on to run_, so it must be declared after it; env and the rest are then built with this
  // run already installed.
  projects::Services::Install installed_{run_};
  zv::testing::StateEnv env;
  std::string root;
  SysTime now = fromUnixSeconds(1'800'000'000);
  std::map<std::string, ClaimSessionInfo> sessions;
  std::vector<std::string> restCalls;
};

// Zero and negative lifetimes become the 2h default, and the others are held between 1min and 24h.
// The clock stands still during a call, so Until - Since is exactly the lifetime that was applied.
TEST_F(Claims, TimeToLiveIsBounded) {
  struct Case {
    std::chrono::nanoseconds ttl;
    std::chrono::nanoseconds want;
  };
  // 30s is raised to 1min and 48h is cut to 24h, while 90min passes unchanged. The parsed 1e30
  // arrives as the largest duration and is cut to 24h as well; -1e30 falls under the default rule
  // like -5s.
  const Case cases[] = {
      {0ns, 2h},
      {-5s, 2h},
      {30s, 1min},
      {90min, 90min},
      {48h, 24h},
      {parseClaimTTL("1e30"), 24h},
      {parseClaimTTL("-1e30"), 2h},
  };
  for (const Case& c : cases) {
    ClaimCreateResult r = create({"src/"}, "otter", "", c.ttl);
    ASSERT_TRUE(r.status.isOk()) << r.status.message();
    EXPECT_EQ(r.claim.Until - r.claim.Since, c.want) << c.ttl.count();
  }
}

// A bare JSON number counts seconds and a quoted string is read as duration text. Whatever cannot
// be used gives 0, which claimCreate then turns into its default.
TEST(ClaimTTL, RawValues) {
  struct Case {
    const char* raw;
    std::chrono::nanoseconds want;
  };
  // The two oversized inputs end differently: 9999999999h is about 3.6e22 ns, beyond the 9.2e18 of
  // a 64-bit count, and yields 0 as text, whereas the bare number 1e30 saturates at the maximum.
  const Case cases[] = {
      {"", 0ns},
      {"null", 0ns},
      {" \"90m\" ", 90min},
      {"5400", 5400s},
      {"1.5", 1500ms},
      {"2e3", 2000s},
      {"\"1h30m\"", 90min},
      {"\"1.5h\"", 90min},
      {"\"soon\"", 0ns},
      {"\"9999999999h\"", 0ns},  // refused by the duration reader: the default
      {"true", 0ns},
      {"1e30", std::chrono::nanoseconds::max()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseClaimTTL(c.raw), c.want) << c.raw;
}

// The limit applies after duplicates are merged, and a refused request stores nothing, not even
// its valid paths.
TEST_F(Claims, PathLimitCountsDistinctLockKeys) {
  std::vector<std::string> sixty;
  for (int i = 0; i < 50; ++i)
    sixty.push_back("f" + std::to_string(i) + ".go");
  // ./f0.go to ./f9.go repeat f0.go to f9.go, so these 60 spellings come down to 50 keys, exactly
  // the limit.
  for (int i = 0; i < 10; ++i)
    sixty.push_back("./f" + std::to_string(i) + ".go");  // same lock key
  ClaimCreateResult ok = create(sixty, "otter");
  ASSERT_TRUE(ok.status.isOk()) << ok.status.message();
  EXPECT_EQ(ok.claim.Paths.size(), 50u);

  std::vector<std::string> many;
  for (int i = 0; i < 51; ++i)
    many.push_back("g" + std::to_string(i) + ".go");
  ClaimCreateResult bad = create(many, "otter");
  EXPECT_EQ(bad.status.message(),
            "51 paths: at most 50 per claim — claim the folder (\"dir/\") instead");
  // The one claim is the accepted one from above; the refused 51 paths left no trace.
  EXPECT_EQ(claimsLocal(root).size(), 1u);

  // A path outside the project, or one no file can have, refuses the whole
  // claim with the reason.
  many.push_back("/etc/passwd");
  // The list now has 52 entries and is over the limit too, yet the message names the outside path:
  // that reason takes precedence over the count.
  ClaimCreateResult outside = create(many, "otter");
  EXPECT_EQ(outside.status.message(),
            "\"/etc/passwd\" lies outside the project — claim project-relative files or folders "
            "(\"dir/\" for a folder); nothing was claimed");
  EXPECT_EQ(outside.ignored, std::vector<std::string>{"/etc/passwd (outside the project)"});
  // A relative path that climbs out of the root is refused like an absolute one, and the valid
  // src/ beside it is not claimed either.
  ClaimCreateResult climbs = create({"src/", "../y"}, "otter");
  EXPECT_NE(climbs.status.message().find("\"../y\" lies outside the project"), std::string::npos)
      << climbs.status.message();
  ClaimCreateResult longPath = create({"src/", std::string(100000, 'a')}, "otter");
  EXPECT_EQ(longPath.status.message(),
            "a path of 100000 bytes: at most 4096 per path — nothing was claimed");
  EXPECT_EQ(claimsLocal(root).size(), 1u);

  ClaimCreateResult none = create(std::vector<std::string>{}, "otter");
  EXPECT_EQ(none.status.message(),
            "no path to claim: give paths (project-relative files or folders, \"dir/\" for a "
            "folder)");

  // Case is kept: src and SRC/ are two folders here.
  ClaimCreateResult two = create({"src", "SRC/", "src/"}, "heron");
  // "src" comes back as "src/", so the last entry repeats the first and is merged into it; the
  // order of first appearance is kept.
  EXPECT_EQ(two.claim.Paths, (std::vector<std::string>{"src/", "SRC/"}));
}

// Two claims belong to one owner when they share a session, when one session is the parent of the
// other, or when the names match regardless of case. Overlaps are reported for other owners, but
// the new claim is still made.
TEST_F(Claims, ConflictsOnlyWithOtherOwners) {
  sessions["cc-00000001"] = {"cc-00000001", "otter", "", "active", "hook"};
  // The third field names the parent session. The agent name stays empty on purpose, which the
  // lookup by name below depends on.
  sessions["cc-00000002"] = {"cc-00000002", "", "cc-00000001", "active", "hook"};  // sub-agent
  ClaimCreateResult first = create({"src/"}, "", "cc-00000001");
  ASSERT_TRUE(first.status.isOk());
  EXPECT_TRUE(first.conflicts.empty());

  EXPECT_TRUE(create({"src/a.go"}, "", "cc-00000001").conflicts.empty());  // same session
  EXPECT_TRUE(create({"src/a.go"}, "", "cc-00000002").conflicts.empty());  // its sub-agent
  // Same name; the sub-agent, which declared none, is another owner to a name.
  ClaimCreateResult byName = create({"src/a.go"}, "OTTER");
  // Three claims overlap src/a.go by now. The two of session cc-00000001 carry the name otter,
  // which equals OTTER without regard to case, so the nameless sub-agent's claim is the one left.
  ASSERT_EQ(byName.conflicts.size(), 1u);
  EXPECT_EQ(byName.conflicts[0].session, "cc-00000002");

  // Four claims exist, but src/auth/x.go overlaps just the folder src/, not the file src/a.go, and
  // lib/ overlaps nothing yet. In the conflict, `paths` lists the other side's paths and `mine`
  // the requested ones that hit them.
  ClaimCreateResult other = create({"src/auth/x.go", "lib/"}, "heron");
  ASSERT_EQ(other.conflicts.size(), 1u);
  const ClaimConflict& c = other.conflicts[0];
  EXPECT_EQ(c.claimID, first.claim.ID);
  EXPECT_EQ(c.agent, "otter");  // the session's declared name
  EXPECT_EQ(c.session, "cc-00000001");
  EXPECT_EQ(c.source, "local");
  EXPECT_EQ(c.paths, std::vector<std::string>{"src/"});
  EXPECT_EQ(c.mine, std::vector<std::string>{"src/auth/x.go"});
  EXPECT_EQ(claimConflictToJson(c)["until"], formatRFC3339Nano(first.claim.Until));
}

TEST_F(Claims, EndedSessionsAndExpiryLoseTheirClaims) {
  sessions["cc-00000001"] = {"cc-00000001", "otter", "", "active", "hook"};
  create({"src/"}, "", "cc-00000001");
  // This owner has no session that could end, so the claim goes by time alone.
  create({"lib/"}, "heron", "", 10min);
  EXPECT_EQ(claimsLocal(root).size(), 2u);
  // Nothing tells the claim code about this change; the next claimsLocal looks the session up and
  // leaves its claim out.
  sessions["cc-00000001"].status = "ended";
  std::vector<FileClaim> left = claimsLocal(root);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Paths, std::vector<std::string>{"lib/"});
  // The sweeper's tick removes the expired one and the file goes with it.
  now += 11min;
  // Moving the clock does not touch the disk by itself, so the file is still there until the tick
  // runs.
  ASSERT_TRUE(fs::exists(file()));
  claimsSweepTick(now);
  EXPECT_FALSE(claimsAnyLocal());
  EXPECT_FALSE(fs::exists(file()));
}

// The arguments after the root are claim id, paths, session and agent name. A given session
// decides over the name, so a wrong code with the right name releases nothing. With paths,
// lib/x.go hits the owner's lib/ claim, while docs/ hits heron's claim and leaves it alone.
TEST_F(Claims, ReleaseByIDOwnerAndPaths) {
  sessions["cc-00000001"] = {"cc-00000001", "otter", "", "active", "hook"};
  FileClaim a = create({"src/"}, "otter", "cc-00000001").claim;
  FileClaim b = create({"lib/"}, "otter", "cc-00000001").claim;
  FileClaim c = create({"docs/"}, "heron").claim;
  FileClaim anon = create({"x/"}, "").claim;
  EXPECT_EQ(anon.Agent, "");

  // The name matches but the session code differs: nothing.
  EXPECT_TRUE(claimRelease(root, "", {}, "cc-0000000f", "otter").empty());
  // Nobody named: nothing, not even the claim without an owner.
  EXPECT_TRUE(claimRelease(root, "", {}, "", "").empty());
  // With paths: only the owner's claims that overlap them.
  EXPECT_EQ(claimRelease(root, "", {"lib/x.go", "docs/"}, "cc-00000001", ""),
            std::vector<std::string>{b.ID});
  // By id: another agent's claim stays, a claim without an owner goes.
  EXPECT_TRUE(claimRelease(root, c.ID, {}, "", "mallory").empty());
  // The claim has neither session nor name, so there is no owner to compare with and a caller of
  // another name may release it by id.
  EXPECT_EQ(claimRelease(root, anon.ID, {}, "", "someone"), std::vector<std::string>{anon.ID});
  // Without paths: every claim of the owner.
  EXPECT_EQ(claimRelease(root, "", {}, "", "heron"), std::vector<std::string>{c.ID});
  // Claims b, anon and c are gone, but a remains, so the file has to stay until the next release.
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(claimRelease(root, "", {}, "cc-00000001", ""), std::vector<std::string>{a.ID});
  EXPECT_FALSE(fs::exists(file()));  // the last one deletes claims.json
}

TEST_F(Claims, FileFormAndReloadAfterRestart) {
  // The lifetimes are chosen around the 10 minutes that pass later: the 1h claim outlives them and
  // the 5min one does not. "/" stands for the whole project and has to survive the trip through
  // the file.
  FileClaim live = create({"src/", "/"}, "otter", "", 1h).claim;
  FileClaim soon = create({"lib/"}, "heron", "", 5min).claim;
  Result<std::string> text = readFile(file());
  ASSERT_TRUE(text.isOk());
  // The line break and single blank pin the indentation of the written file, not just its content.
  EXPECT_NE(text.value().find("\n \"version\": 1,"), std::string::npos) << text.value();
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask strips the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  nlohmann::json j = nlohmann::json::parse(text.value());
  ASSERT_EQ(j["claims"].size(), 2u);
  // No team hook is set in this test, so no keys were published and the field is left out rather
  // than written empty.
  EXPECT_FALSE(j["claims"][0].contains("team_keys"));

  // A restart (a run of its own): the table is empty, the file is read at
  // the first touch.
  projects::Services restarted;
  projects::Services::Install installed(restarted);
  // The new services object has none of the fakes yet; without this call the reload would not run
  // on the fixture's clock and sessions.
  setSeams();
  now += 10min;
  ::testing::internal::CaptureStderr();
  // This is the first touch in the new run, so the file is loaded inside the stderr capture and
  // the log line can be checked.
  std::vector<FileClaim> back = claimsLocal(root);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].ID, live.ID);
  EXPECT_EQ(back[0].Source, "local");
  EXPECT_EQ(back[0].Paths, live.Paths);
  EXPECT_EQ(back[0].Since, live.Since);
  EXPECT_NE(log.find("claims: 1 claim(s) of " + root + " reloaded after the start"),
            std::string::npos)
      << log;
  // Loading also rewrites the file: the expired lib/ claim is gone from disk, not just from the
  // returned list.
  nlohmann::json again = nlohmann::json::parse(readFile(file()).value());
  ASSERT_EQ(again["claims"].size(), 1u);
  EXPECT_EQ(again["claims"][0]["id"], live.ID);
  (void)soon;
}

TEST_F(Claims, InvalidFileIsIgnoredThenReplaced) {
  // No claim has been written yet, and an ofstream does not create missing folders.
  fs::create_directories(fs::path(file()).parent_path());
  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // the first read.
  std::ofstream(file()) << "{not json";
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(claimsLocal(root).empty());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("is not valid JSON, ignored"), std::string::npos);
  // The unreadable content does not block new claims; the write replaces it with valid JSON
  // holding the one new claim.
  create({"src/"}, "otter");
  nlohmann::json j = nlohmann::json::parse(readFile(file()).value());
  EXPECT_EQ(j["claims"].size(), 1u);
}

TEST_F(Claims, TeamHooksAreConsulted) {
  ClaimTeamHooks h;
  std::vector<std::string> released;
  // The returned keys are stored in the claim's teamKeys, mark it as a team claim and go into the
  // file as team_keys.
  h.publish = [](const FileClaim& c) {
    return std::vector<std::string>{".zorvane-claims/devbox/" + c.ID + "/src/"};
  };
  h.release = [&](const std::map<std::string, std::vector<std::string>>& keys) {
    for (const auto& [r, ks] : keys)
      released.insert(released.end(), ks.begin(), ks.end());
  };
  // Stands for a teammate's claim; its src/a.go lies inside the src/ claimed below and so must
  // show up as a conflict.
  h.team = [](const std::string&, bool) {
    FileClaim t;
    t.ID = "c_7_7";
    t.Paths = {"src/a.go"};
    t.Source = "team";
    t.Holder = "ann@example.com";
    return std::vector<FileClaim>{t};
  };
  setClaimTeamHooks(h);
  ClaimCreateResult r = create({"src/"}, "otter");
  EXPECT_TRUE(r.claim.Team);
  ASSERT_EQ(r.conflicts.size(), 1u);
  EXPECT_EQ(r.conflicts[0].source, "team");
  EXPECT_EQ(claimWho(r.conflicts[0]), "teammate ann@example.com");
  nlohmann::json j = nlohmann::json::parse(readFile(file()).value());
  EXPECT_EQ(j["claims"][0]["team_keys"].size(), 1u);
  // Given the id and no caller at all, the release goes through although otter owns the claim. The
  // release hook must receive the very keys that publish returned.
  claimRelease(root, r.claim.ID, {}, "", "");
  EXPECT_EQ(released, r.claim.teamKeys);
}

// The warning spells out the first four conflicts and counts the rest, so five give a0 to a3's
// entries and "and 1 more".
TEST_F(Claims, WarningLabelsAndPairs) {
  std::vector<ClaimConflict> five;
  for (int i = 0; i < 5; ++i) {
    ClaimConflict c;
    c.claimID = "c_" + std::to_string(i);
    c.agent = "a" + std::to_string(i);
    c.source = "local";
    c.paths = {"src/"};
    five.push_back(c);
  }
  five[0].session = "cc-0a1b2c3d";
  five[0].agent = "otter_6475";
  // Runs of blanks and line breaks in a note shrink to one blank, which keeps the warning on a
  // single line.
  five[0].note = "the   login\nflow";
  std::string w = claimWarningText(five);
  EXPECT_EQ(w.rfind("another live agent works on overlapping paths: otter_6475 (cc-0a1b2c3d) "
                    "claimed src/ (the login flow); a1 claimed src/; ",
                    0),
            0u)
      << w;
  EXPECT_NE(w.find("; a3 claimed src/; and 1 more. Claims are advisory"), std::string::npos);
  EXPECT_EQ(claimWarningText({}), "");

  ClaimConflict same;
  // Name and session code are equal apart from case, so the label shows the code once instead of
  // repeating it in brackets.
  same.agent = "cc-0a1b2c3d";
  same.session = "cc-0A1B2C3D";
  EXPECT_EQ(claimWho(same), "cc-0a1b2c3d");
  EXPECT_EQ(claimWho(ClaimConflict{}), "another agent");
  // A team conflict without a holder falls back to the same label as a wholly empty one, not to
  // "teammate" with nothing after it.
  ClaimConflict team;
  team.source = "team";
  EXPECT_EQ(claimWho(team), "another agent");

  FileClaim folder = create({"src/"}, "otter").claim;
  FileClaim file = create({"src/a.go"}, "heron").claim;
  create({"src/a.go"}, "otter");  // same owner as the first: no pair with it
  FileClaim t1, t2;
  t1.Source = t2.Source = "team";
  t1.Paths = t2.Paths = {"src/"};
  // Three local and two team claims make 10 possible pairs. The two otter claims share an owner
  // and t1 with t2 is not compared, which leaves 8.
  Json pairs = claimOverlapPairs(claimsLocal(root), {t1, t2});
  // folder-file, folder-t1, folder-t2, file-t1, file-t2, file-3rd, 3rd-t1, 3rd-t2.
  ASSERT_EQ(pairs.size(), 8u) << pairs.dump();
  EXPECT_EQ(pairs[0]["a_claim"], folder.ID);
  EXPECT_EQ(pairs[0]["b_claim"], file.ID);
  EXPECT_EQ(pairs[0]["text"], "heron claimed src/a.go, overlapping src/ claimed by otter");
  // "an agent" labels a side without a name. The local claims all have names here, so seeing it on
  // both sides would mean that t1 was paired with t2.
  for (const Json& p : pairs)
    EXPECT_FALSE(p["a"] == "an agent" && p["b"] == "an agent");  // two team claims never pair
}

// A name in the body beats the name passed beside it, and a bound session beats the body's session
// id. An id that is not a known code goes to restSession, which supplies one.
TEST_F(Claims, CallerFromBodyAndRegistry) {
  sessions["cc-0123abcd"] = {"cc-0123abcd", "otter", "", "active", "rest"};
  // The blanks around the code are trimmed before the lookup; otherwise it would not match the
  // registry.
  ClaimCallerIdent a = claimCaller(root, "", "", {"", " cc-0123abcd ", "", ""});
  EXPECT_EQ(a.session, "cc-0123abcd");
  EXPECT_EQ(a.agent, "otter");  // the declared name
  ClaimCallerIdent b = claimCaller(root, "", "heron", {"", "session-abc def", "", ""});
  EXPECT_EQ(b.session, "");  // a host id with a blank is dropped
  EXPECT_EQ(b.agent, "heron");
  // Neither a code found in the registry nor a dropped host id may open a session through
  // restSession.
  EXPECT_TRUE(restCalls.empty());
  ClaimCallerIdent c = claimCaller(root, "", "heron", {"", "session-abcdef123456", "sub 1", ""});
  EXPECT_EQ(c.session, "cc-99999999");
  // "sub 1" contains a blank and is dropped on its own, so the host id still arrives and the entry
  // ends right after the bar.
  EXPECT_EQ(restCalls, std::vector<std::string>{"session-abcdef123456|"});
  ClaimCallerIdent d = claimCaller(root, "cx-00000000", "heron", {"kite", "cc-0123abcd", "", ""});
  EXPECT_EQ(d.session, "cx-00000000");  // the bound session wins
  EXPECT_EQ(d.agent, "kite");
}

TEST_F(Claims, HooksWarningOnlyForMCPOnlySessions) {
  sessions["cc-0000000a"] = {"cc-0000000a", "otter", "", "active", "mcp-connection"};
  sessions["cc-0000000b"] = {"cc-0000000b", "heron", "", "active", "hook"};
  // Starts from the services already set and replaces one function, so the fixture's `find` keeps
  // working.
  ClaimSessionServices s = claimSessionServices();
  s.hooksStatus = [](SysTime) {
    return std::make_pair(std::string("14:05"), std::string("hooks"));
  };
  setClaimSessionServices(s);
  std::string w = claimHooksWarning("cc-0000000a");
  EXPECT_EQ(w.rfind("Zorvane has seen no hook from this session (known only from its MCP "
                    "connection)",
                    0),
            0u);
  EXPECT_NE(w.find("Check GET /api/project/<id>/claims before editing a file. The old account "
                   "plugin \"Zorvane\" 3.5.1 was seen at 14:05. Zorvane is integrated"),
            std::string::npos)
      << w;
  // " (hooks)" is 8 characters long; the second string of the hooksStatus pair closes the text.
  EXPECT_EQ(w.substr(w.size() - 8), " (hooks)");
  // A session known through a hook, an unknown code and an empty code all give no warning.
  EXPECT_EQ(claimHooksWarning("cc-0000000b"), "");
  EXPECT_EQ(claimHooksWarning("cc-0000000c"), "");
  EXPECT_EQ(claimHooksWarning(""), "");
}

}  // namespace
}  // namespace zv::writes
