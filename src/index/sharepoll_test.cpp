/*
 * Tests the share poll from its parts up to a running watcher. The first two tests cover the
 * parsing of the interval and the decision to poll. The third calls sharePollTick three times by
 * hand, feeds each scan to the next call and checks the queue, store, notices and log. The last
 * one starts a real watcher on a manual clock, so the poll interval passes without a real wait.
 */
#include "index/sharepoll.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "index/testing/env.h"
#include "index/testing/settings.h"
#include "index/watcher.h"
#include "projects/datadir.h"

namespace zv::index {
namespace {

using namespace std::chrono_literals;
using testing::IndexEnv;
using testing::indexLogMessages;
using testing::writeFile;
using zv::testing::ScopedEnv;

TEST(SharePoll, IntervalFromTheEnvironment) {
  struct Case {
    std::optional<std::string> v;
    int64_t want;
  };
  // The limits 2 and 300 apply to whole numbers only; a fraction, a word, an empty value and an
  // unset variable fall back to 12.
  for (const Case& c :
       {Case{" 30 ", 30}, Case{"1", 2}, Case{"1000", 300}, Case{"-5", 2}, Case{"+7", 7},
        Case{"2.5", 12}, Case{"", 12}, Case{"abc", 12}, Case{std::nullopt, 12}}) {
    ScopedEnv e(kSharePollEnv, c.v);
    EXPECT_EQ(sharePollInterval().count(), c.want) << c.v.value_or("(unset)");
  }
}

TEST(SharePoll, ReasonAndStart) {
  IndexEnv env;
  EXPECT_EQ(sharePollReason(env.root(), "save"), "shared folder (share_mode save)");
  EXPECT_EQ(sharePollReason(env.root(), "push"), "");
  EXPECT_EQ(sharePollReason(env.root(), ""), "");
  std::vector<std::string> notes;
  Settings s = defaultSettings();
  // The check of notes further down covers this call too: an announcement made here would be a
  // second entry in the list.
  EXPECT_FALSE(sharePollStart(
                   env.root(), [&](const std::string& n) { notes.push_back(n); }, s)
                   .active);
  s.ShareMode = "save";
  ScopedEnv e(kSharePollEnv, std::string("5"));
  SharePoll p = sharePollStart(
      env.root(), [&](const std::string& n) { notes.push_back(n); }, s);
  EXPECT_TRUE(p.active);
  EXPECT_EQ(p.interval, 5s);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "watch: network share detected: polling every 5 s (shared folder "
                       "(share_mode save))"}));
  EXPECT_EQ(indexLogMessages(env.root()).back(),
            "WATCH  polling fallback every 5s \xE2\x80\x94 shared folder (share_mode save)");
}

TEST(SharePoll, FirstPollComparesWithTheStoreLaterOnesWithTheLastWalk) {
  IndexEnv env;
  const std::string& r = env.root();
  writeFile(r + "/old.go", "package a\n");
  writeFile(r + "/new.go", "package a\n");
  writeFile(r + "/node_modules/x.js", "x");
  auto st = openStore(r);
  ASSERT_TRUE(st.isOk());
  StorePtr store = *st;
  // Indexed an hour in the future, so the modification time of old.go cannot be later and the
  // first poll leaves it alone; new.go has no record and is queued.
  FileRecord fresh{"old.go", "go", "h", {}, nowTime() + std::chrono::hours(1), 1, 1, {}};
  std::vector<FileRecord> recs = {fresh};
  ASSERT_TRUE(store->replaceFiles(recs).isOk());

  Settings s = loadConfig(r);
  std::vector<std::string> notes;
  NoticeFn notice = [&](const std::string& n) { notes.push_back(n); };
  PendingQueue pending;
  auto now = std::chrono::steady_clock::now();
  PollScan first = sharePollTick(r, store, std::nullopt, pending, notice, s, now);
  EXPECT_EQ(first.size(), 2u);  // node_modules is excluded
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending.count("new.go"));
  EXPECT_EQ(pending["new.go"], now - 3s);  // due at the next sweep
  EXPECT_EQ(notes,
            (std::vector<std::string>{"watch: share poll \xE2\x80\x94 1 changed, 0 removed"}));

  // Nothing changed: no notice.
  notes.clear();
  // new.go is still pending, but both scans agree, so the change count is 0 and no summary line is
  // sent.
  PollScan second = sharePollTick(r, store, first, pending, notice, s, now);
  EXPECT_TRUE(notes.empty());

  // A pending path keeps its time; a vanished one leaves the queue and the index.
  pending["new.go"] = now;
  // The new text is longer, so the size differs even if both writes got the same modification
  // time.
  writeFile(r + "/new.go", "package a\n\nfunc Changed() {}\n");
  std::filesystem::remove(r + "/old.go");
  // A fresh entry would be dated now + 1s - 3s, which is now - 2s; the check below shows that the
  // waiting one was not replaced.
  PollScan third = sharePollTick(r, store, second, pending, notice, s, now + 1s);
  EXPECT_EQ(pending["new.go"], now);
  EXPECT_FALSE(store->cachedFile("old.go"));
  EXPECT_EQ(notes,
            (std::vector<std::string>{"watch: removed old.go (share poll)",
                                      "watch: share poll \xE2\x80\x94 1 changed, 1 removed"}));
  EXPECT_EQ(indexLogMessages(r).back(), "POLL   removed  old.go");
  (void)store->close();
}

// A shared-folder project is polled: a file in a folder created after the
// watcher started (and so not watched) is still indexed.
TEST(SharePoll, WatcherPollsSharedFolders) {
  IndexEnv env;
  const std::string& r = env.root();
  ScopedEnv e(kSharePollEnv, std::string("2"));
  auto clock = std::make_shared<ManualClock>();
  // Sweeps every 100 ms, files due after 200 ms. It must come before startWatchIfNeeded, as a
  // watcher reads its timings when it starts.
  testing::IndexSettingsAccess::setWatchTimings(env.settings(), WatchTimings{100ms, 200ms, clock});
  writeFile(r + "/.zorvane/settings.json", R"({"include":["*"],"exclude":[],"share_mode":"save"})");
  auto st = openStore(r);
  ASSERT_TRUE(st.isOk()) << st.message();
  StorePtr store = *st;
  startWatchIfNeeded(r, store);
  ASSERT_TRUE(waitWatchReady(r, 5s));
  writeFile(r + "/later/p.go", "package p\n\nfunc P() {}\n");
  ASSERT_TRUE(clock->waitIdle());
  clock->advance(2s);  // the poll interval: the poll finds the file, the sweep indexes it
  ASSERT_TRUE(clock->waitIdle());
  EXPECT_NE(store->cachedFile("later/p.go"), nullptr);
  stopWatch(r);
  // The watcher works on the store, so the store is closed only after the watcher has ended.
  waitWatchersEnded(5s);
  (void)store->close();
}

}  // namespace
}  // namespace zv::index
