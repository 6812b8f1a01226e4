#include "index/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/testing/poll.h"
#include "index/indexer.h"
#include "index/indexlog.h"
#include "index/testing/env.h"
#include "index/testing/settings.h"
#include "platform/heap.h"
#include "platform/tasks.h"

namespace zv::index {
namespace {

using namespace std::chrono_literals;
using testing::IndexEnv;
using testing::indexLogMessages;
using testing::writeFile;

int countLog(const std::string& root, const std::string& line) {
  int n = 0;
  for (const auto& l : indexLogMessages(root))
    if (l == line) ++n;
  return n;
}

int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::IndexSettingsAccess::setWatchTimings(env.settings(),
                                                  WatchTimings{100ms, 250ms, clock});
    writeFile(root() + "/a.go", "package a\n\nfunc F1() {}\n");
    writeFile(root() + "/sub/x.go", "package sub\n\nfunc X() {}\n");
    testing::makeDirs(root() + "/burst");
    testing::makeDirs(root() + "/node_modules");
    auto s = openStore(root());
    ASSERT_TRUE(s.isOk()) << s.message();
    store = *s;
    ASSERT_TRUE(enrichAndSave(root(), store).isOk());
  }
  void TearDown() override {
    stopWatch(root());
    waitWatchersEnded(5s);
    if (store) (void)store->close();
  }
  const std::string& root() const { return env.root(); }
  void start() {
    startWatchIfNeeded(root(), store);
    ASSERT_TRUE(waitWatchReady(root(), 5s));
  }
  bool has(const std::string& rel) { return store->cachedFile(rel) != nullptr; }
  // Lets `d` pass on the watcher's clock once it has taken in what happened
  // so far; returns after it has gone round its loop at the new time.
  void passTime(std::chrono::milliseconds d) {
    ASSERT_TRUE(clock->waitIdle());
    clock->advance(d);
    ASSERT_TRUE(clock->waitIdle());
  }
  // Long enough for every change so far to be due and swept.
  void sweep() { passTime(100ms + 250ms); }
  ManualClockPtr clock = std::make_shared<ManualClock>();
  IndexEnv env;
  StorePtr store;
};

TEST_F(Watcher, FollowsRealFileActivity) {
  std::atomic<int> viaSeam{0};
  IndexHooks h;
  h.reindexAndRecord = [&](const std::string& r, const std::string& rel, const StorePtr& s,
                           const std::string&) {
    ++viaSeam;
    return reindexOneFile(r, rel, s);
  };
  setIndexHooks(h);
  start();

  writeFile(root() + "/b.go", "package a\n\nfunc B() {}\n");
  sweep();
  EXPECT_TRUE(has("b.go"));

  ASSERT_EQ(sh("sed -i 's/F1/G1/' '" + root() + "/a.go'"), 0);
  sweep();
  EXPECT_FALSE(store->symbolsNamed("G1").empty());
  EXPECT_TRUE(store->symbolsNamed("F1").empty());

  ASSERT_EQ(sh("mv '" + root() + "/b.go' '" + root() + "/c.go'"), 0);
  sweep();
  EXPECT_TRUE(has("c.go"));
  EXPECT_TRUE(has("b.go"));  // a name change alone is ignored

  ASSERT_EQ(sh("rm -rf '" + root() + "/sub'"), 0);
  passTime(0ms);  // removals need no sweep
  EXPECT_FALSE(has("sub/x.go"));
  EXPECT_EQ(countLog(root(), "WATCH  removed  sub/x.go"), 1);

  ASSERT_EQ(sh("touch '" + root() + "/d.go'"), 0);
  sweep();
  EXPECT_TRUE(has("d.go"));

  writeFile(root() + "/node_modules/z.js", "var z = 1;\n");
  writeFile(root() + "/notes.unknownext", "x");

  for (int i = 0; i < 300; ++i)
    writeFile(root() + "/burst/f" + std::to_string(i) + ".go",
              "package burst\n\nfunc F" + std::to_string(i) + "() {}\n");
  sweep();
  for (int i = 0; i < 300; ++i)
    EXPECT_TRUE(has("burst/f" + std::to_string(i) + ".go")) << i;
  EXPECT_FALSE(has("node_modules/z.js"));
  EXPECT_FALSE(has("notes.unknownext"));
  for (const auto& l : indexLogMessages(root())) {
    if (l.rfind("WATCH", 0) != 0) continue;
    EXPECT_EQ(l.find("node_modules"), std::string::npos) << l;
    EXPECT_EQ(l.find("notes.unknownext"), std::string::npos) << l;
  }
  EXPECT_GE(viaSeam.load(), 304);  // b, a, c, d and the burst
  EXPECT_TRUE(store->getMeta("last_update").has_value());
}

TEST_F(Watcher, BurstsOfOneFileCostOneReindexAndQuickRemovalsNone) {
  start();
  for (int i = 0; i < 3; ++i) {
    writeFile(root() + "/w.go", "package a\n\nfunc W" + std::to_string(i) + "() {}\n");
    passTime(30ms);
  }
  writeFile(root() + "/gone.go", "package a\n");
  passTime(30ms);
  std::filesystem::remove(root() + "/gone.go");
  sweep();
  EXPECT_FALSE(store->symbolsNamed("W2").empty());
  for (int i = 0; i < 6; ++i)
    passTime(100ms);  // a few more sweeps
  EXPECT_EQ(countLog(root(), "WATCH  reindexed  w.go"), 1);
  EXPECT_EQ(countLog(root(), "WATCH  reindexed  gone.go"), 0);
  EXPECT_EQ(countLog(root(), "WATCH  removed  gone.go"), 1);
  EXPECT_FALSE(has("gone.go"));
}

TEST_F(Watcher, OneTaskPerRootTextAndPurgeAtStart) {
  std::vector<FileRecord> ghost = {FileRecord{"ghost.go", "go", "h", {}, nowTime(), 1, 1, {}}};
  ASSERT_TRUE(store->replaceFiles(ghost).isOk());
  start();
  startWatchIfNeeded(root(), store);
  EXPECT_EQ(watchedRoots(), (std::vector<std::string>{root()}));
  EXPECT_FALSE(has("ghost.go"));
  EXPECT_EQ(countLog(root(), "PURGE  1 index records for files no longer on disk"), 1);

  std::string other = root() + "/";
  startWatchIfNeeded(other, store);
  EXPECT_EQ(watchedRoots().size(), 2u);
  stopWatch(other);
  stopWatch(root());
  EXPECT_TRUE(watchedRoots().empty());
  EXPECT_TRUE(waitWatchersEnded(5s));
  stopWatch(root());  // nothing registered: nothing happens
}

// Changes that land after the run indexed the tree and before the watcher
// watches their folders send no event: the watcher's start finds them by the
// records' stamps. Files that did not change are not read again.
TEST_F(Watcher, ChangesBetweenTheRunAndTheWatchAreIndexed) {
  writeFile(root() + "/sub/grow.go", "package sub\n");
  ASSERT_TRUE(enrichAndSave(root(), store).isOk());
  // Same size, one second later (the run's stamp test would see it too).
  struct stat before;
  ASSERT_EQ(::stat((root() + "/a.go").c_str(), &before), 0);
  writeFile(root() + "/a.go", "package a\n\nfunc G1() {}\n");
  struct timespec later[2] = {before.st_mtim, before.st_mtim};
  later[0].tv_sec += 1;
  later[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() + "/a.go").c_str(), later, 0), 0);
  writeFile(root() + "/sub/grow.go", "package sub\n\nfunc Grown() {}\n");
  writeFile(root() + "/b.go", "package a\n\nfunc B() {}\n");
  writeFile(root() + "/node_modules/z.js", "var z = 1;\n");

  start();
  sweep();
  EXPECT_FALSE(store->symbolsNamed("G1").empty());
  EXPECT_TRUE(store->symbolsNamed("F1").empty());
  EXPECT_FALSE(store->symbolsNamed("Grown").empty());
  EXPECT_FALSE(store->symbolsNamed("B").empty());
  EXPECT_FALSE(has("node_modules/z.js"));
  for (const char* rel : {"a.go", "sub/grow.go", "b.go"})
    EXPECT_EQ(countLog(root(), std::string("WATCH  reindexed  ") + rel), 1) << rel;
  EXPECT_EQ(countLog(root(), "WATCH  reindexed  sub/x.go"), 0);
}

// The catch-up at the watch's start (the baselines, the offline changes, the
// call table) hands what it freed back to the system when it is done, and
// the cache answers as it did before.
TEST_F(Watcher, TheCatchUpHandsItsFreedMemoryBackAndTheCacheAnswersAlike) {
  // The full run's own trim (a task of its own) has ended first.
  auto trimRuns = [] {
    for (const std::string& name : platform::currentTasks().runningNames())
      if (name == "heap-trim") return true;
    return false;
  };
  ASSERT_TRUE(zv::testing::pollUntil([&] { return !trimRuns(); }, 5s));
  const std::vector<Symbol> f1 = store->symbolsNamed("F1"), x = store->symbolsNamed("X");
  ASSERT_EQ(f1.size(), 1u);
  ASSERT_EQ(x.size(), 1u);
  const uint64_t released = platform::heapReleases();
  start();
  EXPECT_TRUE(zv::testing::pollUntil([&] { return platform::heapReleases() > released; }, 5s));
  EXPECT_EQ(store->symbolsNamed("F1"), f1);
  EXPECT_EQ(store->symbolsNamed("X"), x);
}

// With the real timers (a sweep every 3 s, due after 2 s quiet) a change is
// indexed between 2 and 5 s after it.
TEST_F(Watcher, RealTimersReindexTwoToFiveSecondsLater) {
  testing::IndexSettingsAccess::setWatchTimings(env.settings(),
                                                WatchTimings{3000ms, 2000ms, clock});
  start();
  passTime(500ms);
  writeFile(root() + "/early.go", "package a\n\nfunc Early() {}\n");
  passTime(1500ms);
  writeFile(root() + "/late.go", "package a\n\nfunc Late() {}\n");
  passTime(999ms);  // 2999 ms after the start: before the first sweep
  EXPECT_FALSE(has("early.go"));
  passTime(1ms);  // the first sweep: early.go 2.5 s old, late.go only 1 s
  EXPECT_TRUE(has("early.go"));
  EXPECT_FALSE(has("late.go"));
  passTime(2999ms);
  EXPECT_FALSE(has("late.go"));
  passTime(1ms);  // the second sweep, 4 s after late.go
  EXPECT_TRUE(has("late.go"));
}

// A folder that appears while watching (created, or moved in with its files)
// is watched from then on, and the files already in it are indexed.
TEST_F(Watcher, NewFoldersAreWatchedAndTheirFilesIndexed) {
  start();
  std::string prepared = env.makeDir("prepared");
  writeFile(prepared + "/pkg/inner/m.go", "package inner\n\nfunc Moved() {}\n");
  ASSERT_EQ(sh("mv '" + prepared + "/pkg' '" + root() + "/pkg'"), 0);
  sweep();
  EXPECT_TRUE(has("pkg/inner/m.go"));
  testing::makeDirs(root() + "/fresh/deeper");
  writeFile(root() + "/fresh/deeper/n.go", "package deeper\n\nfunc New() {}\n");
  sweep();
  EXPECT_TRUE(has("fresh/deeper/n.go"));
  writeFile(root() + "/pkg/inner/later.go", "package inner\n\nfunc Later() {}\n");
  sweep();
  EXPECT_TRUE(has("pkg/inner/later.go"));
  // A link to a protected file never enters the index, also from the watcher.
  writeFile(root() + "/.env", "SECRET_TOKEN=abc\n");
  ASSERT_EQ(::symlink(".env", (root() + "/fresh/conf.py").c_str()), 0);
  writeFile(root() + "/fresh/after.go", "package fresh\n");
  sweep();
  EXPECT_TRUE(has("fresh/after.go"));
  EXPECT_FALSE(has("fresh/conf.py"));
  EXPECT_TRUE(reindexOneFile(root(), "fresh/conf.py", store).record.Path.empty());
  EXPECT_FALSE(has("fresh/conf.py"));
}

TEST_F(Watcher, SingleFileReindexRules) {
  // Skipped paths write nothing.
  writeFile(root() + "/README", "text");
  for (const char* rel : {"README", "../outside.go", "node_modules/z.js"}) {
    ReindexResult r = reindexOneFile(root(), rel, store);
    EXPECT_TRUE(r.status.isOk()) << rel;
    EXPECT_TRUE(r.record.Path.empty()) << rel;
  }
  EXPECT_EQ(store->cachedFiles()->size(), 2u);

  // A backslash path is the same file.
  ReindexResult ok = reindexOneFile(root(), "sub\\x.go", store);
  ASSERT_TRUE(ok.status.isOk()) << ok.status.message();
  EXPECT_EQ(ok.record.Path, "sub/x.go");
  EXPECT_EQ(ok.manifest.symbols.size(), 1u);

  // A read failure keeps the old record.
  std::filesystem::remove(root() + "/a.go");
  ReindexResult gone = reindexOneFile(root(), "a.go", store);
  EXPECT_FALSE(gone.status.isOk());
  EXPECT_TRUE(has("a.go"));
  reindexAfterWrite(root(), "a.go", store);
  bool logged = false;
  for (const auto& l : indexLogMessages(root()))
    if (l.rfind("SYNC   reindex-after-write failed  a.go: ", 0) == 0) logged = true;
  EXPECT_TRUE(logged);

  // A FIFO is not read.
  ASSERT_EQ(::mkfifo((root() + "/p.go").c_str(), 0644), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(reindexOneFile(root(), "p.go", store).status.isOk());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(has("p.go"));
}

}  // namespace
}  // namespace zv::index
