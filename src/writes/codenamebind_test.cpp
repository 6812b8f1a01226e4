/*
 * Checks the life of a codename binding: first use, refresh, lapse, ended session and closed
 * connection. Times are passed in as offsets from a fixed t0, so half an hour passes without
 * waiting. Each test gets a fresh services object and therefore an empty table.
 */
#include "writes/codenamebind.h"

#include <gtest/gtest.h>

#include "projects/services.h"
#include "writes/claims.h"

namespace zv::writes {
namespace {

using namespace std::chrono_literals;

class CodenameBind : public ::testing::Test {
 protected:
  // Removes the session lookup, whose lambda captures a local of the test that installed it.
  void TearDown() override { setClaimSessionServices({}); }
  projects::Services services_;
  projects::Services::Install installed_{services_};
  SysTime t0 = fromUnixSeconds(1'700'000'000);
};

TEST_F(CodenameBind, FirstSessionBindsOthersAreRefusedUntilItLapses) {
  // The rows share one table and build on each other, so their order matters. The use at minute 20
  // moves the limit to minute 50: s2 is refused at 49 (29 minutes idle) and binds at 51 (31
  // minutes idle).
  struct Step {
    const char* root;
    const char* name;
    const char* session;
    std::chrono::minutes at;
    bool ok;
  } steps[] = {
      {"/p", "beaver", "s1", 0min, true},    // binds
      {"/p", "Beaver", "s1", 1min, true},    // its own session, any letter case
      {"/p", "beaver", "s2", 2min, false},   // another session
      {"/p", "beaver", "", 3min, true},      // no session: taken as declared
      {"/q", "beaver", "s2", 4min, true},    // another project binds on its own
      {"/p", "otter", "s2", 5min, true},     // another codename
      {"/p", "beaver", "s1", 20min, true},   // refreshed by its own use
      {"/p", "beaver", "s2", 49min, false},  // within 30 minutes of that use
      {"/p", "beaver", "s2", 51min, true},   // lapsed: s2 binds it now
      {"/p", "beaver", "s1", 52min, false},
  };
  for (const Step& s : steps) {
    CodenameUse u = useCodename(s.root, s.name, s.session, t0 + s.at);
    EXPECT_EQ(u.ok, s.ok) << s.root << " " << s.name << " " << s.session << " " << s.at.count();
    // A refusal must say which session holds the codename.
    if (!s.ok) EXPECT_FALSE(u.holder.empty());
  }
}

TEST_F(CodenameBind, AnEndedSessionGivesItsCodenameUp) {
  ClaimSessionServices svc;
  bool ended = false;
  // Reads the flag by reference, so setting it later ends s1 without installing the services
  // again.
  svc.find = [&](std::string_view code) -> std::optional<ClaimSessionInfo> {
    ClaimSessionInfo i;
    i.id = std::string(code);
    i.status = code == "s1" && ended ? "ended" : "active";
    return i;
  };
  setClaimSessionServices(svc);
  ASSERT_TRUE(useCodename("/p", "beaver", "s1", t0).ok);
  CodenameUse refused = useCodename("/p", "beaver", "s2", t0 + 1min);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.holder, "s1");
  ended = true;
  // Only two minutes after s1's use, so the idle limit cannot be the reason this succeeds.
  EXPECT_TRUE(useCodename("/p", "beaver", "s2", t0 + 2min).ok);
  EXPECT_EQ(
      codenameRefusal("agents_msg", " beaver "),
      "refused: the codename 'beaver' is in use by another session in this project \xE2\x80\x94 "
      "agents_msg acts only for the session that uses it. Nothing was read or changed. Pick "
      "a codename of your own and use it for the whole session.");
}

TEST_F(CodenameBind, AClosedSessionReleasesEveryBindingItHeld) {
  ASSERT_TRUE(useCodename("/p", "beaver", "sid:a", t0).ok);
  ASSERT_TRUE(useCodename("/q", "beaver", "sid:a", t0).ok);
  ASSERT_TRUE(useCodename("/p", "otter", "sid:b", t0).ok);
  EXPECT_FALSE(useCodename("/p", "beaver", "sid:c", t0 + 1min).ok);
  // The padding shows that the id is trimmed; both projects must be freed by this one call.
  releaseCodenameSession(" sid:a ");
  EXPECT_TRUE(useCodename("/p", "beaver", "sid:c", t0 + 2min).ok);
  EXPECT_TRUE(useCodename("/q", "beaver", "sid:c", t0 + 2min).ok);
  EXPECT_FALSE(useCodename("/p", "otter", "sid:c", t0 + 2min).ok);  // another session's stays
  releaseCodenameSession("");                                       // no session: nothing happens
  // The codename now belongs to sid:c, so its former session is refused like any other.
  EXPECT_FALSE(useCodename("/p", "beaver", "sid:a", t0 + 3min).ok);
  // Bound under an agent session over a connection: closing the connection frees it.
  ASSERT_TRUE(useCodename("/p", "heron", "s-agent", t0, "sid:d").ok);
  // Refused while the connection is open, which proves that the later success comes from closing
  // it.
  EXPECT_FALSE(useCodename("/p", "heron", "s-other", t0 + 1min).ok);
  releaseCodenameSession("sid:d");
  EXPECT_TRUE(useCodename("/p", "heron", "s-other", t0 + 2min).ok);
}

}  // namespace
}  // namespace zv::writes
