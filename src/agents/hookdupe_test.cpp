/*
 * Drives the repeat check through its public functions with hand-picked times, so no test sleeps
 * or reads the clock. Each test runs against a services object of its own, installed by the
 * fixture; the key table lives in that object, so a test starts empty, and installing a second
 * object in mid-test gives a second empty table. The offsets added to t0 lie on both sides of the
 * 20 s and 600 s windows.
 */
#include "agents/hookdupe.h"

#include <gtest/gtest.h>

#include "projects/services.h"

namespace zv::agents {
namespace {

using namespace std::chrono_literals;

class HookDupe : public ::testing::Test {
 protected:
  // The test's own run: nothing seen yet.
  projects::Services run_;
  // Declared after run_ because it refers to it: members are built in order and destroyed in
  // reverse, so the install ends before run_ does.
  projects::Services::Install installed_{run_};
  SysTime t0 = fromUnixSeconds(1767000000);
};

TEST_F(HookDupe, WindowsRunFromTheLastAcceptedEvent) {
  const std::string post =
      R"({"session_id":"s1","tool_name":"Bash","tool_response":{"stdout":"x"}})";
  struct Step {
    std::chrono::seconds at;
    bool dupe;
  };
  // Without a tool-use id: 20 s from the accepted one; a repeat does not
  // refresh the time.
  const Step body[] = {{0s, false},  {5s, true},  {10s, true}, {15s, true},
                       {21s, false}, {25s, true}, {41s, false}};
  // The event at 21 s is past the window of the one at 0 s and starts a new window. 25 s is 4 s
  // into that one; 41 s is exactly 20 s after it and is accepted, so the end of a window lies
  // outside it.
  for (const Step& s : body)
    EXPECT_EQ(hookDupe("/p", "post", post, t0 + s.at), s.dupe) << s.at.count();
  // A new run has seen nothing.
  projects::Services again;
  projects::Services::Install againInstalled(again);
  EXPECT_FALSE(hookDupe("/p", "post", post, t0));
  EXPECT_FALSE(hookDupe("/p", "post", post, t0 + 25s));
  // With one: 600 s; pre and post of one id are two events.
  const std::string withID = R"({"session_id":"s1","tool_use_id":"tu_1","x":1})";
  EXPECT_FALSE(hookDupe("/p", "pre", withID, t0));
  EXPECT_FALSE(hookDupe("/p", "post", withID, t0 + 1s));
  // The id alone stands for the input here: x differs, yet this is a repeat.
  EXPECT_TRUE(
      hookDupe("/p", " PRE ", R"({"session_id":"s1","tool_use_id":"tu_1","x":2})", t0 + 599s));
  // The repeat at 599 s left the stored time at t0, so this is exactly 600 s and accepted. The
  // stored time is now t0 + 600 s, 300 s away from the check that follows.
  EXPECT_FALSE(hookDupe("/p", "pre", withID, t0 + 600s));
  // A clock stepped back still counts by the distance.
  EXPECT_TRUE(hookDupe("/p", "pre", withID, t0 + 300s));
}

TEST_F(HookDupe, SameInputWhateverItsSpellingOtherInputsNever) {
  EXPECT_FALSE(hookDupe("/p", "stop", R"({"session_id":"s1","a":{"y":1,"x":[1,2]}})", t0));
  // Member order, white space and 1.0 against 1 vanish in the canonical form, so the digests are
  // equal.
  EXPECT_TRUE(hookDupe("/p", "stop",
                       " {\n \"a\" : {\"x\":[1, 2], \"y\":1.0},\"session_id\":\"s1\"}", t0 + 1s));
  // Any other project, session, sub-agent, event or field is another event.
  const char* others[][3] = {
      {"/q", "stop", R"({"session_id":"s1","a":{"y":1,"x":[1,2]}})"},
      {"/p", "stop", R"({"session_id":"s2","a":{"y":1,"x":[1,2]}})"},
      {"/p", "stop", R"({"session_id":"s1","agent_id":"a1","a":{"y":1,"x":[1,2]}})"},
      {"/p", "prompt", R"({"session_id":"s1","a":{"y":1,"x":[1,2]}})"},
      {"/p", "stop", R"({"session_id":"s1","a":{"y":2,"x":[1,2]}})"},
  };
  // Each row changes one part of the accepted event. At 2 s the window is still open, so only a
  // different key can make the row new.
  for (auto& o : others)
    EXPECT_FALSE(hookDupe(o[0], o[1], o[2], t0 + 2s)) << o[0] << " " << o[1] << " " << o[2];
  // Roots are compared by their key: a trailing slash is the same root.
  EXPECT_TRUE(hookDupe("/p/", "stop", R"({"session_id":"s1","a":{"x":[1,2],"y":1}})", t0 + 3s));
}

TEST_F(HookDupe, InputsWithoutAKeyAreNeverRemembered) {
  const char* none[] = {"",
                        "not json",
                        "[1,2]",
                        R"({"tool_name":"Read"})",
                        R"({"session_id":"  "})",
                        R"({"session_id":7})",
                        R"({"session_id":"s1","agent_id":{"x":1}})"};
  for (const char* in : none) {
    EXPECT_TRUE(hookDupeKey("/p", "post", in).key.empty()) << in;
    EXPECT_FALSE(hookDupe("/p", "post", in, t0)) << in;
    // The second call would be a repeat if the first had stored anything.
    EXPECT_FALSE(hookDupe("/p", "post", in, t0)) << in;
  }
  EXPECT_EQ(hookdupe_detail::tableSize(), 0u);
  HookDupeKey k = hookDupeKey("/p", " Post", R"({"session_id":" s1 ","agent_id":"a7"})");
  EXPECT_EQ(k.window, kHookDupeBodyWindow);
  // The digest's length is pinned, not its digits; the 16 characters before it are compared in
  // full.
  ASSERT_EQ(k.key.size(), std::string("/p|post|s1|a7|h:").size() + 24) << k.key;
  EXPECT_EQ(k.key.substr(0, 16), "/p|post|s1|a7|h:");
  // An absent agent id keeps its place in the key, hence the two bars in a row.
  EXPECT_EQ(hookDupeKey("/p", "pre", R"({"session_id":"s1","tool_use_id":" t9 "})").key,
            "/p|pre|s1||id:t9");
}

TEST_F(HookDupe, SessionHookArgumentsAndServedAnswers) {
  const std::string args = R"({"root":"/p","event":"stop","hook":{"session_id":"s1"}})";
  EXPECT_FALSE(hookDupeArgs("/p", args, t0));
  // These arguments name no root: the key takes it from the first parameter.
  EXPECT_TRUE(hookDupeArgs("/p", R"({"event":"STOP","hook":{ "session_id" : "s1" }})", t0 + 1s));
  EXPECT_FALSE(hookDupeArgs("/p", "{bad", t0));
  EXPECT_FALSE(hookDupeArgs("/p", R"({"event":"stop"})", t0));

  EXPECT_FALSE(hookServeDupe("/p", "", "otter", "start|startup", t0));
  EXPECT_FALSE(hookServeDupe("/p", "", "otter", "start|startup", t0));
  EXPECT_FALSE(hookServeDupe("/p", "cc-1", "otter", "start|startup", t0));
  EXPECT_TRUE(hookServeDupe("/p", " cc-1 ", "OTTER ", "start|startup", t0 + 19s));
  EXPECT_FALSE(hookServeDupe("/p", "cc-1", "otter", "brief|", t0 + 19s));
  // The repeat at 19 s did not move the stored time, so 20 s counts from t0.
  EXPECT_FALSE(hookServeDupe("/p", "cc-1", "otter", "start|startup", t0 + 20s));
}

TEST_F(HookDupe, AFullTableDropsOldKeysThenEverything) {
  for (size_t i = 0; i < kHookDupeMaxKeys - 1; ++i)
    hookDupeSeen("old" + std::to_string(i), 20s, t0);
  hookDupeSeen("recent", 600s, t0 + 500s);
  ASSERT_EQ(hookdupe_detail::tableSize(), kHookDupeMaxKeys);
  // Full: the keys older than 600 s go, the recent one stays.
  EXPECT_FALSE(hookDupeSeen("new", 20s, t0 + 601s));
  // At 601 s the old keys are 601 s old and go, while "recent" is 101 s old; it and "new" remain.
  EXPECT_EQ(hookdupe_detail::tableSize(), 2u);
  EXPECT_TRUE(hookDupeSeen("recent", 600s, t0 + 601s));
  // Full of young keys (a new run filled): emptied.
  projects::Services again;
  projects::Services::Install againInstalled(again);
  for (size_t i = 0; i < kHookDupeMaxKeys; ++i)
    hookDupeSeen("k" + std::to_string(i), 600s, t0);
  EXPECT_FALSE(hookDupeSeen("next", 600s, t0 + 1s));
  EXPECT_EQ(hookdupe_detail::tableSize(), 1u);
  // Two seconds after it was stored k1 would be a repeat, but the emptying has forgotten it.
  EXPECT_FALSE(hookDupeSeen("k1", 600s, t0 + 2s));
}

}  // namespace
}  // namespace zv::agents
