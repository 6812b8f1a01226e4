/*
 * Drives the task functions on the fixture's project root_ and its database sdb_, comparing what
 * the registry returns with what was stored. Most cases need a session first: agentSessionEnsure
 * makes it, agentTaskEnsureForSession links a task to it, and checkpoints and reads are then
 * counted on that task through the session code. An agentic task goes the other way, created first
 * and taken over by a later session. Times are offsets from now_, so expected stamps can be
 * compared exactly.
 */
#include "agents/tasks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agents/testing/env.h"
#include "base/hash.h"
#include "base/testing/files.h"
#include "base/text.h"

namespace zv::agents {
namespace {

using std::chrono::minutes;
using testing::AgentsTest;

using zv::testing::writeFile;

TEST_F(AgentsTest, TaskOfASessionIsMadeOnceAndLinked) {
  auto s = agentSessionEnsure(root_, sdb_, "claude-code", "conv", "hook", now_);
  ASSERT_TRUE(s);
  AgentTask t = agentTaskEnsureForSession(root_, sdb_, now_, *s);
  EXPECT_EQ(t.ID, "t-" + s->ID);
  EXPECT_EQ(t.Kind, "session");
  EXPECT_EQ(t.StartedBy, "user");
  EXPECT_EQ(t.Status, "running");
  EXPECT_EQ(t.SessionID, s->ID);
  EXPECT_EQ(t.Provider, "anthropic");
  EXPECT_EQ(agentSessionGet(s->ID, "", nullptr)->TaskID, t.ID);
  EXPECT_EQ(decodeAgentSession(stored("agent_sessions", s->ID))->TaskID, t.ID);
  auto j = parseJSON(stored("agent_tasks", t.ID));
  ASSERT_TRUE(j && j->is_object());
  for (const char* k : {"created", "updated", "ended", "first_turn", "last_turn", "last_checkpoint",
                        "tokens", "cost_usd", "cost_known", "reads"})
    EXPECT_TRUE(j->contains(k)) << k;
  // A time that was never set is stored as the first day of year 1 instead of being left out,
  // while an empty files list and a zero one-hour cache write have no key at all.
  EXPECT_EQ((*j)["ended"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j->contains("files"));
  EXPECT_FALSE((*j)["tokens"].contains("cache_write_1h"));

  // Dumps of both buckets show a write to either record; the next call passes a time one minute
  // later, so a fresh save could not hide behind equal stamps.
  const std::string tasksBefore = dump("agent_tasks"), sessBefore = dump("agent_sessions");
  // Fetched again because s was returned before the link was made and does not carry the task id.
  AgentSession again = *agentSessionGet(s->ID, "", nullptr);
  EXPECT_EQ(agentTaskEnsureForSession(root_, sdb_, now_ + minutes(1), again).ID, t.ID);
  EXPECT_EQ(dump("agent_tasks"), tasksBefore);
  EXPECT_EQ(dump("agent_sessions"), sessBefore);
  EXPECT_EQ(agentTasksFor(root_, sdb_).size(), 1u);

  // A session naming a task the registry does not know gets its own again.
  agentSessionUpdate(sdb_, s->ID, [](AgentSession& x) { x.TaskID = "t-unknown"; });
  // The id is made from the session code, so the repair arrives at the same task as before and
  // adds no second one.
  AgentTask fixed =
      agentTaskEnsureForSession(root_, sdb_, now_, *agentSessionGet(s->ID, "", nullptr));
  EXPECT_EQ(fixed.ID, t.ID);
  EXPECT_EQ(agentSessionGet(s->ID, "", nullptr)->TaskID, t.ID);

  agentTaskCheckpoint(s->ID, now_ + minutes(2));
  auto cp = agentTaskGet(t.ID, "", nullptr);
  EXPECT_EQ(cp->Checkpoints, 1);
  EXPECT_EQ(cp->LastCheckpoint, now_ + minutes(2));
  EXPECT_EQ(decodeAgentTask(stored("agent_tasks", t.ID))->Checkpoints, 1);
}

TEST_F(AgentsTest, AgenticTasks) {
  AgentTaskRequest req;
  req.Description = "  fix   the\tparser  ";
  req.AgentType = "OpenAI";
  req.ProviderSession = "Sess-42";
  // The text is 3999 + 2 characters but 4003 bytes. The cut counts characters, so the first
  // two-byte character stays whole as number 4000 and the second is dropped.
  req.Brief = std::string(3999, 'b') + "\xC3\xA9\xC3\xA9";  // 4001 characters
  auto t = agentTaskCreate(root_, sdb_, now_, req);
  ASSERT_TRUE(t) << t.message();
  EXPECT_EQ(t->Kind, "agentic");
  EXPECT_EQ(t->StartedBy, "user");
  EXPECT_EQ(t->Description, "fix the parser");
  EXPECT_EQ(t->AgentType, "codex");
  EXPECT_EQ(t->Provider, "openai");
  EXPECT_EQ(runeCount(t->Brief), 4000u);
  EXPECT_TRUE(hasSuffix(t->Brief, "\xC3\xA9"));
  EXPECT_TRUE(hasPrefix(t->ID, "t-" + dayKey(now_) + "-")) << t->ID;
  EXPECT_EQ(t->ID.size(), 2 + 8 + 1 + 6u);
  EXPECT_TRUE(t->SessionID.empty());

  // The first session with that provider session (any case) adopts it.
  auto s = agentSessionEnsure(root_, sdb_, "codex", "sess-42", "hook", now_);
  AgentTask adopted = agentTaskEnsureForSession(root_, sdb_, now_, *s);
  EXPECT_EQ(adopted.ID, t->ID);
  EXPECT_EQ(adopted.SessionID, s->ID);
  EXPECT_EQ(adopted.Kind, "agentic");
  EXPECT_EQ(agentSessionGet(s->ID, "", nullptr)->TaskID, t->ID);

  AgentTaskRequest longDesc;
  longDesc.Description = std::string(500, 'd');
  auto ld = agentTaskCreate(root_, sdb_, now_, longDesc);
  ASSERT_TRUE(ld);
  // The limit of 300 counts bytes of the text itself; the ellipsis that marks the cut adds its 3
  // UTF-8 bytes on top.
  EXPECT_LE(ld->Description.size(), 300u + 3);
  EXPECT_TRUE(hasSuffix(ld->Description, "\xE2\x80\xA6"));

  const struct {
    const char* startedBy;
    const char* description;
    std::string providerSession;
    const char* error;
  } refusals[] = {
      {"User", "x", "", "started_by must be user, coordinator or mcp-agent"},
      {"coordinator", " \t ", "", "description is required"},
      {"mcp-agent", "x", std::string(201, 'p'), "provider_session is not a valid id"},
      {"", "x", "with space", "provider_session is not a valid id"},
      {"", "x", "caf\xC3\xA9", "provider_session is not a valid id"},
  };
  // The count taken here must be the same after the loop: a refused request leaves no task behind.
  size_t before = agentTasksFor(root_, sdb_).size();
  for (const auto& r : refusals) {
    AgentTaskRequest q;
    q.StartedBy = r.startedBy;
    q.Description = r.description;
    q.ProviderSession = r.providerSession;
    auto res = agentTaskCreate(root_, sdb_, now_, q);
    ASSERT_FALSE(res) << r.error;
    EXPECT_EQ(res.message(), r.error);
  }
  EXPECT_EQ(agentTasksFor(root_, sdb_).size(), before);
}

TEST_F(AgentsTest, ReadInfo) {
  const std::string dir = env_.makeRoot("files");
  const struct {
    std::string content;
    int64_t from, limit;
    int64_t wantFrom, wantTo, wantChars;
  } cases[] = {
      {"a\nb", 0, 0, 1, 2, 3},
      {"a\n", 0, 0, 1, 1, 2},
      {"", 0, 0, 1, 1, 0},
      {"a\r\nb\n", 1, 1, 1, 1, 3},  // the carriage return counts
      {"a\nb\nc\n", 2, 1, 2, 2, 2},
      {"a\nb", 5, 10, 5, 4, 0},             // window past the end
      {"\xC3\xA9\xFF\n", -3, -1, 1, 1, 3},  // one character, one invalid byte, the LF
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string p = dir + "/f" + std::to_string(i++);
    writeFile(p, c.content);
    auto r = agentReadInfo(p, c.from, c.limit);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->from, c.wantFrom) << i;
    EXPECT_EQ(r->to, c.wantTo) << i;
    EXPECT_EQ(r->chars, c.wantChars) << i;
    // The hash covers the whole file whatever the window, so two reads of different lines of one
    // file share it.
    EXPECT_EQ(r->hash, sha256Hex(c.content).substr(0, 32));
  }
  // Limits: 32 MiB is read, one byte more is not; a folder, a missing file
  // and a FIFO (which must not block the caller) are not measured.
  std::string big = dir + "/big", bigger = dir + "/bigger";
  for (auto [p, n] : {std::pair{big, 33554432}, std::pair{bigger, 33554433}}) {
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Setting the length is enough to test the size limit; no 32 MiB of data has to be written.
    ASSERT_EQ(::ftruncate(fd, n), 0);
    ::close(fd);
  }
  EXPECT_TRUE(agentReadInfo(big, 1, 1));
  EXPECT_FALSE(agentReadInfo(bigger, 1, 1));
  EXPECT_FALSE(agentReadInfo(dir, 1, 1));
  EXPECT_FALSE(agentReadInfo(dir + "/missing", 1, 1));
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever opens the FIFO, so a blocking open for reading would hang the test here instead
  // of failing it.
  EXPECT_FALSE(agentReadInfo(fifo, 1, 1));
}

TEST_F(AgentsTest, RecordReads) {
  auto s = agentSessionEnsure(root_, sdb_, "claude-code", "reader", "hook", now_);
  EXPECT_FALSE(agentTaskRecordRead(s->ID, "main", "src/a.txt", 1, 0, now_));  // no task yet
  AgentTask t = agentTaskEnsureForSession(root_, sdb_, now_, *s);
  std::filesystem::create_directories(root_ + "/src");
  writeFile(root_ + "/src/a.txt", "one\ntwo\n");
  const std::string outside = env_.makeRoot("elsewhere") + "/b.txt";
  writeFile(outside, "x");
  EXPECT_TRUE(agentTaskRecordRead(s->ID, "main", "src/a.txt", 2, 0, now_ + minutes(1)));
  EXPECT_TRUE(agentTaskRecordRead(s->ID, "agent-x", outside, 0, 0, now_ + minutes(2)));
  // Neither a missing file nor an empty path may touch the counters: the totals below stay at 2
  // reads and 4 + 1 = 5 characters.
  EXPECT_FALSE(agentTaskRecordRead(s->ID, "main", "src/none.txt", 0, 0, now_ + minutes(3)));
  EXPECT_FALSE(agentTaskRecordRead(s->ID, "main", "", 0, 0, now_ + minutes(3)));
  std::vector<AgentRead> reads = agentReadsOf(sdb_, t.ID);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].Path, "src/a.txt");
  EXPECT_EQ(reads[0].From, 2);
  EXPECT_EQ(reads[0].To, 2);
  EXPECT_EQ(reads[0].Chars, 4);
  EXPECT_EQ(reads[0].Thread, "main");
  EXPECT_EQ(reads[0].TS, now_ + minutes(1));
  // A file outside the root keeps its absolute path, whereas the one inside is kept relative to
  // the root.
  EXPECT_EQ(reads[1].Path, outside);
  EXPECT_EQ(reads[1].Thread, "agent-x");
  auto keys = projects::testing::mdbKeys(sdb_->sessions()->path(), "agent_reads");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], agentReadKey(t.ID, now_ + minutes(1)));
  auto after = agentTaskGet(t.ID, "", nullptr);
  EXPECT_EQ(after->Reads, 2);
  EXPECT_EQ(after->ReadChars, 5);
  EXPECT_TRUE(agentReadsOf(nullptr, t.ID).empty());
}

}  // namespace
}  // namespace zv::agents
