#include "briefs/records.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace zv::briefs {
namespace {

TEST(BriefRecords, EmptyBriefWritesEveryListAndOmitsTheRest) {
  AgentBrief b;
  EXPECT_EQ(encodeJSON(agentBriefToJson(b)),
            R"({"flow":{"status":""},"rules":[],"decisions":[],"traps":[],"facts":[],)"
            R"("files":[],"modules":[],"codemaps":[],"claims":[],"memories":[],"text":"",)"
            R"("chars":0,"code":[],"code_budget_tokens":0,"code_delivered":0})");
}

}  // namespace
}  // namespace zv::briefs
