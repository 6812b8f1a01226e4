// memory_set names tasks: over MCP on a running daemon, with the npm MCP SDK
// client, the keys of stored project tasks link the memory to them (each
// task once, whatever the case it is written in) and a key naming no task is
// kept as given.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/json.h"
#include "entry/testing/daemonproc.h"
#include "kv/kv.h"
#include "platform/process.h"
#include "platform/testing/require.h"
#include "tasks/store.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using daemontest::Daemon;
using daemontest::Machine;
using namespace std::chrono_literals;

// Two tasks written before the daemon opens the database.
void seedTasks(const std::string& root) {
  // Nothing has run in the project yet, so the folder for the database is made first.
  fs::create_directories(root + "/.zorvane");
  auto db = kv::DB::open(root + "/.zorvane/knowledge.db");
  ASSERT_TRUE(db.isOk()) << db.message();
  // Both tasks go in within one transaction; an error returned from the function is what the
  // assertion below reports.
  Status st = db.value()->update([&](kv::Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists(tasks::kTasksBucket);
    if (!b) return b.status();
    for (const char* key : {"T-1", "T-2"}) {
      tasks::Task t;
      // The ID, "tk_T-1", differs from the key, "T-1", so a link can only come about through the
      // key.
      t.ID = std::string("tk_") + key;
      t.Key = key;
      t.Title = std::string("Fix the login of ") + key;
      t.Status = "open";
      t.Source = "zorvane";
      t.CreatedAt = t.UpdatedAt = offsetNow();
      ZV_RETURN_IF_ERROR((*b)->put(t.ID, tasks::encodeTask(t)));
    }
    return Status::ok();
  });
  ASSERT_TRUE(st.isOk()) << st.message();
}

TEST(TaskLinkEndToEnd, MemorySetLinksStoredTasks) {
  const std::string node = platform::findExecutable("node");
  if (node.empty()) ZV_SKIP_MISSING("node") << "node not installed";
  Machine m;
  const std::string root = m.addProject();
  seedTasks(root);
  // A failed ASSERT inside seedTasks returns from that function alone, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  Json calls = Json::array();
  // "t-1" and "T-1" name one stored task in two cases, and "T-9" names none. The stored T-2 is not
  // named at all.
  calls.push_back(Json{{"name", "memory_set"},
                       {"arguments",
                        {{"root", root},
                         {"agent", "otter"},
                         {"summary", "login work"},
                         {"tasks", {"t-1", "T-9", "T-1"}}}}});
  platform::ProcessSpec s;
  // The script gets the folder of the npm packages, the daemon's MCP address and the calls as JSON
  // text, in this order.
  s.argv = {node, std::string(ZV_SOURCE_DIR) + "/tests/mcp_e2e/calls.mjs",
            std::string(ZV_SOURCE_DIR) + "/tests/npm", "http://127.0.0.1:" + m.port() + "/mcp",
            encodeJSON(calls)};
  s.timeout = 60s;
  auto r = platform::runProcess(s);
  ASSERT_TRUE(r.isOk()) << r.message();
  // Exit code 77 means that the client SDK is not installed, which skips the test; it must be
  // looked at before the check for 0.
  if (r->exitCode == 77)
    ZV_SKIP_MISSING("the MCP client SDK (tests/npm)") << "the npm MCP client is not installed";
  ASSERT_EQ(r->exitCode, 0) << r->err;
  auto j = parseJSON(r->out);
  // One call was sent, so exactly one answer is expected.
  ASSERT_TRUE(j && j->is_array() && j->size() == 1u) << r->out;
  const std::string text = (*j)[0].value("text", "");
  EXPECT_NE(text.find("\n  + linked to task T-1: Fix the login of T-1\n"), std::string::npos)
      << text;
  // The second search starts one character after the first hit, so it finds only a repeated link.
  EXPECT_EQ(text.find("linked to task T-1", text.find("linked to task T-1") + 1), std::string::npos)
      << text;
  EXPECT_NE(text.find("  ! task T-9 is not a task of this project yet \xE2\x80\x94 kept on the "
                      "memory as given"),
            std::string::npos)
      << text;
  // T-2 is stored but was not asked for, so its key may appear nowhere in the answer.
  EXPECT_EQ(text.find("T-2"), std::string::npos) << text;
}

}  // namespace
}  // namespace zv::entry
