/*
 * Runs memoryGetAgentBriefAt on a one-file Go project and checks both the returned text and the
 * deliveries left in the sessions database. The helper brief() sends one fixed query and varies
 * the agent, fast mode, limit and clock; delivered() reads back what was recorded. The last test
 * puts a hold around the call and follows the delivery from build to commit to confirmation.
 */
#include "briefs/briefmemory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "briefs/deliveries.h"
#include "index/indexer.h"
#include "index/testing/env.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "writes/claims.h"

namespace zv::briefs {
namespace {

constexpr const char* kLoginGoSource = R"(package auth

// Login checks the credentials.
func Login(user, pass string) error {
	if !check(user, pass) {
		return errDenied
	}
	return nil
}

func check(user, pass string) bool {
	return user != "" && pass != ""
}
)";

class BriefMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Rome", 1);
    tzset();
    // Whole seconds, because the delivery's time is read back from the store and compared with
    // this value for equality.
    now_ = fromUnixSeconds(unixSeconds(nowTime()));
    root_ = env_.root();
    index::testing::writeFile(root_ + "/src/auth/login.go", kLoginGoSource);
    auto st = projects::registryGet(root_);
    ASSERT_TRUE(st.isOk()) << st.status().message();
    st_ = *st;
    ASSERT_TRUE(index::enrichAndSave(root_, st_).isOk());
    auto h = projects::sdbRegistryGet(root_);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
  }
  std::vector<BriefDelivery> delivered() {
    return briefDeliveredList(sdb_, "19700101", "99991231");
  }
  std::string brief(const std::string& agent, bool fast = false, int64_t limit = 0,
                    SysTime at = {}) {
    knowledge::MemoryGetArgs a;
    a.Kind = "brief";
    a.Query = "fix Login in src/auth/login.go";
    a.Agent = agent;
    a.Limit = limit;
    // A default `at` stands for the fixture's clock.
    return memoryGetAgentBriefAt(st_, sdb_, root_, fast, a, at == SysTime{} ? now_ : at);
  }

  // The test's own run: the tables it keeps start empty.
  projects::Services run_;
  // Declared before the environment and the handles, so it is destroyed after them.
  projects::Services::Install installed_{run_};
  index::testing::IndexEnv env_;
  std::string root_;
  index::StorePtr st_;
  projects::SessionsDBPtr sdb_;
  SysTime now_{};
};

TEST_F(BriefMemoryTest, QueryFilesCodeAndTheDeliveredReader) {
  // The file is named only inside the query, so its place in the title shows that the split found
  // it.
  const std::string text = brief("cx-1a2b3c4d");
  EXPECT_EQ(text.rfind("=== AGENT BRIEF: src/auth/login.go", 0), 0u) << text;
  EXPECT_NE(text.find("### Login [function] src/auth/login.go:4-9 #"), std::string::npos) << text;
  std::vector<BriefDelivery> d = delivered();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Session, "cx-1a2b3c4d");
  EXPECT_EQ(d[0].TS, now_);
  EXPECT_EQ(d[0].Items[0].Symbol, "Login");
}

TEST_F(BriefMemoryTest, SessionCodesNamesFastModeAndBudgets) {
  // The capital letters of `cx-1A2B3C4D` and the prefix `xx-` do not make a session code, so both
  // are recorded as plain names. An empty agent gets the code in its text but leaves no delivery,
  // as there is no reader to record it for.
  struct Case {
    std::string agent;
    bool fast;
    int64_t limit;
    bool code;
    std::string session, name;  // of the delivery; none when both empty
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"cx-1A2B3C4D", false, 0, true, "", "cx-1A2B3C4D"},
           {"xx-1a2b3c4d", false, 0, true, "", "xx-1a2b3c4d"},
           {"Ada", false, 0, true, "", "Ada"},
           {"", false, 0, true, "", ""},
           {"cc-0000000e", true, 0, false, "", ""},
           // A limit of 800 is a budget of 1500: the code is dropped and not
           // recorded.
           {"cc-0000000f", false, 800, false, "", ""},
       }) {
    const size_t before = delivered().size();
    // One second apart: the store keys deliveries by their time.
    const std::string text = brief(c.agent, c.fast, c.limit, now_ + std::chrono::seconds(++n));
    EXPECT_EQ(text.find("## CODE") != std::string::npos, c.code) << c.agent << "\n" << text;
    std::vector<BriefDelivery> d = delivered();
    if (c.session.empty() && c.name.empty()) {
      EXPECT_EQ(d.size(), before) << c.agent;
      continue;
    }
    ASSERT_EQ(d.size(), before + 1) << c.agent;
    EXPECT_EQ(d.back().Session, c.session) << c.agent;
    EXPECT_EQ(d.back().Name, c.name) << c.agent;
  }
  // The raised budget bounds the whole text in bytes.
  EXPECT_LE(brief("Ada", false, 800).size(), 1500u);
}

TEST_F(BriefMemoryTest, AHoldDefersTheDeliveryUntilItsOnlyCommit) {
  auto hold = std::make_shared<DeliveryHold>();
  {
    ScopedDeliveryHold scope(hold);
    EXPECT_EQ(currentDeliveryHold(), hold);
    {
      // A null scope suspends the outer hold, and leaving it brings that hold back.
      ScopedDeliveryHold none(nullptr);
      EXPECT_EQ(currentDeliveryHold(), nullptr);
    }
    EXPECT_EQ(currentDeliveryHold(), hold);
    brief("cx-1a2b3c4d");
  }
  EXPECT_EQ(currentDeliveryHold(), nullptr);
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(hold->size(), 1u);
  // Not pending either: a hook event before the commit confirms nothing.
  int sunk = 0;
  // The sink captures a local counter by reference, so it has to be cleared before the test
  // returns.
  setDeliveredSink(
      [&](const std::string&, const std::vector<BriefDeliveredSym>&, SysTime) { ++sunk; });
  briefCodeConfirm("cx-1a2b3c4d", now_ + std::chrono::seconds(1), {});
  EXPECT_EQ(sunk, 0);
  // Only the first commit writes; the second returns false and adds no duplicate.
  EXPECT_TRUE(hold->commit());
  EXPECT_FALSE(hold->commit());
  std::vector<BriefDelivery> d = delivered();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].TS, now_);  // the build time, not the commit's
  // Once committed, the delivery is pending, so the same confirmation that did nothing before now
  // reaches the sink.
  briefCodeConfirm("cx-1a2b3c4d", now_ + std::chrono::seconds(2), {});
  EXPECT_GE(sunk, 1);
  setDeliveredSink({});
  // A committed hold takes nothing more.
  {
    ScopedDeliveryHold scope(hold);
    brief("cx-1a2b3c4d");
  }
  // The brief built under the spent hold is neither queued nor written directly: the store still
  // has the one delivery.
  EXPECT_EQ(hold->size(), 0u);
  EXPECT_EQ(delivered().size(), 1u);
}

}  // namespace
}  // namespace zv::briefs
