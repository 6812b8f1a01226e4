/*
 * Checks through a table of word lists that agentsCLIPlan turns an accepted command into one GET
 * plan without a body and refuses the rest with the usage text. Only plans are compared and
 * nothing is sent, so no daemon has to run.
 */
#include "entry/agentscli.h"

#include <gtest/gtest.h>

namespace zv::entry {
namespace {

TEST(AgentsCLI, WordsBecomeTheirRequests) {
  struct Case {
    CommandArgs words;
    std::string path;  // "" = the usage
    QueryValues query;
  };
  // An id stays one path segment: the slashes of "a/../b" become "%2F", so it cannot climb out of
  // /tasks/. JSON is the default form, so "--format=json" leaves no format in the query.
  const std::vector<Case> cases = {
      {{"report", "t-20261219-abc123"}, "/api/agents/tasks/t-20261219-abc123/report", {}},
      {{"report", "cc-0123abcd", "--format=csv"},
       "/api/agents/tasks/cc-0123abcd/report",
       {{"format", {"csv"}}}},
      {{"report", "a/../b"}, "/api/agents/tasks/a%2F..%2Fb/report", {}},
      {{"reports", "p1"}, "/api/agents/reports", {{"project", {"p1"}}}},
      {{"reports", "p1", "--format", "csv"},
       "/api/agents/reports",
       {{"format", {"csv"}}, {"project", {"p1"}}}},
      {{"reports", "--all"}, "/api/agents/reports", {{"all", {"1"}}}},
      {{"reports", "--all", "--format=json"}, "/api/agents/reports", {{"all", {"1"}}}},
      {{}, "", {}},
      {{"report"}, "", {}},
      {{"report", "  "}, "", {}},
      {{"report", "a", "b"}, "", {}},
      {{"reports"}, "", {}},
      {{"reports", "p1", "--all"}, "", {}},
      {{"reports", "p1", "--format=xml"}, "", {}},
      {{"reports", "p1", "--limit=3"}, "", {}},
      {{"finish", "t-1"}, "", {}},
  };
  for (const Case& c : cases) {
    CLIPlan p = agentsCLIPlan(c.words);
    std::string what;
    for (const std::string& w : c.words)
      what += w + " ";
    // An empty path marks a refused row, whose query is not compared.
    if (c.path.empty()) {
      EXPECT_TRUE(p.refused) << what;
      EXPECT_EQ(p.out, kAgentsUsage) << what;
      continue;
    }
    EXPECT_FALSE(p.refused) << what;
    EXPECT_EQ(p.method, "GET") << what;
    EXPECT_EQ(p.path, c.path) << what;
    EXPECT_EQ(p.query, c.query) << what;
    EXPECT_FALSE(p.body.has_value()) << what;
  }
}

}  // namespace
}  // namespace zv::entry
