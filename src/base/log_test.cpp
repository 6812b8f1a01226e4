#include "base/log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/gosafe.h"
#include "base/testing/logcapture.h"
#include "platform/tasks.h"

namespace zv {
namespace {

using zv::testing::LogCapture;

void waitTasksDone() {
  EXPECT_TRUE(platform::currentTasks().waitIdle(std::chrono::seconds(2)));
}

TEST(Log, LinesArePrefixedAndEndInOneLineBreak) {
  LogCapture cap;
  logLine("hello");
  logLine("done\n");
  logf("n={} q={}", 3, "x");
  logLineWithPrefix("[config] ", "sync");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[zorvane] hello\n", "[zorvane] done\n",
                                                   "[zorvane] n=3 q=x\n", "[config] sync\n"}));
}

TEST(Log, ConsolePrintGoesToTheKeptStream) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int old = consoleErrFd();
  setConsoleErr(fds[1]);
  consolePrint("for a person\n");
  consolePrintf("{}!", 42);
  setConsoleErr(old);
  close(fds[1]);
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "for a person\n42!");
}

[[gnu::noinline]] void failDeep(int depth) {
  if (depth == 0) throw std::runtime_error("boom");
  failDeep(depth - 1);
  asm volatile("");  // keep the frames
}

TEST(GoSafe, ExceptionLogsOneEntryAndTheProgramGoesOn) {
  LogCapture cap;
  goSafe("team-boot", [] { failDeep(3); });
  waitTasksDone();
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  const std::string head =
      "[zorvane] background task \"team-boot\" panicked (daemon unaffected): boom\n";
  ASSERT_EQ(l.substr(0, head.size()), head);
  EXPECT_GT(l.size(), head.size() + 1);  // a stack trace follows
  EXPECT_EQ(l.back(), '\n');
  EXPECT_NE(l.find("\n", head.size()), l.size() - 1) << "trace has several frames: " << l;

  // Other kinds of thrown values, and a normal return that logs nothing.
  std::atomic<bool> ran{false};
  goSafe("quoted \"name\"", [] { throw 7; });
  goSafe("text", [] { throw std::string("plain"); });
  goSafe("fine", [&ran] { ran = true; });
  waitTasksDone();
  EXPECT_TRUE(ran.load());
  lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  bool sawInt = false, sawText = false;
  for (const auto& x : lines) {
    if (x.find(
            "task \"quoted \\\"name\\\"\" panicked (daemon unaffected): exception of type int\n") !=
        std::string::npos)
      sawInt = true;
    if (x.find("task \"text\" panicked (daemon unaffected): plain\n") != std::string::npos)
      sawText = true;
  }
  EXPECT_TRUE(sawInt) << lines[1] << lines[2];
  EXPECT_TRUE(sawText);
}

TEST(GoSafe, ReturnsAtOnce) {
  std::atomic<bool> release{false};
  auto start = std::chrono::steady_clock::now();
  goSafe("waiter", [&release] { release.wait(false); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_GE(goSafeRunning(), 1);
  release = true;
  release.notify_all();
  waitTasksDone();
  EXPECT_EQ(goSafeRunning(), 0);
}

}  // namespace
}  // namespace zv
