/*
 * Runs a table of word lists through cloudCLIPlan and compares the finished plans, so no request
 * is sent.
 */
#include "entry/cloudcli.h"

#include <gtest/gtest.h>

namespace zv::entry {
namespace {

TEST(CloudCLI, WordsToRoutes) {
  struct Case {
    CommandArgs words;
    std::string method, path, body;
    bool refused;
  } cases[] = {
      {{}, "GET", "/api/pf/status", "", false},
      {{"status"}, "GET", "/api/pf/status", "", false},
      {{"signin"}, "POST", "/api/pf/login", "{}", false},
      {{"signin", "now"}, "", "", "", true},
      {{"login"}, "", "", "", true},
  };
  for (const Case& c : cases) {
    CLIPlan p = cloudCLIPlan(c.words);
    EXPECT_EQ(p.refused, c.refused) << c.words.size();
    // A refused plan is checked for its usage text alone; the method, path and body columns are
    // blank in those rows.
    if (c.refused) {
      EXPECT_EQ(p.out, kCloudUsage);
      continue;
    }
    EXPECT_EQ(p.method, c.method);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.body.value_or(""), c.body);
  }
}

}  // namespace
}  // namespace zv::entry
