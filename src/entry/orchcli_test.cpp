/*
 * Runs a table of command words through orchCLIPlan and compares the planned request, or the
 * refusal, without sending anything.
 */
#include "entry/orchcli.h"

#include <gtest/gtest.h>

namespace zv::entry {
namespace {

TEST(OrchCLI, WordsBecomeTheirReadRequests) {
  struct Case {
    CommandArgs words;
    std::string path;  // "" for the usage
    QueryValues query;
  };
  // The second row mixes "--from=1" with "--to" "2", so both spellings of a flag must give the
  // same kind of query entry. The rows with an empty path cover missing words, an unknown
  // operation, a flag of another operation and a surplus word.
  const std::vector<Case> cases = {
      {{"shop"}, "/api/project/shop/orch/view", {}},
      {{"shop", "view", "--from=1", "--to", "2"},
       "/api/project/shop/orch/view",
       {{"from", {"1"}}, {"to", {"2"}}}},
      {{"shop", "events", "o-0123456789", "--after=5", "--branch=tu1"},
       "/api/project/shop/orch/o-0123456789/events",
       {{"after", {"5"}}, {"branch", {"tu1"}}}},
      {{"shop", "agent", "cc-12345678"},
       "/api/project/shop/orch/agent",
       {{"session", {"cc-12345678"}}}},
      {{"shop", "hooks"}, "/api/project/shop/orch/hooks", {}},
      {{}, "", {}},
      {{"shop", "events"}, "", {}},
      {{"shop", "agent"}, "", {}},
      {{"shop", "start", "prompt"}, "", {}},
      {{"shop", "view", "--after=3"}, "", {}},
      {{"shop", "hooks", "extra"}, "", {}},
  };
  for (const Case& c : cases) {
    CLIPlan p = orchCLIPlan(c.words);
    // A refused plan is checked for its usage text alone, as it has no request to compare.
    if (c.path.empty()) {
      EXPECT_TRUE(p.refused) << ::testing::PrintToString(c.words);
      EXPECT_EQ(p.out, kOrchUsage);
      continue;
    }
    EXPECT_FALSE(p.refused) << ::testing::PrintToString(c.words);
    EXPECT_EQ(p.method, "GET");
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.query, c.query) << ::testing::PrintToString(c.words);
    EXPECT_FALSE(p.body.has_value());
  }
}

}  // namespace
}  // namespace zv::entry
