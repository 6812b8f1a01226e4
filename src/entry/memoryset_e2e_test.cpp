// memory_set over MCP on a running daemon, with the npm MCP SDK client: a
// create with only a summary, a create that routes every kind of piece, a
// refusal as a JSON-RPC error, then an update, a close and a retraction of
// the record made.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

#include "base/json.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using daemontest::Daemon;
using daemontest::Machine;
using namespace std::chrono_literals;

const std::string kDash = " \xE2\x80\x94 ";

// The results of the calls, in order; a skip reason when the client is missing.
std::optional<Json> runCalls(const Machine& m, const Json& calls, std::string* skip) {
  // An empty path means node was not found; that is reported through skip and not as a failure, so
  // the caller can tell a missing tool from a broken call.
  const std::string node = platform::findExecutable("node");
  if (node.empty()) {
    *skip = "node not installed";
    return std::nullopt;
  }
  platform::ProcessSpec s;
  s.argv = {node, std::string(ZV_SOURCE_DIR) + "/tests/mcp_e2e/calls.mjs",
            std::string(ZV_SOURCE_DIR) + "/tests/npm", "http://127.0.0.1:" + m.port() + "/mcp",
            encodeJSON(calls)};
  s.timeout = 60s;
  auto r = platform::runProcess(s);
  EXPECT_TRUE(r.isOk()) << r.message();
  // EXPECT_TRUE records the failure but does not leave the function, so this return keeps r-> from
  // being read on an error.
  if (!r.isOk()) return std::nullopt;
  // Exit code 77 is taken as the script's word that its npm packages are missing; a different
  // non-zero code fails the test below.
  if (r->exitCode == 77) {
    *skip = "the npm MCP client is not installed";
    return std::nullopt;
  }
  EXPECT_EQ(r->exitCode, 0) << r->err;
  auto j = parseJSON(r->out);
  EXPECT_TRUE(j && j->is_array()) << r->out << r->err;
  if (!j) return std::nullopt;
  return *j;
}

// args is a copy, and root and agent are written into it last, so they replace values of the same
// name given by the caller.
Json call(const std::string& root, Json args) {
  args["root"] = root;
  args["agent"] = "otter";
  return Json{{"name", "memory_set"}, {"arguments", std::move(args)}};
}

TEST(MemorySetEndToEnd, CreateUpdateCloseAndRefusalsOverMCP) {
  Machine m;
  const std::string root = m.addProject();
  // The file must exist before the codemap call names it. Load is its one function, which is where
  // the expected "(1 symbols)" comes from.
  std::ofstream(root + "/src/store.go")
      << "package main\n\n// Load reads the store.\nfunc Load() int {\n\treturn 1\n}\n";
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();

  Json first = Json::array();
  first.push_back(call(root, {{"summary", "only a summary"}}));
  first.push_back(
      call(root, {{"summary", "store work"},
                  {"topic", "Store"},
                  {"next", "write Save"},
                  {"decisions", {"keep Load small"}},
                  {"todos", {"add Save"}},
                  {"facts", {Json{{"text", "Load returns one"}}}},
                  {"codemaps", {Json{{"label", "store load"}, {"files", {"src/store.go"}}}}},
                  {"task", "T-9"}}));
  // An op outside the known set; its slot in the answers holds the error object, so the batch
  // still gives three results.
  first.push_back(call(root, {{"op", "Bogus"}, {"summary", "x"}}));
  std::string skip;
  std::optional<Json> r = runCalls(m, first, &skip);
  // Looked at before r, because a missing client also returns nullopt and would otherwise fail the
  // next assertion instead of skipping.
  if (!skip.empty()) ZV_SKIP_MISSING("the MCP client SDK (tests/npm)") << skip;
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u) << r->dump();

  const std::string only = (*r)[0].value("text", "");
  std::smatch id;
  // The match keeps iterators into only, so that string has to live as long as id is read, down to
  // the last expectation.
  ASSERT_TRUE(std::regex_search(only, id, std::regex("^memory saved: (m_[0-9]+)"))) << only;
  EXPECT_EQ(only, "memory saved: " + id[1].str() + kDash +
                      "only a summary\n  (payload kept verbatim; no well-known keys to route)");

  const std::string full = (*r)[1].value("text", "");
  // Ids change from run to run and are matched as digits, while the order of the lines is fixed.
  // The checkpoint counts 0 files although the codemap names one.
  const std::regex lines(
      "^memory saved: m_[0-9]+ \xE2\x80\x94 store work\n"
      "  \\+ checkpoint ev_[0-9]+ on Store \\(0 files named\\)\n"
      "  \\+ decision n_[0-9]+: keep Load small\n"
      "  \\+ todo n_[0-9]+: add Save\n"
      "  \\+ fact n_[0-9]+ \\(0 symbols\\): Load returns one\n"
      "  \\+ codemap \\$stor\\.load \\(1 symbols\\)\n"
      "  ! task T-9 is not a task of this project yet \xE2\x80\x94 kept on the memory as given$");
  EXPECT_TRUE(std::regex_search(full, lines)) << full;

  // -32602 is JSON-RPC's code for invalid params. The default 0 makes the check fail if the call
  // succeeded and has no code.
  EXPECT_EQ((*r)[2].value("code", 0), -32602) << (*r)[2].dump();
  EXPECT_EQ((*r)[2].value("message", ""), "unknown op \"Bogus\" for memory_set" + kDash +
                                              "valid: create (default) | update | close | retract");

  Json second = Json::array();
  // These calls go through a second client process, so the record's id from the first batch must
  // still be known to the daemon. The missing id m_404 sits between calls that succeed, to show
  // that one refusal does not stop the rest.
  second.push_back(call(root, {{"op", "update"}, {"id", id[1].str()}, {"payload", {{"k", 1}}}}));
  second.push_back(call(root, {{"op", "close"}, {"id", id[1].str()}}));
  second.push_back(call(root, {{"op", "update"}, {"id", "m_404"}, {"payload", {{"k", 1}}}}));
  second.push_back(
      call(root, {{"op", "retract"}, {"payload", {{"ids", {id[1].str()}}, {"reason", "wrong"}}}}));
  r = runCalls(m, second, &skip);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u) << r->dump();
  EXPECT_EQ((*r)[0].value("text", ""),
            "memory updated: " + id[1].str() + kDash + "only a summary (keys: k)");
  EXPECT_EQ((*r)[1].value("text", ""), "memory closed: " + id[1].str() + kDash + "only a summary");
  EXPECT_EQ((*r)[2].value("code", 0), -32602);
  EXPECT_EQ((*r)[2].value("message", ""), "memory \"m_404\" not found");
  // rfind with position 0 tests for a prefix only, since the number after "trace m_" is not known
  // beforehand.
  EXPECT_EQ(
      (*r)[3].value("text", "").rfind("retracted: " + id[1].str() + kDash + "wrong (trace m_", 0),
      0u)
      << (*r)[3].dump();
}

}  // namespace
}  // namespace zv::entry
