// The code-read answer over both transports: one table of requests, each
// answered by index::readCode, by REST GET /api/project/{id}/context and by
// the MCP tool code_context, checked against each other.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "base/testing/files.h"
#include "base/testing/state_env.h"
#include "index/coderead.h"
#include "index/indexer.h"
#include "index/install.h"
#include "mcp/pipeline.h"
#include "mcp/types.h"
#include "projects/dbs.h"
#include "projects/registry.h"
#include "web/projectrouter.h"
#include "web/recorder.h"

namespace zv {
namespace {

using nlohmann::json;

using zv::testing::writeFile;

constexpr const char* kGo =
    "package lib\n\nfunc Alpha() int {\n\treturn Beta()\n}\n\nfunc Beta() int {\n\treturn 1\n}\n";

// Holds a small project that is indexed first and changed on disk afterwards, so index and files
// disagree in known ways. Both helpers work on the same root, which lets one request be compared
// across the two transports.
class CodeReadBoth : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.tmp().sub("proj");
    outside = env.tmp().sub("elsewhere");
    writeFile(root + "/lib/a.go", kGo);
    writeFile(root + "/lib/shrunk.go",
              "package lib\n\n\n\n\n\n\n\n\nfunc Shrunk() int {\n\treturn 9\n}\n");
    writeFile(root + "/lib/long.go", "package lib\n\nfunc Long() int {\n\treturn 2\n}\n");
    writeFile(root + "/lib/linked.go", "package lib\n\nfunc Linked() int {\n\treturn 3\n}\n");
    // The id p1 registered here is the one that rest() puts into its path.
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Proj", root, false}};
    });
    index::installIndexServices();
    auto s = projects::registryGet(root);
    ASSERT_TRUE(s.isOk()) << s.message();
    store = s.value();
    // Indexing must finish before the files are changed below; the stale line, the over-long file
    // and the link only count as such against an index of the earlier contents.
    ASSERT_TRUE(index::enrichAndSave(root, store).isOk());
    sdb = projects::sessionsDBFor(root);
    // After indexing: one file shrinks, one grows past the read limit, one
    // becomes a link to a file outside the project; a worktree holds another
    // version of lib/a.go.
    writeFile(root + "/lib/shrunk.go", "package lib\n");
    writeFile(root + "/lib/long.go", "package lib\n\nfunc Long() int {\n\treturn 2\n}\n" +
                                         std::string(3 * 1024 * 1024, '/') + "\n");
    writeFile(outside + "/linked.go", "package lib\n\nfunc Linked() int {\n\treturn 3\n}\n");
    // The old file has to go first, since create_symlink fails on an existing path. The link's
    // target has the same text as the indexed file, so its place outside the root is the only
    // difference.
    std::filesystem::remove(root + "/lib/linked.go");
    std::filesystem::create_symlink(outside + "/linked.go", root + "/lib/linked.go");
    writeFile(root + "/.claude/worktrees/wt1/lib/a.go",
              "package lib\n\n// moved down\nfunc Alpha() int {\n\treturn 7\n}\n");
  }
  // The fixture drops its own handles before the registered stores are closed, then empties the
  // project list so that p1 does not stay registered for a later test.
  void TearDown() override {
    store.reset();
    sdb.reset();
    projects::closeRegisteredStores(root);
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
  }

  // Calls the project router directly, without a server or socket. The query is appended as given,
  // so its values must already be fit for a URL.
  web::TestResponse rest(const std::string& query) {
    web::Request r = web::Request::make("GET", "/api/project/p1/context?" + query);
    r.remoteAddr = "127.0.0.1:40000";
    r.setHeader("X-Zorvane-Agent", "otter");
    web::TestResponse w;
    web::routeProject(w, r, "p1", "context");
    return w;
  }
  // Uses the fixture's store and root, so the tool answers from the same index as the REST route.
  mcp::McpResp tool(const json& args) {
    return mcp::callToolInner(7, "code_context", args.dump(), store, sdb, root);
  }

  // Declared first and therefore destroyed last, after the store handles declared below it.
  zv::testing::StateEnv env;
  std::string root, outside;
  projects::StorePtr store;
  projects::SessionsDBPtr sdb;
};

// Gives nothing for an empty value, so the parameter is left out instead of being sent empty. The
// leading "&" means it must follow another parameter.
std::string urlPart(const std::string& k, const std::string& v) {
  return v.empty() ? std::string() : "&" + k + "=" + v;
}

TEST_F(CodeReadBoth, OneTableForBothTransports) {
  const std::string badName =
      "worktree must be the NAME of a worktree folder (one segment: letters, digits, . _ -), got '";
  // The state column is compared only for a found symbol; in the other rows it is a filler. Rows
  // with a worktree leave mcpText empty because the loop skips the tool for them.
  struct Case {
    const char* what;
    std::string name, worktree;
    index::CodeReadOutcome outcome;
    index::SourceState state;
    std::string source;   // REST "source" (found only)
    std::string mcpText;  // MCP text, or its error message with mcpError
    bool mcpError = false;
    std::string restError;  // REST "error" on a 404
  };
  using O = index::CodeReadOutcome;
  using S = index::SourceState;
  const std::string alpha = "func Alpha() int {\n\treturn Beta()\n}";
  const Case cases[] = {
      {"a symbol with a call", "Alpha", "", O::kFound, S::kCut, alpha,
       "Alpha [function] lib/a.go:3\n" + alpha},
      {"the worktree's version", "Alpha", "wt1", O::kFound, S::kCut,
       "func Alpha() int {\n\treturn 7\n}", ""},
      {"a worktree name with a leading dot", "Alpha", ".x", O::kBadWorktree, S::kUnreadable, "", "",
       false, badName + ".x'"},
      {"a worktree name with ..", "Alpha", "a..b", O::kBadWorktree, S::kUnreadable, "", "", false,
       badName + "a..b'"},
      {"a worktree name of 101 characters", "Alpha", std::string(101, 'w'), O::kBadWorktree,
       S::kUnreadable, "", "", false, badName + std::string(101, 'w') + "'"},
      {"a shrunk file", "Shrunk", "", O::kFound, S::kShrunk, "",
       "Shrunk [function] lib/shrunk.go:10\n(index stale: lib/shrunk.go now has 2 lines, symbol "
       "was at line 10 \xE2\x80\x94 reindex the project)\n"},
      {"an over-long file", "Long", "", O::kFound, S::kUnreadable, "",
       "Long [function] lib/long.go:3\n(source not readable)\n"},
      {"a link leading outside the project", "Linked", "", O::kFound, S::kOutsideRoot, "",
       "indexed file path outside project root", true},
      {"an unknown name", "Nope", "", O::kNotFound, S::kUnreadable, "",
       "symbol not found: Nope \xE2\x80\x94 if the data looks incorrect, run code_help for usage "
       "examples.",
       false, "symbol not found: Nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    index::CodeReadRequest rq;
    rq.name = c.name;
    rq.worktree = c.worktree;
    index::CodeRead cr = index::readCode(*store, root, rq);
    EXPECT_EQ(cr.outcome, c.outcome);
    if (cr.outcome == O::kFound) EXPECT_EQ(cr.sourceState, c.state);

    web::TestResponse w = rest("name=" + c.name + urlPart("worktree", c.worktree));
    json j = json::parse(w.body);
    if (c.outcome == O::kFound) {
      EXPECT_EQ(w.status(), 200) << w.body;
      // A symbol whose source cannot be shown is still a 200 with an empty "source". The fallback
      // "?" makes a missing key fail instead of passing as empty.
      EXPECT_EQ(j.value("source", "?"), c.source);
      EXPECT_EQ(j.value("source", "?"), cr.source);  // REST formats the answer
    } else {
      // A refused worktree name and an unknown symbol share the 404 and differ only in the error
      // text.
      EXPECT_EQ(w.status(), 404) << w.body;
      EXPECT_EQ(j.value("error", "?"), c.restError);
    }
    if (!c.worktree.empty()) continue;  // code_context reads the main tree only
    mcp::McpResp m = tool({{"name", c.name}});
    // The transports differ for the link leading outside: REST answers 200 with an empty source,
    // the tool answers with an error.
    if (c.mcpError) {
      ASSERT_TRUE(m.error);
      EXPECT_EQ(m.error->message, c.mcpText);
      continue;
    }
    ASSERT_FALSE(m.error);
    std::string t = mcp::firstText(m).value_or("?");
    if (c.name == "Alpha") {
      // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
      // list of calls after it open.
      EXPECT_EQ(t.rfind(c.mcpText, 0), 0u) << t;  // then its calls
    } else {
      EXPECT_EQ(t, c.mcpText);
    }
  }
}

// Builds the tool's expected opening from the REST answer instead of fixed text, for example "Beta
// [function] lib/a.go:7", so a change of file, line or source in just one transport fails here.
TEST_F(CodeReadBoth, RestAndMcpAgree) {
  for (const char* name : {"Alpha", "Beta"}) {
    SCOPED_TRACE(name);
    web::TestResponse w = rest(std::string("name=") + name);
    ASSERT_EQ(w.status(), 200) << w.body;
    json j = json::parse(w.body);
    std::string t = mcp::firstText(tool({{"name", name}})).value_or("?");
    const std::string head = std::string(name) + " [function] " + j["file"].get<std::string>() +
                             ":" + std::to_string(j["line"].get<int64_t>()) + "\n";
    EXPECT_EQ(t.rfind(head + j["source"].get<std::string>(), 0), 0u) << t;
    for (const json& call : j["calls"]) {
      if (call["file"] == j["file"]) continue;  // the tool lists other files' definitions only
      EXPECT_NE(t.find(call["name"].get<std::string>() + " " + call["file"].get<std::string>()),
                std::string::npos)
          << t;
    }
  }
}

}  // namespace
}  // namespace zv
