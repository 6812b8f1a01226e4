// The window read of the person's requests: the requests of the window in
// key order, preceded by the one before it only while it was open at the
// window's start and began less than 24 hours earlier.
#include "views/requests.h"

#include <gtest/gtest.h>

#include "kv/kv.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"

namespace zv::views {
namespace {

using namespace std::chrono_literals;

const SysTime T0 = fromUnixSeconds(1772445600);

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<projects::SessionsDBPtr> db = projects::sdbRegistryGet(env.makeRoot("p"));
    ASSERT_TRUE(db.isOk()) << db.message();
    sdb = *db;
  }
  void put(const std::string& text, SysTime at, SysTime ended,
           const std::string& session = "cc-1") {
    OVRequest r;
    r.At = at;
    r.Ended = ended;
    r.Text = text;
    r.Session = session;
    r.ID = "r" + std::to_string(unixNano(at));
    ASSERT_TRUE(sdb->sessions()
                    ->update([&](kv::Tx& tx) -> Status {
                      Result<kv::Bucket*> b = tx.createBucketIfNotExists(kRequestsBucket);
                      if (!b.isOk()) return b.status();
                      return (*b)->put(ovReqKey(at, session), encodeJSON(ovRequestToJson(r)));
                    })
                    .isOk());
  }
  std::vector<std::string> texts(SysTime from, SysTime to) {
    std::vector<std::string> out;
    for (const OVRequest& r : overviewRequestsIn(sdb, from, to))
      out.push_back(r.Text);
    return out;
  }
  projects::testing::ProjectsEnv env;
  projects::SessionsDBPtr sdb;
};

TEST_F(Requests, TheWindowAndTheOpenRequestBeforeIt) {
  EXPECT_TRUE(texts(T0, T0 + 1h).empty());  // no bucket yet
  put("long ago, open", T0 - 25h, {});
  put("closed before", T0 - 2h, T0 - 1h);
  put("inside", T0 + 10min, T0 + 20min);
  put("at the end", T0 + 1h, {});
  EXPECT_EQ(texts(T0, T0 + 1h), (std::vector<std::string>{"inside"}));
  put("open across the start", T0 - 30min, {});
  EXPECT_EQ(texts(T0, T0 + 1h), (std::vector<std::string>{"open across the start", "inside"}));
  EXPECT_EQ(texts(T0, T0 + 2h),
            (std::vector<std::string>{"open across the start", "inside", "at the end"}));
  // Ended exactly at the window's start: not open at it.
  put("ended at the start", T0 + 2h - 10min, T0 + 2h);
  EXPECT_EQ(texts(T0 + 2h, T0 + 3h), (std::vector<std::string>{}));
  EXPECT_TRUE(overviewRequestsIn(nullptr, T0, T0 + 1h).empty());
}

}  // namespace
}  // namespace zv::views
