// code_query, code_context and code_help over an indexed fixture project.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/published.h"
#include "base/text.h"
#include "index/filematch.h"
#include "mcp/guides.h"
#include "mcp/pipeline.h"
#include "mcp/profiles.h"
#include "mcp/testing/fixture.h"
#include "projects/dbs.h"
#include "projects/registry.h"

namespace zv::mcp {
namespace {

using testing::McpEnv;

constexpr const char* kA = R"(package lib

// Helper adds one.
func Helper(x int) int {
	return x + 1
}

func Local() int {
	return 2
}

func Caller() int {
	v := Helper(1)
	return v + Local() + Other()
}

func Dup() int {
	return 0
}
)";

constexpr const char* kB = R"(package lib

// Other gives three.
func Other() int {
	return 3
}
)";

// A second Dup makes the name ambiguous. It returns 1 where the first returns 0, so the source in
// an answer tells which definition was picked.
constexpr const char* kC = R"(package lib

func Dup() int {
	return 1
}
)";

class CodeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files must be on disk before indexProject runs, and the savings database is opened for
    // the same root so that records can be read back.
    root = env.makeFolder("proj");
    McpEnv::write(root + "/lib/a.go", kA);
    McpEnv::write(root + "/lib/b.go", kB);
    McpEnv::write(root + "/lib/c.go", kC);
    McpEnv::write(root + "/lib/stale.go",
                  "package lib\n\n\n\n\n\n\n\n\nfunc Gone() int {\n\treturn 9\n}\n");
    env.addProject("p1", root);
    store = env.indexProject(root);
    sdb = projects::sessionsDBFor(root);
  }
  McpResp call(const std::string& tool, const std::string& args) {
    // Arguments go in as raw text through the pipeline, so malformed JSON can be tested as well.
    return callToolInner(7, tool, args, store, sdb, root);
  }
  std::string text(const std::string& tool, const std::string& args) {
    McpResp r = call(tool, args);
    // An unexpected error is reported with the tool and its arguments, and the test goes on with
    // whatever text there is, or an empty string.
    EXPECT_FALSE(r.error) << tool << " " << args << ": " << (r.error ? r.error->message : "");
    auto t = firstText(r);
    return t ? *t : std::string();
  }
  // Declared first so that it is destroyed last, after the store and database handles below are
  // released.
  McpEnv env;
  std::string root;
  StorePtr store;
  SessionsDBPtr sdb;
};

TEST_F(CodeTools, QueryAnswersAndBudgets) {
  std::string t = text("code_query", R"({"query":"Helper"})");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // answer begins with this text.
  EXPECT_EQ(t.rfind("code_query \"Helper\":\n", 0), 0u) << t;
  EXPECT_NE(t.find("lib/a.go:4"), std::string::npos) << t;
  // A budget below 1 is the default; a wrongly typed member is skipped.
  EXPECT_EQ(text("code_query", R"({"query":"Helper","max_tokens":0})"), t);
  EXPECT_EQ(text("code_query", R"({"query":"Helper","max_tokens":-5})"), t);
  EXPECT_EQ(text("code_query", R"({"query":"Helper","max_tokens":"lots","with_memory":"yes"})"), t);
  // Naming the default outright gives the same text, which ties the fallbacks above to 1000.
  EXPECT_EQ(text("code_query", R"({"query":"Helper","max_tokens":1000})"), t);
  // Files named like the query come before the symbol text.
  std::string files = text("code_query", R"({"query":"stale"})");
  EXPECT_EQ(files.rfind("files named like the query:", 0), 0u) << files;

  // Absent, empty, wrongly typed, not JSON and not an object: all five reach the handler as an
  // empty query and get the same error.
  for (const char* bad : {R"({})", R"({"query":""})", R"({"query":5})", "not json", "[1]"}) {
    McpResp r = call("code_query", bad);
    ASSERT_TRUE(r.error) << bad;
    EXPECT_EQ(r.error->code, -32602) << bad;
    EXPECT_EQ(r.error->message, "query is required. Run code_help for usage examples.") << bad;
  }
}

TEST_F(CodeTools, QueryNamingAFileAnswersItsOutline) {
  std::string t = text("code_query", R"({"query":"lib/b.go"})");
  EXPECT_NE(t.find("Other"), std::string::npos) << t;
  // This header opens the symbol answer, so its absence shows that the outline was returned
  // instead.
  EXPECT_EQ(t.find("code_query \""), std::string::npos) << t;
  // Stops the test on an empty text, because back() on an empty string is undefined.
  ASSERT_FALSE(t.empty());
  EXPECT_NE(t.back(), '\n');
}

TEST_F(CodeTools, QueryWithMemoryAndCodeMaps) {
  McpServices svc;
  svc.memoryBreadcrumb = [](const SessionsDBPtr&) {
    return std::string("\n\xE2\x8F\xBA memory: 1 note for the details\n");
  };
  svc.listCodeMaps = [](const SessionsDBPtr&, const std::string&) {
    index::CodeMapEntry m;
    m.Key = "$pay";
    m.Label = "payments";
    m.Files = {"lib/a.go", "lib/b.go"};
    m.Symbols = {"Helper"};
    return std::optional<std::vector<index::CodeMapEntry>>(std::vector<index::CodeMapEntry>{m});
  };
  svc.matchCodeMaps = [](const std::vector<index::CodeMapEntry>& maps, const std::string& q,
                         const std::string&) {
    // Accepts one query for each branch of the tool: "Helper" goes through the symbol search and
    // "lib/b.go" through the outline. Anything else matches no map.
    return q == "Helper" || q == "lib/b.go" ? maps : std::vector<index::CodeMapEntry>{};
  };
  setMcpServices(svc);
  std::string t = text("code_query", R"({"query":"Helper","with_memory":true})");
  // Pins the order and the blank line between the block and the symbol answer. No file is named
  // like Helper, so no file list comes between them.
  EXPECT_EQ(t.rfind("\xE2\x9A\xA1 codemap hits \xE2\x80\x94 go directly:\n  $pay  \"payments\"\n"
                    "    file: lib/a.go\n    file: lib/b.go\n    sym:  Helper\n\ncode_query",
                    0),
            0u)
      << t;
  EXPECT_TRUE(t.ends_with("\xE2\x8F\xBA memory: 1 note for the details\n")) << t;
  std::string o = text("code_query", R"({"query":"lib/b.go"})");
  // The closing newline of the code map line is gone because the outline branch strips newlines
  // from the end.
  EXPECT_TRUE(o.ends_with("\xE2\x9A\xA1 codemap $pay \"payments\" holds this file")) << o;
  std::string none = text("code_query", R"({"query":"Other"})");
  EXPECT_EQ(none.find("codemap"), std::string::npos);
  setMcpServices({});
}

TEST_F(CodeTools, ContextOfASymbol) {
  std::string t = text("code_context", R"({"name":"Caller"})");
  // Helper and Local are called too but live in lib/a.go with Caller, so only Other is listed.
  EXPECT_EQ(t,
            "Caller [function] lib/a.go:12\n"
            "func Caller() int {\n\tv := Helper(1)\n\treturn v + Local() + Other()\n}"
            "\n\ncalls:\nOther lib/b.go:4\n")
      << t;
  // A symbol without calls ends with its last source line.
  std::string other = text("code_context", R"({"name":"Other","max_tokens":"x"})");
  // The budget "x" is not a number and falls back to the default, so the answer is complete.
  EXPECT_EQ(other, "Other [function] lib/b.go:4\nfunc Other() int {\n\treturn 3\n}") << other;

  for (const char* bad : {R"({})", R"({"name":""})", R"({"name":7})", "garbage"}) {
    McpResp r = call("code_context", bad);
    ASSERT_TRUE(r.error) << bad;
    EXPECT_EQ(r.error->code, -32602);
    EXPECT_EQ(r.error->message, "name is required");
  }
}

TEST_F(CodeTools, ContextWithSeveralDefinitions) {
  std::string amb = text("code_context", R"({"name":"Dup"})");
  // Without a file the warning comes first and one definition still follows; the next check
  // accepts either file, since the choice between them is not fixed here.
  EXPECT_EQ(amb.rfind("\xE2\x9A\xA0 2 symbols are named 'Dup'", 0), 0u) << amb;
  EXPECT_NE(amb.find("\nDup [function] lib/"), std::string::npos) << amb;
  std::string picked = text("code_context", R"({"name":"Dup","file":"lib/c.go"})");
  // Naming the file settles the choice, so the warning is gone and the body is the one that
  // returns 1.
  EXPECT_EQ(picked, "Dup [function] lib/c.go:3\nfunc Dup() int {\n\treturn 1\n}") << picked;
  std::string missed = text("code_context", R"({"name":"Dup","file":"lib/zz.go"})");
  // A file that does not define the symbol gives a text naming those that do, not an error.
  EXPECT_EQ(
      missed.rfind("symbol 'Dup' is not defined in lib/zz.go \xE2\x80\x94 it is defined in: ", 0),
      0u)
      << missed;
  EXPECT_EQ(text("code_context", R"({"name":"Nope"})"),
            "symbol not found: Nope \xE2\x80\x94 if the data looks incorrect, run code_help for "
            "usage examples.");
}

TEST_F(CodeTools, ContextOfAChangedFile) {
  McpEnv::write(root + "/lib/stale.go", "package lib\n");
  std::string t = text("code_context", R"({"name":"Gone"})");
  EXPECT_EQ(t,
            "Gone [function] lib/stale.go:10\n(index stale: lib/stale.go now has 2 lines, symbol "
            "was at line 10 \xE2\x80\x94 reindex the project)\n")
      << t;
  // A range read and a whole-file outline answer before any symbol is resolved.
  std::string range = text("code_context", R"({"name":"lib/b.go:3-4"})");
  EXPECT_NE(range.find("func Other() int {"), std::string::npos) << range;
  std::string outline = text("code_context", R"({"name":"lib/b.go"})");
  EXPECT_NE(outline.find("Other"), std::string::npos) << outline;
}

TEST_F(CodeTools, AnswersLeaveSavingsRecords) {
  // The spaces around the agent's name are there to show that the record holds it trimmed.
  text("code_query", R"({"query":"Helper","agent":" otter "})");
  text("code_context", R"({"name":"Caller"})");
  call("code_query", R"({"query":""})");
  projects::SavingsStore s(sdb);
  std::vector<projects::SavedRecord> recs = s.List();
  // Three calls but two records, since the refused empty query leaves none. The list has the
  // newest first, so index 1 is the first call; the one without an agent is recorded as "MCP".
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].Tool, "code_query");
  EXPECT_EQ(recs[1].Sender, "otter");
  EXPECT_EQ(recs[1].Query, "Helper");
  EXPECT_EQ(recs[0].Tool, "code_context");
  EXPECT_EQ(recs[0].Sender, "MCP");
  EXPECT_GT(recs[0].CompTokens, 0);
}

TEST_F(CodeTools, Help) {
  // Spaces around the tool's name do not keep its guide from being found.
  std::string g = text("code_help", R"({"tool":" code_query "})");
  EXPECT_EQ(
      g.rfind("# code_query\n\nSearch project symbols by keyword, intent or function name.", 0),
      0u);
  for (const char* hidden : {"session_hook", "code_memory", "x\"y"}) {
    // Dumping the name as JSON escapes the quote in the third one, which keeps the arguments
    // valid, so the error tested is about the name and not the parsing.
    McpResp r = call("code_help", std::string(R"({"tool":)") + Json(hidden).dump() + "}");
    ASSERT_TRUE(r.error) << hidden;
    EXPECT_EQ(r.error->code, -32602);
    EXPECT_EQ(r.error->message, "unknown tool " + quoteQ(hidden) + " - " + hiddenByCoreProfile());
  }
  // Nothing was received in the environment's own run, and this build has
  // no account-service address: the reference says so.
  std::string ref = std::string(kNoServiceText) + "\n" + hiddenByCoreProfile();
  EXPECT_EQ(text("code_help", "{}"), ref);
  // A number in place of the name, like the empty text below, counts as no tool given, so both get
  // the reference and not the unknown-tool error.
  EXPECT_EQ(text("code_help", R"({"tool":5})"), ref);
  EXPECT_EQ(text("code_help", ""), ref);
}

}  // namespace
}  // namespace zv::mcp
