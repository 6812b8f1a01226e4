// Two daemons paired with one stand-in cloud (nats-server with both device
// keys, the node stand-in with its team log), one person signed in on each,
// one team project mapped on both. The admin's machine holds the team key
// and delivers it to the member's machine, which checks it against the
// team's verifier; a note written on the admin's machine is then applied on
// the member's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pfteam/testing/twodaemons.h"
#include "team/hierarchy.h"

namespace zv::pfteam {
namespace {

using nlohmann::json;
namespace dt = zv::entry::daemontest;
using testing::Side;
using testing::TwoDaemons;
using namespace std::chrono_literals;

TEST_F(TwoDaemons, KeysTravelAndANoteWrittenOnOneIsAppliedOnTheOther) {
  Side a, b;
  prepare(a, "d-a", 5);
  prepare(b, "d-b", 6);
  const std::string key(32, 'k');
  holdKey(a, "t", 1, key);
  const json checks = json::array({{{"v", 1}, {"check", team::keyVerifier(key)}}});
  auto record = [&](const std::string& role) {
    return json{{"team_id", "t"},   {"name", "Team"},       {"project_id", "p-t"}, {"role", role},
                {"key_version", 1}, {"share_mode", "push"}, {"key_checks", checks}};
  };
  answers(
      {{"hb", {{"ok", true}, {"error", ""}, {"persons", json::array()}}},
       {"team_list:5", {{"ok", true}, {"error", ""}, {"teams", json::array({record("admin")})}}},
       {"team_list:6", {{"ok", true}, {"error", ""}, {"teams", json::array({record("member")})}}}});
  startCloudFor({&a, &b});
  start(a);
  start(b);

  // The member's machine asks; the admin's delivers, sealed for the member's
  // device; the member's machine takes it (the note below opens with it).
  ASSERT_TRUE(dt::pollUntil([&] { return !requests("zv.42.d-a", "key_deliver").empty(); }, 60s))
      << cloudLog();
  const json asked = requests("zv.42.d-b", "key_request").front();
  EXPECT_EQ(asked["account_id"], 6);
  EXPECT_EQ(asked["key_version"], 1);
  const json delivered = requests("zv.42.d-a", "key_deliver").front();
  EXPECT_EQ(delivered["account_id"], 5);
  EXPECT_EQ(delivered["device_id"], "d-b");
  EXPECT_EQ(json::parse(delivered["envelope"].get<std::string>())["recipients"][0]["user_id"], "6");

  // A note written on the admin's machine is shared and applied on the member's.
  dt::CurlAnswer made =
      dt::curlRequest("POST", a.base() + "/api/project/p1/note?op=create",
                      R"({"title":"Shared across machines"})", {"X-Zorvane-Agent: ann"});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(json::parse(made.body).value("shared", false), true) << made.body;
  ASSERT_TRUE(dt::pollUntil(
      [&] {
        dt::CurlAnswer n = dt::curlRequest("GET", b.base() + "/api/project/p1/notes", "",
                                           {"X-Zorvane-Agent: bob"});
        return n.body.find("Shared across machines") != std::string::npos;
      },
      60s))
      << cloudLog();
  // The pushed events were applied with the cursor held; the catch-up that
  // followed moved it over all of them and acknowledged it.
  ASSERT_TRUE(dt::pollUntil(
      [&] {
        const size_t events = requests("zv.42.d-a", "team_event").size();
        for (const json& ack : requests("zv.42.d-b", "team_ack"))
          if (ack["seq"] == events && ack["account_id"] == 6) return true;
        return false;
      },
      60s))
      << cloudLog();
  const json published = requests("zv.42.d-a", "team_event").front();
  EXPECT_EQ(published["account_id"], 5);
  EXPECT_EQ(published["project_id"], "p-t");
  EXPECT_EQ(published["key_version"], 1);
}

}  // namespace
}  // namespace zv::pfteam
