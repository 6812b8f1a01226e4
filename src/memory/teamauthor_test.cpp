/*
 * Checks author stamping and the author filter against a made-up team layer, and the HTML form
 * format check at the end. install puts in place services that know one team folder and one
 * identity; TearDown replaces them with empty ones, so a test that skips install sees a machine
 * without a team.
 */
#include "memory/teamauthor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory/htmlform.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"

namespace zv::memory {
namespace {

// Installs a team for one folder and an author identity, and restores the
// least forms afterwards.
struct TeamFixture : ::testing::Test {
  void install(const std::string& teamRoot, const std::string& me) {
    projects::TeamServices ts;
    // Both lambdas capture by copy, since the installed services outlive the references passed to
    // install.
    ts.teamProjectForRoot = [teamRoot](const std::string& root) {
      return root == teamRoot ? std::optional(projects::TeamProjectRef{"t1", "tp1"}) : std::nullopt;
    };
    projects::setTeamServices(ts);
    projects::TimelineServices tl;
    tl.teamAuthorIdentity = [me] { return me; };
    projects::setTimelineServices(tl);
  }
  void TearDown() override {
    projects::setTeamServices({});
    projects::setTimelineServices({});
  }
};

TEST_F(TeamFixture, NoTeamStampsNothingAndMeMatchesUnauthored) {
  std::string a;
  stampTeamAuthor("/p", a);
  EXPECT_EQ(a, "");
  EXPECT_TRUE(authorFilterMatches(" ME ", ""));
  EXPECT_FALSE(authorFilterMatches("me", "bob@x"));
  auto r = projects::publishTeamEvent("/p", "memory", nlohmann::ordered_json::object());
  EXPECT_FALSE(r.shared);
  EXPECT_FALSE(r.queued);
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(r.message, "");
}

TEST_F(TeamFixture, TeamFolderStampsEmptyAuthorsOnly) {
  install("/team", "Ann@X.org");
  std::string a, b = "kept", c;
  stampTeamAuthor("/team", a);
  stampTeamAuthor("/team", b);
  stampTeamAuthor("/other", c);
  EXPECT_EQ(a, "Ann@X.org");
  EXPECT_EQ(b, "kept");
  EXPECT_EQ(c, "");
  struct Case {
    const char* filter;
    const char* author;
    bool want;
  };
  const Case cases[] = {
      {"", "anyone", true},        {" All ", "anyone", true},  {"me", "", true},
      {"me", "ann@x.org", true},   {"ME", "bob@x.org", false}, {"Bob@X.org", "bob@x.org", true},
      {"bob", "bob@x.org", false}, {"bob", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(authorFilterMatches(c.filter, c.author), c.want) << c.filter << " / " << c.author;
}

TEST(HTMLForm, FormatTest) {
  EXPECT_TRUE(isHTMLFormFormat(" HTMLForm "));
  EXPECT_FALSE(isHTMLFormFormat("html"));
  EXPECT_FALSE(isHTMLFormFormat("form"));
}

}  // namespace
}  // namespace zv::memory
