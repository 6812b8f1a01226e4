// The automatic connect over a temporary home: the mode file, which tools a
// run connects and through which roots, the hour's back-off of a failing
// tool, the 300 s pause of a root, the hook badges and the home check, with
// the connect routes answering from the same environment.
#include "connect/auto.h"
#include "connect/testing/auto.h"

#include <gtest/gtest.h>

#include <regex>

#include "agents/hookstatus.h"
#include "base/httprecorder.h"
#include "base/json.h"
#include "base/settings.h"
#include "connect/history.h"
#include "connect/testing/connectenv.h"

namespace zv::connect {
namespace {

using testing::ConnectHome;
using testing::modeOf;
using testing::readAll;
using testing::snapshot;
using testing::writeAll;
namespace fs = std::filesystem;

class ConnectAutoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.onPath = {"claude"};
    fs::create_directories(h.path("state"));
    h.env.seen = [this](const std::string& root) -> std::optional<connectSeenMap> {
      seenCalls[root]++;
      return connectSeenMap{};
    };
    h.env.projects = [this] { return projects; };
    editConnectAutoSeams([this](ConnectAutoSeams& s) {
      s.modePath = [this] { return modeFile(); };
      s.daemonEnv = [this] { return h.env; };
      s.clock = [this] { return h.now; };
    });
  }
  void TearDown() override {
    editConnectAutoSeams([](ConnectAutoSeams& s) { s = ConnectAutoSeams{}; });
    connectAutoResetState();
  }
  std::string modeFile() const { return h.path("state/zorvane.connect.json"); }
  std::vector<connectAction> history() { return connectHistoryLoad(h.env); }
  int historyCount(const std::string& provider, const std::string& action) {
    int n = 0;
    for (const auto& a : history())
      n += a.Provider == provider && a.Action == action;
    return n;
  }
  std::string statusOf(const std::string& provider, const std::string& root = "") {
    for (const auto& p : connectStatus(root, h.env).Providers)
      if (p.Provider == provider) return p.Status + "/" + p.Scope;
    return "";
  }
  Json call(const std::string& method, const std::string& target, const std::string& body, int want,
            const std::string& project = "") {
    web::Request r = web::Request::make(method, target);
    if (!body.empty()) r.setBody(body);
    web::TestResponse w;
    std::string rest = r.path.substr(std::string("/api/connect").size());
    routeConnect(w, r, project.empty() ? rest : "", project);
    EXPECT_EQ(w.status(), want) << method << " " << target << " " << w.body;
    Result<Json> j = parseJSON(w.body);
    return j.isOk() ? *j : Json();
  }

  ConnectHome h;
  std::vector<AppProject> projects;
  std::map<std::string, int> seenCalls;
};

TEST_F(ConnectAutoTest, ModeFileWordsAndExactBytes) {
  EXPECT_EQ(connectAutoState(), "ask");
  fs::create_directories(fs::path(modeFile()).parent_path());
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"{\"connect_auto\":true}", "on"},
      {"\xEF\xBB\xBF{\"connect_auto\":false}", "off"},
      {"{\"connect_auto\":null}", "ask"},
      {"{\"connect_auto\":\"yes\"}", "ask"},
      {"{\"at\":\"x\"}", "ask"},
      {"not json", "ask"},
      {"[true]", "ask"},
  };
  for (const Case& c : cases) {
    writeAll(modeFile(), c.bytes);
    EXPECT_EQ(connectAutoState(), c.want) << c.bytes;
  }
  ASSERT_TRUE(connectAutoSet(true).isOk());
  const std::string bytes = readAll(modeFile());
  EXPECT_TRUE(std::regex_match(
      bytes,
      std::regex(
          R"re(\{"at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","connect_auto":true\})re")))
      << bytes;
  EXPECT_EQ(modeOf(modeFile()), 0600u);
  EXPECT_EQ(connectAutoState(), "on");
  ASSERT_TRUE(connectAutoSet(false).isOk());
  EXPECT_EQ(connectAutoState(), "off");
}

TEST_F(ConnectAutoTest, ConnectsOnlyWhenAllowedAndBacksOffAFailingTool) {
  h.onPath = {"claude", "codex"};
  // Codex's configuration cannot be written: a file stands in its folder's place.
  writeAll(h.path(".codex"), "not a folder");

  EXPECT_TRUE(connectAutoRun({}, true, h.env).empty()) << "no choice recorded";
  EXPECT_FALSE(fs::exists(h.path(".claude.json")));

  ASSERT_TRUE(connectAutoSet(true).isOk());
  auto first = connectAutoRun({}, true, h.env);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Provider, "claude-code");
  EXPECT_TRUE(first[0].Error.empty()) << first[0].Error;
  EXPECT_EQ(first[0].Scope, "user");
  EXPECT_EQ(first[1].Provider, "codex");
  EXPECT_FALSE(first[1].Error.empty());
  EXPECT_EQ(statusOf("claude-code"), "connected/user");
  auto hist = history();
  ASSERT_FALSE(hist.empty());
  for (const auto& a : hist)
    EXPECT_TRUE(a.Auto) << a.Provider;
  EXPECT_EQ(historyCount("codex", "failed"), 1);

  // Within the hour a failing tool is not tried again, even by forced runs;
  // a connected tool is not touched again either.
  h.now += std::chrono::seconds(3599);
  EXPECT_TRUE(connectAutoRun({}, true, h.env).empty());
  EXPECT_EQ(historyCount("codex", "failed"), 1);
  h.now += std::chrono::seconds(2);
  auto again = connectAutoRun({}, true, h.env);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Provider, "codex");
  EXPECT_EQ(historyCount("codex", "failed"), 2);

  // Once it can be written, the next attempt after the hour connects it.
  fs::remove(h.path(".codex"));
  h.now += std::chrono::seconds(3601);
  auto fixed = connectAutoRun({}, true, h.env);
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_TRUE(fixed[0].Error.empty()) << fixed[0].Error;
  EXPECT_EQ(statusOf("codex"), "connected/user");
}

TEST_F(ConnectAutoTest, ARootIsExaminedOnceIn300SecondsUnlessForced) {
  ASSERT_TRUE(connectAutoSet(true).isOk());
  const std::string root = h.makeRoot("paused");
  connectAutoRun({root}, false, h.env);
  h.now += std::chrono::seconds(299);
  connectAutoRun({root}, false, h.env);
  EXPECT_EQ(seenCalls[root], 1);
  EXPECT_EQ(seenCalls[""], 2) << "the machine itself is examined by every run";
  connectAutoRun({root}, true, h.env);
  EXPECT_EQ(seenCalls[root], 2);
  h.now += std::chrono::seconds(301);
  connectAutoRun({root}, false, h.env);
  EXPECT_EQ(seenCalls[root], 3);
}

TEST_F(ConnectAutoTest, CandidatesThroughAProject) {
  // Gemini is not on this machine, only used in the project (GEMINI.md).
  h.onPath = {};
  ASSERT_TRUE(connectAutoSet(true).isOk());
  struct Case {
    std::string name;
    std::string settings;  // the project's .zorvane/settings.json
    bool projectScope;     // connected at project scope beforehand
    std::string want;      // gemini's machine-level status afterwards
  };
  const Case cases[] = {
      {"used", "", false, "connected/user"},
      {"excluded", R"({"providers":{"remove":["gemini"]}})", false, "not_installed/"},
      {"projectscope", "", true, "not_installed/"},
  };
  for (const Case& c : cases) {
    h.env.home = h.path("homes/" + c.name);
    fs::create_directories(h.env.home);
    connectAutoResetState();
    const std::string root = h.makeRoot("gem-" + c.name);
    writeAll(root + "/GEMINI.md", "# notes\n");
    if (!c.settings.empty()) writeAll(root + "/.zorvane/settings.json", c.settings);
    if (c.projectScope) {
      auto r = connectOne("gemini", "project", root, false, false, h.env);
      ASSERT_TRUE(r.Error.empty()) << r.Error;
    }
    auto results = connectAutoRun({root}, true, h.env);
    EXPECT_EQ(statusOf("gemini"), c.want) << c.name;
    for (const auto& r : results)
      EXPECT_EQ(r.Scope, "user") << c.name;
    if (c.projectScope) {
      EXPECT_EQ(statusOf("gemini", root), "connected/project") << "left alone";
    }
  }
}

TEST_F(ConnectAutoTest, HookBadges) {
  const std::string root = h.makeRoot("badges");
  agents::hooksStatusMarkRoot(root, "claude-code", h.now - std::chrono::hours(24 * 8));
  agents::hooksStatusMarkRoot(root, "gemini", h.now - std::chrono::hours(24 * 6));
  struct Case {
    std::string provider, status, want;
  };
  const Case cases[] = {
      {"claude-code", "connected", "stale"},    {"gemini", "to_update", "ready"},
      {"codex", "connected", "waiting"},        {"cursor", "connected", "mcp_only"},
      {"codex", "to_connect", "not_connected"}, {"claude-code", "excluded", "not_connected"},
  };
  for (const Case& c : cases) {
    connectStatusAll st;
    connectProvStatus p;
    p.Provider = c.provider;
    p.Status = c.status;
    st.Providers.push_back(p);
    connectDecorate(st, root, h.now);
    EXPECT_EQ(st.Providers[0].Badge, c.want) << c.provider << " " << c.status;
  }
}

TEST_F(ConnectAutoTest, HomeThatIsNotThePersons) {
  struct Case {
    std::string home, source;
    bool problem;
  };
  const Case cases[] = {
      {"C:\\Windows\\System32\\config\\systemprofile", "os", true},
      {"c:\\WINDOWS\\system32\\CONFIG\\SystemProfile", "os", true},
      {"C:/Windows/System32/config/systemprofile", "os", false},
      {"/home/ann", "os", false},
      {"/home/ann", "recorded", false},
      {"/root", "system", true},
  };
  for (const Case& c : cases) {
    connectEnv e;
    e.home = c.home;
    e.homeSource = c.source;
    EXPECT_EQ(!connectHomeUsable(e).empty(), c.problem) << c.home << " " << c.source;
  }

  // The service that found no owner home: the probes of the home choice.
  editConnectAutoSeams([this](ConnectAutoSeams& s) {
    s.daemonEnv = nullptr;
    s.pickHome = [this] {
      HomeProbes p;
      p.osHome = [this]() -> Result<std::string> { return h.home(); };
      p.isLocalSystem = [] { return true; };
      p.isDir = [](const std::string& d) { return fs::is_directory(d); };
      return pickUserHome(p);
    };
  });
  connectEnv env = connectDaemonEnv();
  EXPECT_EQ(env.homeSource, "system");
  const std::string reason = connectHomeUsable(env);
  EXPECT_EQ(reason,
            "Zorvane runs as a system service without your home folder. Run `zorvane connect "
            "all` in a terminal of your own user.");
  auto before = snapshot(h.home());
  Json j = call("POST", "/api/connect", "", 409);
  EXPECT_EQ(j["error"], reason);
  EXPECT_EQ(call("GET", "/api/connect", "", 200)["home_problem"], reason);
  ASSERT_TRUE(connectAutoSet(true).isOk());
  before = snapshot(h.home());
  connectAutoRun({}, true, env);
  connectAutoRun({}, true, env);
  std::vector<connectAction> hist = connectHistoryLoad(env);
  ASSERT_EQ(hist.size(), 1u) << "one record per process";
  EXPECT_EQ(hist[0].Action, "failed");
  EXPECT_EQ(hist[0].Label, "AI tools");
  EXPECT_EQ(hist[0].Error, reason);
  EXPECT_TRUE(hist[0].Auto);
  EXPECT_FALSE(fs::exists(h.path(".claude.json")));
}

TEST_F(ConnectAutoTest, AutoRouteChoicesAndProjectLookup) {
  const std::string root = h.makeRoot("routed");
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "Routed", root, false}};
  });
  projects = projectsSnapshot();
  // No consent and a project: nothing runs while the mode is "ask".
  Json a = call("POST", "/api/connect/auto", R"({"project":"p1"})", 200);
  EXPECT_EQ(a["auto"], "ask");
  EXPECT_EQ(a["results"], Json::array());
  call("POST", "/api/connect/auto", R"({"project":"nope"})", 404);
  call("POST", "/api/connect/auto", R"({"consent":"yes"})", 400);
  call("POST", "/api/connect/auto", std::string(kConnectAutoBodyMax + 10, ' '), 400);
  Json off = call("POST", "/api/connect/auto", R"({"consent":false})", 200);
  EXPECT_EQ(off["auto"], "off");
  EXPECT_EQ(off["results"], Json::array());
  EXPECT_FALSE(fs::exists(h.path(".claude.json")));
  Json on = call("POST", "/api/connect/auto", R"({"consent":true})", 200);
  EXPECT_EQ(on["auto"], "on");
  ASSERT_EQ(on["results"].size(), 1u) << on.dump();
  EXPECT_EQ(on["results"][0]["provider"], "claude-code");
  EXPECT_EQ(seenCalls[root], 1) << "every project root is examined";
  projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
}

}  // namespace
}  // namespace zv::connect
