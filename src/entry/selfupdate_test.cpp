// The daemon side of the self-update in-process: the start-up check of a new
// program (small shell scripts stand in for it), the hand-off marker and its
// sessions, the wait for the predecessor's lock (a fake clock), the
// successor's arguments, the folder probe cache and the route answers that
// need no running update.
#include "entry/selfupdate.h"

#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/hash.h"
#include "base/testing/state_env.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "entry/handoff.h"
#include "entry/process_state.h"
#include "entry/updates.h"
#include "web/recorder.h"

// Announced items are written with their leading fields only.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using namespace selfupdate_detail;
using SysClock = std::chrono::system_clock;

std::string writeScript(const std::string& dir, const std::string& name, const std::string& body) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(SelfCheckOutput, OnlyTheLastLineCountsAndEveryWordIsChecked) {
  const std::string own = "\"os\":\"" + selfCheckOS() + "\",\"arch\":\"" + selfCheckArch() + "\"";
  struct Case {
    std::string out, build, want;  // want "" = accepted
  } cases[] = {
      {"noise\nmore\n{\"build\":\"b1\"," + own + "}\n", "b1", ""},
      {"{\"build\":\"b1\"," + own + "}", "", ""},
      {"", "b1", "the new build did not answer its start-up check"},
      {"{\"build\":\"b1\"," + own + "}\ntrailing words", "b1",
       "the new build did not answer its start-up check"},
      {"{\"build\":\"b2\"," + own + "}", "b1", "the new build is not the one the server announced"},
      {R"({"build":"b1","os":"windows","arch":"amd64"})", "b1",
       "the new build is for windows/amd64, this computer is " + selfCheckOS() + "/" +
           selfCheckArch()},
  };
  for (const Case& c : cases) {
    Status st = checkSelfCheckOutput(c.out, c.build);
    EXPECT_EQ(st.isOk() ? std::string() : st.message(), c.want) << c.out;
  }
}

TEST(Preflight, RunsTheNewProgramAsADirectChildWithoutTheHandOffVariable) {
  testing::TempDir dir;
  testing::ScopedEnv handoff(kHandoffEnv, std::string("4242"));
  const std::string report = selfCheckReport();
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // "" = accepted; else a prefix of the error
  } cases[] = {
      {"good",
       "[ \"$1\" = self-check ] || exit 7\n[ -z \"$ZVX_HANDOFF_PID\" ] || exit 9\n"
       "echo starting\necho '" +
           report + "'",
       ""},
      {"silent", "exit 0", "the new build did not answer its start-up check"},
      {"fails", "echo '" + report + "'\nexit 3",
       "the new build failed its start-up check: exit status 3"},
      {"hangs", "exec sleep 60", "the new build did not answer its start-up check in 1 seconds"},
  };
  for (const Case& c : cases) {
    std::string path = writeScript(dir.path(), c.name, c.body);
    Status st = preflightSelfCheckWith(path, buildCommit(), std::chrono::seconds(1));
    EXPECT_EQ(st.isOk() ? std::string() : st.message(), c.want) << c.name;
  }
  // A file the system cannot run.
  std::ofstream(dir.sub("text")) << "not a program";
  ::chmod(dir.sub("text").c_str(), 0755);
  Status st = preflightSelfCheck(dir.sub("text"), "");
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.message().rfind("the new build cannot be started here: ", 0), 0u) << st.message();
}

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override { resetHandoffSessions(); }
  void TearDown() override { resetHandoffSessions(); }
  testing::TempDir dir_;
  std::string marker_ = dir_.sub("zorvane.handoff");
};

TEST_F(HandoffTest, MarkerIsPrivateAndCarriesHashesOnly) {
  const std::string token(64, 'b');
  HandoffMarker m{77,   "/opt/z/zorvane",          "/opt/z/zorvane.prev", "b-next",
                  1000, {{sha256Hex(token), 5000}}};
  ASSERT_TRUE(writeHandoffMarkerTo(marker_, m).isOk());
  struct stat st {};
  ASSERT_EQ(::stat(marker_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(marker_);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find(token), std::string::npos);
  auto back = readHandoffMarkerFrom(marker_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->oldPid, 77);
  EXPECT_EQ(back->prev, "/opt/z/zorvane.prev");
  EXPECT_EQ(back->stamp, "b-next");
  EXPECT_EQ(back->sessions, m.sessions);
}

TEST_F(HandoffTest, OnlyAFreshMarkerOfThePredecessorInASecuredFolderHandsOver) {
  const std::string token(64, 'c');
  const int64_t now = 1'700'000'000;
  const int64_t expiry = unixSeconds(nowTime()) + 3600;
  HandoffMarker m{77,  "/x",     "/x.prev",
                  "b", now - 10, {{sha256Hex(token), expiry}, {"short", expiry}}};
  ASSERT_TRUE(writeHandoffMarkerTo(marker_, m).isOk());
  struct Case {
    const char* name;
    int pid;
    int64_t now;
    bool secured;
    bool adopted;
  } cases[] = {
      {"another pid", 78, now, true, false},
      {"older than 300 s", 77, now + 291, true, false},
      {"unsecured folder", 77, now, false, false},
      {"fresh", 77, now + 290, true, true},
  };
  for (const Case& c : cases) {
    resetHandoffSessions();
    EXPECT_EQ(adoptHandoffMarkerFrom(marker_, c.pid, c.now, c.secured), c.adopted) << c.name;
    EXPECT_EQ(handoffSessionCount(), c.adopted ? 1u : 0u) << c.name << ": 64-digit keys only";
  }
  // Each handed-over session is taken once.
  auto first = takeHandoffSession(token);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(first->time_since_epoch()).count(),
            expiry);
  EXPECT_FALSE(takeHandoffSession(token));
  EXPECT_FALSE(takeHandoffSession(""));
  // An unreadable marker hands over nothing.
  std::ofstream(marker_) << "{not json";
  EXPECT_FALSE(adoptHandoffMarkerFrom(marker_, 77, now, true));
}

TEST_F(HandoffTest, AnExpiredHandedOverSessionIsRefusedAndStays) {
  const std::string token(64, 'd');
  const int64_t now = unixSeconds(nowTime());
  ASSERT_TRUE(
      writeHandoffMarkerTo(marker_, {5, "", "", "b", now, {{sha256Hex(token), now + 60}}}).isOk());
  ASSERT_TRUE(adoptHandoffMarkerFrom(marker_, 5, now, true));
  EXPECT_FALSE(takeHandoffSessionAt(token, SysClock::now() + std::chrono::seconds(120)));
  EXPECT_EQ(handoffSessionCount(), 1u);
  EXPECT_TRUE(takeHandoffSessionAt(token, SysClock::now()));
}

TEST(WaitHandoffLock, TriesTheLockOnlyOnceThePredecessorIsGone) {
  SteadyClock::time_point t{};
  int aliveCalls = 0, acquireCalls = 0;
  LockWait lw;
  lw.now = [&] { return t; };
  lw.sleep = [&](std::chrono::milliseconds d) { t += d; };
  lw.alive = [&](int pid) {
    EXPECT_EQ(pid, 42);
    return ++aliveCalls <= 3;
  };
  lw.acquire = [&] {
    ++acquireCalls;
    return acquireCalls < 2 ? Status::error("lock: busy") : Status::ok();
  };
  EXPECT_TRUE(waitHandoffLockWith(42, lw));
  EXPECT_EQ(acquireCalls, 2);
  EXPECT_EQ(t, SteadyClock::time_point{} + std::chrono::milliseconds(4 * 300));

  // A predecessor that never ends: given up at 120 s, the lock never tried.
  t = {};
  acquireCalls = 0;
  lw.alive = [](int) { return true; };
  EXPECT_FALSE(waitHandoffLockWith(42, lw));
  EXPECT_EQ(acquireCalls, 0);
  EXPECT_EQ(t, SteadyClock::time_point{} + std::chrono::seconds(120));
}

TEST(SuccessorArgs, DropsTheServiceFlagAndDefaultsToStart) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"/p/zorvane", "start"}, {"start"}},
      {{"/p/zorvane", "start", "--service"}, {"start"}},
      {{"/p/zorvane"}, {"start"}},
      {{"/p/zorvane", "--service"}, {"start"}},
      {{"/p/zorvane", "start", "--x", "--Service"}, {"start", "--x", "--Service"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(successorArgs(c.in), c.want);
}

TEST(EnvWithout, ComparesTheNameExactly) {
  testing::ScopedEnv a("ZVX_HANDOFF_PID", std::string("1"));
  testing::ScopedEnv b("zvx_handoff_pid", std::string("2"));
  auto env = envWithout("ZVX_HANDOFF_PID");
  bool lower = false;
  for (const auto& [k, v] : env) {
    EXPECT_NE(k, "ZVX_HANDOFF_PID");
    if (k == "zvx_handoff_pid") lower = v == "2";
  }
  EXPECT_TRUE(lower);
}

TEST(CachedDirWritable, ProbesAFolderAtMostOnceAMinute) {
  // A folder that does not exist yet cannot be written (also for root).
  testing::TempDir dir;
  const std::string folder = dir.sub("later");
  resetDirWritableCache();
  const SteadyClock::time_point t0{std::chrono::hours(1)};
  EXPECT_FALSE(cachedDirWritableAt(folder, t0));
  fs::create_directories(folder);
  EXPECT_FALSE(cachedDirWritableAt(folder, t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(cachedDirWritableAt(folder, t0 + std::chrono::seconds(60)));
  EXPECT_TRUE(fs::is_empty(folder)) << "the probe leaves nothing";
  // Another folder is probed at once.
  EXPECT_FALSE(cachedDirWritableAt(dir.sub("missing"), t0 + std::chrono::seconds(61)));
  resetDirWritableCache();
}

TEST(ApiSelfUpdate, AnswersWithoutAnAnnouncedBuild) {
  updates_detail::resetUpdates();
  resetSelfUpdateStatus();
  resetDirWritableCache();
  auto call = [](const char* method, const std::string& path) {
    web::Request r = web::Request::make(method, path);
    web::TestResponse w;
    apiSelfUpdate(w, r, path);
    return std::make_pair(w.status(), nlohmann::json::parse(w.body, nullptr, false));
  };
  // Another test of this binary may have set the process's service flag.
  const bool service = serviceMode();
  const std::string refused =
      service ? "this copy cannot update itself (service)" : "no newer build announced yet";
  auto [code, view] = call("GET", "/api/self-update");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(view["supported"], !service) << view.dump();
  EXPECT_EQ(view["reason"], service ? "service" : "");
  EXPECT_EQ(view["build"], buildCommit());
  EXPECT_EQ(view["running"], false);
  EXPECT_EQ(view["stage"], "");
  EXPECT_FALSE(view.contains("prev_available"));

  struct Case {
    const char* method;
    std::string path;
    std::vector<UpdateItem> announced;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/self-update", {}, 409, refused},
      {"POST",
       "/api/self-update",
       {{"program", "1", "2", false, false, "self_update"}},
       409,
       refused},
      {"POST", "/api/self-update", {{"program", "1", "2", true, false, "download"}}, 409, refused},
      {"PUT", "/api/self-update", {}, 404, "not found"},
      {"GET", "/api/self-update/reveal", {}, 404, "not found"},
      {"POST", "/api/self-update/other", {}, 404, "not found"},
  };
  for (const Case& c : cases) {
    setServerUpdates(c.announced);
    auto [st, body] = call(c.method, c.path);
    EXPECT_EQ(st, c.status) << c.method << " " << c.path;
    EXPECT_EQ(body["error"], c.error) << c.method << " " << c.path;
  }
  updates_detail::resetUpdates();
}

}  // namespace
}  // namespace zv::entry
