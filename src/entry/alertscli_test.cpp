/*
 * Compares the plans of alertsCLIPlan with a table of expected requests and refusals; nothing is
 * sent.
 */
#include "entry/alertscli.h"

#include <gtest/gtest.h>

namespace zv::entry {
namespace {

TEST(AlertsCLI, WordsBecomeTheirRequests) {
  struct Case {
    CommandArgs words;
    std::string method, path, fresh, body;
    bool refused = false;
  };
  // The bars and the slash of a key must reach the JSON body unchanged, while the project "a b"
  // becomes "a%20b" because it is part of the path. Refused rows leave the other columns empty, as
  // they are not compared.
  const std::vector<Case> cases = {
      {{}, "GET", "/api/alerts", "", ""},
      {{"--fresh"}, "GET", "/api/alerts", "1", ""},
      {{"--project=a b"}, "GET", "/api/project/a%20b/alerts", "", ""},
      {{"dismiss", "p1|hooks_off|codex"},
       "POST",
       "/api/alerts/dismiss",
       "",
       R"({"key":"p1|hooks_off|codex","op":"dismiss"})"},
      {{"snooze", "|disk_low|/", "--project", "p1"},
       "POST",
       "/api/project/p1/alerts/dismiss",
       "",
       R"({"key":"|disk_low|/","op":"snooze"})"},
      {{"restore"}, "", "", "", "", true},
      {{"later", "k"}, "", "", "", "", true},
  };
  for (const Case& c : cases) {
    CLIPlan p = alertsCLIPlan(c.words);
    EXPECT_EQ(p.refused, c.refused) << ::testing::PrintToString(c.words);
    if (c.refused) {
      EXPECT_EQ(p.out, kAlertsUsage);
      continue;
    }
    EXPECT_EQ(p.method, c.method);
    EXPECT_EQ(p.path, c.path);
    auto f = p.query.find("fresh");
    // A query without fresh reads as an empty text, which is what the rows that do not ask for it
    // hold.
    EXPECT_EQ(f == p.query.end() ? "" : f->second.front(), c.fresh);
    EXPECT_EQ(p.body.value_or(""), c.body);
  }
}

}  // namespace
}  // namespace zv::entry
