/*
 * Sets up the process-wide tables an MCP test runs against and empties them again when the
 * environment ends. A test writes its sources, registers the folder and then indexes it, so that
 * the index sees the files already on disk. Stores opened here are remembered so that their
 * watches can be stopped at the end. Log lines go to a capture, which puts the previous sink back
 * when it is destroyed.
 */
#include "mcp/testing/fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/poll.h"
#include "index/indexer.h"
#include "index/install.h"
#include "index/watcher.h"
#include "mcp/guides.h"
#include "mcp/jsonrpc.h"
#include "mcp/testing/transport.h"
#include "mcp/transport.h"
#include "projects/datadir.h"
#include "projects/movedroots.h"
#include "projects/registry.h"
#include "projects/split.h"
#include "projects/syslog.h"

namespace zv::mcp::testing {

McpEnv::McpEnv() {
  index::installIndexServices();
  setMcpServices({});
  setMcpHandlerDeps({});
  setProjects({});
}

// The body runs before any member is destroyed, so the watches stop while the stores, the
// temporary folder and the installed services object still exist.
McpEnv::~McpEnv() {
  for (const StorePtr& s : stores_)
    index::stopWatch(s->root());
  setMcpHandlerDeps({});
  setMcpServices({});
  setProjects({});
  projects::closeAllSysLogs();
}

std::string McpEnv::makeFolder(const std::string& name, bool dataDir) const {
  std::string p = env_.tmp().sub(name);
  std::error_code ec;
  // With dataDir, the name "p" creates p/.zorvane in one step, yet the path returned is still that
  // of p.
  std::filesystem::create_directories(dataDir ? p + "/.zorvane" : p, ec);
  return p;
}

void McpEnv::write(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

void McpEnv::setProjects(std::vector<AppProject> list) {
  projectsUpdate([&](const std::vector<AppProject>&) { return list; });
}

AppProject McpEnv::addProject(const std::string& id, const std::string& path, bool disabled) {
  AppProject p{id, id, path, disabled};
  projectsUpdate([&](const std::vector<AppProject>& cur) {
    auto out = cur;
    out.push_back(p);
    return out;
  });
  return p;
}

StorePtr McpEnv::indexProject(const std::string& root) {
  auto s = projects::registryGet(root);
  EXPECT_TRUE(s.isOk()) << s.message();
  if (!s) return nullptr;
  // A failed index marks the test as failed but the store is still returned; a failed open returns
  // null.
  Status st = index::enrichAndSave(root, *s);
  EXPECT_TRUE(st.isOk()) << st.message();
  stores_.push_back(*s);
  return *s;
}

void McpEnv::setDefaultRoot(const std::string& root) {
  McpHandlerDeps d;
  d.root = [root] { return root; };
  d.localStore = [root]() -> StorePtr { return projects::storeOpenFor(root); };
  d.localSdb = [root]() -> SessionsDBPtr { return projects::sessionsDBFor(root); };
  setMcpHandlerDeps(std::move(d));
}

LogCapture::LogCapture() {
  prev_ = setLogSink([this](std::string_view line) {
    // The sink can be called from a thread other than the one reading the list.
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  setLogSink(prev_);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

int LogCapture::count(const std::string& part) const {
  std::lock_guard lk(mu_);
  int n = 0;
  // Counts lines, not occurrences: a line holding the part twice adds one.
  for (const std::string& l : lines_)
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds d) {
  return zv::testing::pollUntil(cond, d);
}

McpReq callReq(const Json& id, const std::string& tool, const Json& args) {
  McpReq r;
  r.jsonrpc = "2.0";
  r.id = id;
  r.method = "tools/call";
  Json p = Json::object();
  p["name"] = tool;
  p["arguments"] = args;
  r.params = encodeJSON(p);
  return r;
}

}  // namespace zv::mcp::testing
