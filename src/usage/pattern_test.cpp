/*
 * Checks how usage records become hour rows and limit events, and how the pattern, limits and
 * insights endpoints read them back. The fixture gives each case its own home and config roots, a
 * Rome time zone and one fixed "now". Some cases note records into a UsagePatternAcc and save it
 * in a transaction; others write transcripts and run usageCollectNow, or put rows straight into a
 * bucket. Results are then read as stored rows, as text from mdb_dump, or as JSON through
 * routeUsage. The tests need python3 with zoneinfo and the mdb_dump tool on the path.
 */
#include "usage/pattern.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/testing/localzone.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "usage/api.h"
#include "usage/collect.h"
#include "usage/insights.h"
#include "usage/rebuild.h"
#include "usage/store.h"
#include "usage/testing/seams.h"

namespace zv::usage {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

UsageRecord rec(SysTime ts, UsageTokens t, std::string model = "claude-sonnet-4-5",
                std::string tool = "claude_code", std::string session = "s") {
  UsageRecord r;
  r.Tool = std::move(tool);
  r.Session = std::move(session);
  r.Model = std::move(model);
  // The blanks and the trailing slash are there to be cleaned away: the hour rows are expected to
  // hold "/w/a".
  r.Cwd = " /w/a/ ";
  r.TS = ts;
  r.Tokens = t;
  // A record with a zero total carries no message, which is what limit() below gets from its empty
  // tokens.
  r.Messages = t.total() > 0 ? 1 : 0;
  return r;
}

// Builds a limit report without tokens or model. ResetsAt 0 stands for "no reset time", so the
// JSON of such an event has no resets_at.
UsageRecord limit(SysTime ts, std::string kind, std::string session = "s") {
  UsageRecord r = rec(ts, {}, "", "codex", std::move(session));
  r.LimitKind = std::move(kind);
  r.ResetsAt = 0;
  return r;
}

// Returns what the shell command prints to standard output. The exit status is dropped and a
// failed popen gives an empty string, so callers must judge success by the text; error output
// shows up only if the command redirects it.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  // fread returns 0 at the end of the stream and on a read error, and both end the loop. Appending
  // by count keeps zero bytes in the output.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    out.append(buf, n);
  ::pclose(p);
  return out;
}

class UsagePattern : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = env_.makeRoot("home");
    cfg_ = env_.makeRoot("claude");
    // The lambdas capture copies, so the installed environment does not refer back to the
    // fixture's members.
    const std::string cfg = cfg_, home = home_;
    setUsageEnv(UsageEnv{[home] { return home; },
                         [cfg](const char* n) {
                           // Any variable other than CLAUDE_CONFIG_DIR reads as empty, so settings
                           // of the machine running the tests do not reach the code under test.
                           return std::string(n) == "CLAUDE_CONFIG_DIR" ? cfg : std::string();
                         }});
    usagePatternInstall();
    now_ = nowTime();
    today_ = usageDay(now_);
  }
  void TearDown() override { setUsageEnv(UsageEnv{}); }

  // Routes a GET without a server and returns the parsed body, or a null Json if it does not
  // parse. "/api/usage" is 10 characters, so "/api/usage/pattern?days=1" has its '?' at 18 and the
  // route passed on is the 8 characters "/pattern". Without a '?' the count is huge and substr
  // stops at the end of the text.
  Json get(const std::string& target, int want = 200) {
    web::Request r = web::Request::make("GET", target);
    web::TestResponse w;
    routeUsage(w, r, target.substr(10, target.find('?') - 10));
    EXPECT_EQ(w.status(), want) << w.body;
    Result<Json> j = parseJSON(w.body);
    return j ? *j : Json();
  }
  // A failing ASSERT here only leaves this helper; the calling test is marked failed but runs on.
  void save(UsagePatternAcc& acc) {
    ASSERT_TRUE((*usageDB())->update([&](kv::Tx& tx) { return acc.saveTx(tx); }));
  }
  // One accumulator and one transaction per call. Records of the same hour, tool and model
  // therefore meet in memory first, and a second call is what exercises adding onto a row already
  // stored.
  void saveRows(const std::vector<UsageRecord>& records) {
    UsagePatternAcc acc;
    for (const UsageRecord& r : records)
      acc.note(r);
    save(acc);
  }
  // Local midnight of today plus the offset.
  SysTime todayAt(std::chrono::nanoseconds off) const { return startOfLocalDay(now_) + off; }

  // Declared first, so the zone is set before env_ is built and is put back only after env_ is
  // gone.
  testing::ScopedLocalZone zone_{"Europe/Rome"};
  projects::testing::ProjectsEnv env_;
  std::string home_, cfg_, today_;
  SysTime now_;
};

// Five token and limit records inside one local hour are checked twice: as stored hour rows, then
// as hour and day cells of the endpoint. The two kinds of cell come from different buckets, which
// the differing totals below show.
TEST_F(UsagePattern, HoursDaysAndTheirCells) {
  const SysTime h9 = todayAt(hours(0) + minutes(10));
  UsageTokens reasoning;
  reasoning.Reasoning = 70;
  UsageTokens in100{100, 10, 0, 0, 0, 0};
  saveRows({rec(h9, reasoning, "no-price-model"),                    // reasoning only
            rec(h9 + minutes(1), in100, "no-price-model", "codex"),  // unpriced first
            rec(h9 + minutes(2), in100, "gpt-5-codex", "codex"),     // then priced
            limit(h9 + minutes(3), "five_hour")});                   // no hour row
  // A second pass adds onto the stored row.
  saveRows({rec(h9 + minutes(4), in100, "gpt-5-codex", "codex")});
  std::vector<UsageHourRow> rows;
  ASSERT_TRUE((*usageDB())->view([&](kv::Tx& tx) -> Status {
    return tx.bucket(kUsageHourlyBucket)->forEach([&](const std::string&, const std::string& v) {
      rows.push_back(*usageHourRowFromJson(v));
      return Status::ok();
    });
  }));
  // The three rows are claude_code with the unpriced model, codex with the unpriced model and
  // codex with gpt-5-codex. The limit record adds none, and the second pass merged into the third.
  ASSERT_EQ(rows.size(), 3u);
  // Texts off the stored form: the tree decoder's answer.
  EXPECT_EQ(usageHourRowFromJson(
                R"({"hour":"2026-01-01T05","tool":"codex","cwd":null,"tokens":{"input":3}})")
                ->Tokens.Input,
            3);
  // A fractional token count and text after the closing brace both make the whole row unreadable;
  // nothing is rounded or cut off.
  EXPECT_FALSE(usageHourRowFromJson(R"({"hour":"2026-01-01T05","tokens":{"input":1.5}})"));
  EXPECT_FALSE(usageHourRowFromJson(R"({"hour":"2026-01-01T05"} x)"));
  for (const UsageHourRow& r : rows) {
    EXPECT_EQ(r.Hour, today_ + "T00");
    EXPECT_EQ(r.Cwd, "/w/a");
    if (r.Model == "gpt-5-codex") {
      EXPECT_EQ(r.Tokens.Input, 200);
    }
    if (r.Tool == "claude_code") {
      EXPECT_EQ(r.Tokens.Reasoning, 70);
    }
  }

  // A raw row of the day for the day cells.
  UsageSessionRow raw;
  // Day cells are read from the session rows, which saveRows does not write, so two are put by
  // hand. They differ in tool, and so get separate keys.
  raw.Day = today_;
  raw.Tool = "codex";
  raw.Session = "s";
  raw.Model = "gpt-5-codex";
  raw.Tokens = in100;
  raw.First = raw.Last = h9;
  UsageSessionRow reasonRaw = raw;
  reasonRaw.Tool = "claude_code";
  reasonRaw.Tokens = reasoning;
  ASSERT_TRUE((*usageDB())->update([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kUsageSessionsBucket);
    (void)b->put(usageSessionKey(raw), usageSessionRowToJson(raw).dump());
    return b->put(usageSessionKey(reasonRaw), usageSessionRowToJson(reasonRaw).dump());
  }));

  Json j = get("/api/usage/pattern?days=1");
  ASSERT_EQ(j["days"].size(), 1u);
  EXPECT_FALSE(j["days"][0]["tools"].contains("claude_code"));  // reasoning only: no day cell
  // 110 is the single session row, 100 input plus 10 output. The hour cell further down shows 330,
  // because three codex records of 110 went into the hour rows.
  EXPECT_EQ(j["days"][0]["tools"]["codex"]["tokens"], 110);
  const Json& hour = j["hours"][today_][0];
  EXPECT_EQ(hour["h"], 0);
  EXPECT_EQ(hour["tools"]["claude_code"]["tokens"], 0);
  // No countable tokens means nothing is left to price, so the cell counts as known although its
  // model has no price.
  EXPECT_EQ(hour["tools"]["claude_code"]["known"], true);
  EXPECT_EQ(hour["tools"]["codex"]["tokens"], 330);
  EXPECT_EQ(hour["tools"]["codex"]["in"], 300);
  EXPECT_EQ(hour["tools"]["codex"]["known"], false);  // the unpriced row stays unpriced
  EXPECT_EQ(j["hourly_since"], today_);
  EXPECT_EQ(j["blocks"].size(), 1u);
  EXPECT_EQ(j["blocks_since"], today_);
  EXPECT_EQ(j["windows"], Json::object());

  // 120 days back: the pattern starts 89 days back, the limits view keeps it.
  j = get("/api/usage/pattern?days=120");
  // Both ends of a period are included, so 90 days ending today start 89 days back, and 120 days
  // start 119 back.
  EXPECT_EQ(j["from"], usageDayShift(today_, -89));
  EXPECT_EQ(j["to"], today_);
  Json l = get("/api/usage/limits?days=120");
  EXPECT_EQ(l["from"], usageDayShift(today_, -119));
  EXPECT_EQ(get("/api/usage/pattern?month=x", 400)["error"], kUsageBadPeriod);
  EXPECT_EQ(get("/api/usage/limits?days=0", 400)["error"], kUsageBadPeriod);
}

// Events are told apart by time and kind, so a repeated report collapses into one. The window is
// half open: it takes midnight today and leaves out midnight tomorrow.
TEST_F(UsagePattern, LimitEventsAndTheBlocksWindow) {
  const SysTime noon = todayAt(hours(12));
  UsagePatternAcc acc;
  acc.note(limit(noon, "five_hour"));
  acc.note(limit(noon, "five_hour"));               // the same report: one event
  acc.note(limit(noon + minutes(1), "five_hour"));  // another time: another event
  acc.note(limit(noon, "seven_day"));               // another kind
  EXPECT_EQ(acc.events().size(), 3u);
  EXPECT_TRUE(acc.hours().empty());
  // Tomorrow's 00:00 is past the window, a nanosecond earlier is in it.
  const SysTime end = todayAt(hours(24));
  UsageRecord edge = limit(end, "edge-out");
  edge.ResetsAt = 1'900'000'000;
  edge.WindowMinutes = 300;
  acc.note(edge);
  acc.note(limit(end - std::chrono::nanoseconds(1), "edge-in"));
  save(acc);
  Json j = get("/api/usage/pattern?days=1");
  std::vector<std::string> kinds;
  for (const Json& b : j["blocks"])
    kinds.push_back(b["kind"]);
  // Events come back by time and, at the same time, by kind: the two of noon, then 12:01, then the
  // last nanosecond of the day. "edge-out" was saved but lies outside the window.
  EXPECT_EQ(kinds, (std::vector<std::string>{"five_hour", "seven_day", "five_hour", "edge-in"}));
  EXPECT_EQ(j["blocks"][0]["at"], formatRFC3339(noon));
  EXPECT_FALSE(j["blocks"][0].contains("resets_at"));
  j = get("/api/usage/pattern?days=1&project=nope");
  // An unknown project is not an error: the answer has an empty list and repeats the id that was
  // asked for.
  EXPECT_EQ(j["blocks"], Json::array());
  EXPECT_EQ(j["project_id"], "nope");
}

TEST_F(UsagePattern, CodexWindowsSnapshot) {
  const SysTime t = todayAt(hours(9));
  CxWindow p{true, 42.5, 300, 0};
  CxWindow s{true, 10, 10080, 1'900'000'000};
  CxWindow none;
  usageRecordCodexWindows(p, s, t);
  usageRecordCodexWindows(p, none, t - minutes(1));  // older: ignored
  EXPECT_TRUE(usageCodexSnapshot().Secondary.has_value());
  // The newer report replaces the whole snapshot and is not merged into it. It has no second
  // window, so the secondary one recorded first is gone and ends as null in the JSON.
  usageRecordCodexWindows(CxWindow{true, 50, 300, 0}, none, t);  // same time: the later wins
  EXPECT_EQ(usageCodexSnapshot().Primary->UsedPercent, 50);

  // A failed transaction leaves the snapshot to the next one that commits.
  Status failed = (*usageDB())->update([&](kv::Tx& tx) -> Status {
    // The flush succeeds and only then does the transaction fail. If the flush itself marked the
    // snapshot as written, the rollback would lose it and the next pass would have nothing to
    // store.
    if (Status st = usageCodexWinFlushTx(tx); !st) return st;
    return Status::ioError("later step failed");
  });
  EXPECT_FALSE(failed);
  Json stored;
  EXPECT_FALSE(usageMetaGet("codex_windows", stored));
  // No transcripts exist in this test, so this also shows that a pass with no new records still
  // writes a waiting snapshot.
  EXPECT_EQ(usageCollectNow(now_).Error, "");
  ASSERT_TRUE(usageMetaGet("codex_windows", stored));
  Json j = get("/api/usage/pattern?days=1");
  const Json& cx = j["windows"]["codex"];
  EXPECT_EQ(cx["at"], formatRFC3339(t));
  EXPECT_EQ(cx["primary"]["used_percent"], 50);
  EXPECT_FALSE(cx["primary"].contains("resets_at"));
  EXPECT_TRUE(cx["secondary"].is_null());
  EXPECT_EQ(usageWindowOut(UsageWindow{1, 2, 1'900'000'000})["resets_at"],
            formatRFC3339(fromUnixSeconds(1'900'000'000)));

  // The stored offset is kept when the zone changes.
  {
    // The same instant has another offset in Tokyo. Equal text therefore means the time is
    // returned as stored and not formatted again in the current zone.
    testing::ScopedLocalZone tokyo("Asia/Tokyo");
    EXPECT_EQ(get("/api/usage/pattern?days=1")["windows"]["codex"]["at"], cx["at"]);
  }
}

TEST_F(UsagePattern, HeatGridAgainstPythonZoneinfo) {
  // The week of 2027-03-22 (Monday) to 2027-03-28, when summer time begins
  // in Rome: one row every 5 hours, a Sunday 23:xx and a Monday 00:xx, and
  // a row in the hour that does not exist (counted in hours, not in heat).
  std::vector<SysTime> times;
  // 23:30 UTC is 00:30 in Rome while the offset is still one hour, so the first row falls on the
  // Monday the range starts with.
  const SysTime base = *parseRFC3339("2027-03-21T23:30:00Z");  // Monday 00:30 CET
  for (int i = 0; i < 34; ++i)
    times.push_back(base + hours(5 * i) + minutes(7 * i % 50));
  times.push_back(*parseRFC3339("2027-03-28T21:40:00Z"));  // Sunday 23:40 CEST
  times.push_back(*parseRFC3339("2027-03-28T22:05:00Z"));  // Monday 00:05 CEST
  std::vector<UsageRecord> records;
  std::string list;
  for (size_t i = 0; i < times.size(); ++i) {
    // The input differs from row to row, so a row landing in the wrong cell changes the grid. The
    // list for Python carries input plus 1, the row's one output token: 101 for the first row.
    const int64_t input = 100 + static_cast<int64_t>(i);
    records.push_back(rec(times[i], UsageTokens{input, 1, 0, 0, 0, 0}));
    list += formatRFC3339UTC(times[i]) + " " + std::to_string(input + 1) + "\n";
  }
  saveRows(records);
  UsageHourRow gap;
  // Rome clocks jump from 02:00 to 03:00 on this day, so no instant maps to this hour and note()
  // could not produce the row. It is put into the bucket directly.
  gap.Hour = "2027-03-28T02";
  gap.Tool = "claude_code";
  gap.Model = "claude-sonnet-4-5";
  gap.Tokens.Input = 5;
  ASSERT_TRUE((*usageDB())->update([&](kv::Tx& tx) -> Status {
    return tx.bucket(kUsageHourlyBucket)->put(usageHourKey(gap), usageHourRowToJson(gap).dump());
  }));

  const std::string dir = env_.makeRoot("py");
  std::ofstream(dir + "/times.txt") << list;
  std::ofstream(dir + "/heat.py")
      << "import sys,json\n"
         "from datetime import datetime\n"
         "from zoneinfo import ZoneInfo\n"
         "g=[[0]*24 for _ in range(7)]\n"
         "for line in open(sys.argv[1]):\n"
         "  t,n=line.split()\n"
         "  d=datetime.fromisoformat(t.replace('Z','+00:00')).astimezone(ZoneInfo('Europe/Rome'))\n"
         "  g[d.weekday()][d.hour]+=int(n)\n"
         "print(json.dumps(g))\n";
  // If python3 or zoneinfo is absent, the script prints no JSON, the parse fails and the next line
  // stops the test.
  Result<Json> want = parseJSON(run("python3 " + dir + "/heat.py " + dir + "/times.txt"));
  ASSERT_TRUE(want) << "python3 with zoneinfo is needed";
  // These two checks make sure the edge cells are filled at all; two empty grids would also be
  // equal. The range covers two Mondays, whose rows add up in cell [0][0]: 101 + 136 = 237.
  EXPECT_GT((*want)[6][23].get<int64_t>(), 0);
  EXPECT_GT((*want)[0][0].get<int64_t>(), 0);
  Json j = get("/api/usage/pattern?from=2027-03-22&to=2027-03-29");
  // The endpoint may move the start of a period, and the grids can only be compared if this one
  // was left alone.
  ASSERT_EQ(j["from"], "2027-03-22");
  EXPECT_EQ(j["heat"]["claude_code"], *want);
  bool gapHour = false;
  for (const Json& h : j["hours"]["2027-03-28"])
    if (h["h"] == 2) gapHour = h["tools"]["claude_code"]["tokens"] == 5;
  EXPECT_TRUE(gapHour);
}

TEST_F(UsagePattern, RetentionByDayAndTime) {
  // 92 and 88 days lie on either side of the 90-day limit with room to spare, so the time of day
  // at which the test runs does not decide the outcome.
  const SysTime old = now_ - hours(24 * 92);
  const SysTime kept = now_ - hours(24 * 88);
  UsagePatternAcc acc;
  for (SysTime t : {old, kept}) {
    acc.note(rec(t, UsageTokens{1, 0, 0, 0, 0, 0}));
    acc.note(limit(t, "five_hour"));
  }
  save(acc);
  usagePatternPrune(now_);
  const std::string file = stateFile(kUsageStoreFile);
  const std::vector<std::string> h = projects::testing::mdbKeys(file, "usage_hourly");
  const std::vector<std::string> e = projects::testing::mdbKeys(file, "usage_limit_log");
  ASSERT_EQ(h.size(), 1u);
  // An hour row's key starts with its local day, so the first 10 characters are enough to tell
  // which row stayed.
  EXPECT_EQ(h[0].substr(0, 10), usageDay(kept));
  ASSERT_EQ(e.size(), 1u);
  // events() is ordered by key, with time leading, so its last entry is the newer event. The store
  // uses the same key.
  EXPECT_EQ(e[0], acc.events().rbegin()->first);
}

// The back-fill over real Claude Code transcripts: a store that counted the
// transcripts before facts and hour rows were kept gets both from the counted
// part, with nothing counted twice, and only once.
TEST_F(UsagePattern, BackfillReplaysTheCountedPartOnce) {
  fs::create_directories(cfg_ + "/projects/shop");
  // The fixture transcript with its times moved into the kept 90 days.
  const std::string fixture =
      std::string(ZV_SOURCE_DIR) + "/tests/fixtures/transcripts/claude-code/conversation.jsonl";
  std::ifstream src(fixture);
  std::ofstream dst(cfg_ + "/projects/shop/5f0c2a7e.jsonl", std::ios::binary);
  const SysTime first = *parseRFC3339("2025-12-29T10:00:00Z");
  // One shift for all lines keeps the gaps between them: 10:00 on 2025-12-29 becomes 30 hours
  // before now_, and a line ten minutes later stays ten minutes later.
  const auto shift = (now_ - hours(30)) - first;
  std::string line;
  int lines = 0;
  while (std::getline(src, line)) {
    Result<Json> j = parseJSON(line);
    ASSERT_TRUE(j);
    if (j->contains("timestamp"))
      (*j)["timestamp"] =
          formatRFC3339NanoUTC(*parseRFC3339((*j)["timestamp"].get<std::string>()) + shift);
    dst << j->dump() << "\n";
    ++lines;
  }
  // A second session that reads memory first.
  const SysTime s2 = now_ - hours(2);
  Json call = {{"type", "assistant"},
               {"sessionId", "mem-1"},
               {"cwd", "/home/dev/shop"},
               {"timestamp", formatRFC3339UTC(s2)},
               {"uuid", "mem-a1"},
               {"requestId", "req-mem-1"},
               {"message",
                {{"id", "msg-mem-1"},
                 {"model", "claude-sonnet-4-5-20250929"},
                 {"content", Json::array({{{"type", "tool_use"},
                                           {"id", "toolu_mem1"},
                                           {"name", "mcp__zorvane__memory_get"},
                                           {"input", Json::object()}}})},
                 {"usage", {{"input_tokens", 40}, {"output_tokens", 5}}}}}};
  dst << call.dump() << "\n";
  // Closing writes out what is still buffered; the pass below must see the complete file.
  dst.close();
  // A fixture that could not be opened would yield no lines and let the later comparisons pass on
  // too little data.
  ASSERT_GT(lines, 5);

  UsageRunResult r1 = usageCollectNow(now_);
  ASSERT_EQ(r1.Error, "");
  ASSERT_GT(r1.Records, 0);
  const std::string file = stateFile(kUsageStoreFile);
  auto dump = [&](const char* bucket) {
    return run("mdb_dump -n -p -s " + std::string(bucket) + " " + file + " 2>&1");
  };
  const std::string sessions = dump("usage_sessions");
  const std::string facts = dump("usage_sess_facts");
  const std::string hourly = dump("usage_hourly");
  // The dumps include error output, and two equal error messages would compare as equal. Finding
  // the session id proves that mdb_dump really read the store.
  ASSERT_NE(facts.find("mem-1"), std::string::npos) << facts;

  // The older store: counted transcripts, no facts, no hour rows, no markers.
  ASSERT_TRUE((*usageDB())->update([&](kv::Tx& tx) -> Status {
    for (std::string_view b : {kUsageSessFactsBucket, kUsageHourlyBucket}) {
      if (Status s = tx.deleteBucket(b); !s) return s;
      if (Result<kv::Bucket*> c = tx.createBucket(b); !c) return c.status();
    }
    kv::Bucket* meta = tx.bucket(kUsageMetaBucket);
    (void)meta->del("hourly_v1");
    return meta->del("sess_facts_v1");
  }));
  UsageRunResult r2 = usageCollectNow(now_);
  ASSERT_EQ(r2.Error, "");
  EXPECT_EQ(r2.Records, 0);
  EXPECT_EQ(dump("usage_sessions"), sessions);
  EXPECT_EQ(dump("usage_sess_facts"), facts);
  EXPECT_EQ(dump("usage_hourly"), hourly);
  Json marker;
  ASSERT_TRUE(usageMetaGet("sess_facts_v1", marker));
  EXPECT_EQ(marker, today_);
  ASSERT_TRUE(usageMetaGet("hourly_v1", marker));

  // Not again: the hour rows do not grow.
  std::ofstream(cfg_ + "/projects/shop/5f0c2a7e.jsonl", std::ios::app) << "\n";
  EXPECT_EQ(usageCollectNow(now_).Error, "");
  EXPECT_EQ(dump("usage_hourly"), hourly);
  EXPECT_EQ(dump("usage_sess_facts"), facts);

  Json j = get("/api/usage/insights?days=7");
  bool mem = false;
  for (const Json& s : j["sessions"])
    if (s["session"] == "mem-1") {
      mem = true;
      EXPECT_EQ(s["from_memory"], true);
      EXPECT_EQ(s["zorvane_tools"]["memory_get"], 1);
    }
  EXPECT_TRUE(mem) << j.dump();
}

// A pass whose write fails keeps no facts, hour rows or markers; the next
// pass counts each call once.
TEST_F(UsagePattern, AFailedPassStoresNoFactsAndTheNextCountsOnce) {
  fs::create_directories(cfg_ + "/projects/p");
  std::string text;
  // 300 calls, one a minute, each with its own uuid, request and message id so that none is taken
  // for a repeat of another.
  for (int i = 0; i < 300; ++i) {
    Json line = {{"type", "assistant"},
                 {"sessionId", "f1"},
                 {"cwd", "/w/" + std::string(200, 'x')},
                 {"timestamp", formatRFC3339UTC(now_ - minutes(300 - i))},
                 {"uuid", "u" + std::to_string(i)},
                 {"requestId", "r" + std::to_string(i)},
                 {"message",
                  {{"id", "m" + std::to_string(i)},
                   {"model", "claude-sonnet-4-5"},
                   {"content", Json::array({{{"type", "tool_use"},
                                             {"id", "toolu_" + std::to_string(i)},
                                             {"name", "mcp__zorvane__memory_get"},
                                             {"input", Json::object()}}})},
                   {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}};
    text += line.dump() + "\n";
  }
  std::ofstream(cfg_ + "/projects/p/f1.jsonl", std::ios::binary) << text;
  // The store is opened before the size is changed, so that the failure comes from the pass and
  // not from the first opening.
  ASSERT_TRUE(usageDB());
  setUsageStoreMapSizeForTest(1);
  EXPECT_NE(usageCollectNow(now_).Error, "");
  setUsageStoreMapSizeForTest(0);
  Json marker;
  // A marker that outlived the failed write would claim rows that were rolled back with it.
  EXPECT_FALSE(usageMetaGet("sess_facts_v1", marker));
  EXPECT_FALSE(usageMetaGet("hourly_v1", marker));
  EXPECT_TRUE(usageLoadFacts(*usageDB()).empty());

  ASSERT_EQ(usageCollectNow(now_).Error, "");
  const std::vector<UsageSessFact> facts = usageLoadFacts(*usageDB());
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].Calls.at("memory_get"), 300);
  // Calls counts all 300, while the list of single memory calls stops at 40 entries.
  EXPECT_EQ(facts[0].MemCalls.size(), 40u);
  EXPECT_EQ(facts[0].Turns, 300);
  int64_t tokens = 0;
  ASSERT_TRUE((*usageDB())->view([&](kv::Tx& tx) -> Status {
    return tx.bucket(kUsageHourlyBucket)->forEach([&](const std::string&, const std::string& v) {
      tokens += usageHourRowFromJson(v)->Tokens.Input;
      return Status::ok();
    });
  }));
  // 300 calls of 10 input tokens. Counting the failed pass as well would give 6000.
  EXPECT_EQ(tokens, 3000);
}

}  // namespace
}  // namespace zv::usage
