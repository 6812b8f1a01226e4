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
using namespace std::chrono_literals;

struct Called {
  int exit = -1;
  std::string text, err;
};

Called callTool(const Machine& m, const std::string& tool, const Json& args) {
  platform::ProcessSpec s;
  s.argv = {platform::findExecutable("node"),
            std::string(ZV_SOURCE_DIR) + "/tests/mcp_e2e/calltool.mjs",
            std::string(ZV_SOURCE_DIR) + "/tests/npm",
            "http://127.0.0.1:" + m.port() + "/mcp",
            tool,
            encodeJSON(args)};
  s.timeout = 60s;
  auto r = platform::runProcess(s);
  if (!r.isOk()) return {-1, "", r.message()};
  return {r->exitCode, r->out, r->err};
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
  Called a = callTool(m, "code_lock", lock);
  ASSERT_EQ(a.exit, 0) << a.err;
  EXPECT_EQ(a.text.rfind("ok", 0), 0u) << a.text;
  lock["op"] = "release";
  Called r = callTool(m, "code_lock", lock);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.text.rfind("ok", 0), 0u) << r.text;
}

}  // namespace
}  // namespace zv::entry
