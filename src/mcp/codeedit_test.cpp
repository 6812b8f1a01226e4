#include "mcp/codeedit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/testing/state_env.h"
#include "projects/datadir.h"
#include "projects/registry.h"

namespace zv::mcp {
namespace {

class CodeEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    projects::resetDataDirStateForTest();
    projects::resetRegistriesForTest();
    root = env.tmp().sub("proj");
    ::mkdir(root.c_str(), 0755);
  }
  void TearDown() override {
    projects::resetRegistriesForTest();
    projects::resetDataDirStateForTest();
  }
  std::string call(const std::string& args) {
    ToolCall c;
    c.tool = "code_edit";
    c.args = args;
    c.root = root;
    return codeEditText(c);
  }
  bool exists(const std::string& rel) {
    struct stat st {};
    return ::stat((root + "/" + rel).c_str(), &st) == 0;
  }
  zv::testing::StateEnv env;
  std::string root;
};

TEST_F(CodeEdit, DecodingIdentityAndEmptyContent) {
  // edits as a text: the cut-off answer, nothing written.
  std::string bad = call(R"({"agent":"a","file":"x.txt","edits":"old -> new"})");
  EXPECT_EQ(bad.rfind("code_edit: the arguments were not valid JSON (", 0), 0u) << bad;
  EXPECT_NE(bad.find(") \xE2\x80\x94 nothing was written. This almost always means the call was "
                     "CUT OFF"),
            std::string::npos);
  EXPECT_FALSE(exists("x.txt"));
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
