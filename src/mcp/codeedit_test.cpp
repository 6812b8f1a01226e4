/*
 * Tests the code_edit tool from two sides. The CodeEdit fixture lets calls run through the real
 * write road in a temporary project, while CodeEditRequest puts a recording lambda in its place to
 * see exactly what the tool hands on. Both use call(), which fills a ToolCall and returns the
 * answer text. The recorder is stored in the services object that the fixture owns, so each test
 * starts without one.
 */
#include "mcp/codeedit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/testing/state_env.h"
#include "mcp/testing/codeedit.h"
#include "projects/datadir.h"
#include "projects/dbs.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::mcp {
namespace {

class CodeEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.tmp().sub("proj");
    ::mkdir(root.c_str(), 0755);
  }
  // Calls the text function directly, without the JSON-RPC wrapper. The store keeps its default,
  // and sdb is null except in the test that reads savings records.
  std::string call(const std::string& args, SessionsDBPtr sdb = nullptr) {
    ToolCall c;
    c.tool = "code_edit";
    c.args = args;
    c.root = root;
    c.sdb = std::move(sdb);
    return codeEditText(c);
  }
  // True for a file or folder of any kind; any stat failure, not just a missing path, reads as
  // false.
  bool exists(const std::string& rel) {
    struct stat st {};
    return ::stat((root + "/" + rel).c_str(), &st) == 0;
  }
  // The registries, data-folder state and the road of each test are its own.
  projects::Services services;
  // Members are built in this order and destroyed in reverse, so env lives entirely within the
  // install, and the install ends before the services object it refers to.
  projects::Services::Install installed{services};
  zv::testing::StateEnv env;
  std::string root;
};

TEST_F(CodeEdit, DecodingIdentityAndEmptyContent) {
  // edits as a text: the cut-off answer, nothing written.
  std::string bad = call(R"({"agent":"a","file":"x.txt","edits":"old -> new"})");
  // With position 0, rfind can match only at the start, so this is a prefix test: 0 when the text
  // begins with it, npos otherwise.
  EXPECT_EQ(bad.rfind("code_edit: the arguments were not valid JSON (", 0), 0u) << bad;
  EXPECT_NE(bad.find(") \xE2\x80\x94 nothing was written. This almost always means the call was "
                     "CUT OFF"),
            std::string::npos);
  EXPECT_FALSE(exists("x.txt"));
  // The input stops after its first key. Comparing the whole text also pins the decoder's own
  // wording.
  EXPECT_EQ(call("{\"agent\":"), codeEditBadJSONText("invalid arguments: not a JSON object"));
  // Only a misnamed identity field: the misused-field text.
  std::string owner = call(R"({"owner":"otter","file":"x.txt","content":"x"})");
  EXPECT_EQ(owner.rfind("code_edit: you passed 'owner'", 0), 0u) << owner;
  EXPECT_FALSE(exists("x.txt"));
  // An empty content is given content: an empty file is created.
  std::string empty = call(R"({"agent":"otter","file":"e.txt","content":""})");
  EXPECT_EQ(empty, "\xE2\x9C\x85 created e.txt (as 'otter', backed up, reindexed).");
  EXPECT_TRUE(exists("e.txt"));
  // Without content (or null) the request names no mode.
  std::string none = call(R"({"agent":"otter","file":"n.txt","content":null})");
  EXPECT_NE(none.find("none of edits/symbol/content was passed"), std::string::npos) << none;
}

}  // namespace
}  // namespace zv::mcp

namespace zv::mcp {
namespace {

// The request the tool hands to the write road, recorded by the road seam.
class CodeEditRequest : public CodeEdit {
 protected:
  void SetUp() override {
    CodeEdit::SetUp();
    // The lambda holds a bare pointer to the fixture. That works because the road is kept in the
    // fixture's own services object and is called from test bodies only.
    setCodeEditRoad([this](const std::string& r, const writes::PipeStorePtr&,
                           std::string_view runID, const writes::EditRequest& req) {
      ++calls;
      seenRoot = r;
      seenRunID = std::string(runID);
      seen = req;
      // An empty writtenPath stands for a road that wrote nothing: the flag turns false, and the
      // tool has to name the file argument in its record.
      return writes::EditOutcome{"road answer", !writtenPath.empty(), writtenPath};
    });
  }
  int calls = 0;
  // Differs from every file argument used below, so a record shows which of the two paths it took.
  std::string writtenPath = "written/path.go";
  std::string seenRoot, seenRunID;
  writes::EditRequest seen;
};

TEST_F(CodeEditRequest, ContentGivenEmptyAbsentOrNull) {
  struct Case {
    std::string content;  // the JSON member, or "" for none
    std::optional<std::string> want;
  } cases[] = {
      {R"(,"content":"")", std::string()},
      {R"(,"content":"x\ny")", std::string("x\ny")},
      {"", std::nullopt},
      {R"(,"content":null)", std::nullopt},
  };
  for (const Case& c : cases) {
    calls = 0;
    // Each member brings its own leading comma, so the case without one still forms valid JSON:
    // {"agent":"a","file":"f.txt"}.
    EXPECT_EQ(call(R"({"agent":"a","file":"f.txt")" + c.content + "}"), "road answer");
    ASSERT_EQ(calls, 1) << c.content;
    EXPECT_EQ(seen.Content, c.want) << c.content;
  }
}

TEST_F(CodeEditRequest, FieldsHandedOnAndOthersIgnored) {
  // In a raw literal the \n of base_hash is a JSON escape and becomes a newline only when decoded;
  // the expected "abc123" therefore shows that the decoded value is trimmed.
  const std::string args =
      R"({"agent":"  otter ","file":"a/b.go","symbol":"S","base_hash":"  abc123 \n",)"
      R"("edits":[{"old":"x","new":"y","expect":2},{"old":"p","new":"q"}],)"
      R"("run_id":7,"root":"/elsewhere","extra":{"deep":[1,2]}})";
  EXPECT_EQ(call(args), "road answer");
  ASSERT_EQ(calls, 1);
  // Neither the "/elsewhere" root nor the run_id 7 of the arguments may reach the road; the root
  // comes from the ToolCall.
  EXPECT_EQ(seenRoot, root);
  EXPECT_EQ(seenRunID, "");
  EXPECT_EQ(seen.Agent, "  otter ");
  EXPECT_EQ(seen.File, "a/b.go");
  EXPECT_EQ(seen.Symbol, "S");
  EXPECT_EQ(seen.BaseHash, "abc123");
  EXPECT_EQ(seen.RunID, "");
  EXPECT_EQ(seen.Raw, args);
  ASSERT_EQ(seen.Edits.size(), 2u);
  EXPECT_EQ(seen.Edits[0].Old, "x");
  EXPECT_EQ(seen.Edits[0].New, "y");
  EXPECT_EQ(seen.Edits[0].Expect, 2);
  // An omitted expect is handed on as 0; this layer does not fill in the default of 1 that the
  // guide names.
  EXPECT_EQ(seen.Edits[1].Expect, 0);
  EXPECT_FALSE(seen.Content.has_value());
}

TEST_F(CodeEditRequest, WronglyTypedValuesStopTheCall) {
  const std::string prefix = "code_edit: the arguments were not valid JSON (";
  // Each entry has to fail in the decoder. The one with "owner" and file 7 also breaks the agent
  // rule, so its JSON answer shows that decoding comes first; expect 1.5 is refused, not rounded.
  for (const char* args : {
           R"({"agent":"a","file":7})",
           R"({"agent":"a","symbol":["S"]})",
           R"({"agent":"a","file":"f","content":{"x":1}})",
           R"({"agent":"a","file":"f","edits":"old -> new"})",
           R"({"agent":"a","file":"f","edits":[{"old":1,"new":"y"}]})",
           R"({"agent":"a","file":"f","edits":[{"old":"x","new":"y","expect":"2"}]})",
           R"({"agent":"a","file":"f","edits":[{"old":"x","new":"y","expect":1.5}]})",
           R"({"agent":"a","file":"f","edits":["x"]})",
           R"({"agent":"a","file":"f","content":"x","base_hash":false})",
           R"({"agent":5,"file":"f","content":"x"})",
           R"({"owner":"me","file":7})",
           R"(["agent","a"])",
           R"({"agent":"a","file":"f","content":"cut off)",
       }) {
    std::string got = call(args);
    EXPECT_EQ(got.rfind(prefix, 0), 0u) << args << " -> " << got;
    EXPECT_NE(got.find(") \xE2\x80\x94 nothing was written."), std::string::npos) << got;
  }
  EXPECT_EQ(calls, 0);
  // The decoder's message names the field.
  EXPECT_EQ(call(R"({"agent":"a","file":"f","edits":"x"})"),
            codeEditBadJSONText("invalid arguments: 'edits' must be a list of {old, new, expect}"));
  // After a good decode, the agent rule comes before the road.
  EXPECT_EQ(call(R"({"file":"f","content":"x"})").rfind("code_edit: agent required", 0), 0u);
  EXPECT_EQ(calls, 0);
}

TEST_F(CodeEditRequest, OneSavingsRecordPerCall) {
  auto h = projects::sdbRegistryGet(root);
  ASSERT_TRUE(h.isOk()) << h.message();
  SessionsDBPtr sdb = h.value();
  call(R"({"agent":" otter ","file":"asked.go","content":"x"})", sdb);
  writtenPath.clear();  // a refusal writes nothing: the file argument is named
  call(R"({"agent":"otter","file":"asked.go","content":"x"})", sdb);
  call(R"({"agent":"otter","file":7})", sdb);  // not decoded: nothing recorded
  std::vector<projects::SavedRecord> rows = projects::SavingsStore(sdb).List();
  ASSERT_EQ(rows.size(), 2u);
  // A set, so the check does not depend on the order in which List returns the rows.
  std::set<std::string> queries;
  for (const projects::SavedRecord& r : rows) {
    EXPECT_EQ(r.Tool, "code_edit");
    EXPECT_EQ(r.Sender, "otter");
    EXPECT_EQ(r.CompTokens, 0);
    queries.insert(r.Query);
  }
  EXPECT_EQ(queries, (std::set<std::string>{"written/path.go", "asked.go"}));
  sdb.reset();
}

}  // namespace
}  // namespace zv::mcp
