/*
 * Checks the history store against a real project database in a temporary folder: entries go in
 * through Put, PutIfAbsent, historyPutIfAbsentTx or recordHistoryEntryFull and are read back
 * through the list and digest readers, the raw bucket keys or the timeline lookup. The fixture
 * opens the database by its root, so what recordHistoryEntryFull writes by root shows up through
 * the fixture's own handle. Time zone and team hooks are process-wide state; tests that depend on
 * local days pin the zone first, and the hooks are cleared after each test.
 */
#include "writes/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "base/testing/state_env.h"
#include "projects/datadir.h"
#include "projects/memreaders.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::writes {
namespace {

using namespace std::chrono_literals;

// TZ for one test, the previous value back afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied into a string at once, because the pointer from getenv may no longer be
    // valid after the setenv below.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Holds no value when TZ was not set at all. The destructor then removes the variable, since an
  // empty TZ is not the same as a missing one.
  std::optional<std::string> old_;
};

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.tmp().sub("proj");
    ::mkdir(root.c_str(), 0755);
    auto h = projects::sdbRegistryGet(root);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb = h.value();
  }
  // The hooks outlive the test body, and a test may install lambdas that refer to its local
  // variables, so they are emptied here before another test can call them.
  void TearDown() override {
    setHistoryTeamHooks({});
    sdb.reset();
  }
  // Builds an entry whose totals agree with its single diff. The id is taken as given and not
  // derived from the time, so a test can make the id and the key collide independently of each
  // other.
  static HistoryEntry entry(const std::string& id, OffsetTime ts,
                            const std::string& file = "a.go") {
    HistoryEntry e;
    e.ID = id;
    e.Timestamp = ts;
    FileDiff d;
    d.File = file;
    d.AddedSyms = {"Run"};
    d.Patch = "--- a/" + file + "\n+++ b/" + file + "\n@@ -1 +1 @@\n-x\n+y\n";
    d.LinesAdded = 1;
    d.LinesRemoved = 1;
    e.Files = {file};
    e.Diffs = {d};
    e.SymsAdded = 1;
    e.LinesAdded = 1;
    e.LinesRemoved = 1;
    e.Agent = "otter";
    return e;
  }
  // The raw keys in bucket order, which is oldest day first. A bucket that does not exist yet
  // gives an empty list, not a failure.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    EXPECT_TRUE(sdb->view(kHistoryBucket,
                          [&](kv::Tx& tx) -> Status {
                            kv::Bucket* b = tx.bucket(kHistoryBucket);
                            if (b == nullptr) return Status::ok();
                            return b->forEach([&](const std::string& k, const std::string&) {
                              out.push_back(k);
                              return Status::ok();
                            });
                          })
                    .isOk());
    return out;
  }

  // The registries and data-folder state of each test are its own.
  projects::Services services_;
  // Refers to services_, so it must stay declared after it: members are built in this order and
  // destroyed in reverse.
  projects::Services::Install installed_{services_};
  zv::testing::StateEnv env;
  std::string root;
  projects::SessionsDBPtr sdb;
};

TEST_F(History, StoredFormKeepsTheOffsetTheKeyDayAndIsReadByTheTimeline) {
  ScopedTZ tz("UTC");
  // 23:30 at +09:00 is 14:30 UTC of the same day; 01:00 at +09:00 is the day
  // before in UTC: the key takes the day in the time's own zone.
  auto late = parseOffsetTime("2025-03-04T23:30:00.123456789+09:00");
  // This instant is 16:00 UTC on 4 March. A key built from the UTC or local day would start with
  // 20250304, while the one expected below starts with 20250305.
  auto early = parseOffsetTime("2025-03-05T01:00:00+09:00");
  ASSERT_TRUE(late.isOk() && early.isOk());
  HistoryStore hs(sdb);
  ASSERT_TRUE(hs.Put(entry("h_1", *late)).isOk());
  ASSERT_TRUE(hs.Put(entry("h_2", *early)).isOk());
  EXPECT_EQ(keys(),
            (std::vector<std::string>{"20250304:" + std::to_string(unixNano(late->time)),
                                      "20250305:" + std::to_string(unixNano(early->time))}));

  std::vector<HistoryEntry> got = hs.List(0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], entry("h_2", *early));  // newest first, every field back
  EXPECT_EQ(got[1].Timestamp.offset, 9 * 3600);
  EXPECT_EQ(formatOffsetTime(got[1].Timestamp), "2025-03-04T23:30:00.123456789+09:00");
  Json j = historyEntryToJson(got[1]);
  EXPECT_EQ(j.find("author"), j.end());
  EXPECT_EQ(j.find("source"), j.end());
  EXPECT_EQ(j["diffs"][0].find("removed_syms"), j["diffs"][0].end());
  EXPECT_EQ(j["ai_note"], "");

  // The timeline's event objects read the same values.
  auto hit = projects::historyDiffNear(sdb, "a.go", late->time + 1min, "otter");
  // The lookup time is one minute after h_1 and about 89 minutes before h_2, so h_1 is the entry
  // to find.
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->ts, late->time);
  EXPECT_EQ(hit->diff.linesAdded, 1);
  EXPECT_EQ(hit->diff.patch, entry("h_1", *late).Diffs[0].Patch);
  EXPECT_EQ(hit->diff.addedSyms, Json::array({"Run"}));
}

TEST_F(History, ListCountsAndSameKeyReplaces) {
  HistoryStore hs(sdb);
  // The 205 entries span 204 seconds, so starting ten hours back keeps all their times in the
  // past.
  const SysTime t0 = nowTime() - 10h;
  for (int i = 0; i < 205; ++i)
    ASSERT_TRUE(hs.Put(entry("h_" + std::to_string(i), localOffsetTime(t0 + i * 1s))).isOk());
  EXPECT_EQ(hs.List(0).size(), 205u);
  std::vector<HistoryEntry> top = hs.List(200);
  ASSERT_EQ(top.size(), 200u);
  EXPECT_EQ(top.front().ID, "h_204");
  // Ids 204 down to 5 make 200 entries; h_0 to h_4 are the ones cut off.
  EXPECT_EQ(top.back().ID, "h_5");
  // The same time to the nanosecond: the later entry replaces the earlier.
  ASSERT_TRUE(hs.Put(entry("h_new", localOffsetTime(t0))).isOk());
  // h_new took over the key of h_0, the oldest entry, so the count stays the same and h_new comes
  // last.
  EXPECT_EQ(hs.List(0).size(), 205u);
  EXPECT_EQ(hs.List(0).back().ID, "h_new");
}

// ListSince reads only the last days of keys and must give exactly what the
// whole list filtered by time gives, whatever offset the times carry.
TEST_F(History, ListSinceEqualsTheWholeListFilteredByTime) {
  ScopedTZ tz("Europe/Rome");
  HistoryStore hs(sdb);
  const SysTime now = nowTime();
  // Far offsets push the key's day away from the local day: 12:00 UTC in winter is 13:00 in Rome,
  // but at +14:00 it is already 02:00 of the next day.
  const int offsets[] = {0, 9 * 3600, -10 * 3600, 14 * 3600, -12 * 3600, 3600};
  int n = 0;
  for (std::chrono::minutes back :
       {0min, 20min, 59min, 61min, 300min, 1380min, 1500min, 2940min, 14400min})
    for (int off : offsets) {
      // Subtracting n seconds gives each of the 54 entries its own instant, so no key is replaced
      // and the newest-first order has no ties. The shift stays below a minute, less than the gaps
      // between the steps.
      OffsetTime t{now - back - std::chrono::seconds(n), off};
      ASSERT_TRUE(hs.Put(entry("h_" + std::to_string(n++), t)).isOk());
    }
  auto ids = [](const std::vector<HistoryEntry>& v) {
    std::vector<std::string> out;
    for (const HistoryEntry& e : v)
      out.push_back(e.ID);
    return out;
  };
  // The ages sit close to both sides of these limits: 59 and 61 minutes around 1h, 23 and 25 hours
  // around 24h, and 49 hours just outside 48h. The oldest, ten days, falls only within 720h.
  for (std::chrono::hours window : {1h, 24h, 48h, 720h}) {
    const SysTime since = now - window;
    std::vector<HistoryEntry> want;
    for (const HistoryEntry& e : hs.List(0))
      if (e.Timestamp.time >= since) want.push_back(e);
    EXPECT_EQ(ids(hs.ListSince(since)), ids(want)) << window.count();
    // Without this, two empty lists would also count as equal.
    EXPECT_FALSE(want.empty());
  }
}

TEST_F(History, DigestSinceIsBoundedByTheLocalDay) {
  // The daylight saving rules are written out in the value, so the test needs no installed zone
  // data. In June this zone is two hours ahead of UTC.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  auto at = [](const char* local) {
    struct tm tm {};
    ::strptime(local, "%Y-%m-%d %H:%M:%S", &tm);
    // A negative value makes mktime work out daylight saving itself. Left at 0, a June time would
    // be read as standard time and come out an hour late.
    tm.tm_isdst = -1;
    return fromUnixSeconds(std::mktime(&tm));
  };
  HistoryStore hs(sdb);
  ASSERT_TRUE(hs.Put(entry("h_prev", localOffsetTime(at("2025-06-09 23:59:00")))).isOk());
  ASSERT_TRUE(hs.Put(entry("h_morning", localOffsetTime(at("2025-06-10 09:00:00")))).isOk());
  ASSERT_TRUE(hs.Put(entry("h_next", localOffsetTime(at("2025-06-11 00:30:00")))).isOk());
  // The bound is 15:00, yet the 09:00 entry of that day is expected too, because only the day
  // counts. The entry from 23:59 the evening before stays out.
  std::vector<HistoryDigest> d = hs.DigestSince(at("2025-06-10 15:00:00"));
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Timestamp.time, at("2025-06-11 00:30:00"));
  EXPECT_EQ(d[1].Timestamp.time, at("2025-06-10 09:00:00"));
  EXPECT_EQ(d[1].Files, std::vector<std::string>{"a.go"});
  ASSERT_EQ(d[1].Diffs.size(), 1u);
  EXPECT_EQ(d[1].Diffs[0].AddedSyms, std::vector<std::string>{"Run"});
  EXPECT_EQ(d[1].SymsAdded, 1);
  EXPECT_EQ(hs.DigestSince(SysTime{}).size(), 3u);
  EXPECT_EQ(hs.NewestTime(), at("2025-06-11 00:30:00"));
}

TEST_F(History, RecordingRules) {
  FileDiff changed;
  changed.File = "a.go";
  changed.LinesAdded = 2;
  // Has neither symbols nor lines, so it must be dropped from the recorded entry, while the
  // symbols-only diff below must be kept.
  FileDiff none;
  none.File = "b.go";
  FileDiff syms;
  syms.File = "c.go";
  syms.RemovedSyms = {"Old"};
  struct Case {
    std::string agent, source;
    SysTime t;
    std::string wantAgent, wantSource;
  };
  const SysTime past = nowTime() - 3h;
  // The second case shows that spaces around the agent name are ignored as well as its case; the
  // third shows that a known agent drops the source.
  for (const Case& c : std::vector<Case>{
           {"mcp", "external", past, "", "external"},
           {" MCP ", "offline", past, "", "offline"},
           {"otter", "offline", past, "otter", ""},
           {"", "external", nowTime() + 48h, "", "external"},
       }) {
    // Taken before the call, so that a future time replaced by now must land between this moment
    // and the check.
    const SysTime before = nowTime();
    recordHistoryEntryFull(root, {changed, none, syms}, c.agent, c.source, c.t);
    std::vector<HistoryEntry> got = HistoryStore(sdb).List(1);
    ASSERT_EQ(got.size(), 1u);
    const HistoryEntry& e = got[0];
    EXPECT_EQ(e.Agent, c.wantAgent) << c.agent;
    EXPECT_EQ(e.Source, c.wantSource) << c.agent;
    EXPECT_EQ(e.Files, (std::vector<std::string>{"a.go", "c.go"}));
    EXPECT_EQ(e.LinesAdded, 2);
    EXPECT_EQ(e.SymsRemoved, 1);
    EXPECT_EQ(e.ID.rfind("h_", 0), 0u);
    if (c.t > before) {
      EXPECT_GE(e.Timestamp.time, before);  // the future became now
      EXPECT_LE(e.Timestamp.time, nowTime());
    } else {
      EXPECT_EQ(e.Timestamp.time, c.t);
    }
    EXPECT_EQ(e.Timestamp.offset, localOffsetSeconds(e.Timestamp.time));
    // Each case is the newest: remove it so that the next case reads its own.
    ASSERT_TRUE(sdb->update(kHistoryBucket,
                            [&](kv::Tx& tx) {
                              // The bucket is used without a null check because List has just
                              // returned an entry from it.
                              return tx.bucket(kHistoryBucket)->del(historyKey(e.Timestamp));
                            })
                    .isOk());
  }
  recordHistoryEntryFull(root, {none}, "otter", "", SysTime{});
  // Also confirms that the deletes in the loop left nothing behind.
  EXPECT_TRUE(HistoryStore(sdb).List(0).empty());
}

TEST_F(History, PutIfAbsentStoresOnlyNewKeysAndIDs) {
  HistoryStore hs(sdb);
  const OffsetTime t1 = localOffsetTime(nowTime() - 2h);
  ASSERT_TRUE(hs.Put(entry("h_1", t1)).isOk());

  HistoryEntry noID = entry("", t1);
  Status st = hs.PutIfAbsent(noID);
  EXPECT_EQ(st.message(), "remote history entry has no id");

  HistoryEntry sameID = entry("h_1", localOffsetTime(t1.time + 5s));  // another key
  EXPECT_TRUE(hs.PutIfAbsent(sameID).isOk());
  // A new id at an occupied time. Both refusals return ok, so the count and the agent still being
  // otter are what show that nothing was written.
  HistoryEntry takenKey = entry("h_9", t1);
  takenKey.Agent = "heron";
  EXPECT_TRUE(hs.PutIfAbsent(takenKey).isOk());
  ASSERT_EQ(hs.List(0).size(), 1u);
  EXPECT_EQ(hs.List(0)[0].Agent, "otter");

  HistoryEntry zero = entry("h_2", OffsetTime{});
  const SysTime before = nowTime();
  EXPECT_TRUE(hs.PutIfAbsent(zero).isOk());
  EXPECT_GE(zero.Timestamp.time, before);  // completed in place
  ASSERT_EQ(hs.List(0).size(), 2u);
  EXPECT_EQ(hs.List(0)[0].ID, "h_2");
}

TEST_F(History, BatchIDSetFollowsItsTransaction) {
  const OffsetTime t = localOffsetTime(nowTime() - 1h);
  // Deliberately shared by both transactions below, to show that ids gathered in the first do not
  // leak into the second.
  HistoryTxIds ids;
  // A batch that is rolled back stores nothing, and its ids are not kept.
  {
    auto tx = sdb->knowledge()->begin(true);
    ASSERT_TRUE(tx.isOk()) << tx.message();
    HistoryEntry a = entry("h_a", t);
    HistoryEntry dup = entry("h_a", localOffsetTime(t.time + 1s));
    ASSERT_TRUE(historyPutIfAbsentTx(**tx, a, &ids).isOk());
    ASSERT_TRUE(historyPutIfAbsentTx(**tx, dup, &ids).isOk());  // same id in the batch
    (*tx)->rollback();
  }
  EXPECT_TRUE(HistoryStore(sdb).List(0).empty());
  {
    auto tx = sdb->knowledge()->begin(true);
    ASSERT_TRUE(tx.isOk()) << tx.message();
    // h_a was in the set when the first batch rolled back. If the set were still believed, this
    // entry would be skipped and only h_b would be listed at the end.
    HistoryEntry a = entry("h_a", localOffsetTime(t.time + 1s));
    HistoryEntry b = entry("h_b", localOffsetTime(t.time + 2s));
    // Its key, at three seconds, is free, so only the id test can keep it out.
    HistoryEntry dup = entry("h_b", localOffsetTime(t.time + 3s));
    ASSERT_TRUE(historyPutIfAbsentTx(**tx, a, &ids).isOk());
    ASSERT_TRUE(historyPutIfAbsentTx(**tx, b, &ids).isOk());
    ASSERT_TRUE(historyPutIfAbsentTx(**tx, dup).isOk());  // the scan without a set agrees
    ASSERT_TRUE((*tx)->commit().isOk());
  }
  std::vector<HistoryEntry> got = HistoryStore(sdb).List(0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "h_b");
  EXPECT_EQ(got[1].ID, "h_a");
}

TEST_F(History, TeamEventCarriesNoPatches) {
  std::vector<std::pair<std::string, Json>> published;
  HistoryTeamHooks team;
  team.stampTeamAuthor = [](const std::string&, std::string& author) {
    if (author.empty()) author = "ana@example.com";
  };
  // Keeps a reference to the local list above, so the hook must not be called once the test body
  // has ended.
  team.publishTeamEvent = [&](const std::string& r, const std::string& kind, const Json& p) {
    EXPECT_EQ(r, root);
    published.emplace_back(kind, p);
  };
  setHistoryTeamHooks(team);
  HistoryStore hs(sdb);
  ASSERT_TRUE(hs.Put(entry("h_1", localOffsetTime(nowTime() - 1h))).isOk());
  // One hour older than h_1, which puts it second in the list read below.
  HistoryEntry received = entry("h_2", localOffsetTime(nowTime() - 2h));
  ASSERT_TRUE(hs.PutIfAbsent(received).isOk());  // received entries are not published again

  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].first, "edit_summary");
  const Json& p = published[0].second;
  EXPECT_EQ(p["author"], "ana@example.com");
  EXPECT_EQ(p["diffs"][0].find("patch"), p["diffs"][0].end());
  EXPECT_EQ(p["diffs"][0]["lines_added"], 1);
  EXPECT_EQ(p["lines_removed"], 1);
  std::vector<HistoryEntry> stored = hs.List(0);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Author, "ana@example.com");
  // The patch is dropped from the published copy only; the stored entry still has it.
  EXPECT_FALSE(stored[0].Diffs[0].Patch.empty());
  EXPECT_EQ(stored[1].Author, "");  // a received entry is stored as received
}

}  // namespace
}  // namespace zv::writes
