// The full run on many workers against the one-worker run of the same tree:
// index log, progress lines, batches, stored bytes, a stop and a pause must
// be exactly those of the sequential loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "index/answer.h"
#include "index/indexer.h"
#include "index/progress.h"
#include "index/readahead.h"
#include "index/seams.h"
#include "index/testing/cacheform.h"
#include "index/testing/env.h"
#include "projects/datadir.h"

namespace zv::index {
namespace {

using testing::IndexEnv;
using testing::indexLogMessages;
using testing::mdbEntries;
using testing::writeFile;

std::string goSource(int i, int variant = 0) {
  std::string s = "package p" + std::to_string(i % 5) + "\n\nimport \"fmt\"\n\n";
  for (int k = 0; k <= i % 3; ++k) {
    s += "// F" + std::to_string(i) + "_" + std::to_string(k) + " checks the token.\n";
    s += "func F" + std::to_string(i) + "_" + std::to_string(k) + "(a int) int {\n";
    s += "  fmt.Println(a, " + std::to_string(variant) + ")\n  return a\n}\n\n";
  }
  s += "type T" + std::to_string(i) + " struct{}\n\nfunc (t T" + std::to_string(i) +
       ") Login() {}\n";
  return s;
}

// A tree of a few hundred files: deep folders, test files, other languages,
// non-ASCII names, control characters in a name, a path longer than the
// store's keys, a FIFO.
void makeTree(const std::string& root) {
  for (int i = 0; i < 360; ++i) {
    std::string dir;
    for (int d = 0; d < i % 7; ++d)
      dir += "lvl" + std::to_string(d) + "/";
    std::string name = "f" + std::to_string(i) + (i % 9 == 0 ? "_test.go" : ".go");
    writeFile(root + "/" + dir + name, goSource(i));
  }
  for (int i = 0; i < 20; ++i) {
    writeFile(root + "/\xC3\xBCn\xC3\xAF/c\xC3\xB6" + std::to_string(i) + ".py",
              "def f\xC3\xA9" + std::to_string(i) + "():\n    return 1\n");
    writeFile(root + "/web/m" + std::to_string(i) + ".js",
              "export function handler" + std::to_string(i) + "(req) { return req; }\n");
  }
  std::string longDir = root + "/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                        std::string(150, 'c');
  writeFile(longDir + "/long.go", goSource(7));
  ASSERT_EQ(::mkfifo((root + "/pipe.go").c_str(), 0644), 0);
  // Texts the index log escapes, prepared away from the ordered loop: control
  // characters in a path and a name, a doc cut inside a character, a
  // secret-like constant whose value is not listed.
  writeFile(root + "/odd/t\tab\nnl\xE2\x80\xA8.go",
            "package odd\n\n// D" + std::string(58, 'x') +
                "\xC3\xA9\xC3\xA9 doc.\nfunc D() {}\n\nconst apiToken = \"s3cr3t\"\n");
}

// A Go file past kEarlyReadBytes: read and parsed ahead of its turn.
std::string largeGoSource(int i) {
  std::string s = "package big" + std::to_string(i) + "\n\n";
  for (int k = 0; static_cast<int64_t>(s.size()) < kEarlyReadBytes + 4096; ++k) {
    s += "// Fn" + std::to_string(k) + " calls the next one.\n";
    s += "func Fn" + std::to_string(k) + "(a int) int { return Fn" + std::to_string(k + 1) +
         "(a) + len(\"" + std::to_string(i) + "\") }\n";
  }
  return s;
}

// Large files side by side, one alone, and one among the last candidates.
void addLargeFiles(const std::string& root) {
  writeFile(root + "/big/a.go", largeGoSource(1));
  writeFile(root + "/big/b.go", largeGoSource(2));
  writeFile(root + "/big/c.go", largeGoSource(3));
  writeFile(root + "/lvl0/lvl1/m.go", largeGoSource(4));
  writeFile(root + "/web/zz.go", largeGoSource(5));
}

// Later changes: same content with a new time, new content, removed, added.
void changeTree(const std::string& root) {
  for (int i : {3, 10, 17}) {
    std::string p = root + "/lvl0/lvl1/lvl2/f" + std::to_string(i) + ".go";
    struct timespec ts[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  writeFile(root + "/f0_test.go", goSource(0, 1));
  writeFile(root + "/lvl0/f8.go", goSource(8, 2));
  std::filesystem::remove(root + "/lvl0/f1.go");
  std::filesystem::remove(root + "/web/m4.js");
  writeFile(root + "/added/new.go", goSource(900));
}

std::string normalize(std::string s, const std::string& root) {
  for (size_t at; (at = s.find(root)) != std::string::npos;)
    s.replace(at, root.size(), "<root>");
  static const std::regex secs("[0-9]+\\.[0-9]+s");
  // Times differ between two trees written one after the other.
  static const std::regex at("\"indexed_at\":\"[^\"]*\"");
  static const std::regex mtime("\"mtime\":[0-9]+");
  s = std::regex_replace(s, secs, "#s");
  s = std::regex_replace(s, mtime, "\"mtime\":#");
  return std::regex_replace(s, at, "\"indexed_at\":#");
}

// Everything a run leaves behind that must not depend on the workers.
struct Outcome {
  std::vector<std::string> log;       // index log messages
  std::vector<std::string> progress;  // log lines of the run
  std::vector<std::string> files, symbols;
  int saves = 0;
  std::string phase, message;
  int64_t current = 0, updated = 0, files_ = 0;
  int recordsWhilePaused = -1;

  bool operator==(const Outcome&) const = default;
};

class FullRun : public ::testing::Test {
 protected:
  // `trigger` runs on every log line of the run (with the project root).
  Outcome runScenario(const std::string& name, size_t workers, bool withChanges,
                      std::function<void(const std::string& root, std::string_view line,
                                         Outcome& out, const StorePtr& store)>
                          trigger = nullptr) {
    // Each scenario has a root of its own, so its run record is its own.
    env.settings().workers = workers;
    env.settings().batchRecords = 25;
    env.settings().batchInterval = std::chrono::hours(1);
    std::string root = env.makeDir(name);
    makeTree(root);
    if (withLarge) addLargeFiles(root);
    auto opened = openStore(root);
    EXPECT_TRUE(opened.isOk());
    StorePtr store = *opened;
    Outcome out;
    std::atomic<int> saves{0};
    IndexHooks h;
    h.scheduleCodemapRetire = [&](const StorePtr&) { ++saves; };
    setIndexHooks(h);
    std::mutex mu;
    // The daemon's cache, loaded before the run or while it saves its batches.
    if (cacheAt == CacheAt::Before) (void)store->cachedFiles();
    bool cacheLoaded = false;
    auto prev = setLogSink([&](std::string_view line) {
      {
        std::lock_guard<std::mutex> lk(mu);
        out.progress.push_back(normalize(std::string(line), root));
      }
      if (cacheAt == CacheAt::Midway && !cacheLoaded && line.find("] 100/") != line.npos) {
        cacheLoaded = true;
        (void)store->cachedFiles();
      }
      if (trigger) trigger(root, line, out, store);
    });
    EXPECT_TRUE(enrichAndSave(root, store).isOk());
    if (withChanges) {
      changeTree(root);
      EXPECT_TRUE(enrichAndSave(root, store).isOk());
    }
    setLogSink(prev);
    if (cacheAt != CacheAt::None) {
      // What the runs left in the cache is what a new process reads back:
      // the same cache forms, field by field, and the same answers.
      const std::vector<std::string> queries = {"login", "F12", "checks token", "handler"};
      auto answers = [&](Store& st) {
        std::vector<std::string> out;
        for (const std::string& q : queries)
          for (int64_t budget : {0, 400})
            out.push_back(queryAnswer(st, "code_query", q, "t", budget).Text);
        return out;
      };
      const RecordListPtr cached = store->cachedFiles();
      const std::vector<std::string> answered = answers(*store);
      (void)store->close();
      auto reopened = openStore(root);
      EXPECT_TRUE(reopened.isOk());
      store = *reopened;
      const RecordListPtr stored = store->cachedFiles();
      EXPECT_EQ(cached->size(), stored->size()) << name;
      for (size_t i = 0; i < std::min(cached->size(), stored->size()); ++i) {
        SCOPED_TRACE((*stored)[i]->Path);
        testing::expectSameCacheForm(*(*cached)[i], *(*stored)[i]);
      }
      EXPECT_EQ(answered, answers(*store)) << name;
    }
    setIndexHooks(IndexHooks{});
    for (const auto& m : indexLogMessages(root))
      out.log.push_back(normalize(m, root));
    std::string db = projects::projectDataDir(root) + "/index.db";
    for (const auto& e : mdbEntries(db, "files"))
      out.files.push_back(normalize(e, root));
    out.symbols = mdbEntries(db, "symbols");
    out.saves = saves.load();
    auto run = idxSnapshot(root).first;
    out.phase = run.Phase;
    out.message = normalize(run.Message, root);
    out.current = run.Current;
    out.updated = run.Updated;
    out.files_ = run.Files;
    (void)store->close();
    return out;
  }

  IndexEnv env;
  bool withLarge = false;  // the tree has files past kEarlyReadBytes
  enum class CacheAt { None, Before, Midway } cacheAt = CacheAt::None;
};

// Lists compared line by line (the first difference is printed, not the lists).
void expectSameLines(const std::vector<std::string>& a, const std::vector<std::string>& b,
                     const char* what) {
  EXPECT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) {
      ADD_FAILURE() << what << " line " << i << ":\n  " << a[i].substr(0, 300) << "\n  "
                    << b[i].substr(0, 300);
      return;
    }
  }
}

void expectSame(const Outcome& a, const Outcome& b) {
  expectSameLines(a.log, b.log, "index log");
  expectSameLines(a.progress, b.progress, "progress");
  expectSameLines(a.files, b.files, "files bucket");
  expectSameLines(a.symbols, b.symbols, "symbols bucket");
  EXPECT_EQ(a.saves, b.saves);
  EXPECT_EQ(a.phase, b.phase);
  EXPECT_EQ(a.message, b.message);
  EXPECT_EQ(a.current, b.current);
  EXPECT_EQ(a.updated, b.updated);
  EXPECT_EQ(a.files_, b.files_);
  EXPECT_EQ(a.recordsWhilePaused, b.recordsWhilePaused);
}

TEST_F(FullRun, ManyWorkersMatchOneWorker) {
  Outcome one = runScenario("one", 1, true);
  Outcome many = runScenario("many", 8, true);
  expectSame(one, many);
  // The scenario covers what it claims: parses, unchanged skips, removals
  // and several batches.
  auto has = [&](const std::string& part) {
    int n = 0;
    for (const auto& l : one.log)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(has("PARSE  "), 402 + 3);
  EXPECT_EQ(has("SKIP   unchanged   "), 3);
  EXPECT_EQ(has("REMOVE no longer on disk or excluded  "), 2);
  EXPECT_GE(one.saves, 17);
  EXPECT_EQ(one.files.size(), 401u);
}

// The cache forms of the records are made by the workers when the cache is
// loaded before the run, and where the batches are saved for those read
// before a load in the middle of the run: the cache holds what the store
// reads back, and the store holds what a run without a cache writes.
TEST_F(FullRun, TheCacheTheRunFillsHoldsWhatTheStoreReadsBack) {
  Outcome plain = runScenario("plain", 1, true);
  for (CacheAt at : {CacheAt::Before, CacheAt::Midway}) {
    for (size_t workers : {1, 8}) {
      cacheAt = at;
      const std::string name =
          std::string(at == CacheAt::Before ? "before" : "midway") + std::to_string(workers);
      SCOPED_TRACE(name);
      expectSame(plain, runScenario(name, workers, true));
    }
  }
}

TEST_F(FullRun, StopAtAFileSavesWhatTheSequentialRunSaves) {
  auto stopAt30 = [](const std::string& root, std::string_view line, Outcome&, const StorePtr&) {
    if (line.find("] 30/") != std::string_view::npos) idxControl(root, "stop");
  };
  Outcome one = runScenario("one", 1, false, stopAt30);
  Outcome many = runScenario("many", 8, false, stopAt30);
  expectSame(one, many);
  EXPECT_EQ(one.phase, "stopped");
  EXPECT_EQ(std::count(one.log.begin(), one.log.end(), "STOP   by the user at 30/402 files"), 1);
  EXPECT_EQ(one.files.size(), 30u);
}

TEST_F(FullRun, PauseSavesThePendingBatchOnce) {
  std::thread controller;
  auto pauseAt40 = [&](const std::string& root, std::string_view line, Outcome& out,
                       const StorePtr& store) {
    if (line.find("] 40/") == std::string_view::npos) return;
    idxControl(root, "pause");
    controller = std::thread([root, store, &out] {
      testing::waitFor([&] { return idxSnapshot(root).first.Paused; }, std::chrono::seconds(10));
      testing::waitFor([&] { return store->recordSummaries().size() >= 40; },
                       std::chrono::seconds(10));
      // Deliberate window: a paused run that wrongly went on saving would
      // write more records within it (nothing is awaited here).
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      out.recordsWhilePaused = static_cast<int>(store->recordSummaries().size());
      idxControl(root, "resume");
    });
  };
  Outcome one = runScenario("one", 1, false, pauseAt40);
  controller.join();
  Outcome many = runScenario("many", 8, false, pauseAt40);
  controller.join();
  expectSame(one, many);
  EXPECT_EQ(one.recordsWhilePaused, 40);
}

// Large files read ahead of their turn, side by side with the rest: the run
// and a stop before and after them match the sequential loop.
TEST_F(FullRun, LargeFilesReadEarlyMatchOneWorker) {
  withLarge = true;
  Outcome one = runScenario("one", 1, true);
  Outcome many = runScenario("many", 8, true);
  expectSame(one, many);
  EXPECT_EQ(one.files.size(), 406u);
  EXPECT_EQ(std::count_if(one.log.begin(), one.log.end(),
                          [](const std::string& l) { return l.find("big/b.go") != l.npos; }),
            2);
  for (int k : {10, 30, 400}) {
    const std::string at = "] " + std::to_string(k) + "/";
    auto stop = [at](const std::string& root, std::string_view line, Outcome&, const StorePtr&) {
      if (line.find(at) != std::string_view::npos) idxControl(root, "stop");
    };
    const std::string tag = std::to_string(k);
    Outcome oneStopped = runScenario("one-stop" + tag, 1, false, stop);
    Outcome manyStopped = runScenario("many-stop" + tag, 8, false, stop);
    expectSame(oneStopped, manyStopped);
    EXPECT_EQ(oneStopped.phase, "stopped") << at;
  }
}

TEST(ReadAhead, EarlyJobsStartAheadAndResultsStillComeInOrder) {
  struct Case {
    size_t workers, window;
    std::vector<size_t> early;
    size_t horizon;
    size_t throwAt;             // a job that throws (>= count: none)
    std::vector<size_t> reach;  // per early job, instead of the horizon
    std::vector<size_t> first;  // with one worker: the jobs it starts first
  };
  const size_t count = 300;
  std::vector<size_t> everyJob(count);
  for (size_t j = 0; j < count; ++j)
    everyJob[j] = j;
  const std::vector<Case> cases = {
      {1, 4, {40}, 64, count},
      {1, 8, {20, 30, 31}, 64, 30},
      {3, 4, {40, 41, 42, 299}, 64, 41},
      {8, 16, {0, 5, 100, 101, 250}, 128, count},
      {8, 2, {10, 20, 30, 40, 50, 60, 70}, 8, 30},
      {4, 32, {}, 64, count},
      {4, 8, {3, 7, 400}, 300, count},  // 400: past the last job
      {8, 4, everyJob, 256, count},     // every job early: the held ones stay few
      // Farther reaches: a far job starts among the first, in the order the
      // jobs come into reach (then by number).
      {1, 4, {40, 250, 260}, 64, count, {64, 300, 200}, {40, 250, 0}},
      {1, 4, {30, 200, 299}, 16, count, {16, 16, 1000}, {299, 0}},
      {4, 8, {10, 20, 150, 299}, 32, 150, {32, 64, 200, 290}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "workers " << c.workers << " window " << c.window << " horizon " << c.horizon);
    std::mutex mu;
    std::vector<size_t> started;
    std::vector<int> runs(count, 0);
    std::atomic<size_t> taken{0}, startedCount{0};
    // Started and not taken: the window's jobs and the early ones held.
    const size_t held = c.window + 4 * std::max<size_t>(1, c.workers / 2);
    std::atomic<int> earlyNow{0}, earlyMost{0};
    size_t farthest = c.reach.empty() ? c.horizon : 0;
    for (size_t r : c.reach)
      farthest = std::max(farthest, r);
    const size_t bound = std::max(c.window, c.early.empty() ? 0 : farthest);
    auto isEarly = [&](size_t j) {
      return std::find(c.early.begin(), c.early.end(), j) != c.early.end();
    };
    {
      OrderedReadAhead<std::string> pool(
          count, c.workers, c.window,
          [&](size_t j) {
            {
              std::lock_guard<std::mutex> lk(mu);
              started.push_back(j);
              runs[j]++;
            }
            // The consumer's count lags the pool's by at most one.
            EXPECT_LT(j, taken.load() + bound + 1) << j;
            EXPECT_LE(++startedCount, taken.load() + held + 1) << j;
            // Past the window (the consumer's count lagging by one at most):
            // started ahead of its turn, so under the cap of early jobs.
            if (isEarly(j) && j >= taken.load() + c.window + 1) {
              int now = ++earlyNow;
              int most = earlyMost.load();
              while (now > most && !earlyMost.compare_exchange_weak(most, now)) {
              }
              // Deliberate window: the job stays running so that early jobs
              // started too freely would overlap and show above the cap.
              std::this_thread::sleep_for(std::chrono::microseconds(300));
              --earlyNow;
            }
            if (j == c.throwAt) throw std::runtime_error("job");
            return std::to_string(j * 3);
          },
          c.early, c.horizon, c.reach);
      for (size_t j = 0; j < count; ++j) {
        if (j == c.throwAt) {
          EXPECT_THROW(pool.take(j), std::runtime_error);
        } else {
          ASSERT_EQ(pool.take(j), std::to_string(j * 3));
        }
        taken = j + 1;
      }
    }
    EXPECT_EQ(runs, std::vector<int>(count, 1));
    EXPECT_LE(earlyMost.load(), static_cast<int>(std::max<size_t>(1, c.workers / 2)));
    // The first early job within the horizon is the first job the pool
    // picks (with one worker, the first one started).
    if (c.workers == 1 && c.reach.empty() && !c.early.empty() && c.early.front() < c.horizon)
      EXPECT_EQ(started.front(), c.early.front());
    if (!c.first.empty()) {
      ASSERT_GE(started.size(), c.first.size());
      EXPECT_EQ(std::vector<size_t>(started.begin(), started.begin() + c.first.size()), c.first);
    }
  }
  // A consumer that stops early drops early results not taken as well.
  std::atomic<int> ran{0};
  {
    OrderedReadAhead<std::string> pool(
        1000, 4, 8,
        [&](size_t j) {
          ++ran;
          return std::to_string(j);
        },
        {5, 50, 60, 900}, 100);
    for (size_t j = 0; j < 20; ++j)
      ASSERT_EQ(pool.take(j), std::to_string(j));
  }
  EXPECT_LE(ran.load(), 20 + 100);
}

TEST(ReadAhead, ResultsComeInOrderAndAnEarlyStopDropsTheRest) {
  for (size_t workers : {0, 1, 3, 8}) {
    std::atomic<int> ran{0};
    {
      OrderedReadAhead<std::string> pool(1000, workers, 16, [&](size_t j) {
        ++ran;
        if (j == 7) throw std::runtime_error("job 7");
        return std::to_string(j * j);
      });
      for (size_t j = 0; j < 500; ++j) {
        if (j == 7) {
          EXPECT_THROW(pool.take(j), std::runtime_error);
          continue;
        }
        ASSERT_EQ(pool.take(j), std::to_string(j * j));
      }
    }
    // Never more than the window beyond the last result taken.
    EXPECT_LE(ran.load(), 500 + 16) << workers;
  }
  std::vector<int> seen(100, 0);
  parallelFor(100, 4, [&](size_t i) { seen[i]++; });
  EXPECT_EQ(seen, std::vector<int>(100, 1));
}

}  // namespace
}  // namespace zv::index
