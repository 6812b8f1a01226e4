#include "base/diag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "base/testing/poll.h"
#include "base/version.h"
#include "platform/tasks.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

const std::string kEll = "\xE2\x80\xA6";

std::vector<std::string> lines(std::initializer_list<const char*> l) {
  return std::vector<std::string>(l.begin(), l.end());
}

TEST(DiagRing, CutsSplitsAndKeepsTheNewest) {
  DiagRing r;
  r.push(std::string(301, 'x'));
  r.push(std::string(300, 'y') + "\r\n");
  r.push("\r\n");
  EXPECT_EQ(r.tail(5),
            (std::vector<std::string>{std::string(300, 'x') + kEll, std::string(300, 'y')}));
  // A cut may split a character.
  DiagRing u;
  u.push(std::string(299, 'a') + "\xC3\xA9");
  EXPECT_EQ(u.tail(1)[0], std::string(299, 'a') + "\xC3" + kEll);

  DiagRing s;
  EXPECT_EQ(lineSink{}.Write("a\r\n\r\nb"), 6u);  // the process-wide ring
  EXPECT_EQ(diagTail(2), lines({"a", "b"}));
  s.pushLines("a\r\n\r\nb\n");
  EXPECT_EQ(s.tail(10), lines({"a", "b"}));

  DiagRing big;
  for (int i = 1; i <= 250; ++i)
    big.push(std::to_string(i));
  EXPECT_EQ(big.tail(1000).size(), 200u);
  EXPECT_EQ(big.tail(1000).front(), "51");
  std::vector<std::string> last = big.tail(20);
  ASSERT_EQ(last.size(), 20u);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(last[i], std::to_string(231 + i));
}

TEST(DiagRedact, RemovesAddressesPathsAndTokens) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"(open C:\Users\bob\notes.txt failed, mail bob.smith@example.com now)",
       "open <path> failed, mail <email> now"},
      {"fetch https://ann@example.com/a?b=1; retry", "fetch <url>; retry"},
      {"see (http://x.example/p) and 'ftp://h/f'", "see (<url>) and '<url>'"},
      {"read /home/bob/src/main.go:12 and d:/w/x", "read <path>:12 and <path>"},
      {"single /tmp is kept", "single /tmp is kept"},
      {"hash 0123456789abcdef0123456789ABCDEF end", "hash <token> end"},
      {"key sk_live_0123456789012345678901234567890123456789 end", "key <token> end"},
      {"short deadbeef and id_123 stay", "short deadbeef and id_123 stay"},
      {"port 8766 answered 403", "port 8766 answered 403"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(diagRedact(c.in), c.want) << c.in;
}

TEST(DiagBlob, HeaderAndRedactedLines) {
  std::string head = "version: " + appVersion() + "\nos: linux/amd64\n";
#if !defined(__x86_64__)
  head = "version: " + appVersion() + "\nos: " + buildOSName() + "/" + buildArchName() + "\n";
#endif
  EXPECT_EQ(diagnosticsBlobOf({}), head + "stderr: (nothing recorded yet)\n");
  EXPECT_EQ(diagnosticsBlobOf({"[zorvane] ready", "watch /home/a/b failed"}),
            head +
                "stderr (last 2 lines, paths removed):\n  [zorvane] ready\n  watch <path> "
                "failed\n");
}

// Reads everything a pipe receives until it closes.
class Drain {
 public:
  Drain() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    t_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;)
        got_.append(buf, static_cast<size_t>(n));
    });
  }
  int writeFd() const { return fds_[1]; }
  std::string finish() {
    ::close(fds_[1]);
    t_.join();
    ::close(fds_[0]);
    return got_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread t_;
  std::string got_;
};

TEST(DiagCapture, ALineOverTheLimitEndsLineReading) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  Drain prev;
  DiagRing ring;
  std::string input = "first\r\nsecond\n" + std::string(2u << 20, 'z') + "\nafter\n";
  std::thread writer([&] {
    const char* p = input.data();
    size_t left = input.size();
    while (left > 0) {
      ssize_t n = ::write(in[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::close(in[1]);
  });
  std::stop_source never;
  diagCopyLines(in[0], prev.writeFd(), ring, never.get_token());
  writer.join();
  ::close(in[0]);
  EXPECT_EQ(ring.tail(10), lines({"first", "second"}));
  std::string out = prev.finish();
  EXPECT_EQ(out.size(), input.size() - 1) << "only the carriage return of a read line is dropped";
  EXPECT_EQ(out, "first\nsecond\n" + std::string(2u << 20, 'z') + "\nafter\n");
}

TEST(DiagCapture, TheProcessStandardErrorReachesTheRing) {
  platform::TaskGroup group("diag-test");
  {
    platform::TaskGroup::Install own(group);
    startDiagCapture();
  }
  const std::string mark = "mark-" + std::to_string(::getpid());
  std::string direct = mark + " direct\n";
  ASSERT_EQ(::write(2, direct.data(), direct.size()), static_cast<ssize_t>(direct.size()));
  ASSERT_EQ(std::system(("sh -c 'echo " + mark + " child >&2'").c_str()), 0);
  logLine(mark + " logged");
  auto has = [&](const std::string& l) {
    for (const std::string& x : diagTail(200))
      if (x == l) return true;
    return false;
  };
  zv::testing::pollUntil([&] { return has(mark + " direct") && has(mark + " child"); }, 2s, 10ms);
  EXPECT_TRUE(has(mark + " direct"));
  EXPECT_TRUE(has(mark + " child")) << "a child inherits descriptor 2";
  EXPECT_TRUE(has("[zorvane] " + mark + " logged"));

  // The stop gives standard error back; nothing more reaches the ring.
  group.requestStop();
  EXPECT_TRUE(group.join(5s).empty());
  logLine(mark + " after stop");
  EXPECT_FALSE(has("[zorvane] " + mark + " after stop"));
  startDiagCapture();  // once per process
  std::vector<std::string> names = platform::currentTasks().runningNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "diag-capture"), 0);
}

}  // namespace
}  // namespace zv
