/*
 * Checks the text an agent session receives at its start and the cache prediction heading it.
 * Plain table tests cover the pure helpers, then a fixture builds sessions, tasks, indexed files
 * and memories in a temporary project and compares what memoryStartText returns. The prediction is
 * also followed past the start: it is stored on the session, the ingest measures the first real
 * turn against it, and a mismatch leaves an event. Setup order matters, because sessions and file
 * times are derived from now_ and written under root_ and sdb_, so these must be settled before a
 * helper runs.
 */
#include "agents/startmem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "agents/cachepredict.h"
#include "agents/ingest.h"
#include "agents/tasks.h"
#include "agents/testing/env.h"
#include "base/json.h"
#include "base/text.h"
#include "index/install.h"
#include "kv/kv.h"
#include "memory/records.h"
#include "projects/registry.h"
#include "projects/timeline.h"
#include "writes/agentmsg.h"

namespace zv::agents {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::AgentsTest;

// Header lines quote this dated id in full, while matching against other sessions goes by the key
// without the date.
const std::string kModel = "claude-sonnet-4-5-20250929";
const std::string kFixtures =
    std::string(ZV_SOURCE_DIR) + "/tests/fixtures/transcripts/claude-code";

// Without a newline, find gives npos and substr then takes the whole string, so a one-line text is
// its own first line.
std::string firstLineOf(const std::string& s) {
  return s.substr(0, s.find('\n'));
}

// Keeps empty pieces: "a\n" gives "a" and "", and an empty text gives one empty line. The exact
// line counts in the tests below therefore also catch a stray trailing newline.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = s.find('\n', from)) != std::string::npos; from = at + 1)
    out.push_back(s.substr(from, at - from));
  out.push_back(s.substr(from));
  return out;
}

TEST(CachePredict, HumanDurationsModelKeysAndLifetimes) {
  // Under a minute, zero and negative spans all read "1 min". Rounding goes to the nearest step:
  // 90 s is 1.5 and gives 2 min, 9 h 50 min is 9.83 and gives 9.8 h, 9 h 57 min is 9.95 and drops
  // its decimal as 10 h. Hours still hold at 30 h, while 60 h is 2.5 days and reads 3 d.
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } human[] = {{seconds(0), "1 min"},
               {seconds(30), "1 min"},
               {seconds(90), "2 min"},
               {minutes(10), "10 min"},
               {minutes(90), "1.5 h"},
               {hours(2), "2 h"},
               {minutes(9 * 60 + 50), "9.8 h"},
               {minutes(9 * 60 + 57), "10 h"},
               {hours(30), "30 h"},
               {hours(60), "3 d"},
               {seconds(-5), "1 min"}};
  for (const auto& c : human)
    EXPECT_EQ(cacheHuman(c.d), c.want) << c.d.count();

  // The key is trimmed, lower-cased, freed of a bracket suffix such as [1m] and then of a trailing
  // date part of eight digits. A part with a letter among its digits is kept, and an empty model
  // gives an empty key.
  struct {
    const char* model;
    const char* key;
  } keys[] = {{"claude-sonnet-4-5-20250929", "claude-sonnet-4-5"},
              {"  CLAUDE-SONNET-4-5-20250929[1m] ", "claude-sonnet-4-5"},
              {"claude-sonnet-4-5", "claude-sonnet-4-5"},
              {"claude-opus-4-2025", "claude-opus-4-2025"},  // four digits stay
              {"gpt-5-2025092x", "gpt-5-2025092x"},
              {"20250929", "20250929"},  // a single part is never a date
              {"", ""}};
  for (const auto& c : keys)
    EXPECT_EQ(cacheModelKey(c.model), c.key) << c.model;

  // One-hour writes decide the lifetime even when they are few: with1h has 10 of them beside 500
  // others and still counts as one hour. With no writes at all, as in none, the default of the
  // agent type applies.
  AgentTask only5m, with1h, none;
  only5m.Tokens.CacheWrite = 500;
  with1h.Tokens.CacheWrite = 500;
  with1h.Tokens.CacheWrite1h = 10;
  // The API flag outranks the task's own writes, as the third row shows: one-hour writes were
  // seen, yet the answer is 5 minutes. A null task means nothing is known and falls back to the
  // type. Zero stands for a host without a prompt cache, which is different from a short lifetime.
  struct {
    const char* type;
    const char* client;
    bool api;
    const AgentTask* task;
    CacheTTL want;
  } ttls[] = {{"claude-code", "", false, nullptr, hours(1)},
              {"", "", false, &with1h, hours(1)},
              {"claude-code", "", true, &with1h, minutes(5)},
              {"claude-code", "", false, &only5m, minutes(5)},
              {"claude-code", "", false, &none, hours(1)},
              {"codex", "", false, nullptr, minutes(5)},
              {"gemini", "", false, nullptr, CacheTTL{0}},
              {"other", "Cursor IDE", false, nullptr, minutes(5)},
              {"other", "windsurf", false, nullptr, minutes(5)},
              {"other", "gemini", false, nullptr, minutes(5)},  // the client never names gemini
              {"unknown-host", "", false, nullptr, minutes(5)}};
  for (const auto& c : ttls)
    EXPECT_EQ(cacheTTLFor(c.type, c.client, c.api, c.task), c.want) << c.type << " " << c.client;
}

TEST(CachePredict, PayloadLines) {
  // A payload is a JSON string or an array; a top-level object or broken JSON gives no lines
  // instead of an error. Inside an array, an object yields its text, with "why" appended when it
  // is not empty, and an object holding just a "why" yields nothing. Numbers, nulls, blanks and
  // nested arrays are dropped.
  struct {
    const char* raw;
    std::vector<std::string> want;
  } cases[] = {
      {R"("  ship it ")", {"ship it"}},
      {R"("   ")", {}},
      {R"(["a", "", 3, null, {"text":" t "}, {"what":"w","why":"because"}, {"title":"","decision":"d"},
          {"content":"c","why":""}, {"why":"only"}, ["nested"]])",
       {"a", "t", "w (why: because)", "d", "c"}},
      {R"({"text":"an object alone"})", {}},
      {"not json", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(startPayloadLines(c.raw), c.want) << c.raw;
}

// Extends the shared fixture with builders for the four things a start text depends on: sessions,
// indexed files, file times and memories.
class StartMemTest : public AgentsTest {
 protected:
  // A Claude Code session with its task: last activity `ago` before now (none
  // when negative), the task's model and cache writes, and `turns` turns.
  std::string session(const std::string& hostID, const std::string& type = "claude-code",
                      std::chrono::nanoseconds ago = seconds(-1), int64_t cw5 = 0, int64_t cw1h = 0,
                      int64_t turns = 0, const std::string& model = kModel) {
    // Created three hours back, so that the activity times used by the tests, two hours ago at the
    // most, fall after the session began.
    auto s = agentSessionEnsure(root_, sdb_, type, hostID, "hook", now_ - hours(3));
    EXPECT_TRUE(s);
    AgentTask t = agentTaskEnsureForSession(root_, sdb_, now_ - hours(3), *s);
    agentTaskUpdate(sdb_, t.ID, [&](AgentTask& x) {
      x.Model = model;
      x.Tokens.CacheWrite = cw5;
      x.Tokens.CacheWrite1h = cw1h;
      x.Turns = turns;
      // Zero is a real value, activity right now; a negative span leaves the time untouched, which
      // is how a test gets a conversation whose last activity is unknown.
      if (ago >= seconds(0)) x.LastTurn = now_ - ago;
    });
    // The task's last turn and the session's last activity are set to the same moment, so the two
    // records cannot disagree about how old the conversation is.
    if (ago >= seconds(0))
      agentSessionUpdate(sdb_, s->ID, [&](AgentSession& x) { x.LastActivity = now_ - ago; });
    return s->ID;
  }

  // The arguments go through JSON encoding and the real decoder, so the cases use the argument
  // names a caller sends. The agent code is put in last and replaces one already present in
  // startArgs.
  std::string start(const std::string& code, const Json& startArgs) {
    Json a = startArgs;
    a["agent"] = code;
    return memoryStartText(store_, sdb_, root_, now_,
                           knowledge::decodeMemoryGetArgs(encodeJSON(a)));
  }

  // Writes the files to disk as well as to the index, because touch needs them to exist. The
  // ASSERT macros leave just this helper when they fail, not the test that called it.
  void index(const std::vector<std::string>& paths) {
    index::installIndexServices();
    auto st = projects::registryGet(root_);
    ASSERT_TRUE(st.isOk()) << st.message();
    store_ = st.value();
    std::vector<index::FileRecord> recs;
    for (const std::string& p : paths) {
      fs::create_directories(fs::path(root_ + "/" + p).parent_path());
      std::ofstream(root_ + "/" + p) << "package x\n";
      recs.push_back({.Path = p, .Language = "go"});
    }
    ASSERT_TRUE(store_->replaceFiles(recs).isOk());
  }

  // Sets access and modification time alike, with nanoseconds kept: 1500000000 ns becomes 1 s and
  // 500000000 ns. The split needs a time from 1970 on, since a negative remainder is no valid
  // nanosecond field.
  void touch(const std::string& rel, SysTime t) {
    const int64_t ns = unixNano(t);
    struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000},
                             {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/" + rel).c_str(), ts, 0), 0) << rel;
  }

  // The author is fixed to "dev", which lets a test pass an empty agent and see the author named
  // in its place.
  void memory(const std::string& id, SysTime ts, const std::string& agent,
              const std::string& summary, const std::string& payload = "{}") {
    memory::Memory m;
    m.ID = id;
    m.TS = m.UpdatedAt = localOffsetTime(ts);
    m.Agent = agent;
    m.Author = "dev";
    m.Topic = "Shop.Basket";
    m.Summary = summary;
    m.Status = "open";
    m.Payload = payload;
    ASSERT_TRUE(memory::putMemory(sdb_, m).isOk());
  }

  // Null until index() is called, so tests that skip it also cover a start without a file index.
  index::StorePtr store_;
};

TEST_F(StartMemTest, PredictionHeaders) {
  // The sessions are made by a function and not beforehand, because they have to land in the
  // project that the loop below opens for the case.
  struct Case {
    const char* name;
    std::function<std::string()> code;  // sets the sessions up, gives the caller's code
    Json args;
    std::string header;
  };
  const std::string M = kModel;
  // Some rows carry input edges: " Resume " is accepted despite blanks and case, "fork" is worded
  // as a resume, and 1e300 seconds comes out as 36500 d, so the age is bounded before it is shown.
  // In the compaction row the sole activity is the caller's own, one minute old, and it does count
  // there.
  std::vector<Case> cases = {
      {"resume within the 1-hour cache",
       [&] { return session("r1", "claude-code", minutes(10), 0, 9000, 4); },
       {{"start_source", "resume"}, {"start_seconds_since", 600}, {"start_model", M}},
       "Zorvane: resumed within 10 min (cache hot): nothing changed since (no file or memory)."},
      {"resume on an API key: 5 minutes expired",
       [&] { return session("r2", "claude-code", minutes(10), 0, 9000, 4); },
       {{"start_source", " Resume "},
        {"start_seconds_since", 600},
        {"start_api", true},
        {"start_model", M}},
       "Zorvane: resumed, cache cold (last reply 10 min ago, TTL 5 min expired): last "
       "conclusions follow."},
      {"resume on an API key while another conversation is warm",
       [&] {
         // The caller's last reply is 10 minutes old against a 5-minute lifetime, so its own cache
         // is gone. This second conversation, 3 minutes old with 5-minute writes, is still inside
         // its lifetime and lifts the prediction from cold to warm-up.
         session("other-warm", "claude-code", minutes(3), 500, 0, 2);
         return session("r3", "claude-code", minutes(10), 0, 9000, 4);
       },
       {{"start_source", "resume"},
        {"start_seconds_since", 600},
        {"start_api", true},
        {"start_model", M}},
       "Zorvane: resumed, cache warm-up (last reply 10 min ago, TTL 5 min expired; other " + M +
           " activity on this project 3 min ago, TTL 5 min): last conclusions follow."},
      {"a last reply beyond any clock",
       [&] { return session("r6", "claude-code", minutes(2), 0, 9000, 4); },
       {{"start_source", "resume"}, {"start_seconds_since", 1e300}, {"start_model", M}},
       "Zorvane: resumed, cache cold (last reply 36500 d ago, TTL 1 h expired): last conclusions "
       "follow."},
      {"the host says the cache expired",
       [&] { return session("r4", "claude-code", minutes(2), 0, 9000, 4); },
       {{"start_source", "resume"},
        {"start_seconds_since", 120},
        {"start_cache_expired", true},
        {"start_model", M}},
       "Zorvane: resumed, cache cold (last reply 2 min ago but the host reports the cache "
       "expired; no earlier " +
           M + " activity on this project): last conclusions follow."},
      {"resume with unknown last activity",
       [&] { return session("r5"); },
       {{"start_source", "fork"}},
       "Zorvane: resumed, cache cold (this conversation's last activity is unknown; no earlier " +
           M + " activity on this project): last conclusions follow."},
      {"startup beside a 1-hour conversation 20 min ago",
       [&] {
         // The date differs from kModel but the key is the same, so this conversation counts. Its
         // writes are one-hour writes, and 20 minutes lies inside that; the header names the
         // caller's model, not this one.
         session("o1", "claude-code", minutes(20), 0, 7000, 3, "claude-sonnet-4-5-20251001");
         return session("s1");
       },
       {{"start_source", "startup"}, {"start_model", M}},
       "Zorvane: new session, cache warm-up (" + M +
           " activity on this project 20 min ago, TTL 1 h): full memory follows."},
      {"startup beside a 1-hour conversation 70 min ago",
       [&] {
         // Ten minutes past the one-hour lifetime, so the prediction is cold. The header still
         // tells the age: 70 / 60 is 1.17, shown as 1.2 h.
         session("o2", "claude-code", minutes(70), 0, 7000, 3);
         return session("s2");
       },
       {{"start_source", "startup"}, {"start_model", M}},
       "Zorvane: new session, cache cold (no " + M +
           " activity on this project for 1.2 h): full memory follows."},
      {"startup beside a 5-minute conversation 20 min ago",
       [&] {
         // Same age as the warm-up case above, but the 7000 tokens are 5-minute writes, so 20
         // minutes is already too old.
         session("o3", "claude-code", minutes(20), 7000, 0, 3);
         return session("s3");
       },
       {{"start_source", "startup"}, {"start_model", M}},
       "Zorvane: new session, cache cold (no " + M +
           " activity on this project for 20 min): full memory follows."},
      {"another model family and a merged session do not count",
       [&] {
         // Recent enough to be warm, yet its key is claude-opus-4-1, so it says nothing about the
         // caller's model.
         session("o4", "claude-code", minutes(5), 0, 7000, 3, "claude-opus-4-1-20250805");
         std::string merged = session("o5", "claude-code", minutes(5), 0, 7000, 3);
         // The merged session matches in model and age and would predict warm-up. Being merged
         // takes it out entirely, hence "no earlier" activity in the header and not an age of 5
         // minutes.
         agentSessionUpdate(sdb_, merged, [](AgentSession& x) { x.MergedInto = "cc-00000000"; });
         return session("s4");
       },
       {{"start_source", "startup"}, {"start_model", M}},
       "Zorvane: new session, cache cold (no earlier " + M +
           " activity on this project): full memory follows."},
      {"after /clear",
       [&] { return session("s5"); },
       {{"start_source", "clear"}},
       "Zorvane: new session after /clear, cache cold (no earlier " + M +
           " activity on this project): full memory follows."},
      {"compaction",
       [&] { return session("c1", "claude-code", minutes(1), 0, 9000, 4); },
       {{"start_source", "compact"}},
       "Zorvane: context compacted, cache warm-up (" + M +
           " activity on this project 1 min ago, TTL 1 h): short summary follows."},
      {"Gemini CLI has no cache",
       [&] {
         // A warm conversation of another host next to it must not matter: having no prompt cache
         // settles the prediction before other activity is considered.
         session("o6", "claude-code", minutes(1), 0, 9000, 4);
         return session("g1", "gemini", minutes(1), 0, 0, 2, "gemini-2.5-pro");
       },
       {{"start_source", "startup"}},
       "Zorvane: new session, cache cold (Gemini CLI has no prompt cache): full memory follows."},
      {"Gemini CLI resumed",
       [&] { return session("g2", "gemini", minutes(1), 0, 0, 2, "gemini-2.5-pro"); },
       {{"start_source", "resume"}, {"start_seconds_since", 30}},
       "Zorvane: resumed, cache cold (Gemini CLI has no prompt cache): last conclusions follow."},
      {"no session at all",
       [&] { return std::string(); },
       {{"start_source", "startup"}},
       "Zorvane: new session, cache cold (no earlier this model activity on this project): full "
       "memory follows."},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case on a project of its own: the sessions of earlier cases would
    // count as other activity.
    root_ = env_.makeRoot("case" + std::to_string(n++));
    // root_ and sdb_ have to change together and before c.code() runs, since session() writes
    // through both.
    auto h = projects::sdbRegistryGet(root_);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
    const std::string code = c.code();
    // Just the header is compared here; the text below it depends on files and memories and has
    // tests of its own.
    EXPECT_EQ(firstLineOf(start(code, c.args)), c.header) << c.name;
  }
}

TEST_F(StartMemTest, PredictionStoredOnTheSessionAndMeasuredByTheIngest) {
  // The transcript fixture's first main-thread call reads nothing from the
  // cache: a hot prediction is contradicted once, a cold one holds.
  const std::string dir = env_.tmp().path() + "/transcripts";
  // Works on a copy in the temporary folder, so the ingest never has the fixture folder of the
  // source tree as its input.
  fs::copy(kFixtures, dir, fs::copy_options::recursive);
  // Set before the session is made, because session() and start() take their times from now_ and
  // the measurement later compares the transcript's turns with the recorded start.
  now_ = parseRFC3339("2025-12-29T10:00:00Z").value();
  const std::string code = session("fx", "claude-code", minutes(10), 0, 9000, 4);
  // The transcript path gives the ingest something to read. The model is emptied so that the check
  // below can show start_model filling the gap.
  agentSessionUpdate(sdb_, code, [&](AgentSession& s) {
    s.Transcript = dir + "/conversation.jsonl";
    s.Model.clear();
  });
  const std::string text = start(
      code,
      {{"start_source", "resume"}, {"start_seconds_since", 600}, {"start_model", "claude-x"}});
  ASSERT_TRUE(hasPrefix(text, "Zorvane: resumed within 10 min (cache hot)")) << text;
  AgentSession s = *agentSessionGet(code, "", nullptr);
  EXPECT_EQ(s.CachePredicted, "hot");
  // The stored reason keeps the general wording, while the header shown may say that nothing
  // changed when the delta is empty. That is why the text above is checked by prefix alone.
  EXPECT_EQ(s.CacheReason, "Zorvane: resumed within 10 min (cache hot): only what changed since.");
  EXPECT_EQ(s.CacheStartSource, "resume");
  EXPECT_EQ(s.CacheStartAt, now_);
  // One hour in minutes, derived from the 9000 one-hour writes of the task.
  EXPECT_EQ(s.CacheTTLMin, 60);
  EXPECT_EQ(s.CacheMeasured, "");
  EXPECT_EQ(s.Model, "claude-x");  // the session had none

  // Counts the prediction events by walking the whole bucket in a read transaction. A bucket that
  // does not exist yet counts as zero, and entries that fail to decode are passed over.
  auto events = [&] {
    size_t n = 0;
    EXPECT_TRUE(sdb_->knowledge()
                    ->view([&](kv::Tx& tx) -> Status {
                      if (kv::Bucket* b = tx.bucket(projects::kEventsBucket)) {
                        auto c = b->cursor();
                        for (bool ok = c->first(); ok; ok = c->next())
                          if (auto ev = projects::decodeEvent(c->value()))
                            n += hasPrefix(ev->ID, "e_cachestart_") ? 1 : 0;
                      }
                      return Status::ok();
                    })
                    .isOk());
    return n;
  };
  // The ingest reads the transcript, stores its turns and measures the first one after the start.
  // The session is a copy, so it has to be fetched again to see the result.
  ASSERT_TRUE(agentTaskIngest(s.TaskID, now_ + minutes(20)));
  s = *agentSessionGet(code, "", nullptr);
  EXPECT_EQ(s.CacheMeasured, "cold");
  EXPECT_EQ(s.FirstTurnCacheWrite, 12000);
  EXPECT_EQ(events(), 1u);

  // A new start empties the measurement; a cold prediction is confirmed by
  // the same first turn: no event.
  agentSessionUpdate(sdb_, code, [](AgentSession& x) { x.LastActivity = SysTime{}; });
  start(code, {{"start_source", "startup"}});
  s = *agentSessionGet(code, "", nullptr);
  EXPECT_EQ(s.CacheMeasured, "");
  // The prediction is set by hand, so this half rests on the comparison alone and not on what the
  // startup happened to predict.
  agentSessionUpdate(sdb_, code, [](AgentSession& x) { x.CachePredicted = "cold"; });
  // Measures directly from the turns already stored, with no second ingest; the result is cold
  // against cold, so the event count stays at one.
  agentCacheMeasure(sdb_, code, s.TaskID, agentTurnsOf(sdb_, s.TaskID));
  EXPECT_EQ(agentSessionGet(code, "", nullptr)->CacheMeasured, "cold");
  EXPECT_EQ(events(), 1u);
}

// Pins the limits on tokens read from the cache in the first turn: 999 is still cold, 1000 is
// warm-up, 12000 is still warm-up and 12001 is hot.
TEST_F(StartMemTest, MeasuredStateBounds) {
  const std::string code = session("m1");
  const SysTime startAt = now_;
  // An event is expected exactly in the rows where the predicted and the measured state differ.
  struct {
    int64_t cr;
    const char* predicted;
    const char* measured;
    bool event;
  } cases[] = {{800, "warm-up", "cold", true},
               {999, "cold", "cold", false},
               {1000, "cold", "warm-up", true},
               {12000, "warm-up", "warm-up", false},
               {12001, "warm-up", "hot", true}};
  int64_t events = 0;
  int i = 0;
  for (const auto& c : cases) {
    // One session serves the whole table, so the previous measurement is cleared first, as a real
    // start does.
    agentSessionUpdate(sdb_, code, [&](AgentSession& s) {
      s.CachePredicted = c.predicted;
      s.CacheMeasured.clear();
      s.CacheStartAt = startAt + minutes(i++);  // one event id per case
    });
    const SysTime at = agentSessionGet(code, "", nullptr)->CacheStartAt;
    // The wanted turn stands last, so position in the list cannot select it. It lies 1 s before
    // the start and is accepted, while a turn 3 s before is not, so a small lead is tolerated. The
    // decoys with 50000 read tokens would measure as hot, which exposes a wrong pick in the colder
    // rows.
    std::vector<AgentTurn> turns = {
        {.Key = "early", .Thread = "main", .TS = at - seconds(3), .CR = 50000},  // before the start
        {.Key = "sub", .Thread = "agent-x", .TS = at, .CR = 50000},              // not main
        {.Key = "empty", .Thread = "main", .TS = at - seconds(1)},               // no tokens
        {.Key = "later", .Thread = "main", .TS = at + seconds(5), .CR = 50000},
        {.Key = "first",
         .Thread = "main",
         .TS = at - seconds(1),
         .In = 3,
         .CW5 = 7,
         .CW1h = 2,
         .CR = c.cr},
    };
    agentCacheMeasure(sdb_, code, "t-" + code, turns);
    AgentSession s = *agentSessionGet(code, "", nullptr);
    EXPECT_EQ(s.CacheMeasured, c.measured) << c.cr;
    EXPECT_EQ(s.FirstTurnCacheRead, c.cr);
    // Both kinds of cache write are added, 7 + 2 = 9; the 3 plain input tokens stay out.
    EXPECT_EQ(s.FirstTurnCacheWrite, 9);
    // Events of earlier rows remain in the bucket, so the expected number is a running total: 1,
    // 1, 2, 2, 3.
    if (c.event) ++events;
    size_t n = 0;
    EXPECT_TRUE(sdb_->knowledge()
                    ->view([&](kv::Tx& tx) -> Status {
                      if (kv::Bucket* b = tx.bucket(projects::kEventsBucket)) {
                        auto cur = b->cursor();
                        for (bool ok = cur->first(); ok; ok = cur->next())
                          if (auto ev = projects::decodeEvent(cur->value()))
                            n += ev->Action == "cache-start" ? 1 : 0;
                      }
                      return Status::ok();
                    })
                    .isOk());
    EXPECT_EQ(static_cast<int64_t>(n), events) << c.cr;
  }
}

TEST_F(StartMemTest, DeltaListsChangedFilesAndOthersMemories) {
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i)
    paths.push_back(fmt::format("pkg/f{:02}.go", i));
  index(paths);
  // The same moment three ways: the session's last activity, the 600 seconds passed to start(),
  // and the base for the file and memory times below.
  const SysTime since = now_ - minutes(10);
  // Must follow index(), which writes the files with the current time. Files 0 to 14 end up 1 to
  // 15 s after the last turn, files 15 to 19 a minute before it, so 15 count as changed.
  for (int i = 0; i < 20; ++i)
    touch(paths[i], i < 15 ? since + seconds(i + 1) : since - minutes(1));
  const std::string code = session("d1", "claude-code", minutes(10), 0, 9000, 4);
  memory("m_1", since - minutes(5), "ann", "before the last turn");
  // Numbers 0, 3 and 6 belong to the caller and must not be listed. That leaves m_11, m_12, m_14,
  // m_15 and m_17 by bob, which together with m_30 make six.
  for (int i = 0; i < 8; ++i)
    memory("m_" + std::to_string(10 + i), since + seconds(10 + i), i % 3 == 0 ? code : "bob",
           "work " + std::to_string(i) + " " + std::string(300, 'x'));
  memory("m_30", since + seconds(30), "", "by an author only");

  const std::string text = start(code, {{"start_source", "resume"}, {"start_seconds_since", 600}});
  std::vector<std::string> lines = splitLines(text);
  ASSERT_GE(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0], "Zorvane: resumed within 10 min (cache hot): only what changed since.");
  std::string want = "files changed since your last turn (" + formatLocal(since, "%H:%M") + "): ";
  // Newest first and twelve names at most: f14 down to f03 are written out, and f02, f01 and f00
  // become "+3 more".
  for (int i = 14; i >= 3; --i)
    want += paths[i] + (i > 3 ? ", " : "");
  want += ", +3 more";
  EXPECT_EQ(lines[1], want);
  // Newest first, six at most, none of the caller's own.
  ASSERT_EQ(lines.size(), 8u) << text;
  EXPECT_EQ(lines[2], "new memory m_30 by dev: by an author only");
  EXPECT_EQ(lines[3],
            "new memory m_17 by bob: " + compactText("work 7 " + std::string(300, 'x'), 140));
  EXPECT_TRUE(hasPrefix(lines[4], "new memory m_15 by bob: work 5"));
  EXPECT_TRUE(hasPrefix(lines[5], "new memory m_14 by bob: work 4"));
  EXPECT_TRUE(hasPrefix(lines[6], "new memory m_12 by bob: work 2"));
  EXPECT_TRUE(hasPrefix(lines[7], "new memory m_11 by bob: work 1"));
  // A memory line names its writer as "by <agent>:", so the caller's code followed by a colon
  // would mean its own work was listed.
  EXPECT_EQ(text.find(code + ":"), std::string::npos);

  // The pending messages of other agents come between files and memories.
  writes::agentMsgPostOpt(root_, "carol", code, "basket is mine today", minutes(30), "", nullptr,
                          false);
  const std::string withMsg =
      start(code, {{"start_source", "resume"}, {"start_seconds_since", 600}});
  const size_t msgAt = withMsg.find("[carol] basket is mine today\n");
  EXPECT_TRUE(msgAt != std::string::npos && msgAt > withMsg.find("+3 more") &&
              msgAt < withMsg.find("new memory m_30"))
      << withMsg;
  // An unset time means there is no last turn to compare with: the delta is then empty, even
  // though newer files and memories exist.
  EXPECT_EQ(sessionStartDelta(store_, sdb_, root_, code, SysTime{}, ""), "");
}

TEST_F(StartMemTest, ShortAndCompactForms) {
  // Two hours against a one-hour lifetime makes the resume cold, which selects the short form with
  // the last conclusions.
  const std::string code = session("sf", "claude-code", hours(2), 0, 9000, 4);
  const Json resume = {{"start_source", "resume"}, {"start_seconds_since", 7200}};
  std::string text = start(code, resume);
  std::vector<std::string> lines = splitLines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  // rfind with position 0 matches at the very start or not at all, so this is a prefix check; the
  // rest of the line is left open.
  EXPECT_EQ(lines[1].rfind("Zorvane memory for " + root_ +
                               " (newest memory; MCP server zorvane, "
                               "tools take root=\"" +
                               root_ + "\"). Resume from next;",
                           0),
            0u)
      << lines[1];
  EXPECT_EQ(lines[2], "(no memory saved on this project yet)");

  // Saved after the first start, which had to show the notice for an empty project. The payload
  // mixes plain strings, lists and objects. The short form prints one line per item in the order
  // next, open, traps, decisions, and its text ends there, so "status" adds no line after them.
  memory(
      "m_5", now_ - hours(1), "ann", "basket discount",
      R"({"next":["wire the receipt","add a test"],"open":"rounding","traps":[{"text":"cents are ints","why":"float drift"}],
             "decisions":[{"title":"keep Basket.Total"}],"status":"half"})");
  text = start(code, resume);
  EXPECT_TRUE(
      hasSuffix(text,
                "\nnext: wire the receipt\nnext: add a test\nopen: rounding\ntraps: cents are ints "
                "(why: float drift)\ndecisions: keep Basket.Total"))
      << text;
  EXPECT_NE(text.find("memory m_5 ["), std::string::npos) << text;
  // After a compaction just the next steps remain: the same memory is used, but open questions,
  // traps and decisions are left out.
  text = start(code, {{"start_source", "compact"}});
  EXPECT_TRUE(hasPrefix(text, "Zorvane: context compacted")) << text;
  EXPECT_TRUE(hasSuffix(text, "\nnext: wire the receipt\nnext: add a test")) << text;
  EXPECT_EQ(text.find("open: "), std::string::npos);
}

TEST_F(StartMemTest, FullFormCarriesTheResume) {
  // Here "next" is a single string and not a list, and its text must still reach the output.
  memory("m_7", now_ - hours(1), "ann", "basket discount", R"({"next":"wire the receipt"})");
  // No activity is given, so the startup is predicted cold and gets the full form: header, project
  // line, then the memory.
  const std::string code = session("ff");
  const std::string text = start(code, {{"start_source", "startup"}});
  std::vector<std::string> lines = splitLines(text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(hasPrefix(lines[0], "Zorvane: new session, cache cold")) << lines[0];
  EXPECT_TRUE(hasPrefix(lines[1], "Zorvane memory for ")) << lines[1];
  EXPECT_TRUE(hasPrefix(lines[2], "memory m_7 [")) << text;
  EXPECT_NE(text.find("wire the receipt"), std::string::npos) << text;
}

}  // namespace
}  // namespace zv::agents
