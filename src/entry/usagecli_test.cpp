/*
 * Checks how usageCLIPlan turns the words after `usage` into a request, without sending one, so no
 * daemon is needed. Each row of the table pairs a word list with the method, path, query and body
 * it should become. The loop plans the row and compares part by part. A row with an empty path
 * stands for a refusal, and of such a plan just the refused flag is looked at.
 */
#include "entry/usagecli.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace zv::entry {
namespace {

TEST(UsageCLI, WordsBecomeTheirRequests) {
  struct Case {
    CommandArgs words;
    std::string method, path;  // path "" = refused
    QueryValues query;
    std::string body;  // JSON, "" = none
  };
  // Ids that go into the path are escaped, so project a/b is expected as a%2Fb, while query values
  // are compared before encoding, so Vendor/Model-X keeps its slash. `members` needs both its
  // project and --tool: with either one missing the row expects a refusal.
  const std::vector<Case> cases = {
      {{}, "GET", "/api/usage", {}, ""},
      {{"--days=7", "--project=p1"},
       "GET",
       "/api/usage",
       {{"days", {"7"}}, {"project", {"p1"}}},
       ""},
      {{"--month=2026-12"}, "GET", "/api/usage", {{"month", {"2026-12"}}}, ""},
      {{"project", "a/b", "--from=2026-12-01"},
       "GET",
       "/api/project/a%2Fb/usage",
       {{"from", {"2026-12-01"}}},
       ""},
      {{"refresh"}, "POST", "/api/usage/refresh", {}, ""},
      {{"off"}, "POST", "/api/usage/settings", {}, R"({"enabled":false})"},
      {{"on"}, "POST", "/api/usage/settings", {}, R"({"enabled":true})"},
      {{"prices"}, "GET", "/api/usage/prices", {}, ""},
      {{"limits"}, "GET", "/api/usage/limits", {}, ""},
      {{"insights", "--days=7", "--project=p1"},
       "GET",
       "/api/usage/insights",
       {{"days", {"7"}}, {"project", {"p1"}}},
       ""},
      {{"pattern", "--from=2026-12-01", "--to=2026-12-07"},
       "GET",
       "/api/usage/pattern",
       {{"from", {"2026-12-01"}}, {"to", {"2026-12-07"}}},
       ""},
      {{"limits", "--month=2026-11"}, "GET", "/api/usage/limits", {{"month", {"2026-11"}}}, ""},
      {{"pattern", "extra"}, "", "", {}, ""},
      {{"members", "p1", "--tool=codex", "--from=2026-12-01"},
       "GET",
       "/api/usage/members",
       {{"project", {"p1"}}, {"tool", {"codex"}}, {"from", {"2026-12-01"}}},
       ""},
      {{"members", "p1"}, "", "", {}, ""},
      {{"members", "--tool=codex"}, "", "", {}, ""},
      {{"price", "model-x", "--input=3", "--cache-read=0.3"},
       "POST",
       "/api/usage/prices",
       {},
       R"({"model":"model-x","input":3.0,"cache_read":0.3})"},
      {{"price", "m", "--input=abc"}, "", "", {}, ""},
      {{"price-delete", "Vendor/Model-X"},
       "DELETE",
       "/api/usage/prices",
       {{"model", {"Vendor/Model-X"}}},
       ""},
      {{"wipe"}, "", "", {}, ""},
      {{"wipe", "--yes"}, "DELETE", "/api/usage", {}, ""},
      {{"costs", "p1", "--days=30"},
       "GET",
       "/api/project/p1/manager/costs",
       {{"days", {"30"}}},
       ""},
      {{"budget", "p1", "--monthly=250", "--basis=api", "--alert=90"},
       "POST",
       "/api/project/p1/manager/costs/budget",
       {},
       R"({"monthly_usd":250.0,"basis":"api","alert_pct":90})"},
      {{"budget", "p1", "--alert=9.5"}, "", "", {}, ""},
      {{"reshare", "p1"}, "POST", "/api/project/p1/manager/costs/reshare", {}, ""},
      {{"refresh", "extra"}, "", "", {}, ""},
      {{"costs"}, "", "", {}, ""},
      {{"nonsense"}, "", "", {}, ""},
  };
  for (const Case& c : cases) {
    CLIPlan p = usageCLIPlan(c.words);
    // The joined words label each check, since the rows have no names of their own.
    std::string what;
    for (const std::string& w : c.words)
      what += w + " ";
    // A refused plan has no request to compare, so the row ends here.
    if (c.path.empty()) {
      EXPECT_TRUE(p.refused) << what;
      continue;
    }
    EXPECT_FALSE(p.refused) << what << p.out;
    EXPECT_EQ(p.method, c.method) << what;
    EXPECT_EQ(p.path, c.path) << what;
    EXPECT_EQ(p.query, c.query) << what;
    // An empty body in the table means that the plan carries none at all; a plan with an empty
    // string as its body would fail.
    if (c.body.empty()) {
      EXPECT_FALSE(p.body.has_value()) << what;
    } else {
      // Stops the test, because the next line reads through the optional.
      ASSERT_TRUE(p.body.has_value()) << what;
      // Both sides are parsed, so spacing and number spelling, such as 250 against 250.0, do not
      // matter.
      EXPECT_EQ(Json::parse(*p.body), Json::parse(c.body)) << what;
    }
  }
}

}  // namespace
}  // namespace zv::entry
