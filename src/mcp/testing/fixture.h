// Test fixtures of the MCP server: a temporary state folder (ProgramData,
// HOME and XDG folders), projects written, registered and indexed by the test,
// and the MCP server's process-wide tables emptied. (The live server with the
// MCP routes is entry's: entry/testing/livemcp.h.)
//
// Thread-safety: test-only; construct and destroy on the test's main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "base/testing/state_env.h"
#include "mcp/services.h"
#include "mcp/types.h"
#include "projects/services.h"

namespace zv::mcp::testing {

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  int count(const std::string& part) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink prev_;
};

// Log lines of the environment are collected (not printed). The environment
// installs a services object of its own (projects/services.h) while it
// lives, so the tables a run keeps (MCP clients, received notes, open system
// logs, registries, data-folder, split and moved-roots state) start empty.
class McpEnv {
 public:
  McpEnv();
  ~McpEnv();
  const zv::testing::TempDir& tmp() const { return env_.tmp(); }
  // The environment's services (waits, clock, handles); change them before
  // the code under test runs.
  projects::Services& services() { return services_; }
  // A new folder "<tmp>/<name>" (created); with dataDir, a ".zorvane" in it.
  std::string makeFolder(const std::string& name, bool dataDir = false) const;
  // Writes a file, creating its folders.
  static void write(const std::string& path, const std::string& text);
  // Sets the project list (replacing it).
  void setProjects(std::vector<AppProject> list);
  // Registers a folder as an enabled project with that id.
  AppProject addProject(const std::string& id, const std::string& path, bool disabled = false);
  // Opens the folder's store through the registry and indexes it.
  StorePtr indexProject(const std::string& root);
  // The handler's default root and its stores (what localStore/localSdb give).
  void setDefaultRoot(const std::string& root);

 private:
  projects::Services services_;
  projects::Services::Install installed_{services_};
  LogCapture quiet_;
  zv::testing::StateEnv env_;
  std::vector<StorePtr> stores_;
};

// Polls cond every 5 ms until it holds or the time passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds d);

// A tool call's request as dispatch gets it.
McpReq callReq(const Json& id, const std::string& tool, const Json& args);

}  // namespace zv::mcp::testing
