/*
 * Runs the snapshot recording against a real project folder, sessions database and index store,
 * all set up afresh per test. Tests index a file with or without a snapshot, write new content,
 * let the recording run, then read back the history entries and the stored snapshot. Expected
 * values depend on the order of those calls: indexing alone leaves no snapshot, seeding stores
 * one, and a recorded change moves it on. Further tests drive the same functions through the
 * watcher's hooks under a manual clock, and set file times and timeline events in the past to
 * imitate a daemon that was down.
 */
#include "writes/snapshots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/testing/state_env.h"
#include "index/testing/env.h"
#include "index/testing/settings.h"
#include "index/watcher.h"
#include "kv/longkey.h"
#include "platform/process.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "writes/lease.h"

namespace zv::writes {
namespace {

using namespace std::chrono_literals;
using index::testing::LogCapture;
using index::testing::readFile;
using index::testing::writeFile;

// Runs a tool such as gzip or patch and returns its result. When the process cannot be run, the
// test is marked failed but goes on with a default result, so the caller's own checks still
// execute.
platform::ProcessResult run(std::vector<std::string> argv) {
  platform::ProcessSpec s;
  s.argv = std::move(argv);
  s.timeout = 20s;
  auto r = platform::runProcess(s);
  EXPECT_TRUE(r.isOk()) << r.message();
  return r.isOk() ? r.value() : platform::ProcessResult{};
}

// Splits the nanosecond count into whole seconds and a remainder, as utimensat wants them, and
// sets access and modification time alike. A failed ASSERT leaves only this helper, so the calling
// test carries on after it.
void setMTime(const std::string& path, SysTime t) {
  const int64_t ns = unixNano(t);
  struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Shared fixture: one project folder with its database and store open. A fatal failure in SetUp
// makes gtest skip the test body, so tests may use sdb and store without a null check.
class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.tmp().sub("proj");
    ::mkdir(root.c_str(), 0755);
    auto h = projects::sdbRegistryGet(root);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb = h.value();
    auto st = index::openStore(root);
    ASSERT_TRUE(st.isOk()) << st.message();
    store = st.value();
  }
  void TearDown() override {
    store.reset();
    sdb.reset();
  }
  std::string abs(const std::string& rel) const { return root + "/" + rel; }
  // Writes and indexes a file without recording (an indexed file before the
  // recording starts).
  void indexed(const std::string& rel, const std::string& text) {
    writeFile(abs(rel), text);
    ASSERT_TRUE(index::reindexOneFile(root, rel, store).status.isOk());
  }
  // Writes the file and records it as the watcher does.
  index::ReindexResult change(const std::string& rel, const std::string& text,
                              const std::string& author = "") {
    writeFile(abs(rel), text);
    return writes::reindexAndRecord(root, rel, store, author);
  }
  // The history newest first, so got[0] is the change just made. A limit of 0 does not cut the
  // list at the sizes used here: the offline test reads back 200 entries.
  std::vector<HistoryEntry> entries() { return HistoryStore(sdb).List(0); }
  // The stored value still compressed, read under the same long-key form the recording uses. It
  // bypasses snapshotGet, so a test can check the bytes with another program; a missing bucket or
  // key gives nothing.
  std::optional<std::string> rawShadow(const std::string& rel) {
    std::optional<std::string> v;
    EXPECT_TRUE(sdb->writes()
                    ->view([&](kv::Tx& tx) -> Status {
                      if (kv::Bucket* b = tx.bucket(kShadowBucket)) v = b->get(kv::longKey(rel));
                      return Status::ok();
                    })
                    .isOk());
    return v;
  }

  // The registries and data-folder state of each test are its own.
  projects::Services services_;
  // Refers to services_, so it has to be declared after it. Members are destroyed in reverse
  // order, which takes env down while the services are still installed.
  projects::Services::Install installed_{services_};
  zv::testing::StateEnv env;
  std::string root;
  projects::SessionsDBPtr sdb;
  index::StorePtr store;
};

TEST_F(Snapshots, NewThenChangedFileGivesPatchesThatGnuPatchApplies) {
  const std::string v1 = "def alpha():\n    return 1\n\ndef alpha():\n    return 1\n";
  ASSERT_TRUE(change("src/m.py", v1).status.isOk());
  std::vector<HistoryEntry> got = entries();
  ASSERT_EQ(got.size(), 1u);
  const FileDiff& d1 = got[0].Diffs.at(0);
  EXPECT_EQ(d1.File, "src/m.py");
  EXPECT_EQ(d1.AddedSyms, (std::vector<std::string>{"alpha", "alpha"}));  // repeats kept
  // v1 has five lines and no earlier version, so each line counts as added.
  EXPECT_EQ(d1.LinesAdded, 5);
  EXPECT_EQ(d1.LinesRemoved, 0);
  EXPECT_EQ(got[0].Source, "external");
  EXPECT_EQ(got[0].Agent, "");

  // The stored snapshot is a plain gzip stream of the file's bytes.
  auto raw = rawShadow("src/m.py");
  ASSERT_TRUE(raw.has_value());
  // The system's gzip does the unpacking, so a mistake shared by gzipBytes and gunzip could not
  // hide here.
  writeFile(env.tmp().sub("shadow.gz"), *raw);
  EXPECT_EQ(run({"gzip", "-dc", env.tmp().sub("shadow.gz")}).out, v1);

  const std::string v2 = "def alpha():\n    return 2\n\ndef beta():\n    pass\n";
  ASSERT_TRUE(change("src/m.py", v2).status.isOk());
  got = entries();
  ASSERT_EQ(got.size(), 2u);
  const FileDiff& d2 = got[0].Diffs.at(0);
  // The two symbol sets are compared here, unlike the first change: {alpha} against {alpha, beta}
  // leaves only beta, and the duplicate alpha that vanished is not reported.
  EXPECT_EQ(d2.AddedSyms, std::vector<std::string>{"beta"});
  EXPECT_TRUE(d2.RemovedSyms.empty());  // alpha is still there
  ASSERT_FALSE(d2.Patch.empty());
  writeFile(env.tmp().sub("old.py"), v1);
  writeFile(env.tmp().sub("p.diff"), d2.Patch);
  // With -o the result goes to a separate file and old.py stays as it was. The comparison below is
  // on the whole text, so a wrong line end would fail too.
  platform::ProcessResult p = run({"patch", "-s", "-o", env.tmp().sub("new.py"),
                                   env.tmp().sub("old.py"), env.tmp().sub("p.diff")});
  EXPECT_EQ(p.exitCode, 0) << p.out << p.err;
  EXPECT_EQ(readFile(env.tmp().sub("new.py")), v2);
  EXPECT_EQ(snapshotGet(sdb, "src/m.py"), v2);

  // Same content and symbols again: nothing.
  ASSERT_TRUE(change("src/m.py", v2).status.isOk());
  EXPECT_EQ(entries().size(), 2u);
}

TEST_F(Snapshots, BinaryUnknownSnapshotBigAndUnreadableFiles) {
  // Binary: nothing recorded, the snapshot stays.
  indexed("b.py", "def keep():\n    pass\n");
  writes::seedSnapshots(root, store);
  std::string bin = "def gone():\n    pass\n";
  // Built from a count and a character because appending the literal "\0" would add nothing: it
  // reads as an empty C string. The zero byte lands at offset 21, well inside the 8000 bytes
  // probed.
  bin += std::string(1, '\0');
  ASSERT_TRUE(change("b.py", bin).status.isOk());
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(snapshotGet(sdb, "b.py"), "def keep():\n    pass\n");

  // Indexed before, no snapshot: symbol changes only, and now a snapshot.
  indexed("n.py", "def one():\n    pass\n");
  ASSERT_TRUE(change("n.py", "def two():\n    pass\n").status.isOk());
  std::vector<HistoryEntry> got = entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Diffs[0].AddedSyms, std::vector<std::string>{"two"});
  EXPECT_EQ(got[0].Diffs[0].RemovedSyms, std::vector<std::string>{"one"});
  EXPECT_TRUE(got[0].Diffs[0].Patch.empty());
  EXPECT_EQ(got[0].LinesAdded + got[0].LinesRemoved, 0);
  EXPECT_EQ(snapshotGet(sdb, "n.py"), "def two():\n    pass\n");

  // Over 2 MiB: bag-of-lines counts, no patch.
  std::string big;
  // Numbered lines keep the lines distinct, so the two appended ones are the only difference
  // between the versions and the count must be exactly 2 added, 0 removed.
  for (int i = 0; big.size() < (size_t{3} << 20); ++i)
    big += "line " + std::to_string(i) + "\n";
  indexed("big.txt.py", big);
  writes::seedSnapshots(root, store);
  ASSERT_TRUE(change("big.txt.py", big + "one more\nand another\n").status.isOk());
  got = entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Files, std::vector<std::string>{"big.txt.py"});
  EXPECT_TRUE(got[0].Diffs[0].Patch.empty());
  EXPECT_EQ(got[0].Diffs[0].LinesAdded, 2);
  EXPECT_EQ(got[0].Diffs[0].LinesRemoved, 0);

  // Over 64 MiB: the file cannot be read; no patch, the snapshot stays.
  indexed("huge.py", "def small():\n    pass\n");
  writes::seedSnapshots(root, store);
  // One MiB above the 64 MiB limit.
  ASSERT_TRUE(change("huge.py", std::string(kSnapshotReadMaxBytes + (1 << 20), '#')).status.isOk());
  // The symbol "small" is gone, so an entry for this file may exist. The check does not demand
  // one, but an entry that is there must have no patch and no added lines.
  for (const HistoryEntry& e : entries())
    for (const FileDiff& d : e.Diffs)
      if (d.File == "huge.py") EXPECT_TRUE(d.Patch.empty() && d.LinesAdded == 0);
  EXPECT_EQ(snapshotGet(sdb, "huge.py"), "def small():\n    pass\n");
  ::unlink(abs("huge.py").c_str());

  // A FIFO in a file's place is never opened for reading.
  ASSERT_EQ(::mkfifo(abs("fifo.py").c_str(), 0644), 0);
  EXPECT_FALSE(readSnapshotSource(root, "fifo.py").has_value());
}

// Checks who a change is credited to. An explicit author wins over the lease holder, a lease
// holder is used when the author is blank, and a lease held as "native-editor" counts as no agent.
// Source stays empty whenever an agent is named.
TEST_F(Snapshots, AttributionByAuthorLeaseOrExternal) {
  struct Case {
    std::string leaseHolder, author, wantAgent, wantSource;
  };
  // Gives each case its own file, so every change is that of a new file and no lease of an earlier
  // case applies.
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"A", "", "A", ""},
           {"native-editor", "", "", "external"},
           {"", "", "", "external"},
           {"A", "heron", "heron", ""},
       }) {
    const std::string rel = "att" + std::to_string(n++) + ".py";
    if (!c.leaseHolder.empty())
      ASSERT_TRUE(acquireFileLease(root, rel, c.leaseHolder, 60s).granted);
    // Recorded while the lease is still held, since a blank author is resolved from the lease at
    // that moment. Releasing first would turn the first case into "external".
    ASSERT_TRUE(change(rel, "def f():\n    pass\n", c.author).status.isOk());
    if (!c.leaseHolder.empty()) releaseFileLease(root, rel, c.leaseHolder);
    std::vector<HistoryEntry> got = entries();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].Files, std::vector<std::string>{rel});
    EXPECT_EQ(got[0].Agent, c.wantAgent) << rel;
    EXPECT_EQ(got[0].Source, c.wantSource) << rel;
  }
}

TEST_F(Snapshots, LongPathsGetSnapshotsAndPatches) {
  std::string rel;
  // Ten folders of 61 bytes with their slash make 610, as nine give only 549, and the 39-byte file
  // name brings the path to 649. Each single name stays at 60 bytes or less, because file systems
  // commonly limit one name to 255.
  while (rel.size() < 560)
    rel += std::string(60, 'd') + "/";
  rel += std::string(40 - 4, 'f') + ".py";
  ASSERT_GE(rel.size(), 600u - 4);
  indexed(rel, "def a():\n    pass\n");
  LogCapture log;
  writes::seedSnapshots(root, store);
  EXPECT_TRUE(log.contains("snapshot: seeded 1 file baseline(s)"));
  EXPECT_EQ(snapshotGet(sdb, rel), "def a():\n    pass\n");
  ASSERT_TRUE(change(rel, "def a():\n    return 3\n").status.isOk());
  std::vector<HistoryEntry> got = entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Files, std::vector<std::string>{rel});
  EXPECT_FALSE(got[0].Diffs[0].Patch.empty());
  // Seeding again stores nothing and logs nothing.
  LogCapture again;
  writes::seedSnapshots(root, store);
  // Asked of the second capture, as the first one already holds a "seeded" line.
  EXPECT_FALSE(again.contains("snapshot: seeded"));
}

// A change that lands after the start's run indexed the file and before the
// watcher watches its folder sends no event: the watcher's start still finds
// it, and it is recorded against the snapshot of the last life.
TEST_F(Snapshots, AChangeBeforeTheWatchIsIndexedAndRecorded) {
  const std::string v1 = "def alpha():\n    return 1\n";
  const std::string v2 = "def alpha():\n    return 2\n\ndef beta():\n    pass\n";
  indexed("m.py", v1);
  writes::seedSnapshots(root, store);
  // Neither indexed nor announced: the watcher does not run yet, so only its start can notice this
  // content.
  writeFile(abs("m.py"), v2);

  // Time moves only when the test advances it, so the watcher's delays depend on no real waiting.
  auto clock = std::make_shared<ManualClock>();
  index::testing::IndexSettingsAccess::setWatchTimings(index::indexSettings(services_),
                                                       index::WatchTimings{100ms, 250ms, clock});
  // The watcher reaches the recording through these hooks, so they are set before it starts.
  index::IndexHooks h;
  h.reindexAndRecord = writes::reindexAndRecord;
  h.seedSnapshots = writes::seedSnapshots;
  h.recordOfflineChanges = writes::recordOfflineChanges;
  index::setIndexHooks(h);
  index::startWatchIfNeeded(root, store);
  // Stops the watcher on each way out, a failed ASSERT included. As the last local declared it is
  // destroyed first, before the clock goes and before TearDown releases the store and the
  // database.
  struct Stop {
    const std::string& root;
    ~Stop() {
      index::stopWatch(root);
      EXPECT_TRUE(index::waitWatchersEnded(10s));
    }
  } stop{root};
  ASSERT_TRUE(index::waitWatchReady(root, 10s));
  ASSERT_TRUE(clock->waitIdle());
  // 350 ms is the sum of the two timings set above, so both have run out. The waits for idle
  // before and after keep the step from racing with the watcher's own work.
  clock->advance(350ms);
  ASSERT_TRUE(clock->waitIdle());

  EXPECT_FALSE(store->symbolsNamed("beta").empty());
  std::vector<HistoryEntry> got = entries();
  // Exactly one entry, although seeding and the offline catch-up are hooked into the same start.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Diffs.at(0).AddedSyms, std::vector<std::string>{"beta"});
  // Only "def alpha():" is common to both versions: of v2's five lines four are new, and of v1's
  // two lines "return 1" is gone.
  EXPECT_EQ(got[0].Diffs.at(0).LinesAdded, 4);
  EXPECT_EQ(got[0].Diffs.at(0).LinesRemoved, 1);
  EXPECT_EQ(snapshotGet(sdb, "m.py"), v2);
}

// Adds timeline events at chosen times, from which the offline catch-up derives the last sign of
// life and the agent of a lock left open.
class Offline : public Snapshots {
 protected:
  // A timeline event at t (the last sign of life when it is the newest).
  void event(const std::string& id, SysTime t, const std::string& kind = "note",
             const std::string& action = "created", const std::string& obj = "",
             const std::string& agent = "") {
    projects::Event e;
    e.ID = id;
    e.TS = t;
    e.Kind = kind;
    e.Action = action;
    e.ObjectID = obj;
    e.Agent = agent;
    e.Summary = id;
    ASSERT_TRUE(projects::putEventRaw(sdb, e).isOk());
  }
};

TEST_F(Offline, NothingToTellWithoutAPastOnlySeeds) {
  indexed("a.py", "def a():\n    pass\n");
  writes::seedSnapshots(root, store);
  writeFile(abs("a.py"), "def b():\n    pass\n");
  // A minute old, so the change lies before the watcher start passed below. What keeps it from
  // being recorded is that no event or history entry tells when the daemon was last alive.
  setMTime(abs("a.py"), nowTime() - 1min);
  EXPECT_EQ(writes::recordOfflineChanges(root, store, nowTime()), 0);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(snapshotGet(sdb, "a.py"), "def a():\n    pass\n");
}

// Sets up 300 indexed and seeded files, changes them all in the time the daemon was supposedly
// down, and checks the limit, the order, the time stamps and the agents of what is recorded.
TEST_F(Offline, AtMost200InPathOrderWithDanglingLockAgents) {
  const SysTime alive = nowTime() - 1h;
  char name[32];
  std::vector<index::FileRecord> recs;
  for (int i = 0; i < 300; ++i) {
    // Zero padding makes the path order equal to the number order, on which the expected first and
    // last files rest.
    std::snprintf(name, sizeof name, "f%03d.py", i);
    writeFile(abs(name), "def f():\n    pass\n");
    recs.push_back(index::indexRecordFor(abs(name), name).record);
  }
  ASSERT_TRUE(store->replaceFiles(recs).isOk());  // one write for the 300
  writes::seedSnapshots(root, store);
  // 90 s before the last sign of life is inside the 120 s window, so otter is still credited;
  // heron's 150 s is outside it.
  event("e_lock90", alive - 90s, "lock", "acquired", "f001.py", "otter");
  event("e_lock150", alive - 150s, "lock", "acquired", "f002.py", "heron");
  // The release is stored before the older acquire, so the newest lock event must be found by its
  // time, not by order of insertion.
  event("e_rel", alive - 60s, "lock", "released", "f003.py", "wren");
  event("e_lock3", alive - 70s, "lock", "acquired", "f003.py", "wren");
  event("e_alive", alive);
  const SysTime watchStart = nowTime();
  for (int i = 0; i < 300; ++i) {
    std::snprintf(name, sizeof name, "f%03d.py", i);
    writeFile(abs(name), "def f():\n    return " + std::to_string(i) + "\n");
    // Ten minutes after the last sign of life and about fifty before the watcher starts, hence
    // within the offline span.
    setMTime(abs(name), alive + 10min);
  }
  // One change after the watcher started belongs to the watcher.
  setMTime(abs("f000.py"), watchStart + 1s);
  // This run's own full index run leaves an event before the watcher starts:
  // no sign of life from before the daemon was down.
  ASSERT_GT(watchStart, processStartTime());
  // Were this event taken as the last sign of life, the file changes fifty minutes before it would
  // look already seen and none would be recorded.
  event("e_index_run", watchStart - 1us, "index", "done", "index", "zorvane");

  LogCapture log;
  // f000.py is left out by its time, so 299 files qualify; the limit of 200 then takes f001.py to
  // f200.py.
  EXPECT_EQ(writes::recordOfflineChanges(root, store, watchStart), 200);
  EXPECT_TRUE(log.contains("snapshot: 200 file(s) changed while Zorvane was off"));
  std::vector<HistoryEntry> got = entries();
  ASSERT_EQ(got.size(), 200u);
  // Newest first: the change times grow by a nanosecond per recorded file.
  EXPECT_EQ(got.back().Files, std::vector<std::string>{"f001.py"});
  EXPECT_EQ(got.front().Files, std::vector<std::string>{"f200.py"});
  EXPECT_EQ(got.back().Timestamp.time, alive + 10min);
  // All these files share one modification time. The first keeps it and the 200th is 199 steps of
  // a nanosecond later, which keeps the order of the entries definite.
  EXPECT_EQ(got.front().Timestamp.time, alive + 10min + 199ns);
  std::map<std::string, HistoryEntry> byFile;
  for (const HistoryEntry& e : got)
    byFile[e.Files.at(0)] = e;
  EXPECT_EQ(byFile["f001.py"].Agent, "otter");
  EXPECT_EQ(byFile["f001.py"].Source, "");
  EXPECT_EQ(byFile["f002.py"].Agent, "");  // 150 s: longer than a lease
  EXPECT_EQ(byFile["f002.py"].Source, "offline");
  EXPECT_EQ(byFile["f003.py"].Source, "offline");  // released
  EXPECT_FALSE(byFile["f004.py"].Diffs[0].Patch.empty());
  EXPECT_EQ(byFile.count("f000.py"), 0u);
  // The first file beyond the limit.
  EXPECT_EQ(byFile.count("f201.py"), 0u);
  // A file left over keeps its old snapshot: its next change includes this one.
  EXPECT_EQ(snapshotGet(sdb, "f250.py"), "def f():\n    pass\n");
  EXPECT_EQ(snapshotGet(sdb, "f100.py"), "def f():\n    return 100\n");
}

}  // namespace
}  // namespace zv::writes
