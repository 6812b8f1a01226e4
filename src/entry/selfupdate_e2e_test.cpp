// The self-update end to end: the test-only program copied into a folder of
// its own, a state folder of its own, the python3 stand-in of the update
// service (tests/selfupdate/stub.py, signing with the test program's key)
// and an announced program build; asked with curl and the session cookie of
// the local sign-in link. Also the updates page's routes and the shipped
// program, which knows no update service.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/files.h"
#include "base/testing/poll.h"
#include "entry/testing/accountstub.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using namespace std::chrono_literals;
using daemontest::Daemon;
using daemontest::Machine;
using nlohmann::json;
namespace fs = std::filesystem;

struct UpdateReply {
  int status = 0;
  std::string raw;
  json body;
};

UpdateReply curlUpdate(const std::string& method, const std::string& url,
                       const std::string& body = "", const std::string& header = "") {
  std::vector<std::string> headers;
  if (!header.empty()) headers.push_back(header);
  daemontest::CurlAnswer c = daemontest::curlRequest(method, url, body, headers);
  return {c.status, c.body, c.status ? json::parse(c.body, nullptr, false) : json()};
}

using zv::testing::slurp;

// The update service stand-in, signing with the key the test program trusts.
class UpdateService {
 public:
  UpdateService() {
    std::string tmpl = (fs::temp_directory_path() / "zvupd-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::string cmd = "python3 " + std::string(ZV_SOURCE_DIR) + "/tests/selfupdate/stub.py " +
                      dir_ + " " + accounttest::kTestServiceSeed + " >" + dir_ + "/stub.out 2>&1 &";
    if (std::system(cmd.c_str()) != 0) return;
    daemontest::pollUntil(
        [&] {
          info_ = json::parse(slurp(dir_ + "/stub.json"), nullptr, false);
          return info_.is_object();
        },
        40s);
  }
  ~UpdateService() {
    if (running()) ::kill(info_["pid"].get<int>(), SIGTERM);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool running() const { return info_.is_object() && info_.contains("port"); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(info_["port"].get<int>()); }
  void answer(json a) {
    std::ofstream(dir_ + "/answer.json.tmp") << a.dump();
    fs::rename(dir_ + "/answer.json.tmp", dir_ + "/answer.json");
  }
  size_t requests() const {
    std::ifstream in(dir_ + "/log.jsonl");
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      ++n;
    return n;
  }

 private:
  std::string dir_;
  json info_;
};

class SelfUpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
    base_ = "http://127.0.0.1:" + m_.port();
    bin_ = m_.dir() + "/bin";
    fs::create_directories(bin_);
    exe_ = bin_ + "/zorvane";
    fs::copy_file(ZV_TEST_PROGRAM, exe_);
    ::chmod(exe_.c_str(), 0755);
    m_.setProgram(exe_);
    // No desktop session: a reveal answers with the launcher's refusal.
    m_.addEnv("DISPLAY", "");
    m_.addEnv("WAYLAND_DISPLAY", "");
    // The build the copy reports ("" in a build without a commit stamp).
    auto check = m_.runSync({"self-check"});
    json report = json::parse(check.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << check.out;
    build_ = report.value("build", "");
    arch_ = report.value("arch", "");
  }
  void TearDown() override {
    if (successor_ > 0) {
      ::kill(successor_, SIGTERM);
      daemontest::pollUntil([&] { return !platform::processAlive(successor_); }, 20s);
      if (platform::processAlive(successor_)) ::kill(successor_, SIGKILL);
    }
  }
  // The announced list the test program reads at start.
  void announce(const json& items) {
    std::string path = m_.dir() + "/announced.json";
    std::ofstream(path) << items.dump();
    if (!announced_) m_.addEnv("ZVTEST_ANNOUNCED_UPDATES", path);
    announced_ = true;
  }
  json programItem() const {
    return {{"kind", "program"}, {"current", "1"},          {"available", "2"},
            {"update", true},    {"action", "self_update"}, {"id", "build-42"}};
  }
  void start(std::vector<std::string> args = {"start"}) {
    d_ = std::make_unique<Daemon>(m_, std::move(args));
    ASSERT_TRUE(daemontest::pollUntil(
        [&] { return curlUpdate("GET", base_ + "/api/self-update").status == 200 || d_->exited(); },
        30s))
        << d_->out() << d_->err();
    ASSERT_FALSE(d_->exited()) << d_->out() << d_->err();
  }
  UpdateReply get(const std::string& path) { return curlUpdate("GET", base_ + path, "", cookie_); }
  UpdateReply post(const std::string& path, const std::string& body = "") {
    return curlUpdate("POST", base_ + path, body, cookie_);
  }
  // Waits for the update to leave the running state; the view at that time.
  json waitNotRunning() {
    json v;
    daemontest::pollUntil(
        [&] {
          v = get("/api/self-update").body;
          return v.is_object() && v["running"] == false;
        },
        60s);
    return v;
  }

  // Waits for a successor of oldPid to hold the lock (its lock information
  // names a port and a live pid other than oldPid); that information.
  json waitSuccessor(int oldPid) {
    json info;
    EXPECT_TRUE(daemontest::pollUntil(
        [&] {
          info = json::parse(slurp(m_.infoPath()), nullptr, false);
          if (!info.is_object() || !info.contains("port")) return false;
          successor_ = info["pid"].get<int>();
          return successor_ != oldPid && platform::processAlive(successor_);
        },
        60s))
        << slurp(m_.infoPath()) << "\n"
        << slurp(m_.stateDir() + "/zorvane.critical.log");
    return info;
  }

  Machine m_;
  std::unique_ptr<Daemon> d_;
  std::string base_, bin_, exe_, build_, arch_, cookie_;
  bool announced_ = false;
  int successor_ = 0;
};

TEST_F(SelfUpdateE2E, ASignedBuildIsInstalledAndTakesOverLockPortAndSession) {
  UpdateService svc;
  ASSERT_TRUE(svc.running()) << "the python3 stub did not start";
  svc.answer({{"files", json::array({json::array({"zorvane", {{"path", ZV_TEST_PROGRAM}}})})},
              {"build", build_},
              {"platform", "linux/" + arch_}});
  m_.addEnv("ZVTEST_SERVICE_URL", svc.url());
  announce(json::array({programItem()}));
  start();
  cookie_ = daemontest::signInCookie(m_.stateDir(), base_);
  ASSERT_FALSE(cookie_.empty());
  const int oldPid = d_->pid();
  const std::string oldBytes = slurp(exe_);

  UpdateReply started = post("/api/self-update");
  ASSERT_EQ(started.status, 200) << started.raw;
  EXPECT_EQ(started.body["running"], true);
  EXPECT_EQ(started.body["target"], "build-42");
  std::set<std::string> stages;
  UpdateReply again = post("/api/self-update");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"], "an update is already running");

  // The stages while the old daemon answers; then it ends on its own.
  auto since = daemontest::Clock::now();
  zv::testing::pollUntil(
      [&] {
        if (d_->exited()) return true;
        UpdateReply v = get("/api/self-update");
        if (v.body.is_object() && v.body.value("running", false))
          stages.insert(v.body["stage"].get<std::string>());
        return false;
      },
      90s, 20ms);
  ASSERT_TRUE(d_->waitExit(since, 5s)) << d_->out() << d_->err();
  EXPECT_EQ(d_->exitCode(), 0) << d_->err();
  EXPECT_TRUE(stages.count("restarting")) << json(stages).dump();
  for (const std::string& s : stages)
    EXPECT_TRUE(s == "downloading" || s == "verifying" || s == "installing" || s == "restarting")
        << s;
  EXPECT_NE((d_->out() + d_->err()).find("updated to build " + build_), std::string::npos)
      << d_->out() << d_->err();

  // The successor holds the lock and answers on the same port.
  const json info = waitSuccessor(oldPid);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(info["port"], m_.port());
  UpdateReply health;
  ASSERT_TRUE(daemontest::pollUntil(
      [&] {
        health = curlUpdate("GET", base_ + "/api/health");
        return health.status == 200;
      },
      30s));
  EXPECT_EQ(health.body["pid"], successor_);

  // The old browser session is still signed in, from the set and then as its own.
  for (int i = 0; i < 2; ++i) {
    daemontest::CurlAnswer page = daemontest::curlGet(base_ + "/", {cookie_});
    EXPECT_EQ(page.status, 200) << i;
  }
  EXPECT_EQ(daemontest::curlGet(base_ + "/").status, 302) << "no cookie, no session";

  // The old program is kept beside the new one; the marker stays private.
  EXPECT_EQ(slurp(exe_ + ".prev"), oldBytes);
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
  struct stat st {};
  ASSERT_EQ(::stat((m_.stateDir() + "/zorvane.handoff").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(m_.stateDir() + "/zorvane.handoff").find(cookie_.substr(cookie_.find('=') + 1)),
            std::string::npos);
  UpdateReply view = curlUpdate("GET", base_ + "/api/self-update");
  EXPECT_EQ(view.body["prev_available"], true) << view.raw;
}

TEST_F(SelfUpdateE2E, AnInstallOfTwoFilesGetsBothFromOneArchive) {
  // The front program beside the full one, each a little unlike the new build.
  fs::remove(exe_);
  const std::string full = bin_ + "/zorvane-daemon";
  const std::string front = bin_ + "/zorvane";
  std::ofstream(full, std::ios::binary) << slurp(ZV_TEST_PROGRAM) << "old";
  std::ofstream(front, std::ios::binary) << slurp(ZV_PROGRAM) << "old";
  ::chmod(full.c_str(), 0755);
  ::chmod(front.c_str(), 0755);
  m_.setProgram(front);
  const std::string oldFull = slurp(full), oldFront = slurp(front);

  UpdateService svc;
  ASSERT_TRUE(svc.running()) << "the python3 stub did not start";
  // The signed program hash is the full program's (the first file).
  svc.answer({{"files", json::array({json::array({"zorvane-daemon", {{"path", ZV_TEST_PROGRAM}}}),
                                     json::array({"zorvane", {{"path", ZV_PROGRAM}}})})},
              {"build", build_},
              {"platform", "linux/" + arch_}});
  m_.addEnv("ZVTEST_SERVICE_URL", svc.url());
  announce(json::array({programItem()}));
  start();  // through the front, which hands "start" over in the same process
  cookie_ = daemontest::signInCookie(m_.stateDir(), base_);
  ASSERT_FALSE(cookie_.empty());
  const int oldPid = d_->pid();

  UpdateReply started = post("/api/self-update");
  ASSERT_EQ(started.status, 200) << started.raw;
  auto since = daemontest::Clock::now();
  ASSERT_TRUE(d_->waitExit(since, 90s)) << d_->out() << d_->err();
  EXPECT_EQ(d_->exitCode(), 0) << d_->err();
  waitSuccessor(oldPid);
  ASSERT_FALSE(HasFailure());

  // Both files are the new build's; both old ones are kept beside them.
  EXPECT_EQ(slurp(full), slurp(ZV_TEST_PROGRAM));
  EXPECT_EQ(slurp(front), slurp(ZV_PROGRAM));
  EXPECT_EQ(slurp(full + ".prev"), oldFull);
  EXPECT_EQ(slurp(front + ".prev"), oldFront);
  EXPECT_FALSE(fs::exists(full + ".new"));
  EXPECT_FALSE(fs::exists(front + ".new"));
}

TEST_F(SelfUpdateE2E, AFailedCheckKeepsTheRunningProgramAndAHangingServiceBlocksASecondStart) {
  UpdateService svc;
  ASSERT_TRUE(svc.running()) << "the python3 stub did not start";
  const std::string& arch = arch_;
  m_.addEnv("ZVTEST_SERVICE_URL", svc.url());
  announce(json::array({programItem()}));
  start();
  cookie_ = daemontest::signInCookie(m_.stateDir(), base_);
  const std::string oldBytes = slurp(exe_);

  struct Case {
    const char* name;
    std::string program;
    std::string error;
  } cases[] = {
      {"prints nothing", "#!/bin/sh\nexit 0\n", "the new build did not answer its start-up check"},
      {"another build",
       "#!/bin/sh\necho '{\"build\":\"other\",\"version\":\"1\",\"os\":\"linux\",\"arch\":\"" +
           arch + "\"}'\n",
       "the new build is not the one the server announced"},
  };
  for (const Case& c : cases) {
    svc.answer({{"files", json::array({json::array({"zorvane", c.program})})},
                {"build", "b-next"},
                {"platform", "linux/" + arch}});
    UpdateReply started = post("/api/self-update");
    ASSERT_EQ(started.status, 200) << c.name << " " << started.raw;
    json v = waitNotRunning();
    EXPECT_EQ(v["stage"], "failed") << c.name;
    EXPECT_EQ(v["error"], c.error) << c.name;
    EXPECT_FALSE(fs::exists(exe_ + ".new")) << c.name;
    EXPECT_FALSE(fs::exists(exe_ + ".prev")) << c.name;
    EXPECT_EQ(slurp(exe_), oldBytes) << c.name;
    EXPECT_FALSE(d_->exited()) << c.name;
  }

  // The program's folder goes to the file browser (here: no desktop session).
  UpdateReply reveal = post("/api/self-update/reveal");
  EXPECT_EQ(reveal.status, 500);
  EXPECT_NE(reveal.body["error"].get<std::string>().find(bin_), std::string::npos) << reveal.raw;
  EXPECT_EQ(curlUpdate("PUT", base_ + "/api/self-update", "{}", cookie_).body["error"],
            "not found");

  // A service that never answers: the update stays in its download.
  svc.answer({{"hang", true}});
  ASSERT_EQ(post("/api/self-update").status, 200);
  ASSERT_TRUE(daemontest::pollUntil([&] { return svc.requests() >= 3; }, 20s));
  UpdateReply again = post("/api/self-update");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"], "an update is already running");
  EXPECT_EQ(get("/api/self-update").body["stage"], "downloading");
}

TEST_F(SelfUpdateE2E, AServiceCopyCannotUpdateOrQuitItself) {
  start({"start", "--service"});
  UpdateReply v = curlUpdate("GET", base_ + "/api/self-update");
  EXPECT_EQ(v.body["supported"], false);
  EXPECT_EQ(v.body["reason"], "service");
  UpdateReply post1 = curlUpdate("POST", base_ + "/api/self-update");
  EXPECT_EQ(post1.status, 409);
  EXPECT_EQ(post1.body["error"], "this copy cannot update itself (service)");
  UpdateReply quit = curlUpdate("POST", base_ + "/api/self-update/quit");
  EXPECT_EQ(quit.status, 409);
  EXPECT_EQ(quit.body["error"],
            "this copy runs as a system service: stop it from the service manager");
}

TEST_F(SelfUpdateE2E, UpdatesPageRoutesOverCurl) {
  announce(json::array(
      {json{{"kind", "ui"}, {"available", "9.9.9"}, {"update", false}, {"id", "other-bundle"}},
       json{{"kind", "ui"}, {"available", "9.9.9"}, {"update", false}}, programItem()}));
  std::ofstream(m_.stateDir() + "/zorvane.upd")
      << R"({"policy": "Manual", "ui": "1.2.3", "lang": "de"})";
  start();
  json view = curlUpdate("GET", base_ + "/api/updates").body;
  EXPECT_EQ(view["policy"], "auto");
  EXPECT_TRUE(view["checked_at"].is_string());
  ASSERT_EQ(view["items"].size(), 3u) << view.dump();
  // Another bundle than the active one is offered whatever the service said;
  // without an id the service's value stands.
  EXPECT_EQ(view["items"][0]["update"], true);
  EXPECT_EQ(view["items"][1]["update"], false);
  EXPECT_EQ(view["items"][0]["current"], view["active"]["ui"]);
  EXPECT_EQ(view["items"][2]["id"], "build-42");
  EXPECT_EQ(view["self_update"]["supported"], true);

  UpdateReply apply = curlUpdate("POST", base_ + "/api/updates/apply", R"({"kind": "lang"})");
  EXPECT_EQ(apply.status, 502);
  EXPECT_EQ(apply.body["error"].get<std::string>().rfind("update not applied: not available", 0),
            0u);
  EXPECT_EQ(curlUpdate("GET", base_ + "/api/updates").body["error"],
            apply.body["error"].get<std::string>().substr(20));
  EXPECT_EQ(curlUpdate("POST", base_ + "/api/updates/apply", R"({"kind": "program"})").status, 400);

  UpdateReply policy = curlUpdate("PUT", base_ + "/api/updates/policy", R"({"policy": "manual"})");
  EXPECT_EQ(policy.status, 200);
  EXPECT_EQ(policy.body["policy"], "manual");
  json file = json::parse(slurp(m_.stateDir() + "/zorvane.upd"));
  EXPECT_EQ(file["ui"], "1.2.3");
  EXPECT_EQ(file["lang"], "de");
}

TEST(ShippedSelfUpdate, KnowsNoUpdateServiceAndAnnouncesNothing) {
  if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
  Machine m;
  // The test-only input means nothing to the shipped program.
  std::ofstream(m.dir() + "/announced.json") << R"([{"kind":"program","update":true,
      "action":"self_update","id":"x"}])";
  m.addEnv("ZVTEST_ANNOUNCED_UPDATES", m.dir() + "/announced.json");
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port();
  UpdateReply r = curlUpdate("POST", base + "/api/self-update");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"], "no newer build announced yet");
  UpdateReply v = curlUpdate("GET", base + "/api/updates");
  EXPECT_EQ(v.status, 200);
  EXPECT_TRUE(v.body["items"].is_null());
  UpdateReply apply = curlUpdate("POST", base + "/api/updates/apply", R"({"kind": "ui"})");
  EXPECT_EQ(apply.status, 409);
  EXPECT_EQ(apply.body["error"], "nothing to apply: no ui update announced yet");
}

}  // namespace
}  // namespace zv::entry
