// The tool catalogue of a wired run, as every road shows it: the tools/list
// answers of both profiles, the code_help list of hidden tools, and which
// names the tool REST endpoint knows and which take a root. The areas each
// register their own tools' definitions; the fixtures hold the answers byte
// for byte (ZV_UPDATE_GOLDEN=1 rewrites them: review the diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/testing/state_env.h"
#include "entry/mcproutes.h"
#include "entry/wiring.h"
#include "mcp/catalogue.h"
#include "mcp/profiles.h"
#include "projects/services.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(ZV_SOURCE_DIR) / "src/entry/testing/golden";

std::string golden(const std::string& name, const std::string& got) {
  const std::string path = (kGolden / name).string();
  if (std::getenv("ZV_UPDATE_GOLDEN")) EXPECT_TRUE(writeFileAtomic(path, got, 0644).isOk());
  Result<std::string> want = readFile(path);
  EXPECT_TRUE(want.isOk()) << path;
  return want ? *want : std::string();
}

// The names the tool REST endpoint knows, each with whether it takes a root.
std::string knownNames() {
  const web::ToolLayer layer = mcpToolLayer();
  std::string out;
  for (const char* name :
       {"code_help",    "memory_set",    "memory_get",       "notes_set",         "notes_get",
        "code_context", "code_query",    "code_edit",        "agents_msg",        "code_lock",
        "task_take",    "task_progress", "task_subtask_add", "task_propose_done", "task_create",
        "task_update",  "task_link",     "tasks_get",        "tasks_report",      "session_hook",
        "code_memory",  "nope"})
    out += std::string(name) + " known=" + (layer.has(name) ? "1" : "0") +
           " root=" + (mcp::toolTakesRoot(name) ? "1" : "0") + "\n";
  return out;
}

TEST(ToolCatalogue, AWiredRunListsEveryToolAsBefore) {
  zv::testing::StateEnv env;
  projects::Services svc;
  ASSERT_TRUE(wireServices(svc).isOk());
  projects::Services::Install in(svc);
  const std::string full = mcp::toolsListJSONFor("full");
  EXPECT_EQ(full, golden("tools-list-full.json", full));
  const std::string core = mcp::toolsListJSONFor("core");
  EXPECT_EQ(core, golden("tools-list-core.json", core));
  const std::string hidden = mcp::hiddenByCoreProfile();
  EXPECT_EQ(hidden, golden("tools-hidden-by-core.txt", hidden));
  const std::string names = knownNames();
  EXPECT_EQ(names, golden("tools-known.txt", names));
}

TEST(ToolCatalogue, ARunWithoutTheTasksInstallListsNoPlannerTools) {
  zv::testing::StateEnv env;
  projects::Services full;
  ASSERT_TRUE(wireServices(full).isOk());
  std::vector<wiring_detail::AreaInstall> noTasks;
  for (const wiring_detail::AreaInstall& a : wiring_detail::areaInstalls())
    if (std::string_view(a.name) != "tasks") noTasks.push_back(a);
  ASSERT_EQ(noTasks.size() + 1, wiring_detail::areaInstalls().size());
  projects::Services partial;
  ASSERT_TRUE(wiring_detail::wireInOrder(partial, noTasks).isOk());

  auto listed = [](projects::Services& svc) {
    projects::Services::Install in(svc);
    std::vector<std::string> names;
    for (const ToolDef& t : mcp::mcpToolCatalogue())
      names.push_back(t.name);
    return names;
  };
  const std::vector<std::string> all = listed(full);
  const std::vector<std::string> some = listed(partial);
  EXPECT_EQ(all.size(), 19u);
  std::vector<std::string> want;
  for (const std::string& n : all)
    if (!mcp::isPlannerTool(n)) want.push_back(n);
  EXPECT_EQ(some, want);
  // The first run still lists and answers them.
  projects::Services::Install in(full);
  for (std::string_view p : mcp::plannerToolNames())
    EXPECT_TRUE(mcp::findTool(p)) << p;
}

}  // namespace
}  // namespace zv::entry
