// The planner tools' front: each table tool reaches the planner's agent
// operation with its op and the raw arguments; every failure is a result text
// beginning "error: ", never a JSON-RPC error; other names are not taken.
#include <gtest/gtest.h>

#include "mcp/catalogue.h"
#include "mcp/pipeline.h"
#include "mcp/services.h"
#include "mcp/testing/fixture.h"
#include "mcp/tooltable.h"
#include "projects/registry.h"

namespace zv::mcp {
namespace {

using testing::McpEnv;

// The planner tools with the operation words of the test's planner.
constexpr std::pair<const char*, const char*> kOps[] = {{"task_take", "take"},
                                                        {"task_progress", "progress"},
                                                        {"task_subtask_add", "subtask"},
                                                        {"task_propose_done", "propose"},
                                                        {"task_create", "create"},
                                                        {"task_update", "update"},
                                                        {"task_link", "link"}};

class PlannerFront : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.makeFolder("proj");
    McpEnv::write(root + "/a.go", "package a\n");
    env.addProject("p1", root);
    store = env.indexProject(root);
    auto h = projects::sdbRegistryGet(root);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb = h.value();
  }
  void TearDown() override {
    seenSdb.reset();
    sdb.reset();
  }
  // The planner of the test, registered as the tasks area does: records the
  // call, refuses a progress without percent.
  void installPlanner() {
    PlannerAgentOp planner = [this](std::string_view op, const std::string& args,
                                    const SessionsDBPtr& db, const std::string& r,
                                    SysTime) -> Result<std::string> {
      seenOp = std::string(op);
      seenArgs = args;
      seenRoot = r;
      seenSdb = db;
      auto j = parseJSON(args);
      if (!j.isOk() || !j->is_object()) return Status::error("bad arguments: not an object");
      if (op == "progress" && !j->contains("percent"))
        return Status::error("percent is required, 0-100");
      return std::string("planner did ") + std::string(op);
    };
    std::vector<ToolOpDef> tools;
    for (auto [tool, op] : kOps)
      tools.push_back({ToolDef{tool, "", obj({{"root", prop("string")}}), std::nullopt}, op});
    ASSERT_TRUE(registerPlannerTools("tasks", std::move(tools), std::move(planner)).isOk());
  }
  McpResp call(const std::string& tool, const std::string& args) {
    McpClient c;
    c.Declared = "otter";
    return callToolAs(1, tool, args, store, sdb, root, c);
  }
  McpEnv env;
  std::string root;
  StorePtr store;
  std::string seenOp, seenArgs, seenRoot;
  SessionsDBPtr sdb, seenSdb;
};

TEST_F(PlannerFront, LeastFormAnswersTheErrorText) {
  for (const char* args : {R"({"agent":"o","task":"T-1"})", "[1]", "\"text\""}) {
    McpResp r = call("task_progress", args);
    ASSERT_FALSE(r.error) << args;
    EXPECT_EQ(*firstText(r),
              "error: task_progress: the planner is not available yet in this build \xE2\x80\x94 "
              "nothing was written.")
        << args;
  }
  EXPECT_FALSE(plannerTool(1, "code_query", "{}", nullptr, root));
  EXPECT_FALSE(plannerTool(1, "task_progres", "{}", nullptr, root));
  EXPECT_FALSE(plannerTool(1, "tasks_get", "{}", nullptr, root));
  // Nothing registered them: the list shows none of them.
  for (std::string_view tool : plannerToolNames())
    EXPECT_FALSE(findTool(tool)) << tool;
}

TEST_F(PlannerFront, OnlyPlannerNamesAreRegisteredAsPlannerTools) {
  auto op = [](std::string_view, const std::string&, const SessionsDBPtr&, const std::string&,
               SysTime) -> Result<std::string> { return std::string("x"); };
  std::vector<ToolOpDef> wrong = {{ToolDef{"tasks_get", "", obj({}), std::nullopt}, "get"}};
  EXPECT_FALSE(registerPlannerTools("tasks", std::move(wrong), op).isOk());
  EXPECT_FALSE(findTool("tasks_get"));
  std::vector<ToolOpDef> none;
  EXPECT_FALSE(registerPlannerTools("tasks", std::move(none), nullptr).isOk());
}

TEST_F(PlannerFront, EachToolReachesItsOperation) {
  installPlanner();
  ASSERT_EQ(plannerToolNames().size(), std::size(kOps));
  for (auto [tool, op] : kOps) {
    EXPECT_TRUE(isPlannerTool(tool));
    EXPECT_TRUE(findTool(tool)) << tool;  // listed with the registered definition
    McpResp r = call(tool, R"({"agent":"o","percent":5,"task":"T-1"})");
    ASSERT_FALSE(r.error) << tool;
    EXPECT_EQ(*firstText(r), std::string("planner did ") + op);
    EXPECT_EQ(seenOp, op);
    EXPECT_EQ(seenRoot, root);
    EXPECT_EQ(seenSdb, sdb);
  }
  // Keys no schema lists reach the planner as sent.
  const std::string live =
      R"({"agent":"o","message":"half way","pct":50,"plan_title":"v2","task":"T-1"})";
  call("task_update", live);
  EXPECT_EQ(seenArgs, live);
  // Refusals of the planner are results beginning "error: ".
  McpResp noPct = call("task_progress", R"({"agent":"o","task":"T-1"})");
  ASSERT_FALSE(noPct.error);
  EXPECT_EQ(*firstText(noPct), "error: percent is required, 0-100");
  McpResp notObj = call("task_take", "[1]");
  ASSERT_FALSE(notObj.error);
  EXPECT_EQ(*firstText(notObj), "error: bad arguments: not an object");
}

}  // namespace
}  // namespace zv::mcp
