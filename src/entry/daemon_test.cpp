// The daemon as a process: the real program started on a free port with a
// temporary state folder, home and XDG folders.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "entry/instancelock.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using daemontest::Daemon;
using daemontest::Machine;
using daemontest::pollUntil;

// True when another open of the lock file can take an exclusive lock now.
bool lockIsFree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // A lock file that cannot be opened, for instance because it does not exist, counts as free.
  if (fd < 0) return true;
  // flock belongs to the open file, not to the process, so this second open is refused even while
  // the test's own process holds the lock. LOCK_NB gives the answer at once, and a lock won here
  // goes again with the close.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A missing file, text that does not parse and a bare number or string all come back as an empty
// object, so callers can ask for a key with a default. Arrays pass through for the list of starts.
Json readJSONFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return Json::object();
  auto j = parseJSON(*text);
  return j && (j->is_object() || j->is_array()) ? *j : Json::object();
}

// The syslog messages of a logs.db, as mdb_dump prints them.
std::string syslogDump(const std::string& logsDb) {
  // -n takes the path as the database file itself instead of a folder, -p prints readable
  // characters as they are. The error output is joined in, so a failed dump shows up in the test's
  // message.
  std::string cmd = "mdb_dump -n -p -s syslog '" + logsDb + "' 2>&1";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  ::pclose(f);
  return out;
}

// Pid 0 and an empty port each stand for "not known". What is known shares one pair of brackets,
// and with neither the brackets go as well.
TEST(InstanceLock, AlreadyRunningMessage) {
  struct Case {
    int pid;
    const char* port;
    const char* want;
  } cases[] = {
      {42, "8766",
       "[zorvane] already running on this machine (pid 42, http://localhost:8766) \xE2\x80\x94 one "
       "Zorvane per machine"},
      {42, "",
       "[zorvane] already running on this machine (pid 42) \xE2\x80\x94 one Zorvane per machine"},
      {0, "8766",
       "[zorvane] already running on this machine (http://localhost:8766) \xE2\x80\x94 one Zorvane "
       "per machine"},
      {0, "", "[zorvane] already running on this machine \xE2\x80\x94 one Zorvane per machine"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(alreadyRunningMessage(c.pid, c.port), c.want);
}

TEST(InstanceLock, AcquireInformAndReleaseOnce) {
  // mkdtemp writes the final name over the X's in place, so it needs a string of its own that can
  // be changed.
  std::string tmpl = (fs::temp_directory_path() / "zvlock-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string lock = dir + "/zorvane.lock", info = lock + ".info";
  ASSERT_TRUE(instancelock_detail::acquireAt(lock, info).isOk());
  EXPECT_TRUE(instanceLockHeld());
  EXPECT_FALSE(lockIsFree(lock));
  InstanceInfo got = instancelock_detail::readInfoFrom(info);
  // Taking the lock has already written the information file, with the pid but no port yet.
  EXPECT_TRUE(got.valid);
  EXPECT_EQ(got.pid, ::getpid());
  EXPECT_EQ(got.port, "");
  auto text = readFile(info);
  ASSERT_TRUE(text.isOk());
  EXPECT_EQ(text->find('\n'), std::string::npos) << "compact, no line break";
  // The raw text is searched because readInfoFrom gave an empty port above, which alone would not
  // show whether the key is absent or written empty.
  EXPECT_EQ(text->find("\"port\""), std::string::npos);

  instancelock_detail::writeInfoTo(info, ::getpid(), "8766");
  EXPECT_EQ(instancelock_detail::readInfoFrom(info).port, "8766");

  releaseInstanceLock();
  EXPECT_FALSE(instanceLockHeld());
  EXPECT_TRUE(lockIsFree(lock));
  EXPECT_FALSE(fileExists(info));
  releaseInstanceLock();  // nothing the second time

  // Information that names a dead process, or is not JSON, is not valid.
  instancelock_detail::writeInfoTo(info, 0x3ffffff0, "1");
  // 0x3ffffff0 is 1073741808, far above 4194304, the highest pid limit on Linux, so no process can
  // have it.
  EXPECT_FALSE(instancelock_detail::readInfoFrom(info).valid);
  // The read just above did the removing; nothing else touches the file in between.
  EXPECT_FALSE(fileExists(info)) << "a stale information file is removed";
  // The unnamed stream closes at the end of the statement, so the text is on file before the next
  // read.
  std::ofstream(info) << "garbage";
  EXPECT_FALSE(instancelock_detail::readInfoFrom(info).valid);
  // To kill(2), 0 means the caller's own process group and -1 all processes it may signal. A plain
  // signal probe would find both alive, so they have to be turned down as pids.
  EXPECT_FALSE(pidAlive(0));
  EXPECT_FALSE(pidAlive(-1));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(Daemon, StartsOnceAndStopsOnSigterm) {
  Machine m;
  const std::string root = m.addProject();
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << "stdout: " << d.out() << "\nconsole: " << d.err();
  const std::string addr = "http://localhost:" + m.port();
  EXPECT_NE(d.out().find("Zorvane running \xE2\x80\x94 dashboard: " + addr + "\n"),
            std::string::npos)
      << d.out();
  EXPECT_NE(d.out().find("Connect your AI: " + addr +
                         "/first-installation \xE2\x80\x94 or just tell it \"install Zorvane\".\n"),
            std::string::npos)
      << d.out();

  // The instance information names this daemon and its port.
  Json info = readJSONFile(m.infoPath());
  EXPECT_EQ(info.value("pid", 0), d.pid());
  EXPECT_EQ(info.value("port", ""), m.port());
  EXPECT_FALSE(lockIsFree(m.lockPath()));

  // A second start is refused with the running daemon's details.
  auto second = m.runSync({"start"});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err, alreadyRunningMessage(d.pid(), m.port()) + "\n");
  // The expected message above comes from the program's own function; these literals hold the
  // wording independently of it.
  EXPECT_NE(second.err.find("already running on this machine (pid "), std::string::npos);
  EXPECT_NE(second.err.find(" \xE2\x80\x94 one Zorvane per machine"), std::string::npos);
  EXPECT_EQ(second.out, "");

  // The start is recorded, and the project gets its index.
  Json starts = readJSONFile(m.stateDir() + "/zorvane.starts.json");
  ASSERT_TRUE(starts.is_array());
  // Two starts were tried by now, but the refused one left no record.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].value("pid", 0), d.pid());
  EXPECT_TRUE(pollUntil([&] { return fileExists(root + "/.zorvane/index.db"); }, 10s));

  // The clock is read before the signal goes out, so the time covers the whole stop. The 5 s only
  // bound the wait; the real demand is the 1000 ms below.
  auto sent = Clock::now();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  ::kill(d.pid(), SIGTERM);  // swallowed while stopping
  auto took = d.waitExit(sent, 5s);
  ASSERT_TRUE(took.has_value());
  EXPECT_LT(took->count(), 1000) << "stopped in " << took->count() << " ms";
  EXPECT_EQ(d.exitCode(), 0);
  EXPECT_TRUE(lockIsFree(m.lockPath()));
  EXPECT_FALSE(fileExists(m.infoPath()));
  // The start line of the root project's system log was kept.
  EXPECT_NE(syslogDump(root + "/.zorvane/logs.db").find("started \\e2\\80\\94 dashboard " + addr),
            std::string::npos)
      << syslogDump(root + "/.zorvane/logs.db");
}

TEST(Daemon, KilledDaemonLeavesTheLockToTheNextStart) {
  Machine m;
  {
    Daemon first(m);
    ASSERT_TRUE(first.waitReady()) << first.err();
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    ASSERT_TRUE(first.waitExit(Clock::now(), 5s).has_value());
    EXPECT_EQ(first.endSignal(), SIGKILL);
  }
  // SIGKILL cannot be caught, so no cleanup runs: the kernel drops the flock with the process, but
  // the file stays. The next start must take the lock and put its own pid over the old one.
  EXPECT_TRUE(fileExists(m.infoPath())) << "a killed daemon leaves its information behind";
  Daemon next(m);
  ASSERT_TRUE(next.waitReady()) << next.err();
  EXPECT_EQ(readJSONFile(m.infoPath()).value("pid", 0), next.pid());
  // No project: the program's own folder is the root.
  EXPECT_TRUE(fileExists(m.selfDir() + "/.zorvane/index.db"));

  ASSERT_EQ(::kill(next.pid(), SIGINT), 0);
  ASSERT_TRUE(next.waitExit(Clock::now(), 5s).has_value());
  EXPECT_EQ(next.exitCode(), 0);
}

TEST(Daemon, AsAServiceItPrintsNothingForAPerson) {
  Machine m;
  m.addProject();
  Daemon d(m, {"start", "--service"});
  // The port in the instance information says the dashboard is bound.
  ASSERT_TRUE(pollUntil(
      [&] { return readJSONFile(m.infoPath()).value("port", "") == m.port() || d.exited(); }, 15s));
  // The poll also ends when the daemon exits early; this tells the two outcomes apart.
  ASSERT_FALSE(d.exited()) << d.err();
  // The service manager's stop is the ordinary clean stop: quick, exit 0,
  // the lock free at once.
  auto sent = Clock::now();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  auto took = d.waitExit(sent, 5s);
  ASSERT_TRUE(took.has_value());
  EXPECT_LT(took->count(), 1000) << "stopped in " << took->count() << " ms";
  EXPECT_EQ(d.exitCode(), 0);
  EXPECT_TRUE(lockIsFree(m.lockPath()));
  // Read after the exit, so anything printed while stopping counts too.
  EXPECT_EQ(d.out(), "");
  EXPECT_EQ(d.err(), "") << "no sign-in line either";
}

// Without root, the service commands ask sudo to run them again; the asking
// person's home travels along. Run as the unprivileged "nobody" with a
// stand-in sudo that records its arguments.
TEST(ServiceElevation, AsAnUnprivilegedAccount) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    ZV_SKIP_MISSING("root") << "needs root and setpriv to run as another account";
  std::string tmpl = (fs::temp_directory_path() / "zvelev-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  fs::create_directories(dir + "/bin");
  fs::create_directories(dir + "/home");
  fs::create_directories(dir + "/nosudo");
  // Each call adds its arguments as one line to a log beside the script. A file named "refuse" in
  // the same folder makes "sudo -v" fail, while other calls still succeed.
  std::ofstream(dir + "/bin/sudo") << "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/log\"\n"
                                      "if [ -f \"$(dirname \"$0\")/refuse\" ] && [ \"$1\" = -v ]; "
                                      "then exit 1; fi\nexit 0\n";
  ::chmod((dir + "/bin/sudo").c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    (void)!::chown(e.path().c_str(), 65534, 65534);
  (void)!::chown(dir.c_str(), 65534, 65534);
  auto run = [&](const std::string& path, const std::string& word) {
    platform::ProcessSpec s;
    // env -i empties the environment, so PATH and HOME are the only variables passed on: PATH
    // decides which sudo can be found, HOME is the folder expected in --owner-home.
    s.argv = {"/usr/bin/setpriv", "--reuid=65534",
              "--regid=65534",    "--clear-groups",
              "/usr/bin/env",     "-i",
              "PATH=" + path,     "HOME=" + dir + "/home",
              ZV_PROGRAM,         word};
    s.timeout = 30s;
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? r.value() : platform::ProcessResult{};
  };
  auto r = run(dir + "/bin:/usr/bin:/bin", "install-service");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Administrator/root required - requesting elevation...\n");
  // Two calls are expected in this order: "-v" to get the permission, then the command itself,
  // with "--" ending sudo's own options.
  EXPECT_EQ(
      readFile(dir + "/bin/log").value(),
      std::string("-v\n-- ") + ZV_PROGRAM + " install-service --owner-home=" + dir + "/home\n");

  // An empty file is enough, as the script only tests that it exists. The elevation now fails at
  // "-v", yet the program still exits with 0.
  std::ofstream(dir + "/bin/refuse") << "";
  r = run(dir + "/bin:/usr/bin:/bin", "stop");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "Administrator/root required - requesting elevation...\n"
            "Elevation failed: elevation refused\n"
            "Re-run this command as administrator (Windows) or with sudo (Linux).\n");

  // PATH is a single empty folder, so no sudo can be found; setpriv, env and the program start
  // regardless, being given by full path.
  r = run(dir + "/nosudo", "uninstall-service");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Elevation failed: sudo not found\n"), std::string::npos) << r.out;
  fs::remove_all(dir, ec);
}

TEST(Daemon, HeldLockWithAStaleInformationFileGivesNoDetail) {
  Machine m;
  // A process that is gone.
  pid_t dead = 0;
  {
    auto p = platform::Process::start(platform::shellSpec("exit 0"));
    ASSERT_TRUE(p.isOk());
    dead = (*p)->pid();
    (void)(*p)->wait();
  }
  ASSERT_FALSE(pidAlive(dead));
  // The record is well formed and has a port, so the dead pid is the one reason to distrust it.
  // The refusal must then name neither pid nor port.
  std::ofstream(m.infoPath()) << "{\"pid\":" << dead << ",\"port\":\"" << m.port()
                              << "\",\"started\":\"2025-03-01T10:00:00+01:00\"}";
  int fd = ::open(m.lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  auto started = Clock::now();
  auto r = m.runSync({"start"});
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  ::close(fd);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "[zorvane] already running on this machine \xE2\x80\x94 one Zorvane per machine\n");
  // The lower bound leaves 100 ms of slack under the 2 s; the upper one leaves room for a slow
  // process start.
  EXPECT_GE(waited.count(), 1900) << "the lock is waited for about 2 s";
  EXPECT_LT(waited.count(), 6000);
}

// The port picked for a machine stays its own while the machine lives, also
// before its daemon binds it: no other pick takes it, in this program or in
// another one (flock(1) here); once the machine is gone it may be picked.
TEST(DaemonPorts, APickedPortIsHeldUntilItsMachineEnds) {
  int port = 0;
  {
    Machine m;
    port = std::stoi(m.port());
    daemontest::PortHold other;
    // The range holds just this one port, so a pick that ignored the hold could return nothing
    // else.
    EXPECT_NE(daemontest::freePortIn(other, port, port), m.port());
    EXPECT_FALSE(other.held());
    platform::ProcessSpec s;
    // flock -n exits with 1 at once when the lock is taken; if it got the lock, "true" would make
    // it 0.
    s.argv = {"flock", "-n", daemontest::PortHold::lockFile(port), "true"};
    auto r = platform::runProcess(s);
    ASSERT_TRUE(r.isOk()) << r.message();
    EXPECT_EQ(r->exitCode, 1) << "another program finds the port held";
  }
  daemontest::PortHold after;
  EXPECT_EQ(daemontest::freePortIn(after, port, port), std::to_string(port));
  EXPECT_TRUE(after.held());
}

TEST(Daemon, PortHeldByAnotherProgramRunsWithoutADashboard) {
  Machine m;
  // Another program on the port: accepts and hangs up at once.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(m.port())));
  // The port must be taken before the daemon starts, or the daemon could bind it first.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 16), 0);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
    }
  });

  Daemon d(m);
  const std::string want = "Zorvane is running, but the dashboard could not take port " + m.port() +
                           " \xE2\x80\x94 another program holds it. Change the port in zorvane.cfg "
                           "and restart.\n";
  EXPECT_TRUE(pollUntil([&] { return d.out().find(want) != std::string::npos || d.exited(); }, 15s))
      << d.out();
  EXPECT_FALSE(d.exited()) << "the daemon keeps running without a dashboard";
  Json info = readJSONFile(m.infoPath());
  EXPECT_EQ(info.value("pid", 0), d.pid());
  // Asked with contains, since a default value would make a missing port look like an empty one.
  EXPECT_FALSE(info.contains("port")) << "no port while the dashboard is not bound";
  ::kill(d.pid(), SIGTERM);
  EXPECT_TRUE(d.waitExit(Clock::now(), 5s).has_value());
  EXPECT_EQ(d.exitCode(), 0);

  // The flag is set before the thread is woken, so that it leaves its loop instead of blocking in
  // accept4 again. The shutdown and the extra connection both serve to end a blocked accept4.
  stop = true;
  ::shutdown(lfd, SHUT_RDWR);
  int wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(wake, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(wake);
  // Joined before the close, so the thread cannot call accept4 on a descriptor number that is
  // closed or already reused.
  other.join();
  ::close(lfd);
}

}  // namespace
}  // namespace zv::entry
