// Hook time budgets on a running daemon, over the npm MCP client: memory_get
// with a budget (the agent brief of a task, a ticket nobody issued) and
// code_lock with the edit-lock script's budget, both reaching the budgeted
// forms through the daemon's own dispatch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "base/json.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using daemontest::Daemon;
using daemontest::Machine;
using daemontest::McpAnswer;
using daemontest::mcpCall;
using namespace std::chrono_literals;

struct Called {
  int exit = -1;
  std::string text, err;
};

Called callTools(const Machine& m, const std::vector<std::pair<std::string, Json>>& calls);

Called callTool(const Machine& m, const std::string& tool, const Json& args) {
  return callTools(m, {{tool, args}});
}

// Several calls in one MCP session, in order.
Called callTools(const Machine& m, const std::vector<std::pair<std::string, Json>>& calls) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& [tool, args] : calls)
    texts.emplace_back(tool, encodeJSON(args));
  McpAnswer r = mcpCall(m.port(), texts);
  return {r.exitCode, r.out, r.err};
}

TEST(BudgetEndToEnd, BudgetedMemoryGetAndCodeLockOverMcp) {
  if (platform::findExecutable("node").empty()) ZV_SKIP_MISSING("node") << "node not installed";
  Machine m;
  const std::string root = m.addProject();
  std::ofstream(root + "/src/auth.go")
      << "package main\n\n// Login checks a user.\nfunc Login(u string) bool {\n"
         "\treturn u != \"\"\n}\n";
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();

  Json unknown = Json::object();
  unknown["root"] = root;
  unknown["agent"] = "ada";
  unknown["id"] = "late_0123456789ab";
  Called c = callTool(m, "memory_get", unknown);
  if (c.exit == 77)
    ZV_SKIP_MISSING("the MCP client SDK (tests/npm)") << "the npm MCP client is not installed";
  ASSERT_EQ(c.exit, 0) << c.err;
  EXPECT_EQ(c.text.rfind("no late result late_0123456789ab (kept 5m0s)", 0), 0u) << c.text;

  // The sub-agent's brief under its budget: in time the whole brief, late the
  // quick brief or the frame; every form begins with the brief's header.
  ASSERT_TRUE(daemontest::pollUntil(
      [&] {
        Json brief = Json::object();
        brief["root"] = root;
        brief["agent"] = "ada";
        brief["kind"] = "brief";
        brief["query"] = "fix Login in src/auth.go";
        brief["zv_budget_ms"] = 2200;
        Called b = callTool(m, "memory_get", brief);
        return b.exit == 0 && b.text.rfind("=== AGENT BRIEF", 0) == 0 &&
               b.text.find("src/auth.go") != std::string::npos;
      },
      30s));

  Json lock = Json::object();
  lock["root"] = root;
  lock["agent"] = "ada";
  lock["op"] = "acquire";
  lock["path"] = "src/auth.go";
  lock["zv_budget_ms"] = 1200;
  // Acquire and release in one session under a codename of its own: a
  // codename belongs to the session that first used it in the project.
  lock["agent"] = "bea";
  Json release = lock;
  release["op"] = "release";
  Called a = callTools(m, {{"code_lock", lock}, {"code_lock", release}});
  ASSERT_EQ(a.exit, 0) << a.err;
  const size_t sep = a.text.find("\n\x1e\n");
  ASSERT_NE(sep, std::string::npos) << a.text;
  EXPECT_EQ(a.text.rfind("ok", 0), 0u) << a.text;
  EXPECT_EQ(a.text.compare(sep + 3, 2, "ok"), 0) << a.text;
}

}  // namespace
}  // namespace zv::entry
