#include "agents/announce.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::agents {
namespace {

using namespace std::chrono_literals;

const SysTime t0 = SysTime{} + std::chrono::hours(24 * 365 * 50);

TEST(AgentArgsHash, CanonicalArguments) {
  // Same value, other spacing and member order, 1 against 1.0: one hash.
  const std::string h = agentArgsHash(R"({"q":"x","n":{"b":1,"a":[1,2]}})");
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(agentArgsHash(R"( { "n" : { "a" : [ 1.0, 2 ], "b" : 1 }, "q" : "x" } )"), h);
  EXPECT_NE(agentArgsHash(R"({"q":"x","n":{"b":1,"a":[2,1]}})"), h);
  // Empty, null and undecodable arguments hash as {}.
  const std::string empty = agentArgsHash("{}");
  for (const char* e : {"", "  ", "null", "{not json"})
    EXPECT_EQ(agentArgsHash(e), empty) << e;
  EXPECT_NE(agentArgsHash("[]"), empty);
}

TEST(AgentToolShortName, AfterTheLastDoubleUnderscore) {
  EXPECT_EQ(agentToolShortName("mcp__srv__memory_get"), "memory_get");
  EXPECT_EQ(agentToolShortName("mcp__my__srv__ code_lock "), "code_lock");
  EXPECT_EQ(agentToolShortName("memory_get"), "memory_get");
}

TEST(Announcements, MatchedOnceWithinThirtySecondsFromOneSession) {
  const std::string h = agentArgsHash(R"({"q":"x"})");
  std::deque<AgentAnnounce> l;
  announceAppend(l, {"cc-00000001", "memory_get", h, t0});
  // Another tool or other arguments do not match; the call itself matches
  // once across spacing.
  EXPECT_EQ(announceMatch(l, "memory_set", h, t0 + 1s), "");
  EXPECT_EQ(announceMatch(l, "memory_get", agentArgsHash(R"({"q":"y"})"), t0 + 1s), "");
  EXPECT_EQ(announceMatch(l, "memory_get", agentArgsHash(R"({ "q" : "x" })"), t0 + 1s),
            "cc-00000001");
  EXPECT_EQ(announceMatch(l, "memory_get", h, t0 + 1s), "");

  // 30 s old no longer matches.
  announceAppend(l, {"cc-00000001", "memory_get", h, t0});
  EXPECT_EQ(announceMatch(l, "memory_get", h, t0 + 30s), "");
  EXPECT_EQ(announceMatch(l, "memory_get", h, t0 + 29s), "cc-00000001");

  // Two sessions announcing the same call: ambiguous, nothing removed.
  announceAppend(l, {"cc-00000001", "code_lock", h, t0});
  announceAppend(l, {"cc-00000002", "code_lock", h, t0 + 1s});
  EXPECT_EQ(announceMatch(l, "code_lock", h, t0 + 2s), "");
  EXPECT_EQ(l.size(), 2u);
  // The same session twice is not ambiguous: the first is taken.
  l.pop_back();
  announceAppend(l, {"cc-00000001", "code_lock", h, t0 + 3s});
  EXPECT_EQ(announceMatch(l, "code_lock", h, t0 + 4s), "cc-00000001");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l.front().At, t0 + 3s);
}

TEST(Announcements, KeepsTheLast256AndDropsOldOnes) {
  std::deque<AgentAnnounce> l;
  for (int i = 0; i < 300; ++i)
    announceAppend(l, {"cc-" + std::to_string(10000000 + i), "t", std::to_string(i), t0 + 1ms * i});
  ASSERT_EQ(l.size(), 256u);
  EXPECT_EQ(l.front().Hash, "44");
  EXPECT_EQ(announceMatch(l, "t", "43", t0 + 1s), "");
  EXPECT_EQ(announceMatch(l, "t", "44", t0 + 1s), "cc-10000044");
  // An announcement 30 s after the others drops them all.
  announceAppend(l, {"cc-00000009", "t", "x", t0 + 30s + 300ms});
  EXPECT_EQ(l.size(), 1u);
}

}  // namespace
}  // namespace zv::agents
