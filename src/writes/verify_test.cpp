/*
 * Drives the verify gate from a scheduled change to the posted message, using timers the test
 * fires by hand and real shell commands. The fixture hooks the gate's timer and post services to
 * itself, and settings() writes the project's settings file after approving the command.
 * scheduleVerify then arms a fake timer, the test calls its callback to make the run happen, and
 * the command leaves lines in the project folder for runs() to count. The later tests call
 * runVerifyCommand and verifyReport directly, so outcomes and message texts are checked without a
 * timer.
 */
#include "writes/verify.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/testing/poll.h"
#include "base/testing/state_env.h"
#include "base/text.h"
#include "projects/services.h"
#include "writes/agentmsg.h"
#include "writes/testing/verify.h"
#include "writes/verifyapproval.h"

namespace zv::writes {
namespace {

using namespace std::chrono_literals;

// A timer that fires only when the test says so.
struct FakeTimers {
  struct Armed {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
    // Shared with the Handle given to the gate, so a stop() shows in copies from at() and stays
    // readable after the gate drops its handle.
    std::shared_ptr<bool> stopped = std::make_shared<bool>(false);
  };
  struct Handle : projects::TimerHandle {
    std::shared_ptr<bool> stopped;
    void stop() override { *stopped = true; }
  };
  std::mutex mu;
  std::vector<Armed> armed;

  // The returned function captures this object, so it must not be called after the fixture is
  // gone. Entries are appended and never removed, which makes index i the i-th timer armed,
  // stopped or not.
  projects::AfterFunc factory() {
    return [this](std::chrono::milliseconds d, std::function<void()> fn) {
      std::lock_guard lk(mu);
      armed.push_back({d, std::move(fn)});
      auto h = std::make_unique<Handle>();
      h->stopped = armed.back().stopped;
      return h;
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return armed.size();
  }
  // Returns a copy so that the callback runs without the lock. A callback can arm a further timer,
  // which takes mu again and may move the vector's elements.
  Armed at(size_t i) {
    std::lock_guard lk(mu);
    return armed.at(i);
  }
};

class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.tmp().sub("proj");
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/.zorvane").c_str(), 0755);
    VerifyServices s;
    s.after = timers.factory();
    // May be called from a thread running the gate, hence the lock. Only the start of the folder
    // is compared, so a root spelled with a trailing "/" passes as well.
    s.post = [this](const std::string& r, const std::string& from, const std::string& text) {
      std::lock_guard lk(mu);
      EXPECT_EQ(r.substr(0, root.size()), root);
      EXPECT_EQ(from, "zorvane");
      posts.push_back(text);
    };
    setVerifyServices(s);
  }
  // The hooks capture this fixture, so they are replaced before its members are destroyed.
  void TearDown() override { setVerifyServices({}); }
  // Writes the settings; the command is approved unless told otherwise.
  void settings(const std::string& command, const std::string& debounce = "",
                const std::string& timeout = "", bool approve = true) {
    // An approval covers one exact text, and the settings reader yields the trimmed command, so
    // the trimmed form is what gets approved. A blank command has nothing to approve.
    if (approve && !trimSpace(command).empty())
      ASSERT_TRUE(approveVerifyCommand(root, std::string(trimSpace(command))).isOk());
    Json j = Json::object();
    j["verify_command"] = command;
    // An empty argument leaves its key out of the file, which is how a test asks for the default.
    if (!debounce.empty()) j["verify_debounce"] = debounce;
    if (!timeout.empty()) j["verify_timeout"] = timeout;
    std::ofstream(root + "/.zorvane/settings.json") << encodeJSON(j);
  }
  // Counts lines, as the commands under test append one line per run. A count file that does not
  // exist yet gives 0.
  int runs() {
    std::ifstream f(root + "/count");
    int n = 0;
    std::string line;
    while (std::getline(f, line))
      ++n;
    return n;
  }
  std::vector<std::string> postsCopy() {
    std::lock_guard lk(mu);
    return posts;
  }

  // The test's own run: the gate starts with no project state, and its end
  // stops the timers left armed.
  projects::Services run;
  projects::Services::Install installed{run};
  zv::testing::StateEnv env;
  std::string root;
  FakeTimers timers;
  std::mutex mu;
  std::vector<std::string> posts;
};

TEST_F(Verify, SettingsAndDefaults) {
  // A negative or unreadable duration falls back to the default, 8s or 2min. Zero differs between
  // the two: it is a valid debounce, but as a timeout it also gives 2min.
  struct Case {
    std::string debounce, timeout;
    std::chrono::nanoseconds wantDebounce, wantTimeout;
  } cases[] = {
      {"", "", 8s, 2min},
      {"-1s", "-1s", 8s, 2min},
      {"0s", "0", 0s, 2min},
      {" 200ms ", " 1s ", 200ms, 1s},
      {"soon", "1.5us", 8s, 1500ns},
  };
  for (const Case& c : cases) {
    settings(" make test ", c.debounce, c.timeout);
    VerifySettings vs = verifySettingsFor(root);
    EXPECT_TRUE(vs.configured);
    EXPECT_EQ(vs.command, "make test");
    EXPECT_EQ(vs.debounce, c.wantDebounce) << c.debounce;
    EXPECT_EQ(vs.timeout, c.wantTimeout) << c.timeout;
  }
  settings("   ");
  EXPECT_FALSE(verifySettingsFor(root).configured);
  EXPECT_FALSE(verifySettingsFor("").configured);
  EXPECT_FALSE(verifySettingsFor(env.tmp().sub("missing")).configured);
  std::ofstream(root + "/.zorvane/settings.json") << "{not json";
  EXPECT_FALSE(verifySettingsFor(root).configured);
}

TEST_F(Verify, OnlyTheApprovedTextRuns) {
  // A command that came with the project waits: nothing armed, told once.
  settings("echo run >> count", "0s", "", /*approve=*/false);
  // Scheduled twice because the message must appear once per waiting text, not once per change.
  scheduleVerify(root);
  scheduleVerify(root);
  EXPECT_EQ(timers.count(), 0u);
  std::vector<std::string> p = postsCopy();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_NE(p[0].find("awaits the person's approval: `echo run >> count`"), std::string::npos);
  EXPECT_FALSE(verifyCommandApproved(root, "echo run >> count"));
  // Approved: it runs.
  ASSERT_TRUE(approveVerifyCommand(root + "/", "echo run >> count").isOk());
  EXPECT_TRUE(verifyCommandApproved(root, "echo run >> count"));
  scheduleVerify(root);
  ASSERT_EQ(timers.count(), 1u);
  // The callback runs the command on the calling thread, so the count can be read as soon as it
  // returns.
  timers.at(0).fn();
  EXPECT_EQ(runs(), 1);
  // Changed between the schedule and the fire: the new text waits again.
  scheduleVerify(root);
  settings("echo other >> count", "0s", "", /*approve=*/false);
  // The settings are read again at the fire, so the approval of the earlier text does not carry
  // over to the one now in the file.
  timers.at(1).fn();
  EXPECT_EQ(runs(), 1);
  p = postsCopy();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_NE(p[1].find("`echo other >> count`"), std::string::npos);
  // The approval belongs to its project.
  const std::string other = env.tmp().sub("other");
  ::mkdir(other.c_str(), 0755);
  EXPECT_FALSE(verifyCommandApproved(other, "echo run >> count"));
}

TEST_F(Verify, TenChangesGiveOneRunAfterTheLast) {
  settings("echo run >> count", "200ms");
  for (int i = 0; i < 10; ++i)
    scheduleVerify(root + (i % 2 ? "/" : ""));  // a trailing "/" is the same project
  // count() includes stopped timers: each of the ten changes armed one, and each new one stopped
  // the one before, leaving only index 9 live.
  ASSERT_EQ(timers.count(), 10u);
  for (size_t i = 0; i < 9; ++i)
    EXPECT_TRUE(*timers.at(i).stopped) << i;
  EXPECT_FALSE(*timers.at(9).stopped);
  EXPECT_EQ(timers.at(9).delay, 200ms);
  // Superseded timers that fire anyway do nothing.
  for (size_t i = 0; i < 10; ++i)
    timers.at(i).fn();
  EXPECT_EQ(runs(), 1);
  // No change came in during the run, so no follow-up was armed.
  EXPECT_EQ(timers.count(), 10u);
  EXPECT_TRUE(postsCopy().empty());  // green from the start: no message
}

TEST_F(Verify, ChangesDuringARunGiveExactlyOneMoreRun) {
  // The line is appended before the wait, so a non-zero count means the run is under way. The
  // command removes "go" at its end, so each run needs the file created anew.
  settings("echo run >> count; while [ ! -e go ]; do sleep 0.01; done; rm -f go", "50ms");
  scheduleVerify(root);
  ASSERT_EQ(timers.count(), 1u);
  // The callback blocks until the command ends, so it needs its own thread while the test
  // schedules more changes.
  std::thread first(timers.at(0).fn);
  zv::testing::pollUntil([&] { return runs() != 0; }, 5s);
  ASSERT_EQ(runs(), 1);
  for (int i = 0; i < 3; ++i)
    scheduleVerify(root);
  EXPECT_EQ(timers.count(), 1u);  // nothing armed while running
  std::ofstream(root + "/go") << "";
  first.join();
  // The three changes made during the run collapse into one follow-up timer, armed by the time the
  // first callback has returned.
  ASSERT_EQ(timers.count(), 2u);
  EXPECT_EQ(timers.at(1).delay, 50ms);
  // Created ahead of the fire: the second run happens on this thread, and nothing else could
  // release it.
  std::ofstream(root + "/go") << "";
  timers.at(1).fn();
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(timers.count(), 2u);
}

TEST_F(Verify, AFireAfterTheCommandWasEmptiedDoesNothing) {
  settings("echo run >> count", "1s");
  scheduleVerify(root);
  settings("");
  timers.at(0).fn();
  EXPECT_EQ(runs(), 0);
  ::unlink((root + "/.zorvane/settings.json").c_str());
  scheduleVerify(root);  // not configured: nothing armed
  EXPECT_EQ(timers.count(), 1u);
}

TEST_F(Verify, ZeroDebounceRunsAtOnceOnTheRealTimer) {
  setVerifyServices({{}, {}});
  settings("echo run >> count", "0s");
  scheduleVerify(root);
  // The run happens away from this thread, so the test has to wait for its trace.
  zv::testing::pollUntil([&] { return runs() != 0; }, 10s);
  EXPECT_EQ(runs(), 1);
}

TEST_F(Verify, OutcomesAndOutput) {
  // Output is trimmed at both ends and includes standard error. A command ended by a signal has no
  // exit code and reports -1.
  struct Case {
    std::string command;
    bool passed;
    std::string outcome, output;
  } cases[] = {
      {"echo '  hi  '", true, "exited 0", "hi"},
      {"echo oops >&2; exit 3", false, "exited 3", "oops"},
      {"kill -9 $$", false, "exited -1", ""},
      {"printf 'caf\\202'", true, "exited 0", "caf\xC3\xA9"},  // code page 850
  };
  for (const Case& c : cases) {
    VerifyRun r = runVerifyCommand(root, c.command, 10s);
    EXPECT_EQ(r.passed, c.passed) << c.command;
    EXPECT_EQ(r.outcome, c.outcome) << c.command;
    EXPECT_EQ(r.output, c.output) << c.command;
  }
  // The command prints 3003 bytes. The last 1500 are kept (1497 times "a", then "END") behind a
  // 3-byte ellipsis, which gives 1503.
  VerifyRun big = runVerifyCommand(root, "head -c 3000 /dev/zero | tr '\\0' a; printf END", 10s);
  ASSERT_EQ(big.output.size(), 1503u);
  EXPECT_EQ(big.output.substr(0, 3), "\xE2\x80\xA6");
  EXPECT_EQ(big.output.substr(big.output.size() - 3), "END");
  VerifyRun none = runVerifyCommand(root + "/missing", "true", 10s);
  EXPECT_FALSE(none.passed);
  EXPECT_TRUE(hasPrefix(none.outcome, "failed to run: ")) << none.outcome;
}

TEST_F(Verify, ATimedOutRunIsKilledWithItsGroup) {
  // The shell writes its own pid, which is also the id of its process group. One sleep in the
  // background and one in the foreground would outlive a kill aimed at the shell alone.
  VerifyRun r = runVerifyCommand(root, "echo $$ > pid; sleep 30 & sleep 30", 1s);
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.outcome, "timed out after 1s (process killed)");
  std::string pid;
  std::ifstream(root + "/pid") >> pid;
  ASSERT_FALSE(pid.empty());
  // No live member of the group is left (killed members may linger as
  // zombies until their new parent reaps them). A member sent SIGKILL may
  // still show as running until the kernel next schedules it, so the check
  // waits for that, bounded: a member never sent the signal stays alive.
  const int group = std::stoi(pid);
  std::vector<std::string> alive;
  const auto liveMembers = [&] {
    alive.clear();
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream f(e.path() / "stat");
      std::string stat;
      // Entries without a readable stat line are skipped, among them processes that ended during
      // the walk.
      if (!std::getline(f, stat)) continue;
      // The command name stands in parentheses and may itself hold spaces or ")", so parsing
      // starts after the last one. From "12 (a) b) S 1 10" this reads state S, parent 1 and group
      // 10.
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      int ppid = 0, pgrp = 0;
      rest >> state >> ppid >> pgrp;
      if (pgrp == group && state != 'Z') alive.push_back(stat);
    }
    return alive.empty();
  };
  // The message is evaluated only on failure, when the last poll left at least one entry in alive.
  EXPECT_TRUE(zv::testing::pollUntil(liveMembers, 5s, 20ms)) << alive.front();
}

TEST_F(Verify, RedRedGreenGreenPostsTwoFailuresAndOneGreen) {
  // The output is 404 characters long and the message keeps the last 300: 296 times "e" and
  // "LAST".
  VerifyRun red{false, "exited 1", std::string(400, 'e') + "LAST"};
  VerifyRun green{true, "exited 0", ""};
  verifyReport(root, "make", red);
  verifyReport(root, "make", red);
  // The trailing "/" must reach the same project's state, or this green would not follow the reds
  // and would post nothing.
  verifyReport(root + "/", "make", green);
  verifyReport(root, "make", green);
  auto p = postsCopy();
  ASSERT_EQ(p.size(), 3u);
  const std::string failure =
      "\xE2\x9A\xA0 verification failed after recent writes: `make` exited 1 "
      "\xE2\x80\x94 \xE2\x80\xA6" +
      std::string(296, 'e') + "LAST";
  EXPECT_EQ(p[0], failure);
  EXPECT_EQ(p[1], failure);
  EXPECT_EQ(p[2], "\xE2\x9C\x85 verification green again after `make`");
}

TEST_F(Verify, ReportsReachEveryAgentThroughTheMessageStore) {
  // With no post hook, reports go to the agent message store.
  setVerifyServices({timers.factory(), {}});
  // Cleared here so that the count of one below can only be this report, and again at the end for
  // the tests that follow.
  agentMsgStore().clear();
  verifyReport(root, "make", VerifyRun{false, "exited 2", "boom"});
  // The message has an empty recipient, so each reader gets it; one reader's fetch does not use it
  // up for the other.
  for (const char* reader : {"claude", "codex"}) {
    AgentMsgFetch f = agentMsgFetchN(root + "/", reader, 0);
    ASSERT_EQ(f.messages.size(), 1u) << reader;
    EXPECT_EQ(f.messages[0].from, "zorvane");
    EXPECT_EQ(f.messages[0].to, "");
    EXPECT_EQ(
        f.messages[0].text,
        "\xE2\x9A\xA0 verification failed after recent writes: `make` exited 2 \xE2\x80\x94 boom");
  }
  agentMsgStore().clear();
}

}  // namespace
}  // namespace zv::writes
