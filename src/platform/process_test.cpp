/*
 * Runs real short-lived programs such as sh, cat, sleep and dd through the process layer and
 * checks what comes back: output, exit code, signal, and which processes are still alive
 * afterwards. Simple cases go through mustRun() or sh(), which start, wait and unwrap in one step;
 * cases about kills, streaming or lifetime hold a Process and call wait() themselves. Children
 * that must be stopped sleep for 30 seconds, far beyond the time bounds checked, so a lost kill
 * shows up. Where timing matters, a marker file or a printed pid proves the child is running
 * before the test acts on it.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "base/testing/poll.h"
#include "platform/folders.h"
#include "platform/testing/tempdir.h"

namespace zv::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A failed start is recorded as a test failure but does not end the test. The caller then gets a
// default result with exitCode -1 and empty output.
ProcessResult mustRun(const ProcessSpec& spec) {
  auto r = runProcess(spec);
  EXPECT_TRUE(r.isOk()) << r.message();
  return r.isOk() ? r.value() : ProcessResult{};
}

ProcessResult sh(const std::string& command) {
  return mustRun(shellSpec(command));
}

// Polls briefly: a killed process may take a moment to be gone.
bool goneSoon(int pid) {
  // processAlive() counts a zombie as dead, so an orphan that was killed but not yet reaped by its
  // new parent already passes.
  return zv::testing::pollUntil([pid] { return !processAlive(pid); }, 1s, 10ms);
}

TEST(Process, ShellCommandIsOneArgument) {
  // Quotes, blanks and "$" reach the shell untouched: the shell, not we,
  // splits and expands.
  auto r = sh(R"(printf '[%s]' "a b" '$HOME' "x\"y" $ZV_UNSET_VAR_Q; echo "a   b")");
  // The single quotes keep $HOME literal, and the unset unquoted variable yields no argument at
  // all, so printf sees three arguments and prints three brackets, not four.
  EXPECT_EQ(r.out, "[a b][$HOME][x\"y]a   b\n");
  EXPECT_EQ(r.exitCode, 0);
  ProcessSpec s = shellSpec("echo \"a b\"");
  ASSERT_EQ(s.argv.size(), 3u);
  EXPECT_EQ(s.argv[0], "/bin/sh");
  EXPECT_EQ(s.argv[1], "-c");
  EXPECT_EQ(s.argv[2], "echo \"a b\"");
}

TEST(Process, ArgvIsPassedUnsplit) {
  ProcessSpec s;
  s.argv = {"printf", "<%s>", "a b", "$x", "", "*"};
  auto r = mustRun(s);
  // printf repeats its format for each argument, so four pairs of brackets prove that the empty
  // string survived and that "*" was not expanded.
  EXPECT_EQ(r.out, "<a b><$x><><*>");
}

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    const char* cmd;
    int code;
    int sig;
  };
  // $$ is the shell's own pid, so the last two cases end the direct child by a signal: exitCode
  // stays -1 and the number lands in `signal`.
  const Case cases[] = {
      {"exit 0", 0, 0}, {"exit 3", 3, 0},          {"exit 255", 255, 0},
      {"false", 1, 0},  {"kill -TERM $$", -1, 15}, {"kill -KILL $$", -1, 9},
  };
  for (const auto& c : cases) {
    auto r = sh(c.cmd);
    EXPECT_EQ(r.exitCode, c.code) << c.cmd;
    EXPECT_EQ(r.signal, c.sig) << c.cmd;
    EXPECT_EQ(r.ok(), c.code == 0) << c.cmd;
    EXPECT_FALSE(r.timedOut);
  }
}

TEST(Process, StartErrors) {
  TempDir t;
  ProcessSpec s;
  s.argv = {"zv-no-such-program-here"};
  auto r = runProcess(s);
  ASSERT_FALSE(r.isOk());
  EXPECT_NE(r.message().find("not found"), std::string::npos) << r.message();

  s.argv = {"/bin/true"};
  // /bin/true can start, so only the missing folder can cause this error.
  s.workDir = t.sub("missing");
  r = runProcess(s);
  ASSERT_FALSE(r.isOk());
  EXPECT_NE(r.message().find("working folder"), std::string::npos) << r.message();

  std::string notExec = t.sub("script");
  testing::writeFile(notExec, "#!/bin/sh\necho hi\n", 0644);
  // The missing folder from the step before would otherwise fail first and hide the error for mode
  // 0644.
  s.workDir.clear();
  s.argv = {notExec};
  r = runProcess(s);
  ASSERT_FALSE(r.isOk());
  EXPECT_NE(r.message().find("start " + notExec), std::string::npos) << r.message();

  s.argv = {};
  EXPECT_FALSE(runProcess(s).isOk());
}

TEST(Process, StdinBytesLargeWithoutDeadlock) {
  // More than a pipe buffer each way: stdin must be fed while stdout is read.
  std::string in;
  // 200000 bytes exceed the usual 64 KiB pipe buffer. If all input were written before any output
  // was read, cat would block on its output and the writer on its input.
  for (int i = 0; i < 200000; ++i)
    in += static_cast<char>('a' + i % 26);
  ProcessSpec s;
  s.argv = {"cat"};
  s.stdinBytes = in;
  auto r = mustRun(s);
  EXPECT_EQ(r.out.size(), in.size());
  // Compared as a bool so that a mismatch does not print both 200 KB strings.
  EXPECT_TRUE(r.out == in);

  // No stdin given: the child reads end-of-file at once.
  s.stdinBytes.reset();
  r = mustRun(s);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exitCode, 0);

  // A child that does not read its input does not block us.
  ProcessSpec q = shellSpec("exit 0");
  // One MiB cannot fit in the pipe, so the write is cut short when the shell exits, and that must
  // not turn into an error of the run.
  q.stdinBytes = std::string(1 << 20, 'x');
  r = mustRun(q);
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  // $! is the pid of the background sleep. The second sleep keeps the shell itself alive until the
  // timeout.
  ProcessSpec s = shellSpec("sleep 30 & echo $!; sleep 30");
  // Long enough for the shell to start and name its child on a loaded
  // machine (at 200 ms a busy CI run saw the kill before the echo).
  s.timeout = 1000ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = mustRun(s);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.signal, 9);
  EXPECT_LT(took, 5000ms);
  int grandchild = std::atoi(r.out.c_str());
  // atoi gives 0 when nothing was printed, and processAlive(0) is false, so without this check the
  // last expectation would pass without testing anything.
  ASSERT_GT(grandchild, 0) << r.out;
  EXPECT_TRUE(goneSoon(grandchild));
}

TEST(Process, GroupGoesWithTheChildUnlessKept) {
  // The grandchild holds no pipe of ours, so only the group rule ends it.
  ProcessSpec s = shellSpec("sleep 30 >/dev/null 2>&1 & echo $!");
  auto r = mustRun(s);
  int gc = std::atoi(r.out.c_str());
  ASSERT_GT(gc, 0);
  EXPECT_TRUE(goneSoon(gc));

  s.keepGroupOnExit = true;
  r = mustRun(s);
  gc = std::atoi(r.out.c_str());
  // Must stop the test here on 0: kill(0, SIGKILL) would hit the test's own process group.
  ASSERT_GT(gc, 0);
  EXPECT_TRUE(processAlive(gc));
  ::kill(gc, SIGKILL);
  EXPECT_TRUE(goneSoon(gc));
}

TEST(Process, CancelFromAnotherThread) {
  TempDir d;
  const std::string mark = d.path() + "/started";
  CancelToken tok;
  // exec turns the shell into sleep under the same pid, and the marker is created first, so once
  // the file exists the child is running.
  ProcessSpec s = shellSpec("touch '" + mark + "'; exec sleep 30");
  s.cancel = &tok;
  std::thread t([&] {  // the cancel comes while the child runs
    EXPECT_TRUE(zv::testing::pollUntil([&] { return ::access(mark.c_str(), F_OK) == 0; }, 10s));
    // Reached even if the marker never appears, so the wait ends after about 10 seconds instead of
    // running the full sleep.
    tok.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = mustRun(s);
  t.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(tok.cancelled());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);

  // Already cancelled before the wait: ends at once.
  r = mustRun(s);
  EXPECT_TRUE(r.cancelled);
}

TEST(Process, KillFromAnotherThreadAndDestructorReaps) {
  TempDir d;
  const std::string mark = d.path() + "/started";
  auto p = Process::start(shellSpec("touch '" + mark + "'; exec sleep 30"));
  ASSERT_TRUE(p.isOk()) << p.message();
  std::thread t([&] {  // the kill comes while the child runs
    EXPECT_TRUE(zv::testing::pollUntil([&] { return ::access(mark.c_str(), F_OK) == 0; }, 10s));
    p.value()->kill();
  });
  auto r = p.value()->wait();
  // Joined before the ASSERT below, since an early return with a joinable thread would terminate
  // the whole test program.
  t.join();
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_FALSE(p.value()->running());
  // A second wait gives the same result.
  auto again = p.value()->wait();
  EXPECT_EQ(again->signal, SIGKILL);

  int pid;
  {
    // wait() is not called on this one; leaving the block runs the destructor, which has to do
    // both the kill and the reaping.
    auto q = Process::start(shellSpec("sleep 30"));
    ASSERT_TRUE(q.isOk());
    pid = q.value()->pid();
    EXPECT_TRUE(processAlive(pid));
  }
  // Killed and reaped: neither running nor a zombie of ours.
  EXPECT_FALSE(processAlive(pid));
  int st;
  // A zombie would return its pid here and a running child 0; -1 with ECHILD means that it has
  // already been reaped.
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, Environment) {
  testing::ScopedEnv keep("ZV_TEST_KEEP", "kept");
  testing::ScopedEnv drop("ZV_TEST_DROP", "dropped");
  ProcessSpec s = shellSpec("echo \"$ZV_TEST_KEEP|$ZV_TEST_DROP|$ZV_TEST_NEW|$HOME\"");
  s.unsetEnv = {"ZV_TEST_DROP"};
  s.env = {{"ZV_TEST_NEW", "a b=c"}, {"HOME", "/first"}, {"HOME", "/second"}};
  auto r = mustRun(s);
  // The removed variable expands to nothing, hence "||", and the second HOME entry replaces the
  // first.
  EXPECT_EQ(r.out, "kept||a b=c|/second\n");

  ProcessSpec bare;
  bare.argv = {"/usr/bin/env"};
  bare.inheritEnv = false;
  bare.env = {{"ONLY", "1"}};
  r = mustRun(bare);
  // An exact match: even an inherited PATH would add a line.
  EXPECT_EQ(r.out, "ONLY=1\n");

  // The program is looked up on the child's PATH.
  TempDir t;
  testing::writeFile(t.sub("zv-hello"), "#!/bin/sh\necho hello from path\n", 0755);
  ProcessSpec viaPath;
  viaPath.argv = {"zv-hello"};
  viaPath.env = {{"PATH", t.path() + ":/usr/bin:/bin"}};
  r = mustRun(viaPath);
  EXPECT_EQ(r.out, "hello from path\n");
}

TEST(Process, WorkingFolder) {
  TempDir t;
  char real[PATH_MAX];
  // The temporary folder may be reached through a link, while pwd -P prints the resolved path.
  ASSERT_NE(::realpath(t.path().c_str(), real), nullptr);
  ProcessSpec s;
  s.argv = {"/bin/pwd", "-P"};
  s.workDir = t.path();
  auto r = mustRun(s);
  EXPECT_EQ(r.out, std::string(real) + "\n");
}

TEST(Process, CaptureStreamsMergeAndBounds) {
  auto r = sh("echo out; echo err >&2");
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  ProcessSpec m = shellSpec("echo one; echo two >&2; echo three");
  m.mergeStderr = true;
  r = mustRun(m);
  // This order holds because both streams share one pipe; two separate pipes would not record
  // which write came first.
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
  EXPECT_EQ(r.err, "");

  ProcessSpec big = shellSpec("head -c 300000 /dev/zero; echo done >&2");
  big.maxCapture = 1000;
  std::atomic<size_t> seen{0};
  big.onStdout = [&](std::string_view chunk) { seen += chunk.size(); };
  r = mustRun(big);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.outTruncated);
  // The bound counts per stream: the 5 bytes of "done\n" fit although stdout passed its 1000.
  EXPECT_FALSE(r.errTruncated);
  EXPECT_EQ(r.err, "done\n");
  EXPECT_EQ(seen.load(), 300000u);  // the callback sees everything

  ProcessSpec quiet = shellSpec("echo gone; echo gone >&2");
  quiet.stdoutMode = StreamMode::Null;
  quiet.stderrMode = StreamMode::Null;
  r = mustRun(quiet);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Process, PipeStdinStreaming) {
  ProcessSpec s;
  s.argv = {"cat"};
  s.stdinMode = StreamMode::Pipe;
  std::string lines;
  s.onStdout = [&](std::string_view c) { lines.append(c); };
  auto p = Process::start(s);
  ASSERT_TRUE(p.isOk()) << p.message();
  // cat ends only at end-of-file, so wait() on this thread needs the writer to close stdin while
  // it is serving the output.
  std::thread writer([&] {
    EXPECT_TRUE(p.value()->writeStdin("first\n").isOk());
    EXPECT_TRUE(p.value()->writeStdin("second\n").isOk());
    p.value()->closeStdin();
    EXPECT_FALSE(p.value()->writeStdin("late").isOk());
  });
  auto r = p.value()->wait();
  writer.join();
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(r->out, "first\nsecond\n");
  EXPECT_EQ(lines, "first\nsecond\n");

  // Writing to a child that has gone is an error, not a SIGPIPE.
  auto q = Process::start([] {
    ProcessSpec x = shellSpec("exit 0");
    x.stdinMode = StreamMode::Pipe;
    return x;
  }());
  ASSERT_TRUE(q.isOk());
  // Waiting first makes sure the child has ended before the write is tried.
  auto qr = q.value()->wait();
  EXPECT_EQ(qr->exitCode, 0);
  EXPECT_FALSE(q.value()->writeStdin(std::string(1 << 17, 'x')).isOk());
}

TEST(Process, NoDescriptorLeaksIntoChildren) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Must not take the place of a standard stream. If it were 3 and leaked, the folder ls opens
  // would get 4 and the set below would have five entries.
  ASSERT_GE(leaky, 3);
  ProcessSpec s;
  s.argv = {"/bin/ls", "/proc/self/fd"};
  auto r = mustRun(s);
  ::close(leaky);
  std::set<std::string> fds;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);)
    fds.insert(l);
  // 0, 1, 2, and the descriptor ls opened to list the folder.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << r.out;
}

TEST(Process, ChildSignalsAreReset) {
  // A signal the program blocks or ignores must still reach its children.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // A blocked mask and ignored signals both survive fork and exec, so a child would inherit them
  // unless they are reset. It would then sleep out its 5 seconds and exit with signal 0.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct sigaction ign {
  }, prev{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &prev);
  auto r = sh("kill -TERM $$; sleep 5");
  auto r2 = sh("kill -INT $$; sleep 5");
  ::sigaction(SIGINT, &prev, nullptr);
  // Both settings are restored before the checks, so that later tests in this program start from
  // the old state.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r2.signal, SIGINT);
}

TEST(Process, ChildDiesWithTheProgram) {
  // A forked copy of this test starts a child and ends without cleaning up;
  // the death signal ends the child.
  int fds[2];
  // Carries the child's pid from the helper back to the test.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    ::close(fds[0]);
    auto p = Process::start(shellSpec("sleep 30"));
    int pid = p.isOk() ? p.value()->pid() : -1;
    ssize_t w = ::write(fds[1], &pid, sizeof pid);
    (void)w;
    ::_exit(0);  // no destructors run
  }
  ::close(fds[1]);
  int pid = -1;
  // With the write end closed on this side, a helper that dies early gives a short read and a
  // failure instead of a hang.
  ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(fds[0]);
  int st;
  ASSERT_EQ(::waitpid(helper, &st, 0), helper);
  // -1 means the helper could not start its child; it would count as "gone" and pass falsely.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(goneSoon(pid));
}

TEST(Process, ChildOutlivesTheStartingThread) {
  // The death signal follows the program, not the thread that started it.
  std::unique_ptr<Process> p;
  std::thread([&] {
    // The sleep lets the starting thread end before the echo. The ASSERT below leaves only the
    // lambda, which is why `p` is checked again after the join.
    auto r = Process::start(shellSpec("sleep 0.3; echo still here"));
    ASSERT_TRUE(r.isOk());
    p = std::move(r.value());
  }).join();
  ASSERT_TRUE(p);
  auto r = p->wait();
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(r->out, "still here\n");
  EXPECT_EQ(r->exitCode, 0);
}

TEST(Process, ManyThreadsAtOnce) {
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 8; ++j) {
        // Each run prints its own number, thread 3 in round 5 printing 305, so output that reached
        // the wrong result would not be counted.
        auto r = runProcess(shellSpec("echo " + std::to_string(i * 100 + j)));
        if (r.isOk() && r->out == std::to_string(i * 100 + j) + "\n") ++ok;
      }
    });
  }
  for (auto& t : ts)
    t.join();
  EXPECT_EQ(ok.load(), 64);
}

TEST(Process, SpawnDetached) {
  TempDir t;
  std::string mark = t.sub("mark");
  ProcessSpec s = shellSpec("echo $$ > '" + mark + "'; sleep 30");
  auto r = spawnDetached(s);
  ASSERT_TRUE(r.isOk()) << r.message();
  int pid = r.value();
  zv::testing::pollUntil([&] { return !testing::readFile(mark).empty(); }, 1s, 10ms);
  // If the poll above ran out, the file is empty and atoi gives 0, which fails here. A match shows
  // that the returned pid is the shell's own, not that of an intermediate fork.
  EXPECT_EQ(std::atoi(testing::readFile(mark).c_str()), pid);
  EXPECT_TRUE(processAlive(pid));
  EXPECT_EQ(::getsid(pid), pid);  // a session of its own
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(goneSoon(pid));

  ProcessSpec bad;
  bad.argv = {"zv-no-such-program-here"};
  EXPECT_FALSE(spawnDetached(bad).isOk());
}

TEST(Process, MemoryLimit) {
  // dd allocates its 64 MiB block buffer: fine without a limit, refused
  // under 16 MiB.
  ProcessSpec s;
  s.argv = {"dd", "if=/dev/zero", "of=/dev/null", "bs=64M", "count=1"};
  auto r = mustRun(s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // 16 MiB is a quarter of the 64 MiB block, so the allocation itself is refused while dd can
  // still start and report it.
  s.memoryLimitBytes = 16u << 20;
  r = mustRun(s);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.err.find("memory"), std::string::npos) << r.err;
}

TEST(Process, GroupsOwnOrShared) {
  auto own = Process::start(shellSpec("sleep 30"));
  ASSERT_TRUE(own.isOk());
  // Checked right after start() returns, so the group must already be set by then. This child is
  // not waited for; its destructor ends it.
  EXPECT_EQ(::getpgid(own.value()->pid()), own.value()->pid());

  ProcessSpec shared = shellSpec("sleep 30");
  shared.ownGroup = false;
  auto p = Process::start(shared);
  ASSERT_TRUE(p.isOk());
  EXPECT_EQ(::getpgid(p.value()->pid()), ::getpgrp());
  p.value()->kill();  // must not reach our own group
  auto w = p.value()->wait();
  EXPECT_EQ(w->signal, SIGKILL);
}

TEST(Process, RelativeProgramInWorkingFolder) {
  TempDir t;
  testing::writeFile(t.sub("tool.sh"), "#!/bin/sh\necho tool ran\n", 0755);
  ProcessSpec s;
  // Holds a "/", so PATH is not searched, and it has to be resolved against the child's folder,
  // not the test's.
  s.argv = {"./tool.sh"};
  s.workDir = t.path();
  auto r = mustRun(s);
  EXPECT_EQ(r.out, "tool ran\n");
}

TEST(Process, QueriesById) {
  EXPECT_TRUE(processAlive(::getpid()));
  // For kill(), 0 and negative ids mean process groups, so a bare kill(0, 0) would succeed; such
  // ids have to be refused. INT_MAX lies above the highest pid Linux hands out.
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-5));
  EXPECT_FALSE(processAlive(INT_MAX));
  EXPECT_EQ(processExecutable(::getpid()), executablePath());
  EXPECT_EQ(processExecutable(INT_MAX), "");
  std::string found = findExecutable("sh");
  // The folder differs between systems, so only the last part is compared: "/usr/bin/sh" has its
  // last slash at 8 and gives "sh". For "" rfind() + 1 wraps to 0 and the check fails without
  // throwing.
  EXPECT_EQ(found.substr(found.rfind('/') + 1), "sh");
  EXPECT_EQ(findExecutable("sh", "/nowhere:/bin"), "/bin/sh");
  EXPECT_EQ(findExecutable("/bin/sh"), "/bin/sh");
  EXPECT_EQ(findExecutable("zv-no-such-program-here"), "");
}

}  // namespace
}  // namespace zv::platform
