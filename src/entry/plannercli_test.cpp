#include "entry/plannercli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::entry {
namespace {

struct Want {
  std::vector<std::string> words;
  std::string method, path, body, query;  // method "" = the usage refusal
};

std::string queryText(const QueryValues& q) {
  std::string out;
  for (const auto& [k, vs] : q)
    for (const std::string& v : vs)
      out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

void expectPlans(CLIPlan (*plan)(const CommandArgs&), const std::vector<Want>& cases) {
  for (const Want& c : cases) {
    std::string shown;
    for (const std::string& w : c.words)
      shown += w + " ";
    SCOPED_TRACE(shown);
    CLIPlan p = plan(c.words);
    if (c.method.empty()) {
      EXPECT_TRUE(p.refused);
      continue;
    }
    ASSERT_FALSE(p.refused) << p.out;
    EXPECT_EQ(p.method, c.method);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.body.value_or(""), c.body);
    EXPECT_EQ(queryText(p.query), c.query);
  }
}

TEST(PlannerCLI, LiveViewAndProposalWords) {
  using PlanFn = CLIPlan (*)(const CommandArgs&);
  const std::vector<std::pair<PlanFn, std::string>> forms = {{myTasksCLIPlan, "mytasks"},
                                                             {planCLIPlan, "tasks"}};
  for (const auto& [plan, word] : forms) {
    const std::string base = "/api/project/p1/" + word;
    expectPlans(plan, {
                          {{"p1", "live"}, "GET", base + "/live", "", ""},
                          {{"p1", "live", "--res=min", "--idle=15", "--hours=9-17"},
                           "GET",
                           base + "/live",
                           "",
                           "hours=9-17&idle_min=15&res=min"},
                          {{"p1", "live", "--res=hour", "--from=2024-05-01", "--to=2024-05-31"},
                           "GET",
                           base + "/live",
                           "",
                           "from=2024-05-01&res=hour&to=2024-05-31"},
                          {{"p1", "proposal", "P-3", "confirm"},
                           "POST",
                           base + "/P-3/proposal",
                           R"({"op":"confirm"})",
                           ""},
                          {{"p1", "proposal", "P-3", "merge", "T-7"},
                           "POST",
                           base + "/P-3/proposal",
                           R"({"op":"merge","into":"T-7"})",
                           ""},
                          {{"p1", "live", "extra"}, "", "", "", ""},
                          {{"p1", "proposal", "P-3"}, "", "", "", ""},
                          {{"p1", "proposal", "P-3", "merge"}, "", "", "", ""},
                          {{"p1", "proposal", "P-3", "confirm", "--res=min"}, "", "", "", ""},
                          {{"p1", "live", "--pct=3"}, "", "", "", ""},
                      });
  }
}

TEST(PlannerCLI, MyTasksWords) {
  expectPlans(myTasksCLIPlan,
              {
                  {{"p1"}, "GET", "/api/project/p1/mytasks", "", ""},
                  {{"p1", "--status=done"}, "GET", "/api/project/p1/mytasks", "", "status=done"},
                  {{"p1", "show", "P-2"}, "GET", "/api/project/p1/mytasks/P-2", "", ""},
                  {{"p1", "add", "Write docs", "--due=2024-06-01"},
                   "POST",
                   "/api/project/p1/mytasks",
                   R"({"title":"Write docs","due_date":"2024-06-01"})",
                   ""},
                  {{"p1", "set", "pt_1", "--status=done", "--title=New"},
                   "PATCH",
                   "/api/project/p1/mytasks/pt_1",
                   R"({"title":"New","status":"done"})",
                   ""},
                  {{"p1", "rm", "pt_1"}, "DELETE", "/api/project/p1/mytasks/pt_1", "", ""},
                  {{"p1", "progress", "P-1", "--pct=30", "--note=half"},
                   "POST",
                   "/api/project/p1/mytasks/P-1/progress",
                   R"({"pct":30,"note":"half"})",
                   ""},
                  {{}, "", "", "", ""},
                  {{"p1", "set", "pt_1"}, "", "", "", ""},
                  {{"p1", "progress", "P-1", "--pct=lots"}, "", "", "", ""},
                  {{"p1", "add", "x", "--owner=me"}, "", "", "", ""},
                  {{"p1", "rm"}, "", "", "", ""},
                  {{"p1", "--status"}, "", "", "", ""},
              });
}

TEST(PlannerCLI, PlanAndManagerWords) {
  expectPlans(
      planCLIPlan,
      {
          {{"p1", "send"}, "POST", "/api/project/p1/tasks/send", "{}", ""},
          {{"p1", "send", "ann@x.io"},
           "POST",
           "/api/project/p1/tasks/send",
           R"({"assignee":"ann@x.io"})",
           ""},
          {{"p1", "confirm", "T-1"}, "POST", "/api/project/p1/tasks/T-1/confirm-done", "{}", ""},
          {{"p1", "send-back", "T-1", "needs tests"},
           "POST",
           "/api/project/p1/tasks/T-1/send-back",
           R"({"reason":"needs tests"})",
           ""},
          {{"p1", "progress", "T 1", "--pct=50", "--health=issue", "--note=slow"},
           "POST",
           "/api/project/p1/tasks/T%201/progress",
           R"({"pct":50,"health":"issue","note":"slow"})",
           ""},
          {{"p1", "send-back", "T-1", "  "}, "", "", "", ""},
          {{"p1", "send-back", "T-1"}, "", "", "", ""},
          {{"p1"}, "", "", "", ""},
          {{"p1", "reopen", "T-1"}, "", "", "", ""},
      });
  expectPlans(
      managerCLIPlan,
      {
          {{"p1"}, "GET", "/api/project/p1/manager/planner", "", ""},
          {{"p1", "planner"}, "GET", "/api/project/p1/manager/planner", "", ""},
          {{"p1", "costs"}, "", "", "", ""},
          {{}, "", "", "", ""},
          {{"p1", "standups"}, "GET", "/api/project/p1/manager/reports", "", ""},
          {{"p1", "standups", "--member=me", "--limit=2"},
           "GET",
           "/api/project/p1/manager/reports",
           "",
           "limit=2&member=me"},
          {{"p1", "standups", "--pct=3"}, "", "", "", ""},
          {{"p1", "generate"}, "POST", "/api/project/p1/manager/reports/generate", "{}", ""},
          {{"p1", "generate", "2026-03-01", "2026-03-05"},
           "POST",
           "/api/project/p1/manager/reports/generate",
           R"({"from":"2026-03-01","to":"2026-03-05"})",
           ""},
          {{"p1", "reshare"}, "POST", "/api/project/p1/manager/reports/reshare", "{}", ""},
          {{"p1", "confirm", "r_20260305_a@x", "T-12", "--pct=40"},
           "POST",
           "/api/project/p1/manager/reports/r_20260305_a%40x/confirm",
           R"({"task_id":"T-12","pct":40})",
           ""},
          {{"p1", "confirm", "r_1", "T-12", "--pct=x"}, "", "", "", ""},
          {{"p1", "confirm", "r_1"}, "", "", "", ""},
      });
}

}  // namespace
}  // namespace zv::entry
