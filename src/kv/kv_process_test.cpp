// Tests with a second process: the file lock between processes, and a writer
// killed in the middle of its work. The child is this test binary itself, run
// with a filter on KvChild.DISABLED_Run and its task in the environment; it reports on
// file descriptor 3.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "kv/kv.h"
#include "kv/testing/tempdir.h"

extern char** environ;

namespace zv::kv {
namespace {

using testing::TempDir;
using SteadyClock = std::chrono::steady_clock;

constexpr int kReportFd = 3;

void report(const std::string& line) {
  std::string l = line + "\n";
  (void)!write(kReportFd, l.data(), l.size());
}

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// The system clock, reporting "waiting" on the first pause of a wait: the
// parent knows the child has met the lock held.
class ReportingClock : public zv::Clock {
 public:
  Time now() const override { return zv::systemClock().now(); }
  Duration realWait(Time due) const override { return zv::systemClock().realWait(due); }
  void sleepFor(Duration d) const override {
    if (!reported_.exchange(true)) report("waiting");
    zv::systemClock().sleepFor(d);
  }

 private:
  mutable std::atomic<bool> reported_{false};
};

std::string batchKey(int batch, int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "b%06d/%04d", batch, i);
  return buf;
}

// The child's side (disabled: it runs only in the child, named by its filter).
TEST(KvChild, DISABLED_Run) {
  const std::string mode = env("ZV_KV_CHILD");
  ASSERT_FALSE(mode.empty()) << "run by the tests below with ZV_KV_CHILD set";
  const std::string path = env("ZV_KV_PATH");
  Options o;
  o.timeout = std::chrono::milliseconds(std::atoi(env("ZV_KV_TIMEOUT_MS").c_str()));
  o.readOnly = env("ZV_KV_READONLY") == "1";

  if (mode == "open") {
    // With ZV_KV_MANUAL_CLOCK the lock wait's pauses pass on a clock of their
    // own instead of in real time.
    // With ZV_KV_REPORT_WAIT it says when it starts to wait.
    ManualClock manual(/*autoAdvance=*/true);
    ReportingClock reporting;
    if (env("ZV_KV_MANUAL_CLOCK") == "1") o.clock = &manual;
    if (env("ZV_KV_REPORT_WAIT") == "1") o.clock = &reporting;
    const zv::Clock& clock = zv::clockOr(o.clock);
    auto t0 = clock.now();
    auto r = DB::open(path, o);
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0).count();
    report((r.isOk() ? "ok " : "fail ") + std::to_string(ms) + " " + r.message());
    _exit(r.isOk() ? 0 : 1);
  }
  auto r = DB::open(path, o);
  if (!r) {
    report("fail " + r.message());
    _exit(1);
  }
  DB& db = **r;
  if (mode == "crash") {
    // Commit N records one by one, then sit inside a large open transaction.
    const int n = std::atoi(env("ZV_KV_N").c_str());
    for (int i = 0; i < n; ++i) {
      Status s = db.update([&](Tx& tx) {
        auto b = tx.createBucketIfNotExists("c");
        if (!b) return b.status();
        return (*b)->put(batchKey(0, i), std::string(100, 'c'));
      });
      if (!s.isOk()) {
        report("fail " + s.message());
        _exit(1);
      }
    }
    report("ready");
    auto tx = db.begin(true);
    if (!tx) _exit(1);
    Bucket* b = *(*tx)->createBucketIfNotExists("c");
    Bucket* u = *(*tx)->createBucket("uncommitted");
    for (int i = 0; i < 20000; ++i) {
      (void)b->put(batchKey(1, i), std::string(200, 'u'));
      (void)u->put(batchKey(1, i), "u");
    }
    (void)b->del(batchKey(0, 0));
    report("inside");
    for (;;)
      pause();
  }
  if (mode == "delete") {
    // Delete a bucket and end without closing the database.
    Status s = db.update([](Tx& tx) -> Status {
      ZV_RETURN_IF_ERROR((*tx.createBucket("keep"))->put("k", "v"));
      Bucket* gone = *tx.createBucket("gone");
      ZV_RETURN_IF_ERROR(gone->put("k", "v"));
      return (*gone->createBucket("child"))->put("k", "v");
    });
    if (s.isOk()) s = db.update([](Tx& tx) { return tx.deleteBucket("gone"); });
    report(s.isOk() ? "deleted" : "fail " + s.message());
    _exit(0);
  }
  if (mode == "churn") {
    // Commit batches without end, reporting each one; killed at any moment,
    // possibly inside a commit.
    for (int batch = 0;; ++batch) {
      Status s = db.update([&](Tx& tx) -> Status {
        auto b = tx.createBucketIfNotExists("c");
        if (!b) return b.status();
        for (int i = 0; i < 300; ++i)
          ZV_RETURN_IF_ERROR((*b)->put(batchKey(batch, i), std::string(300, 'a' + batch % 26)));
        return (*b)->put("last", std::to_string(batch));
      });
      if (!s.isOk()) {
        report("fail " + s.message());
        _exit(1);
      }
      report(std::to_string(batch));
    }
  }
  _exit(2);
}

// A running child process with its report pipe.
struct Child {
  pid_t pid = -1;
  int fd = -1;
  std::string buf;

  // Next report line; empty on end of stream or after `waitMs`.
  std::string line(int waitMs = 10000) {
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      char tmp[4096];
      ssize_t n = read(fd, tmp, sizeof tmp);
      if (n > 0) {
        buf.append(tmp, n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) return "";
      const auto now = SteadyClock::now();
      if (now >= deadline) return "";
      // Until the child writes more (or ends), at most until the deadline.
      pollfd p{fd, POLLIN, 0};
      (void)::poll(
          &p, 1,
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
    }
  }
  int wait() {
    int st = 0;
    if (pid > 0) waitpid(pid, &st, 0);
    pid = -1;
    return st;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait();
    }
    if (fd >= 0) close(fd);
  }
};

std::unique_ptr<Child> spawnChild(const std::vector<std::string>& vars) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], kReportFd);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e)
    // The child runs one named test: no slice of a sharded run, no result file.
    if (strncmp(*e, "ZV_KV_", 6) != 0 && strncmp(*e, "GTEST_", 6) != 0) envs.emplace_back(*e);
  for (const auto& v : vars)
    envs.push_back(v);
  std::vector<char*> envp;
  for (auto& e : envs)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=KvChild.DISABLED_Run",
              disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  auto c = std::make_unique<Child>();
  int rc = posix_spawn(&c->pid, self.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  c->fd = p[0];
  fcntl(c->fd, F_SETFL, O_NONBLOCK);
  if (rc != 0) {
    c->pid = -1;
    return nullptr;
  }
  return c;
}

std::unique_ptr<Child> openInChild(const std::string& path, int timeoutMs, bool readOnly,
                                   bool manualClock = false, bool reportWait = false) {
  return spawnChild({"ZV_KV_CHILD=open", "ZV_KV_PATH=" + path,
                     "ZV_KV_TIMEOUT_MS=" + std::to_string(timeoutMs),
                     std::string("ZV_KV_READONLY=") + (readOnly ? "1" : "0"),
                     std::string("ZV_KV_MANUAL_CLOCK=") + (manualClock ? "1" : "0"),
                     std::string("ZV_KV_REPORT_WAIT=") + (reportWait ? "1" : "0")});
}

class KvProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.file("proc.db"); }
  TempDir dir_;
  std::string path_;
};

TEST_F(KvProcessTest, SecondProcessTimesOut) {
  Options o;
  o.noSync = true;
  auto db = DB::open(path_, o);
  ASSERT_TRUE(db.isOk()) << db.message();
  constexpr int kLimitMs = 300;
  for (bool readOnly : {false, true}) {
    auto c = openInChild(path_, kLimitMs, readOnly, /*manualClock=*/true);
    ASSERT_TRUE(c);
    std::string l = c->line();
    EXPECT_EQ(l.rfind("fail ", 0), 0u) << l;
    long ms = std::atol(l.c_str() + 5);
    EXPECT_GE(ms, kLimitMs * 8 / 10) << l;
    EXPECT_NE(l.find("timeout"), std::string::npos) << l;
    EXPECT_NE(l.find("held by another process"), std::string::npos) << l;
    EXPECT_EQ(WEXITSTATUS(c->wait()), 1);
  }
  // A waiting opener gets the file once it is released within its limit.
  auto c = openInChild(path_, 5000, false, /*manualClock=*/false, /*reportWait=*/true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->line(), "waiting");
  ASSERT_TRUE((*db)->close().isOk());
  std::string l = c->line();
  EXPECT_EQ(l.rfind("ok ", 0), 0u) << l;
  EXPECT_EQ(WEXITSTATUS(c->wait()), 0);
}

TEST_F(KvProcessTest, ReadOnlyOpensShareTheFile) {
  { ASSERT_TRUE(DB::open(path_).isOk()); }  // lay out the file
  Options ro;
  ro.readOnly = true;
  auto db = DB::open(path_, ro);
  ASSERT_TRUE(db.isOk()) << db.message();
  auto c = openInChild(path_, 0, true);
  ASSERT_TRUE(c);
  std::string l = c->line();
  EXPECT_EQ(l.rfind("ok ", 0), 0u) << l;
  c->wait();
  // A writer is kept out while a reader holds the file.
  c = openInChild(path_, 0, false);
  ASSERT_TRUE(c);
  l = c->line();
  EXPECT_NE(l.find("timeout"), std::string::npos) << l;
}

// A writer killed inside a large transaction leaves every committed record
// and none of the uncommitted ones.
TEST_F(KvProcessTest, KilledWriterLosesOnlyItsOpenTransaction) {
  constexpr int kCommitted = 200;
  auto c = spawnChild({"ZV_KV_CHILD=crash", "ZV_KV_PATH=" + path_, "ZV_KV_TIMEOUT_MS=2000",
                       "ZV_KV_N=" + std::to_string(kCommitted)});
  ASSERT_TRUE(c);
  ASSERT_EQ(c->line(), "ready");
  ASSERT_EQ(c->line(), "inside");
  kill(c->pid, SIGKILL);
  int st = c->wait();
  ASSERT_TRUE(WIFSIGNALED(st));

  Options o;
  o.timeout = std::chrono::milliseconds(1000);
  auto db = DB::open(path_, o);
  ASSERT_TRUE(db.isOk()) << db.message();
  ASSERT_TRUE((*db)
                  ->view([&](Tx& tx) {
                    EXPECT_EQ(tx.bucketNames(), std::vector<std::string>{"c"});
                    Bucket* b = tx.bucket("c");
                    EXPECT_EQ(b->entries(), static_cast<uint64_t>(kCommitted));
                    for (int i = 0; i < kCommitted; ++i)
                      EXPECT_EQ(b->get(batchKey(0, i)).value_or(""), std::string(100, 'c'));
                    EXPECT_FALSE(b->has(batchKey(1, 0)));
                    return Status::ok();
                  })
                  .isOk());
  // And it takes new writes.
  ASSERT_TRUE((*db)->update([](Tx& tx) { return tx.bucket("c")->put("after", "1"); }).isOk());
}

std::string listDatabases(const std::string& path) {
  std::string out;
  FILE* p = popen(("mdb_dump -n -l '" + path + "' 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  return out;
}

// A process that deleted a bucket and died before closing leaves the emptied
// databases behind; they stay invisible and the next writable open drops them.
TEST_F(KvProcessTest, DeletedBucketsOfADeadProcessAreDropped) {
  auto c = spawnChild({"ZV_KV_CHILD=delete", "ZV_KV_PATH=" + path_, "ZV_KV_TIMEOUT_MS=2000"});
  ASSERT_TRUE(c);
  ASSERT_EQ(c->line(), "deleted");
  c->wait();
  EXPECT_EQ(listDatabases(path_), "gone\ngone/child\nkeep\n");
  Options ro;
  ro.readOnly = true;
  {
    auto db = DB::open(path_, ro);
    ASSERT_TRUE(db.isOk()) << db.message();
    ASSERT_TRUE((*db)
                    ->view([](Tx& tx) {
                      EXPECT_EQ(tx.bucketNames(), std::vector<std::string>{"keep"});
                      EXPECT_EQ(tx.bucket("gone"), nullptr);
                      return Status::ok();
                    })
                    .isOk());
  }
  {
    auto db = DB::open(path_);
    ASSERT_TRUE(db.isOk()) << db.message();
    EXPECT_EQ(listDatabases(path_), "keep\n");
    ASSERT_TRUE((*db)
                    ->update([](Tx& tx) {
                      Bucket* g = *tx.createBucket("gone");
                      EXPECT_EQ(g->entries(), 0u);
                      EXPECT_EQ(g->bucket("child"), nullptr);
                      return Status::ok();
                    })
                    .isOk());
  }
}

// Killed at an arbitrary moment of a stream of commits (often inside one):
// every batch is there whole or not at all, and every reported one is there.
TEST_F(KvProcessTest, KilledDuringCommitsKeepsWholeBatches) {
  for (int round = 0; round < 3; ++round) {
    auto c = spawnChild({"ZV_KV_CHILD=churn", "ZV_KV_PATH=" + path_, "ZV_KV_TIMEOUT_MS=2000"});
    ASSERT_TRUE(c);
    int reported = -1;
    for (int i = 0; i < 5 + round * 7; ++i) {
      std::string l = c->line();
      ASSERT_FALSE(l.empty());
      ASSERT_NE(l.rfind("fail", 0), 0u) << l;
      reported = std::atoi(l.c_str());
    }
    // The kill lands at a different point of the child's real commits each round.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
    kill(c->pid, SIGKILL);
    c->wait();
    while (true) {  // reports that were already in the pipe
      std::string l = c->line(0);
      if (l.empty()) break;
      reported = std::atoi(l.c_str());
    }

    Options o;
    o.timeout = std::chrono::milliseconds(1000);
    auto db = DB::open(path_, o);
    ASSERT_TRUE(db.isOk()) << db.message();
    ASSERT_TRUE((*db)
                    ->view([&](Tx& tx) {
                      Bucket* b = tx.bucket("c");
                      EXPECT_NE(b, nullptr);
                      if (!b) return Status::ok();
                      int last = std::atoi(b->get("last").value_or("-1").c_str());
                      EXPECT_GE(last, reported);
                      std::map<int, int> perBatch;
                      (void)b->forEach([&](const std::string& k, const std::string& v) {
                        if (k != "last") ++perBatch[std::atoi(k.c_str() + 1)];
                        return Status::ok();
                      });
                      EXPECT_EQ(static_cast<int>(perBatch.size()), last + 1);
                      for (auto [batch, n] : perBatch)
                        EXPECT_EQ(n, 300) << "batch " << batch;
                      return Status::ok();
                    })
                    .isOk());
    ASSERT_TRUE((*db)->close().isOk());
    // The next round starts over.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    unlink((path_ + "-lock").c_str());
  }
}

}  // namespace
}  // namespace zv::kv
