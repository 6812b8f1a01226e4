/*
 * Checks the version texts at three levels. The string rules run on fixed inputs. The daemon query
 * runs over real loopback connections, against a small HTTP server with a canned answer, a port
 * nobody listens on and a socket that stays silent. The two-line text is checked by its shape,
 * because its display number and file time depend on the machine.
 */
#include "base/version.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/testing/poll.h"
#include "base/testing/state_env.h"
#include "base/testing/version.h"

namespace zv {
namespace {

using version_detail::appDisplayVersionWith;
using version_detail::cliDisplayVersionWith;

TEST(Version, MajorMinor) {
  // A leading "v" and outer blanks are dropped and text after the second number is cut, but digits
  // stay as written: "04.007.1" gives "04.007", not "4.7".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v4.17.0", "4.17"}, {" 4.17 ", "4.17"}, {"4.17rc", "4.17"}, {"04.007.1", "04.007"},
      {"4", ""},           {"x4.17", ""},      {"", ""},           {"v", ""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(majorMinor(in), want) << in;
  // A build that sets ZV_APP_VERSION to another major.minor fails here.
  EXPECT_EQ(majorMinor(appVersion()), "4.17");
}

TEST(Version, DisplayFromUIID) {
  EXPECT_EQ(displayFromUIID("4.17.2-r5", "4.17"), "4.17.2");
  EXPECT_EQ(displayFromUIID(" 4.17.2 ", "4.17"), "4.17.2");
  EXPECT_EQ(displayFromUIID("4.16.9", "4.17"), "");
  // A "-r5" suffix is cut off, while "-beta" makes the whole identifier unusable.
  EXPECT_EQ(displayFromUIID("4.17.2-beta", "4.17"), "");
  EXPECT_EQ(displayFromUIID("4.17.1234567", "4.17"), "");
  EXPECT_EQ(displayFromUIID("4.17.2", ""), "");
}

// A loaded UI shuts out the recorded one even when it does not fit: UI build "9" for "4.16" with
// "4.17.2" recorded still gives "4.17.0".
TEST(Version, AppDisplayVersionCases) {
  auto none = [] { return std::string(); };
  auto recorded = [](std::string id) { return [id] { return id; }; };
  // Embedded UI loaded: its build is the program's own third number.
  EXPECT_EQ(appDisplayVersionWith("4.17.0", {"0", "4.17"}, none), "4.17.0");
  EXPECT_EQ(appDisplayVersionWith("4.17.3", {"3", "4.17"}, none), "4.17.3");
  // Before a UI is loaded the recorded bundle may give the build.
  EXPECT_EQ(appDisplayVersionWith("4.17.0", {}, recorded("4.17.2-r5")), "4.17.2");
  EXPECT_EQ(appDisplayVersionWith("4.17.0", {}, recorded("4.16.9")), "4.17.0");
  EXPECT_EQ(appDisplayVersionWith("4.17.0", {}, recorded("4.17.2-beta")), "4.17.0");
  // A served UI built for another major.minor.
  EXPECT_EQ(appDisplayVersionWith("4.17.0", {"9", "4.16"}, recorded("4.17.2")), "4.17.0");
  EXPECT_EQ(appDisplayVersionWith("4.17.0", {"abc", "4.17"}, none), "4.17.0");
  // A program version without a major.minor comes back unchanged.
  EXPECT_EQ(appDisplayVersionWith("dev", {}, none), "dev");
}

TEST(Version, CliDisplayVersionCases) {
  // A daemon's own build number wins.
  EXPECT_EQ(cliDisplayVersionWith("4.17.0", "4.17.5", "4.17.2", "4.17.0"), "4.17.5");
  // A daemon whose display ends in ".0" does not win over a recorded UI.
  EXPECT_EQ(cliDisplayVersionWith("4.17.0", "4.17.0", "4.17.2-r1", "4.17.0"), "4.17.2");
  // With a daemon answer and nothing recorded, the program's own display "4.17.9" is not used.
  EXPECT_EQ(cliDisplayVersionWith("4.17.0", "4.17.0", "", "4.17.9"), "4.17.0");
  // No daemon: the recorded UI, else the program's own display version.
  EXPECT_EQ(cliDisplayVersionWith("4.17.0", "", "", "4.17.0"), "4.17.0");
  EXPECT_EQ(cliDisplayVersionWith("dev", "4.17.5", "", "x"), "dev");
}

// An empty commit is spelled out as a local build, but an empty file time drops its part together
// with the dot before it.
TEST(Version, SecondLine) {
  EXPECT_EQ(version_detail::versionSecondLine("4.17.0", "", ""),
            "  program 4.17.0 \u00b7 build none (local build)");
  EXPECT_EQ(version_detail::versionSecondLine("4.17.0", "0123456789ab", "2025-01-31 09:05"),
            "  program 4.17.0 \u00b7 build 0123456789ab \u00b7 file 2025-01-31 09:05");
}

// A stand-in daemon answering GET /api/updates.
struct FakeDaemon {
  httplib::Server srv;
  std::thread th;
  int port = 0;
  explicit FakeDaemon(std::function<void(httplib::Response&)> answer) {
    srv.Get("/api/updates",
            [answer](const httplib::Request&, httplib::Response& res) { answer(res); });
    // Binding before the thread starts makes the port known, so url() is valid once the
    // constructor returns.
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    // Waits for the accept loop, since a stop() that comes before it may have no effect and leave
    // join() waiting.
    zv::testing::pollUntil([this] { return srv.is_running(); }, std::chrono::seconds(10),
                           std::chrono::milliseconds(1));
  }
  ~FakeDaemon() {
    // listen_after_bind() returns only after stop(), so join() has to come second.
    srv.stop();
    th.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/updates"; }
};

TEST(Version, DaemonDisplayVersion) {
  FakeDaemon same([](httplib::Response& r) {
    r.set_content(R"({"policy":"auto","program":"4.17.0","display":"4.17.6"})", "application/json");
  });
  EXPECT_EQ(version_detail::daemonDisplayVersionAt(same.url(), "4.17.0"), "4.17.6");
  // Another program version is ignored.
  EXPECT_EQ(version_detail::daemonDisplayVersionAt(same.url(), "4.17.1"), "");

  FakeDaemon otherMM([](httplib::Response& r) {
    r.set_content(R"({"program":"4.17.0","display":"4.18.1"})", "application/json");
  });
  // The program version matches, but a display of another major.minor is refused too.
  EXPECT_EQ(version_detail::daemonDisplayVersionAt(otherMM.url(), "4.17.0"), "");

  FakeDaemon broken([](httplib::Response& r) {
    // The body is a valid answer, so the status alone must cause the refusal.
    r.status = 500;
    r.set_content(R"({"program":"4.17.0","display":"4.17.6"})", "application/json");
  });
  EXPECT_EQ(version_detail::daemonDisplayVersionAt(broken.url(), "4.17.0"), "");

  FakeDaemon junk([](httplib::Response& r) { r.set_content("<html>", "text/html"); });
  EXPECT_EQ(version_detail::daemonDisplayVersionAt(junk.url(), "4.17.0"), "");
}

// A loopback socket bound to a free port; listening (silent) or not.
struct RawSocket {
  int fd = -1;
  int port = 0;
  explicit RawSocket(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves port 0, which lets the kernel pick a free one; getsockname then
    // reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The kernel completes connections into the backlog without an accept(), so a client connects
    // and then waits.
    if (listening) ::listen(fd, 4);
  }
  ~RawSocket() { ::close(fd); }
};

TEST(Version, NoDaemonAnswersFast) {
  int port;
  {
    RawSocket closed(false);
    port = closed.port;
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(daemonDisplayVersion(std::to_string(port)), "");
  // Well under the default limit of 1.5 s, so a refused connection must end the call at once.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(Version, SilentDaemonIsGivenUpAfterTheTimeLimit) {
  RawSocket silent(true);  // accepts connections, never answers
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/api/updates";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(version_detail::daemonDisplayVersionAt(url, "4.17.0", 200), "");
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the call really waited; the upper one lies below the default 1500
  // ms, so ignoring the 200 ms argument would fail.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

TEST(Version, CliVersionTextHasTwoLines) {
  zv::testing::StateEnv env;
  setRecordedUISource([] { return std::string(); });
  std::string text = cliVersionText();
  // Reset before the checks, because a failing ASSERT_NE leaves the test at once.
  setRecordedUISource(nullptr);
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(text.find('\n', nl + 1), std::string::npos);
  // rfind with position 0 matches only at the start of the text.
  EXPECT_EQ(text.rfind("Zorvane 4.17.", 0), 0u) << text;
  EXPECT_EQ(text.substr(nl + 1).rfind("  program " + appVersion() + " \u00b7 build ", 0), 0u)
      << text;
  EXPECT_NE(text.find(" \u00b7 file 20"), std::string::npos) << text;
}

}  // namespace
}  // namespace zv
