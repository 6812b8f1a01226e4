/*
 * Checks how transcript files become stored turns, totals, flags and timeline events, by running
 * the ingest and then reading the store back. The fixture copies the transcripts into a temporary
 * directory, sessionTask ties one of them to a session and its task, and turnsByKey and events
 * fetch what a run left behind. Two tests run the ingest repeatedly on one task, so their later
 * steps build on the offsets, turns and events of the earlier ones. The two plain tests need no
 * store: they feed hand-made turns to the restart detection and to the totals, where limits can be
 * hit exactly.
 */
#include "agents/ingest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agents/ingestusage.h"
#include "agents/subagents.h"
#include "agents/tasks.h"
#include "agents/testing/env.h"
#include "base/text.h"
#include "kv/kv.h"
#include "platform/process.h"
#include "projects/datadir.h"
#include "projects/timeline.h"
#include "usage/readers.h"
#include "usage/testing/seams.h"

namespace zv::agents {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::AgentsTest;

const std::string kFixtures =
    std::string(ZV_SOURCE_DIR) + "/tests/fixtures/transcripts/claude-code";

SysTime at(const char* rfc3339) {
  return parseRFC3339(rfc3339).value();
}

// Creates the file when it is missing. The stream is a temporary, so it is flushed and closed at
// the end of the statement and an ingest on the next line sees all the bytes. Binary mode keeps
// the file's length equal to the string sizes that the offset checks compute.
void appendBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// One assistant call as a transcript line, without the closing newline, so that a test can also
// write half a line. The id feeds both halves of the turn key: "g1" gives msg_g1 and req_g1. Input
// is fixed at 10 tokens, so the context of such a turn is 10 + cw5 + cr. The cache writes carry no
// split by lifetime and are expected to count as 5-minute writes.
std::string assistantLine(const std::string& id, const std::string& ts, int64_t cw5, int64_t cr,
                          int64_t out) {
  return R"({"type":"assistant","isSidechain":false,"sessionId":"s","cwd":"/w","version":"2.0.14","uuid":"u-)" +
         id + R"(","timestamp":")" + ts + R"(","requestId":"req_)" + id +
         R"(","message":{"id":"msg_)" + id +
         R"(","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[],"usage":{"input_tokens":10,"cache_creation_input_tokens":)" +
         std::to_string(cw5) + R"(,"cache_read_input_tokens":)" + std::to_string(cr) +
         R"(,"output_tokens":)" + std::to_string(out) + "}}}";
}

// Holds the paths and the session id that the tests share. main_ is the fixture conversation,
// whose sub-agent files lie in a directory beside it.
class IngestTest : public AgentsTest {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    dir_ = env_.tmp().path() + "/transcripts";
    // The tests append to these transcripts, so they work on a copy and the fixtures in the source
    // tree stay as they are.
    fs::copy(kFixtures, dir_, fs::copy_options::recursive);
    main_ = dir_ + "/conversation.jsonl";
  }

  // A session of the host type with the transcript, and its task.
  std::string sessionTask(const std::string& type, const std::string& transcript,
                          const std::string& hostID = "conv") {
    // Also sets code_ to the new session's id, so after several calls code_ names the last session
    // only. A test that needs several sessions passes a different hostID for each.
    auto s = agentSessionEnsure(root_, sdb_, type, hostID, "hook", now_);
    EXPECT_TRUE(s);
    agentSessionUpdate(sdb_, s->ID, [&](AgentSession& x) { x.Transcript = transcript; });
    code_ = s->ID;
    // The session is read again because s was fetched before the transcript path was stored; the
    // task is built from the updated record.
    return agentTaskEnsureForSession(root_, sdb_, now_, *agentSessionGet(s->ID, "", nullptr)).ID;
  }

  // Turns are indexed by key alone, without their thread. Two stored turns with one key would
  // collapse into one entry here, so a size check on the map counts distinct calls.
  std::map<std::string, AgentTurn> turnsByKey(const std::string& task) {
    std::map<std::string, AgentTurn> out;
    for (const AgentTurn& t : agentTurnsOf(sdb_, task))
      out[t.Key] = t;
    return out;
  }

  // The stored timeline events whose id begins with the prefix.
  std::vector<projects::Event> events(const std::string& idPrefix) {
    std::vector<projects::Event> out;
    EXPECT_TRUE(sdb_->knowledge()
                    ->view([&](kv::Tx& tx) -> Status {
                      kv::Bucket* b = tx.bucket(projects::kEventsBucket);
                      // The bucket is absent until a first event is written, which counts as no
                      // events and not as a failure. Records that do not decode are passed over in
                      // the loop below.
                      if (b == nullptr) return Status::ok();
                      auto c = b->cursor();
                      for (bool ok = c->first(); ok; ok = c->next())
                        if (auto ev = projects::decodeEvent(c->value()))
                          if (hasPrefix(ev->ID, idPrefix)) out.push_back(*ev);
                      return Status::ok();
                    })
                    .isOk());
    return out;
  }

  std::string dir_, main_, code_;
};

// Follows one conversation through the whole ingest: finding the files, storing the turns,
// flagging them, totalling them on task and session, and writing events. Two more runs then show
// that unchanged files cost nothing and that repeated detection writes no duplicate event.
TEST_F(IngestTest, FixtureTranscriptGivesTurnsFlagsTotalsAndEvents) {
  const std::string task = sessionTask("claude-code", main_);
  // The file list puts the conversation itself first and the sub-agent file second; the thread
  // name of the latter is its file name without the extension.
  auto files = agentTranscriptFiles(*agentSessionGet(code_, "", nullptr));
  ASSERT_EQ(files.size(), 2u);  // notes.txt is no transcript
  EXPECT_EQ(files[0].Thread, "main");
  EXPECT_EQ(files[1].Path, dir_ + "/conversation/subagents/agent-abc.jsonl");
  EXPECT_EQ(files[1].Thread, "agent-abc");

  auto n = agentTaskIngest(task, now_);
  ASSERT_TRUE(n) << n.message();
  // Main: m1 (three lines), the sidechain line, m2..m5; sub-agent: two calls.
  EXPECT_EQ(*n, 7);
  auto turns = turnsByKey(task);
  // Eight calls are named above, but the sidechain line of the main file is also one of the
  // sub-agent's two calls, so seven distinct keys remain: m1 to m5 and two of the sub-agent.
  ASSERT_EQ(turns.size(), 7u);

  const AgentTurn& m1 = turns.at(agentTurnKey("msg_01Basket", "req_01Basket", ""));
  EXPECT_EQ(m1.Out, 412);
  EXPECT_EQ(m1.TS, at("2025-12-29T10:00:03.100Z"));
  EXPECT_FALSE(m1.Restart || m1.Inval);

  // The sidechain line of the main file and the sub-agent's own file meet in
  // one thread, merged without double counting.
  const AgentTurn& e1 = turns.at(agentTurnKey("msg_01Explore", "req_01Explore", ""));
  EXPECT_EQ(e1.Thread, "agent-abc");
  EXPECT_EQ(e1.CW5, 60000);
  EXPECT_EQ(e1.Out, 31);
  // A sub-agent's first turn is never flagged, whatever the main thread did.
  EXPECT_FALSE(e1.Restart || e1.Inval);

  const AgentTurn& m2 = turns.at(agentTurnKey("msg_02Basket", "req_02Basket", ""));
  EXPECT_TRUE(m2.Restart);
  EXPECT_EQ(m2.Cause, "cache expired: pause 7 min > TTL 5m");
  // The gap keeps one decimal while the cause text shows whole minutes, hence 7.1 here beside
  // "pause 7 min" above.
  EXPECT_DOUBLE_EQ(m2.GapMin, 7.1);
  const AgentTurn& m3 = turns.at(agentTurnKey("msg_03Basket", "req_03Basket", ""));
  EXPECT_TRUE(m3.Inval);
  EXPECT_EQ(m3.Cause, "compaction");
  const AgentTurn& m4 = turns.at(agentTurnKey("msg_04Basket", "req_04Basket", ""));
  // The cause names both models, the earlier turn's first, so the comparison is with the turn
  // directly before it in the main thread.
  EXPECT_EQ(m4.Cause, "model changed: claude-sonnet-4-5-20250929 -> claude-opus-4-1-20250805");
  const AgentTurn& m5 = turns.at(agentTurnKey("msg_05Basket", "req_05Basket", ""));
  EXPECT_FALSE(m5.Restart || m5.Inval);

  // The turn keys are SHA-256 prefixes of "message id|request id".
  std::string py =
      "import hashlib,sys\nfor a in "
      "sys.argv[1:]:print(hashlib.sha256(a.encode()).hexdigest()[:16])";
  // The hash is computed a second time outside the program, so a change to the key format cannot
  // pass by changing both sides at once. Stored keys depend on that format: with another one, a
  // transcript read again would no longer meet its stored turns. The script prints one key per
  // line, which is why each expected key is followed by a newline. It needs python3 on the search
  // path.
  platform::ProcessSpec ps;
  ps.argv = {"python3", "-c", py, "msg_01Basket|req_01Basket", "msg_01Explore|req_01Explore"};
  auto r = platform::runProcess(ps);
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(r.value().out, m1.Key + "\n" + e1.Key + "\n");

  // Totals on the task, the model on task and session.
  AgentTask t = *agentTaskGet(task, "", nullptr);
  EXPECT_EQ(t.Turns, 7);
  EXPECT_EQ(t.Tokens.Input, 10538);
  EXPECT_EQ(t.Tokens.Output, 983);
  EXPECT_EQ(t.Tokens.CacheWrite, 331300);
  EXPECT_EQ(t.Tokens.CacheRead, 121500);
  // Only m2 counts as a restart; m3 and m4 lost their cache without a pause beyond its lifetime
  // and are invalidations, which this counter leaves out.
  EXPECT_EQ(t.Restarts, 1);
  // This is the context of m5, the latest main-thread turn: 60,000 tokens read from the cache and
  // 510 sent or written.
  EXPECT_EQ(t.LastContext, 60510);
  EXPECT_EQ(t.FirstTurn, m1.TS);
  EXPECT_EQ(t.LastTurn, m5.TS);
  EXPECT_EQ(t.Model, "claude-opus-4-1-20250805");
  // No price is available for these turns, so the cost stays 0 and is marked as unknown, which
  // sets it apart from a real cost of zero.
  EXPECT_FALSE(t.CostKnown);
  EXPECT_EQ(t.CostUSD, 0);
  EXPECT_EQ(t.Updated, now_);
  ASSERT_EQ(t.Compactions.size(), 1u);
  EXPECT_EQ(t.Compactions[0], at("2025-12-29T10:08:00Z"));
  ASSERT_EQ(t.Files.size(), 2u);
  // The main file ends in a complete line, so the offset reaches its full size.
  EXPECT_EQ(t.Files[0].Offset, static_cast<int64_t>(fs::file_size(main_)));
  AgentSession s = *agentSessionGet(code_, "", nullptr);
  EXPECT_EQ(s.Model, "claude-opus-4-1-20250805");
  EXPECT_EQ(s.Compactions, 1);

  // One event per flagged turn, with its summary and diff.
  auto evs = events("e_restart_");
  // The three flagged turns are m2, m3 and m4. Restarts and invalidations share the e_restart_
  // prefix and differ in their wording.
  ASSERT_EQ(evs.size(), 3u);
  // The event id is built from the task and the turn key alone. Flagging the same turn again
  // therefore yields the same id, which the last step of this test relies on.
  auto evM2 = events("e_restart_" + task + "_" + m2.Key);
  ASSERT_EQ(evM2.size(), 1u);
  EXPECT_EQ(evM2[0].Summary, s.Name + " (" + code_ +
                                 ") restarted from zero: 100.0k tokens rewritten (context "
                                 "100.0k) - cache expired: pause 7 min > TTL 5m");
  EXPECT_EQ(evM2[0].TS, m2.TS);
  EXPECT_EQ(evM2[0].Kind, "usage");
  EXPECT_EQ(evM2[0].Action, "restart");
  EXPECT_EQ(evM2[0].ObjectID, task);
  EXPECT_EQ(evM2[0].Agent, code_);
  EXPECT_EQ(
      evM2[0].DiffJSON,
      R"({"task_id":")" + task + R"(","session_id":")" + code_ +
          R"(","thread":"main","kind":"restart","context":100000,"rewritten":100000,"gap_min":7.1,"cause":"cache expired: pause 7 min \u003e TTL 5m","model":"claude-sonnet-4-5-20250929"})");
  auto evM3 = events("e_restart_" + task + "_" + m3.Key);
  ASSERT_EQ(evM3.size(), 1u);
  EXPECT_NE(evM3[0].Summary.find(
                ") lost its cache: 110.0k tokens rewritten (context 120.0k) - compaction"),
            std::string::npos);

  // Unchanged files: nothing read, nothing written.
  const std::string turnsBefore = dump("agent_turns"), tasksBefore = dump("agent_tasks");
  // The time passed in is a minute later on purpose. Since the dump of the tasks must stay
  // identical, a run that reads nothing may not even touch the Updated field.
  auto again = agentTaskIngest(task, now_ + minutes(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(dump("agent_turns"), turnsBefore);
  EXPECT_EQ(dump("agent_tasks"), tasksBefore);

  // A turn flagged again later (its stored flag lost) adds no second event.
  AgentTurn cleared = m2;
  cleared.Restart = false;
  cleared.Cause.clear();
  // Stored turns are keyed by task, thread and turn key, so this overwrites m2's record in place
  // with its flag removed.
  put("agent_turns", task + "|main|" + m2.Key, encodeJSON(agentTurnToJson(cleared)));
  // A new line is needed to make the next run do any work. The added turn reads 60,000 of its
  // 60,020 context tokens from the cache, so it earns no flag itself and the event count can only
  // change through m2.
  appendBytes(main_, assistantLine("x1", "2025-12-29T10:12:00Z", 10, 60000, 5) + "\n");
  ASSERT_EQ(*agentTaskIngest(task, now_ + minutes(2)), 1);
  EXPECT_TRUE(turnsByKey(task).at(m2.Key).Restart);
  EXPECT_EQ(events("e_restart_").size(), 3u);
}

// Covers a transcript that is read while its host is still writing it, and one that is replaced by
// a shorter version. In both cases the stored offset must stand directly after a newline.
TEST_F(IngestTest, PartialLinesTruncationAndRegrowth) {
  const std::string path = dir_ + "/grow.jsonl";
  const std::string task = sessionTask("claude-code", path);
  const std::string l1 = assistantLine("g1", "2025-12-29T10:00:00Z", 5000, 0, 3);
  const std::string l2 = assistantLine("g2", "2025-12-29T10:01:00Z", 100, 5000, 7);
  // The second line is cut after 40 bytes and has no newline. The run must count only the first
  // line and leave the offset at its end, the newline included.
  appendBytes(path, l1 + "\n" + l2.substr(0, 40));
  ASSERT_EQ(*agentTaskIngest(task, now_), 1);
  EXPECT_EQ(agentTaskGet(task, "", nullptr)->Files[0].Offset, static_cast<int64_t>(l1.size() + 1));

  // The last line, once complete, is read on the next run.
  appendBytes(path, l2.substr(40) + "\n");
  // The return value is 1 because only the second line is new; had the offset moved past the 40
  // bytes earlier, the rest would not parse as a line.
  ASSERT_EQ(*agentTaskIngest(task, now_), 1);
  EXPECT_EQ(agentTaskGet(task, "", nullptr)->Turns, 2);

  // Rewritten shorter than the offset: read again from the start, merged
  // with what is stored (no double counting).
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << l1 << "\n"; }
  // The run reports the one turn it read, although that turn was already stored. The second turn
  // is gone from the file but stays in the store, so the totals still cover both: output 3 + 7 =
  // 10 and cache writes 5000 + 100 = 5100.
  ASSERT_EQ(*agentTaskIngest(task, now_), 1);
  AgentTask t = *agentTaskGet(task, "", nullptr);
  EXPECT_EQ(t.Turns, 2);
  EXPECT_EQ(t.Tokens.Output, 10);
  EXPECT_EQ(t.Tokens.CacheWrite, 5100);
  EXPECT_EQ(t.Files[0].Offset, static_cast<int64_t>(l1.size() + 1));
}

// Gathers the cases in which a run reads no turns, and which of them are errors: an unknown task
// and a root without an open store fail with a message, while a task without a session or a
// readable file gives 0.
TEST_F(IngestTest, HostsWithoutReadersAndFilesThatAreNotRegular) {
  const std::string log = dir_ + "/rollout-codex.jsonl";
  appendBytes(log, assistantLine("c1", "2025-12-29T10:00:00Z", 10, 0, 1) + "\n");

  // Codex: its reader comes later, so the log stays unread and its entry
  // records no size or time (the first run with the reader reads it whole).
  const std::string codexTask = sessionTask("codex", log, "codex-conv");
  ASSERT_EQ(*agentTaskIngest(codexTask, now_), 0);
  AgentTask ct = *agentTaskGet(codexTask, "", nullptr);
  ASSERT_EQ(ct.Files.size(), 1u);
  // A recorded size and time would make the file look unchanged to a later run, which would then
  // skip it.
  EXPECT_EQ(ct.Files[0].Size, 0);
  EXPECT_EQ(ct.Files[0].Mod, 0);
  EXPECT_EQ(ct.Turns, 0);
  EXPECT_TRUE(agentTurnsOf(sdb_, codexTask).empty());

  // Cursor has no reader by design: the entry is brought up to date.
  const std::string cursorTask = sessionTask("cursor", log, "cursor-conv");
  ASSERT_EQ(*agentTaskIngest(cursorTask, now_), 0);
  AgentTask cu = *agentTaskGet(cursorTask, "", nullptr);
  ASSERT_EQ(cu.Files.size(), 1u);
  EXPECT_EQ(cu.Files[0].Size, static_cast<int64_t>(fs::file_size(log)));
  EXPECT_NE(cu.Files[0].Mod, 0);
  // The offset stays 0 since no line was consumed, even though size and time are filled in.
  EXPECT_EQ(cu.Files[0].Offset, 0);

  // A FIFO or a device never holds the run: such a file is not examined.
  const std::string fifo = dir_ + "/fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer appears, and /dev/zero has no end, so an
  // ingest that touched either would hang here instead of failing. The path goes into the host id
  // to give each file its own session.
  for (const std::string& p : {fifo, std::string("/dev/zero")}) {
    const std::string task = sessionTask("claude-code", p, "conv-" + p);
    ASSERT_EQ(*agentTaskIngest(task, now_), 0) << p;
    AgentTask t = *agentTaskGet(task, "", nullptr);
    ASSERT_EQ(t.Files.size(), 1u);
    EXPECT_EQ(t.Files[0].Size, 0) << p;
  }

  // A Codex session without a transcript path is found among the Codex
  // rollout files by its provider session id.
  {
    const std::string home = std::string(ZV_SOURCE_DIR) + "/tests/fixtures/transcripts/usage";
    // Points the lookup of the home directory at the fixtures and makes every environment variable
    // read as empty, so settings of the machine running the test have no influence.
    usage::setUsageEnv(
        usage::UsageEnv{[home] { return home; }, [](const char*) { return std::string(); }});
    auto files = agentTranscriptFiles(AgentSession{
        .AgentType = "codex", .ProviderSession = "2026-12-01T11-00-00-sess1", .Source = "hook"});
    // The default environment is restored before the ASSERT, because a failing ASSERT leaves the
    // test at once and would carry the fixture home into later tests.
    usage::setUsageEnv(usage::UsageEnv{});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Path,
              home + "/.codex/sessions/2026/12/01/rollout-2026-12-01T11-00-00-sess1.jsonl");
  }
  // A relative transcript names no file.
  EXPECT_TRUE(agentTranscriptFiles(
                  AgentSession{.AgentType = "claude-code", .Transcript = "conversation.jsonl"})
                  .empty());
  EXPECT_EQ(agentTaskIngest("t-none", now_).message(), "unknown task t-none");
  // A root whose store is not open is not opened by the ingest.
  const std::string closed = env_.makeRoot("closed");
  // The null store stands for a root that nobody has opened; session and task are still created
  // for it, so the ingest gets past the unknown-task check.
  auto cs = agentSessionEnsure(closed, nullptr, "claude-code", "closed-conv", "hook", now_);
  ASSERT_TRUE(cs);
  const std::string closedTask = agentTaskEnsureForSession(closed, nullptr, now_, *cs).ID;
  EXPECT_EQ(agentTaskIngest(closedTask, now_).message(), "no db for " + closed);
  // Checks the disk as well as the message: the failed run must not have created the database file
  // as a side effect.
  EXPECT_FALSE(fs::exists(projects::projectDataDir(closed) + "/sessions.db"));
  AgentTaskRequest req;
  req.Description = "no session yet";
  auto lone = agentTaskCreate(root_, sdb_, now_, req);
  ASSERT_TRUE(lone);
  EXPECT_EQ(*agentTaskIngest(lone->ID, now_), 0);
}

// Pairs of turns on both sides of the detection's limits. The earlier turn decides which cache
// lifetime applies, the later one supplies the token counts.
TEST(RestartDetection, Table) {
  const SysTime t0 = fromUnixSeconds(1767000000);
  // The prev fields are the earlier turn's cache writes; in, cw5, cw1h and cr belong to the later
  // turn, and together they make up its context.
  struct Case {
    const char* name;
    int64_t prevCW5, prevCW1h;
    seconds gap;
    int64_t in, cw5, cw1h, cr;
    const char* model;  // of the later turn
    bool compaction;    // one between the two turns
    bool rs, inv;
    const char* cause;
    double gapMin;
  };
  const char* son = "claude-sonnet-4-5";
  // A flag needs a context above 20,000 tokens, a cache read share under 5 percent and enough
  // rewritten tokens: 5,000 read of 100,000 is already too much, and 40,000 rewritten is too
  // little. A pause beyond the lifetime then makes it a restart, a shorter one an invalidation.
  // With 9,000 five-minute against 8,000 one-hour writes before it, a pause of 30 minutes is a
  // restart. Gaps are rounded but the text is cut to whole minutes: 61 min 50 s gives 61.8 and "61
  // min"; 435 s is 7.25 and gives 7.3.
  const Case cases[] = {
      {"pause over 5m", 5000, 0, minutes(7), 0, 100000, 0, 0, son, false, true, false,
       "cache expired: pause 7 min > TTL 5m", 7},
      {"within 5m", 5000, 0, minutes(3), 0, 100000, 0, 0, son, false, false, true,
       "prefix changed (tools, system prompt, effort or thinking)", 3},
      {"compaction between", 5000, 0, minutes(3), 0, 100000, 0, 0, son, true, false, true,
       "compaction", 3},
      {"model changed", 5000, 0, minutes(3), 0, 100000, 0, 0, "claude-opus-4-1", false, false, true,
       "model changed: claude-sonnet-4-5 -> claude-opus-4-1", 3},
      {"context 20000 exactly", 5000, 0, minutes(7), 0, 20000, 0, 0, son, false, false, false, "",
       7},
      {"context 20001", 5000, 0, minutes(7), 1, 20000, 0, 0, son, false, true, false,
       "cache expired: pause 7 min > TTL 5m", 7},
      {"reads 5 percent", 5000, 0, minutes(7), 0, 95000, 0, 5000, son, false, false, false, "", 7},
      {"rewrites below half", 5000, 0, minutes(7), 60000, 40000, 0, 0, son, false, false, false, "",
       7},
      {"1h cache within", 0, 8000, minutes(30), 0, 0, 90000, 0, son, false, false, true,
       "prefix changed (tools, system prompt, effort or thinking)", 30},
      {"1h cache expired", 0, 8000, minutes(61) + seconds(50), 0, 90000, 0, 0, son, false, true,
       false, "cache expired: pause 61 min > TTL 1h", 61.8},
      {"1h below 5m writes", 9000, 8000, minutes(30), 0, 90000, 0, 0, son, false, true, false,
       "cache expired: pause 30 min > TTL 5m", 30},
      {"gap rounds half away", 5000, 0, seconds(435), 0, 100, 0, 100000, son, false, false, false,
       "", 7.3},
  };
  for (const Case& c : cases) {
    AgentTurn prev{
        .Key = "a", .Thread = "main", .TS = t0, .Model = son, .CW5 = c.prevCW5, .CW1h = c.prevCW1h};
    AgentTurn next{.Key = "b",
                   .Thread = "main",
                   .TS = t0 + c.gap,
                   .Model = c.model,
                   .In = c.in,
                   .CW5 = c.cw5,
                   .CW1h = c.cw1h,
                   .CR = c.cr};
    // A stale flag of an earlier run on the first turn is cleared.
    prev.Restart = true;
    prev.Cause = "old";
    // The later turn is put first on purpose: the detection has to order by time itself and still
    // write its results into the caller's elements where they stand.
    std::vector<AgentTurn> turns = {next, prev};
    std::vector<SysTime> comp;
    // Half the gap places the compaction strictly between the two turns; the exact bounds are
    // checked after the loop.
    if (c.compaction) comp.push_back(t0 + c.gap / 2);
    agentDetectRestarts(turns, comp);
    const AgentTurn& a = turns[1];
    const AgentTurn& b = turns[0];
    EXPECT_FALSE(a.Restart || a.Inval || !a.Cause.empty() || a.GapMin != 0) << c.name;
    EXPECT_EQ(b.Restart, c.rs) << c.name;
    EXPECT_EQ(b.Inval, c.inv) << c.name;
    EXPECT_EQ(b.Cause, c.cause) << c.name;
    EXPECT_DOUBLE_EQ(b.GapMin, c.gapMin) << c.name;
  }
  // Threads are separate: another thread's earlier turn is no previous turn.
  std::vector<AgentTurn> two = {
      {.Key = "a", .Thread = "main", .TS = t0, .CW5 = 5000},
      {.Key = "b", .Thread = "agent-x", .TS = t0 + minutes(9), .CW5 = 90000}};
  agentDetectRestarts(two, {});
  EXPECT_FALSE(two[1].Restart || two[1].Inval);
  // Compaction bounds are included.
  AgentTurn p{.TS = t0}, q{.TS = t0 + minutes(1)};
  EXPECT_EQ(agentInvalidationCause({t0}, p, q), "compaction");
  EXPECT_EQ(agentInvalidationCause({q.TS}, p, q), "compaction");
  // The result is sorted as well as free of duplicates.
  EXPECT_EQ(agentUniqTimes({q.TS, t0, q.TS}), (std::vector<SysTime>{t0, q.TS}));
}

// Compares the predicted cache state of a session start with what the first turn shows. The start
// fields have to be stored before the ingest runs, because the ingest does the measuring.
TEST_F(IngestTest, CachePredictionMeasuredOnce) {
  const std::string task = sessionTask("claude-code", main_);
  // The first call carries a time slightly before the recorded start and must still be taken as
  // the first turn of that start, so the match allows for some lag.
  const SysTime start = at("2025-12-29T10:00:04Z");  // 0.9 s after the first call
  agentSessionUpdate(sdb_, code_, [&](AgentSession& s) {
    s.CachePredicted = "hot";
    s.CacheStartAt = start;
    s.CacheStartSource = "resume";
    s.CacheTTLMin = 60;
  });
  ASSERT_TRUE(agentTaskIngest(task, now_));
  AgentSession s = *agentSessionGet(code_, "", nullptr);
  EXPECT_EQ(s.CacheMeasured, "cold");  // the first call read nothing from the cache
  EXPECT_EQ(s.FirstTurnCacheRead, 0);
  EXPECT_EQ(s.FirstTurnCacheWrite, 12000);
  auto evs = events("e_cachestart_");
  ASSERT_EQ(evs.size(), 1u);
  // The start time in nanoseconds is part of the id, so a later start of the same session would
  // get an event of its own.
  EXPECT_EQ(evs[0].ID, "e_cachestart_" + code_ + "_" + std::to_string(unixNano(start)));
  EXPECT_EQ(evs[0].Summary, "session " + code_ +
                                " started cold (predicted hot): first turn read 0 from the "
                                "cache, wrote 12.0k");
  EXPECT_EQ(
      evs[0].DiffJSON,
      R"({"task_id":")" + task + R"(","session_id":")" + code_ +
          R"(","predicted":"hot","measured":"cold","start_source":"resume","first_turn_cache_read":0,"first_turn_cache_write":12000,"model":"claude-sonnet-4-5-20250929","ttl_min":60})");

  // Measured once per start; a prediction that holds writes no event.
  std::vector<AgentTurn> turns = agentTurnsOf(sdb_, task);
  // Imitates a second start by clearing the measured value and moving the start time; the call
  // below then measures directly, without another ingest.
  agentSessionUpdate(sdb_, code_, [&](AgentSession& x) {
    x.CachePredicted = "hot";
    x.CacheMeasured.clear();
    x.CacheStartAt = at("2025-12-29T10:10:30Z");
  });
  agentCacheMeasure(sdb_, code_, task, turns);
  EXPECT_EQ(agentSessionGet(code_, "", nullptr)->CacheMeasured, "hot");  // m5 read 60,000
  EXPECT_EQ(events("e_cachestart_").size(), 1u);
  // The prediction now disagrees with the measured "hot". Only the filled CacheMeasured keeps a
  // second event from being written.
  agentSessionUpdate(sdb_, code_, [&](AgentSession& x) { x.CachePredicted = "cold"; });
  agentCacheMeasure(sdb_, code_, task, turns);  // already measured: nothing
  EXPECT_EQ(events("e_cachestart_").size(), 1u);
}

// The turns are out of time order, with the sub-agent's both first in the list and latest in time,
// so list order, time order and the main-thread rule each give a different result.
TEST(UsageLeastForms, TotalsCacheShareAndTokenText) {
  std::vector<AgentTurn> turns = {
      {.Thread = "agent-a", .TS = fromUnixSeconds(300), .Model = "m2", .In = 1, .CW1h = 5},
      {.Thread = "main",
       .TS = fromUnixSeconds(100),
       .Model = "m1",
       .In = 10,
       .Out = 2,
       .CW5 = 30,
       .CR = 60,
       .Restart = true},
      {.Thread = "main",
       .TS = fromUnixSeconds(200),
       .Model = "m1",
       .In = 5,
       .CW1h = 7,
       .CR = 8,
       .Inval = true},
  };
  AgentTotals t = agentTotals(turns);
  EXPECT_EQ(t.Turns, 3);
  EXPECT_EQ(t.Tokens.Input, 16);
  EXPECT_EQ(t.Tokens.CacheWrite, 30);
  EXPECT_EQ(t.Tokens.CacheWrite1h, 12);
  EXPECT_EQ(t.Tokens.CacheRead, 68);
  EXPECT_EQ(t.Restarts, 1);
  EXPECT_EQ(t.Invalidations, 1);
  EXPECT_EQ(t.First, fromUnixSeconds(100));
  EXPECT_EQ(t.Last, fromUnixSeconds(300));
  // The turn at 200 has 5 + 7 + 8 = 20; the sub-agent's turn at 300 is later but does not count.
  EXPECT_EQ(t.LastContext, 20);  // the latest main-thread turn
  EXPECT_TRUE(t.TTL1h);
  // The order follows the list and not the clock, so m2 comes first.
  EXPECT_EQ(t.Models, (std::vector<std::string>{"m2", "m1"}));
  EXPECT_FALSE(t.CostKnown);
  EXPECT_FALSE(agentTotals({}).CostKnown);

  UsageTokens u;
  EXPECT_EQ(cachePct(u), 0);
  u.Input = 1;
  u.CacheWrite = 1;
  u.CacheRead = 1;
  // One read among three tokens is 33.3 percent; the one-hour write below makes it one among four.
  EXPECT_DOUBLE_EQ(cachePct(u), 33.3);
  u.CacheWrite1h = 1;
  EXPECT_DOUBLE_EQ(cachePct(u), 25);

  // The unit is chosen from the raw count before rounding, so 999,999 reads "1000.0k" and not
  // "1.0M". Billions carry two decimals, the smaller units one.
  const std::pair<int64_t, const char*> human[] = {{0, "0"},
                                                   {999, "999"},
                                                   {1000, "1.0k"},
                                                   {12345, "12.3k"},
                                                   {999999, "1000.0k"},
                                                   {1000000, "1.0M"},
                                                   {999999999, "1000.0M"},
                                                   {1000000000, "1.00B"},
                                                   {2345678901, "2.35B"}};
  for (auto [n, want] : human)
    EXPECT_EQ(usageHumanTokens(n), want) << n;
}

}  // namespace
}  // namespace zv::agents
