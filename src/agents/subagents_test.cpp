/*
 * Exercises the sub-agent helpers in two ways. Id checks, type cleaning and the model summaries
 * run on plain tables of values, while the child session test works against a registry, a store
 * and a transcript on disk. That test is one continuous story: the parent must exist before the
 * child, and later steps rely on the records left by earlier ones.
 */
#include "agents/subagents.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "agents/testing/env.h"

namespace zv::agents {
namespace {

using std::chrono::minutes;
using testing::AgentsTest;

// Builds one transcript line, ending in a line feed. The arguments are spliced in as they are, so
// they must not need JSON escaping. The request id is derived from msgID, so lines with different
// message ids also differ in request id.
std::string assistantLine(const std::string& msgID, const std::string& model,
                          const std::string& ts) {
  return R"({"type":"assistant","timestamp":")" + ts + R"(","requestId":"r-)" + msgID +
         R"(","message":{"id":")" + msgID + R"(","model":")" + model +
         R"(","usage":{"input_tokens":1,"output_tokens":2}}})" + "\n";
}

// Ids are accepted or refused as a whole: 64 characters pass and 65 fail, and spaces are tolerated
// around an id but not inside it.
TEST(SubagentIDs, ValidationAndTypes) {
  const struct {
    std::string id;
    bool ok;
  } ids[] = {{"a1_b.c-d", true},
             {" abc ", true},
             {std::string(64, 'x'), true},
             {std::string(65, 'x'), false},
             {"a b", false},
             {"", false},
             {"a/b", false},
             {"\xC3\xA9", false}};
  for (const auto& c : ids)
    EXPECT_EQ(agentSubagentIDValid(c.id), c.ok) << c.id;
  // Types are repaired where ids would be refused: 70 letters are cut to 64. A tab or a non-ASCII
  // letter empties the whole type instead of being dropped from it.
  const struct {
    std::string in, out;
  } types[] = {{" Explore ", "Explore"},
               {std::string(70, 'e'), std::string(64, 'e')},
               {"caf\xC3\xA9", ""},
               {"a\tb", ""},
               {"Plan mode", "Plan mode"}};
  for (const auto& c : types)
    EXPECT_EQ(cleanSubagentType(c.in), c.out) << c.in;
}

TEST_F(AgentsTest, ChildSessions) {
  // The parent's transcript with the sub-agent's beside it.
  const std::string dir = env_.makeRoot("host");
  const std::string transcript = dir + "/conv.jsonl";
  std::filesystem::create_directories(dir + "/conv/subagents");
  // The lines are out of time order on purpose: "<synthetic>" has the latest time, 10:09, and must
  // be passed over, which leaves claude-sonnet at 10:05. The temporary stream closes at the end of
  // the statement, so the file is complete before it is read.
  std::ofstream(dir + "/conv/subagents/agent-a1.jsonl")
      << assistantLine("m1", "claude-haiku", "2025-12-29T10:00:00Z")
      << assistantLine("m2", "<synthetic>", "2025-12-29T10:09:00Z")
      << assistantLine("m3", "claude-sonnet", "2025-12-29T10:05:00Z");

  auto parent = agentSessionEnsure(root_, sdb_, "claude-code", "conv", "hook", now_);
  ASSERT_TRUE(parent);
  // The returned copy replaces parent, because the calls below take the transcript path and the
  // user from the session passed to them.
  parent = agentSessionUpdate(sdb_, parent->ID, [&](AgentSession& s) {
    s.Transcript = transcript;
    s.User = "kim";
  });
  EXPECT_FALSE(agentSubKnown("a1", *parent));
  auto child = agentSubSessionEnsure(root_, sdb_, " a1 ", "Explore", *parent, now_);
  ASSERT_TRUE(child);
  // The child's code comes from the conversation id, "#" and the trimmed sub-agent id, so the same
  // pair leads back to the same child.
  EXPECT_EQ(child->ID, agentSessionCode("claude-code", "conv#a1"));
  EXPECT_EQ(child->Name, "Claude Code 1 \xC2\xB7 Explore");
  EXPECT_EQ(child->Parent, parent->ID);
  EXPECT_EQ(child->SubagentID, "a1");
  EXPECT_EQ(child->Model, "claude-sonnet");
  EXPECT_EQ(child->User, "kim");
  EXPECT_EQ(child->Source, "hook");
  EXPECT_TRUE(agentSubKnown("a1", *parent));
  // Reads the record back from the store, which shows that the parent link was saved and not just
  // held in memory.
  EXPECT_EQ(decodeAgentSession(stored("agent_sessions", child->ID))->Parent, parent->ID);

  // A new type changes the type, not the name; an ended child works again.
  agentSessionUpdate(sdb_, child->ID, [](AgentSession& s) {
    s.Status = "ended";
    s.EndReason = "stop";
  });
  auto again = agentSubSessionEnsure(root_, sdb_, "a1", "Plan", *parent, now_ + minutes(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SubagentType, "Plan");
  EXPECT_EQ(again->Name, "Claude Code 1 \xC2\xB7 Explore");
  EXPECT_EQ(again->Status, "active");
  EXPECT_EQ(again->EndReason, "");

  // No type, a relative transcript: the child is made, its model unknown.
  AgentSession rel = *parent;
  rel.Transcript = "conv.jsonl";
  // The type holds a non-ASCII letter, so it is cleaned to nothing and the name falls back to
  // "subagent".
  auto plain = agentSubSessionEnsure(root_, sdb_, "b2", "caf\xC3\xA9", rel, now_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Name, "Claude Code 1 \xC2\xB7 subagent");
  EXPECT_EQ(plain->Model, "");
  // Children are not counted for the next top-level name.
  EXPECT_EQ(agentSessionEnsure(root_, sdb_, "claude-code", "conv2", "hook", now_)->Name,
            "Claude Code 2");

  EXPECT_FALSE(agentSubSessionEnsure(root_, sdb_, "bad id", "", *parent, now_));
  AgentSession noHost = *parent;
  // "a1" already has a child here, so the refusal comes from the missing provider session alone.
  noHost.ProviderSession.clear();
  EXPECT_FALSE(agentSubSessionEnsure(root_, sdb_, "a1", "", noHost, now_));

  // Models after an ingest reach existing children only.
  std::map<std::string, AgentTurn> turns;
  // A turn's thread is "agent-" and the sub-agent id. "agent-a1" finds the child made above;
  // "agent-zz" has none, and the last check shows that none is made for it.
  turns["agent-a1|k1"] = AgentTurn{"k1", "agent-a1", now_, "claude-opus"};
  turns["agent-zz|k2"] = AgentTurn{"k2", "agent-zz", now_, "claude-opus"};
  agentSubModelsFromTurns(sdb_, turns, *parent);
  EXPECT_EQ(agentSessionGet(child->ID, "", nullptr)->Model, "claude-opus");
  EXPECT_FALSE(agentSubKnown("zz", *parent));
}

TEST(SessionModels, OfTurnsAndSpans) {
  SysTime t0 = fromUnixSeconds(1767000000);
  auto at = [&](int min) { return t0 + minutes(min); };
  std::vector<AgentTurn> turns = {
      {"1", "main", at(0), "A"},
      {"2", "agent-x", at(5), "B"},
      {"3", "main", at(6), "<synthetic>"},
      {"4", "main", at(7), ""},
  };
  // The main thread wins over the later sub-agent turn B, and its synthetic and empty models are
  // skipped, leaving A.
  EXPECT_EQ(agentSessionModelOf(turns), "A");
  // With no usable model on the main thread, the sub-agent's model is taken.
  EXPECT_EQ(agentSessionModelOf({turns[1], turns[2]}), "B");
  EXPECT_EQ(agentSessionModelOf({turns[2], turns[3]}), "");

  // Each model is listed once, ordered by its last use: in A, A, B, A the last B is at minute 1 +
  // 1 = 2 and the last A at minute 3, hence B before A.
  const struct {
    std::vector<std::string> models;  // one turn per minute from t0
    int from, to;
    std::string want;
  } spans[] = {
      {{"A", "A", "B", "A"}, 0, 10, "B \xE2\x86\x92 A"},
      {{"A", "B"}, 0, 10, "A \xE2\x86\x92 B"},
      {{"A", "B", "C"}, 0, 2, "A \xE2\x86\x92 B"},  // the turn at the end is not counted
      {{"A", "B", "C"}, 1, 3, "B \xE2\x86\x92 C"},  // the one at the start is
      {{}, 0, 10, ""},
  };
  for (const auto& c : spans) {
    std::vector<AgentTurn> list;
    for (size_t i = 0; i < c.models.size(); ++i)
      list.push_back({std::to_string(i), "main", at(static_cast<int>(i)), c.models[i]});
    // Minute 1 lies inside every span of the table, so Z would show up if turns of other threads
    // were counted.
    list.push_back({"other", "agent-y", at(1), "Z"});
    EXPECT_EQ(agentDayModels(list, "main", at(c.from), at(c.to)), c.want);
  }
}

}  // namespace
}  // namespace zv::agents
