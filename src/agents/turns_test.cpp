/*
 * Checks the two turn decoders, the transcript parser and the turn key against literal texts. The
 * decoder test sends each text through both decoders and wants the same verdict and the same
 * fields, then compares one round trip with the record it started from. The parser test runs an
 * in-memory transcript through agentParseClaude and finds the turns by agentTurnKey. Its expected
 * keys come from the function under test, so the last test ties that function to fixed digests.
 */
#include "agents/turns.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zv::agents {
namespace {

// The fast decoder gives the tree decoder's turn for every text, its own
// and the ones it hands over.
TEST(AgentTurnDecode, FastAndTreeAgree) {
  // Every field gets a value other than its default, so a field lost on the way shows up as a
  // difference. CR does not fit in 32 bits, TS carries nanoseconds, and 7.25 has an exact binary
  // form, so plain == works on it.
  AgentTurn full;
  full.Key = "0123456789abcdef";
  full.Thread = "agent-x";
  full.TS = fromUnixNano(1'767'000'000'123'456'789);
  full.Model = "claude-sonnet-4-20250514";
  full.In = 1;
  full.Out = 2;
  full.CW5 = 3;
  full.CW1h = 4;
  full.CR = 9'000'000'000;
  full.Restart = true;
  full.Inval = true;
  full.Cause = "pause 7 min";
  full.GapMin = 7.25;
  // The full record must stay first: the round trip below reads texts[0]. The later texts cover
  // keys in other letter case, a repeated key, values of the wrong type, an integer above the
  // int64_t range, nulls, unknown keys, invalid UTF-8, a non-object and broken JSON.
  const std::string texts[] = {
      encodeJSON(agentTurnToJson(full)),
      encodeJSON(agentTurnToJson(AgentTurn{})),
      R"({"k":"a","th":"main","in":5,"gap":3})",
      R"({"K":"upper","TH":"main","In":7})",
      R"({"k":"a","k":"b"})",
      R"({"k":"a","in":5.0,"out":"7","rs":1,"gap":"x"})",
      R"({"k":"a","in":18446744073709551615,"cr":-4})",
      R"({"k":null,"m":"x","extra":{"in":9},"cause":"café"})",
      "{\"k\":\"bad \xff utf8\"}",
      R"([1,2])",
      R"(not json)",
  };
  // Compares member by member; a field added to AgentTurn must be added here too, or the decoders
  // could differ in it unnoticed.
  auto same = [](const AgentTurn& a, const AgentTurn& b) {
    return a.Key == b.Key && a.Thread == b.Thread && a.TS == b.TS && a.Model == b.Model &&
           a.In == b.In && a.Out == b.Out && a.CW5 == b.CW5 && a.CW1h == b.CW1h && a.CR == b.CR &&
           a.Restart == b.Restart && a.Inval == b.Inval && a.Cause == b.Cause &&
           a.GapMin == b.GapMin;
  };
  for (const std::string& text : texts) {
    Result<AgentTurn> tree = decodeAgentTurn(text);
    Result<AgentTurn> quick = decodeAgentTurnFast(text);
    // Must be an ASSERT: the next line dereferences both results after testing only the tree's.
    ASSERT_EQ(tree.isOk(), quick.isOk()) << text;
    if (tree.isOk()) EXPECT_TRUE(same(*tree, *quick)) << text;
  }
  // Agreement alone would miss a mistake both decoders share, so this compares with the original
  // record.
  Result<AgentTurn> back = decodeAgentTurnFast(texts[0]);
  ASSERT_TRUE(back.isOk());
  EXPECT_TRUE(same(*back, full));
}

TEST(ClaudeParse, TurnsThreadsAndCompactions) {
  const std::string lines =
      // Three lines of one message: the larger counts, the first time.
      R"({"type":"assistant","timestamp":"2025-12-29T10:00:00Z","requestId":"r1","uuid":"u1","message":{"id":"m1","model":"claude-x","usage":{"input_tokens":5,"output_tokens":1,"cache_creation_input_tokens":100,"cache_read_input_tokens":7,"cache_creation":{"ephemeral_1h_input_tokens":30}}}})"
      "\n"
      R"({"type":"assistant","timestamp":"2025-12-29T10:00:01Z","requestId":"r1","uuid":"u2","message":{"id":"m1","model":"claude-x","usage":{"input_tokens":5,"output_tokens":1}}})"
      "\r\n"
      R"({"type":"assistant","timestamp":"2025-12-29T10:00:02Z","requestId":"r1","uuid":"u3","message":{"id":"m1","model":"claude-x","usage":{"input_tokens":5,"output_tokens":412}}})"
      "\n"
      // No turn: a synthetic model, no usage, a user line, a broken line.
      R"({"type":"assistant","timestamp":"2025-12-29T10:01:00Z","message":{"id":"m2","model":"<synthetic>","usage":{"input_tokens":1}}})"
      "\n"
      R"({"type":"assistant","timestamp":"2025-12-29T10:01:00Z","message":{"id":"m3","model":"claude-x"}})"
      "\n"
      R"({"type":"user","message":{"usage":{}},"x":"assistant"})"
      "\n"
      R"({"type":"assistant","usage" broken)"
      "\n"
      // A sidechain line of the main file goes to the sub-agent's thread.
      R"({"type":"assistant","isSidechain":true,"agentId":"abc","timestamp":"2025-12-29T10:02:00Z","uuid":"u9","message":{"model":"claude-y","usage":{"input_tokens":2}}})"
      "\n"
      R"({"type":"system","subtype":"compact_boundary","timestamp":"2025-12-29T10:03:00Z"})"
      "\n"
      // The last line has no line feed yet: not read.
      R"({"type":"assistant","timestamp":"2025-12-29T10:04:00Z","message":{"id":"m9","model":"claude-x","usage":{"input_tokens":1}}})";
  ClaudeParseResult r = agentParseClaude(textByteSource(lines), "main");
  ASSERT_TRUE(r.status.isOk());
  // Counting stops just behind the last line feed, so the unfinished m9 line stays outside
  // consumed and gives no turn.
  EXPECT_EQ(r.parse.consumed, static_cast<int64_t>(lines.rfind('\n') + 1));
  // Two turns remain: the three m1/r1 lines merged into one, and the sidechain line u9.
  ASSERT_EQ(r.parse.turns.size(), 2u);
  const AgentTurn& t = r.parse.turns.at(agentTurnKey("m1", "r1", ""));
  EXPECT_EQ(t.Out, 412);
  EXPECT_EQ(t.In, 5);
  EXPECT_EQ(t.CW1h, 30);
  // The 5-minute share is what the 1-hour share leaves of all cache writes: 100 - 30 = 70. The two
  // later lines carry no cache counts and must not lower it.
  EXPECT_EQ(t.CW5, 70);
  EXPECT_EQ(t.CR, 7);
  EXPECT_EQ(t.TS, parseRFC3339("2025-12-29T10:00:00Z").value());
  EXPECT_EQ(t.Thread, "main");
  // This line has no message id, so its key comes from the uuid.
  const AgentTurn& side = r.parse.turns.at(agentTurnKey("", "", "u9"));
  EXPECT_EQ(side.Thread, "agent-abc");
  ASSERT_EQ(r.parse.compactions.size(), 1u);
  EXPECT_EQ(r.parse.compactions[0], parseRFC3339("2025-12-29T10:03:00Z").value());

  // In a sub-agent's own file the thread is the file's.
  ClaudeParseResult sub = agentParseClaude(textByteSource(lines), "agent-abc");
  EXPECT_EQ(sub.parse.turns.at(agentTurnKey("m1", "r1", "")).Thread, "agent-abc");
}

TEST(TurnKey, IsTheHashPrefix) {
  // sha256("m|r") and sha256("u|x"), first 16 hex digits.
  EXPECT_EQ(agentTurnKey("m", "r", "ignored"), "7cbc6d3104b3919f");
  // Without a message id the request id "r" plays no part: the hashed text is "u|x".
  EXPECT_EQ(agentTurnKey("", "r", "x"), "7b7166f23160b0fd");
}

}  // namespace
}  // namespace zv::agents
