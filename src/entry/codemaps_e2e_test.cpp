// Code maps on a running daemon: a project with one stored code map, its
// "$key" expanded and the map matched by the code search route (curl), and
// code_query over MCP (the npm MCP client) naming the map that holds a file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "base/json.h"
#include "entry/testing/daemonproc.h"
#include "knowledge/codemap.h"
#include "platform/process.h"
#include "platform/testing/require.h"
#include "projects/registry.h"

namespace zv::entry {
namespace {

using daemontest::curlGet;
using daemontest::Daemon;
using daemontest::Machine;
using namespace std::chrono_literals;

TEST(CodeMapsEndToEnd, SearchRouteAndCodeQueryShowTheStoredMap) {
  if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
  Machine m;
  const std::string root = m.addProject();
  std::ofstream(root + "/src/auth.go")
      << "package main\n\n// Login checks a user.\nfunc Login(u string) bool {\n"
         "\treturn u != \"\"\n}\n";
  {
    auto sdb = projects::sdbRegistryGet(root).value();
    knowledge::CodeMapEntry cm;
    cm.ID = knowledge::newCodeMapID();
    cm.Label = "auth login";
    cm.Key = knowledge::labelToKey(cm.Label);
    cm.Status = "done";
    cm.Symbols = {"Login"};
    cm.CreatedAt = offsetNow();
    cm.UpdatedAt = cm.CreatedAt;
    ASSERT_TRUE(knowledge::CodeMapStore::of(sdb)->PutAs("t", cm).isOk());
    sdb.reset();
    projects::closeRegisteredStores(root);
  }
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port() + "/api/project/p1/";
  ASSERT_TRUE(daemontest::pollUntil(
      [&] {
        auto q = curlGet(base + "query?q=Login&agent=t");
        auto j = parseJSON(q.body);
        return q.status == 200 && j && getIntCI(*j, "count") > 0;
      },
      20s));

  // "$auth.logi" stands for the map; the route searches the rest ("login").
  auto q = curlGet(base + "query?q=%24auth.logi%20login&agent=t");
  ASSERT_EQ(q.status, 200) << q.body;
  Json j = parseJSON(q.body).value();
  ASSERT_TRUE(j.contains("codemap")) << q.body;
  const Json& e = j["codemap"][0];
  EXPECT_EQ(e["ref"], "$auth.logi");
  EXPECT_EQ(e["label"], "auth login");
  EXPECT_EQ(encodeJSON(e["files"]), R"(["src/auth.go"])");
  EXPECT_EQ(e["where"][0]["file"], "src/auth.go");
  EXPECT_EQ(e["where"][0]["line"], 4);
  EXPECT_EQ(e["context"][0]["file"], "src/auth.go");
  EXPECT_EQ(e["context"][0]["symbols"][0]["name"], "Login");
  ASSERT_TRUE(j.contains("codemap_hits")) << q.body;
  EXPECT_EQ(j["codemap_hits"][0]["key"], "$auth.logi");
  EXPECT_EQ(encodeJSON(j["codemap_hits"][0]["files"]), R"(["src/auth.go"])");

  // A value made only of the reference leaves no query, and still names the map.
  auto only = curlGet(base + "query?q=%24auth.logi&agent=t");
  EXPECT_EQ(only.status, 400) << only.body;
  EXPECT_EQ(parseJSON(only.body).value()["codemap"][0]["ref"], "$auth.logi") << only.body;

  // code_query over MCP with the npm client.
  const std::string node = platform::findExecutable("node");
  if (node.empty()) ZV_SKIP_MISSING("node") << "node not installed";
  Json args = Json::object();
  args["query"] = "src/auth.go";
  args["root"] = root;
  platform::ProcessSpec s;
  s.argv = {node,
            std::string(ZV_SOURCE_DIR) + "/tests/mcp_e2e/calltool.mjs",
            std::string(ZV_SOURCE_DIR) + "/tests/npm",
            "http://127.0.0.1:" + m.port() + "/mcp",
            "code_query",
            encodeJSON(args)};
  s.timeout = 60s;
  auto r = platform::runProcess(s);
  ASSERT_TRUE(r.isOk()) << r.message();
  if (r->exitCode == 77)
    ZV_SKIP_MISSING("the MCP client SDK (tests/npm)") << "the npm MCP client is not installed";
  ASSERT_EQ(r->exitCode, 0) << r->err;
  EXPECT_NE(r->out.find("\xE2\x9A\xA1 codemap $auth.logi \"auth login\" holds this file"),
            std::string::npos)
      << r->out;
}

}  // namespace
}  // namespace zv::entry
