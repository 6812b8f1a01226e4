// Configuration sync against the local stand-in of the account service, in
// process: index services that only count what is asked of them, real
// project databases (closed when a project leaves the list), the team test
// injected through the team services table.
#include "entry/configsync.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/testing/logcapture.h"
#include "base/testing/state_env.h"
#include "entry/testing/accountstub.h"
#include "platform/tasks.h"
#include "projects/closestores.h"
#include "projects/datadir.h"
#include "projects/dbs.h"
#include "projects/indexservices.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/split.h"
#include "projects/teamstub.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using accounttest::AccountStub;
using nlohmann::json;

// The common tail of the error for a target without an address. The tests put the operation and
// the request line in front of it, as in "config fetch: GET /config: ".
const std::string kNotHere =
    "not available in this build: it talks to platform, and this "
    "function is not on the new cloud yet";

// Index services that record what is asked of them; an index run takes a
// moment so that overlapping bootstraps would show.
struct FakeIndex {
  // Guards watched and runs, which the bootstrap tasks change from their own threads while a test
  // may read them.
  std::mutex mu;
  std::vector<std::string> watched;
  std::map<std::string, int> runs;

  // Each call makes a new owner, so every store has its own address and the registry can tell them
  // apart. The shared pointer keeps that owner alive as long as the store is held.
  static projects::StorePtr dummyStore() {
    auto owner = std::make_shared<int>(0);
    // Never dereferenced: the registry only keeps and compares it.
    return projects::StorePtr(owner, static_cast<index::Store*>(static_cast<void*>(owner.get())));
  }
  // The functions capture this object, so they must be taken out again before it is destroyed;
  // TearDown does that by installing an empty set.
  void install() {
    projects::IndexServices s;
    s.openStore = [](const std::string&) -> Result<projects::StorePtr> { return dummyStore(); };
    s.closeStore = [](const projects::StorePtr&) { return Status::ok(); };
    s.watchedRoots = [this] {
      std::lock_guard lk(mu);
      return watched;
    };
    s.stopWatch = [this](const std::string& root) {
      std::lock_guard lk(mu);
      std::erase(watched, root);
    };
    s.enrichAndSave = [this](const std::string& root,
                             const projects::StorePtr&) -> Result<projects::Json> {
      {
        // The lock covers only the count. Holding it through the sleep would make the other
        // services wait and hide an overlap of two runs.
        std::lock_guard lk(mu);
        ++runs[root];
      }
      // An index run takes a while: a second bootstrap comes while the first one runs.
      std::this_thread::sleep_for(150ms);
      return projects::Json::object();
    };
    s.startWatchIfNeeded = [this](const std::string& root, const projects::StorePtr&) {
      std::lock_guard lk(mu);
      if (std::find(watched.begin(), watched.end(), root) == watched.end()) watched.push_back(root);
    };
    projects::setIndexServices(s);
  }
};

using Lines = zv::testing::LogCapture;

// flock belongs to the open file description, so this second open conflicts with a lock held
// elsewhere in the same process. A file that cannot be opened counts as not free, and closing the
// descriptor gives up the lock just taken.
bool lockIsFree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Each test starts with an empty project list, known machine values and three existing folders.
// The list and the settings are process-wide, so SetUp and TearDown both reset them and no test
// sees the values of the one before.
class ConfigSync : public ::testing::Test {
 protected:
  void SetUp() override {
    projects::setHoldsInstanceLock(true);
    keepListFolder();
    setList({});
    fake_.install();
    projects::setTeamServices({});
    // Long enough for a test to see the late release still running, and short enough for TearDown
    // to wait for its end.
    services_.lateReleaseDelay = 300ms;
    // The port and language set here are the machine's own values; tests check that a fetch does
    // not replace them and that a flush does not send them.
    globalConfigUpdate([](GlobalConfig& c) {
      c = GlobalConfig{};
      c.Port = "8766";
      c.UILang = "de";
    });
    ASSERT_TRUE(stub_.running()) << "the python3 stub did not start";
    target_.baseURL = stub_.url();
    target_.publicKeyHex = stub_.publicKey();
    a_ = root("a");
    b_ = root("b");
    team_ = root("team");
  }
  void TearDown() override {
    // Comes first because tasks still running use the index services and the list that the next
    // lines take away.
    EXPECT_TRUE(tasks_.waitIdle(10s));
    setList({});
    projects::setIndexServices({});
    projects::setTeamServices({});
    projects::setHoldsInstanceLock(false);
    globalConfigUpdate([](GlobalConfig& c) { c = GlobalConfig{}; });
    if (!madeListFolder_.empty()) fs::remove_all(madeListFolder_);
  }

  // The process-wide list keeps the file of its first use; its folder must
  // exist for the list to be written.
  void keepListFolder() {
    fs::path dir = fs::path(projectList().file()).parent_path();
    if (dir.empty() || fs::exists(dir)) return;
    fs::path top = dir;
    // Climbs to the highest folder that does not exist yet, so that TearDown removes exactly what
    // was made. If /tmp exists and the file belongs in /tmp/x/y, top goes from /tmp/x/y to /tmp/x
    // and stops there.
    while (!top.empty() && !fs::exists(top.parent_path()))
      top = top.parent_path();
    madeListFolder_ = top.string();
    fs::create_directories(dir);
  }
  std::string root(const std::string& name) {
    std::string p = env_.tmp().sub(name);
    fs::create_directories(p);
    return p;
  }
  static void setList(std::vector<AppProject> list) {
    projectsUpdate([&](const std::vector<AppProject>&) { return list; });
  }
  // Makes one folder a team project by exact text comparison; any other root gets no answer and
  // counts as a plain project.
  void teamIs(const std::string& folder) {
    projects::TeamServices t;
    t.teamProjectForRoot =
        [folder](const std::string& r) -> std::optional<projects::TeamProjectRef> {
      if (r == folder) return projects::TeamProjectRef{"t1", "tp1"};
      return std::nullopt;
    };
    projects::setTeamServices(t);
  }
  // The service's stored configuration.
  void stored(const json& cfg) {
    // A JSON string is sent as it stands and anything else is written out as text first, so a test
    // can also store texts that are no object, such as an empty one.
    stub_.route("GET /config",
                {{"payload", {{"config", cfg.is_string() ? cfg.get<std::string>() : cfg.dump()}}}});
  }
  static std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const AppProject& p : projectsSnapshot())
      out.push_back(p.Path);
    return out;
  }

  // The registries, data-folder and split state and the late release delay of
  // each test are its own; its tasks end before they do.
  projects::Services services_;
  // Declared after services_, so it is destroyed before the object it refers to.
  projects::Services::Install installed_{services_};
  // The tasks this test starts, apart from those other tests left running.
  platform::TaskGroup tasks_{"configsync-test"};
  // From here on background work lands in tasks_, so waitIdle and runningNames speak of this
  // test's tasks.
  platform::TaskGroup::Install ownTasks_{tasks_};
  zv::testing::StateEnv env_;
  FakeIndex fake_;
  AccountStub stub_;
  ServiceTarget target_;
  std::string a_, b_, team_;
  std::string madeListFolder_;
};

TEST_F(ConfigSync, EmptyConfigurationChangesNothing) {
  setList({{"a", "A", a_, false}});
  // json("{}") is a JSON string and not an object, so these are the three stored texts "{}", ""
  // and one with blanks around the braces.
  for (json cfg : {json("{}"), json(""), json(" {} ")}) {
    stored(cfg);
    Lines log;
    ASSERT_TRUE(loadConfigFromServerAt(target_).isOk()) << cfg;
    EXPECT_EQ(paths(), std::vector<std::string>{a_});
    // The line "loaded from server" is written only after an install, so an empty log shows that
    // the load ended early.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  }
}

TEST_F(ConfigSync, ReceivedListReplacesTheLocalOneKeepingTeamAndMachineValues) {
  teamIs(team_);
  setList({{"a", "A", a_, false}, {"b", "B", b_, false}, {"t", "Team", team_, false}});
  // b's project databases are open: nobody else can lock its knowledge.db.
  auto sdb = projects::sdbGet(b_);
  ASSERT_TRUE(sdb.isOk()) << sdb.message();
  // Drops the test's own reference, so that the databases can really close when the project leaves
  // the list. The check below shows that they are still open at this point.
  sdb->reset();
  const std::string knowledge = projects::projectDataDir(b_) + "/knowledge.db";
  ASSERT_FALSE(lockIsFree(knowledge));

  // The document names only a, under a new name, and leaves out both b and the team project. Its
  // port and language differ from the machine's, so taking them over would show.
  stored({{"projects", {{{"id", "a"}, {"name", "A2"}, {"path", a_}}}},
          {"port", "1111"},
          {"ui_lang", "xx"},
          {"active_project", "a"},
          {"planner_auto_propose", false}});
  Lines log;
  ASSERT_TRUE(loadConfigFromServerAt(target_).isOk());
  EXPECT_EQ(paths(), (std::vector<std::string>{a_, team_})) << "team project kept at the end";
  EXPECT_EQ(projectsSnapshot().front().Name, "A2");
  EXPECT_TRUE(
      log.hasLine("[config] project " + b_ + " removed from the list: closing its databases\n"));
  EXPECT_TRUE(log.hasLine("[config] loaded from server (2 projects)\n"));
  EXPECT_TRUE(lockIsFree(knowledge)) << "b's databases are closed";
  auto names = tasks_.runningNames();
  // The release waits 300 ms before it acts, so its task is still listed right after the load.
  EXPECT_NE(std::find(names.begin(), names.end(), "late-release " + b_), names.end());

  GlobalConfig g = globalConfigSnapshot();
  EXPECT_EQ(g.Port, "8766");
  EXPECT_EQ(g.UILang, "de");
  EXPECT_EQ(g.ActiveProject, "a");
  EXPECT_EQ(g.PlannerAutoPropose, std::optional<bool>(false));
  // The settings carry the same merged list as the project list: a and the team project.
  EXPECT_EQ(g.Projects.size(), 2u);
}

// Each case swaps the answer of the same route and must fail at its own stage: the request, the
// signature, the outer document, the inner text or its members. The local list is checked after
// every one.
TEST_F(ConfigSync, FailuresChangeNothing) {
  setList({{"a", "A", a_, false}});
  struct Case {
    const char* name;
    json spec;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"refused", {{"status", 403}, {"raw", "nope"}}, "config fetch: HTTP 403: nope"},
      {"bad signature",
       {{"badsig", true}, {"payload", {{"config", "{}"}}}},
       "config fetch: config response rejected: signature verification failed \xE2\x80\x94 fake "
       "server"},
      {"no document", {{"payload", {{"config", 5}}}}, "config decode: member config: not a text"},
      {"not JSON", {{"payload", {{"config", "{projects"}}}}, "config parse: "},
      {"wrong member",
       {{"payload", {{"config", R"({"projects":"x"})"}}}},
       "config parse: configuration: member projects: not a list"},
  };
  for (const Case& c : cases) {
    stub_.route("GET /config", c.spec);
    Status st = loadConfigFromServerAt(target_);
    // Only the beginning is compared, because for unreadable JSON the parser's own words follow
    // "config parse: ".
    EXPECT_EQ(st.message().substr(0, c.want.size()), c.want) << c.name << ": " << st.message();
    EXPECT_EQ(paths(), std::vector<std::string>{a_}) << c.name;
  }
  // A target without an address fails without the stub, and the error still gets the "config
  // fetch: " prefix.
  EXPECT_EQ(loadConfigFromServerAt(ServiceTarget{}).message(),
            "config fetch: GET /config: " + kNotHere);
}

TEST_F(ConfigSync, FlushSendsThePlainProjectsOnly) {
  teamIs(team_);
  setList({{"a", "A", a_, false}, {"t", "Team", team_, false}});
  globalConfigUpdate([](GlobalConfig& c) {
    c.ActiveProject = "a";
    // Set so that its absence from the sent text proves something; an unset value would be missing
    // in any case.
    c.PlannerAutoPropose = true;
  });
  ASSERT_TRUE(flushConfigToServerAt(target_).isOk());
  auto posts = stub_.received("POST", "/config");
  ASSERT_EQ(posts.size(), 1u);
  // Parsed twice because the configuration travels as a text inside the JSON body.
  json doc = json::parse(posts[0]["body"].get<std::string>());
  json sent = json::parse(doc["config"].get<std::string>());
  // The whole document is compared, so a port, a language, a planner value or the team project in
  // it would fail the test.
  EXPECT_EQ(sent, json::parse(R"({"projects":[{"id":"a","name":"A","path":")" + a_ +
                              R"("}],"active_project":"a"})"));
  EXPECT_EQ(globalConfigSnapshot().Projects.size(), 2u) << "the live copy keeps every project";

  stub_.route("POST /config", {{"payload", {{"ok", false}}}});
  EXPECT_EQ(flushConfigToServerAt(target_).message(), "config flush: server returned not-ok");
  EXPECT_EQ(flushConfigToServerAt(ServiceTarget{}).message(),
            "config flush: POST /config: " + kNotHere);

  // The hook every saved change runs: this build has no service.
  if (buildServiceTarget().baseURL.empty()) {
    Lines log;
    setConfigFlushHook(flushConfigAsync);
    // The save succeeds although sending fails, because the hook only starts a background task.
    // The hook is removed right after, and waitIdle then lets that task write its log line.
    ASSERT_TRUE(saveGlobalConfig().isOk());
    setConfigFlushHook({});
    ASSERT_TRUE(tasks_.waitIdle(10s));
    EXPECT_TRUE(
        log.hasLine("[config] flush error: config flush: POST /config: " + kNotHere + "\n"));
  }
}

TEST_F(ConfigSync, RefreshesRunOneAfterAnother) {
  stored({{"projects", {{{"id", "a"}, {"name", "A"}, {"path", a_}}}}});
  // Replaces the answer stored above with the same list delayed by 0.3 seconds, which gives two
  // unserialised refreshes time to overlap.
  stub_.route(
      "GET /config",
      {{"payload", {{"config", R"({"projects":[{"id":"a","name":"A","path":")" + a_ + R"("}]})"}}},
       {"delay", 0.3}});
  Lines log;
  // Two threads add to it; each refresh that reports a registered project counts one.
  std::atomic<int> nonEmpty{0};
  std::thread one([&] { nonEmpty += refreshCloudConfigAndProjectsAt(target_, "one"); });
  std::thread two([&] { nonEmpty += refreshCloudConfigAndProjectsAt(target_, "two"); });
  one.join();
  two.join();
  EXPECT_EQ(nonEmpty.load(), 2);
  auto gets = stub_.received("GET", "/config");
  ASSERT_EQ(gets.size(), 2u);
  double t0 = gets[0]["t"], t1 = gets[1]["t"];
  // Without the lock both fetches would arrive almost together. With it the second starts after
  // the first answer, so the gap is about 0.3 seconds; 0.29 leaves a little room for the clock.
  EXPECT_GE(t1 - t0, 0.29) << "the second fetch waits for the first refresh";
  ASSERT_TRUE(tasks_.waitIdle(10s));
  EXPECT_EQ(fake_.runs[a_], 1) << "indexed once by the refreshes' bootstraps";
  EXPECT_TRUE(log.hasLine("[team] one: refresh warning: " + std::string(kNoTeamMember) + "\n"));

  // No service: the refresh warns and goes on with the local list.
  Lines quiet;
  // Still true, because the project list filled by the earlier refreshes stays when the fetch
  // fails.
  EXPECT_TRUE(refreshCloudConfigAndProjectsAt(ServiceTarget{}, "api/account/refresh"));
  EXPECT_TRUE(
      quiet.hasLine("[config] api/account/refresh: refresh warning: config fetch: GET "
                    "/config: " +
                    kNotHere + "\n"));
}

TEST_F(ConfigSync, BootstrapIndexesEachNewRootOnce) {
  // One project for each outcome: a is new, b is made watched below, and the last one is disabled
  // by its fourth value.
  setList({{"a", "A", a_, false}, {"b", "B", b_, false}, {"off", "Off", team_, true}});
  {
    std::lock_guard lk(fake_.mu);
    fake_.watched = {b_};
  }
  Lines log;
  bootstrapNewProjects();
  // The second round comes while the first index run still sleeps its 150 ms, so its task for a
  // finds the root key taken and leaves.
  bootstrapNewProjects();
  ASSERT_TRUE(tasks_.waitIdle(10s));
  std::lock_guard lk(fake_.mu);
  EXPECT_EQ(fake_.runs[a_], 1);
  // count is used because runs[b_] would insert a zero entry and could not tell an absent root
  // from a present one.
  EXPECT_EQ(fake_.runs.count(b_), 0u) << "a watched root is left alone";
  EXPECT_EQ(fake_.runs.count(team_), 0u) << "a disabled project is not bootstrapped";
  EXPECT_TRUE(log.hasLine("[zorvane] auto-index (project new to this process): " + a_ + "\n"));
  EXPECT_NE(std::find(fake_.watched.begin(), fake_.watched.end(), a_), fake_.watched.end());
}

}  // namespace
}  // namespace zv::entry
