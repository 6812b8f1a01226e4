#include "entry/helpcli.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace zv::entry {
namespace {

TEST(HelpCLI, WordsBecomeTheirRequests) {
  struct Case {
    CommandArgs words;
    bool ask;
    std::string method, path, body;  // body: "" for none; "usage" for a refusal
  };
  const std::vector<Case> cases = {
      {{"how", "do", "I", "pair?"},
       true,
       "POST",
       "/api/help/ask",
       R"({"lang":"","page":"","question":"how do I pair?"})"},
      {{"--page=usage", "--lang", "it", "costi", "di", "oggi"},
       true,
       "POST",
       "/api/help/ask",
       R"({"lang":"it","page":"usage","question":"costi di oggi"})"},
      {{"--page=usage"}, true, "", "", "usage"},
      {{"   "}, true, "", "", "usage"},
      {{}, false, "GET", "/api/help/ai", ""},
      {{"codex"}, false, "POST", "/api/help/ai", R"({"provider":"codex"})"},
      {{"off"}, false, "POST", "/api/help/ai", R"({"provider":""})"},
      {{"codex", "gemini"}, false, "", "", "usage"},
      {{"--provider=codex"}, false, "", "", "usage"},
  };
  for (const Case& c : cases) {
    CLIPlan p = c.ask ? askCLIPlan(c.words) : helpAICLIPlan(c.words);
    if (c.body == "usage") {
      EXPECT_TRUE(p.refused);
      EXPECT_EQ(p.out, c.ask ? kAskUsage : kHelpAIUsage);
      continue;
    }
    EXPECT_FALSE(p.refused);
    EXPECT_EQ(p.method, c.method);
    EXPECT_EQ(p.path, c.path);
    if (c.body.empty()) {
      EXPECT_FALSE(p.body.has_value());
    } else {
      ASSERT_TRUE(p.body.has_value());
      EXPECT_EQ(sortedObject(parseJSON(*p.body).value()), parseJSON(c.body).value());
    }
  }
}

}  // namespace
}  // namespace zv::entry
