/*
 * Exercises the usage policy end to end against temporary projects: which policy governs a folder,
 * the caps in force on a day, the notice text, the timeline notes and the members' answer. The
 * fixture registers one team project and one solo project, and its team lookups read a shared team
 * object, so a test changes the team's policy by assigning to that object. The account policy
 * instead goes through the real setter, after which the fixture waits for the background note. Raw
 * token rows are written straight to the usage store, while the members' test fills the team
 * project's own daily rows and calls the route with stubbed manager services.
 */
#include "usage/policy.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/testing/localzone.h"
#include "platform/tasks.h"
#include "projects/registry.h"
#include "projects/teamstub.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"
#include "usage/api.h"
#include "usage/costs.h"
#include "usage/rebuild.h"
#include "usage/store.h"

namespace zv::usage {
namespace {

using projects::TeamUsagePolicy;

// A text that does not parse marks the test as failed but still yields an empty policy, so the
// caller can carry on without dereferencing an empty optional.
TeamUsagePolicy policy(const std::string& json) {
  std::optional<TeamUsagePolicy> p = projects::teamUsagePolicyFromJson(Json::parse(json));
  EXPECT_TRUE(p) << json;
  return p ? *p : TeamUsagePolicy{};
}

// Writes one raw row directly, without resetting the today-tokens cache, which is what lets the
// cache test see stale totals. Rows that should add up need different sessions: 100 tokens under
// "s" and 200 under "s2" give 300 for the day. A failed assertion here leaves only this helper,
// not the calling test.
void putRaw(const std::string& day, const std::string& tool, int64_t tokens,
            const std::string& session = "s") {
  UsageSessionRow r;
  r.Day = day;
  r.Tool = tool;
  r.Session = session;
  r.Model = "m";
  r.Tokens.Input = tokens;
  Result<projects::DbRef> db = usageDB();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->update([&](kv::Tx& tx) {
    return (*tx.createBucketIfNotExists(kUsageSessionsBucket))
        ->put(usageSessionKey(r), encodeJSON(usageSessionRowToJson(r)));
  }));
}

// Fixture with project "pt" in a folder that belongs to team "t1" and project "ps" in a folder of
// no team, so the two policy scopes can be compared side by side.
class UsagePolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    team_->teamID = "t1";
    team_->name = "Team";
    teamRoot_ = env_.makeRoot("team");
    soloRoot_ = env_.makeRoot("solo");
    // The callback ignores the list it is given and returns a new one, so the registered projects
    // are exactly these two.
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"pt", "TeamProj", teamRoot_, false},
                                     {"ps", "Solo", soloRoot_, false}};
    });
    projects::TeamServices ts;
    const std::string root = teamRoot_;
    // The folder is captured by value, so the lookup does not depend on the fixture member. A
    // folder other than the team's yields nullopt, which puts it under the account policy.
    ts.teamProjectForRoot =
        [root](const std::string& r) -> std::optional<projects::TeamProjectRef> {
      if (r == root) return projects::TeamProjectRef{"t1", "tp1"};
      return std::nullopt;
    };
    // The lookups hold their own shared pointer, so the team object outlives the fixture if they
    // do. They copy the object at call time, so a policy a test assigns later is seen by the next
    // lookup.
    auto team = team_;
    ts.teamByID = [team](const std::string& id) -> std::optional<projects::TeamInfo> {
      if (id == team->teamID) return *team;
      return std::nullopt;
    };
    ts.knownTeams = [team] { return std::vector<projects::TeamInfo>{*team}; };
    projects::setTeamServices(std::move(ts));
  }
  // Waits for background notes first, as they work on projects that the fixture is about to
  // destroy. The upper services are then cleared because the members' test installs callbacks that
  // refer to its own local variables, which must not be called from a later test.
  void TearDown() override {
    (void)tasks_.waitIdle(std::chrono::seconds(60));
    setUsageUpperServices({});
  }
  // The account policy set as the feed would, waiting for its note.
  void setAccount(std::optional<TeamUsagePolicy> p) {
    // The setter starts the note in the background. Waiting for it means a test can read timelines
    // and the stored fingerprints straight away, and that two policies set in a row are noted one
    // after the other.
    setAccountUsagePolicy(std::move(p));
    ASSERT_TRUE(tasks_.waitIdle(std::chrono::seconds(60)));
  }

  ::zv::testing::ScopedLocalZone zone_{"Europe/Rome"};
  // Declaration order matters: members are destroyed in reverse, so the installed task group and
  // the group itself go before the project environment their tasks use.
  projects::testing::ProjectsEnv env_;
  platform::TaskGroup tasks_{"policy-test"};
  platform::TaskGroup::Install installTasks_{tasks_};
  std::shared_ptr<projects::TeamInfo> team_ = std::make_shared<projects::TeamInfo>();
  std::string teamRoot_, soloRoot_;
};

TEST_F(UsagePolicy, WhichPolicyAndTheCapsInForce) {
  // Entry order decides here: in March 2026 the dated 100/200 entry comes first and wins, and
  // outside March the open 1/2 entry applies. The codex entry has no cap above 0 and gives
  // nothing, gemini_cli shows that a maximum alone is enough, and cursor is not a capped tool.
  const std::string two = R"({"caps":[
      {"tool":"claude_code","warn_tokens":100,"max_tokens":200,"period_start":"2026-03-01","period_end":"2026-03-31"},
      {"tool":"claude_code","warn_tokens":1,"max_tokens":2},
      {"tool":"codex","warn_tokens":0,"max_tokens":0},
      {"tool":"gemini_cli","max_tokens":9},
      {"tool":"cursor","warn_tokens":5}]})";
  // One row sets both policies and names the folder to ask about. The first and last rows set a
  // policy for the other scope only and expect no caps, so neither scope falls back on the other.
  struct Case {
    bool team;
    std::optional<std::string> teamPolicy, accountPolicy;
    std::string day;
    std::map<std::string, std::pair<int64_t, int64_t>> want;
  } cases[] = {
      // A team without policy ignores the account's.
      {true, std::nullopt, two, "2026-03-10", {}},
      {false,
       std::nullopt,
       two,
       "2026-03-10",
       {{"claude_code", {100, 200}}, {"gemini_cli", {0, 9}}}},
      // Inclusive period bounds; after the period the second entry wins.
      {false,
       std::nullopt,
       two,
       "2026-03-01",
       {{"claude_code", {100, 200}}, {"gemini_cli", {0, 9}}}},
      {false,
       std::nullopt,
       two,
       "2026-03-31",
       {{"claude_code", {100, 200}}, {"gemini_cli", {0, 9}}}},
      {false, std::nullopt, two, "2026-04-01", {{"claude_code", {1, 2}}, {"gemini_cli", {0, 9}}}},
      {true, two, std::nullopt, "2026-02-28", {{"claude_code", {1, 2}}, {"gemini_cli", {0, 9}}}},
      {false, two, std::nullopt, "2026-03-10", {}},
  };
  for (const Case& c : cases) {
    // Both policies are assigned in each round, also when absent, so nothing is left over from the
    // previous case.
    team_->usagePolicy = c.teamPolicy ? std::optional(policy(*c.teamPolicy)) : std::nullopt;
    setAccount(c.accountPolicy ? std::optional(policy(*c.accountPolicy)) : std::nullopt);
    std::map<std::string, std::pair<int64_t, int64_t>> got;
    // Caps are turned into plain pairs because UsageCap declares no comparison, while maps of
    // pairs compare directly.
    for (const auto& [tool, cap] : usageEffectiveCaps(c.team ? teamRoot_ : soloRoot_, c.day))
      got[tool] = {cap.WarnTokens, cap.MaxTokens};
    EXPECT_EQ(got, c.want) << c.team << " " << c.day;
  }
  // Scope and organisation.
  team_->usagePolicy = policy(two);
  // The organisation is reported without its surrounding spaces; once it is empty, the team's name
  // "Team" takes its place.
  team_->organization = "  Acme  ";
  UsagePolicyFor t = usagePolicyForRoot(teamRoot_);
  EXPECT_EQ(t.scope, "team");
  EXPECT_EQ(t.org, "Acme");
  team_->organization = "";
  EXPECT_EQ(usagePolicyForRoot(teamRoot_).org, "Team");
  setAccount(std::nullopt);
  EXPECT_EQ(usagePolicyForRoot(soloRoot_).scope, "");
}

// Follows one account policy through the store, the view, a later run and its withdrawal.
TEST_F(UsagePolicy, AccountPolicyPersistsAndTheView) {
  setAccount(policy(R"({"caps":[{"tool":"codex","warn_tokens":10,"max_tokens":20}],
      "plans":[{"id":"a","tool":"codex","plan":"plus","monthly_usd":20}],
      "member_caps":[{"member_email":"x@y","tool":"codex","warn_tokens":1,"max_tokens":2}],
      "updated_at":"2026-12-01T10:00:00Z","updated_by":"Boss@X"})"));
  Json stored;
  ASSERT_TRUE(usageMetaGet("account_policy", stored));
  EXPECT_EQ(stored["caps"][0]["max_tokens"], 20);
  std::optional<UsagePolicyView> v = usagePolicyView("");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->json["scope"], "account");
  EXPECT_EQ(v->json["org"], "");
  EXPECT_EQ(v->json["updated_by"], "Boss@X");
  EXPECT_EQ(v->json["plans"].size(), 1u);
  // The view leaves out the per-member caps, so other members' limits do not travel with the usage
  // answers.
  EXPECT_FALSE(v->json.contains("member_caps"));
  // The cap has no period, so it is in force on whatever day the test runs.
  EXPECT_EQ(v->json["in_force"]["codex"]["warn_tokens"], 10);
  ASSERT_EQ(v->plans.size(), 1u);
  EXPECT_EQ(v->plans[0].Plan, "plus");
  EXPECT_FALSE(usagePolicyView("nope"));
  EXPECT_FALSE(usagePolicyView("pt"));  // the team has no policy
  {
    // After a restart the policy is read back from the store.
    auto later = projects::testing::laterRun(env_);
    std::optional<TeamUsagePolicy> again = accountUsagePolicy();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->caps.at(0).maxTokens, 20);
  }
  setAccount(std::nullopt);
  // Withdrawing overwrites the record with null instead of deleting it, so the read still succeeds
  // and the value has to be checked.
  ASSERT_TRUE(usageMetaGet("account_policy", stored));
  EXPECT_TRUE(stored.is_null());
  EXPECT_FALSE(usagePolicyView(""));
}

// Checks the notice for each level, then the life of the cache by counting how often the raw rows
// are read.
TEST_F(UsagePolicy, NoticeLinesOrderAndCache) {
  const SysTime now = nowTime();
  const std::string today = usageDay(now);
  // No caps: the answer unchanged and today's tokens never read.
  putRaw(today, "claude_code", 5000);
  EXPECT_EQ(usageBudgetNoticeAppend(soloRoot_, "answer"), "answer");
  EXPECT_EQ(usageTodayTokensReads(), 0);

  // Against these caps Claude Code's 5000 tokens reach its maximum of 5000, and Codex's 100 equal
  // its warning of 100, so both limits are inclusive. Gemini CLI has rows for yesterday only and
  // gets no line.
  setAccount(policy(R"({"caps":[{"tool":"codex","warn_tokens":100,"max_tokens":300},
      {"tool":"claude_code","warn_tokens":1000,"max_tokens":5000},
      {"tool":"gemini_cli","warn_tokens":10,"max_tokens":0}]})"));
  putRaw(today, "codex", 100);
  putRaw(usageDayShift(today, -1), "gemini_cli", 99);  // another day counts nothing
  const std::string maxLine =
      "Usage notice: today Claude Code has used 5.0k tokens on this machine, at or past the daily "
      "MAXIMUM of 5.0k set in the organisation's web console. Do only what is essential, do not "
      "start large tasks, and tell the user before continuing.";
  const std::string warnLine =
      "Usage notice: today Codex CLI has used 100 tokens on this machine, past the daily warning "
      "of "
      "100 set in the organisation's web console. Keep steps small and do not read files you do "
      "not need.";
  // One line per tool: at the maximum, the warning line is not added as well. Claude Code comes
  // first although the policy lists Codex first.
  EXPECT_EQ(usageBudgetNotice(soloRoot_, now), maxLine + "\n" + warnLine);
  EXPECT_EQ(usageBudgetNoticeAppend(soloRoot_, "answer"), maxLine + "\n" + warnLine + "\n\nanswer");
  EXPECT_EQ(usageBudgetNotice(teamRoot_, now), "");  // the team has no policy

  // From the cache for 20 s: new rows are not seen until it ends or is reset.
  const int64_t reads = usageTodayTokensReads();
  // Brings Codex to 100 + 200 = 300, exactly its maximum, but the cached total of 100 still yields
  // the warning line.
  putRaw(today, "codex", 200, "s2");
  EXPECT_EQ(usageBudgetNotice(soloRoot_, now + std::chrono::seconds(19)),
            maxLine + "\n" + warnLine);
  EXPECT_EQ(usageTodayTokensReads(), reads);
  const std::string codexMax =
      "Usage notice: today Codex CLI has used 300 tokens on this machine, at or past the daily "
      "MAXIMUM of 300 set";
  // The cache is valid for less than 20 seconds: at 19 it still answers, at exactly 20 the rows
  // are read again.
  EXPECT_NE(usageBudgetNotice(soloRoot_, now + std::chrono::seconds(20)).find(codexMax),
            std::string::npos);
  EXPECT_EQ(usageTodayTokensReads(), reads + 1);
  // Ten tokens meet Gemini CLI's warning of 10; its maximum of 0 means no maximum, so only a
  // warning can appear.
  putRaw(today, "gemini_cli", 10);
  // The last read was made for a time one second before the next call, so without this reset the
  // new row would stay unseen.
  usageBudgetCacheReset();
  EXPECT_NE(usageBudgetNotice(soloRoot_, now + std::chrono::seconds(21)).find("Gemini CLI"),
            std::string::npos);
  EXPECT_EQ(usageTodayTokensReads(), reads + 2);
}

TEST(UsageNoticeTok, ShortTexts) {
  // The unit is chosen before rounding: 999999 is below a million, so it stays in thousands and
  // 999.999 rounds to "1000.0k". Billions carry two decimals, the smaller units one.
  const std::pair<int64_t, const char*> cases[] = {
      {999, "999"},      {1000, "1.0k"},    {1500, "1.5k"},        {999999, "1000.0k"},
      {1000000, "1.0M"}, {2500000, "2.5M"}, {1234567890, "1.23B"},
  };
  for (const auto& [n, want] : cases)
    EXPECT_EQ(usageNoticeTok(n), want) << n;
}

TEST_F(UsagePolicy, FingerprintsAndSentences) {
  TeamUsagePolicy p = policy(R"({"caps":[{"tool":"codex","warn_tokens":1,"max_tokens":2},
      {"tool":"claude_code","warn_tokens":3,"max_tokens":4,"period_start":"2026-01-01"},
      {"tool":"codex","warn_tokens":5,"max_tokens":6,"period_end":"2026-02-01"}],
      "plans":[{"id":"a","tool":"codex","plan":"pro","name":"Pro","monthly_usd":200,"max_tokens":7}],
      "updated_by":"  Boss@X "})");
  // Both codex caps appear in policy order with the claude_code entry between them skipped, then
  // the plan. The plan gives no warning, so it prints as 0; its name and price do not appear.
  EXPECT_EQ(usagePolicyFingerprint(p, "codex"), "c1/2//;c5/6//2026-02-01;p0/7//");
  EXPECT_EQ(usagePolicyFingerprint(p, "claude_code"), "c3/4/2026-01-01/");
  EXPECT_EQ(usagePolicyFingerprint(p, "gemini_cli"), "");
  EXPECT_EQ(usagePolicyFingerprint(std::nullopt, "codex"), "");
  // The undated 1/2 entry comes before the 5/6 entry, so it supplies the numbers although both
  // cover this day.
  EXPECT_EQ(
      usagePolicySentence(p, "codex", true, "2026-01-15"),
      "The manager (Boss@X) set the usage caps for Codex CLI in the organisation's web console: "
      "warning 1, maximum 2 tokens a day.");
  // The cap starts on 2026-01-01, one day after the day asked about, so the sentence speaks of
  // plans and no cap in force. Outside a team it says "You" and leaves out who made the change.
  EXPECT_EQ(usagePolicySentence(p, "claude_code", false, "2025-12-31"),
            "You changed the usage plans for Claude Code in the organisation's web console: no "
            "daily cap in force today.");
  // Without an author the brackets disappear too, and a warning of 0 is written as "none".
  p.updatedBy = "";
  p.caps[0].warnTokens = 0;
  EXPECT_EQ(
      usagePolicySentence(p, "codex", true, "2026-01-15"),
      "The manager set the usage caps for Codex CLI in the organisation's web console: warning "
      "none, maximum 2 tokens a day.");
}

// The steps build on each other: each policy is compared with the fingerprints the previous step
// stored, and events stay in the timelines, so the later counts include the earlier ones.
TEST_F(UsagePolicy, PolicyNotesInEveryProjectOfTheScope) {
  Result<projects::SessionsDBPtr> teamDB = projects::sdbRegistryGet(teamRoot_);
  Result<projects::SessionsDBPtr> soloDB = projects::sdbRegistryGet(soloRoot_);
  ASSERT_TRUE(teamDB && soloDB);
  auto notes = [](const projects::SessionsDBPtr& sdb) {
    projects::EventFilter f;
    f.Kind = "usage";
    std::vector<projects::Event> out;
    for (projects::Event& e : projects::listEvents(sdb, f))
      if (e.Action == "updated") out.push_back(std::move(e));
    return out;
  };
  const std::string base = R"({"caps":[{"tool":"codex","warn_tokens":1000,"max_tokens":2000}],
      "plans":[{"id":"a","tool":"claude_code","plan":"pro","name":"Pro","monthly_usd":20}],
      "updated_by":"Boss@X.io"})";
  // The first sighting is silent.
  setAccount(policy(base));
  // The account's note has already run while the team had no policy. That did not count as a
  // sighting, so the note below is the team's first and stays silent.
  team_->usagePolicy = policy(base);
  usagePolicyNote(nowTime());
  EXPECT_TRUE(notes(*soloDB).empty());
  EXPECT_TRUE(notes(*teamDB).empty());
  Json seen;
  ASSERT_TRUE(usageMetaGet("policy_seen", seen));
  // A scope's own key marks it as seen, and "scope|tool" keys hold the fingerprints. The mark is
  // what tells a first sighting from a tool that newly gained caps.
  EXPECT_EQ(seen["account"], "1");
  EXPECT_EQ(seen["team:t1"], "1");
  EXPECT_EQ(seen["account|codex"], "c1000/2000//");

  // A plan's name or price: silent.
  TeamUsagePolicy renamed = policy(base);
  // Neither name nor price is part of the fingerprint, so the comparison finds nothing changed.
  renamed.plans[0].name = "Pro max";
  renamed.plans[0].monthlyUSD = 99;
  setAccount(renamed);
  EXPECT_TRUE(notes(*soloDB).empty());

  // A cap change: one event in every project of the account scope only.
  TeamUsagePolicy raised = policy(base);
  raised.caps[0].maxTokens = 3000000;
  setAccount(raised);
  std::vector<projects::Event> got = notes(*soloDB);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ObjectID, "usage_caps:codex");
  EXPECT_EQ(got[0].Author, "boss@x.io");
  EXPECT_EQ(got[0].Agent, kUsagePolicyAgent);
  EXPECT_EQ(got[0].Summary,
            "You set the usage caps for Codex CLI in the organisation's web console: warning 1.0k, "
            "maximum 3.0M tokens a day.");
  EXPECT_TRUE(notes(*teamDB).empty());

  // Every cap and plan of a tool removed: the mark goes.
  TeamUsagePolicy none = policy(base);
  // Starting again from the base also undoes the raise, so codex goes from 3000000 back to 2000
  // and is noted along with claude_code, whose last plan disappears.
  none.plans.clear();
  setAccount(none);
  got = notes(*soloDB);
  ASSERT_EQ(got.size(), 3u);  // the raise before, then Codex back and Claude Code
  bool removed = false;
  for (const projects::Event& e : got)
    if (e.ObjectID == "usage_caps:claude_code") {
      removed = true;
      // 28 is the length of the expected ending, so this compares just the end of the sentence.
      EXPECT_EQ(e.Summary.substr(e.Summary.size() - 28), "no daily cap in force today.");
    }
  EXPECT_TRUE(removed);
  ASSERT_TRUE(usageMetaGet("policy_seen", seen));
  EXPECT_FALSE(seen.contains("account|claude_code"));

  // A team policy change goes to the team's project, by "The manager".
  team_->usagePolicy->caps[0].warnTokens = 1500;
  // Editing the team object starts no background task, unlike setting the account policy, so the
  // note is called by hand.
  usagePolicyNote(nowTime());
  got = notes(*teamDB);
  ASSERT_EQ(got.size(), 1u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(got[0].Summary.rfind("The manager (Boss@X.io) set the usage caps for Codex CLI", 0),
            0u);
}

// The body stays null when the response is not valid JSON.
struct Answer {
  int status = 0;
  Json body;
};

TEST_F(UsagePolicy, MembersAgainstTheCaps) {
  Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(teamRoot_);
  ASSERT_TRUE(sdb);
  const SysTime now = nowTime();
  const std::string today = usageDay(now);
  const std::string y = usageDayShift(today, -1);
  // Three levels for one tool: policy caps of 100/200, plan caps of 10/20, and a 0/0 entry for one
  // member, whose address differs in case from the stored rows.
  team_->usagePolicy = policy(R"({"caps":[{"tool":"codex","warn_tokens":100,"max_tokens":200}],
      "plans":[{"id":"p","tool":"codex","plan":"plus","monthly_usd":20,"warn_tokens":10,"max_tokens":20}],
      "member_caps":[{"member_email":"Zed@X","tool":"codex","warn_tokens":0,"max_tokens":0}]})");
  auto row = [](std::string day, std::string member, std::string tool, int64_t n,
                int64_t hits = 0) {
    UsageDaily d;
    d.Day = std::move(day);
    d.Member = std::move(member);
    d.Tool = std::move(tool);
    d.Model = "m";
    d.Tokens.Input = n;
    d.LimitHits = hits;
    return d;
  };
  // These daily rows go into the team project's own store, not the machine's usage store. Bob's
  // large claude_code row must not count, since the calls ask for codex.
  ASSERT_TRUE((*sdb)->knowledge()->update([&](kv::Tx& tx) {
    return usageAddDailyTx(
        tx, {row(today, "me@x", "codex", 150), row(y, "me@x", "codex", 250, 2),
             row(today, "bob@x", "codex", 15), row(y, "bob@x", "codex", 25),
             row(today, "zed@x", "codex", 5000), row(today, "local", "codex", 9),
             row(today, "gone@x", "codex", 1), row(today, "bob@x", "claude_code", 99999)});
  }));
  UsageUpperServices up;
  // Stands in for the manager check and grants access at once; the expectation inside confirms
  // that the route asks for administrator rights.
  up.managerContext = [&](web::Response&, const std::string& id,
                          bool admin) -> std::optional<UsageManagerCtx> {
    EXPECT_TRUE(admin);
    UsageManagerCtx c;
    c.projectID = id;
    c.root = teamRoot_;
    c.sdb = *sdb;
    c.teamID = "t1";
    c.teamProjectID = "tp1";
    c.me = "me@x";
    c.admin = true;
    return c;
  };
  // "Me@X" here and "me@x" in the rows must be matched as one member. The roster also covers an
  // empty name, a removed member and one without rows.
  up.managerRoster = [](const UsageManagerCtx&) {
    return std::vector<UsageRosterMember>{{"Me@X", "Me", "owner", "active", ""},
                                          {"bob@x", "Bob", "member", "active", ""},
                                          {"zed@x", "", "member", "active", ""},
                                          {"gone@x", "Gone", "member", "removed", ""},
                                          {"new@x", "New", "member", "active", ""}};
  };
  setUsageUpperServices(up);
  auto call = [](const std::string& q) {
    web::Request r = web::Request::make("GET", "/api/usage/members?" + q);
    web::TestResponse w;
    routeUsage(w, r, "/members");
    Answer a;
    a.status = w.status();
    if (Result<Json> j = parseJSON(w.body)) a.body = *j;
    return a;
  };
  Answer bad = call("project=pt&tool=cursor");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "tool must be claude_code, codex or gemini_cli");

  // An unreadable start becomes the first day of the current month, and an end in the future
  // becomes today.
  Answer a = call("project=pt&tool=codex&from=garbage&to=2999-01-01");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["from"], usageMonthRange(now).first);
  EXPECT_EQ(a.body["to"], today);
  EXPECT_EQ(a.body["team_sharing_active"], true);

  Answer b = call("project=pt&tool=codex&from=" + y + "&to=" + today);
  ASSERT_EQ(b.status, 200);
  std::vector<std::string> order;
  // The period totals are zed 5000, me 150 + 250 = 400, bob 15 + 25 = 40 and new 0. The checks
  // below pick members by index and rely on this order.
  for (const Json& m : b.body["members"])
    order.push_back(m["email"]);
  // By period, then e-mail; "local" and removed members left out; a roster
  // member without rows has an empty row.
  EXPECT_EQ(order, (std::vector<std::string>{"zed@x", "me@x", "bob@x", "new@x"}));
  const Json& me = b.body["members"][1];
  EXPECT_EQ(me["name"], "Me");
  EXPECT_EQ(me["today"], 150);
  EXPECT_EQ(me["period"], 400);
  EXPECT_EQ(me["blocks"], 2);
  // The caller's own row follows the policy's caps: yesterday over the
  // maximum, today over the warning.
  EXPECT_EQ(me["over_max"], 1);
  // A day over the maximum also counts as over the warning: 250 passes 200 and 100, 150 passes
  // only 100, which gives one and two days.
  EXPECT_EQ(me["over_warn"], 2);
  EXPECT_EQ(me["warn_tokens"], 100);
  EXPECT_EQ(me["max_tokens"], 200);
  // Another member follows the plan's caps.
  const Json& bob = b.body["members"][2];
  // With 10/20, Bob's 25 passes both limits and his 15 only the warning; against the policy's
  // 100/200 neither day would count.
  EXPECT_EQ(bob["over_max"], 1);
  EXPECT_EQ(bob["over_warn"], 2);
  EXPECT_EQ(bob["max_tokens"], 20);
  // A member cap of 0/0 gives no caps at all.
  const Json& zed = b.body["members"][0];
  // Even 5000 tokens count as no warning day, because the 0/0 entry replaces the plan's caps
  // instead of falling through to them.
  EXPECT_EQ(zed["over_warn"], 0);
  EXPECT_EQ(zed["max_tokens"], 0);
  EXPECT_FALSE(zed.contains("name"));
  EXPECT_EQ(b.body["members"][3]["period"], 0);

  // Without a manager context: the least form's refusal.
  setUsageUpperServices({});
  // A known project without manager services is refused with 409, whereas an unknown project gives
  // 404.
  EXPECT_EQ(call("project=pt&tool=codex").status, 409);
  EXPECT_EQ(call("project=nope&tool=codex").status, 404);
}

TEST_F(UsagePolicy, PlansPerMember) {
  // Plan "b" ended in 2020 and is not current on the day asked about, which leaves "plus" and
  // "max" to be copied per member.
  TeamUsagePolicy p = policy(R"({"plans":[
      {"id":"a","tool":"codex","plan":"plus","monthly_usd":20},
      {"id":"b","tool":"claude_code","plan":"pro","monthly_usd":20,"period_end":"2020-01-01"},
      {"id":"c","tool":"claude_code","plan":"max","monthly_usd":100}]})");
  std::vector<UsageRosterMember> roster = {{"A@x", "", "owner", "active", ""},
                                           {"b@x", "", "member", "removed", ""},
                                           {"", "", "member", "active", ""},
                                           {"c@x", "", "member", "active", ""}};
  std::vector<UsagePlan> got = usageTeamPlansPerMember(p, roster, "2026-12-01");
  std::vector<std::string> seen;
  for (const UsagePlan& x : got)
    seen.push_back(x.Member + ":" + x.Plan);
  // Sorting keeps the check independent of whether the copies come grouped by member or by plan.
  // Two eligible members times two current plans make four entries, with "A@x" in lower case.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a@x:max", "a@x:plus", "c@x:max", "c@x:plus"}));
  EXPECT_TRUE(usageTeamPlansPerMember(std::nullopt, roster, "2026-12-01").empty());
}

}  // namespace
}  // namespace zv::usage
