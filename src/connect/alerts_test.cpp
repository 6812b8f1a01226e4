/*
 * Checks alerts in three layers: their order, the sources that produce them, and the REST routes
 * with the dismiss and snooze state behind them. The source tests replace entries of an
 * AlertSources table with lambdas, then pass it to the alert functions through run() or an
 * alertEnv and compare the kinds, keys and texts that come back. The REST tests build on the same
 * fixture but install the table once in SetUp, so they steer later passes through fixture members
 * such as clock_ and produce_, which the lambdas read through this. The installed sources, the
 * cached pass and the alert state outlive a single call, so the order of requests, clock steps and
 * resets within a test matters.
 */
#include "connect/alerts.h"
#include "connect/testing/alerts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "agents/trace.h"
#include "base/files.h"
#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/testing/state_env.h"
#include "knowledge/level1.h"
#include "memory/notestore.h"
#include "platform/tasks.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "usage/collect.h"
#include "usage/policy.h"
#include "usage/readers.h"
#include "usage/store.h"
#include "usage/testing/seams.h"

namespace zv::connect {
namespace {

using namespace std::chrono_literals;

// The default key is built from the fields of a, because project and title have already been moved
// from by then. With project "beta" and title "b" it is "beta|b"; tests that have to tell apart
// alerts with equal names and titles pass a key of their own.
Alert mk(std::string sev, std::string project, std::string title, std::string key = "") {
  Alert a;
  a.Severity = std::move(sev);
  a.ProjectName = std::move(project);
  a.Title = std::move(title);
  a.Key = key.empty() ? a.ProjectName + "|" + a.Title : key;
  return a;
}

// Reduces a list to its keys in order, so that one comparison checks both which alerts are there
// and how they are sorted.
std::vector<std::string> keys(const std::vector<Alert>& v) {
  std::vector<std::string> out;
  for (const Alert& a : v)
    out.push_back(a.Key);
  return out;
}

// ---- Order -------------------------------------------------------------------

TEST(AlertsOrder, EdgeCases) {
  // Each row lists its input in pass order, and want holds the keys after sorting. Where two
  // alerts tie, want keeps the input order, which is what shows that the sort is stable.
  struct Case {
    const char* name;
    std::vector<Alert> in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"severity first",
       {mk("info", "a", "x", "i"), mk("warn", "a", "x", "w"), mk("error", "z", "x", "e")},
       {"e", "w", "i"}},
      {"unknown severity ranks with info, pass order kept",
       {mk("other", "a", "t", "o"), mk("info", "a", "t", "i")},
       {"o", "i"}},
      {"no project name first",
       {mk("warn", "beta", "t", "p"), mk("warn", "", "t", "m")},
       {"m", "p"}},
      {"names compared in lower case, pass order kept",
       {mk("warn", "beta", "b", "1"), mk("warn", "Beta", "a", "2"), mk("warn", "Alpha", "z", "3")},
       {"3", "1", "2"}},
      {"one project ordered by title",
       {mk("warn", "P", "b", "b"), mk("warn", "P", "a", "a"), mk("warn", "P", "c", "c")},
       {"a", "b", "c"}},
      {"titles in byte order",
       {mk("warn", "P", "b", "lb"), mk("warn", "P", "B", "ub")},
       {"ub", "lb"}},
  };
  for (const Case& c : cases) {
    // The sort works in place and the table is const, so each case sorts a copy.
    std::vector<Alert> v = c.in;
    alertsSortStable(v, alertsLess);
    EXPECT_EQ(keys(v), c.want) << c.name;
  }
}

// Names that differ only in case with equal and different titles: the
// comparison is no strict weak ordering. The sort must still give a
// permutation, keep the severity order and always give the same answer.
TEST(AlertsOrder, RandomizedCaseOnlyNamesStaysInRangeAndDeterministic) {
  // The fixed seed makes each run draw the same lists, so a round number printed by a failure can
  // be reproduced.
  std::mt19937 rng(42);
  const std::vector<std::string> names = {"beta", "Beta", "BETA", "bEta", "", "alpha", "Alpha"};
  // The title "a" is in the list twice on purpose of the draw: it comes up more often, which gives
  // more alerts with equal titles, while "b" and "B" differ in byte order.
  const std::vector<std::string> titles = {"a", "b", "B", "a"};
  const std::vector<std::string> sevs = {"error", "warn", "info"};
  for (int round = 0; round < 200; ++round) {
    std::vector<Alert> in;
    size_t n = 1 + rng() % 300;
    // The index becomes the key, so keys are unique within a round even when all other fields are
    // equal. That makes a lost, doubled or swapped alert visible in the key lists.
    for (size_t i = 0; i < n; ++i)
      in.push_back(mk(sevs[rng() % sevs.size()], names[rng() % names.size()],
                      titles[rng() % titles.size()], std::to_string(i)));
    std::vector<Alert> a = in, b = in;
    size_t calls = 0;
    // The lambda gives the same answers as alertsLess and counts the calls as well. The second
    // copy is sorted with the plain function, so equal key lists also show that the result depends
    // on the input alone.
    alertsSortStable(a, [&](const Alert& x, const Alert& y) {
      ++calls;
      return alertsLess(x, y);
    });
    alertsSortStable(b, alertsLess);
    ASSERT_EQ(keys(a), keys(b)) << "round " << round;
    std::vector<std::string> ka = keys(a), ki = keys(in);
    // Sorting both key lists removes the order and leaves the contents: equal lists mean that the
    // result is a permutation of the input.
    std::sort(ka.begin(), ka.end());
    std::sort(ki.begin(), ki.end());
    ASSERT_EQ(ka, ki) << "round " << round;
    // A lower rank is the more severe one. Severity has to ascend between neighbours even though
    // the name comparison below it is inconsistent for names that differ in case.
    for (size_t i = 1; i < a.size(); ++i)
      ASSERT_LE(alertSevRank(a[i - 1].Severity), alertSevRank(a[i].Severity));
    // A merge sort: at most n log2 n comparisons.
    EXPECT_LE(calls, n * 10);
  }
  // Where the order is consistent (all names distinct in lower case) it is
  // std::stable_sort's.
  std::vector<Alert> in;
  // The names p0 to p19 have no case variants, so the comparison is consistent here and handing it
  // to std::stable_sort is allowed. With the random lists above, that call would break its
  // precondition.
  for (int i = 0; i < 500; ++i)
    in.push_back(mk(sevs[rng() % 3], "p" + std::to_string(rng() % 20), titles[rng() % 4],
                    std::to_string(i)));
  std::vector<Alert> ours = in, std_ = in;
  alertsSortStable(ours, alertsLess);
  std::stable_sort(std_.begin(), std_.end(), alertsLess);
  EXPECT_EQ(keys(ours), keys(std_));
}

// ---- Sources through their seams ------------------------------------------------

class AlertsSourcesTest : public ::testing::Test {
 protected:
  // Starts from the default sources and replaces those that would look at sessions, the installed
  // tools or the machine with quiet answers. A test then sees just the alerts it asks for. The
  // caps, the usage figures and the plan hits are not replaced here.
  void SetUp() override {
    root_ = env_.makeRoot("proj");
    auto h = projects::sdbRegistryGet(root_);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
    src_ = alertSourceDefaults();
    // Captures this, not a copy of the list, so a test can assign sessions_ after SetUp and the
    // next run sees it. The connect status and recent_ work the same way.
    src_.sessions = [this](const std::string&, const projects::SessionsDBPtr&) {
      return sessions_;
    };
    src_.connectStatus = [this](const std::string&) { return statuses_; };
    // Codex and gemini answer with recent_; other providers count as recently used whatever the
    // flag says.
    src_.recentlyUsed = [this](const std::string& prov, SysTime) {
      return prov != "codex" && prov != "gemini" ? true : recent_;
    };
    src_.sessionLastHook = [](std::string_view) { return SysTime{}; };
    src_.claimPairs = [](const std::string&, SysTime) { return Json::array(); };
    src_.deps = [](const AlertProject&, SysTime) { return std::vector<Alert>{}; };
    src_.memory = [](const AlertProject&) { return std::vector<Alert>{}; };
    src_.pluginSeen = [] { return std::pair<SysTime, std::string>{}; };
    src_.userOutboxFailed = [] { return int64_t(0); };
    src_.reminders = [](SysTime) { return std::vector<Alert>{}; };
    src_.projectRequests = [](SysTime) { return std::vector<Alert>{}; };
    src_.homeSource = [] { return std::string("os"); };
    src_.diskVolumes = [](const std::vector<AlertProject>&) { return std::vector<Alert>{}; };
    setAlertSources(src_);
  }
  // Builds the project anew on each call, so a test can change its copy, such as the ID or the DB,
  // without affecting later calls.
  AlertProject project() const {
    AlertProject p;
    p.ID = "p1";
    p.Name = "Proj";
    p.Root = root_;
    p.DB = sdb_;
    return p;
  }
  // Runs one pass over the single test project. The table is installed and also placed in env, so
  // changes made to src_ since SetUp take effect in both places. The result is the alerts, then
  // one health line per provider that has something to report.
  std::pair<std::vector<Alert>, std::vector<ProviderHealth>> run(SysTime now) {
    setAlertSources(src_);
    alertEnv env;
    env.now = now;
    env.src = src_;
    return alertsForProject(env, project());
  }
  // Records one Read step and flushes it straight away, so that the row is stored before the next
  // run reads the traces. A non-empty sub marks the step as a sub-agent's.
  void trace(const std::string& session, const std::string& sub, const std::string& prov,
             SysTime ts) {
    agents::TraceRec r;
    r.TS = ts;
    r.Session = session;
    r.Sub = sub;
    r.Provider = prov;
    r.Tool = "Read";
    r.Kind = "read";
    agents::traceAppend(sdb_, r, ts);
    agents::traceFlush(sdb_, ts);
  }
  static agents::AgentSession sess(std::string id, std::string type, std::string source,
                                   SysTime last) {
    agents::AgentSession s;
    s.ID = std::move(id);
    s.AgentType = std::move(type);
    s.Source = std::move(source);
    s.Started = last - 1h;
    s.LastSeen = last;
    // A declared name keeps the session from counting as anonymous; the AnonymousAgents test
    // clears it for that reason.
    s.Declared = "named";
    return s;
  }

  projects::testing::ProjectsEnv env_;
  std::string root_;
  projects::SessionsDBPtr sdb_;
  AlertSources src_;
  std::vector<agents::AgentSession> sessions_;
  std::map<std::string, std::string> statuses_;
  bool recent_ = false;
  // A fixed instant: ages are worked out from it, so the results do not depend on when the tests
  // run.
  const SysTime noon_ = fromUnixSeconds(1767000000);
};

// Gives "kind:sub" for each alert. Alerts without a subject keep the colon, which is why tests
// expect strings such as "outbox_failed:".
std::vector<std::string> kindsOf(const std::vector<Alert>& v) {
  std::vector<std::string> out;
  for (const Alert& a : v)
    out.push_back(a.Kind + ":" + a.sub);
  return out;
}

// The pointer goes into the vector passed in, so it is valid only while the caller keeps that
// vector unchanged. A null result means the provider has no health line.
const ProviderHealth* healthOf(const std::vector<ProviderHealth>& v, const std::string& prov) {
  for (const ProviderHealth& h : v)
    if (h.Provider == prov) return &h;
  return nullptr;
}

TEST_F(AlertsSourcesTest, HooksStoppedAndHooksOff) {
  // A hook session whose last activity is t0; an MCP-only session seen later.
  struct Case {
    const char* name;
    std::chrono::minutes mcpAfter;  // MCP activity after the hook
    std::chrono::minutes nowAfter;  // now after the MCP activity
    bool stopped;
  };
  const Case cases[] = {
      {"14 minutes later: still fine", 14min, 1min, false},
      {"16 minutes later: stopped", 16min, 1min, true},
      {"still stopped 23 h after", 16min, 23h * 1, true},
      {"gone 24 h after", 16min, 24h * 1, false},
  };
  // The offsets add up from here: in the last row the MCP activity is at t0 + 16 min and now is at
  // t0 + 24 h 16 min. The gap from hook to MCP decides whether hooks count as stopped, and the
  // time since then decides how long the alert lasts.
  const SysTime t0 = noon_;
  for (const Case& c : cases) {
    agents::AgentSession hook = sess("AAA", "claude-code", "hook", t0);
    // Only the hook session gets a LastActivity; the MCP session has just its LastSeen to show
    // that work went on after the hook.
    hook.LastActivity = t0;
    agents::AgentSession mcp = sess("BBB", "claude-code", "mcp-connection", t0 + c.mcpAfter);
    sessions_ = {hook, mcp};
    auto [alerts, health] = run(t0 + c.mcpAfter + c.nowAfter);
    // Looks for this one kind instead of comparing the whole list, so other alerts that the two
    // sessions may raise do not disturb the case.
    bool got = false;
    for (const Alert& a : alerts)
      if (a.Kind == "hooks_stopped") {
        got = true;
        EXPECT_EQ(a.Key, "p1|hooks_stopped|claude-code");
        EXPECT_EQ(a.Params.at("cmd"), "zorvane connect claude");
      }
    EXPECT_EQ(got, c.stopped) << c.name;
  }
  // MCP-only sessions and never a hook: hooks_off with n, and no connection
  // alert for the same provider even when connected and used.
  statuses_ = {{"codex", "connected"}};
  // Same provider, no hook session in the list: the two rows merge into one alert whose n is 2,
  // not one alert per session.
  sessions_ = {sess("C1", "codex", "mcp-connection", noon_ - 2h),
               sess("C2", "codex", "mcp-connection", noon_ - 3h)};
  auto [alerts, health] = run(noon_);
  EXPECT_EQ(kindsOf(alerts), std::vector<std::string>{"hooks_off:codex"});
  EXPECT_EQ(alerts[0].Params.at("n"), "2");
  EXPECT_EQ(alerts[0].Detail,
            "2 session(s) in the last 7 days worked through MCP only: no hook arrived");
}

TEST_F(AlertsSourcesTest, HealthStatesAndConnectionAlerts) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> statuses;
    // Copied to recent_, which answers for gemini as well as codex. The claude-code row has it
    // false and still expects the connection alert, because that provider counts as used without
    // it.
    bool codexRecent;
    std::string prov;
    std::string state;  // "" = no health line
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"codex connected, no use: unknown, no alert",
       {{"codex", "connected"}},
       false,
       "codex",
       "unknown",
       {}},
      {"codex connected with a log this week",
       {{"codex", "connected"}},
       true,
       "codex",
       "no_hook",
       {"connected_no_hook:codex"}},
      {"claude connected always counts as used",
       {{"claude-code", "connected"}},
       false,
       "claude-code",
       "no_hook",
       {"connected_no_hook:claude-code"}},
      {"cursor connected: mcp only, never no-hook",
       {{"cursor", "connected"}},
       true,
       "cursor",
       "mcp_only",
       {}},
      {"cursor seen not connected",
       {{"cursor", "seen_not_connected"}},
       false,
       "cursor",
       "not_connected",
       {"not_connected:cursor"}},
      {"gemini out of date",
       {{"gemini", "to_update"}},
       false,
       "gemini",
       "to_update",
       {"connect_update:gemini"}},
      {"not installed without use: no line",
       {{"gemini", "not_installed"}},
       false,
       "gemini",
       "",
       {}},
  };
  for (const Case& c : cases) {
    statuses_ = c.statuses;
    recent_ = c.codexRecent;
    // Without sessions the health state has to come from the connect status and the recent use
    // alone.
    sessions_.clear();
    auto [alerts, health] = run(noon_);
    const ProviderHealth* h = healthOf(health, c.prov);
    // An expected empty state means that no line may exist, which differs from a line with the
    // state "unknown".
    if (c.state.empty()) {
      EXPECT_EQ(h, nullptr) << c.name;
    } else {
      ASSERT_NE(h, nullptr) << c.name;
      EXPECT_EQ(h->State, c.state) << c.name;
    }
    EXPECT_EQ(kindsOf(alerts), c.kinds) << c.name;
  }
}

TEST_F(AlertsSourcesTest, TracedHookSevenDaysOldIsStillOk) {
  statuses_ = {{"codex", "connected"}};
  recent_ = true;
  // Seven days before noon_ + 1s, to the second, so the first run puts the hook exactly on the
  // limit and shows that the limit itself still counts.
  trace("S1", "", "codex", noon_ - 7 * 24h + 1s);
  {
    // With a hook that counts, the state is "ok" and the connected status raises nothing, although
    // codex is marked as recently used.
    auto [alerts, health] = run(noon_ + 1s);
    ASSERT_NE(healthOf(health, "codex"), nullptr);
    EXPECT_EQ(healthOf(health, "codex")->State, "ok");
    EXPECT_TRUE(alerts.empty());
  }
  // A day later the hook is too old: the state follows the connect status.
  auto [alerts, health] = run(noon_ + 24h);
  EXPECT_EQ(healthOf(health, "codex")->State, "no_hook");
  EXPECT_EQ(kindsOf(alerts), std::vector<std::string>{"connected_no_hook:codex"});
}

TEST_F(AlertsSourcesTest, AnonymousAgents) {
  // The steps and the MCP calls are added: 6 + 4 = 10 raises the alert, 5 + 4 = 9 does not. A host
  // session id suppresses it even at 40, except for an id with the "mcp:" prefix.
  struct Case {
    const char* name;
    int traceSteps, mcpCalls;
    std::string hostSession;
    bool alert;
  };
  const Case cases[] = {
      {"6 steps and 4 calls", 6, 4, "", true},
      {"9 in all", 5, 4, "", false},
      {"mcp: host id counts", 6, 4, "mcp:abc", true},
      {"a host session id never", 20, 20, "3f2a-host", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Trace rows stay in the database between cases, so each case needs its own session code; with
    // a shared one the steps of earlier cases would add up.
    std::string code = "AN" + std::to_string(n++);
    for (int i = 0; i < c.traceSteps; ++i)
      trace(code, "", "claude-code", noon_ - 1h + std::chrono::seconds(i));
    // Sub-agent rows give hook times, never steps.
    for (int i = 0; i < 5; ++i)
      trace(code, "SUB" + code, "claude-code", noon_ - 50min);
    agents::AgentSession s = sess(code, "claude-code", "hook", noon_ - 10min);
    s.Declared = "";
    s.MCPCalls = c.mcpCalls;
    s.ProviderSession = c.hostSession;
    sessions_ = {s};
    auto [alerts, health] = run(noon_);
    bool got = false;
    for (const Alert& a : alerts)
      if (a.Kind == "agent_anonymous") {
        got = true;
        // The number shown is the same sum that was tested against the threshold, so the sub-agent
        // rows must be missing from it too.
        EXPECT_EQ(a.Params.at("n"), std::to_string(c.traceSteps + c.mcpCalls));
      }
    EXPECT_EQ(got, c.alert) << c.name;
  }
}

TEST_F(AlertsSourcesTest, UsageCapsAndPlanLimits) {
  // The fields here are in the order max, warn, used, while UsageCap takes warn first and then
  // max. A warn of 0 stands for no warning level.
  struct Case {
    const char* name;
    int64_t max, warn, used;
    std::string kind;  // "" = none
  };
  const Case cases[] = {
      {"90 % of max", 1000000, 0, 900000, "usage_near"},
      {"just under 90 %", 1000000, 0, 899999, ""},
      {"at max", 1000000, 0, 1000000, "usage_max"},
      {"warn comes before near", 1000000, 500000, 950000, "usage_warn"},
  };
  for (const Case& c : cases) {
    // The lambda holds a reference to the current case, so it may only run inside this loop body.
    // Both usage sources are replaced after the loop before the next run.
    src_.caps = [&](const std::string&, const std::string&) {
      return std::map<std::string, UsageCap>{{"claude_code", {c.warn, c.max}}};
    };
    src_.usageToday = [&](SysTime) {
      return std::map<std::string, int64_t>{{"claude_code", c.used}};
    };
    auto [alerts, health] = run(noon_);
    // At most one usage alert is expected per tool: 950000 of 1000000 is past both the warning
    // level of 500000 and the 90 % mark, yet only usage_warn appears.
    std::vector<std::string> want;
    if (!c.kind.empty()) want.push_back(c.kind + ":claude_code");
    EXPECT_EQ(kindsOf(alerts), want) << c.name;
    if (!alerts.empty()) EXPECT_EQ(alerts[0].Params.at("vendor"), "Anthropic");
  }
  // No cap: nothing, however much was used.
  src_.caps = [](const std::string&, const std::string&) {
    return std::map<std::string, UsageCap>{};
  };
  src_.usageToday = [](SysTime) { return std::map<std::string, int64_t>{{"codex", 1 << 30}}; };
  EXPECT_TRUE(run(noon_).first.empty());

  // Two projects under one cap: two keys; the usage figures are read once per pass.
  int loads = 0;
  src_.caps = [](const std::string&, const std::string&) {
    return std::map<std::string, UsageCap>{{"codex", {0, 100}}};
  };
  // Counts its own calls. Two projects need the figure in one pass, so a count of 2 would mean it
  // was read per project.
  src_.usageToday = [&](SysTime) {
    ++loads;
    return std::map<std::string, int64_t>{{"codex", 100}};
  };
  // Plan-limit hits: one alert per tool with the day in its subject.
  src_.planHits = [](SysTime) {
    return std::map<std::string, std::map<std::string, int64_t>>{{"p2", {{"codex", 3}}}};
  };
  // alertsCompute gets no env and works with the installed table, so the changes to src_ have to
  // be installed here; run(), which otherwise does this, is not used.
  setAlertSources(src_);
  AlertProject p2 = project();
  // Only the ID differs from the first project. The name, root and database are shared, so the two
  // usage_max keys are kept apart by the ID alone.
  p2.ID = "p2";
  std::vector<AlertProject> ps = {project(), p2};
  auto [all, h] = alertsCompute(ps, noon_);
  std::vector<std::string> ks;
  for (const Alert& a : all)
    if (a.Kind == "usage_max" || a.Kind == "plan_limit") ks.push_back(a.Key);
  // The day is formatted in local time, as it is in the key. A limit hit on another day therefore
  // gets a new key, and dismissing today's alert does not hide it.
  const std::string day = formatLocal(noon_, "%Y-%m-%d");
  EXPECT_EQ(ks, (std::vector<std::string>{"p1|usage_max|codex", "p2|usage_max|codex",
                                          "p2|plan_limit|codex|" + day}));
  EXPECT_EQ(loads, 1);
  for (const Alert& a : all)
    if (a.Kind == "plan_limit") EXPECT_EQ(a.Title, "OpenAI: plan limit reached (3 times today)");
}

TEST_F(AlertsSourcesTest, ClaimsMachineWideAndFailedOutbox) {
  // The claim pair's subject does not depend on which claim comes first.
  auto pair = [](std::string ac, std::string bc) {
    Json p = Json::object();
    p["a"] = "alice";
    p["b"] = "bob";
    p["a_claim"] = ac;
    p["b_claim"] = bc;
    p["b_paths"] = Json::array({"/", "src/a.cc"});
    return p;
  };
  // Both orders must give the key with c_1+c_2. If the subject followed the order of the pair, a
  // dismissed overlap could come back under a second key.
  for (auto [x, y] : {std::pair{"c_2", "c_1"}, std::pair{"c_1", "c_2"}}) {
    src_.claimPairs = [&](const std::string&, SysTime) { return Json::array({pair(x, y)}); };
    auto [alerts, health] = run(noon_);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].Key, "p1|claim_overlap|c_1+c_2");
    EXPECT_EQ(alerts[0].Detail, "(the whole project), src/a.cc");
  }
  // A pair that is not an object must not stop the pass: both claim ids come out empty and only
  // the plus sign between them is left in the subject.
  src_.claimPairs = [](const std::string&, SysTime) { return Json::array({Json(7)}); };
  EXPECT_EQ(kindsOf(run(noon_).first), std::vector<std::string>{"claim_overlap:+"});
  // Clears the pairs, otherwise the overlap alert would show up in the outbox check below.
  src_.claimPairs = [](const std::string&, SysTime) { return Json::array(); };

  // Failed queued writes of the project, from real files.
  std::string failed = root_ + "/.zorvane/outbox/failed";
  std::filesystem::create_directories(failed);
  std::ofstream(failed + "/1.hook.json") << "{}";
  std::ofstream(failed + "/2.hook.json") << "{}";
  // The reason file belongs to the second failed write and is not a write itself, so the count
  // stays at 2 with three files in the folder.
  std::ofstream(failed + "/2.hook.json.reason") << "bad";
  {
    auto [alerts, health] = run(noon_);
    ASSERT_EQ(kindsOf(alerts), std::vector<std::string>{"outbox_failed:"});
    EXPECT_EQ(alerts[0].Title, "2 queued memory write(s) failed");
  }

  // Machine-wide: the plugin seen 23 h ago alerts, 25 h ago not; only the
  // stage "failed" alerts; the home source "system" alerts.
  struct Case {
    const char* name;
    // 25 h lies outside the plugin's window. The rows about updates and the home use it to keep
    // the plugin alert out of their result.
    std::chrono::hours pluginAgo;
    std::string stage;
    std::string home;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"plugin 23 h ago", 23h, "", "os", {"plugin_remove:"}},
      {"plugin 25 h ago", 25h, "", "os", {}},
      {"update failed", 25h, "failed", "os", {"self_update_failed:"}},
      {"update installing", 25h, "installing", "os", {}},
      {"service without a home", 25h, "", "system", {"service_home:"}},
      {"console home", 25h, "", "console", {}},
  };
  for (const Case& c : cases) {
    src_.pluginSeen = [&] { return std::pair<SysTime, std::string>{noon_ - c.pluginAgo, "1.2"}; };
    src_.selfUpdateState = [&] { return SelfUpdateState{c.stage, "boom"}; };
    src_.homeSource = [&] { return c.home; };
    alertEnv env;
    env.now = noon_;
    // The table goes in through env, so the lambdas with references to c are not installed and are
    // not called after the loop body.
    env.src = src_;
    EXPECT_EQ(kindsOf(alertsGlobal(env)), c.kinds) << c.name;
  }
}

// Decisions and traps under review count as to review; other notes and a
// note without a mark do not.
TEST_F(AlertsSourcesTest, MemoryReviewCountsDecisionsAndTraps) {
  memory::NoteStore ns = memory::NoteStore::of(sdb_);
  struct N {
    const char* id;
    const char* kind;
    std::vector<std::string> tags;
    bool review;
  };
  // Three of the five count: n_1 and n_5 as decisions under review, and n_2 as a fact carrying the
  // trap tag. n_3 is a plain fact and n_4 has no review mark.
  const N notes[] = {
      {"n_1", "decision", {}, true},    {"n_2", "fact", {"Trappola"}, true},
      {"n_3", "fact", {}, true},        {"n_4", "decision", {}, false},
      {"n_5", "decision", {"x"}, true},
  };
  int i = 0;
  for (const N& n : notes) {
    memory::Note note;
    note.ID = n.id;
    note.Title = n.id;
    note.Kind = n.kind;
    note.Tags = n.tags;
    // One second more per note gives each a different creation time.
    note.CreatedAt = localOffsetTime(noon_ + std::chrono::seconds(++i));
    ASSERT_TRUE(ns.putRaw(note).isOk());
    if (n.review)
      knowledge::l1Update(sdb_, n.id,
                          [&](knowledge::L1State& s) { s.ReviewSince = localOffsetTime(noon_); });
  }
  // Called directly, because the fixture has replaced the memory source in src_ with one that
  // returns nothing.
  std::vector<Alert> got = alertsMemory(project());
  ASSERT_EQ(kindsOf(got), std::vector<std::string>{"memory_review:"});
  EXPECT_EQ(got[0].Params.at("n"), "3");
  EXPECT_EQ(got[0].Severity, "info");
  AlertProject none = project();
  // A project without an open database gives no memory alerts and no error.
  none.DB.reset();
  EXPECT_TRUE(alertsMemory(none).empty());
}

TEST_F(AlertsSourcesTest, RecentlyUsedReadsCodexLogsAndCaches) {
  zv::testing::ScopedEnv codexHome("CODEX_HOME", env_.tmp().path() + "/codex");
  // The answer is remembered between calls, so one left over from an earlier test would hide the
  // empty folder set up here.
  alertsRecentlyUsedReset();
  // Takes the real time instead of noon_, since the age of a log is judged by its modification
  // time, and the file written below gets the real one.
  SysTime now = nowTime();
  EXPECT_TRUE(alertsProviderRecentlyUsed("claude-code", now));
  EXPECT_FALSE(alertsProviderRecentlyUsed("codex", now));
  std::string dir = env_.tmp().path() + "/codex/sessions/2026/12/19";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/rollout-1.jsonl") << "{}\n";
  // The log exists by now, but the negative answer from the first call is still in use. Eleven
  // minutes after that call the folder is read again.
  EXPECT_FALSE(alertsProviderRecentlyUsed("codex", now + 1min)) << "cached 10 minutes";
  EXPECT_TRUE(alertsProviderRecentlyUsed("codex", now + 11min));
  // A log older than 7 days does not count.
  struct utimbuf old {};
  // Only the modification time changes, to 8 days back; the name and the dated folder stay. The
  // check at 30 minutes comes 19 minutes after the last reading, so that cached answer has run out
  // as well.
  old.actime = old.modtime = unixSeconds(now) - 8 * 86400;
  ASSERT_EQ(::utime((dir + "/rollout-1.jsonl").c_str(), &old), 0);
  EXPECT_FALSE(alertsProviderRecentlyUsed("codex", now + 30min));
}

// ---- State, snapshot and REST --------------------------------------------------------

class AlertsRestTest : public AlertsSourcesTest {
 protected:
  // The base SetUp runs first because it creates root_ and sdb_ and fills src_; the entries
  // assigned below then replace some of its quiet ones.
  void SetUp() override {
    AlertsSourcesTest::SetUp();
    disabledRoot_ = env_.makeRoot("off");
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Proj", root_, false},
                                     {"p2", "Off", disabledRoot_, true}};
    });
    // Lists the projects from the registry, so the disabled one is left out by the real code, and
    // then attaches the open test database to p1.
    src_.projectList = [this] {
      std::vector<AlertProject> out = alertProjectsLive(nullptr);
      for (AlertProject& p : out)
        if (p.ID == "p1") p.DB = sdb_;
      return out;
    };
    src_.clock = [this] { return clock_; };
    // Every pass: a project alert per pass of p1 and a machine-wide one.
    src_.memory = [this](const AlertProject& p) {
      // p1 is the one enabled project, so this counter equals the number of passes made. The cache
      // tests read it to tell a new pass from a cached answer.
      ++passes_;
      std::vector<Alert> out;
      for (const std::string& k : produce_) {
        Alert a;
        a.Project = p.ID;
        a.Kind = k;
        a.Key = p.ID + "|" + k + "|";
        a.Severity = k == "memory_review" ? "info" : "warn";
        a.Title = k;
        out.push_back(a);
      }
      return out;
    };
    src_.reminders = [this](SysTime) {
      Alert a;
      a.Key = "|reminder|it@1";
      a.Kind = "reminder";
      a.Severity = "info";
      a.Title = "reminder";
      return reminder_ ? std::vector<Alert>{a} : std::vector<Alert>{};
    };
    src_.diskVolumes = [](const std::vector<AlertProject>&) {
      Alert a;
      a.Key = "|disk_low|/";
      a.Kind = "disk_low";
      a.Severity = "warn";
      // The key has no project part, but this list ties the alert to p1, so it also appears under
      // that project's route.
      a.Projects = {"p1"};
      Alert b;  // the reminder's key again: the first source's alert stays
      b.Key = "|reminder|it@1";
      b.Kind = "reminder";
      // More severe than the reminder it collides with. If the later source won, the merged list
      // would start with this alert, so the order check would notice.
      b.Severity = "error";
      b.Title = "later source";
      return std::vector<Alert>{a, b};
    };
    // The first value says whether the agenda handles the key, the second is its error text. For
    // false, the caller goes on with the ordinary alert state.
    src_.agendaAlertOp = [](const std::string& key, const std::string& op, SysTime) {
      if (key.find("|reminder|") == std::string::npos)
        return std::pair<bool, std::string>{false, ""};
      if (op == "bad") return std::pair<bool, std::string>{true, "op for a reminder: done"};
      return std::pair<bool, std::string>{true, ""};
    };
    setAlertSources(src_);
  }
  // Calls the route function directly, without a server, and checks the status. The result is the
  // parsed body, or a null value when the body is not JSON.
  Json call(const std::string& method, const std::string& path, const std::string& body = "",
            int wantStatus = 200) {
    web::Request r = web::Request::make(method, path);
    if (!body.empty()) r.setBody(body);
    web::TestResponse w;
    // Splits the path into the arguments routeAlerts expects: "/api/project/p1/alerts/dismiss"
    // gives project "p1" and rest "/dismiss", while "/api/alerts/dismiss" gives an empty project
    // and the same rest.
    std::string p = r.path;
    std::string project, rest;
    if (hasPrefixStr(p, "/api/alerts")) {
      rest = p.substr(std::string("/api/alerts").size());
    } else {
      std::string tail = p.substr(std::string("/api/project/").size());
      project = tail.substr(0, tail.find('/'));
      size_t at = tail.find("/alerts");
      // 7 is the length of "/alerts", so rest starts with the slash after it or is empty.
      rest = tail.substr(at + 7);
    }
    routeAlerts(w, r, rest, project);
    EXPECT_EQ(w.status(), wantStatus) << method << " " << path << " " << w.body;
    Result<Json> j = parseJSON(w.body);
    return j.isOk() ? *j : Json();
  }
  static bool hasPrefixStr(const std::string& s, const std::string& p) {
    return s.compare(0, p.size(), p) == 0;
  }
  // The response has two lists: "alerts" for those shown and "hidden" for those dismissed or
  // snoozed.
  static std::vector<std::string> listed(const Json& j, const char* which) {
    std::vector<std::string> out;
    for (const Json& a : j[which])
      out.push_back(a["key"].get<std::string>());
    return out;
  }
  // Returns the error text, or an empty string when the operation was accepted.
  std::string post(const std::string& key, const std::string& op, int want = 200,
                   const std::string& path = "/api/alerts/dismiss") {
    Json b = {{"key", key}, {"op", op}};
    Json j = call("POST", path, b.dump(), want);
    return j.contains("error") ? j["error"].get<std::string>() : "";
  }

  std::string disabledRoot_;
  SysTime clock_ = fromUnixSeconds(1767000000);
  int passes_ = 0;
  std::vector<std::string> produce_ = {"memory_conflict"};
  bool reminder_ = true;
};

TEST_F(AlertsRestTest, CacheFreshAndCount) {
  Json a = call("GET", "/api/alerts");
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(passes_, 1);
  // The clock moves first, so a new pass would give another "at"; an unchanged value proves that
  // the answer came from the cache.
  clock_ += 29s;
  Json b = call("GET", "/api/alerts?fresh=true");
  EXPECT_EQ(b["at"], a["at"]) << "fresh=true is not fresh";
  EXPECT_EQ(passes_, 1);
  Json c = call("GET", "/api/alerts?fresh=1");
  EXPECT_NE(c["at"], a["at"]);
  EXPECT_EQ(passes_, 2);
  // The age counts from the last pass, the one forced by fresh=1, and not from the first request.
  clock_ += 31s;
  call("GET", "/api/alerts");
  EXPECT_EQ(passes_, 3) << "older than 30 s";
  // The disabled project is listed nowhere and none of its sources ran; the
  // same key from two sources keeps the first (the project's own alert).
  EXPECT_EQ(c["projects"], (Json{{"p1", "Proj"}}));
  EXPECT_EQ(listed(c, "alerts"),
            (std::vector<std::string>{"|disk_low|/", "p1|memory_conflict|", "|reminder|it@1"}));
  // count: warn alerts and the info reminder; other info alerts do not count.
  EXPECT_EQ(c["count"], 3);
  // The clock has not moved since the last pass, so the request needs fresh=1 to pick up the new
  // list. The added info alert raises the list to 4 and leaves the count at 3.
  produce_ = {"memory_conflict", "memory_review"};
  Json d = call("GET", "/api/alerts?fresh=1");
  EXPECT_EQ(d["count"], 3);
  EXPECT_EQ(d["alerts"].size(), 4u);
  Json alert = d["alerts"][0];
  EXPECT_FALSE(alert.contains("dismissed"));
  EXPECT_TRUE(alert.contains("first_seen"));
}

TEST_F(AlertsRestTest, OpsSnoozeDismissRestoreAndRestart) {
  call("GET", "/api/alerts");
  const std::string key = "p1|memory_conflict|";
  // An empty op means snooze; the checks below find the alert hidden until 7 days later.
  EXPECT_EQ(post(key, ""), "");
  // The clock stands still from here, so the extra pass can only come from the dropped cache and
  // not from its age.
  int before = passes_;
  Json j = call("GET", "/api/alerts");
  EXPECT_EQ(passes_, before + 1) << "a dismiss drops the cache";
  EXPECT_EQ(listed(j, "hidden"), std::vector<std::string>{key});
  EXPECT_EQ(j["hidden"][0]["snoozed_until"].get<std::string>().substr(0, 10),
            formatRFC3339Nano(clock_ + 7 * 24h).substr(0, 10));
  EXPECT_EQ(post(key, "dismiss"), "");
  // A copy taken at this moment; it has to be fetched again after the restore to see the change.
  auto st = alertsStateCopy();
  EXPECT_TRUE(st[key].Dismissed);
  EXPECT_TRUE(st[key].SnoozedUntil.has_value()) << "dismiss keeps the snooze";
  EXPECT_EQ(post(key, "restore"), "");
  st = alertsStateCopy();
  EXPECT_FALSE(st[key].Dismissed);
  EXPECT_FALSE(st[key].SnoozedUntil.has_value());
  EXPECT_EQ(post(key, "later", 400), "op: snooze | dismiss | restore");
  EXPECT_EQ(post("  ", "dismiss", 400), "key is required");
  EXPECT_EQ(call("POST", "/api/alerts/dismiss", "not json", 400)["error"], "key is required");
  // Valid JSON with a proper key and op, so the size of more than 5000 bytes is the only reason to
  // refuse it. A body that is too long is treated like one without a key.
  std::string big =
      "{\"key\":\"" + key + "\",\"op\":\"dismiss\",\"pad\":\"" + std::string(5000, 'x') + "\"}";
  EXPECT_EQ(call("POST", "/api/alerts/dismiss", big, 400)["error"], "key is required");
  // Reminder keys go to the agenda, whose errors pass through.
  EXPECT_EQ(post("|reminder|it@1", "bad", 400), "op for a reminder: done");
  EXPECT_EQ(post("|reminder|it@1", "done"), "");
  // Project routes.
  EXPECT_EQ(post("|disk_low|/", "dismiss", 400, "/api/project/p1/alerts/dismiss"),
            "the key is not an alert of this project");
  // Accepted because the key belongs to p1. The disk_low key just above is refused on this route,
  // although that alert is listed for the project.
  EXPECT_EQ(post(key, "dismiss", 200, "/api/project/p1/alerts/dismiss"), "");
  // The project is looked up before the method and the body are judged: DELETE gives 404 and not
  // 405, and the POST without a body gives 404 and not a missing key.
  for (auto [m, p] : {std::pair{"GET", "/api/project/nope/alerts"},
                      std::pair{"POST", "/api/project/nope/alerts/dismiss"},
                      std::pair{"DELETE", "/api/project/nope/alerts"}})
    EXPECT_EQ(call(m, p, "", 404)["error"], "project not found");
  // A disabled project is known, so it answers with status 200 and an empty list, unlike an
  // unknown one.
  Json off = call("GET", "/api/project/p2/alerts");
  EXPECT_EQ(off["alerts"].size(), 0u);
  Json mine = call("GET", "/api/project/p1/alerts");
  EXPECT_EQ(listed(mine, "alerts"), std::vector<std::string>{"|disk_low|/"});
  EXPECT_EQ(listed(mine, "hidden"), std::vector<std::string>{key});
  EXPECT_EQ(call("PUT", "/api/alerts", "", 405)["error"],
            "GET lists the alerts, POST /dismiss {key, op: snooze|dismiss|restore}");
  call("GET", "/api/alerts/other", "", 405);

  // The state file: a one-space indented object, mode 0600, reloaded after a restart.
  std::string path = src_.stateFile();
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  Result<std::string> text = readFileCapped(path, 1 << 20);
  ASSERT_TRUE(text.isOk());
  EXPECT_EQ(text->substr(0, 3), "{\n ");
  // Drops what is held in memory, as a restart would, so the dismissal read next must come from
  // the file.
  alertsResetForTest();
  EXPECT_TRUE(alertsStateCopy()[key].Dismissed);
  Json again = call("GET", "/api/alerts?fresh=1");
  EXPECT_EQ(listed(again, "hidden"), std::vector<std::string>{key});
}

TEST_F(AlertsRestTest, SnoozeEndsEvenFromTheCacheAndKeysAge) {
  const std::string key = "p1|memory_conflict|";
  call("GET", "/api/alerts");
  // Let T be the starting time. The snooze is set at T - 7 days and ends at T; the forced pass
  // runs at T - 1s, while it still holds, and the next request comes at T + 1s, with the cached
  // pass 2 seconds old.
  clock_ -= 7 * 24h;  // the snooze set a week earlier ends now
  post(key, "snooze");
  clock_ += 7 * 24h;
  clock_ -= 1s;
  call("GET", "/api/alerts?fresh=1");
  clock_ += 2s;  // from the cache: the split uses the request's time
  int before = passes_;
  Json j = call("GET", "/api/alerts");
  EXPECT_EQ(passes_, before);
  EXPECT_EQ(listed(j, "hidden"), std::vector<std::string>{});
  // Serving from the cache changes what is shown but not the stored state, so the expired time is
  // still there until the next pass.
  EXPECT_TRUE(alertsStateCopy()[key].SnoozedUntil.has_value());
  call("GET", "/api/alerts?fresh=1");
  EXPECT_FALSE(alertsStateCopy()[key].SnoozedUntil.has_value()) << "the pass clears it";
  alertsResetForTest();
  EXPECT_FALSE(alertsStateCopy()[key].SnoozedUntil.has_value()) << "and saved it";

  // A key no source produces can be dismissed, and is gone 30 days later.
  post("p1|never|x", "dismiss");
  EXPECT_TRUE(alertsStateCopy().count("p1|never|x"));
  clock_ += 30 * 24h + 1s;
  call("GET", "/api/alerts?fresh=1");
  EXPECT_FALSE(alertsStateCopy().count("p1|never|x"));
  EXPECT_TRUE(alertsStateCopy().count(key));
}

TEST_F(AlertsRestTest, IndexErrorFromAHeldIndexFile) {
  std::string db = projects::projectDataDir(root_) + "/index.db";
  std::filesystem::create_directories(projects::projectDataDir(root_));
  { std::ofstream(db) << ""; }
  // Must stay alive until the project list has been built, since the held file is what makes
  // opening the index fail.
  projects::testing::ForeignLock lock(db);
  ASSERT_TRUE(lock.held());
  projects::ProjectHandles handles;
  // Passes real handles, unlike the fixture's project list, so the index is opened and its error
  // is recorded. The list has one entry because the disabled project is left out.
  std::vector<AlertProject> ps = alertProjectsLive(&handles);
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_FALSE(ps[0].IndexErr.empty());
  alertEnv env;
  env.now = clock_;
  env.src = src_;
  auto [alerts, health] = alertsForProject(env, ps[0]);
  bool got = false;
  for (const Alert& a : alerts)
    if (a.Kind == "index_error") {
      got = true;
      EXPECT_EQ(a.Detail, ps[0].IndexErr);
      EXPECT_EQ(a.Key, "p1|index_error|");
    }
  EXPECT_TRUE(got);
}

// The usage alerts over what the real collection pass stored, under a cap set
// as the account's policy feed sets it: the default sources read today's
// tokens, the caps in force and the plan-limit hits of the project's folder.
TEST_F(AlertsSourcesTest, UsageAlertsFromTheRealPassAndTheAccountPolicy) {
  // Declared before its installer, so the installer is destroyed first and the group is still
  // there when it is taken out of use.
  platform::TaskGroup tasks{"alerts-usage-test"};
  platform::TaskGroup::Install installTasks{tasks};
  const std::string cfg = env_.makeRoot("claude");
  std::filesystem::create_directories(cfg + "/projects/p");
  const SysTime now = nowTime();
  // The turn is today's whatever the hour: a time a few minutes back would
  // be yesterday's just after midnight.
  SysTime turn = now - std::chrono::minutes(5);
  // Example: at 00:02 the time five minutes back falls on yesterday, so the turn is moved to now.
  if (usage::usageDay(turn) != usage::usageDay(now)) turn = now;
  nlohmann::json line = {{"type", "assistant"},
                         {"sessionId", "s1"},
                         {"cwd", root_},
                         {"timestamp", formatRFC3339UTC(turn)},
                         {"requestId", "r1"},
                         {"message",
                          {{"id", "m1"},
                           {"model", "claude-sonnet-4-5"},
                           {"usage", {{"input_tokens", 1500}, {"output_tokens", 20}}}}}};
  std::ofstream(cfg + "/projects/p/s.jsonl", std::ios::binary) << line.dump() << "\n";
  // The lambdas copy cfg, so they do not depend on the local variable. Variables other than
  // CLAUDE_CONFIG_DIR read as empty, which keeps the settings of the machine out of the test.
  usage::setUsageEnv(usage::UsageEnv{[cfg] { return cfg; },
                                     [cfg](const char* n) {
                                       return std::string(n) == "CLAUDE_CONFIG_DIR" ? cfg
                                                                                    : std::string();
                                     }});
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "Proj", root_, false}};
  });
  // The log, the usage environment and the registered project have to be in place before this
  // pass, because it reads the log and stores the tokens that the alerts use later.
  ASSERT_GE(usage::usageCollectNow(now).Files, 1);

  // Puts the default usage sources back in place, then silences those that would add unrelated
  // alerts.
  src_ = alertSourceDefaults();
  src_.sessions = [](const std::string&, const projects::SessionsDBPtr&) {
    return std::vector<agents::AgentSession>{};
  };
  src_.connectStatus = [](const std::string&) { return std::map<std::string, std::string>{}; };
  src_.claimPairs = [](const std::string&, SysTime) { return Json::array(); };
  src_.deps = [](const AlertProject&, SysTime) { return std::vector<Alert>{}; };
  src_.memory = [](const AlertProject&) { return std::vector<Alert>{}; };
  // No cap yet: nothing.
  EXPECT_TRUE(kindsOf(run(now).first).empty());
  projects::TeamUsagePolicy policy;
  // The warning level is 0 and the maximum 1000. The stored turn has 1500 input tokens, already
  // past the maximum without the output, so the result is usage_max.
  policy.caps.push_back({"claude_code", 0, 1000, "", "", ""});
  usage::setAccountUsagePolicy(policy);
  // Applying the policy may leave work to the task group, so the caps are read only after it is
  // idle.
  ASSERT_TRUE(tasks.waitIdle(std::chrono::seconds(60)));
  EXPECT_EQ(kindsOf(run(now).first), std::vector<std::string>{"usage_max:claude_code"});
  // The policy and the usage environment are set outside the fixture, so they are cleared here to
  // keep them from reaching later tests.
  usage::setAccountUsagePolicy(std::nullopt);
  ASSERT_TRUE(tasks.waitIdle(std::chrono::seconds(60)));
  usage::setUsageEnv(usage::UsageEnv{});
}

}  // namespace
}  // namespace zv::connect
