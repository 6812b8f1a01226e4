// A mixed project end to end: the real program bootstraps a fixture project
// holding SQL, Markdown, JSON, YAML, HTML, CSS, a Vue component, C# and Java,
// then the daemon answers REST `query` and the MCP `code_query` tool
// (JSON-RPC over POST /mcp, asked with curl) with the symbols of every
// language alike.
// The C# and Java cases run once their readers are in the build (their
// reader version is not 0) and are skipped, each with a note, before that.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/poll.h"
#include "entry/testing/daemonproc.h"
#include "parsers/parse.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// One curl call; the answer's headers (with -i) and body as curl wrote them.
std::string curlText(const std::vector<std::string>& args) {
  platform::ProcessSpec s;
  s.argv = {"curl", "-s", "-m", "10"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.timeout = 15s;
  auto r = platform::runProcess(s);
  return r.isOk() ? r.value().out : std::string();
}

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// What each language gives and how to ask for it.
struct Expect {
  const char* language;  // the reader that must exist for the case to run
  const char* query;     // the words asked
  const char* name;      // the symbol the REST answer must hold
  const char* file;      // the file the MCP answer must name
};

const Expect kExpect[] = {
    {"sql", "invoice_lines", "invoice_lines", "db/schema.sql"},
    {"markdown", "Deployment Checklist", "Deployment Checklist", "docs/guide.md"},
    {"json", "retryLimit", "retryLimit", "config/settings.json"},
    {"yaml", "workerPool", "workerPool", "config/app.yaml"},
    {"html", "checkoutForm", "#checkoutForm", "web/index.html"},
    {"css", "primaryButton", ".primaryButton", "web/site.css"},
    {"vue", "OrderSummary", "OrderSummary", "web/OrderSummary.vue"},
    {"csharp", "ShoppingCart", "ShoppingCart", "src/ShoppingCart.cs"},
    // Methods are listed under their class in the answer ("methods: postEntry").
    {"java", "Ledger", "Ledger", "src/Ledger.java"},
};

void writeFixture(const std::string& proj) {
  write(proj + "/db/schema.sql",
        "-- Lines of an invoice.\nCREATE TABLE invoice_lines (\n  id int,\n  amount numeric\n);\n");
  write(proj + "/docs/guide.md", "# Guide\n\n## Deployment Checklist\n\nSteps.\n");
  write(proj + "/config/settings.json", "{\n  \"retryLimit\": 3,\n  \"mode\": \"fast\"\n}\n");
  write(proj + "/config/app.yaml", "workerPool:\n  size: 4\nname: shop\n");
  write(proj + "/web/index.html",
        "<form id=\"checkoutForm\" onclick=\"submitOrder()\"></form>\n"
        "<link rel=\"stylesheet\" href=\"site.css\">\n");
  write(proj + "/web/site.css", ".primaryButton { color: red; }\n");
  write(proj + "/web/OrderSummary.vue",
        "<template><p>{{ total }}</p></template>\n<script>\nexport function orderTotal(items) {\n"
        "  return items.length\n}\n</script>\n");
  write(
      proj + "/src/ShoppingCart.cs",
      "namespace Shop;\n\npublic class ShoppingCart\n{\n    public void Add(string sku) { }\n}\n");
  write(proj + "/src/Ledger.java",
        "package shop;\n\npublic class Ledger {\n    public void postEntry(String account, long "
        "cents) {\n"
        "        System.out.println(account);\n    }\n}\n");
}

TEST(MixedProjectEndToEnd, EveryLanguageIsFoundByQueryAndCodeQuery) {
  if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
  std::string tmpl = (fs::temp_directory_path() / "zvmixed-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  for (const char* sub :
       {"programdata/Zorvane", "home/.local/state", "home/.config", "home/.local/share", "mixed"})
    fs::create_directories(dir + "/" + sub);
  fs::permissions(dir + "/programdata/Zorvane", fs::perms::owner_all, fs::perm_options::replace);
  const std::string state = dir + "/programdata/Zorvane";
  const std::string proj = dir + "/mixed";
  const std::string port = daemontest::freePort();
  std::ofstream(state + "/zorvane.cfg") << "{\"port\": \"" << port << "\"}";
  std::ofstream(state + "/zorvane.projects.json")
      << "{\"projects\":[{\"id\":\"mixed\",\"name\":\"mixed\",\"path\":\"" << proj << "\"}]}";
  writeFixture(proj);

  platform::ProcessSpec base;
  base.workDir = proj;
  base.env = {{"ProgramData", dir + "/programdata"},
              {"HOME", dir + "/home"},
              {"XDG_STATE_HOME", dir + "/home/.local/state"},
              {"XDG_CONFIG_HOME", dir + "/home/.config"},
              {"XDG_DATA_HOME", dir + "/home/.local/share"}};
  base.unsetEnv = {"INVOCATION_ID", "NOTIFY_SOCKET", "ZVX_HANDOFF_PID", "ZORVANE_AGENT"};

  // `zorvane bootstrap` indexes the project without a daemon.
  platform::ProcessSpec boot = base;
  boot.argv = {ZV_PROGRAM, "bootstrap"};
  boot.timeout = 60s;
  auto b = platform::runProcess(boot);
  ASSERT_TRUE(b.isOk()) << b.message();
  EXPECT_EQ(b.value().exitCode, 0) << b.value().out;
  const std::string& bout = b.value().out;
  EXPECT_NE(bout.find("files: 9 |"), std::string::npos) << bout;
  for (const char* lang : {"sql:1", "markdown:1", "json:1", "yaml:1", "html:1", "css:1", "vue:1"})
    EXPECT_NE(bout.find(lang), std::string::npos) << lang << " in " << bout;

  platform::ProcessSpec daemon = base;
  daemon.argv = {ZV_PROGRAM, "start"};
  daemon.workDir = dir;
  daemon.stdoutMode = platform::StreamMode::Null;
  daemon.stderrMode = platform::StreamMode::Null;
  auto proc = platform::Process::start(daemon);
  ASSERT_TRUE(proc.isOk()) << proc.message();

  const std::string api = "http://127.0.0.1:" + port + "/api/project/mixed/";
  const std::string mcp = "http://127.0.0.1:" + port + "/mcp";
  // The daemon answers once it has opened the index the bootstrap wrote.
  json first;
  zv::testing::pollUntil(
      [&] {
        first = json::parse(curlText({api + "query?q=invoice_lines&agent=otter"}), nullptr, false);
        return first.is_object() && first.value("count", 0) > 0;
      },
      10s, 50ms);
  ASSERT_TRUE(first.is_object() && first.value("count", 0) > 0) << first.dump();

  // An MCP session: initialize, then tools/call with its session id.
  const std::string init = curlText(
      {"-i", "-X", "POST", "-H", "Content-Type: application/json", "-H",
       "Accept: application/json, text/event-stream", "--data",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
       R"("capabilities":{},"clientInfo":{"name":"mixed-e2e","version":"1.0"}}})",
       mcp});
  std::string session;
  if (size_t at = init.find("Mcp-Session-Id: "); at != std::string::npos)
    session = init.substr(at + 16, init.find_first_of("\r\n", at) - at - 16);
  ASSERT_FALSE(session.empty()) << init;

  int id = 2;
  for (const auto& e : kExpect) {
    if (parsers::readerVersion(e.language) == 0) {
      std::printf("[ skipped ] %s: no %s reader in this build yet\n", e.query, e.language);
      continue;
    }
    SCOPED_TRACE(e.query);
    std::string q = e.query;
    for (auto& c : q)
      if (c == ' ') c = '+';
    json r = json::parse(curlText({api + "query?q=" + q + "&agent=otter"}), nullptr, false);
    ASSERT_TRUE(r.is_object()) << r.dump();
    bool found = false;
    for (const auto& s : r.value("symbols", json::array()))
      found = found || s.value("name", "") == e.name;
    EXPECT_TRUE(found) << r.dump();

    json call = {{"jsonrpc", "2.0"},
                 {"id", id++},
                 {"method", "tools/call"},
                 {"params", {{"name", "code_query"}, {"arguments", {{"query", e.query}}}}}};
    const std::string body = curlText({"-X", "POST", "-H", "Content-Type: application/json", "-H",
                                       "Accept: application/json, text/event-stream", "-H",
                                       "Mcp-Session-Id: " + session, "--data", call.dump(), mcp});
    json a = json::parse(body, nullptr, false);
    std::string text;
    if (a.is_object() && a.contains("result"))
      for (const auto& c : a["result"].value("content", json::array()))
        text += c.value("text", "");
    EXPECT_NE(text.find(e.file), std::string::npos) << body;
    EXPECT_NE(text.find(e.name), std::string::npos) << body;
  }

  proc.value()->terminate();
  (void)proc.value()->wait();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace zv::entry
